#include "internal/service/diagnostics/install.h"

#include <gtest/gtest.h>

#include "internal/foundation/zip/test_util.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/service/diagnostics/bundle.h"
#include "internal/service/diagnostics/export_slot.h"

namespace tolv::service::diagnostics {
namespace {

using namespace std::chrono_literals;

const auto kT0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);

TEST(EventBudget, FixedWindow) {
  EventBudget b;
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(b.Admit(60, 60s, kT0 + i * 100ms)) << i;
  }
  EXPECT_FALSE(b.Admit(60, 60s, kT0 + 10s));  // the 61st in the window
  EXPECT_FALSE(b.Admit(60, 60s, kT0 + 59s));
  EXPECT_FALSE(b.Admit(60, 60s, kT0 + 60s));  // exactly 60 s: still the old window
  // More than the window after its start: a new window begins with this call.
  const auto t1 = kT0 + 60s + 1ns;
  EXPECT_TRUE(b.Admit(60, 60s, t1));
  for (int i = 1; i < 60; ++i) EXPECT_TRUE(b.Admit(60, 60s, t1 + 1s)) << i;
  EXPECT_FALSE(b.Admit(60, 60s, t1 + 2s));
}

TEST(EventBudget, RefusedCallsCountAndTheWindowIsNotSliding) {
  EventBudget b;
  EXPECT_TRUE(b.Admit(1, 60s, kT0));
  EXPECT_FALSE(b.Admit(1, 60s, kT0 + 30s));
  // A window opened at kT0 ends at kT0 + 60 s regardless of the late calls.
  EXPECT_FALSE(b.Admit(1, 60s, kT0 + 60s));
  EXPECT_TRUE(b.Admit(1, 60s, kT0 + 61s));
  EXPECT_FALSE(b.Admit(1, 60s, kT0 + 62s));
}

class DiagnosticsRoutesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
    service_ = NewService(true, false);
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }
  // A service of the kind with the diagnostics installed; null when the
  // install failed.
  std::unique_ptr<serviceapi::testing::LocalService> NewService(
      bool client_only, bool desktop_entry,
      std::shared_ptr<const GuestAccess> guest = nullptr) {
    auto s = std::make_unique<serviceapi::testing::LocalService>();
    s->facts.profile = dir_;
    s->facts.config_path = dir_ + "/config.json";
    s->facts.client_only = client_only;
    s->facts.desktop_entry = desktop_entry;
    if (guest && s->neighbours.Provide<const GuestAccess>(std::move(guest))) return nullptr;
    if (s->Run(Install)) return nullptr;
    return s;
  }
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                             std::string content_type = "application/json") {
    return service_->Send(std::move(method), std::move(target), std::move(body),
                          std::move(content_type));
  }
  // The export slot the install provided.
  ExportSlot& Slot() { return *service_->neighbours.Find<ExportSlot>(); }

  std::unique_ptr<serviceapi::testing::LocalService> service_;
  std::vector<eventlog::Event> Stored(const std::string& source) {
    auto events = eventlog::Store::New(dir_ + "/logs")
                      .EventsSince(std::chrono::system_clock::time_point{}, source);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<eventlog::Event>{};
  }
  static std::string Report(const std::string& source, const std::string& level,
                            const std::string& message) {
    return nlohmann::json{{"source", source}, {"level", level}, {"message", message}}.dump();
  }
};

TEST_F(DiagnosticsRoutesTest, ReportIsStored) {
  for (const char* source : {"frontend", "react"}) {
    web::ResponseRecorder w =
        Send("POST", "/api/diagnostics/events", Report(source, "error", "TypeError: x"));
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"ok\":true}\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
    auto events = Stored(source);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].message, "TypeError: x");
    EXPECT_GT(events[0].pid, 0);
  }
}

TEST_F(DiagnosticsRoutesTest, LevelsAreNormalised) {
  ASSERT_EQ(Send("POST", "/api/diagnostics/events", Report("frontend", "fatal", "a")).status(),
            200);
  ASSERT_EQ(Send("POST", "/api/diagnostics/events", Report("frontend", "warn", "b")).status(), 200);
  auto events = Stored("frontend");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[1].level, "warn");
}

TEST_F(DiagnosticsRoutesTest, InvalidSourcesAreRefusedButUseBudget) {
  const char* sources[] = {"native", "Frontend", "", "react "};
  for (const char* source : sources) {
    web::ResponseRecorder w = Send("POST", "/api/diagnostics/events", Report(source, "error", "m"));
    EXPECT_EQ(w.status(), 400) << source;
    EXPECT_EQ(w.body(), "日志来源无效\n") << source;
    EXPECT_TRUE(Stored(source).empty()) << source;
  }
  for (int i = 4; i < kEventLimit; ++i) {
    ASSERT_EQ(Send("POST", "/api/diagnostics/events", Report("native", "error", "m")).status(),
              400);
  }
  web::ResponseRecorder w = Send("POST", "/api/diagnostics/events", Report("react", "error", "m"));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "诊断上报过于频繁\n");
  EXPECT_TRUE(Stored("react").empty());
}

TEST_F(DiagnosticsRoutesTest, SixtyFirstReportIsRefused) {
  for (int i = 0; i < kEventLimit; ++i) {
    ASSERT_EQ(Send("POST", "/api/diagnostics/events", Report("frontend", "error", "m")).status(),
              200)
        << i;
  }
  // The budget is asked before the body is read: even a body that is not
  // JSON gets 429.
  EXPECT_EQ(Send("POST", "/api/diagnostics/events", "nonsense", "text/plain").status(), 429);
  EXPECT_EQ(Send("POST", "/api/diagnostics/events", Report("frontend", "error", "m")).status(),
            429);
  EXPECT_EQ(Stored("frontend").size(), static_cast<size_t>(kEventLimit));
}

TEST_F(DiagnosticsRoutesTest, BadBodies) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  const std::string big = Report("frontend", "error", std::string(kEventBodyLimit, 'x'));
  const Case cases[] = {
      {Report("frontend", "error", "m"), "text/plain", 415, "需要 JSON 请求\n"},
      {big, "application/json", 400, "请求格式无效：请求体超过 32768 字节\n"},
      {R"({"source":"frontend","level":"error","message":"m","extra":1})", "application/json", 400,
       ""},
  };
  for (const Case& c : cases) {
    web::ResponseRecorder w = Send("POST", "/api/diagnostics/events", c.body, c.content_type);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (!c.text.empty()) {
      EXPECT_EQ(w.body(), c.text);
    }
  }
  EXPECT_TRUE(Stored("frontend").empty());
}

TEST_F(DiagnosticsRoutesTest, WriteFailure) {
  // A regular file where the event folder belongs.
  std::ofstream(dir_ + "/logs") << "x";
  web::ResponseRecorder w =
      Send("POST", "/api/diagnostics/events", Report("frontend", "error", "m"));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "诊断日志写入失败\n");
}

TEST_F(DiagnosticsRoutesTest, Status) {
  web::ResponseRecorder empty = Send("GET", "/api/diagnostics");
  ASSERT_EQ(empty.status(), 200) << empty.body();
  auto info = nlohmann::json::parse(empty.body());
  EXPECT_EQ(info["retention_days"], 14);
  EXPECT_EQ(info["max_bytes"], 41943040);
  EXPECT_EQ(info["guest_max_bytes"], 10485760);
  EXPECT_EQ(info["files"], 0);
  EXPECT_EQ(info["bytes"], 0);
  EXPECT_EQ(info.size(), 5u);

  ASSERT_EQ(Send("POST", "/api/diagnostics/events", Report("react", "error", "m")).status(), 200);
  auto after = nlohmann::json::parse(Send("GET", "/api/diagnostics").body());
  EXPECT_EQ(after["files"], 1);
  EXPECT_GT(after["bytes"].get<int64_t>(), 0);
}

TEST_F(DiagnosticsRoutesTest, StatusFailure) {
  std::ofstream(dir_ + "/logs") << "x";
  web::ResponseRecorder w = Send("GET", "/api/diagnostics");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "无法读取诊断日志，请检查本机存储权限和剩余空间\n");
}

TEST_F(DiagnosticsRoutesTest, ExportIsOneAtATime) {
  {
    std::lock_guard busy(Slot().mu);
    web::ResponseRecorder w = Send("GET", "/api/diagnostics/export");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "正在导出另一份诊断包，请稍候\n");
  }
  web::ResponseRecorder w = Send("GET", "/api/diagnostics/export");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/zip");
  EXPECT_EQ(w.header().Get("Content-Disposition"), "attachment; filename=\"tolv-diagnostics.zip\"");
  auto entries = zip::testing::ReadArchive(w.body());
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "manifest.json");
  EXPECT_NE(entries[0].second.find("\"guest_collection\": \"environment unavailable\""),
            std::string::npos);
  // The lock is released on the way out.
  ASSERT_TRUE(Slot().mu.try_lock());
  Slot().mu.unlock();
}

// A full-mode service collects its guest's journal for the bundle; the
// manifest says what came of it, and collected lines are redacted as one
// text.
TEST_F(DiagnosticsRoutesTest, ExportCollectsFromTheGuest) {
  auto guest = [](bool pending, bool running, base::Result<std::string> lines) {
    auto g = std::make_shared<diagnostics::GuestAccess>();
    g->recovery_pending = [pending] { return pending; };
    g->running = [running](const base::Context&) { return running; };
    g->run = [lines](const base::Context& ctx, const std::string&) {
      EXPECT_TRUE(ctx.deadline().has_value());
      return lines;
    };
    return g;
  };
  const std::string journal =
      "Dec 01 svc[1]: up\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAAplanted\n"
      "-----END OPENSSH PRIVATE KEY-----\nDec 01 svc[1]: password=hunter2-secret-value\n";
  struct Case {
    const char* name;
    std::shared_ptr<diagnostics::GuestAccess> guest;
    std::string text;
    std::string log;  // guest/services.log; empty: no such entry
  };
  const Case cases[] = {
      {"no environment", nullptr, "environment unavailable", ""},
      {"recovery pending", guest(true, true, journal), "environment storage recovery pending", ""},
      {"not running", guest(false, false, journal), "environment unavailable", ""},
      {"run failed", guest(false, true, base::Fail(base::Error::New("exit 255"))),
       "guest collection failed", ""},
      {"collected", guest(false, true, journal), "collected recent service lines (max 48 KiB)",
       "Dec 01 svc[1]: up\n[redacted key]\nDec 01 svc[1]: password=[redacted]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = NewService(false, false, c.guest);
    ASSERT_TRUE(full);
    web::ResponseRecorder w = full->Send("GET", "/api/diagnostics/export");
    ASSERT_EQ(w.status(), 200) << w.body();
    auto entries = zip::testing::ReadArchive(w.body());
    ASSERT_GE(entries.size(), 2u);
    auto manifest = nlohmann::json::parse(entries[0].second, nullptr, false);
    EXPECT_EQ(manifest["guest_collection"], c.text);
    const bool has_log = entries.back().first == "guest/services.log";
    EXPECT_EQ(has_log, !c.log.empty());
    if (has_log) {
      EXPECT_EQ(entries.back().second, c.log);
    }
  }
}

}  // namespace
}  // namespace tolv::service::diagnostics
