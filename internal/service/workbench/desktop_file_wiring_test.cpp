// The desktop file route as the service serves it, against a recording
// guest file service.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/files/fileopen/desktop_file.h"
#include "internal/files/fileopen/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/routes_test_util.h"
#include "tests/fixtures/recording_neighbours/neighbour_doubles.h"

namespace tolv::service::workbench {
namespace {

using files::fileopen::kBadDownloadIDText;
using files::fileopen::kBadGuestPathText;
using files::fileopen::kBadOpenActionText;
using files::fileopen::kBadOpenBodyText;
using files::fileopen::kNotInProjectText;
using files::fileopen::testing::kID;

// The guest desktop file service as the route's neighbour: answers claims
// from a table and records every request.
struct GuestFiles {
  std::mutex mu;
  // An id without an entry is answered as already handled.
  std::map<std::string, std::string> claims;  // request id -> reply
  std::vector<std::string> requests;          // "<owner> <path> <body>"
  // Empty means requests succeed; any other text is returned as the error.
  std::string fail;                           // a failure of every request

  // Puts this recorder behind the neighbours' guest file service and a fixed list behind their
  // projects. The callbacks capture this object, so it has to stay in place while requests are
  // served.
  void Install(Neighbours& n, std::vector<std::string> projects) {
    auto& files = tolv::testing::DoubleOf<tolv::testing::FakeGuestFiles>(n.guest_files);
    // The owner is derived from the first four characters of the request id: an id starting with
    // 0f8f gives "desk-0f8f", the prefix the tests expect in the log.
    files.owner = [](const std::string& id) { return "desk-" + id.substr(0, 4); };
    files.send = [this](const base::Context&, const std::string& owner, std::string_view target,
                        std::string_view method, std::string_view path,
                        const std::string& body) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      EXPECT_EQ(target, "desktop");
      EXPECT_EQ(method, "POST");
      // Logged before the failure check, so a request that is made to fail is still recorded.
      requests.push_back(owner + " " + std::string(path) + " " + body);
      if (!fail.empty()) return base::Fail(fail);
      // Completions are answered before the claim table is consulted, so they succeed for any id.
      if (path == "/open-complete") return std::string(R"({"ok":true})");
      auto id = nlohmann::json::parse(body).at("id").get<std::string>();
      auto it = claims.find(id);
      return it == claims.end() ? std::string(R"({"handled":true})") : it->second;
    };
    tolv::testing::DoubleOf<tolv::testing::FakeProjects>(n.projects).paths = [projects] {
      return projects;
    };
  }
  // Returns a copy taken under the lock, so a test can index it while the recorder goes on
  // logging.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// Gives each test a ready server whose neighbours are the recorder and one project folder, over
// real files in the test's directory. Tests then change the claims, the readiness or the
// neighbours and look at both the HTTP reply and the recorded guest requests.
class DesktopRouteTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    full_ = NewServer(false, false);
    // Parents come before children, because mkdir creates one level only: "environment" must exist
    // before "environment/Downloads".
    for (const char* d : {"proj", "environment", "environment/Downloads"}) {
      ASSERT_EQ(::mkdir((dir_ + "/" + d).c_str(), 0700), 0) << d;
    }
    platform::testing::WriteFile(dir_ + "/proj/a.txt", "a\n", 0644);
    platform::testing::WriteFile(dir_ + "/environment/Downloads/d.bin", "d", 0600);
    auto n = std::make_shared<Neighbours>();
    guest_.Install(*n, {dir_ + "/proj"});
    full_->neighbours = n;
    // The route answers 409 while this is false, before the guest is asked.
    full_->ready = true;
  }
  web::ResponseRecorder Post(const std::string& body) {
    return Send(*full_, "POST", "/api/input/files/desktop/open", body);
  }
  // Builds the guest's reply to a claim, not the request. ordered_json keeps the keys in the order
  // written, which matters because the tests compare text rather than parsed values.
  std::string Claim(const std::string& path, const std::string& action = "open") {
    return nlohmann::ordered_json{{"id", kID}, {"path", path}, {"action", action}}.dump();
  }
  // Builds the request body the client posts. The error key is present even when empty, so the
  // text matches what the route forwards to the guest.
  static std::string Body(const std::string& stage, const std::string& error = "") {
    return nlohmann::ordered_json{{"id", kID}, {"stage", stage}, {"error", error}}.dump();
  }
  // The completion the route sends for a refused claim.
  static std::string Completion(const std::string& error) {
    return "desk-0f8f /open-complete " +
           nlohmann::ordered_json{{"id", kID}, {"stage", "complete"}, {"error", error}}.dump();
  }

  std::unique_ptr<Server> full_;
  GuestFiles guest_;
};

// The guest proposes a path and an action, and the host decides on both. A file in Downloads is
// accepted though it lies outside the project folder, and its "open" becomes "reveal"; the
// Downloads folder itself turns "reveal" into "open". Project files keep the action they came
// with.
TEST_F(DesktopRouteTest, ClaimsAreResolvedOnTheHost) {
  struct Case {
    std::string name;
    std::string claim;  // the guest's reply
    int status;
    std::string want;  // the reply body (JSON) or refusal text
  } cases[] = {
      {"a project file", Claim(dir_ + "/proj/a.txt"), 200,
       nlohmann::ordered_json{{"id", kID}, {"path", dir_ + "/proj/a.txt"}, {"action", "open"}}
           .dump()},
      {"a project file to reveal", Claim(dir_ + "/proj/a.txt", "reveal"), 200,
       nlohmann::ordered_json{{"id", kID}, {"path", dir_ + "/proj/a.txt"}, {"action", "reveal"}}
           .dump()},
      {"a download is revealed", Claim(dir_ + "/environment/Downloads/d.bin"), 200,
       nlohmann::ordered_json{
           {"id", kID}, {"path", dir_ + "/environment/Downloads/d.bin"}, {"action", "reveal"}}
           .dump()},
      {"the Downloads folder is opened", Claim(dir_ + "/environment/Downloads", "reveal"), 200,
       nlohmann::ordered_json{
           {"id", kID}, {"path", dir_ + "/environment/Downloads"}, {"action", "open"}}
           .dump()},
      {"the guest's own error", R"({"error":"客机找不到文件"})", 400, "客机找不到文件"},
      {"another action", Claim(dir_ + "/proj/a.txt", "run"), 400, std::string(kBadOpenActionText)},
      {"an action of another type", R"({"id":"x","path":"/p","action":7})", 400,
       std::string(kBadOpenActionText)},
      {"outside every project", Claim("/etc/passwd"), 400, std::string(kNotInProjectText)},
      {"a relative path", Claim("proj/a.txt"), 400, std::string(kBadGuestPathText)},
      {"a bad download id",
       nlohmann::ordered_json{{"path", "/x"}, {"action", "open"}, {"download_id", "nope"}}.dump(),
       400, std::string(kBadDownloadIDText)},
  };
  for (const Case& c : cases) {
    guest_.claims[kID] = c.claim;
    // The log grows across the cases, so this index marks the first request of the current one:
    // with 3 logged before, the claim is entry 3 and a completion entry 4.
    const size_t before = guest_.Requests().size();
    auto w = Post(Body("claim"));
    EXPECT_EQ(w.status(), c.status) << c.name;
    // Refusals and JSON replies end in a newline that the expected texts leave out.
    std::string body = w.body();
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.want) << c.name;
    auto requests = guest_.Requests();
    // Stops the test before the indexing below could run past the end of the log.
    ASSERT_GT(requests.size(), before) << c.name;
    EXPECT_EQ(requests[before], "desk-0f8f /open-claim " + Body("claim")) << c.name;
    // A refused claim is completed at once with the refusal; a resolved one
    // is left for the command to complete.
    if (c.status == 200) {
      EXPECT_EQ(requests.size(), before + 1) << c.name;
    } else {
      // Exactly two requests: the claim and its completion. The completion carries the id of the
      // posted request even where the guest's reply named another, as in the case whose reply has
      // id "x".
      ASSERT_EQ(requests.size(), before + 2) << c.name;
      EXPECT_EQ(requests[before + 1], Completion(c.want)) << c.name;
    }
  }
}

// Neither reply is interpreted: the guest's JSON comes back with a newline added.
TEST_F(DesktopRouteTest, HandledClaimsAndCompletionsPassTheGuestReplyOn) {
  guest_.claims.clear();  // every claim is handled
  auto handled = Post(Body("claim"));
  EXPECT_EQ(handled.status(), 200);
  EXPECT_EQ(handled.body(), "{\"handled\":true}\n");
  auto done = Post(Body("complete", "本机文件管理器响应超时，请稍后重试"));
  EXPECT_EQ(done.status(), 200);
  EXPECT_EQ(done.body(), "{\"ok\":true}\n");
  // Comparing the whole log also proves that a handled claim is not followed by a completion.
  EXPECT_EQ(guest_.Requests(),
            (std::vector<std::string>{"desk-0f8f /open-claim " + Body("claim"),
                                      Completion("本机文件管理器响应超时，请稍后重试")}));
}

// Covers refusals made before the guest is asked, then a failure of the guest service itself.
TEST_F(DesktopRouteTest, Refusals) {
  struct Case {
    std::string name;
    std::string body;
    bool ready;
    int status;
    std::string want;
  } cases[] = {
      {"a request id with braces",
       nlohmann::ordered_json{{"id", "{" + std::string(kID) + "}"}, {"stage", "claim"}}.dump(),
       true, 400, std::string(kBadOpenBodyText)},
      {"another stage", nlohmann::ordered_json{{"id", kID}, {"stage", "open"}}.dump(), true, 400,
       std::string(kBadOpenBodyText)},
      {"not ready", Body("claim"), false, 409, std::string(kEnvironmentNotReady)},
  };
  for (const Case& c : cases) {
    full_->ready = c.ready;
    auto w = Post(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.want + "\n") << c.name;
  }
  // The last case left the server not ready, which would turn the guest failure below into a 409.
  full_->ready = true;
  // readJSON's own refusals: an unknown key and a value of the wrong type.
  EXPECT_EQ(Post(R"({"id":"x","stage":"claim","extra":1})").status(), 400);
  EXPECT_EQ(Post(R"({"id":7,"stage":"claim"})").status(), 400);
  // Holds for the table's cases too, including the valid body sent while the server was not ready.
  EXPECT_TRUE(guest_.Requests().empty()) << "no refused body reaches the guest";

  // From here the recorder fails each request; the route passes that text on with status 400.
  guest_.fail = "桌面文件服务不可用";
  auto w = Post(Body("claim"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "桌面文件服务不可用\n");
}

TEST_F(DesktopRouteTest, WithoutTheGuestFileServiceTheRouteSaysSo) {
  // Fresh neighbours have no guest file service, so the route falls back to the absent form. The
  // server stays ready, hence 400 rather than 409.
  full_->neighbours = std::make_shared<Neighbours>();
  auto w = Post(Body("claim"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), NotBuiltText("本机文件选择") + "\n");
}

}  // namespace
}  // namespace tolv::service::workbench
