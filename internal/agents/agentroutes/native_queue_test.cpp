/*
 * Calls the handlers of NativeQueue directly, with requests built in memory and replies kept by a
 * recorder, so no server or router takes part. The queue's environment callbacks read fields of
 * the fixture, which lets a test change the current connection, the valid tickets, the clock or
 * the service lifetime by touching a member. The usual path is a submission, a window proof bought
 * with a ticket, a claim, an answer and a read of the item. Expiry is tested by moving the
 * fixture's clock; real threads and sleeps serve only the claims that wait.
 */
#include "internal/agents/agentroutes/native_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::agents::agentroutes {
namespace {

using njson = nlohmann::json;
using namespace std::chrono_literals;

// A recorded reply. text() cuts the body at its first newline and returns all of it when there is
// none. value() throws when the body is not JSON, as with the plain refusal texts, so it suits
// only replies expected to succeed.
struct Call {
  int status = 0;
  std::string body;
  njson value() const { return njson::parse(body); }
  std::string text() const { return body.substr(0, body.find('\n')); }
};

// The callbacks capture this, and queue_ is the last member, so it is destroyed before the fields
// that they read.
class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    NativeEnv env;
    env.trusted_view = [this](const web::Request& r) {
      // Both the fixture's flag and the request's own header must agree. Req sets the header to 1,
      // and a helper called with trusted = false overwrites it with 0 for that one request.
      return trusted_ && r.header.Get("X-Test-Trusted") == "1";
    };
    // erase returns how many entries it removed: 1 the first time a ticket is shown, 0 for an
    // unknown or already spent one.
    env.redeem_ticket = [this](const std::string& t) { return tickets_.erase(t) == 1; };
    env.current_connection = [this] { return current_; };
    env.request_connection = [](const web::Request& r) { return r.header.Get("X-Tolv-Connection"); };
    env.lifetime = [this] { return life_.first; };
    env.now = [this] { return now_; };
    queue_ = std::make_unique<NativeQueue>(std::move(env));
  }

  // An empty body leaves r.body, the length and the content type at their defaults.
  web::Request Req(std::string method, std::string path, std::string body = "",
                   std::string query = "") {
    web::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    if (!body.empty()) {
      // The request holds only a raw pointer to its body. bodies_ owns the object until the test
      // ends, and the unique_ptr keeps its address fixed when the vector grows.
      bodies_.push_back(std::make_unique<web::StringBody>(body));
      r.body = bodies_.back().get();
      r.content_length = static_cast<int64_t>(body.size());
      r.header.Set("Content-Type", "application/json");
    }
    r.header.Set("X-Test-Trusted", "1");
    return r;
  }

  template <class F>
  Call Run(F&& handler, web::Request& r) {
    web::ResponseRecorder w;
    handler(w, r);
    return Call{w.status(), w.body()};
  }

  Call Submit(std::string body, bool trusted = true) {
    web::Request r = Req("POST", "/api/agent/native", std::move(body));
    if (!trusted) r.header.Set("X-Test-Trusted", "0");
    return Run([&](auto& w, auto& rq) { queue_->Submit(w, rq); }, r);
  }
  Call SubmitAction(std::string connection = "local") {
    // The connection is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    // The extra key x shows that the request comes back whole, not just its action.
    return Submit(R"({"request":{"action":"pickFile","x":1},"connection_id":")" + connection +
                  "\"}");
  }

  // Each call makes and spends a ticket of its own, so a test can hold several live proofs at
  // once. The check is EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string Window() {
    std::string ticket = "ticket-" + std::to_string(next_ticket_++);
    tickets_.insert(ticket);
    web::Request r = Req("POST", "/api/agent/native/window", R"({"ticket":")" + ticket + "\"}");
    Call c = Run([&](auto& w, auto& rq) { queue_->RegisterWindow(w, rq); }, r);
    EXPECT_EQ(c.status, 200) << c.body;
    return c.value()["window_proof"];
  }

  Call Claim(const std::string& proof, std::string query = "consumer=window",
             std::string connection = "local") {
    web::Request r = Req("GET", "/api/agent/native", "", std::move(query));
    // An empty proof means that the header is absent, not that it is sent with an empty value.
    if (!proof.empty()) r.header.Set(std::string(kWindowHeader), proof);
    r.header.Set("X-Tolv-Connection", connection);
    return Run([&](auto& w, auto& rq) { queue_->Claim(w, rq); }, r);
  }

  Call Read(const std::string& id, bool trusted = true) {
    web::Request r = Req("GET", "/api/agent/native/" + id);
    // No router parses the path here, so the id that the handler looks up has to be set by hand.
    r.SetPathValue("id", id);
    if (!trusted) r.header.Set("X-Test-Trusted", "0");
    return Run([&](auto& w, auto& rq) { queue_->Read(w, rq); }, r);
  }

  Call Complete(const std::string& proof, const std::string& id, std::string body) {
    web::Request r = Req("POST", "/api/agent/native/" + id + "/complete", std::move(body));
    r.SetPathValue("id", id);
    if (!proof.empty()) r.header.Set(std::string(kWindowHeader), proof);
    return Run([&](auto& w, auto& rq) { queue_->Complete(w, rq); }, r);
  }

  bool trusted_ = true;
  std::string current_ = "local";
  std::set<std::string> tickets_;
  int next_ticket_ = 0;
  // A fixed start keeps the results independent of the machine's clock. The field is a plain value
  // that the queue reads from whichever thread calls it, so do not move it while a claimer thread
  // is running.
  TimePoint now_ = TimePoint(std::chrono::hours(500000));
  // The queue is given first as its lifetime; calling second ends that lifetime.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());
  std::vector<std::unique_ptr<web::StringBody>> bodies_;
  std::unique_ptr<NativeQueue> queue_;
};

// Each body breaks one rule. A request that is missing, null or not an object gets the combined
// message, while an object without a string action gets its own. The last body is well formed but
// names remote-1 while current_ is local, hence 409 and not 400.
TEST_F(QueueTest, SubmitRefusals) {
  Call c = Submit(R"({"request":{"action":"a"},"connection_id":"local"})", false);
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.text(), "Native submission requires the local launcher");
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  for (const Case& k :
       {Case{R"({"request":{},"connection_id":"local"})", 400, "Native action required"},
        Case{R"({"request":{"action":5},"connection_id":"local"})", 400, "Native action required"},
        Case{R"({"request":null,"connection_id":"local"})", 400,
             "Native request and explicit connection_id required"},
        Case{R"({"request":"x","connection_id":"local"})", 400,
             "Native request and explicit connection_id required"},
        Case{R"({"connection_id":"local"})", 400,
             "Native request and explicit connection_id required"},
        Case{R"({"request":{"action":"a"},"connection_id":""})", 400,
             "Native request and explicit connection_id required"},
        Case{R"({"request":{"action":"a"},"connection_id":"remote-1"})", 409,
             "Connection changed"}}) {
    Call got = Submit(k.body);
    EXPECT_EQ(got.status, k.status) << k.body;
    EXPECT_EQ(got.text(), k.text) << k.body;
  }
}

// Compares the raw text because the order of the keys is part of what is checked; a parsed njson
// object sorts its keys and would hide a change.
TEST_F(QueueTest, SubmitAnswersThePendingItemInOrder) {
  Call c = SubmitAction();
  ASSERT_EQ(c.status, 202) << c.body;
  std::string id = c.value()["id"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.text(), "{\"id\":\"" + id +
                          "\",\"connection_id\":\"local\",\"request\":{\"action\":\"pickFile\","
                          "\"x\":1},\"status\":\"pending\"}");
}

TEST_F(QueueTest, WindowTicketsAreOneTime) {
  tickets_.insert("t1");
  web::Request r = Req("POST", "/api/agent/native/window", R"({"ticket":"t1"})");
  Call first = Run([&](auto& w, auto& rq) { queue_->RegisterWindow(w, rq); }, r);
  ASSERT_EQ(first.status, 200);
  std::string proof = first.value()["window_proof"];
  EXPECT_EQ(proof.size(), 64u);
  web::Request again = Req("POST", "/api/agent/native/window", R"({"ticket":"t1"})");
  Call second = Run([&](auto& w, auto& rq) { queue_->RegisterWindow(w, rq); }, again);
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.text(), "A fresh native launch ticket is required");
}

// The first call has neither a proof nor the right consumer, so its 403 shows which check runs
// first. With nothing to claim, the answer is a 200 with an empty object, not an error.
TEST_F(QueueTest, ClaimChecksProofBeforeConsumer) {
  Call none = Claim("", "consumer=other");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.text(), "Native window proof required");
  std::string proof = Window();
  Call bad = Claim(proof, "consumer=other");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.text(), "Window consumer required");
  Call empty = Claim(proof);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.text(), "{}");
}

TEST_F(QueueTest, ClaimSeesOnlyItsConnection) {
  // Must come before the submission, which is refused with 409 for any connection other than the
  // current one.
  current_ = "remote-1";
  std::string id = SubmitAction("remote-1").value()["id"];
  std::string proof = Window();
  // The claim goes by the connection its own request names: asking for local finds nothing,
  // although the service's current connection is remote-1.
  EXPECT_EQ(Claim(proof, "consumer=window", "local").text(), "{}");
  Call got = Claim(proof, "consumer=window", "remote-1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.value()["id"], id);
  EXPECT_EQ(got.value()["status"], "running");
  // The item is now running: nobody claims it again.
  EXPECT_EQ(Claim(proof, "consumer=window", "remote-1").text(), "{}");
}

// A wait that is zero, negative, not a number or absent means no waiting. The one-second bound
// only has to tell an immediate answer from a wait, so it leaves room for a slow machine.
TEST_F(QueueTest, ClaimWithoutPositiveWaitAnswersAtOnce) {
  std::string proof = Window();
  for (const char* q : {"consumer=window&wait=0", "consumer=window&wait=-3",
                        "consumer=window&wait=abc", "consumer=window"}) {
    auto start = std::chrono::steady_clock::now();
    Call c = Claim(proof, q);
    EXPECT_EQ(c.text(), "{}") << q;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << q;
  }
}

TEST_F(QueueTest, SubmissionWakesAWaitingClaimer) {
  std::string proof = Window();
  Call got;
  std::atomic<bool> done{false};
  std::thread claimer([&] {
    // 600 is far above kMaxClaimWaitSeconds, yet it is taken as a wait and not refused.
    got = Claim(proof, "consumer=window&wait=600");
    done = true;
  });
  // Gives the thread time to start waiting. A claim that began after the submission would find the
  // item on its own and would not need the wake-up. done is atomic because it is read while the
  // thread runs; got is read only after the join.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  std::string id = SubmitAction().value()["id"];
  claimer.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.value()["id"], id);
}

// When the service ends, the waiting client still gets a reply, the same empty object as when
// there is nothing to claim. Compare the next test, where the client itself has gone.
TEST_F(QueueTest, LifetimeEndsAWaitingClaim) {
  std::string proof = Window();
  Call got;
  std::thread claimer([&] { got = Claim(proof, "consumer=window&wait=20"); });
  std::this_thread::sleep_for(100ms);
  life_.second();
  claimer.join();
  EXPECT_EQ(got.text(), "{}");
}

// Builds the request by hand because it needs its own context, and keeps the recorder to see that
// not even a header was written.
TEST_F(QueueTest, AbandonedClaimGetsNoAnswer) {
  std::string proof = Window();
  web::Request r = Req("GET", "/api/agent/native", "", "consumer=window&wait=20");
  r.header.Set(std::string(kWindowHeader), proof);
  r.header.Set("X-Tolv-Connection", "local");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r.ctx = ctx;
  web::ResponseRecorder w;
  std::thread claimer([&] { queue_->Claim(w, r); });
  std::this_thread::sleep_for(100ms);
  cancel();
  claimer.join();
  EXPECT_FALSE(w.wrote_header());
  EXPECT_TRUE(w.body().empty());
}

TEST_F(QueueTest, AnswerAndRead) {
  std::string id = SubmitAction().value()["id"];
  std::string proof = Window();
  // A valid proof is not enough: a pending item cannot be answered until a claim has set it
  // running.
  Call early = Complete(proof, id, R"({"result":{"path":"/x"}})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.text(), "Native request was not claimed");
  ASSERT_EQ(Claim(proof).value()["id"], id);
  Call done = Complete(proof, id, R"({"result":{"path":"/x"}})");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.text(), "{\"ok\":true}");
  // A repeated answer is acknowledged but changes nothing. The read below still shows completed
  // with the first result and no error. It also shows that a finished item is sent without its
  // request.
  Call again = Complete(proof, id, R"({"error":"second"})");
  EXPECT_EQ(again.text(), "{\"ok\":true}");
  Call read = Read(id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.text(),
            "{\"id\":\"" + id + "\",\"connection_id\":\"local\",\"status\":\"completed\","
                                "\"result\":{\"path\":\"/x\"}}");
  Call untrusted = Read(id, false);
  EXPECT_EQ(untrusted.status, 403);
  EXPECT_EQ(untrusted.text(), "Native results require the local launcher");
}

// The id is looked up before the trusted view is checked, so an untrusted read of an unknown id
// gives 410, while one of a known id gives 403. For an answer, a missing proof gives 403 even
// though the id exists.
TEST_F(QueueTest, FailedAnswerAndUnknownItems) {
  std::string id = SubmitAction().value()["id"];
  std::string proof = Window();
  Claim(proof);
  EXPECT_EQ(Complete(proof, id, R"({"error":"cancelled by user"})").status, 200);
  EXPECT_EQ(Read(id).value()["status"], "failed");
  EXPECT_EQ(Read(id).value()["error"], "cancelled by user");
  // Unknown ids answer 410, also without the trusted view.
  Call unknown = Read("0123456789abcdef01234567", false);
  EXPECT_EQ(unknown.status, 410);
  EXPECT_EQ(unknown.text(), "Native request unavailable; inspect state before repeating it");
  EXPECT_EQ(Complete(proof, "nope", "{}").status, 410);
  EXPECT_EQ(Complete("", id, "{}").status, 403);
}

// Both limits are exclusive: an item is still pending at exactly 120 seconds and failed at 121,
// still running at 600 seconds after its claim and failed at 601. The read itself applies the
// expiry. The claim in the second half returns the new item, so the failed one ahead of it is
// passed over.
TEST_F(QueueTest, UnclaimedAndClaimedItemsExpire) {
  std::string lost = SubmitAction().value()["id"];
  now_ += 120s;
  EXPECT_EQ(Read(lost).value()["status"], "pending");
  now_ += 1s;
  njson v = Read(lost).value();
  EXPECT_EQ(v["status"], "failed");
  EXPECT_EQ(v["error"], "Desktop did not claim this request in time. No native action was executed.");
  EXPECT_FALSE(v.contains("request"));

  std::string id = SubmitAction().value()["id"];
  std::string proof = Window();
  ASSERT_EQ(Claim(proof).value()["id"], id);
  now_ += 600s;
  EXPECT_EQ(Read(id).value()["status"], "running");
  now_ += 1s;
  v = Read(id).value();
  EXPECT_EQ(v["status"], "failed");
  EXPECT_EQ(v["error"],
            "Desktop claimed this request but reported no result in time. The native action may "
            "or may not have run; inspect state before repeating it.");
  // A late answer keeps the expiry.
  EXPECT_EQ(Complete(proof, id, R"({"result":1})").text(), "{\"ok\":true}");
  EXPECT_EQ(Read(id).value()["status"], "failed");
}

// Retention is inclusive, unlike the expiry limits: at exactly 1800 seconds the item can still be
// read, and a submission at that same moment drops it.
TEST_F(QueueTest, OldItemsAreDroppedAtTheNextSubmission) {
  std::string old = SubmitAction().value()["id"];
  now_ += 1800s;
  EXPECT_EQ(Read(old).status, 200);
  SubmitAction();
  EXPECT_EQ(Read(old).status, 410);
}

// All 32 items are pending and none has expired, so there is nothing to give up and the 33rd is
// refused.
TEST_F(QueueTest, AtMostThirtyTwoItems) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(SubmitAction().status, 202) << i;
  Call refused = SubmitAction();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.text(), "Read or finish outstanding native requests before submitting more");
}

// One finished and 31 pending items fill the queue. The next submission pushes out the finished
// one, although nobody has read its result, and a later read of it gives 410.
TEST_F(QueueTest, AFinishedItemMakesRoom) {
  std::string proof = Window();
  std::string first = SubmitAction().value()["id"];
  ASSERT_EQ(Claim(proof).value()["id"], first);
  ASSERT_EQ(Complete(proof, first, R"({"result":true})").status, 200);
  for (int i = 0; i < 31; ++i) ASSERT_EQ(SubmitAction().status, 202) << i;
  Call admitted = SubmitAction();
  EXPECT_EQ(admitted.status, 202);
  EXPECT_EQ(Read(first).status, 410);
}

// A proof works at exactly 12 hours and fails one second later; using it at the limit does not
// extend it.
TEST_F(QueueTest, WindowProofsExpireAndAreEvicted) {
  std::string proof = Window();
  now_ += 12h;
  EXPECT_EQ(Claim(proof).status, 200);
  now_ += 1s;
  EXPECT_EQ(Claim(proof).status, 403);

  std::string earliest = Window();
  // Makes the first proof's expiry strictly the earliest, so it is clear which one must go. With
  // the 63 that follow there are 64 live proofs, the limit, and all still fit; the next one evicts
  // the earliest.
  now_ += 1s;
  std::vector<std::string> later;
  for (int i = 0; i < 63; ++i) later.push_back(Window());
  EXPECT_EQ(Claim(earliest).status, 200);
  std::string newest = Window();  // the 65th live proof
  EXPECT_EQ(Claim(earliest).status, 403);
  EXPECT_EQ(Claim(later.front()).status, 200);
  EXPECT_EQ(Claim(newest).status, 200);
}

}  // namespace
}  // namespace tolv::agents::agentroutes
