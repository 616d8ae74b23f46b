/*
 * Drives the cache routes with an environment made of lambdas, then runs the guest script through
 * a real bash. RoutesTest lets a test set the reply, failure, readiness or clock as plain fields,
 * send a body with Call and read the status and text, while requests_ records what reached
 * execute. The lambdas read those fields at call time, so a change takes effect on the next
 * request. Expected texts are written out in full and not taken from the code's constants, so a
 * changed wording fails a test; in a response body they end with a newline.
 */
#include "internal/guest/cachemaint/cachemaint.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::guest::cachemaint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kFp = std::string(64, 'f');

// Item 0 is ready and the only one with a fingerprint, item 1 is blocked and the rest are absent,
// so cli-0 is the one item a clean can select. The key "extra" is there to be dropped by the
// service.
std::string InventoryReply(const std::string& scope = std::string(64, 'a'), int items = 3) {
  std::string out = R"({"version":1,"scope":")" + scope + R"(","platform":"linux","items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) out += ",";
    const std::string state = i == 0 ? "ready" : i == 1 ? "blocked" : "absent";
    out += R"({"id":"cli-)" + std::to_string(i) + R"(","title":"t","location":"~/x","bytes":1,)" +
           R"("files":1,"state":")" + state + R"(","reason":"r")";
    if (i == 0) out += R"(,"fingerprint":")" + kFp + "\"";
    out += "}";
  }
  out += R"(],"protected":[{"title":"p","present":1,"unknown":0}],"batches":[],"notice":"n","extra":1})";
  return out;
}

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    Env env;
    // Each free mutex is held by pointer, so it keeps its address when the vector grows; a lock
    // given out earlier still refers to it.
    env.try_operation = [this] {
      return std::unique_lock(shared_op_ ? op_ : *fresh_op_.emplace_back(std::make_unique<std::mutex>()),
                              std::try_to_lock);
    };
    env.run = [this] { return std::pair{run_, ready_}; };
    env.execute = [this](const base::Context&, const ProgramRequest& req) -> base::Result<std::string> {
      requests_.push_back(req);
      // entered_ tells the test that the request has arrived here, which means that it holds both
      // locks. It then waits until the test clears hold_.
      if (hold_) {
        entered_ = true;
        while (hold_) std::this_thread::sleep_for(1ms);
      }
      if (!fail_.empty()) return base::Fail(fail_);
      return reply_;
    };
    env.now = [this] { return now_; };
    m_ = std::make_shared<cacheMaintenance>(std::move(env));
  }

  // Calls the action directly, without routing. The body object is on this stack frame and the
  // request only points to it, which is enough because the action finishes before Call returns.
  web::ResponseRecorder Call(std::string_view action, const std::string& body) {
    web::StringBody b(body);
    web::Request r;
    r.method = "POST";
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    r.header.Set("Content-Type", "application/json");
    web::ResponseRecorder w;
    m_->cacheMaintenanceAction(w, r, action);
    return w;
  }

  // An inventory, giving its plan id.
  std::string Inventory() {
    // Replaces reply_, so a test that needs another reply must set it after calling Inventory.
    reply_ = InventoryReply();
    auto w = Call("inspect", "{}");
    EXPECT_EQ(w.status(), 200) << w.body();
    auto v = json::Parse(w.body());
    return v && v->is_object() ? v->value("plan_id", "") : "";
  }

  std::mutex op_;
  // Whether requests share op_ (the service's one lock) or each gets a
  // free one, so that the cache lock itself can be seen busy.
  std::atomic<bool> shared_op_{true};
  std::vector<std::unique_ptr<std::mutex>> fresh_op_;
  std::string run_ = "instance-1";
  bool ready_ = true;
  std::string reply_;
  std::string fail_;
  // Atomic because the busy test changes and reads them from two threads.
  std::atomic<bool> hold_{false}, entered_{false};
  // The clock stands still unless a test moves it, so in the route tests a stored plan has age 0.
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::vector<ProgramRequest> requests_;
  // Declared last and so destroyed first among the members, before the fields its lambdas refer
  // to.
  std::shared_ptr<cacheMaintenance> m_;
};

TEST_F(RoutesTest, BadBodiesAreOneText) {
  // In turn: an unknown key, a second JSON value, a value that is no object, no JSON at all, and a
  // body that is too long. The last has 16,384 letters and 14 bytes of JSON around them, 16,398 in
  // all.
  for (const std::string body :
       {std::string(R"({"plan_id":"x","other":1})"), std::string(R"({"plan_id":"x"} {})"),
        std::string("[1]"), std::string("not json"),
        R"({"plan_id":")" + std::string(16 * 1024, 'x') + R"("})"}) {
    auto w = Call("inspect", body);
    EXPECT_EQ(w.status(), 400) << body.substr(0, 40);
    EXPECT_EQ(w.body(), "缓存操作请求无效\n") << body.substr(0, 40);
  }
  EXPECT_TRUE(requests_.empty());
  // Exactly at the limit is read.
  std::string at_limit = R"({"batch":")";
  // The 2 stands for the closing quote and brace. After the 10 bytes of the opening, 16,372
  // letters bring the body to exactly 16,384 bytes. Being told about the batch shows that the body
  // itself was accepted.
  at_limit += std::string(kMaxBody - at_limit.size() - 2, 'b') + "\"}";
  ASSERT_EQ(at_limit.size(), static_cast<size_t>(kMaxBody));
  EXPECT_EQ(Call("restore", at_limit).body(), "恢复批次无效\n");
}

TEST_F(RoutesTest, BusyAndNotReadyInTheirOrder) {
  {
    std::lock_guard held(op_);
    auto w = Call("inspect", "{}");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "环境正在执行其他操作，请稍后重试\n");
  }
  // A bad body is told before the lock.
  {
    std::lock_guard held(op_);
    EXPECT_EQ(Call("inspect", "{,").status(), 400);
  }
  // Set before the thread starts, so the first request is sure to stop inside execute. Waiting for
  // entered_ keeps the second request from getting there first.
  hold_ = true;
  reply_ = InventoryReply();
  std::thread first([&] { (void)Call("inspect", "{}"); });
  while (!entered_) std::this_thread::sleep_for(1ms);
  // A request running holds the operation lock, so a second one finds that
  // busy first.
  auto op_busy = Call("inspect", "{}");
  EXPECT_EQ(op_busy.body(), "环境正在执行其他操作，请稍后重试\n");
  // Past a free operation lock, the cache lock answers.
  shared_op_ = false;
  // This request gets a mutex of its own as operation lock, passes that step and meets mu_, still
  // held by the first one.
  auto w = Call("inspect", "{}");
  // Must come before join, which would otherwise wait forever for the held request.
  hold_ = false;
  first.join();
  shared_op_ = true;
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "缓存维护正在进行，请稍后重试\n");
  // Only the first request was recorded; both refused ones stopped before execute.
  EXPECT_EQ(requests_.size(), 1u);

  ready_ = false;
  // The batch "bad" is malformed as well, yet the answer is about readiness, which shows that the
  // run state is checked before the batch.
  for (const auto& [action, body] :
       {std::pair<const char*, const char*>{"inspect", "{}"}, {"restore", R"({"batch":"bad"})"}}) {
    auto nr = Call(action, body);
    EXPECT_EQ(nr.status(), 409) << action;
    EXPECT_EQ(nr.body(), "请先启动当前环境；缓存维护只处理该环境内的数据\n") << action;
  }
}

TEST_F(RoutesTest, InventoryGetsAPlanIdAndPassesProtectedThrough) {
  reply_ = InventoryReply();
  auto w = Call("inspect", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
  auto v = json::Parse(w.body());
  ASSERT_TRUE(v);
  const std::string plan = v->value("plan_id", "");
  EXPECT_EQ(plan.size(), 64u);
  // The same value (the codec writes a value's keys in its own order).
  EXPECT_EQ(nlohmann::json((*v)["protected"]),
            nlohmann::json::parse(R"([{"title":"p","present":1,"unknown":0}])"));
  // The reply is decoded into cacheInventory and encoded again, so a key without a field there
  // disappears.
  EXPECT_FALSE(v->contains("extra"));
  EXPECT_EQ(requests_.back(), ProgramRequest{.action = "inspect"});
  // Keys in their order.
  std::vector<std::string> keys;
  // The expected order is that of the fields in JsonFields, with plan_id at the end.
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "scope", "platform", "items", "protected",
                                            "batches", "notice", "plan_id"}));
  // The second inventory has the same program reply, so only the id the service adds can differ.
  EXPECT_NE(Inventory(), plan) << "every inventory gets a fresh plan id";
}

TEST_F(RoutesTest, BadProgramReplies) {
  struct Case {
    std::string reply;
    int status;
    std::string text;
  };
  // The first three fail on the head of the reply (no JSON, version 2, an error text) and give
  // 409. The others pass the head and fail as an inventory with 400: an empty scope, 111 items
  // where 110 are allowed, and items that are not a list.
  const Case cases[] = {
      {"not json", 409, "缓存状态已变化或无法完整核对，请重新盘点；已有数据与恢复副本均保留\n"},
      {R"({"version":2})", 409, "缓存状态已变化或无法完整核对，请重新盘点；已有数据与恢复副本均保留\n"},
      {R"({"version":1,"error":"operation_refused","message":"m"})", 409,
       "缓存状态已变化或无法完整核对，请重新盘点；已有数据与恢复副本均保留\n"},
      {InventoryReply(""), 400, "缓存盘点返回无效结果\n"},
      {InventoryReply(std::string(64, 'a'), 111), 400, "缓存盘点返回无效结果\n"},
      {R"({"version":1,"scope":"s","items":"x"})", 400, "缓存盘点返回无效结果\n"},
  };
  for (const auto& c : cases) {
    reply_ = c.reply;
    auto w = Call("inspect", "{}");
    EXPECT_EQ(w.status(), c.status) << c.reply.substr(0, 60);
    EXPECT_EQ(w.body(), c.text) << c.reply.substr(0, 60);
  }
  reply_ = InventoryReply(std::string(64, 'a'), 110);
  EXPECT_EQ(Call("inspect", "{}").status(), 200) << "110 items are allowed";

  // The failure of the run itself is not shown to the client, which gets only the general text.
  fail_ = "ssh: connection lost";
  auto w = Call("inspect", "{}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "缓存操作未返回完整结果，请重新盘点；原数据与恢复副本均保留\n");
}

TEST_F(RoutesTest, CleanUsesThePlanOnceAndPassesTheReplyThrough) {
  const std::string plan = Inventory();
  const std::string clean_reply =
      R"({"version":1,"batch":")" + std::string(32, 'c') + R"(","status":"complete","outcomes":[]})";
  // Set after Inventory, which puts its own reply in this field.
  reply_ = clean_reply;
  auto w = Call("clean", R"({"plan_id":")" + plan + R"(","items":["cli-0"]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), clean_reply);
  // The body named only the plan and the id; scope and fingerprint were filled in from the stored
  // plan.
  EXPECT_EQ(requests_.back(), (ProgramRequest{.action = "clean",
                                              .scope = std::string(64, 'a'),
                                              .items = {{"cli-0", kFp}}}));
  // The plan served its clean.
  auto again = Call("clean", R"({"plan_id":")" + plan + R"(","items":["cli-0"]})");
  // Neither the clock nor the run has changed since the first clean, so the used-up plan is the
  // only reason for this refusal.
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.body(), "清理预览已失效，请重新盘点并选择缓存\n");
}

TEST_F(RoutesTest, RestoreChecksTheBatch) {
  // One character short, one too many, an upper-case digit, a letter past f, and nothing at all.
  for (const std::string batch : {std::string(31, 'a'), std::string(33, 'a'),
                                  std::string(31, 'a') + "A", std::string(31, 'a') + "g", std::string()}) {
    auto w = Call("restore", R"({"batch":")" + batch + "\"}");
    EXPECT_EQ(w.status(), 400) << batch;
    EXPECT_EQ(w.body(), "恢复批次无效\n");
  }
  const std::string plan = Inventory();
  reply_ = R"({"version":1,"status":"complete","outcomes":[]})";
  const std::string batch = "0123456789abcdef0123456789abcdef";
  auto w = Call("restore", R"({"batch":")" + batch + "\"}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(requests_.back(), (ProgramRequest{.action = "restore", .batch = batch}));
  // cli-0 was ready in that inventory and the plan is still young, so the refusal comes from the
  // restore.
  EXPECT_EQ(Call("clean", R"({"plan_id":")" + plan + R"(","items":["cli-0"]})").status(), 409)
      << "a restore forgets the plan";
}

// Calls selection directly with its own run and time, so no lock, body or program reply plays a
// part.
TEST_F(RoutesTest, SelectionTable) {
  cacheInventory inv;
  inv.scope = "scope";
  inv.plan_id = "plan";
  // Five items are the measure for the "too many" case: its six ids fail the count and give the
  // stale text although they also repeat. The two equal ids of "repeated" pass the count and are
  // refused in the loop.
  inv.items = {{"a", "", "", 0, 0, "ready", "", "fa"},
               {"b", "", "", 0, 0, "ready", "", "fb"},
               {"absent", "", "", 0, 0, "absent", "", ""},
               {"blocked", "", "", 0, 0, "blocked", "", ""},
               {"nofp", "", "", 0, 0, "ready", "", ""}};
  m_->StorePlan(inv, "run", now_);
  const std::string stale = "清理预览已失效，请重新盘点并选择缓存";
  const std::string foreign = "缓存选择不属于当前可清理清单，请重新盘点";
  struct Case {
    const char* name;
    std::string plan;
    std::vector<std::string> ids;
    std::string run;
    std::chrono::seconds age;
    std::string error;  // "" for success
  };
  // The first case is exactly 600 s old, the last age that passes, and names b before a to show
  // that the order of the ids is kept.
  const Case cases[] = {
      {"ok", "plan", {"b", "a"}, "run", 600s, ""},
      {"601 s old", "plan", {"a"}, "run", 601s, stale},
      {"other run", "plan", {"a"}, "run2", 0s, stale},
      {"empty plan id", "", {"a"}, "run", 0s, stale},
      {"other plan id", "plan2", {"a"}, "run", 0s, stale},
      {"empty selection", "plan", {}, "run", 0s, stale},
      {"too many", "plan", {"a", "b", "a", "b", "a", "b"}, "run", 0s, stale},
      {"absent", "plan", {"absent"}, "run", 0s, foreign},
      {"blocked", "plan", {"blocked"}, "run", 0s, foreign},
      {"no fingerprint", "plan", {"nofp"}, "run", 0s, foreign},
      {"unknown", "plan", {"zzz"}, "run", 0s, foreign},
      {"repeated", "plan", {"a", "a"}, "run", 0s, foreign},
  };
  for (const auto& c : cases) {
    // selection only reads the plan, so all cases can share the one stored above, even after the
    // case that succeeds.
    auto got = m_->selection(c.plan, c.ids, c.run, now_ + c.age);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, (ProgramRequest{.action = "clean", .scope = "scope",
                                      .items = {{"b", "fb"}, {"a", "fa"}}}));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // The plan is kept by a refused selection.
  EXPECT_TRUE(m_->selection("plan", {"a"}, "run", now_));
}

TEST(ProgramRequest, EncodedCompactWithSortedKeys) {
  // Whole texts are compared, so spaces, key order and members an action does not use would all
  // fail here.
  EXPECT_EQ(EncodeProgramRequest({.action = "inspect"}), R"({"action":"inspect"})");
  EXPECT_EQ(EncodeProgramRequest({.action = "restore", .batch = "b"}),
            R"({"action":"restore","batch":"b"})");
  EXPECT_EQ(EncodeProgramRequest({.action = "clean", .scope = "s", .items = {{"i", "f"}, {"j", "g"}}}),
            R"({"action":"clean","items":[{"fingerprint":"f","id":"i"},{"fingerprint":"g","id":"j"}],"scope":"s"})");
}

TEST(Routes, RegisteredInTheirOrder) {
  // An empty Env is enough, since building the routes calls none of its functions.
  auto routes = Routes(std::make_shared<cacheMaintenance>(Env{}));
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].first, "POST /api/environment/cache/inventory");
  EXPECT_EQ(routes[1].first, "POST /api/environment/cache/clean");
  EXPECT_EQ(routes[2].first, "POST /api/environment/cache/restore");
}

// The request reaches the program byte for byte: the here-document's marker
// is quoted, so the guest's shell expands nothing in it.
TEST(RunCacheMaintenance, RequestIsNeverExpandedByTheShell) {
  platform::testing::TempDir temp("tolv-cachemaint");
  ASSERT_TRUE(temp);
  const std::string bin = temp.path() + "/bin";
  ::mkdir(bin.c_str(), 0755);
  {
    // A sudo stand-in: records its arguments' count and its input.
    std::ofstream f(bin + "/sudo");
    // The script writes its argument count and standard input to files and prints a small reply.
    // It never starts Python, so the test covers the quoting and not the cache program.
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" > '" << temp.path() << "/argc'\ncat > '" << temp.path()
      << "/input'\necho '{\"version\":1}'\n";
  }
  ::chmod((bin + "/sudo").c_str(), 0755);
  // The scope mixes a command substitution, backticks, a variable and both kinds of quotes. If a
  // shell expanded it, the touch would leave a file named pwned behind.
  const ProgramRequest request{.action = "clean",
                               .scope = "$(touch " + temp.path() + "/pwned) `id` $HOME '\"",
                               .items = {{"$HOME", "${PATH}"}}};
  auto guest = [&](const base::Context& ctx, const std::string& script) -> base::Result<std::string> {
    proc::Command cmd;
    cmd.name = "/bin/bash";
    cmd.args = {"-c", script};
    // The test's directory comes first, so the script's sudo is found there; /usr/bin and /bin
    // still supply cat.
    cmd.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    auto out = proc::Run(ctx, std::move(cmd));
    if (!out) return base::Fail(out.error());
    return out->out;
  };
  auto reply = runCacheMaintenance(base::Context::Background(), request, temp.path(), guest);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "{\"version\":1}\n");
  std::ifstream in(temp.path() + "/input");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The extra newline is the one before the closing marker, which belongs to the here-document's
  // text.
  EXPECT_EQ(got, EncodeProgramRequest(request) + "\n");
  std::ifstream argc(temp.path() + "/argc");
  std::string n;
  argc >> n;
  // Program text holding spaces and newlines still has to arrive as one argument; split into
  // words, it would raise the count.
  EXPECT_EQ(n, "5") << "-n /usr/bin/python3 -I -c <program>";
  struct stat st;
  // stat fails when the file does not exist, so a nonzero result means the touch never ran.
  EXPECT_NE(::stat((temp.path() + "/pwned").c_str(), &st), 0);
}

TEST(RunCacheMaintenance, ProfileReadErrorIsReturned) {
  platform::testing::TempDir temp("tolv-cachemaint");
  ASSERT_TRUE(temp);
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before it is read.
  std::ofstream(temp.path() + "/guest-profile.json") << "{broken";
  bool ran = false;
  auto reply = runCacheMaintenance(
      base::Context::Background(), {.action = "inspect"}, temp.path(),
      [&](const base::Context&, const std::string&) -> base::Result<std::string> {
        ran = true;
        return std::string();
      });
  EXPECT_FALSE(reply);
  // The error comes from reading the profile, before any script is handed to the guest.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tolv::guest::cachemaint
