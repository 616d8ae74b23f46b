/*
 * Feeds share links to the list reader and the single-link parser and compares the resulting
 * option maps, or the exact refusal texts, with expected values. List tests go through
 * ShareLinkNodes and ShareLinkText, the large table through ParseShareLink, and the last test
 * checks what is left of a link that was refused. Sample payloads are encoded at run time by a
 * small helper, so the readable form stays in the source. The refusal texts are compared in full,
 * so rewording one in the parser means changing it here too.
 */
#include "internal/network/proxy/share_links.h"

#include <gtest/gtest.h>

#include "internal/foundation/base/base64.h"
#include "internal/network/proxy/test_util.h"

namespace tolv::network::proxy {
namespace {

using test_util::J;

// Defaults to the padded standard alphabet; callers pass another one where the alphabet or the
// missing padding is the point of the case.
std::string B64(std::string_view s, base::Base64Alphabet a = base::Base64Alphabet::Std) {
  return base::Base64Encode(s, a);
}

TEST(ShareLinkTextTest, PlainAndBase64Lists) {
  // Holds a byte-order mark, a comment line, CR LF endings and a blank line around two links. None
  // of these may yield an entry or spoil the list, hence the expected count of 2.
  const std::string plain =
      "\xEF\xBB\xBF# my "
      "nodes\r\ntrojan://pw@a.example:443#A\r\n\r\nvless://id@b.example:443?security=tls#B\r\n";
  std::vector<ShareLinkEntry> entries = ShareLinkNodes(plain);
  // Has to stop the test on a wrong count, since the next lines index the vector.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entry["name"], "A");
  EXPECT_EQ(entries[1].entry["name"], "B");

  // The same two links without the extras. The text is 68 bytes, so it encodes to 92 characters
  // with one "=" or to 91 without padding, which makes the padded and raw alphabets really differ.
  std::string body = "trojan://pw@a.example:443#A\nvless://id@b.example:443?security=tls#B\n";
  for (auto a : {base::Base64Alphabet::Std, base::Base64Alphabet::RawStd, base::Base64Alphabet::URL,
                 base::Base64Alphabet::RawURL}) {
    std::string encoded = B64(body, a);
    // Offset 10 lies inside a four-character Base64 group (8 to 11), so a reader that decoded line
    // by line would fail here.
    encoded.insert(10, "\r\n");  // line breaks inside the Base64
    std::vector<ShareLinkEntry> e = ShareLinkNodes(encoded);
    ASSERT_EQ(e.size(), 2u);
    // Compared with the entries of the plain list: the encoding must leave no trace in the result.
    EXPECT_EQ(e[0].entry, entries[0].entry);
    EXPECT_EQ(e[1].entry, entries[1].entry);
  }
  // Decodes without trouble, but the decoded text holds no link, so valid Base64 alone does not
  // make a list.
  EXPECT_FALSE(ShareLinkText(B64("just some words\n")));
  EXPECT_FALSE(ShareLinkText("trojan://pw@a.example:443\nnot a link\n"))
      << "one line without :// spoils the list";
  // The result must be an empty optional; an optional holding an empty string would count as true
  // and fail.
  EXPECT_FALSE(ShareLinkText(""));
  EXPECT_FALSE(ShareLinkText("# only a comment\n"));
}

TEST(ShareLinkTest, Readers) {
  // Port and aid are strings here, yet the entry must hold the numbers 443 and 0. The name loses
  // its outer spaces, and for grpc the path becomes the service name.
  std::string vmess_json =
      R"({"v":"2","ps":" VM ","add":"v.example","port":"443","id":"uuid-1","aid":"0","net":"grpc","type":"gun","path":"svc","tls":"tls","sni":"s.example"})";
  // Here the port is a JSON number, so both spellings are covered. The refusal comes from the http
  // header type on top of tcp.
  std::string vmess_tcp_http =
      R"({"add":"v.example","port":443,"id":"u","net":"tcp","type":"http"})";
  // The old form encodes method, password, host and port together; just the fragment stays
  // outside.
  std::string legacy_ss = "ss://" + B64("aes-128-gcm:secret@s.example:8388") + "#SS";
  // Here the credentials alone are encoded, and host and port stay readable. Both forms must give
  // the same entry.
  std::string sip002 =
      "ss://" + B64("aes-128-gcm:secret", base::Base64Alphabet::RawURL) + "@s.example:8388#SS";
  // One link and its one outcome. Without a fragment or remarks the name is built from type, host
  // and port, as in "trojan t.example:443". A missing port is refused for trojan but becomes 443
  // for hysteria2, and "443,1000-2000" gives port 443 with the whole text kept in ports. Ports 0
  // and 70000 are refused.
  struct Case {
    std::string link;
    std::string want;  // JSON of the entry, or empty
    // Decides which branch the loop takes; when set, want is not looked at. For a link with two
    // faults it also fixes which is reported: encryption=aes with security=bogus must name the
    // encryption.
    std::string err;
  } cases[] = {
      {"trojan://pw@t.example:443",
       R"({"name":"trojan t.example:443","type":"trojan","server":"t.example","port":443,"password":"pw"})",
       ""},
      {"trojan://pw@[2001:db8::1]:443?sni=x.example&allowInsecure=1&alpn=h2,%20http/1.1",
       R"({"name":"trojan [2001:db8::1]:443","type":"trojan","server":"2001:db8::1","port":443,"password":"pw","sni":"x.example","skip-cert-verify":true,"alpn":["h2","http/1.1"]})",
       ""},
      {"trojan://pw@t.example:443?security=reality", "",
       "Trojan 分享链接的安全层暂不支持；请改用 Clash/Mihomo YAML"},
      {"trojan://@t.example:443", "", "分享链接格式无效，缺少服务器、端口或凭据"},
      {"trojan://pw@t.example", "", "分享链接格式无效，缺少服务器、端口或凭据"},
      {"trojan://pw@t.example:0", "", "分享链接格式无效，缺少服务器、端口或凭据"},
      {"trojan://pw@t.example:443?type=ws&path=/w&host=h.example#WS",
       R"({"name":"WS","type":"trojan","server":"t.example","port":443,"password":"pw","network":"ws","ws-opts":{"path":"/w","headers":{"Host":"h.example"}}})",
       ""},
      {"trojan://pw@t.example:443?type=quic", "",
       "分享链接的传输方式暂不支持；请改用 Clash/Mihomo YAML"},
      {"vless://id@l.example:443?security=reality&sni=s", "", "VLESS Reality 分享链接缺少公钥"},
      {"vless://id@l.example:443?security=reality&pbk=KEY&sid=ab&fp=chrome&flow=xtls-rprx-vision#R",
       R"({"name":"R","type":"vless","server":"l.example","port":443,"uuid":"id","flow":"xtls-rprx-vision","tls":true,"reality-opts":{"public-key":"KEY","short-id":"ab"},"client-fingerprint":"chrome"})",
       ""},
      {"vless://id@l.example:443?encryption=aes&security=bogus", "",
       "VLESS 分享链接的 encryption 暂不支持；请改用 Clash/Mihomo YAML"},
      {"vless://id@l.example:443?security=xtls", "",
       "VLESS 分享链接的安全层暂不支持；请改用 Clash/Mihomo YAML"},
      {"vless://" + B64("auto:uuid-2@l.example:443") + "?tls=1&xtls=2&peer=p.example#SR",
       R"({"name":"SR","type":"vless","server":"l.example","port":443,"uuid":"uuid-2","flow":"xtls-rprx-vision","tls":true,"servername":"p.example"})",
       ""},
      {"vless://" + B64("auto:uuid-2@l.example:443") + "?xtls=2", "",
       "Shadowrocket 分享链接含有暂不支持的参数；请改用 Clash/Mihomo YAML"},
      {"vless://" + B64("auto:uuid-2@l.example:443") + "?obfs=http", "",
       "分享链接的传输方式暂不支持；请改用 Clash/Mihomo YAML"},
      {"vmess://" + B64(vmess_json),
       R"({"name":"VM","type":"vmess","server":"v.example","port":443,"uuid":"uuid-1","alterId":0,"cipher":"auto","tls":true,"servername":"s.example","network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})",
       ""},
      {"vmess://" + B64(vmess_tcp_http), "",
       "分享链接的伪装头类型暂不支持；请改用 Clash/Mihomo YAML"},
      {"vmess://" + B64(R"({"add":"v.example","port":0,"id":"u"})"), "",
       "分享链接格式无效，缺少服务器、端口或凭据"},
      {"vmess://" + B64(R"({"add":"v.example","port":70000,"id":"u"})"), "",
       "分享链接格式无效，缺少服务器、端口或凭据"},
      {"vmess://" + B64("auto:u-3@v.example:443") + "?mux=1", "",
       "Shadowrocket 分享链接含有暂不支持的参数；请改用 Clash/Mihomo YAML"},
      {"vmess://" + B64("auto:u-3@v.example:443") + "?other=1", "",
       "Shadowrocket 分享链接含有暂不支持的参数；请改用 Clash/Mihomo YAML"},
      {"vmess://" + B64("auto:u-3@v.example:443") + "?obfs=http&obfsParam=h.example&remarks=Named",
       R"({"name":"Named","type":"vmess","server":"v.example","port":443,"uuid":"u-3","alterId":0,"cipher":"auto","network":"http","http-opts":{"path":["/"],"headers":{"Host":["h.example"]}}})",
       ""},
      {"vmess://not-base64-at-all", "", "VMess 分享链接不是 v2rayN 格式；请改用 Clash/Mihomo YAML"},
      {legacy_ss,
       R"({"name":"SS","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"secret"})",
       ""},
      {sip002,
       R"({"name":"SS","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"secret"})",
       ""},
      {"ss://" + B64("aes-128-gcm:secret", base::Base64Alphabet::RawURL) +
           "@s.example:8388?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dc.example",
       R"({"name":"ss s.example:8388","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"secret","plugin":"obfs","plugin-opts":{"mode":"tls","host":"c.example"}})",
       ""},
      {"ss://" + B64("aes-128-gcm:secret") + "@s.example:8388?plugin=v2ray-plugin", "",
       "Shadowsocks 分享链接的插件暂不支持；请改用 Clash/Mihomo YAML"},
      {"ss://" + B64("aes-128-gcm:secret") + "@s.example:8388?plugin=obfs-local%3Bobfs%3Dquic", "",
       "Shadowsocks 分享链接的 obfs 模式无效"},
      {"HY2://pw@h.example:443,1000-2000/?sni=s.example",
       R"({"name":"hysteria2 h.example:443","type":"hysteria2","server":"h.example","port":443,"password":"pw","ports":"443,1000-2000","sni":"s.example"})",
       ""},
      {"hysteria2://pw@h.example?obfs=salamander&obfs-password=op",
       R"({"name":"hysteria2 h.example:443","type":"hysteria2","server":"h.example","port":443,"password":"pw","obfs":"salamander","obfs-password":"op"})",
       ""},
      {"hysteria2://pw@h.example:443?obfs=other", "", "Hysteria2 分享链接的混淆方式暂不支持"},
      {"tuic://uuid:pw@q.example:443?congestion_control=bbr&alpn=h3",
       R"({"name":"tuic q.example:443","type":"tuic","server":"q.example","port":443,"uuid":"uuid","password":"pw","congestion-controller":"bbr","alpn":["h3"]})",
       ""},
      {"tuic://token@q.example:443", "",
       "TUIC 分享链接需要 uuid:password；TUIC v4 token 链接暂不支持"},
      {"anytls://pw@a.example:443?insecure=1",
       R"({"name":"anytls a.example:443","type":"anytls","server":"a.example","port":443,"password":"pw","skip-cert-verify":true})",
       ""},
      {"masque://x@m.example:443", "",
       "MASQUE 分享链接暂不支持：随附 Mihomo 核心的 masque 节点需要 ECDSA "
       "客户端私钥和服务器公钥，这类链接只提供用户认证和 HTTP/3 "
       "传输参数，无法转换。Tolv 目前也不能导入 MASQUE 节点，请向服务商获取其他协议的节点"},
      {"wireguard://x@w.example:51820", "", "分享链接的协议暂不支持；请改用 Clash/Mihomo YAML"},
  };
  for (const Case& c : cases) {
    // The ASSERT in either branch guards the access after it, as a result holds either a value or
    // an error. It also ends the whole table at the first link with the wrong kind of outcome,
    // while a mere mismatch lets the loop go on.
    base::Result<json::Value> r = ParseShareLink(c.link);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.link << " gave " << (r ? r->dump() : "");
      EXPECT_EQ(r.error().message(), c.err) << c.link;
    } else {
      ASSERT_TRUE(r) << c.link << ": " << r.error().message();
      EXPECT_EQ(*r, J(c.want)) << c.link << "\n" << r->dump();
    }
  }
}

TEST(ShareLinkTest, LegacyShadowsocksEqualsItsSIP002Form) {
  base::Result<json::Value> legacy =
      ParseShareLink("ss://" + B64("chacha20-ietf-poly1305:p@ss@s.example:8388") + "#N");
  base::Result<json::Value> sip =
      ParseShareLink("ss://" + B64("chacha20-ietf-poly1305:p@ss") + "@s.example:8388#N");
  ASSERT_TRUE(legacy && sip);
  EXPECT_EQ(*legacy, *sip);
  // Equality alone would also hold if both forms were misread in the same way, so the password is
  // checked by itself.
  EXPECT_EQ((*legacy)["password"], "p@ss");
}

// A refused link keeps its place in the list, so two bad links still give two entries.
TEST(ShareLinkTest, StubsCarryNameSchemeAndReason) {
  std::vector<ShareLinkEntry> e = ShareLinkNodes(
      "hy2://pw@h.example:443?obfs=x#%E8%8A%82%E7%82%B9\nvless://"
      "id@l.example:443?security=reality\n");
  ASSERT_EQ(e.size(), 2u);
  // The type is the scheme as written, "hy2", whereas a parsed link of this kind gets "hysteria2".
  // Comparing the whole map also shows that no server or password ends up in the stub.
  EXPECT_EQ(e[0].entry, J(R"({"name":"节点","type":"hy2"})"));
  EXPECT_EQ(e[0].reason, "Hysteria2 分享链接的混淆方式暂不支持");
  EXPECT_EQ(e[1].entry["type"], "vless");
  EXPECT_EQ(e[1].reason, "VLESS Reality 分享链接缺少公钥");
  // With no fragment the name comes from the remarks parameter, decoded to " R " and then trimmed.
  EXPECT_EQ(ShareLinkName("vmess://abc?remarks=%20R%20"), "R");
  // A 23-letter scheme counts as no scheme and gives an empty string.
  EXPECT_EQ(ShareLinkScheme("averyveryverylongscheme://x"), "");
}

}  // namespace
}  // namespace tolv::network::proxy
