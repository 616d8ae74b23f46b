#include "internal/agents/agentroutes/agentroutes.h"

#include <gtest/gtest.h>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::agents::agentroutes {
namespace {

using njson = nlohmann::json;

jobs::Job FailedJob() {
  jobs::Job j;
  j.id = "0123456789ab";
  j.kind = "stop";
  j.target = "secret-target";
  j.initiator = "agent";
  j.message = "real message";
  j.error = "disk at /home/alice failed";
  j.recovery = "hint";
  j.log = "the log";
  j.workspace = "/home/alice/project";
  return j;
}

TEST(ReduceJob, Messages) {
  jobs::Job none;
  LockedJob empty = ReduceJob(none);
  EXPECT_EQ(empty.message, "");
  EXPECT_EQ(empty.id, "");
  EXPECT_TRUE(empty.account_locked);

  jobs::Job j = FailedJob();
  LockedJob failed = ReduceJob(j);
  EXPECT_EQ(failed.message, "操作失败");
  EXPECT_EQ(failed.error, "解锁 Tolv 后可查看失败原因");
  auto encoded = njson::parse(*tolv::json::Encode(failed));
  EXPECT_EQ(encoded.dump(), njson::parse(R"({"account_locked":true,"id":"0123456789ab","kind":"stop",
      "initiator":"agent","running":false,"message":"操作失败","error":"解锁 Tolv 后可查看失败原因"})")
                                .dump());

  j.canceled = true;
  j.canceled_by = "desktop";
  EXPECT_EQ(ReduceJob(j).message, "已取消");
  EXPECT_TRUE(ReduceJob(j).error.empty());
  j.running = true;
  EXPECT_EQ(ReduceJob(j).message, "进行中");
  jobs::Job ok;
  ok.id = "abcdefabcdef";
  EXPECT_EQ(ReduceJob(ok).message, "已完成");
}

TEST(ReduceJob, SetupProgressOnlyForKnownPhases) {
  jobs::Job j;
  j.id = "abcdefabcdef";
  j.running = true;
  j.setup_progress = jobs::SetupProgress{};
  j.setup_progress->phase = "packages";
  j.setup_progress->label = "installing";
  j.setup_progress->received = 0;
  j.setup_progress->system = "debian-13";
  LockedJob r = ReduceJob(j);
  ASSERT_TRUE(r.setup_progress);
  EXPECT_EQ(*tolv::json::Encode(*r.setup_progress), R"({"phase":"packages","received":0})");
  j.setup_progress->phase = "download";
  EXPECT_FALSE(ReduceJob(j).setup_progress);
}

struct Fixture {
  std::optional<jobs::Job> job;
  AgentEnv env;
  Fixture() {
    env.find_job = [this](std::string_view id) -> std::optional<jobs::Job> {
      if (job && job->id == id) return job;
      return std::nullopt;
    };
    env.job_snapshot = [this] { return job.value_or(jobs::Job{}); };
    env.vm_running = [] { return true; };
    env.flags = [] { return AgentEnv::Flags{true, false, true}; };
  }
};

web::Request Get(std::string path, bool agent = true, std::string method = "GET") {
  web::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  if (agent) r.header.Set("X-Tolv-Initiator", "agent");
  return r;
}

TEST(LockedAgentRead, StatusKeysInOrder) {
  Fixture f;
  web::Request r = Get("/api/status");
  web::ResponseRecorder w;
  ASSERT_TRUE(LockedAgentRead(f.env, w, r));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"account_locked\":true,\"ready\":true,\"vm_running\":true,\"network_open\":false,"
            "\"network_paused\":true,\"job\":{\"account_locked\":true,\"id\":\"\",\"kind\":\"\","
            "\"running\":false,\"message\":\"\"}}\n");
}

TEST(LockedAgentRead, JobsAreReduced) {
  Fixture f;
  f.job = FailedJob();
  web::Request r = Get("/api/agent/jobs/0123456789ab");
  web::ResponseRecorder w;
  ASSERT_TRUE(LockedAgentRead(f.env, w, r));
  EXPECT_EQ(w.body().find("alice"), std::string::npos);
  EXPECT_EQ(w.body().find("secret-target"), std::string::npos);
  EXPECT_EQ(njson::parse(w.body())["message"], "操作失败");

  web::Request gone = Get("/api/agent/jobs/ffffffffffff");
  web::ResponseRecorder w2;
  ASSERT_TRUE(LockedAgentRead(f.env, w2, gone));
  EXPECT_EQ(w2.status(), 410);
  EXPECT_EQ(w2.body(), "Original job no longer available\n");
}

TEST(LockedAgentRead, OtherRequestsGoBackToTheGuard) {
  Fixture f;
  f.job = FailedJob();
  for (web::Request r : {Get("/api/status", true, "HEAD"), Get("/api/agent/jobs/"),
                         Get("/api/agent/jobs/a/b"), Get("/api/status", false),
                         Get("/api/settings")}) {
    web::ResponseRecorder w;
    EXPECT_FALSE(LockedAgentRead(f.env, w, r)) << r.method << " " << r.path;
    EXPECT_FALSE(w.wrote_header());
  }
  web::Request other = Get("/api/status", false);
  other.header.Set("X-Tolv-Initiator", "desktop");
  web::ResponseRecorder w;
  EXPECT_FALSE(LockedAgentRead(f.env, w, other));
}

TEST(HandleJob, FullRecordOrGone) {
  Fixture f;
  f.job = FailedJob();
  web::Request r = Get("/api/agent/jobs/0123456789ab");
  r.SetPathValue("id", "0123456789ab");
  web::ResponseRecorder w;
  HandleJob(f.env, w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(njson::parse(w.body())["error"], "disk at /home/alice failed");
  web::Request gone = Get("/api/agent/jobs/x");
  gone.SetPathValue("id", "x");
  web::ResponseRecorder w2;
  HandleJob(f.env, w2, gone);
  EXPECT_EQ(w2.status(), 410);
}

}  // namespace
}  // namespace tolv::agents::agentroutes
