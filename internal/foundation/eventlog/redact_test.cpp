#include "internal/foundation/eventlog/redact.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact_cases.h"

namespace tolv::eventlog {
namespace {

using testing::Case;

class RedactTable : public ::testing::TestWithParam<Case> {};

// Texts of one to `most` pieces drawn at random, the same on every run.
class PieceTexts {
 public:
  PieceTexts(const std::vector<std::string>& pieces, uint32_t seed, int most)
      : pieces_(pieces), rng_(seed), piece_(0, pieces.size() - 1), length_(1, most) {}
  std::string Next() {
    std::string text;
    for (int n = length_(rng_); n > 0; --n) text += pieces_[piece_(rng_)];
    return text;
  }

 private:
  const std::vector<std::string>& pieces_;
  std::mt19937 rng_;
  std::uniform_int_distribution<size_t> piece_;
  std::uniform_int_distribution<int> length_;
};

TEST_P(RedactTable, Masks) {
  const Case& c = GetParam();
  EXPECT_EQ(Redact(c.in), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, RedactTable, ::testing::ValuesIn(testing::kRedactCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (char c : std::string(info.param.name)) {
                             n += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
                           }
                           return n;
                         });

TEST(RedactWithPublicNames, KeepsTheCallersNames) {
  const std::set<std::string, std::less<>> names = {"vm.start", "svc.local:80", "host.example"};
  struct {
    std::string in, want;
  } cases[] = {
      {"op vm.start failed", "op vm.start failed"},
      {"op vm.stop failed", "op [host] failed"},
      {"svc.local:80 down", "svc.local:80 down"},
      {"svc.local:81 down", "[host] down"},
      {"ended at host.example.", "ended at host.example."},
      {"call vm.start", "call vm.start"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactWithPublicNames(c.in, names), c.want) << c.in;
  EXPECT_EQ(Redact("op vm.start failed"), "op [host] failed");
}

TEST(Redact, IntoAReusedBufferGivesTheSameResult) {
  // One buffer through the whole table, forwards and backwards, so that
  // each result follows a longer and a shorter one.
  std::string out;
  for (const Case& c : testing::kRedactCases) {
    RedactInto(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
  for (size_t i = std::size(testing::kRedactCases); i-- > 0;) {
    const Case& c = testing::kRedactCases[i];
    RedactInto(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Redact, LongTextIsHandledInOnePass) {
  std::string in;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    in += "GET https://example.com/x from 10.1.2.3 at /home/u/f\n";
    want += "GET [url] from [ip] at [home path]\n";
  }
  EXPECT_EQ(Redact(in), want);
}

TEST(Redact, IsStableOnItsOwnOutput) {
  const std::string once =
      Redact("Authorization: x\npassword=1 https://a.b/c 10.0.0.1:22 bob@example.com /tmp/x y");
  EXPECT_EQ(Redact(once), once);
}

// A mask can free a secret that was glued to what it masked; the passes
// repeat until nothing more is masked, so the result is its own redaction.
TEST(Redact, ASecretFreedByAMaskIsMaskedToo) {
  for (const char* in : {"panic at other.cpp:42sk_test_abcdefgh12", "addr ::1rk_live_51Habcdefgh"}) {
    const std::string out = Redact(in);
    EXPECT_EQ(out.find("abcdefgh"), std::string::npos) << in << " -> " << out;
    EXPECT_EQ(out, RedactPlainly(in)) << in;
  }
  std::vector<std::string> pieces = {" ", ":", "=", "_", ".", "/", "@", "[ip]", ":42", "::1", "x.cpp",
                                     "other.cpp", "10.0.0.1", "sk_test_abcdefgh12", "rk_live_51Habcdefgh",
                                     "token", "pass", "word", "https://a.b", "a@b.cd", "fe80::1",
                                     // Glued to what a mask replaces: a token, an id, an address.
                                     "ghp_abcdefghijkl0", "0123456789abcdef01234567", "1.2.3.4", "a.bc",
                                     "\x1b[0m", "Bearer x", "`/tmp/x`", "AKIAIOSFODNN7EXAMPLE", "-", "x:1"};
  for (const Case& c : testing::kRedactCases) pieces.push_back(c.in);
  PieceTexts texts(pieces, 20261221, 6);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = texts.Next();
    const std::string once = Redact(text);
    ASSERT_EQ(Redact(once), once) << "text: " << text;
  }
}

TEST(MayNeedRedaction, EachTriggerAlone) {
  const char* hits[] = {
      "a\x1b[0m b", "a:b", "a=b", "a-b", "a_b", "a.b", "a`b", "a/b", "a@b", "a[b",
      "0123456789abcdefABCDEF01", "Basic Zm9v", "ba\xc5\xbfic Zm9v", "so BEARER xyz", "key AKIAABCDEFGHIJKLMNOP",
      "key ASIAABCDEFGHIJKLMNOP"};
  for (const char* text : hits) EXPECT_TRUE(MayNeedRedaction(text)) << text;
  // Found wherever they are: after clean text of every length around the
  // check's blocks, and at the end.
  for (size_t len : {1, 23, 63, 64, 65, 127, 128, 300}) {
    const std::string before(len, 'o');
    for (const char* text : hits) {
      EXPECT_TRUE(MayNeedRedaction(before + text)) << len << " " << text;
    }
    EXPECT_FALSE(MayNeedRedaction(before + "service starting")) << len;
  }
  const char* clean[] = {"",
                         "service starting",
                         "interrupt received",
                         "0123456789abcdefABCDEF0 and more",
                         "basi bear AKI asia akia",
                         "\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x90\xaf\xe5\x8a\xa8"};
  for (const char* text : clean) {
    EXPECT_FALSE(MayNeedRedaction(text)) << text;
    EXPECT_EQ(Redact(text), text);
  }
  // Every case of the table that a rule masks is one the check lets through.
  for (const Case& c : testing::kRedactCases) {
    if (c.want != base::ToValidUTF8(c.in)) {
      EXPECT_TRUE(MayNeedRedaction(c.in)) << c.name;
    }
  }
}

// Texts built from near misses of every rule: whenever the check says a
// text needs nothing, no rule and no host name matches anywhere in it.
TEST(MayNeedRedaction, NoRuleMatchesATextItPasses) {
  std::vector<std::unique_ptr<RE2>> patterns;
  for (const RedactionRuleText& rule : RedactionRules())
    patterns.push_back(std::make_unique<RE2>(rule.pattern));
  patterns.push_back(std::make_unique<RE2>(HostPatternText()));
  for (const auto& re : patterns) ASSERT_TRUE(re->ok()) << re->pattern();

  const std::vector<std::string> pieces = {
      " ",        "\n",     "\t",     "\r\n",  "\"",    "'",       ",",       ";",
      "{",        "}",      "(",       ")",       "!",      "#",       "%",       "+",
      "~",        "a",      "F",       "0",       "9",      "deadbeef", "DEADBEEF0123", "cafe",
      "basi",     "bearr",  "Basi c",  "bea rer", "AKI",    "ASI",     "AKIa",    "akia",
      "password", "token",  "cookie",  "Authorization", "secret", "sk",   "rk",      "gh",
      "ghp",      "github", "pat",     "eyJ",     "live",   "test",    "home",    "Users",
      "tmp",      "http",   "www",     "com",     "localhost", "ip",   "url",     "xn",
      "\xc3\xa9", "\xff",  "\xe6\x9c\x8d", "call",  "then",    "recovery", "LANG",   "C",
      "Bearer",   "basic",  "AKIA",    "0123456789ab",
      // Each signal byte, so that a check that forgot one lets a match through.
      ".",        ":",      "=",       "-",       "_",      "/",       "@",       "[",
      "`",        "\x1b["};
  PieceTexts texts(pieces, 20261219, 16);
  int passed = 0;
  for (int round = 0; round < 40000; ++round) {
    const std::string text = texts.Next();
    const std::string valid = base::ToValidUTF8(text);
    if (MayNeedRedaction(valid)) continue;
    ++passed;
    for (const auto& re : patterns)
      ASSERT_FALSE(RE2::PartialMatch(valid, *re)) << re->pattern() << " matches " << valid;
    ASSERT_EQ(Redact(text), valid);
  }
  // The corpus reaches both sides of the check.
  EXPECT_GT(passed, 2000);
  EXPECT_LT(passed, 38000);
}

// Redact's hand-written scanners and shortcuts give what running every
// pattern in order gives, on texts drawn from families of pieces: each
// family crowds one group of rules with their key words and near misses,
// the bytes at their edges (word boundaries, the classes' first bytes
// outside), letters the patterns fold ("ſ" for "s", the Kelvin sign for
// "k"), and pieces that make matches overlap, touch, or appear only once an
// earlier mask is in place. The first family mixes them all with the
// table's inputs.
TEST(Redact, ShortcutsGiveWhatEveryRuleInOrderGives) {
  const std::string kLongS = "\xc5\xbf";
  const std::string kKelvin = "\xe2\x84\xaa";
  struct Family {
    const char* name;
    std::vector<std::string> pieces;
    int most;  // pieces per text
  };
  std::vector<Family> families = {
      {"everything",
       {" ", "\n", ":", "=", "-", "_", ".", "/", "@", "[", "]", "`", "\x1b[0m", "\x1b[", ":80", "[ip]",
        "pass", "word", "token", "Bearer ", "ba" + kLongS + "ic ", "coo" + kKelvin + "ie: x", "http", "://",
        "AKIA", "0123456789abcdef", "01234567", "home/", "C:", "\\x", "x.y", "10.0.0.1", "fe80::1", "sk-",
        "eyJ", "abc", "DEADBEEF", "\xff", "call ", "network.check", "a@b.cd", "1.2.3.4", "Cookie: a-b",
        "-----BEGIN ", "PRIVATE KEY-----", "'", "\""},
       8},
      {"control sequences and header lines",
       {"\x1b", "\x1b[", "[", "0m", "1;31m", "?25l", " ", "\t", "\n", "\r", "\f", "cookie", "set-cookie",
        "se" + kKelvin, "coo" + kKelvin + "ie", "authorization", "Proxy-Authorization", ":", "=", "x", "pass",
        "word=1"},
       14},
      {"key blocks",
       {"-", "-----", "-----BEGIN ", "-----begin ", "-----END ", "-----end ", "PRIVATE KEY", "private key",
        "PRIVATE " + kKelvin + "EY", "CERTIFICATE", "RSA ", "x", " ", "\n", "-\n", "a-b"},
       16},
      {"URLs and authorization values",
       {"http", "git+ssh", "a.b-c", "1", "-", "://", "//", ":", "x", "/", " ", "<", ">", "\"", "'", "`",
        kLongS, kKelvin, "Bearer", "bearer", "Basic", "ba" + kLongS + "ic", "Token", "\t", "=", "~", "+",
        "authorization", "proxy-", "_"},
       14},
      {"secret assignments",
       {"password", "passwd", "pwd", "token", "access", "refresh", "id", "api", "key", "api" + kKelvin + "ey",
        "apikey", "secret", "client", "auth", "authorization", "proxy-authorization", "cookie", "set-cookie",
        "credential", "subscription", "url", "_", "-", "\"", "'", " ", "\t", "\n", ":", "=", ",", ";", "}",
        "x", "Bearer", "Basic", "Token", " [redacted]", "[redacted]", "pa" + kLongS + kLongS + "word",
        "token=", "pwd: ", "api_key=", "\"secret\": ", "'auth'=", "Authorization: Bearer ", "=abc"},
       12},
      {"token forms and identifiers",
       {"sk-", "sk_", "rk_", "live_", "test_", "AKIA", "ASIA", "ghp_", "gho_", "ghx_", "github_pat_", "eyJ",
        "abcdefgh", "ABCDEFGHIJKLMNOP", "0123456789abcdef", "01234567", "0123", "deadbeef-", "-cafe", "g",
        "Z", "0", "_", "-", "--", ".", " ", "$", "\xc3\xa9"},
       16},
      {"paths and e-mail addresses",
       {"`", "/", "\\", "\\\\", "C:", "c:/", kLongS + ":\\", kKelvin + ":/", "home/", "/home/", "/Users/",
        "/U" + kLongS + "ers/", "/tmp/", "/srv/", "x", " ", "\n", "\r", "\"", "'", "<", ">", ":", "a", "@",
        "b", ".", "cd", "-", "%", "+", "..", "@@"},
       14},
      {"IPv6 addresses",
       {"1", "a", "F", "ff", "1234", "12345", "g", ":", "::", ":::", ".", "1.2.3.4", "255.2.3.4", "1.2.3", "[",
        "]", "%", "%eth0", "%" + kLongS, ":80", " ", "-", "_", "x", kLongS, kKelvin, "\xc3\xa9", "fe80",
        "0:0:0:0:0:0:0:1", "::ffff:", "1:2:3:4:5:6:", "1:2:3:4:5:6:7:", "\n", "[ip]"},
       14},
      {"addresses and host names",
       {"a", "b", kLongS, kKelvin, "x", "n", "-", "_", ".", "0", ":", "1", "255", "1234", "com", "xn--", "co",
        " ", "[", "]", "%eth0", "::", "::1", "fe80", "[ip]", "[ip]:", "80", "call ", "then ", "recovery=",
        "proxy.route", "writing ", "setup.sh", "main.cpp", " and ", "panic at ", "main.cpp:1", "Locale=",
        "en_US.UTF-8", ".UTF-8", "LANG=", "C.UTF-8", "sk_test_abcdefgh12"},
       14},
  };
  for (const Case& c : testing::kRedactCases) families[0].pieces.push_back(c.in);
  uint32_t seed = 20261220;
  for (const Family& family : families) {
    PieceTexts texts(family.pieces, seed++, family.most);
    int masked = 0;
    constexpr int kRounds = 6000;
    for (int round = 0; round < kRounds; ++round) {
      const std::string text = texts.Next();
      const std::string want = RedactPlainly(text);
      ASSERT_EQ(Redact(text), want) << family.name << ": " << text;
      if (want != base::ToValidUTF8(text)) ++masked;
    }
    // Each family reaches its rules often.
    EXPECT_GT(masked, kRounds / 10) << family.name;
  }
  for (const Case& c : testing::kRedactCases) EXPECT_EQ(RedactPlainly(c.in), c.want) << c.name;
}

// Texts where an earlier rule's replacement makes or breaks a later rule's
// match, each masked as running every rule in order masks it.
TEST(Redact, ReplacementsThatMakeOrBreakLaterMatches) {
  const struct {
    const char* in;
    const char* want;  // null: only compared with RedactPlainly
  } cases[] = {
      // The removed escape joins "password".
      {"pass\x1b[0mword=hunter2", "password=[redacted]"},
      // The masked e-mail puts a word boundary before the address.
      {"a@b.cd1.2.3.4", "[email][ip]"},
      // The path's tail runs on over the masked URL.
      {"/home/x https://a.b/c", "[home path]"},
      // The header keeps its name and scheme; the assignment keeps that.
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {"x authorization: Bearer abc.def", "x authorization: Bearer [redacted]"},
      // The port the address rule leaves, and a written "[ip]:" itself.
      {"at 10.0.0.1:80 and [ip]:22", "at [ip] and [ip]"},
      {"[fe80::1]:443 fe80::1%eth0", nullptr},
      // A masked header line completes a key block's header.
      {"-----BEGIN x\nCookie: a-b\nPRIVATE KEY-----\nMII", nullptr},
      {"token=sk-abcdefgh12345678 api_key='x y'", nullptr},
      {"C:\\Users\\bob\\https://x.y/z", nullptr},
      {"`/home/a` b.c `C:/x`y.z", nullptr},
      {"0123456789abcdef0123456789abcdef-01 deadbeefdeadbeefdeadbeef.example.com", nullptr},
      {"call network.check then https://x.y call proxy.route", nullptr},
      {"user@example.com:8080 and mail.example.com.", nullptr},
      {"ba\xc5\xbfic Zm9v Bearer\tq.r", nullptr},
  };
  for (const auto& c : cases) {
    const std::string want = RedactPlainly(c.in);
    if (c.want != nullptr) {
      EXPECT_EQ(want, c.want) << c.in;
    }
    EXPECT_EQ(Redact(c.in), want) << c.in;
  }
  // A long list of known files after "writing " is one public form.
  std::string files = "writing ";
  for (int i = 0; i < 100; ++i) files += "setup.sh and ";
  files += "main.cpp";
  EXPECT_EQ(RedactPlainly(files), files);
  EXPECT_EQ(Redact(files), files);
  EXPECT_EQ(Redact(files + " and notes.md"), RedactPlainly(files + " and notes.md"));
}

}  // namespace
}  // namespace tolv::eventlog
