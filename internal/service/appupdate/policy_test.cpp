/*
 * Checks the URL rules and the reading of refused answers with two tables, plus one test that the
 * build filled in its release source. The URL table runs against a made-up source, so it does not
 * depend on the build's configuration. The rate limit table uses a fixed time, which makes each
 * expected retry time an exact number. No request is sent: URLs are only parsed and headers are
 * filled by hand.
 */
#include "internal/service/appupdate/policy.h"

#include <gtest/gtest.h>

namespace tolv::service::appupdate {
namespace {

// Both hashes are 40 lower-case hex characters, the form a comparison URL needs on each side of
// the dots.
const std::string kPolicyHead(40, 'a');
const std::string kPolicyBuild = "0123456789abcdef0123456789abcdef01234567";

// Mixes hosts with and without a port, so both the default 443 and an explicit port are covered
// for the file hosts, and the web host must be asked on 8443.
Source TestSource() {
  return Source{"api.example.test",
                "web.example.test:8443",
                {"files-a.test", "files-b.test:444"},
                "owner/repo"};
}

TEST(AllowedURLTest, Table) {
  struct Case {
    std::string url;
    // Passed on as the files argument, which opens the file hosts.
    bool files;
    bool allowed;
  };
  // The first four cases show that the query plays no part, that an explicit 443 equals no port,
  // and that host case is ignored. The comparison cases then break one thing each: two dots
  // instead of three, a 39-character hash, upper-case hex. "commits/main2" and "releases/latest"
  // show that API paths must match whole, not by prefix. The web cases refuse a ".." step both
  // plain and percent-encoded. The same file host URL is refused or allowed by the flag alone.
  const Case cases[] = {
      {"https://api.example.test/repos/owner/repo/releases?per_page=100", false, true},
      {"https://api.example.test:443/repos/owner/repo/commits/main", false, true},
      {"https://API.example.test/repos/owner/repo/commits/main", false, true},
      {"https://api.example.test/repos/owner/repo/compare/" + kPolicyBuild + "..." + kPolicyHead +
           "?per_page=1",
       false, true},
      {"https://api.example.test/repos/owner/repo/compare/" + kPolicyBuild + ".." + kPolicyHead,
       false, false},
      {"https://api.example.test/repos/owner/repo/compare/" + kPolicyBuild.substr(1) + "..." +
           kPolicyHead,
       false, false},
      {"https://api.example.test/repos/owner/repo/compare/" + std::string(40, 'A') + "..." +
           kPolicyHead,
       false, false},
      {"https://api.example.test/repos/owner/repo/commits/main2", false, false},
      {"https://api.example.test/repos/owner/repo/releases/latest", false, false},
      {"https://api.example.test/repos/owner/other/releases", false, false},
      {"https://api.example.test/repos/owner/repo", false, false},
      {"http://api.example.test/repos/owner/repo/releases", false, false},
      {"https://api.example.test:8443/repos/owner/repo/releases", false, false},
      {"https://user@api.example.test/repos/owner/repo/releases", false, false},
      {"https://api.example.test/repos/owner/repo/releases#x", false, false},
      {"https://evil.test/repos/owner/repo/releases", false, false},
      {"https://api.example.test.evil.test/repos/owner/repo/releases", false, false},
      {"https://web.example.test:8443/owner/repo/releases/download/v1/a.tar", false, true},
      {"https://web.example.test/owner/repo/releases/download/v1/a.tar", false, false},
      {"https://web.example.test:8443/owner/repo/releases/download/../../x", false, false},
      {"https://web.example.test:8443/owner/repo/releases/download/v1/%2E%2E/x", false, false},
      {"https://web.example.test:8443/owner/repo/releases/", false, false},
      {"https://files-a.test/anything", false, false},
      {"https://files-a.test/anything", true, true},
      {"https://files-b.test:444/x", true, true},
      {"https://files-b.test/x", true, false},
      {"https://files-c.test/x", true, false},
  };
  for (const Case& c : cases) {
    auto u = url::Parse(c.url);
    // Every URL must parse, so a refusal is known to come from AllowedURL and not from the parser.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(AllowedURL(TestSource(), *u, c.files), c.allowed) << c.url;
  }
}

// Reads the values compiled into this build. A build with another number of file hosts must change
// the expected two.
TEST(AllowedURLTest, BuiltInSourceIsFilled) {
  Source s = BuiltInSource();
  EXPECT_FALSE(s.api_host.empty());
  EXPECT_FALSE(s.web_host.empty());
  EXPECT_EQ(s.file_hosts.size(), 2u);
  EXPECT_NE(s.repository.find('/'), std::string::npos);
}

TEST(RateLimitTest, Table) {
  using std::chrono::seconds;
  // The later numbers count from here: 1780002000 is 2000 seconds on, which is 21:00:00 the same
  // day, and 1780003600 is one hour on.
  const std::chrono::sys_seconds now{seconds(1780000000)};  // 2026-05-28T20:26:40Z
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
    // Empty for a plain refusal, which has no retry time.
    std::optional<std::chrono::sys_seconds> retry;
  };
  const std::string rl(kRateLimited);
  const std::string forbidden(kForbidden);
  // The three date cases give one moment in the three HTTP date forms and expect the same second.
  // With Retry-After 60 and a reset 3600 seconds ahead, the reset wins when the remaining count is
  // "0" and is ignored when it is "5"; with 7200, Retry-After wins. The pairs at the limits differ
  // by one: 9223372036 is used and 9223372037 falls back to five minutes, as 253402300799 is used
  // and 253402300800 is not. Zero, negative, unreadable and past values also end at five minutes.
  const Case cases[] = {
      {"429 seconds", 429, {{"Retry-After", " 120 "}}, rl, now + seconds(120)},
      {"403 seconds", 403, {{"Retry-After", "120"}}, rl, now + seconds(120)},
      {"imf date",
       429,
       {{"Retry-After", "Thu, 28 May 2026 21:00:00 GMT"}},
       rl,
       std::chrono::sys_seconds{seconds(1780002000)}},
      {"rfc850 date",
       429,
       {{"Retry-After", "Thursday, 28-May-26 21:00:00 GMT"}},
       rl,
       std::chrono::sys_seconds{seconds(1780002000)}},
      {"asctime date",
       429,
       {{"Retry-After", "Thu May 28 21:00:00 2026"}},
       rl,
       std::chrono::sys_seconds{seconds(1780002000)}},
      {"remaining 0 with reset",
       403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1780003600"}},
       rl,
       now + seconds(3600)},
      {"reset later than retry-after",
       429,
       {{"Retry-After", "60"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1780003600"}},
       rl,
       now + seconds(3600)},
      {"reset ignored while requests remain",
       429,
       {{"Retry-After", "60"}, {"X-RateLimit-Remaining", "5"}, {"X-RateLimit-Reset", "1780003600"}},
       rl,
       now + seconds(60)},
      {"reset earlier than retry-after",
       429,
       {{"Retry-After", "7200"},
        {"X-RateLimit-Remaining", "0"},
        {"X-RateLimit-Reset", "1780003600"}},
       rl,
       now + seconds(7200)},
      {"reset out of range",
       403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "253402300800"}},
       rl,
       now + std::chrono::minutes(5)},
      {"403 without either", 403, {{"X-RateLimit-Remaining", "12"}}, forbidden, std::nullopt},
      {"403 bare", 403, {}, forbidden, std::nullopt},
      {"429 bare", 429, {}, rl, now + std::chrono::minutes(5)},
      {"retry in the past",
       429,
       {{"Retry-After", "Thu, 01 Jan 2026 00:00:00 GMT"}},
       rl,
       now + std::chrono::minutes(5)},
      {"retry zero", 429, {{"Retry-After", "0"}}, rl, now + std::chrono::minutes(5)},
      {"retry garbage", 429, {{"Retry-After", "soon"}}, rl, now + std::chrono::minutes(5)},
      {"retry negative", 429, {{"Retry-After", "-5"}}, rl, now + std::chrono::minutes(5)},
      {"retry huge",
       429,
       {{"Retry-After", "9223372036"}},
       rl,
       std::chrono::sys_seconds{seconds(1780000000LL + 9223372036LL)}},
      {"reset at the end of year 9999",
       403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "253402300799"}},
       rl,
       std::chrono::sys_seconds{seconds(253402300799LL)}},
      {"retry over the limit",
       429,
       {{"Retry-After", "9223372037"}},
       rl,
       now + std::chrono::minutes(5)},
  };
  for (const Case& c : cases) {
    // A fresh header for each case keeps fields of an earlier case from leaking in.
    web::Header h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    base::Error err = RateLimitFailure(c.status, h, now);
    EXPECT_EQ(err.message(), c.text) << c.name;
    // The retry time is not part of the message, so the error must be taken back to its concrete
    // type to read it.
    const auto* f = base::As<SourceFailure>(err);
    ASSERT_NE(f, nullptr) << c.name;
    // Stops the test before the dereference below if only one side holds a time.
    ASSERT_EQ(f->retry_at().has_value(), c.retry.has_value()) << c.name;
    if (c.retry) {
      EXPECT_EQ(*f->retry_at(), *c.retry) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolv::service::appupdate
