// The identity of Claude logins: observations of a profile, the default
// login's account, and the record of a confirmed login.
#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

base::Error Observe(ClaudeAccountList& list, std::string_view id, Clock::time_point now,
                    const ClaudeGuestSnapshot& reading) {
  ClaudeAccount* a = list.Find(id);
  if (!a) return base::Error::New("未找到 Claude 账号");
  a->checked_at = UnixSeconds(now);
  const std::string email = reading.Email();
  if (email.empty()) {
    a->status = "signed_out";
    return {};
  }
  const std::string org(base::TrimSpace(reading.organization));
  if (!a->email.empty() && (!base::AsciiEqualFold(a->email, email) || a->organization != org)) {
    a->status = "changed";
    return {};
  }
  for (const ClaudeAccount& other : list.accounts) {
    if (other.id != a->id && base::AsciiEqualFold(other.email, email) &&
        other.organization == org) {
      a->status = "duplicate";
      return {};
    }
  }
  a->status = "ready";
  a->email = email;
  a->organization = org;
  a->plan = reading.plan;
  const ClaudeQuota* q = reading.quota ? &*reading.quota : nullptr;
  (void)MergeQuota(*a, q, now);
  return {};
}

base::Error ObserveDefault(ClaudeAccountList& list, Clock::time_point now,
                           const ClaudeGuestSnapshot& reading) {
  const std::string subject = reading.Subject();
  if (!subject.empty() && std::find(list.dismissed_defaults.begin(), list.dismissed_defaults.end(),
                                    subject) == list.dismissed_defaults.end()) {
    ClaudeAccount* owner = list.BySubject(subject);
    if (!owner) {
      ClaudeAccount a;
      a.id = NewClaudeID();
      a.label = reading.Email();
      a.source = "default";
      list.accounts.push_back(std::move(a));
    } else if (owner->code_unlinked && !owner->browser_profile) {
      owner->source = "default";
      owner->profile_id.clear();
      owner->code_unlinked = false;
    }
  }
  base::Error first;
  std::vector<std::string> ids;
  for (const ClaudeAccount& a : list.accounts) {
    if (a.source == "default") ids.push_back(a.id);
  }
  for (const std::string& id : ids) {
    base::Error err = Observe(list, id, now, reading);
    if (err && !first) first = err;
  }
  return first;
}

base::Error Accounts::ArchiveDefaultIfAvailable(const base::Context& ctx, ClaudeAccountList& list,
                                                Clock::time_point now, bool archive,
                                                const ClaudeGuestSnapshot& reading) {
  const std::string s = reading.Subject();
  bool wanted = false;
  if (!s.empty() && std::find(list.dismissed_defaults.begin(), list.dismissed_defaults.end(), s) ==
                        list.dismissed_defaults.end()) {
    const ClaudeAccount* a = list.BySubject(s);
    wanted = !a || (a->code_unlinked && !a->browser_profile) || (archive && a->source == "default");
  }
  if (base::Error err = ObserveDefault(list, now, reading)) return err;
  if (!wanted || Container() || !VMRunning()) return {};
  ClaudeAccount* a = list.BySubject(s);
  if (!a) return {};
  const std::string id = a->id;
  const std::string fresh = NewClaudeID();
  auto copied = ReadClaudeReportForSubject(
      ctx, "default", s,
      "exec " + std::string(kAccountProgram) + " archive-login " + fresh + " default " + s);
  if (ctx.done()) return ctx.err();
  if (!copied || copied->Subject() != s) return {};
  a = list.Find(id);
  a->source = "managed";
  a->profile_id = fresh;
  return {};
}

base::Result<ConfirmedLogin> Accounts::ArchiveCodeReading(const base::Context& ctx,
                                                          ClaudeAccountList& list,
                                                          std::string_view profile,
                                                          const ClaudeGuestSnapshot& reading) {
  const std::string s = reading.Subject();
  if (s.empty()) return base::Fail("尚未确认 Claude 账号身份");
  std::string g(profile);
  std::string a_id;
  if (const ClaudeAccount* a = list.BySubject(s)) a_id = a->id;
  if (!a_id.empty()) {
    const ClaudeAccount* a = list.Find(a_id);
    if (a->browser_profile && a->code_unlinked && g != GuestID(*a))
      return base::Fail("请在此账号浏览器中授权 Code，以保留独立登录资料");
  }
  const Clock::time_point now = Now();
  if (g == "default") {
    if (base::Error err = ArchiveDefaultIfAvailable(ctx, list, now, true, reading))
      return base::Fail(err);
    const ClaudeAccount* a = list.BySubject(s);
    if (!a) return ConfirmedLogin{"", "default", s};
    a_id = a->id;
  } else {
    ClaudeAccount* b = nullptr;
    for (ClaudeAccount& acc : list.accounts) {
      if (acc.id != a_id && acc.source == "managed" && GuestID(acc) == g) {
        b = &acc;
        break;
      }
    }
    if (b) {
      const bool a_exists = !a_id.empty();
      if (b->browser_profile && (!b->email.empty() || a_exists))
        return base::Fail("登录身份与账号浏览器不匹配，请使用对应账号重新授权。");
      if (!b->email.empty() || a_exists) {
        b->status = "changed";
        const ClaudeAccount* a = a_exists ? list.Find(a_id) : nullptr;
        if (!a || a->code_unlinked || a->source == "default") {
          const std::string fresh = NewClaudeID();
          auto copied = ReadClaudeReportForSubject(
              ctx, g, s,
              "exec " + std::string(kAccountProgram) + " archive-login " + fresh + " " + g + " " + s);
          if (!copied || copied->Subject() != s)
            return base::Fail("已识别账号变更，无法验证独立登录资料，请在账号管理中重新授权");
          g = fresh;
        }
      } else {
        a_id = b->id;
      }
    }
    if (a_id.empty()) {
      ClaudeAccount n;
      n.id = list.Find(g) ? NewClaudeID() : g;
      n.source = "managed";
      n.label = reading.Email();
      n.profile_id = g;
      a_id = n.id;
      list.accounts.push_back(std::move(n));
    }
    ClaudeAccount* a = list.Find(a_id);
    if (a->email.empty() || a->code_unlinked || a->source == "default") {
      a->source = "managed";
      a->profile_id = g;
      a->code_unlinked = false;
    }
    if (GuestID(*a) != g && a->status != "ready") {
      const std::string owner_profile = GuestID(*a);
      auto copied = RecoverClaudeLogin(ctx, a_id, owner_profile, g, s);
      if (!copied || copied->Subject() != s)
        return base::Fail("请从原账号卡片重新授权 Code，以保留会话目录");
    }
    if (base::Error err = Observe(list, a_id, now, reading)) return base::Fail(err);
    list.UndismissDefault(s);
  }
  ClaudeAccount* a = list.Find(a_id);
  if (list.pending_login == g) {
    if (a->proxy_node_id.empty()) a->proxy_node_id = list.pending_proxy_node;
    list.pending_login.clear();
    list.pending_proxy_node.clear();
  }
  if (ctx.done()) return base::Fail(ctx.err());
  const ConfirmedLogin out{a->id, GuestID(*a), s};
  if (base::Error err = Save(list)) return base::Fail(err);
  return out;
}

base::Result<ClaudeGuestSnapshot> Accounts::ProbeCodeLogin(const base::Context& ctx,
                                                           std::string_view profile,
                                                           std::string_view routing_id) {
  if (routing_id.empty()) return ProbeClaude(ctx, profile);
  auto account = AccountForRoute(routing_id);
  if (!account) return base::Fail(account.error());
  if (account->proxy_node_id.empty()) return ProbeClaude(ctx, profile);
  if (!ValidClaudeGuestID(profile)) return base::Fail("Claude 账号 ID 无效");
  const std::string marker = profile == "default" ? NewMarker() : std::string();
  auto out = RunGuest(ctx, ClaudeGuestReportCommand(profile, marker), &*account);
  if (!out) return base::Fail(out.error());
  return DecodeReading(*out, marker);
}

base::Result<ConfirmedLogin> Accounts::VerifiedCodeAccount(const base::Context& ctx,
                                                           std::string_view profile,
                                                           std::string_view routing_id) {
  if (!ValidClaudeGuestID(profile)) return base::Fail("账号登录目录无效");
  std::optional<base::Context> epoch = Access();
  if (!epoch) return base::Fail(ErrLocked());
  auto [c, release] = Bounded(ctx, 20s, *epoch);
  auto reading = ProbeCodeLogin(c, profile, routing_id);
  if (!reading) {
    release();
    return base::Fail(reading.error());
  }
  if (reading->Subject().empty()) {
    release();
    return base::Fail("Claude 尚未确认订阅身份");
  }
  std::lock_guard lock(m_.mu);
  base::Result<ConfirmedLogin> out = base::Fail(base::Error::New(""));
  if (c.done()) {
    out = base::Fail(c.err());
  } else if (auto list = Load(); !list) {
    out = base::Fail(list.error());
  } else {
    out = ArchiveCodeReading(c, *list, profile, *reading);
  }
  release();
  return out;
}

}  // namespace tolv::accounts::claudeaccounts
