// Test pieces of the remote plugin services: a stand-in remote workbench
// that answers the sync routes (and any page a test scripts) on loopback,
// and a session that reaches it the way a remote session reaches the
// remote service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/tools/hosttools/sync_remote.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/url/url.h"
#include "internal/hosts/remote/local_session.h"
#include "internal/hosts/remote/session.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::remoteplugins::testing {

using namespace std::chrono_literals;

inline void WriteTestFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A local plugin folder <plugins>/<name> with a manifest of this version,
// kind, permissions and extra manifest keys (each beginning with a comma).
inline void WritePlugin(const std::string& plugins, const std::string& name, const std::string& version,
                        const std::string& kind = "host", const std::string& extra = "",
                        const std::string& permissions = "[]") {
  WriteTestFile(plugins + "/" + name + "/plugin.json",
                R"({"name":")" + name + R"(","version":")" + version +
                    R"(","description":"test","engines":{"tolv":">=0.2.0"},"kind":")" + kind +
                    R"(","permissions":)" + permissions + extra +
                    R"(,"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})");
  WriteTestFile(plugins + "/" + name + "/s.py", "print('" + name + " " + version + "')\n");
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The remote workbench's sync routes as a test scripts them: the list it
// answers (or a status and text instead), what an upload answers, and what
// arrived. An accepted upload is installed: unpacked and listed with its
// digest.
class StandInRemote {
 public:
  StandInRemote()
      : server_([this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); }) {}

  // Its origin in the form a local session takes.
  std::string Origin() const { return "http://localhost:" + std::to_string(server_.port()); }

  struct Script {
    int list_status = 200;
    std::string list_text;
    int upload_status = 200;
    std::string upload_text;
    hosttools::RemotePluginSyncManifest list{"linux", false, "0.2.5", {}};
  };
  template <class F>
  void Edit(F f) {
    std::lock_guard lock(mu_);
    f(script_);
  }
  int lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<std::string> uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Other paths: answered by this when set, else 404.
  void OnOther(web::HandlerFunc h) {
    std::lock_guard lock(mu_);
    other_ = std::move(h);
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    std::unique_lock lock(mu_);
    targets_.push_back(r.method + " " + r.target);
    if (r.path != "/api/host-tools/sync") {
      web::HandlerFunc other = other_;
      lock.unlock();
      if (other) return other(w, r);
      return web::NotFound(w);
    }
    if (r.method == "GET") {
      ++lists_;
      if (script_.list_status != 200) return web::Error(w, script_.list_text, script_.list_status);
      return webjson::JSONReply(w, script_.list);
    }
    const std::string name = url::QueryValue(r.raw_query, "name");
    uploads_.push_back(name + " " + r.header.Get("Content-Type"));
    if (script_.upload_status != 200) {
      if (script_.upload_text.empty()) return w.WriteHeader(script_.upload_status);
      return web::Error(w, script_.upload_text, script_.upload_status);
    }
    auto body = web::ReadAll(r.body);
    const std::string dest = temp_.path() + "/" + std::to_string(uploads_.size());
    std::filesystem::create_directories(dest);
    if (!body || plugins::UnpackPlugin(*body, name, dest)) return web::Error(w, "bad archive", 400);
    auto packed = plugins::ArchivePlugin(dest + "/" + name, name);
    auto m = plugins::LoadManifest(dest + "/" + name);
    if (!packed || !m) return web::Error(w, "bad archive", 400);
    hosttools::RemotePluginSyncEntry e{name, m->version, m->kind, packed->digest, true};
    std::erase_if(script_.list.plugins, [&](const auto& p) { return p.name == name; });
    script_.list.plugins.push_back(e);
    webjson::JSONReply(w, e);
  }

  platform::testing::TempDir temp_{"tolv-remote-sync"};
  std::mutex mu_;
  Script script_;
  int lists_ = 0;
  std::vector<std::string> uploads_;
  std::vector<std::string> targets_;
  web::HandlerFunc other_;
  web::testing::TestServer server_;
};

// A cookie jar holding a session cookie for origin.
inline std::shared_ptr<web::CookieJar> SessionJar(const std::string& origin) {
  auto jar = std::make_shared<web::MemoryCookieJar>();
  std::vector<web::Cookie> cookies(1);
  cookies[0].name = "tolv_session";
  cookies[0].value = "test";
  cookies[0].path = "/";
  if (auto u = url::Parse(origin)) jar->SetCookies(*u, cookies);
  return jar;
}

// A session to origin ("http://localhost:<port>") with these capabilities,
// over loopback as the local view's session; Close ends its context.
inline std::shared_ptr<hosts::remote::Session> SessionTo(const std::string& origin, std::map<std::string, bool> caps) {
  hosts::remote::PublicManifest m;
  m.api_protocol = 1;
  m.platform = "linux";
  m.capabilities = std::move(caps);
  auto s = hosts::remote::LocalSession(base::Context::Background(), origin, SessionJar(origin), m);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

}  // namespace tolv::tools::remoteplugins::testing
