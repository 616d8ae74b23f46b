// Report only: one sync pass over 20 local plugins that the remote already
// holds unchanged (each plugin packed for its digest, the remote list read
// from a loopback stand-in, nothing uploaded) against ArchivePlugin of the
// same 20 folders alone. Median of five rounds; prints both and the ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/tools/hosttools/sync_remote.h"
#include "internal/tools/plugins/archive.h"
#include "internal/hosts/remote/local_session.h"
#include "internal/foundation/url/url.h"
#include "internal/tools/remoteplugins/sync_client.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/webjson/webjson.h"

namespace {

using namespace tolv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's rounds in order. The vector must not be
// empty; with five rounds the index is 5 / 2 = 2, the third smallest, and an even count would give
// the upper of the two middle values.
double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tolv-bench-sync-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string plugins = root + "/plugins";
  std::vector<std::string> names;
  tolv::tools::hosttools::RemotePluginSyncManifest listed{"linux", false, "0.2.5", {}};
  // Counting from 1 gives bench-plugin-01 to bench-plugin-20. The same name serves as folder,
  // manifest name and listed name, and these must agree for the listing to describe the local
  // plugin.
  for (int i = 1; i <= 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-plugin-%02d", i);
    names.emplace_back(name);
    const std::string dir = plugins + "/" + name;
    fs::create_directories(dir + "/view");
    std::ofstream(dir + "/plugin.json")
        << R"({"name":")" << name
        << R"(","version":"1.0.0","description":"bench","engines":{"tolv":">=0.2.0"},"kind":"host","permissions":[],)"
           R"("contributes":{"mcpServers":[{"id":"s","command":["python3","server.py"]}]}})";
    // About 200 KiB of server code and pages per plugin.
    std::ofstream(dir + "/server.py") << std::string(150 << 10, 'p');
    std::ofstream(dir + "/view/index.html") << std::string(50 << 10, 'h');
    // Each ofstream above is a temporary that closes at the end of its statement, so the files are
    // complete on disk before they are packed. The digest goes into the listing, which is what
    // makes the plugin count as unchanged later.
    auto packed = tolv::tools::plugins::ArchivePlugin(dir, name);
    if (!packed) return 1;
    listed.plugins.push_back({name, "1.0.0", "host", packed->digest, true});
  }

  web::ServerOptions so;
  // The handler holds a reference to the listing, which is filled before the server starts and not
  // changed afterwards. Anything other than the GET of the list is answered with 500, so an upload
  // would be refused.
  so.handler = [&listed](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/api/host-tools/sync" && r.method == "GET") return webjson::JSONReply(w, listed);
    web::Error(w, "unexpected", 500);
  };
  auto server = web::Server::Listen("127.0.0.1:0", std::move(so));
  if (!server || (*server)->Start()) return 1;
  tolv::hosts::remote::PublicManifest m;
  m.capabilities = {{"remote_plugins", false}};  // no loop: passes are run here
  // Port 0 lets the system pick a free port, so the origin can only be built once Listen has
  // returned.
  const std::string origin = "http://localhost:" + std::to_string((*server)->port());
  auto jar = std::make_shared<web::MemoryCookieJar>();
  std::vector<web::Cookie> cookies(1);
  cookies[0].name = "tolv_session";
  cookies[0].value = "bench";
  cookies[0].path = "/";
  jar->SetCookies(*url::Parse(origin), cookies);
  auto session = tolv::hosts::remote::LocalSession(base::Context::Background(), origin, jar, m);
  if (!session) return 1;
  tolv::tools::remoteplugins::ClientPluginSyncRunner runner(*session, plugins);

  std::vector<double> pass_ms, pack_ms;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    (void)runner.RunOnce();
    // One reading ends the pass and starts the packing, so the two intervals adjoin. Both work on
    // files that the setup has already read once.
    auto t1 = Clock::now();
    for (const std::string& name : names) (void)tolv::tools::plugins::ArchivePlugin(plugins + "/" + name, name);
    auto t2 = Clock::now();
    pass_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    pack_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Read after the last clock reading, so the check adds to neither figure. A plugin in synced
    // would mean the pass did more than compare, and its time would not be that of an unchanged
    // set.
    const tolv::tools::remoteplugins::ClientPluginSyncStatus st = runner.Snapshot();
    if (st.state != "done" || !st.synced.empty() || !st.failed.empty()) {
      std::fprintf(stderr, "plugin sync bench: the pass ended %s\n", st.state.c_str());
      return 1;
    }
  }
  // A pass of 60 ms against 50 ms of packing gives a ratio of 1.20.
  const double pass = MedianMs(pass_ms), pack = MedianMs(pack_ms);
  std::printf("plugin sync pass, 20 unchanged plugins: %.2f ms; ArchivePlugin of the same folders: %.2f ms; "
              "ratio %.2f (report only)\n",
              pass, pack, pass / pack);
  (*server)->Close();
  fs::remove_all(root);
  return 0;
}
