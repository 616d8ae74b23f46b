/*
 * Checks the HTTP message types in memory, without a connection: header fields, request bodies and
 * the limits on reading them, recorded replies and status texts. Bodies are read by hand or
 * through ReadAll, and a ResponseRecorder takes the place of a real writer and keeps what would
 * have been sent. Reading past a limit must end in a typed error that base::As finds and that
 * carries the limit, not in a silently shortened body.
 */
#include "internal/foundation/web/http.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tolv::web {
namespace {

TEST(Header, CaseInsensitiveOrderedValues) {
  Header h;
  h.Add("x-tolv-recovery", "a");
  h.Add("X-TOLV-RECOVERY", "b");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-Tolv-Recovery"), "a");
  EXPECT_EQ(h.Values("x-tolv-recovery"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  // Two spellings of one name share a field, stored under its canonical name, and the fields keep
  // the order in which they were first added.
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "X-Tolv-Recovery");
  EXPECT_EQ(h.fields()[1].name, "Content-Type");

  // Set drops both earlier values, where Add would have made this a third.
  h.Set("X-Tolv-Recovery", "c");
  EXPECT_EQ(h.Values("X-Tolv-Recovery"), (std::vector<std::string>{"c"}));
  h.Del("x-tolv-RECOVERY");
  EXPECT_FALSE(h.Has("X-Tolv-Recovery"));
  EXPECT_EQ(h.Get("X-Tolv-Recovery"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  // Get gives an empty string both for a missing field and for an empty value; only Has tells them
  // apart.
  h.Add("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
  EXPECT_EQ(h.Get("empty"), "");
}

// A capital starts the name and follows each hyphen, and the other letters become lower case. A
// name with a character that no token allows comes back as it was.
TEST(Header, CanonicalKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-CONTENT-TYPE-OPTIONS", "X-Content-Type-Options"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"", ""},
      {"bad name", "bad name"},  // not a token: unchanged
      {"x:y", "x:y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(StringBody, ReadsInChunksThenEnds) {
  StringBody b("hello");
  char buf[3];
  // Five bytes through a buffer of three arrive as 3, then 2; the end is a successful read of 0,
  // not an error.
  EXPECT_EQ(*b.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(*b.Read(buf, 3), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(*b.Read(buf, 3), 0u);
}

// A body that ends exactly at the limit passes, and one more byte fails. An overrun also marks the
// reply with "Connection: close".
TEST(MaxBytesBody, Limits) {
  struct Case {
    const char* name;
    std::string data;
    int64_t limit;
    bool too_large;
  };
  const Case cases[] = {
      {"under", "abc", 4, false},     {"exactly", "abcd", 4, false},
      {"one over", "abcde", 4, true}, {"empty at zero", "", 0, false},
      {"byte at zero", "a", 0, true}, {"negative counts as zero", "a", -5, true},
  };
  for (const Case& c : cases) {
    StringBody inner(c.data);
    ResponseRecorder w;
    MaxBytesBody body(&inner, c.limit, &w);
    auto all = ReadAll(&body);
    EXPECT_EQ(all.has_value(), !c.too_large) << c.name;
    EXPECT_EQ(w.header().Get("Connection"), c.too_large ? "close" : "") << c.name;
    if (!c.too_large) {
      EXPECT_EQ(*all, c.data) << c.name;
      // A body within its limit has no error to look into.
      continue;
    }
    const auto* mb = base::As<MaxBytesError>(all.error());
    ASSERT_NE(mb, nullptr) << c.name;
    // The error reports the limit in force, so -5 is reported as 0.
    EXPECT_EQ(mb->limit(), std::max<int64_t>(c.limit, 0)) << c.name;
    char buf[8];
    EXPECT_FALSE(body.Read(buf, sizeof buf).has_value()) << c.name;  // stays failed
  }
}

TEST(MaxBytesBody, DeliversBytesWithinTheLimitFirst) {
  StringBody inner("abcdef");
  // The writer may be null; the limit then works without marking a reply.
  MaxBytesBody body(&inner, 4, nullptr);
  char buf[16];
  // The buffer has room for all six bytes, yet only the four within the limit arrive. The error
  // waits for the next read, so no permitted data is lost.
  auto got = body.Read(buf, sizeof buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buf, *got), "abcd");
  EXPECT_FALSE(body.Read(buf, sizeof buf).has_value());
}

TEST(ReadAllLimited, StopsOneBytePastTheLimit) {
  // Counts what is taken from the body, so the test sees how far the reader
  // went into a body that never ends.
  class Endless : public Body {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      std::memset(buf, 'x', n);
      // Each read is filled completely, so taken adds up exactly what the reader asked for.
      taken += n;
      return n;
    }
    size_t taken = 0;
  };
  constexpr size_t kLimit = 4'194'304;
  {
    StringBody exact(std::string(kLimit, 'y'));
    auto all = ReadAllLimited(&exact, kLimit);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(all->size(), kLimit);
  }
  {
    // One byte over is the smallest body that must fail, next to the exact fit above.
    StringBody over(std::string(kLimit + 1, 'y'));
    auto all = ReadAllLimited(&over, kLimit);
    ASSERT_FALSE(all.has_value());
    const auto* big = base::As<BodyTooLargeError>(all.error());
    ASSERT_NE(big, nullptr) << all.error().message();
    EXPECT_EQ(big->limit(), kLimit);
  }
  for (size_t limit : {size_t{0}, size_t{5}, kLimit}) {
    Endless endless;
    auto all = ReadAllLimited(&endless, limit);
    ASSERT_FALSE(all.has_value());
    EXPECT_NE(base::As<BodyTooLargeError>(all.error()), nullptr);
    // One byte past the limit is enough to know that the body is too large: a limit of 5 takes 6
    // bytes and one of 0 takes 1. Asking for more would consume data for nothing.
    EXPECT_EQ(endless.taken, limit + 1) << limit;
  }
  // A null body counts as empty and fits even a limit of 0.
  auto none = ReadAllLimited(nullptr, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(Request, PathValues) {
  Request r;
  r.SetPathValue("id", "42");
  EXPECT_EQ(r.PathValue("id"), "42");
  EXPECT_EQ(r.PathValue("missing"), "");
}

// The first Write or WriteHeader settles the status and takes a copy of the header. Later changes
// still reach header() but not sent_header().
TEST(ResponseRecorder, FirstStatusWins) {
  ResponseRecorder w;
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.wrote_header());
  w.header().Set("A", "1");
  // A write without an earlier WriteHeader sends status 200.
  ASSERT_TRUE(w.Write("x").has_value());
  w.WriteHeader(500);  // too late
  w.header().Set("A", "2");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("A"), "1");
  EXPECT_EQ(w.header().Get("A"), "2");
  EXPECT_EQ(*w.Write("yz"), 2u);
  EXPECT_EQ(w.body(), "xyz");

  ResponseRecorder w2;
  w2.WriteHeader(404);
  EXPECT_EQ(w2.status(), 404);
  // An empty error converts to false, so this expects the flush to succeed.
  EXPECT_FALSE(w2.Flush());
  EXPECT_TRUE(w2.flushed());
}

TEST(ErrorReply, PlainText) {
  ResponseRecorder w;
  // A length meant for another body would be wrong for the error text, so Error has to remove it;
  // the content type is replaced as well.
  w.header().Set("Content-Length", "99");
  w.header().Set("Content-Type", "application/json");
  Error(w, "需要 JSON 请求", 415);
  EXPECT_EQ(w.status(), 415);
  // The message is sent as UTF-8 with a line feed added.
  EXPECT_EQ(w.body(), "需要 JSON 请求\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(415), "Unsupported Media Type");
  EXPECT_EQ(StatusText(423), "Locked");
  // An unknown code gives an empty string, not an error.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace tolv::web
