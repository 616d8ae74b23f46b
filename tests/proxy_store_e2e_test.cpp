// The proxy store from outside, through the proxy-store driver on a fresh
// configuration directory: the default store, imports and their refusals,
// share-link lists, routes and their protection on refresh, the core
// configuration and node endpoints.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::ordered_json;
using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

const std::string kFixtures = std::string(PROXY_FIXTURES);

struct StoreResult {
  int code = -1;
  std::string out, err;
};

class ProxyStoreTest : public TempDirTest {
 protected:
  StoreResult Run(std::vector<std::string> args, std::string input = "") {
    StoreResult r;
    proc::Command cmd;
    cmd.name = PROXY_STORE_PATH;
    cmd.args = {"--config", dir_};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.in = proc::Input::Data(std::move(input));
    cmd.out = proc::Sink::To([&](std::string_view s) { r.out.append(s); });
    cmd.err = proc::Sink::To([&](std::string_view s) { r.err.append(s); });
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) {
      r.err = child.error().message();
      return r;
    }
    base::Error err = (*child)->Wait();
    if (!err)
      r.code = 0;
    else if (const auto* e = base::As<base::ExitStatusError>(err))
      r.code = e->exit_code();
    return r;
  }
  // Runs and expects success; the standard output.
  std::string Ok(std::vector<std::string> args, std::string input = "") {
    StoreResult r = Run(args, std::move(input));
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // Runs and expects failure with exactly this text.
  void Refused(std::vector<std::string> args, const std::string& text, std::string input = "") {
    StoreResult r = Run(args, std::move(input));
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, text + "\n") << args[0];
  }
  std::string StorePath() const { return dir_ + "/proxy/sources.json"; }
  std::string Fixture(const std::string& name) const { return ReadFile(kFixtures + "/" + name); }
  ordered_json Stored() { return ordered_json::parse(ReadFile(StorePath())); }
  std::string ImportFixture(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"import", "Sub", "24"};
    args.insert(args.end(), extra.begin(), extra.end());
    ordered_json out = ordered_json::parse(Ok(args, Fixture(name)));
    return out["id"];
  }
  // The configuration for /run/x.sock as JSON.
  ordered_json Runtime() {
    std::string bytes = Ok({"runtime", "/run/x.sock"});
    base::Result<yaml::Value> v = yaml::Read(bytes);
    EXPECT_TRUE(v) << bytes;
    if (!v) return {};
    base::Result<ordered_json> j = yaml::ToJson(*v);
    EXPECT_TRUE(j);
    return j ? *j : ordered_json();
  }
};

std::string NodeID(const std::string& source, const std::string& name) {
  std::string msg = source + std::string(1, '\0') + name;
  return crypto::Sha256Hex(msg).substr(0, 24);
}

TEST_F(ProxyStoreTest, LoadOnAnEmptyDirectory) {
  std::string a = Ok({"load"});
  std::string b = Ok({"load"});
  std::regex shape(
      "\\{\n  \"version\": 1,\n  \"port\": 17896,\n  \"auto_port\": true,\n  \"auth\": "
      "\"[0-9a-f]{48}\",\n"
      "  \"revision\": \"\",\n  \"selected\": \"\",\n  \"sources\": \\[\\]\n\\}");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b) << "a fresh credential every time";
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(ProxyStoreTest, ImportWritesPrivateFiles) {
  ImportFixture("sources/done-when.yaml");
  EXPECT_EQ(ModeOf(dir_ + "/proxy"), 0700u);
  EXPECT_EQ(ModeOf(StorePath()), 0600u);
  EXPECT_EQ(ListDir(dir_ + "/proxy"), std::vector<std::string>{"sources.json"});
}

TEST_F(ProxyStoreTest, InvalidStoresAreRefusedByEveryOperation) {
  const std::string kInvalid = "Tolv 代理配置无效，请恢复私有配置备份";
  std::string auth(48, 'a');
  std::vector<std::string> bad = {
      R"({"version":1,"port":1023,"auth":")" + auth + "\"}",
      R"({"version":2,"port":17896,"auth":")" + auth + "\"}",
      R"({"version":1,"port":17896,"auth":")" + auth.substr(1) + "\"}",
  };
  std::string big = R"({"version":1,"port":17896,"auth":")" + auth + "\"}";
  big += std::string(33554433 - big.size(), ' ');
  bad.push_back(big);
  ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/proxy"));
  for (const std::string& content : bad) {
    WriteFile(StorePath(), content, 0600);
    Refused({"load"}, kInvalid);
    Refused({"import", "Sub", "24"}, kInvalid, Fixture("sources/done-when.yaml"));
    Refused({"route"}, kInvalid);
    Refused({"runtime", "/run/x.sock"}, kInvalid);
    Refused({"apply-record"}, kInvalid);
    EXPECT_EQ(ReadFile(StorePath()), content);
  }
  WriteFile(StorePath(), R"({"version":1,"port":17896,"auth":")" + auth + R"(","note":"old key"})",
            0600);
  Ok({"apply-record"});
  EXPECT_EQ(ReadFile(StorePath()).find("note"), std::string::npos);
}

TEST_F(ProxyStoreTest, ImportOfAClashDocument) {
  std::string id = ImportFixture("sources/done-when.yaml");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  ordered_json src = Stored()["sources"][0];
  ASSERT_EQ(src["nodes"].size(), 3u);
  std::vector<std::string> names = {"香港 01", "日本 02", "美国 03"};
  for (size_t i = 0; i < 3; ++i) {
    const ordered_json& n = src["nodes"][i];
    EXPECT_EQ(n["name"], names[i]);
    EXPECT_EQ(n["id"], NodeID(id, names[i]));
    EXPECT_EQ(n["config"]["name"], n["id"]);
    EXPECT_EQ(n["config"]["udp"], false);
  }
  const ordered_json& skipped = src["skipped"];
  ASSERT_EQ(skipped.size(), 6u) << skipped.dump();
  auto issue = [&](size_t i) {
    return std::make_pair(skipped[i]["index"].get<int>(), skipped[i]["reason"].get<std::string>());
  };
  EXPECT_EQ(issue(0), std::make_pair(1, std::string("订阅信息占位节点")));
  EXPECT_EQ(skipped[0]["name"], "剩余流量");
  EXPECT_EQ(issue(1), std::make_pair(3, std::string("节点名称重复，无法确定代理链引用")));
  EXPECT_EQ(issue(2), std::make_pair(5, std::string("节点名称重复，无法确定代理链引用")));
  EXPECT_EQ(issue(3).first, 6);
  EXPECT_TRUE(issue(3).second.starts_with("Clash Verge Ninja 专用的 ninja 协议"))
      << issue(3).second;
  EXPECT_EQ(skipped[3]["type"], "ninja");
  EXPECT_EQ(
      issue(4),
      std::make_pair(7, std::string("本机代理端口不能用作节点。请导入原客户端的具体节点，在 Tolv "
                                    "中按中转到最终出口的顺序重新配置并应用")));
  EXPECT_EQ(issue(5), std::make_pair(8, std::string("节点不能引用本机文件、网络接口或额外路由")));

  // The same content under the same id keeps position and ids; without an
  // id it is a second source with other ids.
  ImportFixture("sources/clash.yaml");
  std::string before = src["nodes"].dump();
  EXPECT_EQ(ImportFixture("sources/done-when.yaml", {"--id", id}), id);
  ordered_json store = Stored();
  ASSERT_EQ(store["sources"].size(), 2u);
  EXPECT_EQ(store["sources"][0]["id"], id);
  EXPECT_EQ(store["sources"][0]["nodes"].dump(), before);
  std::string other = ImportFixture("sources/done-when.yaml");
  EXPECT_NE(other, id);
  EXPECT_NE(Stored()["sources"][2]["nodes"][0]["id"], src["nodes"][0]["id"]);
}

TEST_F(ProxyStoreTest, ImportRefusalsLeaveTheStoreAlone) {
  ImportFixture("sources/done-when.yaml");
  std::string before = ReadFile(StorePath());
  std::string doc = Fixture("sources/done-when.yaml");
  Refused({"import", "   ", "24"}, "请填写 1–100 字节的来源名称", doc);
  Refused({"import", std::string(101, 'n'), "24"}, "请填写 1–100 字节的来源名称", doc);
  Refused({"import", "Sub", "169"}, "更新间隔应为 0–168 小时，0 表示手动更新", doc);
  Refused({"import", "Sub", "-1"}, "更新间隔应为 0–168 小时，0 表示手动更新", doc);
  Refused({"import", "Sub", "24"}, "配置为空或超过 8 MiB", "");
  Refused({"import", "Sub", "24"},
          "无法读取订阅内容：需要 Clash/Mihomo YAML、分享链接列表或其 Base64 编码",
          "This is just a paragraph of prose about proxies.\n");
  Refused({"import", "Sub", "24"},
          "本机代理端口不能用作节点。请导入原客户端的具体节点，在 Tolv "
          "中按中转到最终出口的顺序重新配置并应用",
          "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
          "  - {name: b, type: http, server: localhost, port: 8080}\n");
  EXPECT_EQ(ReadFile(StorePath()), before);
}

TEST_F(ProxyStoreTest, AliasBombIsRefusedQuicklyAndSmall) {
  ImportFixture("sources/done-when.yaml");
  std::string before = ReadFile(StorePath());
  // The small fixture, and one of 8 MiB of anchors.
  std::string huge = "a: &a [\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\"]\n";
  for (int i = 0; huge.size() < (8u << 20) - 200; ++i)
    huge +=
        "b" + std::to_string(i) + ": &b" + std::to_string(i) + " [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n";
  for (const std::string& doc : {Fixture("sources/alias-bomb.yaml"), huge}) {
    auto start = std::chrono::steady_clock::now();
    Refused({"import", "Sub", "24"},
            "无法读取订阅内容：需要 Clash/Mihomo YAML、分享链接列表或其 Base64 编码", doc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    struct rusage ru {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 400 * 1024) << "largest child in KiB";
  }
  EXPECT_EQ(ReadFile(StorePath()), before);
}

TEST_F(ProxyStoreTest, ShareLinkListsInEveryEncoding) {
  for (const char* file : {"sources/links.txt", "sources/links.b64", "sources/links-urlsafe.b64"}) {
    ordered_json out = ordered_json::parse(Ok({"parse", "1111111111111111"}, Fixture(file)));
    const ordered_json& nodes = out["nodes"];
    ASSERT_EQ(nodes.size(), 3u) << file << out.dump();
    EXPECT_EQ(nodes[0]["name"], "trojan t1.example.net:443");
    EXPECT_EQ(nodes[1]["type"], "hysteria2");
    EXPECT_EQ(nodes[1]["config"]["port"], 443);
    EXPECT_EQ(nodes[1]["config"]["ports"], "443,1000-2000");
    EXPECT_EQ(nodes[2]["type"], "vmess");
    EXPECT_EQ(nodes[2]["config"]["port"], 443);
    const ordered_json& skipped = out["skipped"];
    ASSERT_EQ(skipped.size(), 2u) << file;
    EXPECT_EQ(skipped[0]["index"], 4);
    EXPECT_EQ(skipped[0]["reason"], "VLESS Reality 分享链接缺少公钥");
    EXPECT_EQ(skipped[1]["index"], 5);
    EXPECT_TRUE(skipped[1]["reason"].get<std::string>().starts_with("MASQUE 分享链接暂不支持"));
  }
}

TEST_F(ProxyStoreTest, RouteHopsAndTheirRefusals) {
  std::string relays = ImportFixture("sources/done-when.yaml");
  std::string exits = ImportFixture("sources/clash.yaml");
  std::string r0 = NodeID(relays, "香港 01"), r1 = NodeID(relays, "日本 02"),
              r2 = NodeID(relays, "美国 03");
  std::string e = NodeID(exits, "HK 01");
  std::string before = ReadFile(StorePath());
  Refused({"route-hops", R"([{"relay":{"strategy":"load-balance","source_id":")" + relays +
                             R"("}},{"node_id":")" + e + "\"}]"},
          "自动切换中转策略无效，请选择故障转移或最低延迟");
  Refused({"route-hops", R"([{"relay":{"strategy":"fallback","source_id":")" + relays +
                             R"("}},{"relay":{"strategy":"fallback","source_id":")" + relays +
                             R"("}},{"node_id":")" + e + "\"}]"},
          "多跳代理链不能重复使用同一个中转来源");
  EXPECT_EQ(ReadFile(StorePath()), before);

  Ok({"route-hops", R"([{"node_id":")" + e + "\"}]"});
  EXPECT_EQ(ordered_json::parse(Ok({"route"})), ordered_json::array({e}));
  Ok({"route-hops", R"([{"node_id":")" + r0 + R"("},{"node_id":")" + e + "\"}]"});
  EXPECT_EQ(ordered_json::parse(Ok({"route"})), ordered_json::array({r0, e}));
  Ok({"route-hops", R"([{"relay":{"strategy":"url-test","node_ids":[")" + r1 + R"(",")" + r2 +
                        R"("]}},{"node_id":")" + e + "\"}]"});
  ordered_json resolved = ordered_json::parse(Ok({"resolve"}));
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0]["group_name"], "TOLV-RELAY-0");
  EXPECT_EQ(resolved[0]["candidate_count"], 2);
  EXPECT_EQ(resolved[1]["node_id"], e);
}

TEST_F(ProxyStoreTest, RefreshThatDropsTheExit) {
  std::string id = ImportFixture("sources/done-when.yaml");
  std::string e = NodeID(id, "日本 02");
  Ok({"route-hops", R"([{"node_id":")" + e + "\"}]"});
  std::string before = ReadFile(StorePath());
  std::string without = Fixture("sources/done-when.yaml");
  without.replace(without.find("日本 02"), std::string("日本 02").size(), "日本 99");
  Refused({"import", "Sub", "24", "--id", id},
          "订阅更新移除或跳过了当前出口或中转节点 \"日本 "
          "02\"：节点未包含在更新中；原配置已保留，请先应用其他节点再更新",
          without);
  EXPECT_EQ(ReadFile(StorePath()), before);
  Ok({"import", "Sub", "24", "--id", id, "--drop-route"}, without);
  ordered_json store = Stored();
  EXPECT_EQ(store["selected"], "");
  EXPECT_FALSE(store.contains("chain"));
  EXPECT_FALSE(store.contains("route_hops"));
}

TEST_F(ProxyStoreTest, CoreConfiguration) {
  std::string id = ImportFixture("sources/done-when.yaml");
  std::string a = NodeID(id, "香港 01"), e = NodeID(id, "日本 02"), s2 = NodeID(id, "美国 03");
  ordered_json store = Stored();
  std::string auth = store["auth"];
  Ok({"route-hops", R"([{"node_id":")" + e + "\"}]"});
  ordered_json c = Runtime();
  EXPECT_EQ(c["mixed-port"], 17896);
  EXPECT_EQ(c["bind-address"], "127.0.0.1");
  EXPECT_EQ(c["allow-lan"], false);
  EXPECT_EQ(c["mode"], "rule");
  EXPECT_EQ(c["external-controller-unix"], "/run/x.sock");
  EXPECT_EQ(c["unified-delay"], true);
  EXPECT_EQ(c["ipv6"], false);
  EXPECT_EQ(c["authentication"][0], "tolv:" + auth);
  EXPECT_EQ(c["rules"].front(), "IN-USER,tolv,TOLV");
  EXPECT_EQ(c["rules"].back(), "MATCH,REJECT");
  for (const std::string& n : {a, e, s2}) {
    std::string user = "node-" + n;
    crypto::SecureBytes mac = crypto::HmacSha256(crypto::AsBytes(auth), crypto::AsBytes(user));
    std::string hex =
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    EXPECT_NE(std::find(c["authentication"].begin(), c["authentication"].end(), user + ":" + hex),
              c["authentication"].end())
        << user;
    EXPECT_NE(std::find(c["rules"].begin(), c["rules"].end(), "IN-USER," + user + "," + n),
              c["rules"].end());
  }
  EXPECT_EQ(nlohmann::json::parse(c["proxy-groups"][0].dump()),
            nlohmann::json::parse(R"({"name":"TOLV","type":"select","proxies":[")" + e + "\"]}"));
  for (const auto& ns : c["dns"]["nameserver"])
    EXPECT_TRUE(ns.get<std::string>().ends_with("#TOLV"));
  // Passwords that look like numbers or booleans stay strings.
  std::string bytes = Ok({"runtime", "/run/x.sock"});
  EXPECT_NE(bytes.find("\"123456\""), std::string::npos);
  EXPECT_NE(bytes.find("\"true\""), std::string::npos);
  EXPECT_EQ(bytes, Ok({"runtime", "/run/x.sock"})) << "the same store gives the same bytes";

  // Chain [A, E]: E dials A; E's node user reaches a copy without it.
  Ok({"route-hops", R"([{"node_id":")" + a + R"("},{"node_id":")" + e + "\"}]"});
  c = Runtime();
  auto proxy = [&](const std::string& name) {
    for (const auto& p : c["proxies"])
      if (p["name"] == name) return p;
    return ordered_json();
  };
  EXPECT_EQ(proxy(e)["dialer-proxy"], a);
  EXPECT_FALSE(proxy(a).contains("dialer-proxy"));
  EXPECT_FALSE(proxy("route-" + e).is_null());
  EXPECT_FALSE(proxy("route-" + e).contains("dialer-proxy"));
  EXPECT_NE(std::find(c["rules"].begin(), c["rules"].end(), "IN-USER,node-" + e + ",route-" + e),
            c["rules"].end());

  // Relay hops [url-test over A and S2; E].
  Ok({"route-hops", R"([{"relay":{"strategy":"url-test","node_ids":[")" + a + R"(",")" + s2 +
                        R"("]}},{"node_id":")" + e + "\"}]"});
  c = Runtime();
  ordered_json group = c["proxy-groups"][1];
  EXPECT_EQ(group["name"], "TOLV-RELAY-0");
  EXPECT_EQ(group["tolerance"], 50);
  EXPECT_EQ(group["interval"], 180);
  EXPECT_EQ(group["timeout"], 5000);
  EXPECT_EQ(group["lazy"], false);
  EXPECT_EQ(proxy(e)["dialer-proxy"], "TOLV-RELAY-0");
}

TEST_F(ProxyStoreTest, EndpointAndApplyRecord) {
  std::string id = ImportFixture("sources/done-when.yaml");
  std::string n = NodeID(id, "香港 01");
  std::string ep = Ok({"endpoint", n});
  EXPECT_TRUE(std::regex_match(
      ep, std::regex("socks5://node-" + n + ":[0-9a-f]{64}@127\\.0\\.0\\.1:17896")))
      << ep;
  Refused({"endpoint", std::string(24, '0')}, "账号绑定的代理节点已移除，请重新选择");

  ordered_json applied = ordered_json::parse(Ok({"apply-record"}));
  ordered_json store = Stored();
  EXPECT_EQ(applied["proxy_revision"], store["revision"]);
  EXPECT_TRUE(
      std::regex_match(applied["proxy_revision"].get<std::string>(), std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(applied["proxy_url"],
            "socks5://tolv:" + store["auth"].get<std::string>() + "@127.0.0.1:17896");
}

}  // namespace
}  // namespace tolv
