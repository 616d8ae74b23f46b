#include "internal/guest/environment/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::guest::environment {
namespace {

TEST(StatusSnapshot, KeysAreSortedAndEmptyValuesHaveTheirFixedForms) {
  StatusSnapshot s;
  auto encoded = json::Encode(s);
  ASSERT_TRUE(encoded);
  auto parsed = json::Parse(*encoded);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *encoded;
  // Optional keys are absent; every other key is present with an empty form.
  const std::vector<std::string> want = {"abandoned_environment",
                                         "abandoned_guests",
                                         "account_desktops_supported",
                                         "auto_timezone",
                                         "can_restore",
                                         "desktop_catalog_revision",
                                         "environment_directory",
                                         "environment_identity_directory",
                                         "environment_update_error",
                                         "environment_update_required",
                                         "job",
                                         "keyboard",
                                         "local_vm_storage",
                                         "location",
                                         "managed_host",
                                         "network_error",
                                         "network_open",
                                         "network_paused",
                                         "project_error",
                                         "project_errors",
                                         "project_groups",
                                         "projects",
                                         "ready",
                                         "safety",
                                         "storage_missing",
                                         "storage_recovery",
                                         "vm_running",
                                         "workspace"};
  EXPECT_EQ(keys, want);
  const json::Value& v = *parsed;
  EXPECT_TRUE(v["abandoned_guests"].is_array());
  EXPECT_TRUE(v["project_errors"].is_array());
  EXPECT_TRUE(v["project_groups"].is_array());
  EXPECT_TRUE(v["projects"].is_array());
  EXPECT_TRUE(v["location"].is_null());
  EXPECT_EQ(v["safety"].dump(), "{}");
  EXPECT_EQ(v["storage_recovery"].dump(), R"({"required":false,"repair_allowed":false})");
  EXPECT_EQ(v["project_error"], "");
}

TEST(StatusSnapshot, EveryOptionalKeyKeepsTheSortedOrder) {
  StatusSnapshot s;
  s.guest_system = "";
  s.host_cli_browser = HostCLIBrowserFocus{"b1", "", ""};
  s.network_interruption = NetworkInterruptionView{.reason = "r"};
  s.storage_recovery = {true, "磁盘待恢复", false};
  s.project_groups.push_back({"/w", "n", {}});
  auto encoded = json::Encode(s);
  ASSERT_TRUE(encoded);
  auto parsed = json::Parse(*encoded);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *encoded;
  EXPECT_EQ((*parsed)["guest_system"], "");  // present although empty
  EXPECT_EQ((*parsed)["host_cli_browser"].dump(), R"({"id":"b1"})");
  EXPECT_EQ((*parsed)["network_interruption"].dump(), R"({"reason":"r"})");
  EXPECT_EQ((*parsed)["storage_recovery"]["error"], "磁盘待恢复");
  EXPECT_TRUE((*parsed)["project_groups"][0]["folders"].is_array());
}

TEST(StatusSnapshot, GuestSystemKeys) {
  struct Case {
    std::string system, error;
    bool has_system, has_error;
  } cases[] = {
      {"debian-13", "", false, false},
      {"debian-12", "", true, false},
      {"", "", true, false},
      {"debian-12", "模板损坏", false, true},
  };
  for (const Case& c : cases) {
    StatusSnapshot s;
    s.guest_system = "stale";
    SetGuestSystem(s, c.system, c.error);
    EXPECT_EQ(s.guest_system.has_value(), c.has_system) << c.system << c.error;
    EXPECT_EQ(s.guest_system_error.has_value(), c.has_error) << c.system << c.error;
    EXPECT_EQ(s.guest_system.value_or("-"), c.has_system ? c.system : "-");
    EXPECT_EQ(s.guest_system_error.value_or("-"), c.has_error ? c.error : "-");
  }
}

TEST(StatusSnapshot, RuntimeViewHasOnlyItsFiveKeys) {
  auto encoded = json::Encode(RuntimeView{});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded,
            R"({"ready":false,"vm_running":false,"network_open":false,"network_paused":false,)"
            R"("job":{"id":"","kind":"","running":false,"message":""}})");
}

TEST(ProjectWarning, DetachedShareTakesPrecedence) {
  EXPECT_EQ(ProjectWarning(ClientShareState::kNone, false), "");
  EXPECT_EQ(ProjectWarning(ClientShareState::kUsable, false), "");
  EXPECT_EQ(ProjectWarning(ClientShareState::kNone, true),
            "部分项目文件夹尚未连接，环境和浏览器可继续使用。");
  EXPECT_EQ(ProjectWarning(ClientShareState::kDetached, true),
            "当前本机项目已断开，请重新共享或选择其他项目。");
  EXPECT_EQ(ProjectWarning(ClientShareState::kDetached, false),
            "当前本机项目已断开，请重新共享或选择其他项目。");
}

TEST(SettingsJobKind, OnlyAProjectChangeIsAProjectJob) {
  const SettingsChange project{true, true, true, true, true};
  EXPECT_EQ(SettingsJobKind(project), "project");
  struct Case {
    std::string name;
    SettingsChange c;
  } settings[] = {
      {"configuration did not load", {false, true, true, true, true}},
      {"configuration changed (a DNS address)", {true, false, true, true, true}},
      {"automatic time zone changed", {true, true, false, true, true}},
      {"automatic language changed", {true, true, true, false, true}},
      {"same workspace", {true, true, true, true, false}},
  };
  for (const Case& c : settings) EXPECT_EQ(SettingsJobKind(c.c), "settings") << c.name;
}

TEST(ExitProbe, Texts) {
  EXPECT_EQ(ProxyNotReadyError().message(),
            "验证代理出口失败：内置代理未就绪；外网保持关闭。请先启动环境");
  const base::Error timeout = base::Error::New("i/o timeout");
  ProbeFailure open{true, true, false, true, true, true, false};
  base::Error err = ProbeFailureError(open, timeout);
  EXPECT_EQ(
      err.message(),
      "验证代理出口失败：本次采样未取得出口地址。出口检测暂时超时，正在重试；现有联网许可未延长");
  EXPECT_TRUE(base::Is(err, timeout));
  open.services_blocked = true;
  EXPECT_EQ(ProbeFailureError(open, timeout).message(),
            "验证代理出口失败：经所选代理可以访问连通性检查地址，但出口地址查询未得到应答。"
            "出口检测暂时超时，正在重试；现有联网许可未延长");
  // Any condition missing: the measurement's own error.
  const ProbeFailure base_case{true, true, false, true, true, true, false};
  for (int i = 0; i < 6; ++i) {
    ProbeFailure f = base_case;
    bool* fields[] = {&f.have_gate, &f.gate_mode_open,   &f.location_has_ip,
                      &f.transient, &f.network_open_now, &f.same_run};
    *fields[i] = !*fields[i];
    EXPECT_EQ(ProbeFailureError(f, timeout).message(), "i/o timeout") << i;
  }
}

TEST(UnsupportedSystemText, DisplayNamesAndTheUbuntuHint) {
  const std::string head = "Tolv 已不再支持 ";
  const std::string tail =
      " 客机，现在只提供 Debian 环境；原有客机数据仍保留在数据目录中，未被改动。";
  const std::string hint = "可在 Tolv 窗口选择“保留旧 Ubuntu 环境并新建 Debian”。";
  EXPECT_EQ(UnsupportedSystemText("macos"), head + "macOS" + tail);
  EXPECT_EQ(UnsupportedSystemText("ubuntu-24.04"), head + "Ubuntu" + tail + hint);
  EXPECT_EQ(UnsupportedSystemText("ubuntu"), head + "Ubuntu" + tail + hint);
  EXPECT_EQ(UnsupportedSystemText("windows-11"), head + "Windows" + tail);
  EXPECT_EQ(UnsupportedSystemText("plan9"), head + "所选" + tail);
}

StartFacts Plain() {
  StartFacts f;
  f.initiator = "desktop";
  f.installed_system = "debian-13";
  return f;
}

TEST(DecideStart, RefusalTable) {
  using A = StartDecision::Action;
  struct Case {
    std::string name;
    StartRequest req;
    StartFacts facts;
    int status;
    std::string text;
  };
  auto with = [](auto edit) {
    StartFacts f = Plain();
    edit(f);
    return f;
  };
  const std::string rebuild_refused = "请从本机 Tolv 终端命令确认重建虚拟磁盘";
  const std::string aside_refused = "请在本机 Tolv 窗口确认保留旧 Ubuntu 环境并新建 Debian";
  auto trusted = [](StartFacts& f) {
    f.trusted_view = true;
    f.connection_local = true;
    f.token_proof_ok = true;
  };
  std::vector<Case> cases = {
      {"agent during onboarding",
       {},
       with([](StartFacts& f) {
         f.initiator = "agent";
         f.onboarding_active = true;
       }),
       409,
       "桌面端正在进行首次引导，请先在 Tolv 窗口完成引导；如需由 Agent 继续，请先调用 "
       "initialization.set 并传入 {\"action\":\"release\"}"},
      {"rebuild without trusted view",
       {.reset_disk_token = "t"},
       with([](StartFacts& f) { f.connection_local = f.token_proof_ok = true; }),
       403,
       rebuild_refused},
      {"rebuild from a remote connection",
       {.reset_disk_token = "t"},
       with([](StartFacts& f) { f.trusted_view = f.token_proof_ok = true; }),
       403,
       rebuild_refused},
      {"rebuild with a wrong token",
       {.reset_disk_token = "t"},
       with([](StartFacts& f) { f.trusted_view = f.connection_local = true; }),
       403,
       rebuild_refused},
      {"rebuild with a system",
       {.guest_system = "debian-13", .reset_disk_token = "t"},
       with(trusted),
       409,
       "只支持重建现有本机虚拟机"},
      {"rebuild of a container",
       {.reset_disk_token = "t"},
       with([&](StartFacts& f) {
         trusted(f);
         f.container = true;
       }),
       409,
       "只支持重建现有本机虚拟机"},
      {"rebuild with set-aside",
       {.set_aside_abandoned = true, .reset_disk_token = "t"},
       with(trusted),
       409,
       "只支持重建现有本机虚拟机"},
      {"invalid guest profile",
       {.guest_profile = json::Value::object()},
       with([](StartFacts& f) {
         f.guest_profile_valid = false;
         f.guest_profile_error = "用户名无效";
       }),
       400,
       "用户名无效"},
      {"macos", {.guest_system = "macos"}, Plain(), 409, UnsupportedSystemText("macos")},
      {"ubuntu-24.04",
       {.guest_system = "ubuntu-24.04"},
       Plain(),
       409,
       UnsupportedSystemText("ubuntu-24.04")},
      {"windows-11 before set-aside",
       {.guest_system = "windows-11", .set_aside_abandoned = true},
       Plain(),
       409,
       UnsupportedSystemText("windows-11")},
      {"set-aside without trusted view",
       {.set_aside_abandoned = true},
       with([](StartFacts& f) { f.abandoned_system = "ubuntu-24.04"; }),
       403,
       aside_refused},
      {"set-aside by an agent",
       {.set_aside_abandoned = true},
       with([](StartFacts& f) {
         f.trusted_view = true;
         f.initiator = "agent";
         f.abandoned_system = "ubuntu";
       }),
       403,
       aside_refused},
      {"set-aside in a container",
       {.set_aside_abandoned = true},
       with([](StartFacts& f) {
         f.trusted_view = f.container = true;
         f.abandoned_system = "ubuntu";
       }),
       403,
       aside_refused},
      {"set-aside to debian-12",
       {.guest_system = "debian-12", .set_aside_abandoned = true},
       with([](StartFacts& f) {
         f.trusted_view = true;
         f.abandoned_system = "ubuntu";
       }),
       409,
       "新环境只提供 Debian 13"},
      {"set-aside with nothing abandoned",
       {.set_aside_abandoned = true},
       with([](StartFacts& f) { f.trusted_view = true; }),
       409,
       "没有需要保留的旧 Ubuntu 环境"},
      {"unreadable installation record",
       {},
       with([](StartFacts& f) { f.installation_unreadable = true; }),
       409,
       "客户机安装记录无法读取，请保留现有数据"},
      {"recorded ubuntu",
       {},
       with([](StartFacts& f) { f.installation_system = "ubuntu-22.04"; }),
       409,
       UnsupportedSystemText("ubuntu-22.04")},
      {"system differs from the record",
       {.guest_system = "debian-12"},
       with([](StartFacts& f) { f.installation_system = "debian-13"; }),
       409,
       "此环境已绑定所选 Linux 系统，请继续原安装"},
      {"rebuild during an installation",
       {.reset_disk_token = "t"},
       with([&](StartFacts& f) {
         trusted(f);
         f.installation_system = "debian-13";
       }),
       409,
       "请先完成现有安装，再重建本机虚拟机"},
      {"abandoned template",
       {},
       with([](StartFacts& f) { f.installed_abandoned = "ubuntu-24.04"; }),
       409,
       UnsupportedSystemText("ubuntu-24.04")},
      {"template unreadable",
       {},
       with([](StartFacts& f) { f.installed_error = "模板不可读"; }),
       400,
       "模板不可读"},
      {"system differs from the template",
       {.guest_system = "debian-12"},
       Plain(),
       409,
       "当前环境无法启动所选客户机系统，请保留原环境并重新检查安装选择"},
  };
  for (const Case& c : cases) {
    StartDecision d = DecideStart(c.req, c.facts);
    EXPECT_EQ(d.action, A::kRefuse) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.recovery_header.empty(), c.name != "agent during onboarding") << c.name;
  }
}

TEST(DecideStart, WhatGoesAhead) {
  using A = StartDecision::Action;
  // An empty body with an installation record goes to the guest install.
  StartFacts f = Plain();
  f.installation_system = "debian-12";
  StartDecision d = DecideStart({}, f);
  EXPECT_EQ(d.action, A::kGuestInstall);
  EXPECT_EQ(d.system, "debian-12");

  // Without a record: the start job; a rebuild from the trusted window.
  d = DecideStart({.guest_system = "debian-13"}, Plain());
  EXPECT_EQ(d.action, A::kStartJob);
  EXPECT_EQ(d.kind, "start");
  EXPECT_FALSE(d.set_aside);
  StartFacts t = Plain();
  t.trusted_view = t.connection_local = t.token_proof_ok = true;
  d = DecideStart({.reset_disk_token = "t"}, t);
  EXPECT_EQ(d.action, A::kStartJob);
  EXPECT_EQ(d.kind, "rebuild");

  // Setting aside ignores the installation record.
  t.abandoned_system = "ubuntu-24.04";
  t.installation_unreadable = true;
  d = DecideStart({.guest_system = "debian-13", .set_aside_abandoned = true}, t);
  EXPECT_EQ(d.action, A::kStartJob);
  EXPECT_EQ(d.kind, "start");
  EXPECT_TRUE(d.set_aside);

  // An agent outside onboarding is not refused for being an agent.
  StartFacts agent = Plain();
  agent.initiator = "agent";
  EXPECT_EQ(DecideStart({}, agent).action, A::kStartJob);
}

TEST(DecideHandoff, FirstRuleThatAppliesAnswers) {
  auto ready = [] {
    HandoffFacts f;
    f.have_shutdown = true;
    return f;
  };
  struct Case {
    std::string name;
    HandoffFacts f;
    int status;  // 0: goes ahead
    std::string text;
  };
  auto with = [&](auto edit) {
    HandoffFacts f = ready();
    edit(f);
    return f;
  };
  std::vector<Case> cases = {
      {"nothing runs", ready(), 0, ""},
      {"closing beats everything", with([](HandoffFacts& f) {
         f.closing = f.job_running = f.owners_failed = f.live_terminals = true;
       }),
       503, "后台正在更新，请重新打开 Tolv。"},
      {"job running", with([](HandoffFacts& f) {
         f.job_running = true;
         f.owners = {"standin/1"};
       }),
       409, "有环境任务正在运行。"},
      {"owners unknown", with([](HandoffFacts& f) { f.owners_failed = true; }), 409,
       "无法确认环境是否已停止。"},
      {"owner alive", with([](HandoffFacts& f) { f.owners = {"standin/42"}; }), 409,
       "环境仍在运行。"},
      {"only the expected owner", with([](HandoffFacts& f) {
         f.owners = {"standin/42"};
         f.expected_owner = "standin/42";
       }),
       0, ""},
      {"expected owner and another", with([](HandoffFacts& f) {
         f.owners = {"standin/42", "base/7"};
         f.expected_owner = "standin/42";
       }),
       409, "环境仍在运行。"},
      {"another owner than expected", with([](HandoffFacts& f) {
         f.owners = {"base/7"};
         f.expected_owner = "standin/42";
       }),
       409, "环境仍在运行。"},
      {"keeping the environment ignores owners", with([](HandoffFacts& f) {
         f.check_owners = false;
         f.owners_failed = true;
         f.owners = {"standin/42"};
       }),
       0, ""},
      {"live terminals", with([](HandoffFacts& f) { f.live_terminals = f.phone_active = true; }),
       409, "仍有终端会话在运行。"},
      {"phone", with([](HandoffFacts& f) { f.phone_active = true; }), 409, "手机仍在使用此环境。"},
      {"no shutdown yet", HandoffFacts{}, 409, "后台尚未准备好交接。"},
  };
  for (const Case& c : cases) {
    auto r = DecideHandoff(c.f);
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.name << ": " << (r ? r->text : "");
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace tolv::guest::environment
