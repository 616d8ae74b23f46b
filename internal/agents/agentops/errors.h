// Every failure that the agent command reports to a coding agent: a stable
// snake_case code, an English message, the next action, whether repeating
// the step later can succeed, and the service's HTTP status when the failure
// came from one of its replies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::agents::agentops {

struct AgentErrorRecord {
  std::string code;
  std::string message;
  std::string next_action;
  bool retryable = false;
  int http_status = 0;  // left out when 0
};
constexpr auto JsonFields(const AgentErrorRecord*) {
  using R = AgentErrorRecord;
  return json::Fields(json::Field("code", &R::code), json::Field("message", &R::message),
                      json::Field("next_action", &R::next_action),
                      json::Field("retryable", &R::retryable),
                      json::Field("http_status", &R::http_status, json::OmitEmpty));
}

// The error node; its text is the message. Find it with
// base::As<AgentError>(err).
class AgentError : public base::ErrorNode {
 public:
  explicit AgentError(AgentErrorRecord record) : record_(std::move(record)) {}
  std::string message() const override { return record_.message; }
  const AgentErrorRecord& record() const { return record_; }

 private:
  AgentErrorRecord record_;
};

// An error value carrying the record.
base::Error MakeError(std::string code, std::string message, std::string next_action,
                      bool retryable = false, int http_status = 0);
base::Error MakeError(AgentErrorRecord record);

// invalid_input with next action "capabilities" (or the one given).
base::Error InvalidInput(std::string message, std::string next_action = "capabilities");

// The record of any error: the AgentError it is or wraps, else
// operation_failed ("Tolv could not complete the operation. Inspect
// diagnostics.", next action "doctor").
AgentErrorRecord RecordOf(const base::Error& err);

// The error of an HTTP status by the fixed mapping (401, 403, 404, 409, 410,
// 423, 429 and 503; every other status is request_rejected).
AgentErrorRecord HTTPErrorRecord(int status);
base::Error HTTPError(int status);

// The same, refined by the service's recovery hint: 423 with
// "account-missing" is account_missing.
AgentErrorRecord ResponseErrorRecord(int status, std::string_view recovery);

// The exit status of a code: 2 for invalid_input and unknown_operation; 3
// for account_locked, account_missing and user_action_required; 4 for
// wait_timeout; 1 for every other code.
int ExitStatusOf(std::string_view code);

// The default message of request_rejected.
inline constexpr std::string_view kRejectedMessage =
    "Tolv rejected the operation. Check the input and run doctor.";

}  // namespace tolv::agents::agentops
