// The workbench page's main road in headless Chromium against the same steps
// done by a curl script against the routes (the floor the page adds to):
//
//   open  from opening the launch URL to the first paint of the host list,
//         beside one curl run (one connection) of the same requests: the
//         page and the files it loads, then the routes it reads before the
//         list (ticket, account, language, health, context, hosts);
//         The same opening is timed a second time with the page's own files
//         served by nginx (a bare static server, from a copy of what the
//         service serves) and only its API requests passed on to the
//         service: the browser's floor, what Chromium itself takes to load
//         these files and paint, whoever serves them.
//   connect  from pressing "连接" (host key pinned) to the first paint of
//         the remote workbench, beside a curl script that posts the connect,
//         polls the context until it is connected and reads the remote
//         status through the gateway.
//
// The service is the built `tolv-client serve`, the remote host the test
// fixtures' throw-away sshd on loopback and the remote workbench service the
// stand-in of tests/fixtures/remote_service. BENCH_RUNS (default 10)
// alternating rounds; the figures are medians, the goal for both is at most
// 1.5 times the floor plus one frame (16.7 ms).
//
//   bench_workbench_page
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kFrameMs = 1000.0 / 60.0;
constexpr double kGoal = 1.5;

int Fail(const std::string& why) {
  std::fprintf(stderr, "workbench page bench: %s\n", why.c_str());
  return 1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a shell script (bash -c) in the harness's environment and gives its
// wall time in ms, or a negative value when it failed.
double TimeScript(const tolv::e2e::ServeHarness& h, const std::string& script, std::string* out) {
  const auto start = Clock::now();
  auto r = h.RunProgram("/bin/bash", {"-c", script});
  const double ms = MillisSince(start);
  if (out) *out = r.out + r.err;
  return r.code == 0 ? ms : -1;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The script's curl: the service by its own name (resolved to its loopback
// address), its Origin, the cookie jar, each reply's status written out.
std::string Curl(const tolv::e2e::ServeHarness& h, const std::string& jar) {
  const std::string port = std::to_string(h.control().port);
  return "curl -s --resolve localhost:" + port + ":127.0.0.1 -b " + Quote(jar) + " -c " +
         Quote(jar) + " -H " + Quote("Origin: " + h.control().origin) + " -w '%{http_code} '";
}

// True when every status a curl run wrote is one of the expected ones.
bool Statuses(const std::string& out, const std::vector<std::string>& want) {
  std::vector<std::string> got;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find(' ', i);
    if (j == std::string::npos) j = out.size();
    if (j > i) got.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  return got == want;
}

// The files the workbench page loads before its host list, in the order
// the browser asks for them.
constexpr const char* kPageFiles[] = {"/assets/boot.js",
                                      "/assets/workbench.js",
                                      "/assets/session.js",
                                      "/assets/about.js",
                                      "/assets/i18n.js",
                                      "/assets/reporter.js",
                                      "/assets/native-bridge.js",
                                      "/assets/account.js",
                                      "/assets/vault.js",
                                      "/assets/claude-accounts.js",
                                      "/assets/connection.js",
                                      "/assets/hosts.js",
                                      "/assets/workbench.css",
                                      "/tolv.png",
                                      "/tolv.svg"};

// The statuses of the opening run: the page and its files, the ticket, the
// account (409: this client has none of its own, and no host is
// connected), the language, the health, the context and the hosts.
std::vector<std::string> OpenStatuses() {
  std::vector<std::string> want(1 + std::size(kPageFiles), "200");
  for (const char* s : {"200", "409", "200", "200", "200", "200"}) want.push_back(s);
  return want;
}

// nginx serving a copy of the page's files from dir on port, and passing
// every other request to the service with the service's own Host and
// Origin (the page's requests name nginx's). The files carry the service's
// Cache-Control, so the browser asks for them on every opening as it does
// from the service. Returns the configuration file's path, or "" when it
// could not be written.
std::string WriteNginxConfig(const std::string& dir, int port, int service_port,
                             const std::string& origin) {
  const std::string conf = dir + "/nginx.conf";
  std::ofstream f(conf);
  if (::getuid() == 0) f << "user root;\n";
  const std::string svc = "127.0.0.1:" + std::to_string(service_port);
  f << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
    << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
    << "  types { text/html html; text/javascript js; text/css css; image/svg+xml svg; "
       "image/png png; application/json json; }\n"
    << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir
    << "/tmp/proxy;\n  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir
    << "/tmp/uwsgi;\n  scgi_temp_path " << dir << "/tmp/scgi;\n"
    << "  upstream service { server " << svc << "; keepalive 16; }\n"
    << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/files;\n"
    << "    add_header Cache-Control no-store;\n"
    << "    location = / { try_files /index.html =404; }\n"
    << "    location / { try_files $uri @service; }\n"
    << "    location @service {\n      proxy_pass http://service;\n"
    << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
    << "      proxy_set_header Host localhost:" << service_port << ";\n"
    << "      proxy_set_header Origin " << origin << ";\n      proxy_buffering off;\n    }\n"
    << "  }\n}\n";
  return f ? conf : "";
}

}  // namespace

int main() {
  namespace e2e = tolv::e2e;
  namespace testing = tolv::testing;
  if (::access(e2e::kChromiumPath, X_OK) != 0) {
    std::printf("workbench page bench: skipped (%s is not installed)\n", e2e::kChromiumPath);
    return 0;
  }
  const char* runs_env = std::getenv("BENCH_RUNS");
  const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 10;

  auto sshd = testing::SshdFixture::Start();
  if (!sshd) return Fail("sshd: " + sshd.error().message());
  e2e::ServeHarness h(TOLV_CLIENT_PATH);
  if (std::string err = h.Prepare(); !err.empty()) return Fail(err);
  if (std::string err = h.Start(); !err.empty()) return Fail(err);
  const std::string keys = h.root() + "/keys";
  ::mkdir(keys.c_str(), 0700);
  if (testing::WriteTextFile(keys + "/id_ed25519", testing::ReadText((*sshd)->user_key()), 0600)) {
    return Fail("cannot copy the user key");
  }
  const std::string remote_dir = h.root() + "/remote";
  const std::string pin = testing::PublicKeyFingerprint((*sshd)->host_key() + ".pub");
  e2e::PageSession session(h);
  if (!session.Open()) return Fail("no session");
  json profile = {{"name", "回环主机"},
                  {"host", "127.0.0.1"},
                  {"port", (*sshd)->port()},
                  {"user", (*sshd)->user()},
                  {"auth", {{"kind", "key_file"}, {"identity_file", keys + "/id_ed25519"}}},
                  {"host_key", {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin}}},
                  {"executable", TOLV_REMOTE_FIXTURE_PATH},
                  {"config_path", remote_dir + "/config.json"}};
  auto saved = session.Post("/api/client/hosts", profile);
  if (!saved || saved->status != 200) return Fail("cannot save the host");
  const std::string host_id = json::parse(saved->body).value("id", "");

  e2e::DevToolsBrowser browser;
  const std::string browser_dir = h.root() + "/chromium";
  if (std::string err = browser.Start("about:blank", browser_dir, browser_dir + ".log",
                                      {"HOME=" + h.root() + "/home", "PATH=/usr/bin:/bin",
                                       "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + browser_dir + "-config",
                                       "XDG_CACHE_HOME=" + browser_dir + "-cache"});
      !err.empty()) {
    return Fail(err);
  }
  const std::string page = browser.AttachToPage();
  if (page.empty()) return Fail("no page: " + browser.error());
  if (!browser.Call("Page.enable", {}, page)) return Fail(browser.error());
  // In every document: the time (since the navigation began) of the frame
  // that first shows the host list: the first animation frame that finds it
  // drawn, which paints it.
  if (!browser.Call("Page.addScriptToEvaluateOnNewDocument",
                    {{"source",
                      "(() => { const watch = () => {"
                      " if (document.querySelector('.host-list[data-loaded]'))"
                      " window.__hostsPaint = performance.now();"
                      " else requestAnimationFrame(watch); };"
                      " requestAnimationFrame(watch); })();"}},
                    page)) {
    return Fail(browser.error());
  }

  const std::string jar = h.root() + "/curl-cookies";
  const std::string curl = Curl(h, jar);
  const std::string base = "http://localhost:" + std::to_string(h.control().port);
  std::vector<double> page_open, curl_open, page_connect, curl_connect, nginx_open;

  // The browser's floor: nginx with a copy of the page's files.
  pid_t nginx = -1;
  int nginx_port = 0;
  const std::string nginx_dir = h.root() + "/nginx";
  if (::access("/usr/sbin/nginx", X_OK) == 0) {
    std::string copy = "set -e; mkdir -p " + Quote(nginx_dir + "/files/assets") + " " +
                       Quote(nginx_dir + "/tmp") + "; " + curl + " -f -o " +
                       Quote(nginx_dir + "/files/index.html") + " " + base + "/";
    for (const char* f : kPageFiles) {
      copy += " -o " + Quote(nginx_dir + "/files" + f) + " " + base + f;
    }
    std::string out;
    auto port = testing::ProbeFreeLoopbackPort();
    if (!port || TimeScript(h, copy, &out) < 0) return Fail("cannot copy the page's files: " + out);
    nginx_port = *port;
    const std::string conf =
        WriteNginxConfig(nginx_dir, nginx_port, h.control().port, h.control().origin);
    if (conf.empty()) return Fail("cannot write the nginx configuration");
    const std::string log = nginx_dir + "/error.log";
    nginx = ::fork();
    if (nginx == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", nginx_dir.c_str(), "-c", conf.c_str(), "-e",
              log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (TimeScript(h, "curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(nginx_port) +
                             "/index.html",
                      nullptr) < 0) {
      if (Clock::now() > until) return Fail("nginx did not start");
      ::usleep(20000);
    }
  }

  for (int round = 0; round < runs; ++round) {
    // Opening: the page.
    const std::string url = h.LaunchURL();
    if (url.empty()) return Fail("no launch URL");
    if (!browser.Call("Page.navigate", {{"url", url}}, page)) return Fail(browser.error());
    if (!browser.WaitFor(page, "typeof window.__hostsPaint === 'number'")) {
      return Fail("the host list never showed: " + browser.error());
    }
    auto painted = browser.Evaluate(page, "window.__hostsPaint");
    if (!painted || !painted->is_number()) return Fail(browser.error());
    page_open.push_back(painted->get<double>());
    if (std::getenv("BENCH_TRACE") != nullptr && round == runs - 1) {
      // Where the page's time went: each resource's start and end.
      auto entries = browser.Evaluate(
          page,
          "(() => { const n = performance.getEntriesByType('navigation')[0];"
          " return `document: request ${n.requestStart.toFixed(1)} response "
          "${n.responseStart.toFixed(1)}`"
          " + ` to ${n.responseEnd.toFixed(1)}, interactive ${n.domInteractive.toFixed(1)}, host "
          "list`"
          " + ` painted ${window.__hostsPaint.toFixed(1)}\\n` + performance.getEntries().map((e) =>"
          " `${e.startTime.toFixed(1)} ${(e.startTime + e.duration).toFixed(1)} ${e.entryType}`"
          " + ` ${e.name}`).join('\\n'); })()");
      if (entries && entries->is_string()) std::printf("%s\n", entries->get<std::string>().c_str());
    }

    // Opening: the page with its files from nginx.
    if (nginx > 0) {
      const std::string launch = h.LaunchURL();
      const std::string via_nginx = "http://localhost:" + std::to_string(nginx_port) +
                                    launch.substr(base.size());
      if (!browser.Call("Page.navigate", {{"url", via_nginx}}, page)) {
        return Fail(browser.error());
      }
      if (!browser.WaitFor(page, "typeof window.__hostsPaint === 'number'")) {
        return Fail("the host list never showed through nginx: " + browser.error());
      }
      auto at = browser.Evaluate(page, "window.__hostsPaint");
      if (!at || !at->is_number()) return Fail(browser.error());
      nginx_open.push_back(at->get<double>());
    }

    // Opening: the same routes by curl, one process on one connection.
    const std::string url2 = h.LaunchURL();
    const std::string ticket = url2.substr(url2.find('#') + 1);
    ::unlink(jar.c_str());
    const std::string get = " -o /dev/null " + base;
    // The page itself and the files it loads, as the browser asks for them.
    std::string files = curl + get + url2.substr(base.size(), url2.find('#') - base.size());
    for (const char* f : kPageFiles) files += get + f;
    const std::string script =
        files + " --next" + curl.substr(4) + " -H 'Content-Type: application/json' --data-binary " +
        Quote("{\"token\":\"" + ticket + "\"}") + get + "/api/session --next" + curl.substr(4) +
        get + "/api/account" + get + "/api/client/language" + get + "/healthz" + get +
        "/api/client/context" + get + "/api/client/hosts";
    std::string out;
    const double curl_ms = TimeScript(h, script, &out);
    if (curl_ms < 0 || !Statuses(out, OpenStatuses())) {
      return Fail("curl open: " + out);
    }
    curl_open.push_back(curl_ms);

    // Connecting: the page, from the press to the remote workbench's paint.
    auto connected = browser.Evaluate(
        page,
        "new Promise((done) => { const b = [...document.querySelectorAll('.host-row')].find("
        "(r) => r.dataset.hostId === " +
            json(host_id).dump() +
            ").querySelector('.host-connect'); const t0 = performance.now(); b.click();"
            " const watch = () => { if (document.querySelector('.remote-workbench[data-loaded]'))"
            " done(performance.now() - t0); else requestAnimationFrame(watch); };"
            " requestAnimationFrame(watch); })");
    if (!connected || !connected->is_number()) return Fail("connect: " + browser.error());
    page_connect.push_back(connected->get<double>());
    auto ctx = session.ClientContext();
    auto off = session.Post("/api/client/disconnect",
                            {{"connection_id", ctx["connection"].value("connection_id", "")}});
    if (!off || off->status != 200) return Fail("disconnect failed");

    // Connecting: the same by a curl script.
    const std::string connect_script =
        "set -e; c=$(" + curl.substr(0, curl.find(" -w ")) +
        " -H 'Content-Type: application/json' --data-binary " +
        Quote("{\"host_id\":\"" + host_id + "\"}") + " " + base +
        "/api/client/connect); [[ $c =~ \\\"connection_id\\\":\\\"([^\\\"]+)\\\" ]];"
        " id=${BASH_REMATCH[1]};"
        " until [[ $(" +
        curl.substr(0, curl.find(" -w ")) + " " + base +
        "/api/client/connection) == *'\"state\":\"connected\"'* ]]; do :; done;"
        " " +
        curl + " -o /dev/null -H \"X-Tolv-Connection: $id\" " + base + "/api/status";
    // The script starts with the page session's cookie in its jar.
    {
      std::ofstream j(jar);
      const std::string cookie = session.cookie();
      const size_t eq = cookie.find('=');
      j << "localhost\tFALSE\t/\tFALSE\t0\t" << cookie.substr(0, eq) << "\t"
        << cookie.substr(eq + 1) << "\n";
    }
    const double connect_ms = TimeScript(h, connect_script, &out);
    if (connect_ms < 0 || !Statuses(out, {"200"})) return Fail("curl connect: " + out);
    curl_connect.push_back(connect_ms);
    ctx = session.ClientContext();
    off = session.Post("/api/client/disconnect",
                       {{"connection_id", ctx["connection"].value("connection_id", "")}});
    if (!off || off->status != 200) return Fail("disconnect failed");
  }
  browser.Stop();
  e2e::KillLeftOver({e2e::RecordedServicePid(remote_dir)});
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }

  auto line = [](const char* name, const std::vector<double>& page_ms,
                 const std::vector<double>& floor_ms) {
    const double p = Median(page_ms), f = Median(floor_ms);
    const double goal = kGoal * f + kFrameMs;
    std::printf("%-8s page %8.1f ms   curl floor %8.1f ms   goal <= %8.1f ms   %s\n", name, p, f,
                goal, p <= goal ? "met" : "MISSED");
  };
  std::printf("workbench page bench: medians of %d rounds\n", runs);
  // A missed goal is a figure to report, not a failure of the run.
  line("open", page_open, curl_open);
  if (!nginx_open.empty()) {
    // The page against the browser's own floor: the same opening with the
    // files from nginx.
    const double p = Median(page_open), f = Median(nginx_open);
    std::printf("%-8s page %8.1f ms   files from nginx %8.1f ms   ratio %.2f\n", "open", p, f,
                p / f);
  }
  line("connect", page_connect, curl_connect);
  return 0;
}
