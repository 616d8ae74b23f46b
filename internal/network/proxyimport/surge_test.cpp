/*
 * Tests the Surge conversion at two levels: single lines through SurgeLine and SurgeNode, and
 * whole profiles written to files and passed to SurgeData. The helpers Node and Reason serve the
 * first level and fail the test themselves when a line does not split. The fixture serves the
 * second, where includes, warnings and settings need real files. Warnings and reasons are compared
 * as full text, so a change of wording in the converter has to be repeated here.
 */
#include "internal/network/proxyimport/surge.h"

#include <gtest/gtest.h>

#include "internal/network/proxyimport/test_util.h"

namespace tolv::network::proxyimport {
namespace {

using testing::U;

// Put and Path take the same relative names. Convert covers a profile in a single file; tests with
// several files write them under "s" and call SurgeData directly.
class SurgeTest : public testing::HomeTest {
 protected:
  // The node data of a profile "main.conf" with these lines.
  base::Result<NodeDataResult> Convert(const std::string& text) {
    Put("s/main.conf", text);
    return SurgeData(Path("s"), "main.conf");
  }
};

// Uses EXPECT because the ASSERT macros return without a value and so can't be used in a function
// that returns one.
json::Value Node(const std::string& line) {
  SurgeLineParts parts;
  EXPECT_TRUE(SurgeLine(line, &parts)) << line;
  SurgeConversion c = SurgeNode(parts);
  EXPECT_TRUE(c.reason.empty()) << line << ": " << c.reason;
  return c.node;
}

// Gives "" for a line that converts or is skipped, so a case that wrongly succeeds shows up as a
// mismatch.
std::string Reason(const std::string& line) {
  SurgeLineParts parts;
  EXPECT_TRUE(SurgeLine(line, &parts)) << line;
  return SurgeNode(parts).reason;
}

TEST(SurgeLineTest, FieldsQuotesAndParameters) {
  // The blank after the last comma is a field of its own, trimmed to "".
  EXPECT_EQ(SurgeFields(R"( a , "b,c" ,d"e"f, )"),
            (std::vector<std::string>{"a", "b,c", "def", ""}));
  SurgeLineParts p;
  // "extra" stands after a parameter and still becomes the fourth positional field. "Password" and
  // "password" are one key, so "z" replaces "x=y".
  ASSERT_TRUE(SurgeLine("N = ss, h, 1, Password = x=y, extra, password = z", &p));
  EXPECT_EQ(p.name, "N");
  EXPECT_EQ(p.positional, (std::vector<std::string>{"ss", "h", "1", "extra"}));
  EXPECT_EQ(p.params.at("password"), "z");
  // A parameter in the first position is the type.
  ASSERT_TRUE(SurgeLine("N = a=b, h", &p));
  EXPECT_EQ(p.positional[0], "a=b");
  EXPECT_FALSE(SurgeLine("no equals sign", &p));
  EXPECT_FALSE(SurgeLine(" = ss, h, 1", &p));
}

TEST(SurgeNodeTest, Conversions) {
  json::Value ss = Node("S = ss, h, 443, encrypt-method=aes-128-gcm, password=pw, obfs=tls, "
                        "obfs-host=x.test, udp-relay=true, underlying-proxy=U");
  EXPECT_EQ(U(ss), U(R"({"name":"S","server":"h","port":443,"type":"ss",
      "cipher":"aes-128-gcm","password":"pw","plugin":"obfs",
      "plugin-opts":{"mode":"tls","host":"x.test"},"dialer-proxy":"U","udp":true})"));
  // No version is given, so 2 is expected; no encrypt-method either, which leaves an empty cipher
  // rather than a missing one.
  json::Value stls = Node("T = ss, h, 1, shadow-tls-password=sp, shadow-tls-sni=sni.test");
  EXPECT_EQ(stls["plugin"], "shadow-tls");
  EXPECT_EQ(stls["plugin-opts"]["version"], 2);
  EXPECT_EQ(stls["plugin-opts"]["host"], "sni.test");
  EXPECT_EQ(stls["cipher"], "");

  // User and password come from the fourth and fifth fields here; the socks5 line below names its
  // user as a parameter.
  json::Value https = Node("H = https, h, 443, user, pass, sni=s.test, skip-cert-verify=1");
  EXPECT_EQ(U(https), U(R"({"name":"H","server":"h","port":443,"type":"http",
      "username":"user","password":"pass","tls":true,"sni":"s.test","skip-cert-verify":true})"));
  json::Value http = Node("P = http, h, 80");
  EXPECT_FALSE(http.contains("username"));
  EXPECT_FALSE(http.contains("password"));
  // A user without a password gives an empty password. The fingerprint stays although the server
  // name is removed.
  json::Value socks = Node("K = socks5-tls, h, 1080, username=u, sni=s.test, server-cert-fingerprint-sha256=AB");
  EXPECT_EQ(socks["tls"], true);
  EXPECT_FALSE(socks.contains("sni"));
  EXPECT_EQ(socks["fingerprint"], "AB");
  EXPECT_EQ(socks["password"], "");

  // There is no "tls=true": the reality key alone brings in TLS and with it the servername. The
  // header piece "bad" has no colon and disappears.
  json::Value vless = Node("V = vless, h, 443, username=id, reality-public-key=pk, reality-short-id=ab, "
                           "sni=r.test, ws=true, ws-path=/p, ws-headers=Host:a.test|X-A: \"v\"|bad");
  EXPECT_EQ(vless["uuid"], "id");
  EXPECT_EQ(vless["servername"], "r.test");
  EXPECT_EQ(U(vless["reality-opts"]), U(R"({"public-key":"pk","short-id":"ab"})"));
  EXPECT_EQ(vless["network"], "ws");
  EXPECT_EQ(U(vless["ws-opts"]), U(R"({"path":"/p","headers":{"Host":"a.test","X-A":"v"}})"));
  // "off" must not be taken for a host name, and a bare "ws=true" must give an empty options
  // object.
  json::Value vmess = Node("M = vmess, h, 443, username=id, tls=true, sni=off, ws=true");
  EXPECT_EQ(vmess["alterId"], 0);
  EXPECT_EQ(vmess["cipher"], "auto");
  EXPECT_FALSE(vmess.contains("servername"));
  EXPECT_EQ(vmess["ws-opts"], json::Value::object());
  // An explicit version 0 counts as missing and becomes 1.
  EXPECT_EQ(Node("N = snell, h, 1, psk=k, version=0, obfs=http")["version"], 1);
  EXPECT_EQ(U(Node("N = snell, h, 1, psk=k, obfs=http")["obfs-opts"]), U(R"({"mode":"http"})"));
  EXPECT_EQ(U(Node("U = tuic, h, 1, token=t, alpn=h3|h2")["alpn"]), U(R"(["h3","h2"])"));
  json::Value v5 = Node("U = tuic-v5, h, 1, uuid=u, password=p");
  EXPECT_EQ(v5["type"], "tuic");
  EXPECT_EQ(v5["uuid"], "u");
  EXPECT_EQ(Node("Y = hysteria2, h, 1, password=p, download-bandwidth=100")["down"], "100 Mbps");
  // A bandwidth that isn't a number costs only that key, not the node.
  EXPECT_FALSE(Node("Y = hysteria2, h, 1, download-bandwidth=fast").contains("down"));
  EXPECT_EQ(Node("A = anytls, h, 1, password=p, sni=a.test")["sni"], "a.test");
  EXPECT_EQ(Node("R = trojan, h, 1, password=p")["type"], "trojan");
  EXPECT_EQ(Node("S = ssh, h, 22, username=u")["password"], "");
}

TEST(SurgeNodeTest, ReasonsAndSkips) {
  // The WireGuard line has one positional field, as "section=x" is a parameter, which shows that
  // its reason comes before the missing server. Ports 0 and 65536 lie just outside the valid
  // range, and version 4 is one past the limit of both ShadowTLS and Snell. "Hysteria" is reported
  // in lowercase.
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {"W = wireguard, section=x", "WireGuard 暂不支持"},
      {"X = ss, h", "缺少服务器或端口"},
      {"X = ss, h, 0", "端口无效"},
      {"X = ss, h, 65536", "端口无效"},
      {"X = ss, h, 1x", "端口无效"},
      {"X = trojan, h, 1, shadow-tls-password=p", "ShadowTLS 只支持与 Shadowsocks 搭配"},
      {"X = ss, h, 1, shadow-tls-password=p, obfs=http", "同时使用 obfs 与 ShadowTLS，暂不支持"},
      {"X = ss, h, 1, shadow-tls-password=p, shadow-tls-version=4", "ShadowTLS v4 暂不支持（支持 v1～v3）"},
      {"X = ssh, h, 22, private-key=k", "SSH 使用 Surge 钥匙串中的私钥，无法读取；请在 Tolv 中手动添加 SSH 节点"},
      {"X = vless, h, 1, username=u, encryption=aes", "VLESS encryption 暂不支持"},
      {"X = vless, h, 1", "VLESS 缺少 username（UUID）"},
      {"X = snell, h, 1, version=4", "Snell v4 暂不支持（支持 v1～v3）"},
      {"X = Hysteria, h, 1", "协议 hysteria 暂不支持"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(c.line), c.reason) << c.line;
  // Mixed spellings, since the type is compared after lowercasing. None of these lines has a
  // server or port.
  for (const char* line : {"D = DIRECT", "R = reject", "R = Reject-Drop", "R = reject-no-drop", "R = REJECT-TINYGIF"}) {
    SurgeLineParts p;
    ASSERT_TRUE(SurgeLine(line, &p));
    SurgeConversion c = SurgeNode(p);
    EXPECT_TRUE(c.skip) << line;
    EXPECT_TRUE(c.reason.empty()) << line;
    EXPECT_TRUE(c.node.is_null()) << line;
  }
}

TEST_F(SurgeTest, ProfilesWithoutNodesFail) {
  // Skipped policies leave no reason behind, so the general message is used.
  auto none = Convert("[Proxy]\nD = direct\nR = REJECT\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "这份 Surge 配置没有可导入的节点");
  // With no nodes, the text that would have been the warning becomes the error.
  auto reasons = Convert("[Proxy]\nW = wireguard\n");
  ASSERT_FALSE(reasons);
  EXPECT_EQ(reasons.error().message(), "以下节点未导入：WireGuard 暂不支持（1 个）");
}

TEST_F(SurgeTest, WarningsSortReasonsByByteOrder) {
  // W1 ends in a carriage return and must give the same reason as W2, or the count of 2 would
  // split. Comments of all three kinds sit among the lines.
  auto r = Convert(
      "# comment\n[General]\nloglevel = notify\n[Proxy]\nW1 = wireguard\r\nW2 = wireguard\n"
      "Q = quic-x, h, 1\n; x\n// y\nGood = ss, h, 8388, encrypt-method=aes-128-gcm, password=p\n"
      "[Proxy Group]\nSel = select\nAuto = url-test, Good, W1, url=http://x\n[Rule]\nFINAL,Auto\n");
  ASSERT_TRUE(r) << r.error().message();
  // "W" is a smaller byte than the first byte of the Chinese text, so WireGuard comes first
  // although no sorting is done by count.
  EXPECT_EQ(r->warning, "以下节点未导入：WireGuard 暂不支持（2 个）；协议 quic-x 暂不支持（1 个）");
  auto doc = json::Parse(r->data).value();
  EXPECT_EQ(doc["proxies"].size(), 1u);
  // "Sel" has no members and is dropped. "Auto" becomes a select group, loses its url parameter,
  // and keeps W1 although that node was not taken.
  EXPECT_EQ(U(doc["proxy-groups"]),
            U(R"([{"name":"Auto","type":"select","proxies":["Good","W1"]}])"));
}

TEST_F(SurgeTest, Includes) {
  // Remote include beside a good node.
  auto remote = Convert("[Proxy]\n#!include https://x.test/a.conf, local-missing.conf\n"
                        "A = ss, h, 1, encrypt-method=m, password=p\n[Proxy Group]\nG = select, A\n");
  ASSERT_TRUE(remote);
  // Only the URL is counted; the missing local file in the same directive adds no warning.
  EXPECT_EQ(remote->warning,
            "有 1 处引用了远程配置，未下载；这些节点不会导入。可在 Surge 中导出完整配置后再导入");

  // Self include and a pair including each other: each read once.
  Put("s/self.conf", "[Proxy]\n#!include self.conf, pair.conf\nA = ss, h, 1, encrypt-method=m\n");
  Put("s/pair.conf", "[Proxy]\n#!include self.conf\nB = ss, h, 2, encrypt-method=m\n");
  // self.conf is marked as read before its lines are scanned, so its own include and the one in
  // pair.conf both return nothing. What remains is B from pair.conf and A.
  auto self = SurgeData(Path("s"), "self.conf");
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(json::Parse(self->data).value()["proxies"].size(), 2u);
  EXPECT_TRUE(self->warning.empty());

  // A chain of six files brings in five.
  for (int i = 0; i < 6; ++i)
    Put("s/c" + std::to_string(i) + ".conf",
        "[Proxy]\nN" + std::to_string(i) + " = ss, h, " + std::to_string(i + 1) +
            ", encrypt-method=m\n" +
            (i < 5 ? "#!include c" + std::to_string(i + 1) + ".conf\n" : std::string()));
  // c0 is depth 0 and c4 depth 4, the deepest allowed; c5 would be depth 5 and is left out without
  // an error.
  auto chain = SurgeData(Path("s"), "c0.conf");
  ASSERT_TRUE(chain);
  json::Value names = json::Value::array();
  // The document is held in a variable because the loop refers into it; looping over a part of a
  // temporary could outlive it.
  json::Value chain_doc = json::Parse(chain->data).value();
  for (const json::Value& n : chain_doc["proxies"]) names.push_back(n["name"]);
  EXPECT_EQ(U(names), U(R"(["N0","N1","N2","N3","N4"])"));

  // Outside the two sections an include does nothing; an included file
  // gives only the lines of the includer's section.
  Put("s/inc.conf", "[Proxy]\nI = ss, h, 9, encrypt-method=m\n[Proxy Group]\nIG = select, I\n");
  // The include under [General] must not even open the file: that would mark it as read, and the
  // include under [Proxy Group] would then give nothing.
  auto scoped = Convert("[General]\n#!include inc.conf\n[Proxy Group]\n#!include inc.conf\n"
                        "[Proxy]\nA = ss, h, 1, encrypt-method=m\n");
  ASSERT_TRUE(scoped);
  auto doc = json::Parse(scoped->data).value();
  EXPECT_EQ(doc["proxies"].size(), 1u);
  EXPECT_EQ(doc["proxy-groups"][0]["name"], "IG");

  // A missing profile is an error, while a missing include is not.
  auto missing = SurgeData(Path("s"), "absent.conf");
  EXPECT_FALSE(missing);
}

TEST_F(SurgeTest, SettingsAndLocations) {
  std::string home = MakeDirs("home");
  std::string plist = "home/" + std::string(kSurgeSettingsPath);
  // The settings are read again on each lookup, so rewriting this one file is enough to set up the
  // next case.
  auto write = [&](const std::string& dict) {
    Put(plist, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict +
                   "</dict></plist>\n");
  };
  // The blanks around the folder must be trimmed, or it would not start with "/". The integer
  // value is ignored.
  write("<key>ConfigDirectoryPath</key><string> /Users/u/Surge </string>"
        "<key>SelectedConfigName</key><string>Main</string><key>Other</key><integer>1</integer>");
  std::vector<Location> locs = SurgeProfileDirectories(home);
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(locs[0].directory, "/Users/u/Surge");
  EXPECT_EQ(locs[0].selected, "Main.conf");
  EXPECT_EQ(locs[1].directory, home + "/Library/Application Support/Surge/Profiles");
  EXPECT_EQ(locs[2].directory, home + "/Library/Mobile Documents/iCloud~com~nssurge~inc/Documents");
  EXPECT_TRUE(locs[1].selected.empty());

  // A name with a slash is refused, but the folder still counts.
  write("<key>ConfigDirectoryPath</key><string>/p</string><key>SelectedConfigName</key><string>a/b</string>");
  locs = SurgeProfileDirectories(home);
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_TRUE(locs[0].selected.empty());

  // A relative folder is ignored, and the valid selection goes with it, which leaves the two fixed
  // locations.
  write("<key>SelectedConfigName</key><string>Main</string><key>ConfigDirectoryPath</key><string>rel</string>");
  EXPECT_EQ(SurgeProfileDirectories(home).size(), 2u);

  // A binary property list is not XML, so parsing fails and the settings stay empty.
  Put(plist, std::string("bplist00") + std::string(40, '\x01'));
  EXPECT_EQ(ReadSurgeSettings(Path(plist)).folder, "");
  // The XML alone would give "/p". The padding takes the file over the size limit, so the size is
  // what makes it empty.
  Put(plist, "<plist><dict><key>ConfigDirectoryPath</key><string>/p</string></dict></plist>" +
                 std::string(kMaxSurgeSettingsBytes, ' '));
  EXPECT_EQ(ReadSurgeSettings(Path(plist)).folder, "");
}

}  // namespace
}  // namespace tolv::network::proxyimport
