// The desktop-file command against a stand-in controller.
#include "internal/files/fileopen/desktop_file_command.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/files/fileopen/desktop_file.h"
#include "internal/files/fileopen/test_util.h"
#include "internal/hosts/controller/controller_test_util.h"

namespace tolv::files::fileopen {
namespace {

using files::fileopen::kBadFileReplyText;
using files::fileopen::kBadOpenReplyText;
using files::fileopen::kBadRequestIDText;
using files::fileopen::kNotInProjectText;
using files::fileopen::kOpenRequestGoneText;
using files::fileopen::kRemoteFileText;
using files::fileopen::testing::kID;
using files::fileopen::testing::RecordingShell;

// Tests the desktop-file command against a fake controller whose open route answers the claim as
// each test asks and accepts the completion. The fixture makes one real temporary file to open and
// records the desktop calls. A test sets the context and the route, calls Run, and then compares
// the result with the posted bodies, which show whether a claim was followed by a completion and
// with what text. The fake keeps its requests for the whole test, so loops compare counts before
// and after a run.
class DesktopCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Run();
    Context("local", "local");
    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    file_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolv-dfile-XXXXXX";
    // mkstemp fills in the X characters within file_ itself and creates the file, which must exist
    // because opening a missing one is refused.
    int fd = ::mkstemp(file_.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void TearDown() override { ::unlink(file_.c_str()); }

  // The id is the connection the service reports as current; a command that asks for another one
  // is refused.
  void Context(const std::string& mode, const std::string& id) {
    fake_.On("/api/client/context",
             hosts::controller::testing::Answer(200, nlohmann::ordered_json{{"mode", mode},
                                                         {"connection_id", id},
                                                         {"connection", {{"state", "connected"}}}}
                                      .dump()));
  }
  void Route(int claim_status, std::string claim_body) {
    fake_.On(
        "/api/input/files/desktop/open",
        [claim_status, claim_body](web::ResponseWriter& w, web::Request&, const std::string& body) {
          // Both stages post to the same address, so the body's stage tells them apart.
          auto stage = nlohmann::json::parse(body).at("stage").get<std::string>();
          w.header().Set("Content-Type", "application/json");
          if (stage == "claim") {
            // Only the claim gets the chosen status; a completion always succeeds, so a failure
            // seen by a test stems from the claim or from what followed it.
            w.WriteHeader(claim_status);
            (void)w.Write(claim_body);
          } else {
            (void)w.Write("{\"ok\":true}");
          }
        });
  }
  base::Result<std::string> Run(const std::string& connection, const std::string& request = kID) {
    DesktopFileOptions o;
    o.config_path = fake_.dir() + "/config.json";
    o.connection_id = connection;
    o.request_id = request;
    o.shell = shell_.Shell();
    return DesktopFileForConnection(o);
  }
  // The bodies the command posted to the route.
  std::vector<std::string> Posted() {
    // The list grows over the whole test and leaves out the context and session requests.
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path != "/api/input/files/desktop/open") continue;
      out.push_back(r.body);
      // The checks sit here so that each post to the route is seen to carry the bound connection
      // and the origin.
      EXPECT_EQ(r.header.Get("X-Tolv-Connection"), "local");
      EXPECT_EQ(r.header.Get("Origin"), fake_.record.origin);
    }
    return out;
  }
  static std::string Body(const std::string& stage, const std::string& error = "") {
    // The ordered type keeps id, stage, error in the order the command writes them; the plain type
    // would put error first and the texts would differ. An empty error is written out, not
    // dropped.
    return nlohmann::ordered_json{{"id", kID}, {"stage", stage}, {"error", error}}.dump();
  }

  hosts::controller::testing::FakeController fake_;
  RecordingShell shell_;
  std::string file_;
};

TEST_F(DesktopCommandTest, OpensTheClaimedFileAndCompletes) {
  // The answer has no "handled" member, which leaves the flag false and lets the command go on to
  // open the file.
  Route(200, nlohmann::ordered_json{{"id", kID}, {"path", file_}, {"action", "open"}}.dump());
  auto out = Run("local");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, R"({"ok":true})");
  EXPECT_EQ(shell_.Calls(), std::vector<std::string>{"open " + file_});
  // Exactly two posts in this order, the second with an empty error for success.
  EXPECT_EQ(Posted(), (std::vector<std::string>{Body("claim"), Body("complete")}));
}

TEST_F(DesktopCommandTest, OutcomesThatAreNotAnOpen) {
  // A row completes when the claim was decoded but could not be carried out, and does not when the
  // claim was handled, refused or unreadable. The oversized reply has 65537 bytes, one above the
  // limit.
  struct Case {
    std::string name;
    std::string mode;
    int status;
    std::string claim;
    std::string want_err;  // "" for {"handled":true}
    bool completed;        // whether a completion follows
  } cases[] = {
      {"handled", "local", 200, R"({"handled":true})", "", false},
      {"remote", "remote", 200,
       nlohmann::ordered_json{{"id", kID}, {"path", "/x"}, {"action", "open"}}.dump(),
       std::string(kRemoteFileText), true},
      {"another id", "local", 200,
       nlohmann::ordered_json{
           {"id", "aaaaaaaa-d9cb-469f-a165-70867728950e"}, {"path", "/x"}, {"action", "open"}}
           .dump(),
       std::string(kBadOpenReplyText), true},
      {"a relative path", "local", 200,
       nlohmann::ordered_json{{"id", kID}, {"path", "x"}, {"action", "open"}}.dump(),
       std::string(kBadOpenReplyText), true},
      {"an unknown action", "local", 200,
       nlohmann::ordered_json{{"id", kID}, {"path", "/x"}, {"action", "run"}}.dump(),
       std::string(kBadOpenReplyText), true},
      {"the route's refusal", "local", 400, "  只能打开 Tolv 项目目录中的文件和文件夹\n",
       std::string(kNotInProjectText), false},
      {"an empty refusal", "local", 409, " \n", std::string(kOpenRequestGoneText), false},
      {"a reply that does not decode", "local", 200, "[1,2", std::string(kBadFileReplyText), false},
      {"a reply over 64 KiB", "local", 200, std::string(65537, ' '), std::string(kBadFileReplyText),
       false},
  };
  for (const Case& c : cases) {
    Context(c.mode, "local");
    Route(c.status, c.claim);
    // Posts of earlier rows are still in the list, so this count marks where the row's own begin.
    const size_t before = Posted().size();
    auto out = Run("local");
    if (c.want_err.empty()) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(*out, R"({"handled":true})") << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name << " gave " << *out;
      EXPECT_EQ(out.error().message(), c.want_err) << c.name;
    }
    auto posted = Posted();
    ASSERT_EQ(posted.size(), before + (c.completed ? 2 : 1)) << c.name;
    EXPECT_EQ(posted[before], Body("claim")) << c.name;
    if (c.completed) {
      // The guest is told the same text as the caller.
      EXPECT_EQ(posted[before + 1], Body("complete", c.want_err)) << c.name;
    }
  }
  // Checked once after the loop, as the recorder is shared by the rows.
  EXPECT_TRUE(shell_.Calls().empty()) << "nothing was opened";
}

TEST_F(DesktopCommandTest, RequestIDsAreCheckedBeforeAnyRequest) {
  Route(200, R"({"handled":true})");
  // The rows are an id in braces, one without dashes, an empty one and a cut one.
  for (const std::string bad : {"{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                "0f8fad5bd9cb469fa16570867728950e", "", "0f8fad5b"}) {
    auto out = Run("local", bad);
    ASSERT_FALSE(out.has_value()) << bad;
    EXPECT_EQ(out.error().message(), kBadRequestIDText) << bad;
  }
  // Not even the session was requested.
  EXPECT_TRUE(fake_.requests().empty());
  // Upper case is a valid form, so this one gets as far as the claim.
  auto upper = Run("local", "0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(*upper, R"({"handled":true})");
}

TEST_F(DesktopCommandTest, AConnectionThatChangedIsRefused) {
  // The route would answer well, so the refusal can come only from binding "gen-2" while the
  // service reports "local".
  Route(200, R"({"handled":true})");
  auto out = Run("gen-2");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "连接已经切换，请在当前主机重新选择文件");
  // The request was not claimed, so it stays available to the right connection.
  EXPECT_TRUE(Posted().empty());
}

}  // namespace
}  // namespace tolv::files::fileopen
