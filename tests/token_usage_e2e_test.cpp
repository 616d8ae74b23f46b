// The token usage statistics against a running guest: tolv-fullmode-harness
// with the real workbench account and the stand-in guest, whose work user's
// home is a folder of the test (bind-mounted by the stand-in). The guest's
// own python3 and sqlite3 run the collector the service sends. Every wait is
// a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kTokenUsagePassword[] = "token usage e2e 8";
constexpr char kAccount[] = "0123456789abcdef01234567";
constexpr char kSecret[] = "TRANSCRIPT-SECRET-TEXT";

std::string Row(const std::string& id, int input, const std::string& type = "assistant",
                const std::string& model = "claude-e2e") {
  return json{{"type", type},
              {"timestamp", "2026-03-04T12:00:00Z"},
              {"entrypoint", "cli"},
              {"message",
               {{"id", id},
                {"model", model},
                {"usage", {{"input_tokens", input}, {"output_tokens", 1}}},
                {"content", kSecret}}}}
             .dump() +
         "\n";
}

class TokenUsageGuestTest : public e2e::FullModeTest {
 protected:
  TokenUsageGuestTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    home_ = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home_));
    ::chmod(home_.c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(WriteConfig("standin-guest.json", {{"home", home_}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kTokenUsagePassword));
  }

  void Append(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = home_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  static int64_t Inputs(const json& view) {
    int64_t n = 0;
    for (const json& d : view["snapshot"]["days"]) n += d["input_tokens"].get<int64_t>();
    return n;
  }

  std::string home_;
};

TEST_F(TokenUsageGuestTest, RefusalsBeforeTheGuestRunsThenCollectionInTheGuest) {
  e2e::Reply r = Get("/api/token-usage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  json v = Parse(r);
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["cutoff"], 0);
  EXPECT_EQ(v["snapshot"]["version"], 0);
  EXPECT_TRUE(v["snapshot"]["days"].is_null());
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["sources"], (json{{"default", "默认配置（归属未核验）"},
                                {"unknown", "来源不明（重复历史）"}}));
  const std::pair<json, std::string> refusals[] = {
      {{{"action", "refresh"}}, "请先启动环境并完成组件更新，再刷新统计"},
      {{{"action", "configure"}}, "请选择是否启用本地统计"},
      {{{"action", "configure"}, {"enabled", nullptr}}, "请选择是否启用本地统计"},
      {{{"action", "nothing"}}, "未知用量统计操作"},
  };
  for (const auto& [body, text] : refusals) {
    r = Post("/api/token-usage", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, text + "\n") << body;
  }
  r = Post("/api/token-usage", {{"action", "refresh"}, {"other", 1}});
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(std::filesystem::exists(Config("token-usage.json")));

  StartGuest();
  const std::string account = std::string(".local/share/workbench/claude-accounts/") + kAccount;
  Append(".claude/projects/p/a.jsonl", Row("m1", 10) + Row("m2", 20) + "{broken\n" +
                                           Row("m3", 99, "user") +
                                           Row("m4", 99, "assistant", "<synthetic>"));
  Append(".claude/projects/p/x.orphaned-1.jsonl", Row("o1", 500));
  Append(account + "/config/projects/p/b.jsonl", Row("m5", 7));
  r = Post("/api/token-usage", {{"action", "refresh"}});
  ASSERT_EQ(r.status, 200) << r.body;
  v = Parse(r);
  EXPECT_EQ(v["available"], true);
  ASSERT_EQ(v["snapshot"]["days"].size(), 2u) << v;
  EXPECT_EQ(v["snapshot"]["days"][0]["source"], kAccount);
  EXPECT_EQ(v["snapshot"]["days"][0]["client"], "terminal");
  EXPECT_EQ(v["snapshot"]["days"][1]["source"], "default");
  EXPECT_EQ(Inputs(v), 37);
  EXPECT_EQ(v["snapshot"]["invalid_records"], 1);
  EXPECT_EQ(v["sources"][kAccount], "已移除的账号配置");

  // Cursors: nothing counted twice; an appended line is added; a line
  // without its line feed waits and sets pending.
  EXPECT_EQ(Inputs(Parse(Post("/api/token-usage", {{"action", "refresh"}}))), 37);
  std::string last = Row("m6", 100);
  last.pop_back();
  Append(".claude/projects/p/a.jsonl", Row("m7", 3) + last);
  v = Parse(Post("/api/token-usage", {{"action", "refresh"}}));
  EXPECT_EQ(Inputs(v), 40);
  EXPECT_EQ(v["snapshot"]["pending"], true);

  // The counter folder is private and holds no transcript text.
  struct stat st{};
  const std::string counters = home_ + "/.local/share/workbench/token-usage";
  ASSERT_EQ(::stat(counters.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(counters))
    EXPECT_EQ(ReadAll(entry.path().string()).find(kSecret), std::string::npos) << entry.path();
  // The stored file: private, its three keys in order.
  ASSERT_EQ(::stat(Config("token-usage.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(ReadAll(Config("token-usage.json")));
  std::vector<std::string> keys;
  for (auto& [k, _] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "cutoff", "snapshot"}));

  // Paused: refresh refused, clear still works.
  r = Post("/api/token-usage", {{"action", "configure"}, {"enabled", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post("/api/token-usage", {{"action", "refresh"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "本地用量统计已暂停\n");
  r = Post("/api/token-usage", {{"action", "clear"}});
  ASSERT_EQ(r.status, 200) << r.body;
  v = Parse(r);
  EXPECT_EQ(v["snapshot"]["days"], json::array());
  EXPECT_GT(v["cutoff"].get<double>(), 1.7e9);

  // Clear while the guest is stopped stores its cutoff anyway.
  ASSERT_EQ(Post("/api/token-usage", {{"action", "configure"}, {"enabled", true}}).status, 200);
  ASSERT_EQ(Post("/api/stop", json::object()).status, 200);
  ASSERT_TRUE(Eventually([&] {
    json s = Parse(Get("/api/status"));
    return s.is_object() && !s.value("ready", true) && !s["job"].value("running", true);
  }));
  json file;
  const double before = json::parse(ReadAll(Config("token-usage.json")))["cutoff"].get<double>();
  r = Post("/api/token-usage", {{"action", "clear"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请先启动环境并完成组件更新，再刷新统计\n");
  file = json::parse(ReadAll(Config("token-usage.json")));
  EXPECT_GE(file["cutoff"].get<double>(), before);
  EXPECT_EQ(file["snapshot"]["version"], 1);
  EXPECT_EQ(file["snapshot"]["days"], json::array());

  // A damaged file is answered and kept byte for byte.
  const std::string damaged = "[not json";
  ASSERT_FALSE(platform::WritePrivateFile(Config("token-usage.json"), damaged));
  r = Get("/api/token-usage");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "本地用量统计格式无效，原文件已保留\n");
  r = Post("/api/token-usage", {{"action", "clear"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "本地用量统计格式无效，原文件已保留\n");
  EXPECT_EQ(ReadAll(Config("token-usage.json")), damaged);
}

}  // namespace
}  // namespace tolv
