// plugin.json parse and check against a reference measured in the same run:
//   - ours: 10,000 manifests of 2 to 6 KiB (views, settings, desktop
//     applications) read and passed through ParseManifest;
//   - reference: the same files read and decoded by python3's json.load in
//     one process, the decode timed inside it.
// Five rounds each; prints the medians, the ratio and whether the goal (at
// most 1.0) is met.
//
// Then the market read against a reference measured in the same run:
//   - ours: Fetch of a 4 MiB index of 2,000 entries from the loopback HTTPS
//     market (tests/fixtures/market_source.h), a fresh connection each
//     round;
//   - reference: curl --cacert of the same URL into a file, then python3's
//     json.load of that file.
// Five rounds each; goal at most 1.3. Exits 1 only when a measurement
// itself fails.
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

#include "internal/foundation/hosttransport/hosttransport.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/tools/plugins/market.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"
#include "tests/fixtures/market_source.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Also handed to the python script as its file count, so both sides read files 0 to 9999.
constexpr int kFiles = 10000;
// Used by both benchmarks. An odd count gives Median a true middle value: with five rounds it
// picks index 2 of the sorted times.
constexpr int kRounds = 5;

// Takes its argument by value, so sorting leaves the caller's rounds in measured order. An even
// count would give the upper of the two middle values, and an empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A guest plugin's manifest of about 2 to 6 KiB: i views, settings and a
// desktop application.
std::string Manifest(int i) {
  // Runs from 3 to 11 and repeats every nine manifests: i = 0 gives 3, i = 8 gives 11, i = 9 gives
  // 3 again. The same number sets how many settings follow, so it alone accounts for nearly all of
  // the spread in file size.
  const int views = 3 + i % 9;
  std::string s = R"({"name":"bench-plugin-)" + std::to_string(i) +
                  R"(","displayName":"Bench plugin","version":"1.2.3","description":"A plugin for the benchmark with a description long enough to look like a real one.","engines":{"tolv":">=0.2.1"},"kind":"guest","permissions":["files","network"],"categories":["developer","productivity"],"icon":"icon.svg","activationEvents":["onStartupFinished"],"contributes":{"mcpServers":[{"id":"server","command":["python3","server.py","--port","0"]}],"views":[)";
  for (int v = 0; v < views; ++v) {
    // The comma goes before every element but the first, because JSON allows none after the last.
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
  // The closing run of brackets ends the application, the desktopApps array, the contributes
  // object opened in the first piece, and the manifest itself.
  s += R"(],"desktopApps":[{"id":"app","title":"App","icon":"app.png","source":{"type":"apt","repository":"https://packages.example.com/apt","suite":"stable","components":["main"],"key":"https://packages.example.com/key.gpg","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"bench-app"},"command":["/usr/bin/bench-app","--flag"],"schemes":["bench-app"],"packages":["libfoo1"]}]}})";
  return s;
}

// One index entry of about 2 KiB.
tolv::json::Value MarketIndexEntry(const std::string& base, int i) {
  const std::string name = "bench-plugin-" + std::to_string(i);
  // The three filler strings add 560 + 400 + 400 = 1360 bytes to each entry. The base is joined to
  // the paths with no separator, so it has to end in a slash.
  return {{"name", name},
          {"displayName", "Bench plugin " + std::to_string(i)},
          {"version", "1.2.3"},
          {"description", std::string(560, 'd')},
          {"author", {{"name", "Bench author"}, {"official", false}}},
          {"i18n", {{"de", {{"displayName", "Testerweiterung"}, {"description", std::string(400, 'b')}}},
                    {"fr", {{"displayName", "Extension de test"}, {"description", std::string(400, 'e')}}}}},
          {"platforms", {"linux", "windows"}},
          {"permissions", {"files", "network"}},
          {"categories", {"developer", "productivity"}},
          {"kind", "host"},
          {"engines", {{"tolv", ">=0.2.0"}}},
          {"archive", base + "dist/" + name + "-1.2.3.tar.gz"},
          {"sha256", std::string(64, 'a')},
          {"bytes", 123456},
          {"icon", base + "plugins/" + name + "/icon.svg"},
          {"runtime", "python"}};
}

double Millis(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

int MarketRead() {
  tolv::testing::MarketSource source;
  // Start reports failure as text; an empty string means the market is up.
  if (std::string err = source.Start(); !err.empty()) {
    std::fprintf(stderr, "plugins_bench: market: %s\n", err.c_str());
    return 1;
  }
  tolv::json::Value entries = tolv::json::Value::array();
  for (int i = 0; i < 2000; ++i) entries.push_back(MarketIndexEntry(source.base(), i));
  // Kept in a variable because its size is printed with the results.
  const std::string index = tolv::json::Value{{"version", 1}, {"plugins", entries}}.dump();
  source.Serve("/index.json", index);
  ::setenv("SSL_CERT_FILE", source.ca_path().c_str(), 1);
  const tolv::tools::plugins::Market market = tolv::tools::plugins::Market::At(source.base());
  char tmpl[] = "/tmp/plugins-bench-market-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why tmpl is a writable array and is
  // copied into dir only after the call.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::vector<double> ours, ref;
  for (int r = 0; r < kRounds; ++r) {
    // The options, transport and client are built anew before the clock starts, so their setup is
    // not part of our time.
    web::ClientOptions o;
    o.transport = hosttransport::NewTransport();
    o.check_redirect = tolv::tools::plugins::MarketRedirects;
    web::Client client(std::move(o));
    auto start = Clock::now();
    auto got = market.Fetch(base::Context::Background(), client);
    ours.push_back(Millis(start));
    // A short list counts as a failed measurement, since its time would stand for less work than
    // the reference does. The error is read only when there is no value.
    if (!got || got->size() != 2000) {
      std::fprintf(stderr, "plugins_bench: market: %s\n", got ? "entries dropped" : got.error().message().c_str());
      return 1;
    }
    // From here the reference's time takes in the start of both processes, including the python
    // interpreter, as well as the download and the decode.
    start = Clock::now();
    proc::Command curl;
    curl.name = "curl";
    curl.args = {"-sSf", "--cacert", source.ca_path(), "-o", dir + "/index.json", source.base() + "index.json"};
    proc::Command py;
    py.name = "python3";
    py.args = {"-c", "import json,sys; json.load(open(sys.argv[1],'rb'))", dir + "/index.json"};
    // The order matters: python reads the file that curl writes, and the short circuit keeps it
    // from running when curl failed.
    if (!proc::Run(base::Context::Background(), std::move(curl)) || !proc::Run(base::Context::Background(), std::move(py))) {
      std::fprintf(stderr, "plugins_bench: market: the reference failed\n");
      return 1;
    }
    ref.push_back(Millis(start));
  }
  fs::remove_all(dir);
  const double a = Median(ours), b = Median(ref);
  // The guard avoids a division by zero if the reference median is 0.
  const double ratio = b > 0 ? a / b : 0;
  std::printf("market read: an index of 2000 entries, %zu KiB, over loopback HTTPS\n", index.size() / 1024);
  std::printf("  ours (Fetch)                    median %.1f ms\n", a);
  std::printf("  curl --cacert + python3 json    median %.1f ms\n", b);
  std::printf("  ratio %.2f (goal <= 1.3): %s\n", ratio, ratio <= 1.3 ? "met" : "missed");
  return 0;
}

}  // namespace

// Writes the manifests once, times our rounds over them, then lets one python process time its own
// rounds over the same files, and ends with the market read.
int main() {
  char tmpl[] = "/tmp/plugins-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // Starting at the largest possible value lets the first manifest set the minimum.
  size_t total = 0, smallest = SIZE_MAX, largest = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string m = Manifest(i);
    total += m.size();
    smallest = std::min(smallest, m.size());
    largest = std::max(largest, m.size());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(dir + "/" + std::to_string(i) + ".json") << m;
  }
  std::vector<double> ours, ref;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
      std::ifstream in(dir + "/" + std::to_string(i) + ".json", std::ios::binary);
      // The empty braces make a default iterator, which marks the end of the stream, so the whole
      // file is read.
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // Opening, reading, parsing and freeing the result all fall inside the timed loop.
      auto m = tolv::tools::plugins::ParseManifest(bytes);
      if (!m) {
        std::fprintf(stderr, "plugins_bench: %s\n", m.error().message().c_str());
        return 1;
      }
    }
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Walk descends through every dict and list, so the decoded tree is visited as well as built.
  // The script prints one line of milliseconds per round, and the clock starts inside the loop,
  // leaving interpreter start-up out.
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
  // The order must match the script's argv: folder, file count, rounds.
  const std::string cmd = "python3 " + script_path + " " + dir + " " + std::to_string(kFiles) + " " +
                          std::to_string(kRounds);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 1;
  double ms = 0;
  while (std::fscanf(p, "%lf", &ms) == 1) ref.push_back(ms);
  // pclose waits for python and returns its exit status. The count check also catches output that
  // ended early or held something other than a number.
  if (::pclose(p) != 0 || ref.size() != static_cast<size_t>(kRounds)) return 1;
  // Removed only now because the script and the files it reads live in this folder.
  fs::remove_all(dir);
  const double a = Median(ours), b = Median(ref);
  const double ratio = b > 0 ? a / b : 0;
  std::printf("plugin.json parse and check: %d files of %zu to %zu bytes, %zu KiB in all\n", kFiles, smallest, largest, total / 1024);
  std::printf("  ours (ParseManifest)       median %.1f ms\n", a);
  std::printf("  python3 json.load + walk   median %.1f ms\n", b);
  std::printf("  ratio %.2f (goal <= 1.0): %s\n", ratio, ratio <= 1.0 ? "met" : "missed");
  // The market read's result becomes the exit status of the whole run.
  return MarketRead();
}
