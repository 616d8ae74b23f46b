// The Claude accounts of the service: one object per service that holds the
// core's view, the manager and the operations of the area. The terminals,
// the host command line and the conversations call the public operations;
// the route handlers are in routes.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/accounts/claudeaccounts/core.h"
#include "internal/accounts/claudeaccounts/desktops.h"
#include "internal/accounts/claudeaccounts/handover.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/claudeaccounts/notices.h"
#include "internal/accounts/claudeaccounts/panel.h"
#include "internal/accounts/claudeaccounts/registry.h"

namespace tolv::accounts::claudeaccounts {

// The quota reader of a selection: the readings gathered and the first error.
struct QuotaReadings {
  std::map<std::string, ClaudeGuestQuota> quotas;
  base::Error err;
};
using QuotaReader =
    std::function<QuotaReadings(const base::Context& ctx, const std::vector<std::string>& ids)>;

// A confirmed login: account id, login profile id and subject.
using ConfirmedLogin = ClaudeSelection;

// A reading of the default login and when it was taken.
struct DefaultReading {
  ClaudeGuestSnapshot reading;
  Clock::time_point at{};
};

class Accounts {
 public:
  explicit Accounts(Core core);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Ends the background tasks and waits for them.
  void Close();
  // Replaces the clock (tests).
  void SetClock(std::function<Clock::time_point()> now);
  Clock::time_point Now() const;
  Manager& manager() { return m_; }
  const Core& core() const { return core_; }

  // ---- Registry ----
  base::Result<ClaudeAccountList> Load() const { return LoadClaudeAccounts(core_.profile); }
  base::Error Save(ClaudeAccountList& list) const;

  // Whether the default desktop instance is live, on a fresh load under the
  // accounts lock; true when the registry cannot be read.
  bool HasDefaultDesktop();

  // ---- Scheduling ----
  // The account for a new terminal: the requested one, the login draft for
  // a login terminal, or for "" and "auto" an automatic choice.
  base::Result<ClaudeSelection> SelectClaudeAccount(std::string_view account_id, bool login,
                                                    std::string_view project);
  base::Result<ClaudeSelection> AllocateClaudeAccount(std::string_view project,
                                                      const QuotaReader& read,
                                                      const ClaudeAccountList& loaded);
  // Called once the terminal, host session or turn started with the account.
  void NoteClaudeSelection(std::string_view account_id, std::string_view project);
  QuotaReadings ReadClaudeGuestQuotas(const base::Context& ctx,
                                      const std::vector<std::string>& ids);
  // The sessions per account: the running uses plus the open terminals of
  // each account; an open login terminal instead puts its account into
  // login (with mu held or not: it takes no lock of the area).
  std::map<std::string, int> AccountSessions(std::set<std::string>& login) const;

  // ---- Hand-over of conversations (handover.cpp) ----
  // Under the accounts lock, on a fresh load.
  base::Result<HandoverFacts> LoadHandoverFacts(const ClaudeSelection& current);
  // The account that scheduling picks among ids (in registry order, with
  // the scheduling mode, the sessions and login terminals, the last pick and
  // no project); "" for none.
  std::string PickHandoverTarget(const std::vector<std::string>& ids);

  // ---- Guest reports ----
  base::Result<ClaudeGuestSnapshot> ReadClaudeGuestSnapshot(const base::Context& ctx,
                                                            std::string_view profile);
  base::Result<ClaudeGuestSnapshot> ReadClaudeReportForSubject(const base::Context& ctx,
                                                               std::string_view profile,
                                                               std::string_view subject,
                                                               const std::string& command);
  base::Result<ClaudeGuestSnapshot> ReadClaudeGuestUsage(const base::Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view subject);

  // ---- Identity ----
  base::Result<ConfirmedLogin> VerifiedCodeAccount(const base::Context& ctx,
                                                   std::string_view profile,
                                                   std::string_view routing_id);
  base::Result<ClaudeGuestSnapshot> ProbeCodeLogin(const base::Context& ctx,
                                                   std::string_view profile,
                                                   std::string_view routing_id);
  // With mu held and the registry loaded; saves it.
  base::Result<ConfirmedLogin> ArchiveCodeReading(const base::Context& ctx,
                                                  ClaudeAccountList& list,
                                                  std::string_view profile,
                                                  const ClaudeGuestSnapshot& reading);
  // With mu held; the caller saves.
  base::Error ArchiveDefaultIfAvailable(const base::Context& ctx, ClaudeAccountList& list,
                                        Clock::time_point now, bool archive,
                                        const ClaudeGuestSnapshot& reading);

  // ---- Login refresh ----
  bool ClaudeLoginActive(std::string_view account_id);
  base::Error RefreshClaude(const base::Context& ctx, std::string_view account_id, bool force);
  base::Error RefreshClaudeAccount(const base::Context& ctx, std::string_view account_id) {
    return RefreshClaude(ctx, account_id, false);
  }
  // With mu held.
  base::Result<ClaudeGuestSnapshot> RecoverClaudeLogin(const base::Context& ctx,
                                                       std::string_view owner_id,
                                                       std::string_view owner_profile,
                                                       std::string_view source_profile,
                                                       std::string_view subject);
  // The end of a login terminal: a forced refresh and its notice.
  base::Error ConfirmClaudeLogin(const base::Context& ctx, std::string_view account_id);
  // ConfirmClaudeLogin as the terminal service calls it when a login
  // terminal ends: 40 s on the service's lifetime context.
  base::Error ConfirmLoginTerminal(std::string_view account_id);
  base::Error RecoverClaudePending(const base::Context& ctx, std::string_view account_id,
                                   bool force);
  // After a listing: may start one background refresh.
  void PollClaudeAccounts(const ClaudeAccountList& list);

  // ---- Default login and panel ----
  base::Result<ClaudeGuestSnapshot> ProbeClaude(const base::Context& ctx,
                                                std::string_view profile);
  base::Result<DefaultReading> InspectClaudeDefault(const base::Context& ctx, bool force);
  base::Error JoinClaudeDefault(const base::Context& ctx, std::string_view identity);
  struct PanelView {
    ClaudePanel panel;
    ClaudeAccountList list;
  };
  base::Result<PanelView> ClaudePanelView(const base::Context& ctx);

  // ---- Notices ----
  NoticeMap ClaudeAccountNotices(const base::Context& ctx,
                                 const std::vector<ClaudeAccount>& accounts);
  std::pair<NoticeMap, base::Error> ReadClaudeGuestNotices(const base::Context& ctx,
                                                           const std::vector<std::string>& ids);

  // ---- Usage ----
  base::Error UsageAvailability();
  base::Error CheckClaudeUsage(const base::Context& ctx, std::string_view account_id,
                               std::string_view profile, std::string_view subject,
                               bool only_if_due);
  base::Error RefreshClaudeUsage(const base::Context& ctx, const ClaudeAccountInput& input);
  void StartClaudePanelUsage(const ClaudeAccountList& list);
  // Whether a usage check of the subject runs (with mu held).
  bool UsageRunningLocked(std::string_view subject) const;

  // ---- Removal and the account-network operations ----
  base::Error CancelClaudeDraft(std::string_view id);
  base::Error DeleteClaudeAccount(const base::Context& ctx, std::string_view id);
  void DiscardUnusedClaudeProfile(const base::Context& ctx, std::string_view profile);
  base::Result<ClaudeAccount> AccountForRoute(std::string_view id);
  base::Result<bool> AccountDesktopsStopped(const base::Context& ctx,
                                            const ClaudeAccountList& list,
                                            const ClaudeAccount& account);
  base::Error ValidateAccountNode(std::string_view node);
  base::Error SetAccountNode(ClaudeAccountList& list, const ClaudeAccountInput& input);

  // ---- Account browsers ----
  base::Result<std::string> ConfigureAccountBrowser(const base::Context& ctx,
                                                    ClaudeAccountList& list,
                                                    std::string_view account_id,
                                                    std::string_view label,
                                                    std::string_view node);
  base::Error CheckAccountBrowserNode(const base::Context& ctx, std::string_view node);
  base::Error OpenAccountBrowserPage(const base::Context& ctx, const std::string& url,
                                     const ClaudeAccount& account);
  base::Error SendAccountBrowser(const base::Context& ctx, const std::string& url,
                                 const ClaudeAccount& account);

  // ---- For the area's own files ----
  StateFlags Flags() const;
  std::optional<base::Context> Access() const;
  // A context of ctx with a limit, also ended when the epoch ends; the
  // function releases both arrangements.
  std::pair<base::Context, std::function<void()>> Bounded(const base::Context& ctx,
                                                          std::chrono::nanoseconds limit,
                                                          const base::Context& epoch) const;
  // Runs a one-shot command as the work user, or in the account's own
  // network when the account has a node.
  base::Result<std::string> RunGuest(const base::Context& ctx, const std::string& command,
                                     const ClaudeAccount* account);
  // Runs a report command of the guest account program for the profile
  // (in the own network of the account that owns the profile and, when
  // given, the identity) and decodes the reading after marker.
  base::Result<ClaudeGuestSnapshot> RunReport(const base::Context& ctx, const std::string& command,
                                              std::string_view profile, std::string_view subject,
                                              std::string_view marker);
  // The terminal table's summaries.
  std::vector<TerminalSummary> Terminals() const;
  bool VMRunning() const;
  bool Container() const;
  // A desktop unit's ActiveState within limit: "active", "inactive", ...
  base::Result<std::string> UnitState(std::string_view instance, std::chrono::nanoseconds limit,
                                      const base::Context& parent);
  // Runs f as a background task bound to the epoch (a service activity).
  base::Error Background(const base::Context& epoch, std::function<void(const base::Context&)> f);

 private:
  base::Error RunClaudeRefresh(const base::Context& ctx, const std::string& id,
                               const std::string& profile, const std::shared_ptr<Flight>& refresh,
                               bool force);
  std::shared_ptr<Flight> ClaimLocked(const std::string& id);
  void FinishRefresh(const std::string& id, const std::shared_ptr<Flight>& refresh,
                     const base::Error& err);

  Core core_;
  Manager m_;
  std::function<Clock::time_point()> now_;
  base::TaskGroup tasks_;
};

// ---- Pure operations of the scheduling ----

// Whether a window is usable at all: a percentage of 0 to 100 and a reset of
// 0 or more.
bool ValidClaudeWindow(const ClaudeWindow& w);
// Merges a reading into the account's quota; true when it changed.
bool MergeQuota(ClaudeAccount& account, const ClaudeQuota* reading, Clock::time_point now);
struct Headroom {
  bool usable = true;
  double value = -1;
};
Headroom HeadroomOf(const ClaudeAccount& account, Clock::time_point now);
// The picked account id, or "".
std::string PickClaudeAccount(const std::map<std::string, int>& sessions,
                              const std::set<std::string>& login, std::string_view last_pick,
                              std::string_view project_pick, Clock::time_point now,
                              const ClaudeAccountList& list);
base::Result<ClaudeSelection> ExplicitCodeAccount(const ClaudeAccountList& list,
                                                  std::string_view id);

// ---- Pure operations of the identity rules ----
base::Error Observe(ClaudeAccountList& list, std::string_view id, Clock::time_point now,
                    const ClaudeGuestSnapshot& reading);
base::Error ObserveDefault(ClaudeAccountList& list, Clock::time_point now,
                           const ClaudeGuestSnapshot& reading);

// Unix seconds.
int64_t UnixSeconds(Clock::time_point t);

}  // namespace tolv::accounts::claudeaccounts
