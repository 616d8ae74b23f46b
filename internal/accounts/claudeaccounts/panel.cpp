// The guest's default login and the accounts panel.
#include "internal/accounts/claudeaccounts/panel.h"

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultUnreadable =
    "暂时无法读取环境的默认登录，请确认 Claude Code 和环境组件可用后重试";

}  // namespace

base::Result<ClaudeGuestSnapshot> Accounts::ProbeClaude(const base::Context& ctx,
                                                        std::string_view profile) {
  return ReadClaudeGuestSnapshot(ctx, profile);
}

base::Result<DefaultReading> Accounts::InspectClaudeDefault(const base::Context& ctx, bool force) {
  std::optional<base::Context> epoch = Access();
  if (!epoch) return base::Fail(ErrLocked());
  auto [c, release] = Bounded(ctx, 8s, *epoch);
  std::shared_ptr<std::timed_mutex> gate;
  {
    std::lock_guard lock(m_.mu);
    if (!m_.default_gate) m_.default_gate = std::make_shared<std::timed_mutex>();
    gate = m_.default_gate;
  }
  while (!gate->try_lock_for(20ms)) {
    if (c.done()) {
      release();
      return base::Fail("默认登录检查未完成，请重试");
    }
  }
  std::lock_guard gate_hold(*gate, std::adopt_lock);
  if (!force) {
    std::lock_guard lock(m_.mu);
    if (m_.default_checked != Clock::time_point{} && Now() - m_.default_checked < 20s &&
        m_.default_epoch == epoch->state()) {
      release();
      if (m_.default_error) return base::Fail(m_.default_error);
      return DefaultReading{m_.default_reading, m_.default_checked};
    }
  }
  auto read = ProbeClaude(c, "default");
  const Clock::time_point t = Now();
  std::lock_guard lock(m_.mu);
  ClaudeGuestSnapshot reading;
  base::Error err;
  if (c.done() || epoch->done() || !read) {
    if (epoch->done()) {
      err = base::Error::New(std::string(kDefaultUnreadable));
    } else if (!read && IsAccountNetworkError(read.error())) {
      err = read.error();
    } else if (const auto* probe = !read ? base::As<AccountProbeError>(read.error()) : nullptr;
               probe && !probe->user_message().empty()) {
      err = read.error();
    } else {
      err = base::WithCause(std::string(kDefaultUnreadable), read ? c.err() : read.error());
    }
  } else {
    reading = *read;
    auto list = Load();
    if (!list) {
      err = list.error();
    } else {
      bool has_default = false;
      for (const ClaudeAccount& a : list->accounts) has_default = has_default || a.source == "default";
      if (!reading.Subject().empty() || has_default) {
        err = ArchiveDefaultIfAvailable(c, *list, t, force, reading);
        if (!err) err = Save(*list);
      }
    }
  }
  m_.default_reading = reading;
  m_.default_checked = t;
  m_.default_error = err;
  m_.default_epoch = epoch->state();
  if (epoch->done() || ctx.done()) m_.default_checked = Clock::time_point{};
  release();
  if (err) return base::Fail(err);
  return DefaultReading{reading, t};
}

base::Error Accounts::JoinClaudeDefault(const base::Context& ctx, std::string_view identity) {
  auto d = InspectClaudeDefault(ctx, true);
  if (!d) return d.error();
  if (identity.empty() || identity != d->reading.Subject())
    return base::Error::New("环境中的登录身份已经变化，请刷新后确认要加入的账号");
  std::lock_guard lock(m_.mu);
  if (m_.default_reading.Subject() != identity || m_.default_error || ctx.done())
    return base::Error::New("默认登录状态已变化，请刷新后重试");
  auto list = Load();
  if (!list) return list.error();
  ClaudeAccount* a = list->BySubject(identity);
  if (!a) return base::Error::New("登录身份尚未归档");
  if (a->source != "default" || a->enabled) return {};
  a->enabled = true;
  a->checked_at = UnixSeconds(d->at);
  return Save(*list);
}

base::Result<Accounts::PanelView> Accounts::ClaudePanelView(const base::Context& ctx) {
  const StateFlags flags = Flags();
  PanelView view;
  ClaudePanel& panel = view.panel;
  panel.detection_status = "offline";
  if (base::Error err = UsageAvailability()) panel.usage_unavailable_reason = err.message();
  if (flags.guest_update_required) {
    panel.detection_status = "update_required";
    panel.detection_error = "请同步环境组件后再检测普通终端的登录";
  } else if (flags.ready) {
    auto d = InspectClaudeDefault(ctx, false);
    if (!d) {
      panel.detection_status = "unavailable";
      panel.detection_error = d.error().message();
    } else {
      panel.detection_status = d->reading.Subject().empty() ? "signed_out" : "ready";
    }
  }
  ClaudeAccountList first;
  {
    std::lock_guard lock(m_.mu);
    auto list = Load();
    if (!list) return base::Fail(list.error());
    first = std::move(*list);
  }
  NoticeMap notices;
  if (flags.ready && !flags.guest_update_required) {
    notices = ClaudeAccountNotices(ctx, first.accounts);
    if (!first.pending_login.empty() && !ClaudeLoginActive(first.pending_login)) {
      if (auto epoch = Access()) (void)RecoverClaudePending(ctx, first.pending_login, false);
    }
  }
  std::lock_guard lock(m_.mu);
  auto list = Load();
  if (!list) return base::Fail(list.error());
  panel.scheduling = list->scheduling;
  panel.usage_panel_running = m_.panel_running;
  panel.login_notice = m_.login_notice;
  for (const ClaudeAccount& a : list->accounts) {
    ClaudePanelAccount p;
    static_cast<ClaudeAccount&>(p) = a;
    p.usage_checking = !a.code_unlinked && UsageRunningLocked(Subject(a));
    auto it = notices.find(GuestID(a));
    if (it != notices.end()) p.notices = it->second;
    panel.accounts.push_back(std::move(p));
  }
  view.list = std::move(*list);
  return view;
}

}  // namespace tolv::accounts::claudeaccounts
