/*
 * Checks the plugin market client without a network: an in-memory transport answers from a table,
 * and a real web::Client with the market's redirect rule runs on top of it. The fixture serves
 * index text put together from fragments, reads it through Market::Fetch, and installs archives
 * that ArchivePlugin packs from folders in a temporary directory. A test has to put its replies
 * before the call that requests them, and a later reply for the same URL replaces the earlier one.
 * The MarketRules tests call the rule functions directly and need neither transport nor folder.
 */
#include "internal/tools/plugins/market.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/web/client.h"

namespace tolv::tools::plugins {
namespace {

namespace fs = std::filesystem;

// Ends in a slash because the tests append "dist/", "plugins/" or a page name straight to it.
constexpr std::string_view kBase = "https://market.example.com/m/";

// A transport that answers from a table of URLs, and counts the requests.
class CannedMarket : public web::RoundTripper {
 public:
  // An aggregate, so {200, text} is a plain answer with no location and {302, "", url} is a
  // redirect.
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;
  };
  // Replaces the reply for a URL already in the table, so one address can serve different content
  // in turn. The request count is left as it is.
  void Put(const std::string& url, Reply r) {
    std::lock_guard lock(mu_);
    replies_[url] = std::move(r);
  }
  // The lookup enters a zero for a URL that was never requested, so asking about one gives 0.
  int Asked(const std::string& url) {
    std::lock_guard lock(mu_);
    return asked_[url];
  }
  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override {
    // Held for the whole answer, because the reply is read through an iterator into the table.
    std::lock_guard lock(mu_);
    const std::string u = req.url.String();
    // Counted before the lookup, so a request that ends in the 404 below counts too.
    ++asked_[u];
    web::ClientResponse resp;
    resp.request_method = req.method;
    resp.request_url = req.url;
    auto it = replies_.find(u);
    if (it == replies_.end()) {
      resp.status = 404;
      resp.body = web::NewStringResponseBody("404 page not found\n");
      return resp;
    }
    resp.status = it->second.status;
    if (!it->second.location.empty()) resp.header.Set("Location", it->second.location);
    // The true size is announced, so an oversized body is visible from the length as well as from
    // the bytes.
    resp.content_length = static_cast<int64_t>(it->second.body.size());
    resp.body = web::NewStringResponseBody(it->second.body);
    return resp;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> asked_;
};

// Holds the transport by shared pointer together with the client, so a test can change replies
// after the client is built.
class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    canned_ = std::make_shared<CannedMarket>();
    web::ClientOptions o;
    o.transport = canned_;
    // The redirect test depends on this rule; every other client option except the transport keeps
    // its default.
    o.check_redirect = MarketRedirects;
    client_ = std::make_unique<web::Client>(o);
    market_ = Market::At(kBase);
    // Fixed here so that choosing between builds of one plugin gives the same result on whatever
    // system runs the tests.
    market_.platform = {"linux", "linux-x64"};
  }

  // The version fragment carries its own trailing comma, so an empty one drops the key and still
  // leaves valid JSON: PutIndex("", "") serves {"plugins":[]}.
  void PutIndex(const std::string& plugins, const std::string& version = R"("version":1,)") {
    canned_->Put(market_.index, {200, "{" + version + R"("plugins":[)" + plugins + "]}"});
  }

  base::Result<std::vector<MarketEntry>> Fetch() { return market_.Fetch(base::Context::Background(), *client_); }

  // A plugin folder and its archive; the archive is served under dist/.
  struct Built {
    std::string bytes, digest;
  };
  // Writes a minimal plugin folder, packs it and deletes it again, so the same name can be built
  // several times with different manifests and no file of an earlier build gets into a later
  // archive.
  Built BuildPlugin(const std::string& name, const std::string& version, const std::string& permissions = "[]") {
    const std::string dir = temp_.path() + "/src/" + name;
    fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of the statement, which writes the file out
    // before ArchivePlugin reads it.
    std::ofstream(dir + "/plugin.json") << R"({"name":")" << name << R"(","version":")" << version
                                        << R"(","description":"d","permissions":)" << permissions
                                        << R"(,"command":["python3","s.py"]})";
    std::ofstream(dir + "/s.py") << "print(1)\n";
    auto a = ArchivePlugin(dir, name);
    EXPECT_TRUE(a) << a.error().message();
    fs::remove_all(dir);
    // The digest is taken over the packed bytes, the same bytes the transport later serves.
    return {a->bytes, crypto::Sha256Hex(a->bytes)};
  }

  // The text in extra goes in just before the closing brace, so it must start with a comma. It may
  // repeat a key written earlier, such as "archive" or "permissions"; the tests rely on the later
  // value counting.
  static std::string EntryText(const std::string& name, const std::string& version, const std::string& sha,
                               size_t bytes, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","version":")" + version + R"(","description":"d","permissions":[],)"
           R"("archive":")" + std::string(kBase) + "dist/" + name + R"(.tar.gz","sha256":")" + sha +
           R"(","bytes":)" + std::to_string(bytes) + extra + "}";
  }

  // A folder that does not exist reads as empty. Names are sorted because directory order is
  // unspecified, and hidden names are included, so a leftover of a failed install would show.
  std::vector<std::string> PluginsFolder() {
    std::vector<std::string> out;
    if (!fs::exists(plugins_)) return out;
    for (const auto& e : fs::directory_iterator(plugins_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay above plugins_, whose initializer reads the path: members are initialized in the
  // order of declaration.
  platform::testing::TempDir temp_{"tolv-market"};
  std::shared_ptr<CannedMarket> canned_;
  std::unique_ptr<web::Client> client_;
  Market market_;
  std::string plugins_ = temp_.path() + "/plugins";
};

// Has the form of a digest, 64 hex digits, and serves entries whose archive is never downloaded.
const std::string kSha(64, 'a');

TEST_F(MarketTest, IndexVersionAndShape) {
  PutIndex("", R"("version":2,)");
  EXPECT_EQ(Fetch().error().message(), "plugin list has version 2; this application reads version 1");
  // With the key left out, the version reads as 0 and is refused like any other wrong number.
  PutIndex("", "");
  EXPECT_EQ(Fetch().error().message(), "plugin list has version 0; this application reads version 1");
  // The rest of the message comes from the parser, so only the prefix is compared.
  canned_->Put(market_.index, {200, "not json"});
  EXPECT_TRUE(Fetch().error().message().starts_with("plugin list: "));
  // The status is judged before the body: "{}" would otherwise reach the version check and give
  // the message for version 0.
  canned_->Put(market_.index, {206, "{}"});
  EXPECT_EQ(Fetch().error().message(), "market.example.com answered 206 Partial Content");
  // One byte past the limit, and all blanks, so the message shows that the size is refused before
  // any parsing.
  canned_->Put(market_.index, {200, std::string(static_cast<size_t>(kMaxIndexBytes) + 1, ' ')});
  EXPECT_EQ(Fetch().error().message(), "the download is larger than expected");
  // Unknown keys are ignored everywhere in the index.
  PutIndex(EntryText("a", "1.0.0", kSha, 10, R"(,"extra":{"x":1})"), R"("version":1,"generated":"today",)");
  auto ok = Fetch();
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  // The entry text names no kind, and a missing kind reads as "host".
  EXPECT_EQ((*ok)[0].kind, "host");
}

// A bad entry is dropped by itself and the fetch still succeeds. Each case serves an index with
// one entry, so the size of the result tells whether it was kept.
TEST_F(MarketTest, EntryRulesDropInvalidEntries) {
  const std::string dist = std::string(kBase) + "dist/";
  struct EntryCase {
    std::string entry;
    bool kept;
  };
  // Starts from a valid entry, so the repeated or added key is the sole difference from the first
  // case.
  auto with = [&](const std::string& extra) { return EntryText("p", "1.0.0", kSha, 10, extra); };
  // Many cases sit on either side of a limit: 20971520 bytes (20 * 1024 * 1024) is kept and one
  // more is dropped, a digest needs 64 hex digits of either case, and 41 characters are too long
  // for a version. An archive must lie directly in dist/ of the same market, without subfolder,
  // query or percent escape.
  const EntryCase cases[] = {
      {with(""), true},
      {EntryText("P", "1.0.0", kSha, 10), false},
      {EntryText("p", "", kSha, 10), false},
      {EntryText("p", std::string(41, '1'), kSha, 10), false},
      {EntryText("p", "1.0.0", std::string(64, 'A'), 10), true},
      {EntryText("p", "1.0.0", std::string(63, 'a'), 10), false},
      {EntryText("p", "1.0.0", std::string(64, 'g'), 10), false},
      {EntryText("p", "1.0.0", kSha, 0), false},
      {EntryText("p", "1.0.0", kSha, 20971520), true},
      {EntryText("p", "1.0.0", kSha, 20971521), false},
      {with(R"(,"archive":")" + dist + R"(sub/p.tar.gz")"), false},
      {with(R"(,"archive":")" + dist + R"(p.tar.gz?x=1")"), false},
      {with(R"(,"archive":")" + dist + R"(p%2F.tar.gz")"), false},
      {with(R"(,"archive":"https://elsewhere.example.com/dist/p.tar.gz")"), false},
      {with(R"(,"permissions":["files","files"])"), true},
      {with(R"(,"permissions":["disk"])"), false},
      {with(R"(,"kind":"guest")"), true},
      {with(R"(,"kind":"remote")"), false},
      {with(R"(,"displayName":")" + std::string(81, 'd') + "\""), false},
      {with(R"(,"engines":{"tolv":"^0.2.0"})"), true},
      {with(R"(,"engines":{"tolv":"0.2.0"})"), false},
      {with(R"(,"target":"win32-x64")"), true},
      {with(R"(,"target":"windows-x64")"), false},
  };
  for (const auto& c : cases) {
    PutIndex(c.entry);
    auto got = Fetch();
    ASSERT_TRUE(got) << got.error().message();
    // The entry text is printed on a mismatch, since the loop gives no other sign of which case
    // failed.
    EXPECT_EQ(got->size(), c.kept ? 1u : 0u) << c.entry;
  }
}

// Optional details are treated more gently than the required fields: a bad author, runtime, icon,
// source or translation is emptied and the entry stays. Entry a is mostly good, while b, c and d
// each carry different faults.
TEST_F(MarketTest, ShownCleansWhatIsShown) {
  const std::string files = std::string(kBase) + "plugins/";
  // Entry a puts two blanks on each side of this name, 84 characters in all, and it is still
  // accepted: the limit of 80 applies after trimming.
  const std::string name80(80, 'n');
  PutIndex(EntryText("a", "1.0.0", kSha, 10,
                     R"(,"author":{"name":"  )" + name80 + R"(  ","official":true},"runtime":"Python",)"
                     R"("icon":")" + files + R"(a/img/icon.SVG","source":{"project":"x","license":"MIT OR Apache-2.0",)"
                     R"("url":"https://github.com/x/y"},)"
                     R"("i18n":{"EN":{"displayName":"A"},"zh-Hans-CN":{"displayName":"甲","description":"乙"},)"
                     R"("fr":{"displayName":"a\nb","description":"ok"},"de":{"displayName":"\u0001"}})") +
           "," +
           EntryText("b", "1.0.0", kSha, 10,
                     R"(,"author":{"name":")" + std::string(81, 'x') + R"("},"runtime":"python3.11",)"
                     R"("icon":")" + files + R"(a/icon.svg","source":{"project":"x","url":"https://u@github.com/"})") +
           "," + EntryText("c", "1.0.0", kSha, 10, R"(,"icon":")" + files + R"(c/icon.gif","source":{"project":" "})") +
           "," +
           EntryText("d", "1.0.0", kSha, 10,
                     R"(,"source":{"project":"x","license":"MIT AND"},"icon":")" + files + R"(d/i.png?x")"));
  auto got = Fetch();
  ASSERT_TRUE(got) << got.error().message();
  // All four entries survive, whatever details they lose.
  ASSERT_EQ(got->size(), 4u);
  const MarketEntry& a = (*got)[0];
  ASSERT_TRUE(a.author);
  EXPECT_EQ(a.author->name, name80);
  EXPECT_TRUE(a.author->official);
  EXPECT_EQ(a.runtime, "");
  EXPECT_EQ(a.icon, files + "a/img/icon.SVG");
  ASSERT_TRUE(a.source);
  EXPECT_EQ(a.source->license, "MIT OR Apache-2.0");
  // "EN" is not accepted as a language key. "de" has a control character in its sole text, so the
  // language disappears, whereas "fr" loses the name with the line break and keeps its
  // description.
  EXPECT_EQ(a.i18n.count("EN"), 0u);
  EXPECT_EQ(a.i18n.count("de"), 0u);
  ASSERT_EQ(a.i18n.count("zh-Hans-CN"), 1u);
  EXPECT_EQ(a.i18n.at("zh-Hans-CN").display_name, "甲");
  ASSERT_EQ(a.i18n.count("fr"), 1u);
  EXPECT_EQ(a.i18n.at("fr").display_name, "");
  EXPECT_EQ(a.i18n.at("fr").description, "ok");
  ASSERT_TRUE(a.permissions);
  const MarketEntry& b = (*got)[1];
  // The name has 81 characters, one too many, and the whole author goes with it.
  EXPECT_FALSE(b.author);
  EXPECT_EQ(b.runtime, "python3.11");
  EXPECT_EQ(b.icon, "") << "another plugin's folder";
  EXPECT_FALSE(b.source) << "user information in the url";
  // A ".gif" is not taken as an icon, and a project name of blanks leaves no source.
  EXPECT_EQ((*got)[2].icon, "");
  EXPECT_FALSE((*got)[2].source);
  // The icon address carries a query, and the license expression breaks off after "AND"; the
  // latter costs the entry its whole source.
  EXPECT_EQ((*got)[3].icon, "");
  EXPECT_FALSE((*got)[3].source);
}

TEST_F(MarketTest, FoldsBuildsOfOneName) {
  // The first build runs elsewhere, the second here: the second takes the
  // first one's place, and the platforms of both are merged.
  PutIndex(EntryText("x", "1.0.0", kSha, 10, R"(,"target":"darwin-arm64","platforms":["darwin"])") + "," +
           EntryText("y", "1.0.0", kSha, 10) + "," +
           EntryText("x", "1.0.1", kSha, 10, R"(,"target":"linux-x64","platforms":["linux"])"));
  auto got = Fetch();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "x");
  EXPECT_EQ((*got)[0].version, "1.0.1");
  // The merged list has a fixed order, as the three-name list below shows with "windows" in the
  // middle.
  EXPECT_EQ((*got)[0].all_platforms, (std::vector<std::string>{"darwin", "linux"}));
  // An entry that lists no platforms counts for all three.
  EXPECT_EQ((*got)[1].all_platforms, (std::vector<std::string>{"darwin", "windows", "linux"}));

  // A guest entry first makes the name count for every system, whatever
  // the platforms of it and of later builds say.
  PutIndex(EntryText("g", "1.0.0", kSha, 10, R"(,"kind":"guest","platforms":["darwin"])") + "," +
           EntryText("g", "1.0.0", kSha, 10, R"(,"platforms":["darwin"],"target":"darwin-x64")"));
  got = Fetch();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].all_platforms, (std::vector<std::string>{"darwin", "windows", "linux"}));
  // The second build targets darwin-x64 while the fixture is linux-x64, so it does not displace
  // the guest entry listed first.
  EXPECT_EQ((*got)[0].kind, "guest");
}

// The flag is passed in and out: it is raised once a name covers every system, and from then on a
// narrower list cannot reduce the result.
TEST(MarketRules, MergePlatforms) {
  bool all = false;
  // An unknown system is dropped, and the order of the input does not matter.
  auto got = mergePlatforms({}, {"linux", "beos", "darwin"}, all);
  EXPECT_EQ(got, (std::vector<std::string>{"darwin", "linux"}));
  EXPECT_FALSE(all);
  // The third name completes the set, which raises the flag without an empty list being involved.
  got = mergePlatforms(got, {"windows"}, all);
  EXPECT_EQ(got, (std::vector<std::string>{"darwin", "windows", "linux"}));
  EXPECT_TRUE(all);
  all = false;
  // An empty list means no restriction, so it widens {"linux"} to all three systems.
  EXPECT_EQ(mergePlatforms({"linux"}, {}, all).size(), 3u);
  EXPECT_TRUE(all);
  // With the flag already raised, {"linux"} still yields three names.
  all = true;
  EXPECT_EQ(mergePlatforms({}, {"linux"}, all).size(), 3u);
}

// Changes one entry step by step, so each expectation depends on the fields set above it.
TEST(MarketRules, SupportedAndEngine) {
  const Platform linux{"linux", "linux-x64"};
  MarketEntry e;
  e.kind = "host";
  EXPECT_TRUE(e.Supported(linux));
  e.platforms = {"windows"};
  EXPECT_FALSE(e.Supported(linux));
  // Emptied so that the next refusal can come from the target alone.
  e.platforms = {};
  e.target = "win32-x64";
  EXPECT_FALSE(e.Supported(linux));
  EXPECT_TRUE(e.Supported({"windows", "win32-x64"}));
  e.target = "linux-x64";
  EXPECT_TRUE(e.Supported(linux));
  e.kind = "guest";
  EXPECT_TRUE(e.Supported({"windows", "win32-x64"})) << "a guest entry runs in the Linux guest";
  // The guest exception covers the system, not the processor: an arm64 build does not fit
  // linux-x64.
  e.target = "linux-arm64";
  EXPECT_FALSE(e.Supported(linux));

  MarketEntry eng;
  // An entry with neither an engine range nor contributions accepts any version.
  EXPECT_TRUE(eng.EngineSatisfied("0.1.0"));
  eng.contributes = Contributes{};
  eng.contributes->settings.push_back({});
  EXPECT_FALSE(eng.EngineSatisfied("0.1.9")) << "the floor of the contributed settings";
  // With a zero major version the caret keeps the minor version fixed: 0.2.4 lies within ^0.2.0
  // and 0.3.0 does not.
  eng.engines = Engines{"^0.2.0"};
  EXPECT_TRUE(eng.EngineSatisfied("0.2.4"));
  EXPECT_FALSE(eng.EngineSatisfied("0.3.0"));
}

// plainText trims first and then counts characters, not bytes: "插件" is six bytes in UTF-8 and fits
// a limit of 2. Blank text and control characters such as 0x7f give no value at all.
TEST(MarketRules, PlainTextAndCategoriesAndIconType) {
  EXPECT_EQ(plainText("  a b  ", 3), "a b");
  EXPECT_FALSE(plainText("   ", 3));
  EXPECT_EQ(plainText("插件", 2), "插件");
  EXPECT_FALSE(plainText("插件x", 2));
  EXPECT_FALSE(plainText("a\x7f", 5));
  // The first appearance decides the order; repeats, unknown names and names in another case are
  // dropped.
  EXPECT_EQ(ShownCategories({"files", "games", "files", "example", "Desktop"}),
            (std::vector<std::string>{"files", "example"}));
  EXPECT_EQ(IconType("a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(IconType("a/b.png"), "image/png");
  EXPECT_EQ(IconType("a/b"), "image/png");
}

TEST(MarketRules, ConfiguredLocations) {
  Market none = Market::At("");
  // Usable returns an error, so a false value further down means the market can be used.
  EXPECT_EQ(none.Usable(), ErrMarketNotConfigured());
  // A loopback address gets no exception from the HTTPS rule.
  EXPECT_EQ(Market::At("http://127.0.0.1:9/").Usable(), ErrMarketNotHTTPS());
  // Given without a final slash; the expected addresses show that one is added before the parts
  // are appended.
  Market m = Market::At("https://m.example.com/x");
  EXPECT_FALSE(m.Usable());
  EXPECT_EQ(m.index, "https://m.example.com/x/index.json");
  EXPECT_EQ(m.archive_base, "https://m.example.com/x/dist/");
  EXPECT_EQ(m.files_base, "https://m.example.com/x/plugins/");
  EXPECT_EQ(m.source, "https://m.example.com/x/");
}

TEST_F(MarketTest, PlainHTTPIsNeverAsked) {
  market_ = Market::At("http://market.example.com/m/");
  // The reply is a valid list, so the error can come from nothing but the address. The count of 0
  // shows that the refusal precedes the request.
  canned_->Put(market_.index, {200, R"({"version":1,"plugins":[]})"});
  EXPECT_EQ(Fetch().error(), ErrMarketNotHTTPS());
  EXPECT_EQ(canned_->Asked(market_.index), 0);
}

TEST_F(MarketTest, RedirectsOnlyToHTTPSAndAtMostFive) {
  const std::string idx = market_.index;
  canned_->Put(idx, {302, "", "http://market.example.com/m/index2.json"});
  // A refused redirect is not an error of its own: the 302 answer itself is handed back, and Fetch
  // reports its status.
  EXPECT_EQ(Fetch().error().message(), "market.example.com answered 302 Found");
  EXPECT_EQ(canned_->Asked("http://market.example.com/m/index2.json"), 0);
  // Five redirects are followed, a sixth is not.
  for (int i = 0; i < 6; ++i) {
    canned_->Put(std::string(kBase) + "r" + std::to_string(i), {302, "", std::string(kBase) + "r" + std::to_string(i + 1)});
  }
  // Overwrites the redirect the loop stored for r5, which makes r5 the end of the chain.
  canned_->Put(std::string(kBase) + "r5", {200, R"({"version":1,"plugins":[]})"});
  canned_->Put(idx, {302, "", std::string(kBase) + "r1"});
  EXPECT_TRUE(Fetch()) << "index, r1 .. r5: five redirects";
  // Starting at r0 adds one hop: index to r0, then r1 to r5, is six redirects.
  canned_->Put(idx, {302, "", std::string(kBase) + "r0"});
  EXPECT_EQ(Fetch().error().message(), "market.example.com answered 302 Found");
}

// Each failing case breaks one thing and keeps the rest right, so the expected message names the
// check that stopped it. After each failure the plugins folder must look as it did before.
TEST_F(MarketTest, InstallProvesTheDownload) {
  // The manifest lists the permissions in the opposite order to the index, and the install below
  // still succeeds: they are compared as a set.
  Built good = BuildPlugin("notes", "1.0.0", R"(["files","network"])");
  const std::string url = std::string(kBase) + "dist/notes.tar.gz";
  // Sends the entry through Fetch, so Install gets it in the form the index rules leave it in.
  auto entry = [&](const std::string& sha, size_t bytes, const std::string& extra = "") {
    PutIndex(EntryText("notes", "1.0.0", sha, bytes, R"(,"permissions":["network","files"])" + extra));
    auto got = Fetch();
    EXPECT_TRUE(got && got->size() == 1u);
    return got && !got->empty() ? (*got)[0] : MarketEntry{};
  };
  auto install = [&](const MarketEntry& e) {
    return market_.Install(base::Context::Background(), *client_, e, plugins_);
  };
  // With another plugin present the listing starts non-empty, so an install that removed a
  // neighbour would be noticed too.
  fs::create_directories(plugins_ + "/other");
  const auto before = PluginsFolder();

  struct InstallCase {
    std::string served;
    MarketEntry entry;
    std::string error;
  };
  Built wrongVersion = BuildPlugin("notes", "1.0.1", R"(["files","network"])");
  Built wrongPerms = BuildPlugin("notes", "1.0.0", R"(["files"])");
  // In the second case the digest fits the longer body and the announced size is one byte short,
  // so size alone is wrong. The last three have the right digest and size and therefore get as far
  // as the manifest inside the archive.
  const InstallCase cases[] = {
      {good.bytes, entry(std::string(64, '0'), good.bytes.size()),
       "the downloaded plugin does not match the digest in the plugin list"},
      {good.bytes + "x", entry(crypto::Sha256Hex(good.bytes + "x"), good.bytes.size()),
       "the download is larger than expected"},
      {wrongVersion.bytes, entry(wrongVersion.digest, wrongVersion.bytes.size()),
       "the plugin's own manifest does not match the plugin list"},
      {wrongPerms.bytes, entry(wrongPerms.digest, wrongPerms.bytes.size()),
       "the plugin declares other permissions than the plugin list shows"},
      {good.bytes, entry(good.digest, good.bytes.size(), R"(,"kind":"guest")"),
       "the plugin's own manifest does not match the plugin list"},
  };
  for (const auto& c : cases) {
    canned_->Put(url, {200, c.served});
    base::Error err = install(c.entry);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(PluginsFolder(), before) << c.error;
  }
  // A default entry never passed the index rules; Install checks the entry itself and refuses it.
  MarketEntry broken;
  EXPECT_EQ(install(broken).message(), "the plugin list entry is not valid");

  // Upper-case digest in the index: installs, and only by the rename.
  canned_->Put(url, {200, good.bytes});
  MarketEntry ok = entry(base::AsciiUpper(good.digest), good.bytes.size());
  // Install returns an error value, so false means success.
  ASSERT_FALSE(install(ok));
  EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"notes", "other"}));
  EXPECT_TRUE(fs::exists(plugins_ + "/notes/plugin.json"));
  // A second install does not overwrite the folder that is there.
  EXPECT_EQ(install(ok).message(), "plugin notes is already installed");
}

TEST_F(MarketTest, IconsAndTranslationsOfInstalledPlugins) {
  MarketEntry e;
  // An entry without an icon gives "not exist" instead of a request to an empty address.
  EXPECT_TRUE(base::Is(market_.FetchIcon(base::Context::Background(), *client_, e).error(), base::ErrNotExist()));
  e.icon = std::string(kBase) + "plugins/a/icon.svg";
  canned_->Put(e.icon, {200, "<svg/>"});
  auto icon = market_.FetchIcon(base::Context::Background(), *client_, e);
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(icon->bytes, "<svg/>");
  EXPECT_EQ(icon->content_type, "image/svg+xml");
  canned_->Put(e.icon, {200, std::string(static_cast<size_t>(kMaxIconBytes) + 1, 'x')});
  EXPECT_EQ(market_.FetchIcon(base::Context::Background(), *client_, e).error().message(),
            "the download is larger than expected");

  const std::string dir = temp_.path() + "/p";
  fs::create_directories(dir);
  EXPECT_TRUE(LoadI18n(dir).empty());
  // The unknown key "more" is ignored, and "X" is dropped because it is not accepted as a language
  // key.
  std::ofstream(dir + "/i18n.json") << R"({"zh-CN":{"displayName":"笔记","more":1},"X":{"displayName":"x"}})";
  I18n got = LoadI18n(dir);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("zh-CN").display_name, "笔记");
  // The link leads to the content that was just read successfully, so the empty result can be due
  // to nothing but the link.
  fs::rename(dir + "/i18n.json", dir + "/real.json");
  fs::create_symlink("real.json", dir + "/i18n.json");
  EXPECT_TRUE(LoadI18n(dir).empty()) << "a link is not followed";
  // The link has to go first, otherwise the next write would pass through it into real.json.
  fs::remove(dir + "/i18n.json");
  std::ofstream(dir + "/i18n.json") << "";
  EXPECT_TRUE(LoadI18n(dir).empty());
  // The value alone fills the limit, and the JSON around it takes the file past it.
  std::ofstream(dir + "/i18n.json") << "{\"en\":{\"displayName\":\"" << std::string(kMaxI18nBytes, 'x') << "\"}}";
  EXPECT_TRUE(LoadI18n(dir).empty());
}

}  // namespace
}  // namespace tolv::tools::plugins
