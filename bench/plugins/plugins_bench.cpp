// plugin.json parse and check against a reference measured in the same run:
//   - ours: 10,000 manifests of 2 to 6 KiB (views, settings, desktop
//     applications) read and passed through ParseManifest;
//   - reference: the same files read and decoded by python3's json.load in
//     one process, the decode timed inside it.
// Five rounds each; prints the medians, the ratio and whether the goal (at
// most 1.0) is met; exits 1 only when the measurement itself fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/plugins/manifest.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A guest plugin's manifest of about 2 to 6 KiB: i views, settings and a
// desktop application.
std::string Manifest(int i) {
  const int views = 3 + i % 9;
  std::string s = R"({"name":"bench-plugin-)" + std::to_string(i) +
                  R"(","displayName":"Bench plugin","version":"1.2.3","description":"A plugin for the benchmark with a description long enough to look like a real one.","engines":{"tolv":">=0.2.1"},"kind":"guest","permissions":["files","network"],"categories":["developer","productivity"],"icon":"icon.svg","activationEvents":["onStartupFinished"],"contributes":{"mcpServers":[{"id":"server","command":["python3","server.py","--port","0"]}],"views":[)";
  for (int v = 0; v < views; ++v) {
    if (v) s += ",";
    s += R"({"id":"view-)" + std::to_string(v) + R"(","title":"View number )" + std::to_string(v) +
         R"(","icon":"views/icon.png","entry":"views/page-)" + std::to_string(v) +
         R"(/index.html","server":"server","openUrls":["https://docs.example.com/*","http://127.0.0.1:*/"],"presentation":"floating","width":480,"height":360})";
  }
  s += R"(],"settings":[)";
  for (int k = 0; k < views; ++k) {
    if (k) s += ",";
    s += R"({"id":"setting-)" + std::to_string(k) + R"(","title":"Setting )" + std::to_string(k) +
         R"(","description":"What this setting changes, in a sentence or two.","type":"choice","env":"BENCH_SETTING_)" +
         std::to_string(k) + R"(","default":"b","choices":["a","b","c"]})";
  }
  s += R"(],"desktopApps":[{"id":"app","title":"App","icon":"app.png","source":{"type":"apt","repository":"https://packages.example.com/apt","suite":"stable","components":["main"],"key":"https://packages.example.com/key.gpg","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"bench-app"},"command":["/usr/bin/bench-app","--flag"],"schemes":["bench-app"],"packages":["libfoo1"]}]}})";
  return s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/plugins-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  size_t total = 0, smallest = SIZE_MAX, largest = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string m = Manifest(i);
    total += m.size();
    smallest = std::min(smallest, m.size());
    largest = std::max(largest, m.size());
    std::ofstream(dir + "/" + std::to_string(i) + ".json") << m;
  }
  std::vector<double> ours, ref;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
      std::ifstream in(dir + "/" + std::to_string(i) + ".json", std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      auto m = plugins::ParseManifest(bytes);
      if (!m) {
        std::fprintf(stderr, "plugins_bench: %s\n", m.error().message().c_str());
        return 1;
      }
    }
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const std::string script =
      "import json,sys,time\n"
      "d=sys.argv[1]; n=int(sys.argv[2])\n"
      "def walk(v):\n"
      "  if isinstance(v,dict):\n"
      "    for x in v.values(): walk(x)\n"
      "  elif isinstance(v,list):\n"
      "    for x in v: walk(x)\n"
      "for r in range(int(sys.argv[3])):\n"
      "  t=time.perf_counter()\n"
      "  for i in range(n):\n"
      "    with open('%s/%d.json'%(d,i),'rb') as f: walk(json.load(f))\n"
      "  print((time.perf_counter()-t)*1000)\n";
  const std::string script_path = dir + "/ref.py";
  std::ofstream(script_path) << script;
  const std::string cmd = "python3 " + script_path + " " + dir + " " + std::to_string(kFiles) + " " +
                          std::to_string(kRounds);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 1;
  double ms = 0;
  while (std::fscanf(p, "%lf", &ms) == 1) ref.push_back(ms);
  if (::pclose(p) != 0 || ref.size() != static_cast<size_t>(kRounds)) return 1;
  fs::remove_all(dir);
  const double a = Median(ours), b = Median(ref);
  const double ratio = b > 0 ? a / b : 0;
  std::printf("plugin.json parse and check: %d files of %zu to %zu bytes, %zu KiB in all\n", kFiles, smallest, largest, total / 1024);
  std::printf("  ours (ParseManifest)       median %.1f ms\n", a);
  std::printf("  python3 json.load + walk   median %.1f ms\n", b);
  std::printf("  ratio %.2f (goal <= 1.0): %s\n", ratio, ratio <= 1.0 ? "met" : "missed");
  return 0;
}
