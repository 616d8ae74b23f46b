/*
 * Pins down the behaviour that callers of the agent command can observe: error codes, next
 * actions, exit statuses, input checks, redaction and the exact bytes of the reply line. The error
 * tests go from status or error to record and from code to exit status, and the reply tests run
 * the whole path from SetOutcome through ReplyLine to ExitStatus. Redacted output is checked by
 * the absence of the sensitive part, so the tests do not depend on the replacement text.
 */
#include "internal/agents/agentops/rules.h"

#include <gtest/gtest.h>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::agents::agentops {
namespace {

TEST(AgentErrors, HTTPMapping) {
  struct Case {
    int status;
    const char* code;
    const char* next;
    bool retryable;
  };
  // One row for each mapped status, plus 500 and 400, which have no case of their own and show the
  // default branch. The status is streamed into the code, next action and retryable checks so that
  // a failure names its row.
  for (const Case& c : {Case{401, "authentication_failed", "open_desktop", false},
                        Case{403, "user_action_required", "open_desktop", false},
                        Case{404, "unsupported_operation", "capabilities", false},
                        Case{409, "state_conflict", "status", false},
                        Case{410, "job_not_found", "status", false},
                        Case{423, "account_locked", "account.unlock", false},
                        Case{429, "service_busy", "status", true},
                        Case{503, "service_busy", "status", true},
                        Case{500, "request_rejected", "doctor", false},
                        Case{400, "request_rejected", "doctor", false}}) {
    AgentErrorRecord r = HTTPErrorRecord(c.status);
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_EQ(r.next_action, c.next) << c.status;
    EXPECT_EQ(r.retryable, c.retryable) << c.status;
    EXPECT_EQ(r.http_status, c.status);
  }
  EXPECT_EQ(HTTPErrorRecord(503).message, kRejectedMessage);
  EXPECT_EQ(HTTPErrorRecord(500).message, kRejectedMessage);
}

TEST(AgentErrors, RecoveryHintRefinesLocked) {
  EXPECT_EQ(ResponseErrorRecord(423, "").code, "account_locked");
  AgentErrorRecord missing = ResponseErrorRecord(423, "account-missing");
  EXPECT_EQ(missing.code, "account_missing");
  EXPECT_EQ(missing.message, "Create the Tolv account before configuring the environment.");
  EXPECT_EQ(missing.next_action, "account.create");
  EXPECT_EQ(missing.http_status, 423);
  // The hint counts only together with 423; on a 409 it is ignored.
  EXPECT_EQ(ResponseErrorRecord(409, "account-missing").code, "state_conflict");
}

TEST(AgentErrors, RecordOfOtherErrorsIsOperationFailed) {
  AgentErrorRecord r = RecordOf(base::Error::New("disk on fire"));
  EXPECT_EQ(r.code, "operation_failed");
  EXPECT_EQ(r.next_action, "doctor");
  // Wrapping adds context around the AgentError node, yet the record inside must still be found,
  // or invalid input would be reported as operation_failed and exit with 1 instead of 2.
  base::Error wrapped = base::Wrap(InvalidInput("bad"), "context");
  EXPECT_EQ(RecordOf(wrapped).code, "invalid_input");
  EXPECT_EQ(InvalidInput("bad").message(), "bad");
}

TEST(AgentErrors, ExitStatuses) {
  EXPECT_EQ(ExitStatusOf("invalid_input"), 2);
  EXPECT_EQ(ExitStatusOf("unknown_operation"), 2);
  EXPECT_EQ(ExitStatusOf("account_locked"), 3);
  EXPECT_EQ(ExitStatusOf("account_missing"), 3);
  EXPECT_EQ(ExitStatusOf("user_action_required"), 3);
  EXPECT_EQ(ExitStatusOf("wait_timeout"), 4);
  // Codes without an entry of their own, retryable ones included, end in 1.
  EXPECT_EQ(ExitStatusOf("job_failed"), 1);
  EXPECT_EQ(ExitStatusOf("service_busy"), 1);
}

TEST(AgentInput, Validation) {
  auto ops = AgentOperations();
  const AgentOperation* status = FindOperation(ops, "status");
  const AgentOperation* unlock = FindOperation(ops, "account.unlock");
  // Both pointers are dereferenced below, so a missing operation has to stop the test here.
  ASSERT_TRUE(status && unlock);
  // An error converts to true, so EXPECT_FALSE means the input was accepted. Empty input is read
  // as {}, and whitespace around the object does no harm.
  EXPECT_FALSE(ValidateInput("", *status));
  EXPECT_FALSE(ValidateInput(" {} ", *status));
  // Valid JSON of the wrong kind, two objects in a row, and a cut-off object all get the same
  // message, because a parse failure and a non-object share one branch.
  for (const char* bad : {"null", "[]", "3", "{} {}", "{", "\"x\""}) {
    base::Error err = ValidateInput(bad, *status);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "Expected one JSON object.") << bad;
    EXPECT_EQ(RecordOf(err).code, "invalid_input");
    EXPECT_EQ(RecordOf(err).next_action, "capabilities");
  }
  base::Error unknown = ValidateInput(R"({"x":1})", *status);
  ASSERT_TRUE(unknown);
  // The message carries the operation's description, so the caller sees what the operation is for
  // along with the refusal.
  EXPECT_EQ(unknown.message(),
            "Unknown input field for status. " + FindOperation(ops, "status")->description);
  EXPECT_FALSE(ValidateInput(R"({"password":"p"})", *unlock));
  // Types and nested members are the service's to judge.
  EXPECT_FALSE(ValidateInput(R"({"password":5})", *unlock));
  // One known member does not excuse an unknown one: "password" passes the loop, then "other" is
  // refused.
  EXPECT_TRUE(ValidateInput(R"({"password":"p","other":1})", *unlock));
}

TEST(AgentRedact, RedactsOnlyNamedStrings) {
  // "reason" sits one level down to show that nested objects are walked, while "note" holds the
  // same address as "error" but stays, since the key decides and not the content.
  std::string out = RedactReply(
      R"({"error":"failed for user@example.com","detail":{"reason":"see /home/alice/x"},"count":7,"note":"user@example.com"})");
  auto v = nlohmann::json::parse(out);
  EXPECT_EQ(v["count"], 7);
  EXPECT_EQ(v["note"], "user@example.com");
  EXPECT_EQ(v["error"].get<std::string>().find("user@example.com"), std::string::npos);
  EXPECT_EQ(v["detail"]["reason"].get<std::string>().find("/home/alice"), std::string::npos);
}

TEST(AgentRedact, BareStringsAndArrayElementsStay) {
  // The body parses as a JSON string, so it is written back with its quotes and does not take the
  // plain text path.
  EXPECT_EQ(RedactReply(R"("user@example.com")"), R"("user@example.com")");
  // The same key "error" that redacts a string leaves the strings of an array alone, while
  // "last_error" matches by its ending.
  std::string out = RedactReply(R"({"error":["user@example.com"],"last_error":"user@example.com"})");
  auto v = nlohmann::json::parse(out);
  EXPECT_EQ(v["error"][0], "user@example.com");
  EXPECT_EQ(v["last_error"].get<std::string>().find("user@example.com"), std::string::npos);
}

TEST(AgentRedact, TextIsRedactedWhole) {
  std::string out = RedactReply("cannot reach user@example.com");
  EXPECT_EQ(out.find("user@example.com"), std::string::npos);
  // The harmless start of the text must survive; rfind with position 0 tests for a prefix.
  EXPECT_EQ(out.rfind("cannot reach", 0), 0u);
}

TEST(AgentReply, LineKeysInOrder) {
  Reply r;
  r.config_path = "/home/u/.tolv/config.json";
  json::Value data = json::Value::object();
  // Inserted out of alphabetical order on purpose: a sorting writer would put "a" first and fail
  // the comparison below.
  data["z"] = 1;
  data["a"] = "<x>";
  r.data = data;
  SetOutcome(r, {});
  EXPECT_EQ(ReplyLine(r),
            "{\"protocol\":1,\"version\":\"0.2.5\",\"config_path\":\"/home/u/.tolv/config.json\","
            "\"status\":\"completed\",\"data\":{\"z\":1,\"a\":\"\\u003cx\\u003e\"}}\n");
  EXPECT_EQ(ExitStatus(r), 0);
}

TEST(AgentReply, ErrorLine) {
  Reply r;
  SetOutcome(r, HTTPError(503));
  // With config_path empty and data unset, both keys are missing from the line and not written as
  // empty values.
  EXPECT_EQ(ReplyLine(r),
            "{\"protocol\":1,\"version\":\"0.2.5\",\"status\":\"error\",\"error\":{\"code\":"
            "\"service_busy\",\"message\":\"Tolv rejected the operation. Check the input and run "
            "doctor.\",\"next_action\":\"status\",\"retryable\":true,\"http_status\":503}}\n");
  EXPECT_EQ(ExitStatus(r), 1);
  Reply plain;
  SetOutcome(plain, InvalidInput("x"));
  // InvalidInput leaves the status at 0, which drops the key from the line.
  EXPECT_EQ(ReplyLine(plain).find("http_status"), std::string::npos);
  EXPECT_EQ(ExitStatus(plain), 2);
}

}  // namespace
}  // namespace tolv::agents::agentops
