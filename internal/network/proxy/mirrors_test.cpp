#include "internal/network/proxy/mirrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "internal/foundation/web/server.h"

namespace tolv::network::proxy {
namespace {

// Loopback mirrors: /<name>/debian/... answers what the kind says.
class MirrorServers : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DebianMirrorCandidates();
    web::ServerOptions o;
    o.handler = [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); };
    o.error_log = [](std::string_view) {};
    auto s = web::Server::Listen("127.0.0.1:0", std::move(o));
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    (void)server_->Close();
    DebianMirrorCandidates() = saved_;
  }

  // kind: "bytes:<n>", "stall", "redirect" or "404".
  void Mirrors(const std::string& nju, const std::string& ustc, const std::string& official) {
    kinds_ = {{"nju", nju}, {"ustc", ustc}, {"official", official}};
    for (MirrorCandidate& c : DebianMirrorCandidates())
      c.base_url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + c.id + "/debian";
  }
  MirrorProbe Probe() {
    std::shared_ptr<web::Client> client = MirrorProbeClient(web::DefaultTransport());
    return ProbeDebianMirrors(base::Context::Background(), *client, "trixie", "amd64");
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    const std::string id = r.path.substr(1, r.path.find('/', 1) - 1);
    EXPECT_EQ(r.path, "/" + id + "/debian/dists/trixie/main/binary-amd64/Packages.gz");
    const std::string kind = kinds_[id];
    if (kind == "404") return web::Error(w, "missing", 404);
    if (kind == "redirect") {
      w.header().Set("Location", "/nju/debian/dists/trixie/main/binary-amd64/Packages.gz");
      w.WriteHeader(302);
      return;
    }
    w.WriteHeader(200);
    if (kind == "stall") {
      (void)w.Write(std::string(100 << 10, 'x'));
      (void)w.Flush();
      r.ctx.wait_for(std::chrono::seconds(9));
      return;
    }
    const size_t n = std::stoul(kind.substr(6));
    (void)w.Write(std::string(n, 'x'));
  }

  std::vector<MirrorCandidate> saved_;
  std::map<std::string, std::string> kinds_;
  std::unique_ptr<web::Server> server_;
};

TEST_F(MirrorServers, AnsweringDomesticMirrorWinsWhenTheOfficialFails) {
  Mirrors("bytes:4194304", "redirect", "404");
  MirrorProbe p = Probe();
  ASSERT_EQ(p.samples.size(), 3u);
  EXPECT_EQ(p.recommended, "nju");
  EXPECT_EQ(p.domestic, "nju");
  EXPECT_EQ(p.samples[0].bytes, 4194304);
  EXPECT_EQ(p.samples[0].host, "127.0.0.1");
  EXPECT_GT(p.samples[0].bytes_per_second, 0);
  // A redirect is never followed.
  EXPECT_EQ(p.samples[1].error, "连接失败");
  EXPECT_EQ(p.samples[1].bytes_per_second, 0);
  EXPECT_EQ(p.samples[2].error, "HTTP 404");
}

TEST_F(MirrorServers, ClearlyFasterMeansHalfAgainAsFast) {
  // Each sample ends well within 0.2 s, so its speed is bytes / 0.2.
  Mirrors("bytes:1400000", "bytes:1000", "bytes:1000000");
  EXPECT_EQ(Probe().recommended, "auto");
  Mirrors("bytes:1500000", "bytes:1000", "bytes:1000000");
  MirrorProbe p = Probe();
  EXPECT_EQ(p.recommended, "nju");
  EXPECT_DOUBLE_EQ(p.samples[0].bytes_per_second, 1500000 / 0.2);
}

TEST_F(MirrorServers, AllFailing) {
  Mirrors("404", "redirect", "404");
  MirrorProbe p = Probe();
  EXPECT_EQ(p.domestic, "nju");
  EXPECT_EQ(p.recommended, "auto");
  for (const MirrorSample& s : p.samples) EXPECT_FALSE(s.error.empty()) << s.id;
}

TEST_F(MirrorServers, AStalledMirrorIsMeasuredByWhatArrived) {
  Mirrors("stall", "404", "404");
  MirrorProbe p = Probe();
  EXPECT_EQ(p.samples[0].error, "");
  EXPECT_EQ(p.samples[0].bytes, 100 << 10);
  EXPECT_GT(p.samples[0].bytes_per_second, 0);
  EXPECT_LT(p.samples[0].bytes_per_second, (100 << 10) / 4.0);
}

TEST(MirrorSamples, FastestFirstAndStable) {
  std::vector<MirrorSample> s = {{"a", "", "", 0, 1}, {"b", "", "", 0, 5}, {"c", "", "", 0, 1},
                                 {"d", "", "", 0, 5}};
  SortMirrorSamples(s);
  std::string order;
  for (const MirrorSample& m : s) order += m.id;
  EXPECT_EQ(order, "bdac");
}

}  // namespace
}  // namespace tolv::network::proxy
