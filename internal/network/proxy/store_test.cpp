#include "internal/network/proxy/store.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/settings.h"

namespace tolv::network::proxy {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

class StoreTest : public TempDirTest {
 protected:
  std::string StoreFile() const { return dir_ + "/proxy/sources.json"; }
  void WriteStore(const std::string& bytes) {
    ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/proxy"));
    WriteFile(StoreFile(), bytes, 0600);
  }
  static std::string Minimal(std::string_view extra = "", int port = 17896,
                             std::string auth = std::string(48, 'a')) {
    return R"({"version":1,"port":)" + std::to_string(port) + R"(,"auth":")" + auth + "\"" +
           std::string(extra) + "}";
  }
};

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(StoreTest, MissingFileGivesAFreshDefaultEachTime) {
  base::Result<Store> a = Load(dir_);
  base::Result<Store> b = Load(dir_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->version, 1);
  EXPECT_EQ(a->port, 17896);
  EXPECT_TRUE(a->auto_port);
  EXPECT_EQ(a->auth.size(), 48u);
  EXPECT_TRUE(IsLowerHex(a->auth));
  EXPECT_NE(a->auth, b->auth);
  EXPECT_TRUE(a->sources.empty());
  EXPECT_FALSE(Exists(dir_ + "/proxy"));

  base::Result<std::string> enc = EncodeStore(*a);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc,
            "{\n  \"version\": 1,\n  \"port\": 17896,\n  \"auto_port\": true,\n  \"auth\": \"" +
                a->auth +
                "\",\n  \"revision\": \"\",\n  \"selected\": \"\",\n  \"sources\": []\n}");
}

TEST_F(StoreTest, SaveWritesAPrivateFileAndNoTemporary) {
  Store s = DefaultStore();
  ASSERT_FALSE(Save(s, dir_));
  EXPECT_EQ(ModeOf(dir_ + "/proxy"), 0700u);
  EXPECT_EQ(ModeOf(StoreFile()), 0600u);
  EXPECT_EQ(ListDir(dir_ + "/proxy"), std::vector<std::string>{"sources.json"});
  std::string bytes = ReadFile(StoreFile());
  EXPECT_NE(bytes.back(), '\n');
  base::Result<Store> back = Load(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST_F(StoreTest, InvalidContentIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"version 2", R"({"version":2,"port":17896,"auth":")" + std::string(48, 'a') + "\"}"},
      {"port 1023", Minimal("", 1023)},
      {"port 65536", Minimal("", 65536)},
      {"auth of 47", Minimal("", 17896, std::string(47, 'a'))},
      {"two values", Minimal() + " {}"},
      {"not JSON", "version: 1"},
      {"bad time", Minimal(R"(,"sources":[{"id":"x","updated_at":"yesterday"}])")},
  };
  for (const Case& c : cases) {
    WriteStore(c.bytes);
    base::Result<Store> s = Load(dir_);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), kInvalidStoreText) << c.what;
    EXPECT_EQ(ReadFile(StoreFile()), c.bytes) << c.what;
  }
}

TEST_F(StoreTest, SizeCapIsThirtyTwoMebibytes) {
  std::string base = Minimal();
  std::string exact = base + std::string((32u << 20) - base.size(), ' ');
  WriteStore(exact);
  EXPECT_TRUE(Load(dir_)) << "a file of exactly 32 MiB is read";
  WriteStore(exact + " ");
  base::Result<Store> s = Load(dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kInvalidStoreText);
}

TEST_F(StoreTest, AutoPortDefaultsFromThePort) {
  struct Case {
    std::string bytes;
    bool want;
  } cases[] = {
      {Minimal("", 17896), true},
      {Minimal("", 20000), false},
      {Minimal(R"(,"auto_port":false)", 17896), false},
      {Minimal(R"(,"auto_port":true)", 20000), true},
  };
  for (const Case& c : cases) {
    WriteStore(c.bytes);
    base::Result<Store> s = Load(dir_);
    ASSERT_TRUE(s) << c.bytes;
    EXPECT_EQ(s->auto_port, c.want) << c.bytes;
  }
}

TEST_F(StoreTest, KeysMatchWithoutCaseAndUnknownKeysGo) {
  WriteStore(
      R"({"VERSION":1,"Port":20000,"AUTH":")" + std::string(48, 'b') +
      R"(","comment":"kept nowhere","selected":"n1","exit_policies":{"n1":{"mode":"static","ip":"203.0.113.9"}}})");
  base::Result<Store> s = Load(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 20000);
  EXPECT_EQ(s->selected, "n1");
  ASSERT_FALSE(Save(*s, dir_));
  std::string bytes = ReadFile(StoreFile());
  EXPECT_EQ(bytes.find("comment"), std::string::npos);
  EXPECT_NE(bytes.find(R"("exit_policies": {)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("ip": "203.0.113.9")"), std::string::npos) << bytes;
}

TEST_F(StoreTest, TimesRoundTripAndTheZeroTimeIsWritten) {
  WriteStore(Minimal(
      R"(,"sources":[{"id":"s","name":"n","updated_at":"2026-12-01T08:00:00.5+08:00","nodes":[]}])"));
  base::Result<Store> s = Load(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sources[0].updated_at, "2026-12-01T08:00:00.5+08:00");
  EXPECT_EQ(s->sources[0].attempted_at, kZeroTime);
  ASSERT_FALSE(Save(*s, dir_));
  std::string bytes = ReadFile(StoreFile());
  EXPECT_NE(bytes.find(R"("attempted_at": "0001-01-01T00:00:00Z")"), std::string::npos) << bytes;
  EXPECT_TRUE(Load(dir_));
}

TEST_F(StoreTest, SaveRefusesAStoreOverThirtyTwoMebibytes) {
  Store s = DefaultStore();
  Source src;
  src.id = "s";
  src.name = "big";
  src.usage = std::string(33u << 20, 'x');
  s.sources.push_back(src);
  base::Error e = Save(s, dir_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "代理来源配置总大小超过 32 MiB，请减少来源或节点；原配置已保留");
  EXPECT_FALSE(Exists(StoreFile()));
}

TEST_F(StoreTest, QueriesOnTheStore) {
  Store s = DefaultStore();
  s.port = 20000;
  Source a, b;
  a.nodes = {Node{"n1", "one", "ss", json::Value::object()},
             Node{"n2", "two", "ss", json::Value::object()}};
  b.nodes = {Node{"n3", "three", "ss", json::Value::object()}};
  s.sources = {a, b};
  EXPECT_EQ(Endpoint(s), "socks5://tolv:" + s.auth + "@127.0.0.1:20000");
  EXPECT_EQ(Count(s), 3);
  ASSERT_TRUE(Find(s, "n3"));
  EXPECT_EQ(Find(s, "n3")->name, "three");
  EXPECT_FALSE(Find(s, "n4"));

  EXPECT_EQ(CoreDNS(s), std::vector<std::string>{std::string(kBuiltinCoreResolver)});
  std::vector<std::string> resolvers = NodeResolvers(s);
  ASSERT_EQ(resolvers.size(), 4u);
  EXPECT_EQ(resolvers.back(), kBuiltinCoreResolver);
  for (const std::string& r : resolvers) {
    EXPECT_TRUE(r.starts_with("https://")) << r;
    EXPECT_TRUE(r.ends_with("/dns-query")) << r;
  }
  s.guest_dns = {"https://dns.example/dns-query"};
  s.bootstrap_dns = {"https://192.0.2.1/dns-query"};
  EXPECT_EQ(CoreDNS(s), s.guest_dns);
  EXPECT_EQ(NodeResolvers(s), s.bootstrap_dns);

  s.chain = {"n1", "n2"};
  s.selected = "n2";
  Store trial = ForNodeValidation(s, "n3");
  EXPECT_EQ(trial.selected, "n3");
  EXPECT_TRUE(trial.chain.empty());
  EXPECT_TRUE(trial.validate_pending);
  base::Result<std::string> enc = EncodeStore(trial);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->find("validate"), std::string::npos);
}

TEST_F(StoreTest, SocketPaths) {
  EXPECT_EQ(LegacyWindowsSocket(dir_), LegacyWindowsSocket(dir_ + "/"));
  std::string legacy = LegacyWindowsSocket(dir_);
  EXPECT_TRUE(legacy.ends_with("/control.sock"));
  size_t at = legacy.find("/tolv-proxy-");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(legacy.substr(at + 12, 16).size(), 16u);
  EXPECT_TRUE(IsLowerHex(legacy.substr(at + 12, 16)));

  // Without a socket directory the socket lives under the configuration.
  SocketDirFunc old =
      SetSocketDirFunc([](const std::string&, size_t, bool) -> base::Result<std::string> {
        return base::Fail("none");
      });
  EXPECT_EQ(Socket(dir_), dir_ + "/proxy/control.sock");
  std::string run = dir_ + "/run";
  size_t reserved_seen = 0;
  SetSocketDirFunc(
      [&](const std::string&, size_t reserved, bool create) -> base::Result<std::string> {
        reserved_seen = reserved;
        if (!create) return base::Fail("socket directory not created yet");
        return run;
      });
  EXPECT_EQ(Socket(dir_), dir_ + "/proxy/control.sock");
  base::Result<std::string> made = WindowsSocket(dir_, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, run + "/proxy.sock");
  EXPECT_EQ(reserved_seen, 11u);
  // From then on the cached path answers, also for the uncleaned spelling.
  EXPECT_EQ(Socket(dir_ + "/"), run + "/proxy.sock");
  SetSocketDirFunc(old);
}

TEST_F(StoreTest, CachedReaderParsesOnlyChangedContent) {
  StoreReader reader;
  // No file: a fresh default, not cached.
  base::Result<std::shared_ptr<const Store>> a = reader.Load(dir_);
  base::Result<std::shared_ptr<const Store>> b = reader.Load(dir_);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->auth, (*b)->auth);

  std::string one = Minimal(R"(,"selected":"aaaa")");
  WriteStore(one);
  base::Result<std::shared_ptr<const Store>> first = reader.Load(dir_);
  ASSERT_TRUE(first);
  WriteStore(one);  // identical bytes rewritten
  base::Result<std::shared_ptr<const Store>> again = reader.Load(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "unchanged content is not parsed again";

  WriteStore(Minimal(R"(,"selected":"aaab")"));  // one byte, same size
  base::Result<std::shared_ptr<const Store>> changed = reader.Load(dir_);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->selected, "aaab");

  WriteStore("not a store");
  base::Result<std::shared_ptr<const Store>> bad = reader.Load(dir_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kInvalidStoreText);

  ASSERT_EQ(::unlink(StoreFile().c_str()), 0);
  base::Result<std::shared_ptr<const Store>> gone = reader.Load(dir_);
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)->sources.empty());
}

TEST(TokenTest, FortyEightLowerHexDigits) {
  std::string a = Token(), b = Token();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_TRUE(IsLowerHex(a));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tolv::network::proxy
