#include "internal/network/proxy/node_options.h"

#include <gtest/gtest.h>

#include "internal/foundation/base/base64.h"
#include "internal/network/proxy/test_util.h"

namespace tolv::network::proxy {
namespace {

using test_util::J;

TEST(OptionKeyTest, CanonicalForm) {
  EXPECT_EQ(OptionKey("Client_Cert_Path"), "client-cert-path");
  EXPECT_EQ(OptionKey("dialer-proxy"), "dialer-proxy");
}

TEST(NormalizeImportKeysTest, MovesOneSpellingAndRefusesTwo) {
  json::Value m = J(R"({"Name":"a","SERVER":"h"})");
  EXPECT_FALSE(NormalizeImportKeys(m, {"name", "server"}));
  EXPECT_EQ(m, J(R"({"name":"a","server":"h"})"));
  json::Value twice = J(R"({"name":"a","Name":"b"})");
  base::Error e = NormalizeImportKeys(twice, {"name"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "节点字段 name 存在重复写法，请仅保留一种");
  json::Value dash = J(R"({"dialer_proxy":"x","Dialer-Proxy":"y"})");
  EXPECT_EQ(NormalizeImportKeys(dash, {"dialer-proxy"}).message(),
            "节点字段 dialer-proxy 存在重复写法，请仅保留一种");
}

TEST(UnsafeOptionTest, Keys) {
  struct Case {
    const char* json;
    bool unsafe;
  } cases[] = {
      {R"({"CA":"x"})", true},
      {R"({"client_cert_path":"x"})", true},
      {R"({"Interface_Name":"eth0"})", true},
      {R"({"routing-mark":1})", true},
      {R"({"certificate":"x"})", true},
      {R"({"private-key":"x"})", true},
      {R"({"path":"/ws","ca-str":"PEM","sni":"h"})", false},
      {R"({"ws-opts":{"path":"/","headers":{"Host":"h"}}})", false},
      {R"({"tls-opts":{"nested":[{"ca_path":"/etc/x"}]}})", true},
      {R"({"list":[{"ok":1},{"interface-name":"wlan0"}]})", true},
      {R"([1,"ca",{"ca":"x"}])", true},
      {R"("ca")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UnsafeOption(J(c.json)), c.unsafe) << c.json;
}

TEST(NormalizeWebSocketTest, Cases) {
  struct Case {
    const char* in;
    const char* out;  // the map after, or nullptr
    const char* err;  // the refusal, or nullptr
  } cases[] = {
      {R"({"type":"ss","ws-path":"/a"})", nullptr,
       "旧 WebSocket 字段仅适用于 VMess、VLESS 或 Trojan 节点"},
      {R"({"type":"vmess","ws-path":"/a"})", nullptr,
       "旧 WebSocket 字段需要显式设置 network: ws，请核对节点传输方式"},
      {R"({"type":"vmess","network":"ws","ws-path":"/a","ws-opts":{"path":"/a"}})",
       R"({"type":"vmess","network":"ws","ws-opts":{"path":"/a"}})", nullptr},
      {R"({"type":"vmess","network":"ws","ws-path":"/a","ws-opts":{"path":"/b"}})", nullptr,
       "WebSocket 字段 ws-path 与 ws-opts.path 冲突"},
      {R"({"type":"vless","network":"ws","ws-headers":{"host":"x"},"ws-opts":{"headers":{"Host":"x"}}})",
       R"({"type":"vless","network":"ws","ws-opts":{"headers":{"Host":"x"}}})", nullptr},
      {R"({"type":"vless","network":"ws","ws-headers":{"host":"x"},"ws-opts":{"headers":{"Host":"y"}}})",
       nullptr, "WebSocket 字段 ws-headers 与 ws-opts.headers 冲突"},
      {R"({"type":"trojan","network":"ws","ws-headers":{"bad name":"x"}})", nullptr,
       "WebSocket 请求头无效，未忽略该字段"},
      {R"({"type":"trojan","network":"ws","ws-headers":{"Host":"a\nb"}})", nullptr,
       "WebSocket 请求头无效，未忽略该字段"},
      {R"({"type":"trojan","network":"ws","ws-headers":"Host: x"})", nullptr,
       "WebSocket 请求头必须为字符串映射，未忽略该字段"},
      {R"({"type":"trojan","network":"ws","ws-headers":{"host":"a","HOST":"b"}})", nullptr,
       "WebSocket 请求头存在大小写不同的冲突写法"},
      {R"({"type":"trojan","network":"ws","ws-path":5})", nullptr,
       "WebSocket 字段 ws-path 无效，未忽略该字段"},
      {R"({"type":"trojan","network":"ws","ws-path":"/p","ws-opts":[]})", nullptr,
       "WebSocket 字段 ws-opts 无效，未忽略旧字段"},
      {R"({"type":"trojan","network":"ws","WS_PATH":"/p","ws-headers":{"x-custom-thing":"v"}})",
       R"({"type":"trojan","network":"ws","ws-opts":{"path":"/p","headers":{"X-Custom-Thing":"v"}}})",
       nullptr},
      {R"({"type":"ss","plugin":"x"})", R"({"type":"ss","plugin":"x"})", nullptr},
  };
  for (const Case& c : cases) {
    json::Value m = J(c.in);
    base::Error e = NormalizeWebSocket(m);
    if (c.err) {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(e.message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(e) << c.in << ": " << e.message();
      EXPECT_EQ(m, J(c.out)) << c.in;
    }
  }
}

TEST(NormalizeHysteria2Test, Cases) {
  std::string pin_upper;
  for (int i = 0; i < 32; ++i) pin_upper += (i ? ":" : "") + std::string("AB");
  std::string pin31 = pin_upper.substr(3);
  struct Case {
    std::string in;
    std::string out;
    std::string err;
  } cases[] = {
      {R"({"mport":"443,1000-2000"})", R"({"ports":"443,1000-2000"})", ""},
      {R"({"mport":"1000/2000"})", R"({"ports":"1000,2000"})", ""},
      {R"({"mport":"0443"})", R"({"ports":"443"})", ""},
      {R"({"mport":" 443 , 1000 - 2000 "})", R"({"ports":"443,1000-2000"})", ""},
      {R"({"mport":"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29"})",
       "", "Hysteria2 字段 mport 无效，未忽略该字段"},
      {R"({"mport":"70000"})", "", "Hysteria2 字段 mport 无效，未忽略该字段"},
      {R"({"mport":"1-2-3"})", "", "Hysteria2 字段 mport 无效，未忽略该字段"},
      {R"({"mport":"443,"})", "", "Hysteria2 字段 mport 无效，未忽略该字段"},
      {R"({"mport":"443","ports":443})", R"({"ports":"443"})", ""},
      {R"({"mport":"444","ports":443})", "", "Hysteria2 字段 mport 与 ports 冲突"},
      {R"({"ports":"x"})", R"({"ports":"x"})", ""},
      {R"({"pinSHA256":")" + pin_upper + R"("})", "", ""},  // its result is set below
      {R"({"pinSHA256":")" + pin31 + R"("})", "", "Hysteria2 字段 pinSHA256 无效，未忽略该字段"},
      {R"({"Mport":"443","MPORT":"444"})", "", "节点字段 mport 存在重复写法，请仅保留一种"},
  };
  std::string pin_hex;
  for (int i = 0; i < 32; ++i) pin_hex += "ab";
  cases[11].out = R"({"fingerprint":")" + pin_hex + "\"}";
  for (const Case& c : cases) {
    json::Value m = J(c.in);
    base::Error e = NormalizeHysteria2(m);
    if (!c.err.empty()) {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(e.message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(e) << c.in << ": " << e.message();
      EXPECT_EQ(m, J(c.out)) << c.in;
    }
  }
  EXPECT_EQ(Hysteria2Ports(json::Value(443)), "443");
  EXPECT_FALSE(Hysteria2Ports(json::Value(true)));
}

// ECH configuration lists built from bytes.
std::string U16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }
std::string Record(std::string_view public_name, uint16_t version = 0xfe0d, std::string ext = "") {
  std::string body;
  body += '\x01';                                       // config id
  body += U16(0x0020);                                  // KEM
  body += U16(32) + std::string(32, 'k');               // public key
  body += U16(4) + std::string("\x00\x01\x00\x01", 4);  // one cipher suite
  body += '\x00';                                       // maximum name length
  body += static_cast<char>(public_name.size());
  body += public_name;
  body += U16(ext.size()) + ext;
  return U16(version) + U16(body.size()) + body;
}
std::string List(const std::vector<std::string>& records, int delta = 0) {
  std::string all;
  for (const std::string& r : records) all += r;
  return U16(all.size() + delta) + all;
}
json::Value ECHNode(const std::string& list_bytes, bool enable = true) {
  json::Value m = json::Value::object();
  m["ech-opts"] = {{"enable", enable},
                   {"config", base::Base64Encode(list_bytes, base::Base64Alphabet::Std)}};
  return m;
}

TEST(ECHTest, Lists) {
  const std::string kBadList =
      "ech-opts.config 不是有效的 ECHConfigList，请向服务商获取有效的 ECH 配置，或关闭该节点的 "
      "ech-opts";
  const std::string kNoUsable =
      "ech-opts.config 中没有可用的 ECH 配置（public_name "
      "为空或不是有效域名，或版本、扩展不受支持），"
      "握手必然失败；请向服务商获取有效的 ECH 配置，或关闭该节点的 ech-opts";
  std::string mandatory = U16(0xfe01) + U16(0);
  struct Case {
    const char* what;
    json::Value node;
    std::string err;
  } cases[] = {
      {"usable", ECHNode(List({Record("cover.example")})), ""},
      {"length one short", ECHNode(List({Record("cover.example")}, -1)), kBadList},
      {"one-label name", ECHNode(List({Record("cover")})), kNoUsable},
      {"second record usable", ECHNode(List({Record("cover"), Record("a.b")})), ""},
      {"mandatory extension", ECHNode(List({Record("cover.example", 0xfe0d, mandatory)})),
       kNoUsable},
      {"other version only", ECHNode(List({Record("cover.example", 0xfe0a)})), kNoUsable},
      {"disabled", ECHNode("garbage", false), ""},
      {"not base64",
       [] {
         json::Value m = json::Value::object();
         m["ech-opts"] = {{"enable", true}, {"config", "!!!"}};
         return m;
       }(),
       "ech-opts.config 不是有效的 Base64 编码，请向服务商获取有效的 ECH 配置，或关闭该节点的 "
       "ech-opts"},
      {"blank config", J(R"({"ech-opts":{"enable":true,"config":"   "}})"), ""},
      {"not a map", J(R"({"ech-opts":"on"})"), "节点字段 ech-opts 必须是映射"},
      {"null", J(R"({"ech-opts":null})"), ""},
  };
  for (Case& c : cases) {
    base::Error e = CheckECHOptions(c.node);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.what << ": " << e.message();
    } else {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e.message(), c.err) << c.what;
    }
  }
  EXPECT_TRUE(ValidECHPublicName("a-b.c1"));
  EXPECT_FALSE(ValidECHPublicName("-a.b"));
  EXPECT_FALSE(ValidECHPublicName("a..b"));
  EXPECT_FALSE(ValidECHPublicName("a_b.c"));
}

TEST(SSHTest, PrivateKeysAndPinnedHostKeys) {
  json::Value path = J(R"({"type":"ssh","private-key":"/home/u/.ssh/id_ed25519"})");
  EXPECT_TRUE(SSHPrivateKeyPath(path));
  json::Value inline_key = J(
      R"({"type":"ssh","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----"})");
  EXPECT_FALSE(SSHPrivateKeyPath(inline_key));
  EXPECT_TRUE(inline_key.contains("private-key"));
  EXPECT_FALSE(UnsafeOption(WithoutSSHPrivateKey(inline_key)));
  EXPECT_TRUE(UnsafeOption(inline_key));

  struct Case {
    const char* in;
    const char* want_algs;  // nullptr: unchanged
  } cases[] = {
      {R"({"type":"ssh","host-key":"ssh-rsa AAAA"})",
       R"(["rsa-sha2-512","rsa-sha2-256","ssh-rsa"])"},
      {R"({"type":"ssh","host-key":["ssh-ed25519 AAAA","ecdsa-sha2-nistp256 BBBB"]})",
       R"(["ssh-ed25519","ecdsa-sha2-nistp256"])"},
      {R"({"type":"ssh","host-key":["ssh-ed25519 AAAA","ssh-ed25519 CCCC",""]})",
       R"(["ssh-ed25519"])"},
      {R"({"type":"ssh","host-key":"ssh-dss AAAA"})", nullptr},
      {R"({"type":"ssh","host-key":["ssh-ed25519 AAAA", 5]})", nullptr},
      {R"({"type":"ssh","host-key":"ssh-rsa AAAA","host-key-algorithms":["ssh-rsa"]})", nullptr},
      {R"({"type":"vmess","host-key":"ssh-rsa AAAA"})", nullptr},
  };
  for (const Case& c : cases) {
    json::Value m = J(c.in);
    PinSSHHostKeyAlgorithms(m);
    if (!c.want_algs) {
      EXPECT_EQ(m, J(c.in)) << c.in;
    } else {
      EXPECT_EQ(m["host-key-algorithms"], J(c.want_algs)) << c.in;
    }
  }
}

}  // namespace
}  // namespace tolv::network::proxy
