// Helpers of the cloud sign-in tests: a scripted control plane (plain HTTP
// on 127.0.0.1, which a loopback base URL may use) with replies queued per
// path or made by a handler and a log of every request as it arrived, and a
// fixture with a real credential store in a fresh folder, an HTTP client and
// an injected clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/token_refresh.h"

namespace tolv::shell::testing {

// The control plane's route of the signed-in user's workspace.
inline constexpr const char* kMe = "/api/v1/workspaces/me";

struct PlaneReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PlaneRequest {
  std::string method;
  std::string path;
  bool has_authorization = false;
  std::string authorization;
  std::string content_type;
  std::string accept_encoding;
  std::string body;
};

class ScriptedControlPlane {
 public:
  ScriptedControlPlane()
      : server_([this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); }) {}

  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Answers the next request for path with reply (queued replies go first,
  // in order).
  void Queue(const std::string& path, PlaneReply reply) {
    std::lock_guard lock(mu_);
    queued_[path].push_back(std::move(reply));
  }
  // Answers requests that find nothing queued; 404 with an empty body when
  // unset. Runs outside the plane's lock, possibly on several threads.
  void SetHandler(std::function<PlaneReply(const PlaneRequest&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<PlaneRequest> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : log()) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    PlaneRequest seen;
    seen.method = r.method;
    seen.path = r.path;
    seen.has_authorization = r.header.Has("Authorization");
    seen.authorization = r.header.Get("Authorization");
    seen.content_type = r.header.Get("Content-Type");
    seen.accept_encoding = r.header.Get("Accept-Encoding");
    auto body = web::ReadAll(r.body);
    seen.body = body ? *body : std::string();
    std::optional<PlaneReply> reply;
    std::function<PlaneReply(const PlaneRequest&)> handler;
    {
      std::lock_guard lock(mu_);
      log_.push_back(seen);
      auto& queue = queued_[seen.path];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
      handler = handler_;
    }
    if (!reply) reply = handler ? handler(seen) : PlaneReply{404, ""};
    for (const auto& [name, value] : reply->headers) w.header().Set(name, value);
    w.header().Set("Content-Length", std::to_string(reply->body.size()));
    w.WriteHeader(reply->status);
    (void)w.Write(reply->body);
  }

  std::mutex mu_;
  std::map<std::string, std::deque<PlaneReply>> queued_;
  std::function<PlaneReply(const PlaneRequest&)> handler_;
  std::vector<PlaneRequest> log_;
  web::testing::TestServer server_;
};

// A credential store in a fresh folder (its own data-protection key file), a
// scripted control plane, a client of its own and a clock the test sets.
class CloudSessionTest : public platform::testing::TempDirTest {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;

  void SetUp() override {
    TempDirTest::SetUp();
    auto protector = std::make_shared<platform::DataProtector>(
        platform::DataProtector::Options{.key_file = Path("user-key.json")});
    store_ = std::make_unique<CredentialStore>(
        CredentialStore::Options{.data_root = dir_, .protector = std::move(protector)});
    env_.http = &http_;
    env_.store = store_.get();
    env_.now = [this] { return now_.load(); };
  }

  // A usable session at the plane, stored as a new sign-in; answers it as
  // stored (with its generation).
  CloudWorkspaceSession SignIn(std::string access, std::string refresh, int64_t expires_at,
                               std::string workspace_id = "ws-1") {
    CloudWorkspaceSession s;
    s.control_plane_url = plane_.url();
    s.access_token = std::move(access);
    s.refresh_token = std::move(refresh);
    s.expires_at = expires_at;
    s.recovery_key = "QBX-RECOVERY-0001";
    s.workspace_id = std::move(workspace_id);
    auto stored = StoreCloudSession(*store_, std::move(s));
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error());
    return stored ? *stored : CloudWorkspaceSession{};
  }

  std::optional<CloudWorkspaceSession> Stored() {
    auto bundle = store_->Read();
    EXPECT_TRUE(bundle.has_value()) << (bundle ? "" : bundle.error());
    return bundle ? bundle->cloud_workspace : std::nullopt;
  }

  std::string FileBytes() { return platform::testing::ReadFile(store_->path()); }

  ScriptedControlPlane plane_;
  web::Client http_{web::ClientOptions{.transport = std::make_shared<web::Transport>()}};
  std::unique_ptr<CredentialStore> store_;
  std::atomic<int64_t> now_{kNow};
  CloudSessionEnv env_;
};

}  // namespace tolv::shell::testing
