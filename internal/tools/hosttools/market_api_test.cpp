#include "internal/tools/hosttools/market_api.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/market_source.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;
using testing::WritePluginFolder;

constexpr std::string_view kAlpha =
    R"({"name":"alpha","version":"1.0.0","description":"first","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"icon":"icon.svg","contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";

// The listing of a folder, each file with its bytes.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string bytes;
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[e.path().string()] = bytes;
  }
  return out;
}

class HostMarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(source_.Start(), "");
    dir_ = temp_.path();
    plugins_ = dir_ + "/plugins";
    fs::create_directories(plugins_);
    WritePluginFolder(src_.path(), "alpha", std::string(kAlpha),
                      {{"icon.svg", "<svg/>"}, {"s.py", "print()"}});
    alpha_ = source_.Publish(src_.path() + "/alpha");
    ASSERT_TRUE(alpha_.is_object());
    ca_.emplace("SSL_CERT_FILE", source_.ca_path());
    Make();
  }

  void Make() {
    MarketEnv e;
    e.config_dir = dir_;
    e.version = "0.2.5";
    e.market = [this] {
      return market_url_.empty() ? plugins::Market::At(source_.base())
                                 : plugins::Market::At(market_url_);
    };
    e.close_tools = [this] { ++closes_; };
    market_ = std::make_unique<HostMarket>(std::move(e));
  }

  web::ResponseRecorder Get(const std::string& query, bool icon = false) {
    web::Request r;
    r.raw_query = query;
    web::ResponseRecorder w;
    if (icon) {
      market_->HandleIcon(w, r);
    } else {
      market_->HandleMarket(w, r);
    }
    return w;
  }
  json::Value Market(const std::string& query = "") {
    web::ResponseRecorder w = Get(query);
    EXPECT_EQ(w.status(), 200);
    return json::Value::parse(w.body());
  }
  std::string Install(const std::string& name, bool replace = false) {
    return market_->Install(base::Context::Background(), name, replace).message();
  }

  tolv::testing::MarketSource source_;
  platform::testing::TempDir temp_{"tolv-hosttools-market"};
  platform::testing::TempDir src_{"tolv-hosttools-market-src"};
  std::optional<platform::testing::ScopedEnv> ca_;
  std::string dir_;
  std::string plugins_;
  std::string market_url_;
  json::Value alpha_;
  int closes_ = 0;
  std::unique_ptr<HostMarket> market_;
};

TEST_F(HostMarketTest, TheReplyShowsTheEntriesAndIsCachedForFiveMinutes) {
  json::Value sub = alpha_;
  sub["name"] = "beta";
  sub["archive"] = source_.base() + "dist/sub/beta.tar.gz";
  json::Value broken = alpha_;
  broken["name"] = "broken";
  source_.SetIndex(json::Value::array({alpha_, sub, broken}));
  WritePluginFolder(plugins_, "broken", "not json");

  json::Value v = Market();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "fetched", "categories", "entries"}))
      << v.dump();
  EXPECT_TRUE(std::regex_match(v["fetched"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(v["categories"], json::Value({"desktop", "developer", "system", "network", "files",
                                          "productivity", "example"}));
  ASSERT_EQ(v["entries"].size(), 2u) << v.dump();
  const json::Value& a = v["entries"][0];
  EXPECT_EQ(a["name"], "alpha");
  EXPECT_EQ(a["kind"], "host");
  EXPECT_EQ(a["platforms"], json::Value({"darwin", "windows", "linux"}));
  EXPECT_EQ(a["supported"], true);
  EXPECT_EQ(a["installed_version"], "");
  EXPECT_EQ(a["update"], false);
  EXPECT_EQ(a["icon"], true);
  EXPECT_EQ(v["entries"][1]["installed_version"], "?");
  EXPECT_EQ(v["entries"][1]["update"], true);

  EXPECT_EQ(source_.Count("/index.json"), 1u);
  Market();
  EXPECT_EQ(source_.Count("/index.json"), 1u);
  const json::Value refreshed = Market("refresh=1");
  EXPECT_EQ(source_.Count("/index.json"), 2u);

  // The market gone: the last list fetched, its time and the fixed error.
  source_.Stop();
  json::Value after = Market("refresh=1");
  EXPECT_EQ(after["fetched"], refreshed["fetched"]);
  EXPECT_EQ(after["entries"].size(), 2u);
  EXPECT_EQ(after["error"], std::string(kMarketUnreachable));
}

TEST_F(HostMarketTest, UnreachableUntrustedAndPlainMarketsGiveTheFixedError) {
  source_.SetIndex(json::Value::array({alpha_}));
  // A CA that did not sign the server's certificate.
  ca_.reset();
  ca_.emplace("SSL_CERT_FILE", source_.other_ca_path());
  Make();
  json::Value v = Market();
  EXPECT_EQ(v["entries"], json::Value::array());
  EXPECT_EQ(v["error"], std::string(kMarketUnreachable));
  EXPECT_EQ(v["fetched"], "");

  // A plain-http location is never asked.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  market_url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  Make();
  v = Market();
  EXPECT_EQ(v["entries"], json::Value::array());
  EXPECT_EQ(v["error"], std::string(kMarketUnreachable));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  ::close(fd);
}

TEST_F(HostMarketTest, InstallsAreProvedAndFailuresLeaveThePluginsFolderAlone) {
  json::Value wrong_digest = alpha_;
  wrong_digest["name"] = "digest";
  wrong_digest["sha256"] = std::string(64, '0');
  json::Value short_size = alpha_;
  short_size["name"] = "short";
  short_size["bytes"] = alpha_["bytes"].get<int64_t>() - 1;
  // A hand-made archive holding "../x".
  const std::string evil = src_.path() + "/evil.tar.gz";
  proc::Command py;
  py.name = "python3";
  py.args = {"-c",
             "import io,sys,tarfile\n"
             "with tarfile.open(sys.argv[1],'w:gz') as t:\n"
             "  d=b'x'\n  i=tarfile.TarInfo('../x'); i.size=1; t.addfile(i, io.BytesIO(d))\n",
             evil};
  ASSERT_TRUE(proc::Run(base::Context::Background(), std::move(py)));
  std::ifstream in(evil, std::ios::binary);
  const std::string evil_bytes(std::istreambuf_iterator<char>(in), {});
  source_.Serve("/dist/evil.tar.gz", evil_bytes);
  json::Value hostile = alpha_;
  hostile["name"] = "evil";
  hostile["archive"] = source_.base() + "dist/evil.tar.gz";
  hostile["sha256"] = crypto::Sha256Hex(evil_bytes);
  hostile["bytes"] = static_cast<int64_t>(evil_bytes.size());
  json::Value renamed = alpha_;
  renamed["version"] = "2.0.0";
  renamed["name"] = "alpha";
  source_.SetIndex(json::Value::array({alpha_, wrong_digest, short_size, hostile}));

  const auto before = Listing(plugins_);
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"missing", "插件市场里没有这个插件"},
      {"digest", "the downloaded plugin does not match the digest in the plugin list"},
      {"short", "the download is larger than expected"},
      {"evil", R"(the plugin archive holds an unexpected path "../x")"},
  };
  for (const auto& [name, text] : failures) {
    EXPECT_EQ(Install(name), text) << name;
    EXPECT_EQ(Listing(plugins_), before) << name;
  }

  EXPECT_EQ(Install("alpha"), "");
  EXPECT_TRUE(fs::exists(plugins_ + "/alpha/plugin.json"));
  EXPECT_EQ(Install("alpha"), "这个插件已经安装");

  // Another version in the list than in the archive, as a replacement: the
  // installed copy comes back.
  source_.SetIndex(json::Value::array({renamed}));
  Market("refresh=1");
  const auto installed = Listing(plugins_);
  EXPECT_EQ(Install("alpha", true), "the plugin's own manifest does not match the plugin list");
  EXPECT_EQ(closes_, 1);
  for (const auto& [path, bytes] : installed) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  for (const auto& e : fs::directory_iterator(plugins_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".installing-")) << e.path();
  }
}

TEST_F(HostMarketTest, IconsOfTheMarketAndOfInstalledPlugins) {
  source_.SetIndex(json::Value::array({alpha_}));
  web::ResponseRecorder w = Get("name=alpha&market=1", true);
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<svg/>");
  const web::Header& h = w.sent_header();
  EXPECT_EQ(h.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(h.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(h.Get("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  for (const std::string q :
       {"name=../x&market=1", "name=.x&market=1", "name=zzz&market=1", "name=../alpha", "name="}) {
    web::ResponseRecorder miss = Get(q, true);
    EXPECT_EQ(miss.status(), 404) << q;
    EXPECT_EQ(miss.body(), "404 page not found\n") << q;
  }
  WritePluginFolder(plugins_, "alpha", std::string(kAlpha), {{"icon.svg", "<svg local/>"}});
  EXPECT_EQ(Get("name=alpha", true).body(), "<svg local/>");
  // An icon that is a link, even to a file beside it, is not served.
  WritePluginFolder(plugins_, "alpha", std::string(kAlpha), {{"real.svg", "<svg/>"}});
  fs::remove(plugins_ + "/alpha/icon.svg");
  fs::create_symlink("real.svg", plugins_ + "/alpha/icon.svg");
  EXPECT_EQ(Get("name=alpha", true).status(), 404);
}

TEST_F(HostMarketTest, AWaitForAFetchInFlightEndsWithTheCallersDeadline) {
  source_.SetIndex(json::Value::array({alpha_}));
  // The fetch in flight ends only when the test lets it (or after 10 s,
  // so that a wait that ignores its deadline fails instead of hanging).
  source_.Hold("/index.json", 10);
  std::thread slow([&] { (void)market_->Entries(base::Context::Background(), true); });
  while (source_.Count("/index.json") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  HostMarket::Listing l = market_->Entries(ctx, false);
  // Well before the fetch in flight ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(base::Is(l.err, base::ErrDeadlineExceeded())) << l.err.message();
  cancel();
  source_.Release();
  slow.join();
  // The fetch went on for the others.
  EXPECT_EQ(market_->Entries(base::Context::Background(), false).entries.size(), 1u);
}

}  // namespace
}  // namespace tolv::tools::hosttools
