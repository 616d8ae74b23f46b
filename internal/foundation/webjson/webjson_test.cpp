/*
 * Checks the request and reply helpers through in-memory bodies and response recorders, comparing
 * status, exact text and headers with no server running. The Read helper drives most body tests:
 * it builds a request, runs ReadJSON and returns what a client would have seen. The secret
 * variants are mostly tested by comparison with the plain ones, so both must keep giving the same
 * answers. Tests that touch the event log use LoggedTest, which points the default log at a
 * temporary folder and reads the entries back from there.
 */
#include "internal/foundation/webjson/webjson.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::webjson {
namespace {

// A target with one field each of the kinds boolean, string and number, so wrong-type texts can be
// provoked by field name.
struct Sample {
  bool enabled = false;
  std::string name;
  int64_t count = 0;
};
constexpr auto JsonFields(const Sample*) {
  return json::Fields(json::Field("enabled", &Sample::enabled), json::Field("name", &Sample::name),
                      json::Field("count", &Sample::count));
}

// What a call left behind. When ok is true the body should be empty, because the reply is still
// the route's to write.
struct Outcome {
  bool ok;
  int status;
  std::string body;
  std::string connection;
};

// b and w live only for this call, so everything the checks need is copied into the Outcome. An
// empty content_type leaves the header out altogether instead of sending a blank one.
template <class T>
Outcome Read(const std::string& body, T& target, int64_t limit = kDefaultBodyLimit,
             const std::string& content_type = "application/json") {
  web::StringBody b(body);
  web::Request r;
  r.method = "POST";
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.body = &b;
  web::ResponseRecorder w;
  bool ok = ReadJSON(w, r, target, limit);
  return {ok, w.status(), w.body(), w.sent_header().Get("Connection")};
}

TEST(ReadJSON, ContentType) {
  struct Case {
    std::string content_type;
    bool accepted;
  };
  // The rule is a case-sensitive prefix match on "application/json": a longer subtype passes,
  // while other letter case or a leading space does not.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/jsonl", true},  // only the first 16 bytes count
      {"Application/JSON", false},
      {"application/jso", false},
      {"text/plain", false},
      {" application/json", false},
      {"", false},  // absent
  };
  for (const Case& c : cases) {
    Sample s;
    Outcome o = Read(R"({"name":"a"})", s, kDefaultBodyLimit, c.content_type);
    EXPECT_EQ(o.ok, c.accepted) << c.content_type;
    if (c.accepted) {
      EXPECT_EQ(s.name, "a") << c.content_type;
      EXPECT_EQ(o.body, "") << c.content_type;  // nothing written
    } else {
      EXPECT_EQ(o.status, 415) << c.content_type;
      EXPECT_EQ(o.body, "需要 JSON 请求\n") << c.content_type;
    }
  }
}

// The second header value would be acceptable, so the 415 proves that it is not consulted.
TEST(ReadJSON, OnlyTheFirstContentTypeValueCounts) {
  web::StringBody b("{}");
  web::Request r;
  r.header.Add("Content-Type", "text/plain");
  r.header.Add("Content-Type", "application/json");
  r.body = &b;
  web::ResponseRecorder w;
  Sample s;
  EXPECT_FALSE(ReadJSON(w, r, s));
  EXPECT_EQ(w.status(), 415);
}

// Each reply is compared whole, including the newline that web::Error appends. The accepted rows
// that contain "a" also check that the name arrived, which for the duplicate key shows that the
// later value replaced "x".
TEST(ReadJSON, Bodies) {
  const std::string incomplete = "请求格式无效：不是完整的 JSON\n";
  const std::string one_value = "请求格式无效：请求体只能包含一个 JSON 值\n";
  struct Case {
    std::string body;
    std::string reply;  // "" = accepted
  };
  // Rows with trailing data need a first value that decodes well; in "1 2" the number fails
  // against Sample first, and so the one-value text does not appear.
  const Case cases[] = {
      {R"({"enabled":true,"name":"a","count":3})", ""},
      {"{} \n", ""},
      {" \t{}\r\n", ""},
      {R"({"Name":"a"})", ""},             // letter case of keys is ignored
      {R"({"name":"x","name":"a"})", ""},  // the last duplicate wins
      {"", incomplete},
      {" \n ", incomplete},
      {R"({"name":)", incomplete},
      {R"({"name" "a"})", incomplete},
      {R"({"name":"a",})", incomplete},
      {"{\"name\":\"a\nb\"}", incomplete},  // control character in a string
      {R"({"name":"\q"})", incomplete},
      {"nul", incomplete},
      {"{}{}", one_value},
      {R"({"name":"a"} {"name":"b"})", one_value},
      {"{} x", one_value},
      {"{}]", one_value},
      {"[1]", "请求格式无效：请求体应为 JSON 对象\n"},
      {R"("text")", "请求格式无效：请求体应为 JSON 对象\n"},
      {"1 2", "请求格式无效：请求体应为 JSON 对象\n"},  // the first value's error comes first
      {R"({"enabled":"yes"})", "请求格式无效：字段 \"enabled\" 应为布尔值\n"},
      {R"({"count":"3"})", "请求格式无效：字段 \"count\" 应为数字\n"},
      {R"({"unknown":1})", "请求格式无效：不支持字段 \"unknown\"\n"},
  };
  for (const Case& c : cases) {
    Sample s;
    Outcome o = Read(c.body, s);
    EXPECT_EQ(o.ok, c.reply.empty()) << c.body;
    if (c.reply.empty()) {
      EXPECT_EQ(o.body, "") << c.body;
      if (c.body.find("\"a\"") != std::string::npos) {
        EXPECT_EQ(s.name, "a") << c.body;
      }
    } else {
      EXPECT_EQ(o.status, 400) << c.body;
      EXPECT_EQ(o.body, c.reply) << c.body;
    }
    // None of these bodies goes over the limit, so none may ask for the connection to be closed.
    EXPECT_EQ(o.connection, "") << c.body;
  }
}

// 70 letters are over the 64 that QuoteJSONField shows, so the reply holds 64 of them and the
// ellipsis inside the quotes.
TEST(ReadJSON, LongUnknownKeyIsCut) {
  std::string key(70, 'k');
  Sample s;
  Outcome o = Read("{\"" + key + "\":1}", s);
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.body, "请求格式无效：不支持字段 \"" + std::string(64, 'k') + "…\"\n");
}

// An object of exactly n bytes: {"name":"xxx..."}.
std::string ObjectOfSize(size_t n) {
  const std::string head = R"({"name":")";
  const std::string tail = R"("})";
  // head and tail take 9 and 2 bytes, so n must be at least 11 or the unsigned subtraction wraps.
  // For 65536 the filler is 65525 characters.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Separates the two ways of passing the limit. A value cut off by it is reported as too large; a
// value that closed before it is reported as followed by more, even if only spaces follow. Both
// mark the connection to be closed.
TEST(ReadJSON, Limits) {
  const std::string too_large = "请求格式无效：请求体超过 65536 字节\n";
  const std::string one_value = "请求格式无效：请求体只能包含一个 JSON 值\n";
  struct Case {
    const char* name;
    std::string body;
    int64_t limit;
    std::string reply;  // "" = accepted
    bool close;         // the connection is to be closed
  };
  // {"name":"ab"} is exactly 13 bytes and passes a limit of 13. A negative limit acts as 0 and the
  // text names 0; an empty body does not exceed even that, so it is merely incomplete and the
  // connection stays open.
  const Case cases[] = {
      {"exactly the limit", ObjectOfSize(65536), kDefaultBodyLimit, "", false},
      {"one byte over", ObjectOfSize(65537), kDefaultBodyLimit, too_large, true},
      {"far over", ObjectOfSize(200000), kDefaultBodyLimit, too_large, true},
      {"value within, space beyond", "{}" + std::string(70000, ' '), kDefaultBodyLimit, one_value,
       true},
      {"own limit", R"({"name":"abcdefgh"})", 10, "请求格式无效：请求体超过 10 字节\n", true},
      {"own limit met", R"({"name":"ab"})", 13, "", false},
      {"negative limit", "{}", -5, "请求格式无效：请求体超过 0 字节\n", true},
      {"negative limit, empty body", "", -5, "请求格式无效：不是完整的 JSON\n", false},
  };
  for (const Case& c : cases) {
    Sample s;
    Outcome o = Read(c.body, s, c.limit);
    EXPECT_EQ(o.ok, c.reply.empty()) << c.name;
    EXPECT_EQ(o.body, c.reply) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(o.status, 400) << c.name;
    }
    EXPECT_EQ(o.connection, c.close ? "close" : "") << c.name;
  }
}

TEST(ReadJSON, TopLevelScalarsNeedTheirEnd) {
  // A top-level value other than an object or array has not ended until the
  // byte after it is seen; one that reaches the limit is too large.
  struct Case {
    std::string body;
    int64_t limit;
    std::string reply;
  };
  // With "abc" in quotes as 5 bytes, a limit of 5 accepts the body if it ends there, but reports
  // it as too large if an x follows, since the scanner never sees the byte that would end the
  // string. With a limit of 6 and a space in sixth place the string ends, and the unread x makes
  // it a second value.
  const Case cases[] = {
      {R"("abc")", 5, ""},
      {R"("abc")", 6, ""},
      {R"("abc"x)", 5, "请求格式无效：请求体超过 5 字节\n"},
      {R"("abc" x)", 6, "请求格式无效：请求体只能包含一个 JSON 值\n"},
      {R"("abc"x)", 100, "请求格式无效：请求体只能包含一个 JSON 值\n"},
      {"12345", 5, ""},
      {"123456", 5, "请求格式无效：请求体超过 5 字节\n"},
      {"1.", 100, "请求格式无效：不是完整的 JSON\n"},
      {"-", 100, "请求格式无效：不是完整的 JSON\n"},
      {"1e+", 100, "请求格式无效：不是完整的 JSON\n"},
      {"1.x", 100, "请求格式无效：不是完整的 JSON\n"},
  };
  for (const Case& c : cases) {
    std::string target;
    double number = 0;
    // The target follows the body's first character, so that a type mismatch does not hide the
    // framing result under test.
    Outcome o = c.body[0] == '"' ? Read(c.body, target, c.limit) : Read(c.body, number, c.limit);
    EXPECT_EQ(o.ok, c.reply.empty()) << c.body << " limit " << c.limit;
    EXPECT_EQ(o.body, c.reply) << c.body << " limit " << c.limit;
  }
  std::string target;
  ASSERT_TRUE(Read(R"( "a\"\\\u00e9" )", target).ok);
  EXPECT_EQ(target, "a\"\\\xC3\xA9");
  double number = 0;
  // Passes through the sign, leading zero, point, fraction and exponent states in one number: -0.5
  // times 100.
  ASSERT_TRUE(Read("-0.5e2", number).ok);
  EXPECT_EQ(number, -50);
}

TEST(ReadJSON, NestedValues) {
  std::map<std::string, std::vector<int>> m;
  EXPECT_FALSE(Read(R"({"a":[1,2,[]] })", m).ok);  // [] is not a number
  // A failed read may leave the map partly filled, so it is emptied before the next one.
  m.clear();
  Outcome o = Read(R"({"a":[1,2],"b":[]})", m);
  ASSERT_TRUE(o.ok) << o.body;
  EXPECT_EQ(m["a"], (std::vector<int>{1, 2}));
  EXPECT_TRUE(m["b"].empty());

  // One bracket more than the 10000 levels allowed. The depth error has the Syntax type and so
  // shares the text of malformed JSON.
  std::string deep(10001, '[');
  json::Value v;
  EXPECT_EQ(Read(deep, v).body, "请求格式无效：不是完整的 JSON\n");
}

// A body that breaks off with an error, as opposed to one that ends. The bytes received before the
// failure form an unfinished object, so the read error itself picks the reply.
TEST(ReadJSON, ReadFailure) {
  class FailingBody : public web::Body {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      // The first call hands out the fragment and the second one fails, so the reader already
      // holds data when the error arrives.
      if (sent_) return base::Fail(base::ErrUnexpectedEOF());
      sent_ = true;
      std::string_view part = R"({"name":)";
      size_t k = std::min(n, part.size());
      std::copy_n(part.data(), k, buf);
      return k;
    }

   private:
    bool sent_ = false;
  };
  FailingBody b;
  web::Request r;
  r.header.Set("Content-Type", "application/json");
  r.body = &b;
  web::ResponseRecorder w;
  Sample s;
  EXPECT_FALSE(ReadJSON(w, r, s));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请求格式无效：不是完整的 JSON\n");

  // No body at all reads as empty.
  web::Request none;
  none.header.Set("Content-Type", "application/json");
  web::ResponseRecorder w2;
  EXPECT_FALSE(ReadJSON(w2, none, s));
  EXPECT_EQ(w2.body(), "请求格式无效：不是完整的 JSON\n");
}

// The secret reader answers every body as ReadJSON does.
TEST(ReadSecretJSON, AnswersAsReadJSON) {
  // Accepted, blank, cut-off, doubled, wrongly typed and unknown-field bodies, and a last one of
  // 111 bytes that goes over the limit of 64 used below.
  const std::string bodies[] = {
      R"({"enabled":true,"name":"a","count":3})",
      "{} \n",
      "",
      R"({"name":)",
      "{}{}",
      "[1]",
      R"({"count":"3"})",
      R"({"unknown":1})",
      R"({"name":")" + std::string(100, 'x') + R"("})",
  };
  for (const std::string& body : bodies) {
    // The text/plain round sends every body down the 415 path, where the body's content must make
    // no difference.
    for (const std::string type : {"application/json", "text/plain"}) {
      Sample plain;
      Outcome expected = Read(body, plain, 64, type);
      web::StringBody b(body);
      web::Request r;
      r.method = "POST";
      r.header.Set("Content-Type", type);
      r.body = &b;
      web::ResponseRecorder w;
      Sample secret;
      EXPECT_EQ(ReadSecretJSON(w, r, secret, 64), expected.ok) << body << " " << type;
      EXPECT_EQ(w.status(), expected.status) << body << " " << type;
      EXPECT_EQ(w.body(), expected.body) << body << " " << type;
      // Compared after failures as well, so a target left partly filled must be the same for both
      // readers.
      EXPECT_EQ(secret.name, plain.name) << body;
      EXPECT_EQ(secret.count, plain.count) << body;
    }
  }
}

// Uses ReadSecretJSONWith directly with hand-written decoders, to see which text they are given
// and what becomes of the error they return.
TEST(ReadSecretJSON, DecodeGetsTheFirstValueAndItsErrorIsABadBody) {
  auto read = [](const std::string& body, const std::function<base::Error(std::string_view)>& f,
                 web::ResponseRecorder& w) {
    web::StringBody b(body);
    web::Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/json");
    r.body = &b;
    return ReadSecretJSONWith(w, r, f);
  };
  std::string seen;
  web::ResponseRecorder ok;
  EXPECT_TRUE(read(" {\"a\":1} \n", [&seen](std::string_view text) {
    // Copied, because the view points into a buffer that is wiped as soon as the decoder returns.
    seen = std::string(text);
    return base::Error{};
  }, ok));
  // The leading space is kept, as the value's text starts at the beginning of the body; everything
  // after the closing bracket is dropped.
  EXPECT_EQ(seen, " {\"a\":1}");
  EXPECT_EQ(ok.body(), "");

  web::ResponseRecorder refused;
  EXPECT_FALSE(read("{}", [](std::string_view) {
    // Built by hand to show that a decoder's own DecodeError is worded just like one from the
    // strict decoder.
    return base::Error(std::make_shared<json::DecodeError>(json::DecodeError::Type::UnknownField,
                                                           "x", json::Kind::Other, 0, 0, "d"));
  }, refused));
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), "请求格式无效：不支持字段 \"x\"\n");

  // A value followed by another is refused after decode has seen the first.
  web::ResponseRecorder two;
  int calls = 0;
  EXPECT_FALSE(read("{}{}", [&calls](std::string_view) {
    ++calls;
    return base::Error{};
  }, two));
  // A single call shows that the second value is noticed without being decoded, and that decoding
  // happens before the refusal.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(two.body(), "请求格式无效：请求体只能包含一个 JSON 值\n");
}

TEST(NotBuilt, AnswersTheFeatureName) {
  EXPECT_EQ(NotBuiltText("插件"), "此版本尚未提供该功能：插件");
  web::ResponseRecorder w;
  NotBuilt(w, "插件");
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(w.body(), "此版本尚未提供该功能：插件\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
}

// Fixes the offset at 0 and the detail at a dummy word, neither of which the tested texts may
// depend on.
base::Error DecodeErr(json::DecodeError::Type type, std::string field = "",
                      json::Kind kind = json::Kind::Other, int64_t limit = 0) {
  return base::Error(
      std::make_shared<json::DecodeError>(type, std::move(field), kind, 0, limit, "detail"));
}

TEST(JSONRequestError, Texts) {
  using T = json::DecodeError::Type;
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
  };
  // The wrapped rows check that the error is found beneath added context. The last three rows have
  // no wording of their own and fall back to the bare text, even where a field name is present.
  const Case cases[] = {
      {"body limit", base::Wrap(base::Error(std::make_shared<web::MaxBytesError>(4096)), "read"),
       "请求格式无效：请求体超过 4096 字节"},
      {"reader cap", DecodeErr(T::TooLarge, "", json::Kind::Other, 1024),
       "请求格式无效：请求体超过 1024 字节"},
      {"field type", DecodeErr(T::WrongType, "a.b", json::Kind::Number),
       "请求格式无效：字段 \"a.b\" 应为数字"},
      {"top-level type", DecodeErr(T::WrongType, "", json::Kind::Array),
       "请求格式无效：请求体应为 JSON 数组"},
      {"syntax", DecodeErr(T::Syntax), "请求格式无效：不是完整的 JSON"},
      {"unexpected end", DecodeErr(T::UnexpectedEnd), "请求格式无效：不是完整的 JSON"},
      {"empty", base::ErrEOF(), "请求格式无效：不是完整的 JSON"},
      {"cut", base::Wrap(base::ErrUnexpectedEOF(), "read"), "请求格式无效：不是完整的 JSON"},
      {"unknown key", DecodeErr(T::UnknownField, "Über\"x"),
       "请求格式无效：不支持字段 \"Über\\\"x\""},
      {"trailing data", DecodeErr(T::TrailingData), "请求格式无效"},
      {"invalid value", DecodeErr(T::InvalidValue, "data"), "请求格式无效"},
      {"anything else", base::Error::New("boom"), "请求格式无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONRequestError(c.err), c.text) << c.name;
}

TEST(QuoteJSONField, Texts) {
  // 64 characters but 192 bytes, which shows that the limit counts characters: this name stays
  // whole, and one more character brings the cut.
  const std::string han64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string name;
    std::string quoted;
  };
  // An invalid byte is handled in two ways: in a short name it is kept and escaped as \xff, in a
  // cut name it becomes U+FFFD and counts as one character. "\xFF" and "bc" are separate literals
  // because b and c are hex digits and would be read as part of the escape.
  const Case cases[] = {
      {"name", "\"name\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\t", "\"line\\nbreak\\t\""},
      {"\x01", "\"\\x01\""},
      {"名称", "\"名称\""},
      {"bad\xFF", "\"bad\\xff\""},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), "\"" + std::string(64, 'a') + "…\""},
      {std::string(70, 'a'), "\"" + std::string(64, 'a') + "…\""},
      {han64, "\"" + han64 + "\""},
      {han64 + "多", "\"" + han64 + "…\""},
      {std::string(63, 'a') + "\xFF" + "bc", "\"" + std::string(63, 'a') + "\xEF\xBF\xBD…\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteJSONField(c.name), c.quoted) << c.name;
}

// Raw pointers are stripped at any depth, along with const on what they point at, so const
// Sample** still names an object. StripPointers does not match std::optional or std::unique_ptr;
// those rows rely on json::KindOf to look inside.
TEST(JSONKind, Names) {
  EXPECT_EQ(JSONKind<bool>(), "布尔值");
  EXPECT_EQ(JSONKind<int>(), "数字");
  EXPECT_EQ(JSONKind<uint8_t>(), "数字");
  EXPECT_EQ(JSONKind<int64_t>(), "数字");
  EXPECT_EQ(JSONKind<double>(), "数字");
  EXPECT_EQ(JSONKind<float>(), "数字");
  EXPECT_EQ(JSONKind<std::string>(), "字符串");
  EXPECT_EQ(JSONKind<std::vector<int>>(), "数组");
  EXPECT_EQ((JSONKind<std::map<std::string, int>>()), "对象");
  EXPECT_EQ(JSONKind<Sample>(), "对象");
  EXPECT_EQ(JSONKind<std::optional<bool>>(), "布尔值");
  EXPECT_EQ(JSONKind<bool*>(), "布尔值");
  EXPECT_EQ(JSONKind<const Sample**>(), "对象");
  EXPECT_EQ(JSONKind<std::unique_ptr<std::string>>(), "字符串");
  EXPECT_EQ(JSONKind<json::Value>(), "其他类型");
  EXPECT_EQ(JSONKindName(json::Kind::Other), "其他类型");
}

// Routes the event log into a fresh folder for one test.
class LoggedTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base setup must come first because dir_ is used right after it. ASSERT_NO_FATAL_FAILURE
    // ends this function if it failed, so no log is opened under an unusable path.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
  }
  void TearDown() override {
    // The default log is detached before the base class tears down, the reverse of the order in
    // SetUp.
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }
  // Opens a second store on the same folder, so it sees what was really written there. The default
  // time point is the clock's epoch, which takes in every "api" entry of the test. If reading
  // fails, the check is recorded and an empty list lets the caller go on.
  std::vector<eventlog::Event> ApiEvents() {
    auto events = eventlog::Store::New(dir_ + "/logs")
                      .EventsSince(std::chrono::system_clock::time_point{}, "api");
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<eventlog::Event>{};
  }
};

TEST_F(LoggedTest, JSONReplyWritesCompactSortedJSON) {
  web::ResponseRecorder w;
  // Inserted as b, a and expected as a, b: the order comes from std::map, which iterates by key.
  JSONReply(w, std::map<std::string, int>{{"b", 1}, {"a", 2}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"a\":2,\"b\":1}\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");

  web::ResponseRecorder created;
  // A route may choose its status before replying; JSONReply must leave the 201 in place.
  created.WriteHeader(201);
  JSONReply(created, Sample{true, "<x>", 2});
  EXPECT_EQ(created.status(), 201);
  EXPECT_EQ(created.body(), "{\"enabled\":true,\"name\":\"\\u003cx\\u003e\",\"count\":2}\n");
  EXPECT_TRUE(ApiEvents().empty());
}

TEST_F(LoggedTest, JSONReplyEncodeFailure) {
  web::ResponseRecorder w;
  // JSON has no form for NaN. The valid 1 ahead of it shows that nothing of a half-finished
  // encoding is sent.
  JSONReply(w, std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "响应编码失败\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  auto events = ApiEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  // Only the prefix is fixed here; the rest is the encoder's own message.
  EXPECT_TRUE(events[0].message.starts_with("encode reply: ")) << events[0].message;
}

// A reply with a secret writes what JSONReply writes, and fails as it does.
TEST_F(LoggedTest, SecretJSONReplyAnswersAsJSONReply) {
  const Sample sample{true, "<x>", 2};
  web::ResponseRecorder plain;
  JSONReply(plain, sample);
  web::ResponseRecorder secret;
  // QuotedBound covers the name with its escapes, and 64 covers the rest, which takes 34 bytes for
  // this sample: braces, keys, commas, true and 2.
  SecretJSONReply(secret, sample, json::QuotedBound(sample.name) + 64);
  EXPECT_EQ(secret.status(), plain.status());
  EXPECT_EQ(secret.body(), plain.body());
  EXPECT_EQ(secret.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  // The plain body already includes the newline, so this also checks that the length counts it.
  EXPECT_EQ(secret.sent_header().Get("Content-Length"), std::to_string(plain.body().size()));
  EXPECT_TRUE(ApiEvents().empty());

  web::ResponseRecorder failed;
  SecretJSONReply(failed, std::vector<double>{std::numeric_limits<double>::quiet_NaN()}, 64);
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.body(), "响应编码失败\n");
  EXPECT_EQ(ApiEvents().size(), 1u);
}

TEST_F(LoggedTest, RequestErrorLogsTheCause) {
  struct Case {
    base::Error err;
    std::string logged;
  };
  // Shows what is logged as the cause: the inner error of a wrapped one, and "<nil>" both for a
  // plain error and for a join, which has several parts and no single cause.
  const Case cases[] = {
      {base::Wrap(base::Error::New("disk busy"), "save settings"),
       "save settings: disk busy; cause=disk busy"},
      {base::Error::New("名称不能为空"), "名称不能为空; cause=<nil>"},
      {base::Join({base::Error::New("a"), base::Error::New("b")}), "a\nb; cause=<nil>"},
  };
  for (const Case& c : cases) {
    web::ResponseRecorder w;
    RequestError(w, c.err);
    EXPECT_EQ(w.status(), 400);
    // The client gets the error's text without the cause part, which goes to the log alone.
    EXPECT_EQ(w.body(), c.err.message() + "\n");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  }
  auto events = ApiEvents();
  // Must stop the test on a mismatch, since the loop below uses the same index for events and
  // cases. It also relies on entries coming back in the order they were logged.
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, "error");
    EXPECT_EQ(events[i].message, cases[i].logged);
  }
}

}  // namespace
}  // namespace tolv::webjson
