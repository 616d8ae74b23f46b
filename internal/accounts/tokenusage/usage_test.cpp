/*
 * Drives the service through Get, Mutate and WatchPass with a Core built from the fixture's own
 * fields, and judges it by the answers, the inputs sent to the guest and the bytes of the state
 * file. Guest runs either go to a local bash and python3, with a temporary directory as HOME, or
 * are answered by fake_reply_. The Core's callbacks read the fixture's fields at call time, so a
 * test changes them between calls to move the service from one condition to the next. The last
 * tests check the source labels, the Base85 transport and the command line without the fixture.
 */
#include "internal/accounts/tokenusage/usage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/foundation/base/base85.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::accounts::tokenusage {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDirTest;

// 24 lowercase hex digits, the form CheckSnapshot accepts as an account's source.
constexpr char kAccount[] = "0123456789abcdef01234567";

// Runs a command in a local bash that reads no start-up files, with HOME
// set to home, as the guest link runs it in the guest.
GuestReply RunLocally(const base::Context& ctx, const std::string& home, const std::string& command,
                      std::string_view input, int64_t limit) {
  proc::Command cmd;
  cmd.name = "/bin/bash";
  cmd.args = {"--noprofile", "--norc", "-c", command};
  cmd.env = {"HOME=" + home, "TZ=UTC"};
  cmd.in = proc::Input::Data(std::string(input));
  GuestReply reply;
  // Run is given one byte more than the limit, so the check below can tell a full reply of 4194304
  // bytes, which passes, from one of 4194305, which is refused.
  auto out = proc::Run(ctx, std::move(cmd), static_cast<size_t>(limit) + 1);
  if (!out) {
    reply.error = out.error();
    return reply;
  }
  if (out->out.size() > static_cast<size_t>(limit)) {
    reply.error = base::Error::New("guest control response exceeded its limit");
    return reply;
  }
  reply.out = std::move(out->out);
  return reply;
}

// Every word in single quotes, as a guest's shell reads them.
std::string Quote(std::string_view word) {
  // A shell cannot escape a quote inside single quotes, so each one closes the word, adds a
  // double-quoted quote and opens the word again: a'b becomes 'a'"'"'b'. The bootstrap needs this
  // for its own Python literals.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// Builds one day as JSON text. The arguments go in unescaped, so they must hold nothing that JSON
// would escape. Within this namespace the name hides the struct Day.
std::string Day(std::string_view source, std::string_view client = "terminal",
                std::string_view date = "2026-03-04", int64_t input = 5,
                std::string_view model = "m") {
  return std::string(R"({"date":")") + std::string(date) + R"(","model":")" + std::string(model) +
         R"(","source":")" + std::string(source) + R"(","client":")" + std::string(client) +
         R"(","input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,"requests":1})";
}

// Wraps days, a comma-joined list of Day texts, in a reply that CheckSnapshot accepts if the days
// are valid. An empty string gives an empty array, not null.
std::string Snap(const std::string& days, double cutoff = 0) {
  return R"({"version":1,"updated_at":7,"timezone":"UTC","today":"2026-03-04","cutoff":)" +
         json::Value(cutoff).dump() + R"(,"pending":false,"invalid_records":0,"days":[)" + days +
         "]}";
}

class TokenUsageTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = Path("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }

  // Every callback captures the fixture, so the service must not outlive it. Nothing is copied out
  // of the fields until a callback runs.
  Core MakeCore() {
    Core c;
    c.path = Path("token-usage.json");
    c.available = [this] { return available_.load(); };
    c.account_names = [this] {
      std::lock_guard lock(mu_);
      return names_;
    };
    c.wrap_as_work_user = [](const std::string& line) { return line; };
    // The input is recorded before the choice between fake and real run, so the size of inputs_
    // counts the collections that reached the guest.
    c.guest_input = [this](const base::Context& ctx, const std::string& command,
                           std::string_view input, int64_t limit) {
      {
        std::lock_guard lock(mu_);
        inputs_.emplace_back(input);
      }
      if (fake_reply_) return fake_reply_(ctx);
      return RunLocally(ctx, home_, command, input, limit);
    };
    c.access = [this]() -> std::optional<base::Context> {
      if (!open_) return std::nullopt;
      return epoch_;
    };
    c.now_ms = [this] { return now_ms_.load(); };
    return c;
  }

  // The service is built at first use and in place, since its mutex and once_flag can be neither
  // copied nor moved. The counter shows how often the command was made.
  Service& S() {
    if (!service_)
      service_.emplace(MakeCore(), [this] {
        ++commands_made_;
        return CollectorCommand(CollectorProgram(), Quote);
      });
    return *service_;
  }

  web::ResponseRecorder Get() {
    web::Request r;
    r.method = "GET";
    web::ResponseRecorder w;
    S().Get(w, r);
    return w;
  }

  // r.body points at the local b, which therefore has to live until Mutate returns.
  web::ResponseRecorder Post(const std::string& body) {
    web::StringBody b(body);
    web::Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/json");
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    S().Mutate(w, r);
    return w;
  }

  static json::Value Json(const web::ResponseRecorder& w) {
    return json::Value::parse(w.body());
  }

  // Opens the file in append mode, so a second call with the same name adds rows to it. config is
  // relative to the temporary home.
  void Transcript(const std::string& config, const std::string& name, const std::string& text) {
    const std::string dir = home_ + "/" + config + "/projects/p";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::app) << text;
  }

  // One transcript line, ended by a newline. The content text is a marker that the refresh test
  // later looks for in the collector's database.
  static std::string Row(std::string_view id, int in, std::string_view ts = "2026-03-04T12:00:00Z") {
    return std::string(R"({"type":"assistant","timestamp":")") + std::string(ts) +
           R"(","entrypoint":"cli","message":{"id":")" + std::string(id) +
           R"(","model":"claude-x","usage":{"input_tokens":)" + std::to_string(in) +
           R"(,"output_tokens":1},"content":"SECRET-TEXT"}})" + "\n";
  }

  std::string home_;
  std::atomic<bool> available_ = false;
  // This is 2026-03-04T12:00:00.123Z, the moment of Row's default timestamp plus 123 ms; the odd
  // milliseconds show whether the fraction survives in the cutoff.
  std::atomic<int64_t> now_ms_ = 1772625600123;
  bool open_ = true;
  base::Context epoch_ = base::Context::Background();
  std::mutex mu_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> inputs_;
  std::function<GuestReply(const base::Context&)> fake_reply_;
  std::optional<Service> service_;
  std::atomic<int> commands_made_ = 0;
};

// No file means a default State, so days is null and the sources are just the two fixed labels.
TEST_F(TokenUsageTest, WithoutAFileTheViewIsTheDefault) {
  web::ResponseRecorder w = Get();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  json::Value v = Json(w);
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["cutoff"], 0);
  EXPECT_EQ(v["snapshot"]["version"], 0);
  EXPECT_TRUE(v["snapshot"]["days"].is_null());
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["sources"].dump(),
            R"({"default":"默认配置（归属未核验）","unknown":"来源不明（重复历史）"})");
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // The keys follow the order in JsonFields; sorted by name, "available" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "cutoff", "snapshot", "available", "sources"}));
}

// available_ is still false. The refresh gets past the switch, which is on by default, and is
// refused in Collect; the other cases are refused in Mutate itself.
TEST_F(TokenUsageTest, RefusalsWhileTheEnvironmentIsNotReadyWriteNoFile) {
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {R"({"action":"refresh"})", "请先启动环境并完成组件更新，再刷新统计"},
      {R"({"action":"configure"})", "请选择是否启用本地统计"},
      {R"({"action":"configure","enabled":null})", "请选择是否启用本地统计"},
      {R"({"action":"bogus"})", "未知用量统计操作"},
  };
  for (const auto& c : cases) {
    web::ResponseRecorder w = Post(c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.body(), c.text + "\n") << c.body;
    EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  }
  // A request body with an unknown key is refused, and the answer names that key.
  web::ResponseRecorder unknown = Post(R"({"action":"refresh","extra":1})");
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_NE(unknown.body().find("extra"), std::string::npos) << unknown.body();
  struct stat st{};
  EXPECT_NE(::stat(Path("token-usage.json").c_str(), &st), 0);
}

// Runs the real collector program, so it needs bash and python3 on the machine that runs the
// tests.
TEST_F(TokenUsageTest, RefreshRunsTheCompiledInCollectorAndCountsNothingTwice) {
  available_ = true;
  // Both rows share day, model and source, so they should merge into one entry of 10 + 20 = 30
  // input tokens.
  Transcript(".claude", "a.jsonl", Row("r1", 10) + Row("r2", 20));
  Transcript(std::string(".local/share/workbench/claude-accounts/") + kAccount + "/config",
             "b.jsonl", Row("r3", 7));
  // The collector's command is made at the first collection, not before.
  (void)Get();
  EXPECT_EQ(commands_made_.load(), 0);
  web::ResponseRecorder w = Post(R"({"action":"refresh"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Json(w);
  ASSERT_EQ(v["snapshot"]["days"].size(), 2u) << w.body();
  EXPECT_EQ(v["snapshot"]["days"][0]["source"], kAccount);
  EXPECT_EQ(v["snapshot"]["days"][0]["input_tokens"], 7);
  EXPECT_EQ(v["snapshot"]["days"][1]["source"], "default");
  EXPECT_EQ(v["snapshot"]["days"][1]["input_tokens"], 30);
  // account_names has returned nothing so far, so Sources gives this account the label of a
  // removed one.
  EXPECT_EQ(v["sources"][kAccount], "已移除的账号配置");
  EXPECT_EQ(v["available"], true);
  {
    std::lock_guard lock(mu_);
    names_[kAccount] = "工作号";
  }
  // The transcripts are unchanged, so a second scan must give the same days. Only the label
  // differs, as it is worked out for each answer and not stored.
  json::Value again = Json(Post(R"({"action":"refresh"})"));
  EXPECT_EQ(again["snapshot"]["days"], v["snapshot"]["days"]);
  EXPECT_EQ(again["sources"][kAccount], "工作号");
  EXPECT_EQ(commands_made_.load(), 1) << "the command is made once";

  // The stored file: private, its three keys, no transcript text.
  struct stat st{};
  ASSERT_EQ(::stat(Path("token-usage.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::Value file = json::Value::parse(ReadFile(Path("token-usage.json")));
  std::vector<std::string> keys;
  for (auto& [k, _] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "cutoff", "snapshot"}));
  // The collector keeps its own counters under HOME, apart from the state file; the marker from
  // Row must not have reached them.
  const std::string db = ReadFile(home_ + "/.local/share/workbench/token-usage/counters.sqlite3");
  EXPECT_FALSE(db.empty());
  EXPECT_EQ(db.find("SECRET-TEXT"), std::string::npos);
}

TEST_F(TokenUsageTest, ASnapshotIsCheckedWholeBeforeItReplacesTheStoredOne) {
  available_ = true;
  std::string reply = Snap(Day("default"), 5);
  // reply is captured by reference, so assigning to it changes what the next collection receives.
  fake_reply_ = [&reply](const base::Context&) { return GuestReply{reply, {}}; };
  ASSERT_EQ(Post(R"({"action":"refresh"})").status(), 200);
  const std::string stored = ReadFile(Path("token-usage.json"));
  const struct {
    // Each case breaks one rule. The first has a valid day beside one with an unknown client,
    // which shows that one bad day rejects the whole snapshot. "2026-3-04" fails on its length of
    // 9, the model of 129 characters is one over the bound, and the uppercase source is not
    // lowercase hex.
    std::string reply;
    std::string text;
  } cases[] = {
      {Snap(Day("default") + "," + Day("default", "mobile")), "运行入口记录校验失败，已保存的统计仍然保留"},
      {Snap(Day("default", "terminal", "2026-02-30")), "用量记录校验失败，已保存的统计仍然保留"},
      {Snap(Day("default", "terminal", "2026-3-04")), "用量记录校验失败，已保存的统计仍然保留"},
      {Snap(Day("default", "terminal", "2026-03-04", -1)), "用量记录校验失败，已保存的统计仍然保留"},
      {Snap(Day("default", "terminal", "2026-03-04", 1, std::string(129, 'm'))),
       "用量记录校验失败，已保存的统计仍然保留"},
      {Snap(Day("0123456789ABCDEF01234567")), "用量记录校验失败，已保存的统计仍然保留"},
      {Snap(Day("someone")), "用量记录校验失败，已保存的统计仍然保留"},
      {R"({"version":2,"days":[]})", "用量记录格式暂不支持，已保存的统计仍然保留"},
      {R"({"version":1,"days":null})", "用量记录格式暂不支持，已保存的统计仍然保留"},
      {"not json", "暂时无法读取 Claude Code 用量，已保存的统计仍然保留"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    web::ResponseRecorder w = Post(R"({"action":"refresh"})");
    EXPECT_EQ(w.status(), 400) << c.reply;
    EXPECT_EQ(w.body(), c.text + "\n") << c.reply;
    // The file must match byte for byte, so even a rewrite with other content of equal meaning
    // would fail here.
    EXPECT_EQ(ReadFile(Path("token-usage.json")), stored) << c.reply;
  }
  fake_reply_ = [](const base::Context&) {
    return GuestReply{"", base::Error::New("guest control script: exit status 1")};
  };
  EXPECT_EQ(Post(R"({"action":"refresh"})").body(),
            "暂时无法读取 Claude Code 用量，已保存的统计仍然保留\n");
  // An empty client (an older collector) passes; a lower cutoff does not
  // lower the stored one.
  reply = Snap(Day(kAccount, ""), 1);
  fake_reply_ = [&reply](const base::Context&) { return GuestReply{reply, {}}; };
  web::ResponseRecorder ok = Post(R"({"action":"refresh"})");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // The first refresh stored 5 and this reply carries 1; the larger one stays.
  EXPECT_EQ(Json(ok)["cutoff"], 5);
  EXPECT_FALSE(Json(ok)["snapshot"]["days"][0].contains("client"));
}

// available_ is false, so Collect refuses, yet Mutate has already stored the cutoff and the empty
// snapshot. The 400 answer thus reports the collection and not the clear.
TEST_F(TokenUsageTest, ClearStoresItsCutoffEvenWhenTheCollectionCannotRun) {
  web::ResponseRecorder w = Post(R"({"action":"clear"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请先启动环境并完成组件更新，再刷新统计\n");
  json::Value file = json::Value::parse(ReadFile(Path("token-usage.json")));
  EXPECT_DOUBLE_EQ(file["cutoff"].get<double>(), 1772625600.123);
  EXPECT_EQ(file["snapshot"]["version"], 1);
  EXPECT_EQ(file["snapshot"]["days"].dump(), "[]");
  // The next collection sends that cutoff.
  available_ = true;
  // This reply carries cutoff 0, so what the guest is sent can come only from the stored state.
  fake_reply_ = [](const base::Context&) { return GuestReply{Snap(""), {}}; };
  ASSERT_EQ(Post(R"({"action":"refresh"})").status(), 200);
  std::lock_guard lock(mu_);
  ASSERT_FALSE(inputs_.empty());
  json::Value sent = json::Value::parse(inputs_.back());
  EXPECT_DOUBLE_EQ(sent["cutoff"].get<double>(), 1772625600.123);
  EXPECT_EQ(sent["scan"], true);
}

// A clear asks for a snapshot but passes scan as false; a refresh and the watch pass true.
TEST_F(TokenUsageTest, ClearSendsTheCollectorNoScan) {
  available_ = true;
  fake_reply_ = [](const base::Context&) { return GuestReply{Snap(""), {}}; };
  ASSERT_EQ(Post(R"({"action":"clear"})").status(), 200);
  std::lock_guard lock(mu_);
  ASSERT_EQ(inputs_.size(), 1u);
  EXPECT_EQ(json::Value::parse(inputs_[0])["scan"], false);
}

// The empty inputs_ covers three calls: configure does not collect, refresh stops at the switch,
// and the watch returns after loading the state. A clear does not look at the switch.
TEST_F(TokenUsageTest, DisabledStatisticsRefuseRefreshSkipTheWatchAndStillClear) {
  available_ = true;
  fake_reply_ = [](const base::Context&) { return GuestReply{Snap(Day("default")), {}}; };
  web::ResponseRecorder off = Post(R"({"action":"configure","enabled":false})");
  ASSERT_EQ(off.status(), 200) << off.body();
  EXPECT_EQ(Json(off)["enabled"], false);
  EXPECT_EQ(Post(R"({"action":"refresh"})").body(), "本地用量统计已暂停\n");
  S().WatchPass(base::Context::Background(), [] { return false; });
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(inputs_.empty());
  }
  EXPECT_EQ(Post(R"({"action":"clear"})").status(), 200);
}

TEST_F(TokenUsageTest, ADamagedFileIsAnsweredAndKeptByteForByte) {
  // JSON cut off in the middle of a word, so decoding fails.
  const std::string damaged = "{\"enabled\": tru";
  ASSERT_FALSE(platform::WritePrivateFile(Path("token-usage.json"), damaged));
  // available_ is false here, yet the answer is about the damaged file, because Mutate loads the
  // state before it acts.
  for (const std::string& body :
       {std::string(R"({"action":"refresh"})"), std::string(R"({"action":"clear"})"),
        std::string(R"({"action":"configure","enabled":true})")}) {
    web::ResponseRecorder w = Post(body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "本地用量统计格式无效，原文件已保留\n");
  }
  web::ResponseRecorder g = Get();
  EXPECT_EQ(g.status(), 400);
  EXPECT_EQ(g.body(), "本地用量统计格式无效，原文件已保留\n");
  // Without this the pass would return at its first check and never reach the damaged file.
  available_ = true;
  S().WatchPass(base::Context::Background(), [] { return false; });
  EXPECT_EQ(ReadFile(Path("token-usage.json")), damaged);
}

TEST_F(TokenUsageTest, TheWatchSkipsWhileBusyOrLockedAndDropsACollectionCutByALock) {
  available_ = true;
  int runs = 0;
  fake_reply_ = [&runs](const base::Context&) {
    ++runs;
    return GuestReply{Snap(Day("default")), {}};
  };
  // The first three passes each meet one obstacle alone: a running job, a locked account, an
  // environment that is not ready. None may reach the guest.
  S().WatchPass(base::Context::Background(), [] { return true; });
  open_ = false;
  S().WatchPass(base::Context::Background(), [] { return false; });
  EXPECT_EQ(runs, 0);
  available_ = false;
  open_ = true;
  S().WatchPass(base::Context::Background(), [] { return false; });
  EXPECT_EQ(runs, 0);
  struct stat st{};
  EXPECT_NE(::stat(Path("token-usage.json").c_str(), &st), 0);

  // The account locks while the collection runs: nothing is stored.
  available_ = true;
  // lock is the function that ends the epoch, which stands for the account being locked; it is no
  // mutex guard.
  auto [epoch, lock] = base::WithCancel(base::Context::Background());
  epoch_ = epoch;
  fake_reply_ = [&, lock = lock](const base::Context& ctx) {
    ++runs;
    lock();
    // The end of the epoch must reach the collection's own context by the time lock() returns.
    EXPECT_TRUE(ctx.done());
    // The reply is valid, so Collect succeeds and only WatchPass's look at ctx keeps the snapshot
    // from being stored.
    return GuestReply{Snap(Day("default")), {}};
  };
  S().WatchPass(base::Context::Background(), [] { return false; });
  EXPECT_EQ(runs, 1);
  EXPECT_NE(::stat(Path("token-usage.json").c_str(), &st), 0);

  // Open again: the pass stores its snapshot.
  auto [fresh, unused] = base::WithCancel(base::Context::Background());
  // The earlier epoch stays done for good, and WatchPass returns early on such a one, so a fresh
  // one is needed.
  epoch_ = fresh;
  fake_reply_ = [&runs](const base::Context&) {
    ++runs;
    return GuestReply{Snap(Day("default")), {}};
  };
  S().WatchPass(base::Context::Background(), [] { return false; });
  EXPECT_EQ(runs, 2);
  json::Value file = json::Value::parse(ReadFile(Path("token-usage.json")));
  EXPECT_EQ(file["snapshot"]["days"].size(), 1u);
  unused();
}

TEST(TokenUsageSources, AccountNamesAndRemovedAccounts) {
  Snapshot s;
  s.days.emplace();
  // The braces stand without a type name because Day means the helper function here.
  s.days->push_back({.date = "2026-03-04", .model = "m", .source = kAccount});
  s.days->push_back({.date = "2026-03-04", .model = "m", .source = "bbbbbbbbbbbbbbbbbbbbbbbb"});
  const auto out = Sources({{kAccount, "独立配置 012345"}}, s);
  EXPECT_EQ(out.at(kAccount), "独立配置 012345");
  EXPECT_EQ(out.at("bbbbbbbbbbbbbbbbbbbbbbbb"), "已移除的账号配置");
  // Four labels: default, unknown, the named account and the removed one.
  EXPECT_EQ(out.size(), 4u);
}

// Python's base64.b85decode reads back what CliTransport85 writes.
TEST(CliTransport85, PythonDecodesEveryLength) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  // Base85 turns 4 bytes into 5 characters, so lengths 0 to 9 meet each remainder of 4 at least
  // twice, and the empty input as well.
  for (size_t n = 0; n <= 9; ++n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  std::string large(300000, '\0');
  for (char& c : large) c = static_cast<char>(rng());
  inputs.push_back(large);
  for (const std::string& in : inputs) {
    proc::Command cmd;
    cmd.name = "python3";
    cmd.args = {"-I", "-c",
                "import base64,sys;sys.stdout.buffer.write(base64.b85decode(sys.stdin.read()))"};
    // The text goes through standard input because the large case makes 375000 characters, more
    // than Linux allows in a single argument.
    cmd.in = proc::Input::Data(base::CliTransport85(in));
    // The 16 spare bytes leave room for surplus output, which then shows up as a mismatch.
    auto out = proc::Run(base::Context::Background(), std::move(cmd), in.size() + 16);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, in) << in.size();
  }
}

// The command is "exec" and four quoted words whose program decodes to the
// collector's text.
TEST(CollectorCommand, DecodesToTheProgramInAnIsolatedInterpreter) {
  // The program echoes its standard input, which proves that input given to bash passes through
  // exec and the bootstrap to the program, the way a collection's request does.
  const std::string program = "import sys\nsys.stdout.write('it ran: ' + sys.stdin.read())\n";
  auto command = CollectorCommand(program, Quote);
  ASSERT_TRUE(command);
  // The expected text stops before the bootstrap's first inner quote, which Quote would have
  // rewritten.
  EXPECT_TRUE(command->starts_with("exec 'python3' '-I' '-c' 'import base64,gzip;exec(compile(")) << *command;
  proc::Command cmd;
  cmd.name = "/bin/bash";
  cmd.args = {"--noprofile", "--norc", "-c", *command};
  cmd.in = proc::Input::Data("hello");
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "it ran: hello");
  EXPECT_TRUE(CollectorProgram().starts_with(
      "\"\"\"Read local Claude Code usage; persist counters, never transcript content.\"\"\""));
}

}  // namespace
}  // namespace tolv::accounts::tokenusage
