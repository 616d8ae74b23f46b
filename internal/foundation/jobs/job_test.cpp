/*
 * Pins the job record's JSON, the name lookup, the initiator rules and the mapping from errors to
 * refusals. The JSON is compared as whole strings, so a change in key order or in which empty
 * fields are left out fails here.
 */
#include "internal/foundation/jobs/job.h"

#include <gtest/gtest.h>

#include "internal/foundation/jobs/runner.h"

namespace tolv::jobs {
namespace {

TEST(JobRecord, KeysInOrderAndEmptyOnesLeftOut) {
  Job bare;
  bare.id = "0123456789ab";
  bare.kind = "start";
  bare.message = "正在准备…";
  // The running key stays although it is false, because its field is declared without OmitEmpty.
  EXPECT_EQ(*json::Encode(bare),
            R"({"id":"0123456789ab","kind":"start","running":false,"message":"正在准备…"})");

  Job full;
  full.canceled = true;
  full.network_check_failed = true;
  full.settings_saved = true;
  // The first 0 sets the optional received and is written; the second is total, a plain number
  // that is left out when zero.
  full.setup_progress = SetupProgress{"image", "L", 0, 0, "", "", 0};
  full.id = "i";
  full.kind = "k";
  full.target = "t";
  full.initiator = "agent";
  full.running = true;
  full.message = "m";
  full.error = "e";
  full.recovery = "r";
  full.workspace = "w";
  full.log = "x\n";
  full.superseded_by = "s";
  full.canceled_by = "c";
  // Keys come in the order of JsonFields, so reordering that list breaks this string.
  EXPECT_EQ(*json::Encode(full),
            R"({"canceled":true,"network_check_failed":true,"settings_saved":true,)"
            R"("setup_progress":{"phase":"image","label":"L","received":0},"id":"i","kind":"k",)"
            R"("target":"t","initiator":"agent","running":true,"message":"m","error":"e",)"
            R"("recovery":"r","workspace":"w","log":"x\n","superseded_by":"s","canceled_by":"c"})");
}

TEST(SetupProgressRecord, ReceivedZeroIsWrittenTotalZeroIsNot) {
  SetupProgress p{"image", "L", 0, 0, "debian-13", "download", 12.5};
  EXPECT_EQ(*json::Encode(p), R"({"phase":"image","label":"L","received":0,"system":"debian-13",)"
                              R"("operation":"download","bytes_per_second":12.5})");
  // An optional without a value drops its key, unlike one that holds 0.
  p.received.reset();
  p.total = 7;
  p.system.clear();
  p.operation.clear();
  p.bytes_per_second = 0;
  EXPECT_EQ(*json::Encode(p), R"({"phase":"image","label":"L","total":7})");
}

TEST(JobName, TableAndFallback) {
  EXPECT_EQ(JobName("stop"), "停止环境");
  EXPECT_EQ(JobName("device-reset-restore"), "恢复旧环境");
  EXPECT_EQ(JobName("claude-desktop-stop"), "关闭 Claude Desktop");
  // The lookup needs the whole kind in its exact case: "START" and the empty string both reach the
  // fallback, as does "desktop-app-pin" despite its familiar prefix.
  for (std::string_view other :
       {"guest-install", "logout", "desktop-instance-x", "desktop-app-pin", "", "START"}) {
    EXPECT_EQ(JobName(other), "本次操作") << other;
  }
}

TEST(RequestInitiator, HeaderThenPathThenDesktop) {
  struct Case {
    bool has_request;
    std::string header, path, want;
  };
  // The first row shows that a missing request outranks both header and path. A valid header then
  // beats the path, while "robot" is ignored and the path decides.
  for (const Case& c : std::vector<Case>{
           {false, "agent", "/api/agent/x", "desktop"},
           {true, "agent", "/api/start", "agent"},
           {true, "setup", "/api/agent/start", "setup"},
           {true, "desktop", "/api/agent/start", "desktop"},
           {true, "Agent", "/api/start", "desktop"},
           {true, "robot", "/api/agent/start", "agent"},
           {true, "", "/api/agentx", "desktop"},
       }) {
    EXPECT_EQ(RequestInitiator(c.has_request, c.header, c.path), c.want)
        << c.header << " " << c.path;
  }
}

TEST(RefusalFor, ClosingBusyAndOthers) {
  // The refusal is recognised through a wrapper, and its reply drops the added "submit".
  Refusal closing = RefusalFor(base::Wrap(ErrServiceClosing(), "submit"));
  EXPECT_EQ(closing.status, 503);
  EXPECT_EQ(closing.text, "后台正在更新，请重新打开 Tolv。");
  // The longer text naming the running job is not sent; the reply keeps the sentinel's own words.
  Refusal busy = RefusalFor(
      base::WithCause("另一个操作仍在进行，请稍候：当前正在启动环境。", ErrOperationBusy()));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.text, "另一个操作仍在进行，请稍候");
  // An error with neither sentinel in its chain becomes a 400 and keeps its message.
  Refusal other = RefusalFor(base::Error::New("没有可恢复的配置"));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.text, "没有可恢复的配置");
}

}  // namespace
}  // namespace tolv::jobs
