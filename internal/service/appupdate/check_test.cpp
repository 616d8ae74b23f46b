/*
 * Runs CheckAbout end to end against a local TLS update source and compares the status, text and
 * request log it leaves behind. Each test sets the routes the source will answer, builds Options
 * that point at it, runs one check and then reads the result, the source's log and the count of
 * managed route openings. The source, the fake managed route and the fixed clock belong to the
 * fixture, so a test that runs several cases has to replace the routes, and clear the log or
 * counter it reads, before the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/foundation/base/text.h"

#include "internal/service/appupdate/appupdate.h"
#include "internal/foundation/hosttransport/hosttransport.h"
#include "tests/fixtures/update_source.h"

namespace tolv::service::appupdate {
namespace {

using Clock = std::chrono::system_clock;
// The path constants below are built from this one, so it has to stay above them: objects in one
// source file are initialised from top to bottom.
const std::string kRepo = "tolv-test/client";
const std::string kHead = "1111111111111111111111111111111111111111";
const std::string kBuild = "2222222222222222222222222222222222222222";
const std::string kCommitsPath = "/repos/" + kRepo + "/commits/main";
const std::string kReleasesPath = "/repos/" + kRepo + "/releases";
// The build comes first and the head second, so the answer describes main as seen from the build:
// "ahead" with ahead_by 3 means main has three commits the build lacks.
const std::string kComparePath = "/repos/" + kRepo + "/compare/" + kBuild + "..." + kHead;

json::Value J(std::string_view text) { return json::Value::parse(text); }

// A managed route for tests: counts its openings and answers with the
// transport (or failure) it was given.
struct FakeManaged {
  // Atomic, so that openings made from another thread while a check runs are still counted without
  // a data race.
  std::atomic<int> opens{0};
  // Read when the route is opened, not when the factory is made, so a test may set it after
  // calling Opts(). While it is null, opening fails with the text in failure.
  std::shared_ptr<web::RoundTripper> transport;
  std::string failure = "测试代理不可用";

  // The function and the routes it makes keep a plain pointer to this object, so it must outlive
  // both. In the tests the fixture owns it for the whole test body.
  std::function<std::unique_ptr<ManagedRoute>(const std::string&)> Factory() {
    return [this](const std::string&) -> std::unique_ptr<ManagedRoute> {
      struct Route : ManagedRoute {
        FakeManaged* f;
        explicit Route(FakeManaged* f) : f(f) {}
        base::Result<std::shared_ptr<web::RoundTripper>> Open(const base::Context&) override {
          f->opens++;
          if (f->transport) return f->transport;
          return base::Fail(f->failure);
        }
      };
      return std::make_unique<Route>(this);
    };
  }
};

// A fresh source, counter and clock exist for each test, but not for each case in a test's table.
// The loops over cases therefore reset what they compare.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UpdateSource::Config cfg;
    // Start answers with an empty string on success and otherwise with the text of its failure,
    // which the assertion prints. A fatal failure in SetUp keeps the test body from running
    // against a source that is not up.
    ASSERT_EQ(src_.Start(cfg), "");
  }

  // The defaults describe a build that differs from the head, so a check that gets a valid head
  // goes on to ask for the comparison. Passing kHead makes both equal, which answers "current"
  // without that request and lets BaseRoutes() suffice.
  Options Opts(std::string commit = kBuild, std::string version = "1.2.0") {
    Options o;
    o.source = Source{src_.host(),
                      "localhost:" + std::to_string(src_.port()),
                      {"files.update.test:" + std::to_string(src_.port())},
                      kRepo};
    // The host route is left null, so the check makes its own transport from these TLS settings.
    // Without this authority the handshake with the local source would fail and both items would
    // report a network failure.
    o.tls.root_cas_pem = src_.ca_pem();
    o.build = BuildRecord{version, commit, false};
    // Captures the fixture, so the options must not be used after the test ends. The fixed clock
    // makes checked_at and computed retry times exact.
    o.now = [this] { return now_; };
    o.managed_route = managed_.Factory();
    return o;
  }

  // The head, no comparison needed, and an empty release list.
  json::Value BaseRoutes() {
    json::Value r = json::Value::object();
    r[kCommitsPath] = {{"body", {{"sha", kHead}}}};
    // An empty list is a valid answer and reads as "missing", not as a failure, which lets the
    // source tests tell an undisturbed release item from a broken one.
    r[kReleasesPath] = {{"body", json::Value::array()}};
    return r;
  }

  // Compares whole paths. The log's paths carry no query, so the release request counts as
  // kReleasesPath although its target ends in "?per_page=100".
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& p : src_.Paths()) n += p == path ? 1 : 0;
    return n;
  }

  testing::UpdateSource src_;
  FakeManaged managed_;
  // Equals 28 May 2026 20:26:40 GMT. The retry times in RefusalsAndLimits are worked out from it,
  // so changing it means changing the literal header values there too.
  std::chrono::sys_seconds now_{std::chrono::seconds(1780000000)};
};

// Covers how the build and the head become a status. The wording turns round on the way: the
// source says main is "ahead" by 3 and the item says "available", while "behind" by 2 means the
// build holds two commits main lacks and the item says "ahead". A missing or short build commit
// gives "unknown" but still reports the head.
TEST_F(CheckTest, SourceStatuses) {
  struct Case {
    const char* name;
    std::string build_commit;
    json::Value head;     // body of the head request
    json::Value compare;  // answer of the comparison; null for none
    std::string status, commit, error;
    int64_t ahead = 0, behind = 0;
    bool compared;
  };
  const std::string relation = "源码更新源未返回有效的提交关系";
  // The last failures differ in what they keep. A 404 on the comparison leaves the valid head in
  // commit, while an unknown relation word or a malformed head leaves commit empty.
  const Case cases[] = {
      {"no commit", "", {{"sha", kHead}}, nullptr, "unknown", kHead, "", 0, 0, false},
      {"short commit", "abc", {{"sha", kHead}}, nullptr, "unknown", kHead, "", 0, 0, false},
      {"equal commit", kHead, {{"sha", kHead}}, nullptr, "current", kHead, "", 0, 0, false},
      {"main ahead",
       kBuild,
       {{"sha", kHead}},
       J(R"({"body":{"status":"ahead","ahead_by":3,"behind_by":0}})"),
       "available",
       kHead,
       "",
       3,
       0,
       true},
      {"build ahead",
       kBuild,
       {{"sha", kHead}},
       J(R"({"body":{"status":"behind","ahead_by":0,"behind_by":2}})"),
       "ahead",
       kHead,
       "",
       0,
       2,
       true},
      {"diverged",
       kBuild,
       {{"sha", kHead}},
       J(R"({"body":{"status":"diverged","ahead_by":4,"behind_by":5}})"),
       "diverged",
       kHead,
       "",
       4,
       5,
       true},
      {"identical",
       kBuild,
       {{"sha", kHead}},
       J(R"({"body":{"status":"identical"}})"),
       "current",
       kHead,
       "",
       0,
       0,
       true},
      {"odd relation",
       kBuild,
       {{"sha", kHead}},
       J(R"({"body":{"status":"sideways"}})"),
       "failed",
       "",
       relation,
       0,
       0,
       true},
      {"unknown build commit",
       kBuild,
       {{"sha", kHead}},
       J(R"({"status":404})"),
       "failed",
       kHead,
       "当前构建提交未被源码仓库收录，无法核对提交关系",
       0,
       0,
       true},
      {"bad head",
       kBuild,
       {{"sha", "ABC"}},
       nullptr,
       "failed",
       "",
       "源码更新源未返回有效提交",
       0,
       0,
       false},
      {"upper-case head",
       kBuild,
       {{"sha", std::string(40, 'A')}},
       nullptr,
       "failed",
       "",
       "源码更新源未返回有效提交",
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    json::Value routes = BaseRoutes();
    routes[kCommitsPath] = {{"body", c.head}};
    const std::string compare_path =
        "/repos/" + kRepo + "/compare/" + c.build_commit + "..." + kHead;
    // A null comparison adds no route, as the check should settle these cases from the head alone.
    if (!c.compare.is_null()) routes[compare_path] = c.compare;
    src_.SetRoutes(routes);
    // Without this the comparison requests of earlier cases, which mostly share one path, would
    // add up and the count of 1 would fail.
    src_.ClearLog();
    AboutCheck r = CheckAbout(base::Context::Background(), "", Opts(c.build_commit));
    EXPECT_EQ(r.source.status, c.status) << c.name;
    EXPECT_EQ(r.source.commit, c.commit) << c.name;
    EXPECT_EQ(r.source.error, c.error) << c.name;
    EXPECT_EQ(r.source.ahead_by, c.ahead) << c.name;
    EXPECT_EQ(r.source.behind_by, c.behind) << c.name;
    EXPECT_EQ(Count(compare_path), c.compared ? 1u : 0u) << c.name;
    // An HTTP error such as the 404 case is still an answer from the source, so it must not cause
    // a switch to the managed route.
    EXPECT_EQ(managed_.opens.load(), 0) << c.name;
  }
}

// Covers which release is chosen and how it compares with the build. The build commit equals the
// head throughout, so no comparison request is involved.
TEST_F(CheckTest, ReleaseStatuses) {
  struct Case {
    const char* name;
    std::string build_version;
    std::string releases;
    std::string status, version;
    bool prerelease;
  };
  // Only two entries can be chosen: v1.2 lacks a third number and v9.0.0 is a draft. Of v1.2.0 and
  // v1.3.0-rc.1 the higher wins, although it is not first, and is reported without its "v". Its
  // own prerelease flag is false, so the expected true comes from the "-rc.1" suffix.
  const std::string example = R"([
    {"tag_name":"v1.2.0","draft":false,"prerelease":false,"assets":[{"name":"a","size":1}]},
    {"tag_name":"v1.3.0-rc.1","draft":false,"prerelease":false},
    {"tag_name":"v1.2","draft":false,"prerelease":false},
    {"tag_name":"v9.0.0","draft":true,"prerelease":false}])";
  const Case cases[] = {
      {"example list", "1.2.0", example, "available", "1.3.0-rc.1", true},
      {"nothing canonical", "1.2.0", R"([{"tag_name":"v1.2"},{"tag_name":"nightly"}])", "missing",
       "", false},
      {"empty", "1.2.0", "[]", "missing", "", false},
      {"build not canonical", "dev", example, "unknown", "1.3.0-rc.1", true},
      {"build newer", "1.4.0", example, "ahead", "1.3.0-rc.1", true},
      {"build equal", "1.3.0-rc.1", example, "current", "1.3.0-rc.1", true},
      {"plain newer", "0.2.5", R"([{"tag_name":"v0.3.0"}])", "available", "0.3.0", false},
  };
  for (const Case& c : cases) {
    json::Value routes = BaseRoutes();
    // "text" sends the string as the body verbatim, whereas "body" takes a JSON value.
    routes[kReleasesPath] = {{"text", c.releases}};
    src_.SetRoutes(routes);
    AboutCheck r = CheckAbout(base::Context::Background(), "", Opts(kHead, c.build_version));
    EXPECT_EQ(r.release.status, c.status) << c.name;
    EXPECT_EQ(r.release.version, c.version) << c.name;
    EXPECT_EQ(r.release.prerelease, c.prerelease) << c.name;
    EXPECT_EQ(r.release.error, "") << c.name;
  }
}

TEST_F(CheckTest, SendsTheFixedRequests) {
  src_.SetRoutes(BaseRoutes());
  AboutCheck r = CheckAbout(base::Context::Background(), "", Opts(kHead));
  ASSERT_EQ(r.source.status, "current");
  auto reqs = src_.Requests();
  // Checked before the targets are gathered, since a set would hide a request sent twice.
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> targets;
  for (const auto& q : reqs) {
    targets.insert(q["target"].get<std::string>());
    EXPECT_EQ(q["headers"].value("user-agent", ""), "tolv-client/" + version::Version());
    EXPECT_EQ(q["headers"].value("accept", ""), "application/vnd.github+json");
    EXPECT_EQ(q["headers"].value("x-github-api-version", ""), "2022-11-28");
  }
  // A set, because the order in which the two requests arrive is not part of the contract.
  EXPECT_EQ(targets, (std::set<std::string>{kCommitsPath, kReleasesPath + "?per_page=100"}));
  // The reply's shape and the check's time.
  auto text = json::Encode(r);
  ASSERT_TRUE(text);
  // Pins the exact field order and the omissions: zero counts, empty texts and a false prerelease
  // disappear, while the build's modified flag is written even when false. The release item
  // therefore shrinks to its status.
  EXPECT_EQ(*text, R"({"build":{"version":"1.2.0","commit":")" + kHead +
                       R"(","modified":false},"source":{"status":"current","commit":")" + kHead +
                       R"("},"release":{"status":"missing"},"checkedAt":")" +
                       FormatLocalTime(now_) + R"("})");
}

// Each case spoils only the head request. The text shown, the retry time and the untouched release
// item are then checked together.
TEST_F(CheckTest, RefusalsAndLimits) {
  const std::string rl = "更新源请求受限，请稍后重试";
  struct Case {
    const char* name;
    json::Value answer;
    std::string error;
    // Set only where the source limits requests; otherwise retry_at must stay empty.
    std::optional<std::chrono::sys_seconds> retry;
  };
  // Retry times follow what the answer offers. Retry-After 120 gives the clock plus two minutes;
  // the HTTP date is 1780002000, 2000 seconds after the clock; a 403 counts as a limit only with
  // no requests remaining, and its reset 1780003600 is one hour on. A bare 429 falls back to five
  // minutes. For sizes, 4194305 is kMaxBody plus one: a declared length is refused as too large,
  // while an undeclared one is noticed only during reading and shares its text with a body cut
  // short.
  const Case cases[] = {
      {"429 retry-after", J(R"({"status":429,"headers":{"Retry-After":"120"}})"), rl,
       now_ + std::chrono::seconds(120)},
      {"429 http date",
       J(R"({"status":429,"headers":{"Retry-After":"Thu, 28 May 2026 21:00:00 GMT"}})"), rl,
       std::chrono::sys_seconds{std::chrono::seconds(1780002000)}},
      {"403 exhausted",
       J(R"({"status":403,"headers":{"X-RateLimit-Remaining":"0","X-RateLimit-Reset":"1780003600"}})"),
       rl, now_ + std::chrono::hours(1)},
      {"403 plain", J(R"({"status":403})"), "更新源拒绝访问（HTTP 403），请检查所选代理或稍后重试",
       std::nullopt},
      {"429 plain", J(R"({"status":429})"), rl, now_ + std::chrono::minutes(5)},
      {"503", J(R"({"status":503})"), "更新源返回 HTTP 503，请稍后重试", std::nullopt},
      {"500", J(R"({"status":500})"), "更新源返回 HTTP 500，请稍后重试", std::nullopt},
      {"404", J(R"({"status":404})"),
       "更新源找不到请求的版本或安装包（HTTP 404）。请稍后检查更新；需要手动安装时，请核对 Tolv "
       "发布页面中的对应平台文件。",
       std::nullopt},
      {"not json", J(R"({"text":"<html>"})"), "更新源返回了无效的信息", std::nullopt},
      {"wrong shape", J(R"({"text":"{\"sha\":[1]}"})"), "更新源返回了无效的信息", std::nullopt},
      {"declared over 4 MiB", J(R"({"text":"{}","declared_length":4194305})"),
       "更新信息超过允许大小", std::nullopt},
      {"actual over 4 MiB", J(R"({"body_size":4194305,"no_length":true})"),
       "更新信息下载中断或超过允许大小", std::nullopt},
      {"cut short", J(R"({"text":"{\"sha\"","declared_length":100})"),
       "更新信息下载中断或超过允许大小", std::nullopt},
      {"declared and actual over 4 MiB", J(R"({"body_size":4194305})"), "更新信息超过允许大小",
       std::nullopt},
      // Exactly 4 MiB is read; it is just not JSON.
      {"exactly 4 MiB", J(R"({"body_size":4194304,"no_length":true})"), "更新源返回了无效的信息",
       std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value routes = BaseRoutes();
    routes[kCommitsPath] = c.answer;
    src_.SetRoutes(routes);
    AboutCheck r = CheckAbout(base::Context::Background(), "", Opts());
    EXPECT_EQ(r.source.status, "failed") << c.name;
    EXPECT_EQ(r.source.error, c.error) << c.name;
    EXPECT_EQ(r.source.commit, "") << c.name;
    EXPECT_EQ(r.source.retry_at, c.retry ? FormatLocalTime(*c.retry) : "") << c.name;
    // The other check is not disturbed.
    EXPECT_EQ(r.release.status, "missing") << c.name;
  }
}

// Redirects are followed only to places the source is known to serve, over HTTPS, and within a
// limit on requests.
TEST_F(CheckTest, Redirects) {
  const std::string web = "https://localhost:" + std::to_string(src_.port());
  const std::string download = "/" + kRepo + "/releases/download/";
  struct Case {
    const char* name;
    json::Value extra;  // routes added to the base
    std::string status, error;
    std::vector<std::string> requested;  // paths the fixture saw, in order
  };
  // The refused targets mostly have a route that would answer properly: "/somewhere/else" would
  // return an empty list and read as "missing". A "failed" item whose target is absent from the
  // log thus shows that the check itself refused. In the last case the first request and four
  // redirects use up the five, so path 5 is never fetched.
  const Case cases[] = {
      {"to the web host",
       {{kReleasesPath, {{"status", 302}, {"headers", {{"Location", web + download + "list"}}}}},
        {download + "list", {{"body", J(R"([{"tag_name":"v2.0.0"}])")}}}},
       "available",
       "",
       {kReleasesPath, download + "list"}},
      {"to a path the source does not serve",
       {{kReleasesPath, {{"status", 301}, {"headers", {{"Location", "/somewhere/else"}}}}},
        {"/somewhere/else", {{"body", J("[]")}}}},
       "failed",
       "更新下载重定向被拒绝",
       {kReleasesPath}},
      {"to a foreign host",
       {{kReleasesPath,
         {{"status", 307},
          {"headers",
           {{"Location",
             "https://evil.update.test:" + std::to_string(src_.port()) + download + "x"}}}}}},
       "failed",
       "更新下载重定向被拒绝",
       {kReleasesPath}},
      {"to plain http",
       {{kReleasesPath,
         {{"status", 302},
          {"headers",
           {{"Location", "http://localhost:" + std::to_string(src_.port()) + download + "x"}}}}}},
       "failed",
       "更新下载重定向被拒绝",
       {kReleasesPath}},
      {"five requests at most",
       {{kReleasesPath, {{"status", 302}, {"headers", {{"Location", web + download + "1"}}}}},
        {download + "1", {{"status", 302}, {"headers", {{"Location", web + download + "2"}}}}},
        {download + "2", {{"status", 302}, {"headers", {{"Location", web + download + "3"}}}}},
        {download + "3", {{"status", 302}, {"headers", {{"Location", web + download + "4"}}}}},
        {download + "4", {{"status", 302}, {"headers", {{"Location", web + download + "5"}}}}},
        {download + "5", {{"body", J("[]")}}}},
       "failed",
       "更新下载重定向被拒绝",
       {kReleasesPath, download + "1", download + "2", download + "3", download + "4"}},
  };
  for (const Case& c : cases) {
    json::Value routes = BaseRoutes();
    // Overwrites the base's release route with the case's redirect and adds its targets, leaving
    // the head route as it was.
    routes.update(c.extra);
    src_.SetRoutes(routes);
    src_.ClearLog();
    AboutCheck r = CheckAbout(base::Context::Background(), "", Opts(kHead));
    EXPECT_EQ(r.release.status, c.status) << c.name;
    EXPECT_EQ(r.release.error, c.error) << c.name;
    std::vector<std::string> seen;
    for (const auto& p : src_.Paths()) {
      // The head request may land anywhere among the release requests, so it is dropped to keep
      // the expected order exact.
      if (p != kCommitsPath) seen.push_back(p);
    }
    EXPECT_EQ(seen, c.requested) << c.name;
  }
}

TEST_F(CheckTest, UntrustedCertificatesFailBothItems) {
  src_.SetRoutes(BaseRoutes());
  testing::UpdateSource wrong_name;
  testing::UpdateSource::Config cfg;
  // This server's own authority is trusted in its case, so the name mismatch is the only reason
  // left for the handshake to fail.
  cfg.san = "DNS:wrong.update.test";
  ASSERT_EQ(wrong_name.Start(cfg), "");
  wrong_name.SetRoutes(BaseRoutes());

  struct Case {
    const char* name;
    testing::UpdateSource* server;
    std::string ca;
  };
  const Case cases[] = {
      {"another authority", &src_, src_.other_ca_pem()},
      {"certificate for another name", &wrong_name, wrong_name.ca_pem()},
  };
  for (const Case& c : cases) {
    c.server->ClearLog();
    Options o = Opts();
    o.source.api_host = c.server->host();
    o.tls.root_cas_pem = c.ca;
    // The counter lives in the fixture, so the second case would otherwise see 2.
    managed_.opens = 0;
    AboutCheck r = CheckAbout(base::Context::Background(), "", o);
    for (const CheckItem* item : {&r.source, &r.release}) {
      EXPECT_EQ(item->status, "failed") << c.name;
      // The host route failed, so the managed route was asked (once) and
      // its failure is what the user reads.
      EXPECT_EQ(item->error, "主机网络无法连接更新源，Tolv 代理也不可用：测试代理不可用") << c.name;
    }
    // One opening, although both items failed and needed the route: they share its outcome within
    // a check.
    EXPECT_EQ(managed_.opens.load(), 1) << c.name;
    // No request got past the handshake.
    EXPECT_TRUE(c.server->Paths().empty()) << c.name;
  }
}

TEST_F(CheckTest, ManagedRouteOpenedOnceWhenTheHostRouteIsDown) {
  src_.SetRoutes(BaseRoutes());
  Options o = Opts(kHead);
  // The host network reaches nothing.
  web::TransportOptions down;
  down.dialer = std::make_shared<web::DialerFunc>(
      [](const base::Context&, std::string_view,
         std::string_view) -> base::Result<std::unique_ptr<web::Conn>> {
        return base::Fail(base::Errno(ENETUNREACH));
      });
  // A host route given here replaces the one built from the tls options, so the trusted authority
  // has to be given again to the managed transport below.
  o.host_route = std::make_shared<web::Transport>(down);
  web::TransportOptions through;
  through.tls.root_cas_pem = src_.ca_pem();
  managed_.transport = std::make_shared<web::Transport>(through);

  AboutCheck r = CheckAbout(base::Context::Background(), "", o);
  EXPECT_EQ(r.source.status, "current");
  EXPECT_EQ(r.release.status, "missing");
  EXPECT_EQ(managed_.opens.load(), 1);
  // Both requests reached the source, and since the host dialer always fails they can only have
  // come through the managed route.
  EXPECT_EQ(src_.Paths().size(), 2u);
}

TEST_F(CheckTest, SlowHeadersSwitchToTheManagedRoute) {
  // The wait for headers is ten times what a quick answer takes on a busy
  // machine, and the slow answer ten times longer again.
  json::Value routes = BaseRoutes();
  routes[kCommitsPath]["delay"] = 30;
  src_.SetRoutes(routes);
  Options o = Opts(kHead);
  // Below the 30 of the delayed answer, so the wait for headers ends first. That counts as a host
  // route failure, just like an unreachable network, and the fake route, having no transport,
  // supplies the rest of the text.
  o.header_timeout = std::chrono::seconds(3);
  AboutCheck r = CheckAbout(base::Context::Background(), "", o);
  EXPECT_EQ(r.source.status, "failed");
  EXPECT_EQ(r.source.error, "主机网络无法连接更新源，Tolv 代理也不可用：测试代理不可用");
  // The quick answer stays on the host route.
  EXPECT_EQ(r.release.status, "missing");
  EXPECT_EQ(managed_.opens.load(), 1);
}

TEST_F(CheckTest, BuiltInManagedRoute) {
  src_.SetRoutes(BaseRoutes());
  const std::string config = src_.dir() + "/config.json";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string text;
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, "Tolv 所选代理尚未配置"},
      {"unreadable configuration", "{not json", "Tolv 所选代理尚未配置"},
      {"configuration with a proxy",
       R"({"proxy_url":"socks5://127.0.0.1:7890","proxy_revision":"r1","other":1})",
       "Tolv 所选代理尚未应用"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote. Removing a file that does not exist is not an error, so
    // the first pass is fine.
    std::filesystem::remove(config);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the check reads it.
    if (c.file) std::ofstream(config) << *c.file;
    Options o = Opts();
    // An empty function selects NewManagedRoute, the built-in route, in place of the fake one.
    o.managed_route = nullptr;
    o.source.api_host = "127.0.0.1:1";  // nothing listens there
    AboutCheck r = CheckAbout(base::Context::Background(), config, o);
    EXPECT_EQ(r.source.error, "主机网络无法连接更新源，Tolv 代理也不可用：" + c.text) << c.name;
    EXPECT_EQ(r.release.error, r.source.error) << c.name;
  }
}

TEST_F(CheckTest, CancelledCheck) {
  // A cancelled check reads as cancelled, without asking the managed route.
  src_.SetRoutes(BaseRoutes());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the check starts, so nothing may reach the source.
  cancel();
  AboutCheck r = CheckAbout(ctx, "", Opts());
  EXPECT_EQ(r.source.error, "更新下载已取消");
  EXPECT_EQ(r.release.error, "更新下载已取消");
  EXPECT_EQ(managed_.opens.load(), 0);
  EXPECT_TRUE(src_.Paths().empty());
}

// Here the managed route opens but its request fails as well. The text differs from the case where
// the route cannot be opened at all, and the test fixes only its beginning and its closing advice.
TEST_F(CheckTest, FailureOnBothRoutesIsAUserFailure) {
  src_.SetRoutes(BaseRoutes());
  Options o = Opts();
  web::TransportOptions down;
  down.dialer = std::make_shared<web::DialerFunc>(
      [](const base::Context&, std::string_view,
         std::string_view) -> base::Result<std::unique_ptr<web::Conn>> {
        return base::Fail(base::Errno(ECONNREFUSED));
      });
  auto transport = std::make_shared<web::Transport>(down);
  o.host_route = transport;
  managed_.transport = transport;
  AboutCheck r = CheckAbout(base::Context::Background(), "", o);
  for (const CheckItem* item : {&r.source, &r.release}) {
    EXPECT_EQ(item->status, "failed");
    EXPECT_TRUE(item->error.starts_with("连接应用更新源失败：")) << item->error;
    EXPECT_TRUE(
        item->error.ends_with("请检查主机网络与系统代理；主机连接失败时还会尝试 Tolv "
                              "所选代理。恢复网络后可重新检测更新。"))
        << item->error;
    EXPECT_EQ(item->retry_at, "");
  }
}

TEST_F(CheckTest, UnusableSourceIsNeverAsked) {
  Options o = Opts();
  o.source.repository = "../x";  // paths built from it are not on the allowed list
  o.source.api_host = "";
  AboutCheck r = CheckAbout(base::Context::Background(), "", o);
  EXPECT_EQ(r.source.error, "更新请求无效");
  EXPECT_TRUE(src_.Paths().empty());
}

// The 999 milliseconds must be cut off, not rounded up to the next second. Parsing the text back
// and comparing instants keeps the test independent of the machine's time zone.
TEST(FormatLocalTimeTest, WholeSecondsWithOffset) {
  const Clock::time_point t =
      Clock::time_point{std::chrono::seconds(1780000000)} + std::chrono::milliseconds(999);
  const std::string s = FormatLocalTime(t);
  // The shortest such text, "2026-05-28T20:26:40Z", has 20 characters. The fatal check also keeps
  // the index 10 below within the string.
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.find('.'), std::string::npos);
  auto parsed = base::ParseRFC3339(s);
  ASSERT_TRUE(parsed) << s;
  EXPECT_EQ(*parsed, Clock::time_point{std::chrono::seconds(1780000000)});
}

}  // namespace
}  // namespace tolv::service::appupdate
