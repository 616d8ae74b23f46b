// The hand-over of a running terminal conversation to another Claude
// account of its hand-over group: the steps that freeze the source
// session's history in the guest, rebind the record and start the target
// session from the frozen copy (each stored in the record as a phase, so
// that the same request resumes where it stopped), its cancel, the route
// POST .../sessions/{id}/account, the conversation view read that finishes
// a started hand-over, and the monitor that hands a conversation over by
// itself when its policy is "allow" and its account ran out of quota.
//
// Lock order: op (tried, never waited for), the area's conversation_mu,
// the workbench account's lock (inside Core::authorized), the service's
// state lock (inside HandoverCore::ready), the accounts lock (inside
// HandoverCore::load), the store's mu (each record read or write).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/record.h"

namespace tolv::web {
class ResponseWriter;
struct Request;
}  // namespace tolv::web

namespace tolv::agents::conversations {

// An account a conversation may be handed to.
struct SwitchTarget {
  std::string id;
  std::string label;
  std::string guest_id;  // its login profile id
  std::string subject;   // its identity hash
};

// What the Claude accounts say of a conversation's account, read under the
// accounts lock in one load of the registry.
struct HandoverRegistry {
  bool found = false;          // the account is in the registry
  std::string label;           // its label
  bool exhausted = false;      // its headroom check fails now
  std::string default_policy;  // the registry's scheduling switch policy
  // The candidates of the hand-over, in registry order: the other enabled,
  // "ready" accounts of the account's hand-over group with headroom (none
  // without a group, or when the record's login profile or identity is not
  // the account's).
  std::vector<SwitchTarget> candidates;
};

// What the hand-over needs of the service and the Claude accounts. Every
// member must be set, except those that say otherwise.
struct HandoverCore {
  // The environment is ready, the service is not closing and no guest
  // update is required (read under the service's state lock).
  std::function<bool()> ready;
  // Loads the registry for the record's account.
  std::function<base::Result<HandoverRegistry>(const AccountSelection& account)> load;
  // The subject of a fresh reading of a login profile's login (its error
  // when it cannot be read, "" when nobody is logged in).
  std::function<base::Result<std::string>(const base::Context&, const std::string& profile)>
      probe_login;
  // The same for the Claude Code login of an account (routed through the
  // account's own network when it has one).
  std::function<base::Result<std::string>(const base::Context&, const std::string& profile,
                                          const std::string& account_id)>
      probe_code_login;
  // The account that scheduling picks among the candidate ids ("" none).
  std::function<std::string(const std::vector<std::string>& ids)> pick;
  // Refreshes the quota reading of an account (the result is not used).
  std::function<void(const base::Context&, const std::string& account_id)> refresh_usage;
  // A context of parent that carries the account epoch, as a request of the
  // unlocked workbench carries it.
  std::function<base::Context(const base::Context& parent, const base::Context& epoch)> with_epoch;
  // A fresh random UUID. Empty: platform::RandomUUID.
  std::function<std::string()> new_uuid;
  // The monitor's clock. Empty: the system clock.
  Clock now;
  std::chrono::milliseconds monitor_tick{10000};
  std::chrono::milliseconds refresh_every{60000};
  // How often a reported login change is read afresh at most.
  std::chrono::milliseconds login_read_every{60000};
  // How often a monitor looks whether its terminal ended.
  std::chrono::milliseconds monitor_poll{200};
};

// What a monitor keeps, across its ticks, of the Claude Code login of its
// conversation's running session.
struct CodeLoginObservation {
  std::string stamp;   // the guest's login stamp last seen ("" before the first view)
  bool hint = false;   // the last view reported a changed login
  bool pending = false;  // a reported change not yet read again
  std::chrono::system_clock::time_point last_read{};  // the last fresh reading
};

// The notice of a conversation whose session's login changed.
inline constexpr std::string_view kLoginChanged =
    "此会话中的 Claude Code 登录已变化，账号绑定已按当前登录更新";

// The request body of the hand-over route.
struct SwitchInput {
  std::string action;
  std::string policy;
  std::string target;
  std::string request_id;
  std::string source_id;
  bool confirm = false;
  bool continue_task = false;
};
constexpr auto JsonFields(const SwitchInput*) {
  using I = SwitchInput;
  return json::Fields(json::Field("action", &I::action), json::Field("policy", &I::policy),
                      json::Field("target", &I::target), json::Field("request_id", &I::request_id),
                      json::Field("source_id", &I::source_id), json::Field("confirm", &I::confirm),
                      json::Field("continue", &I::continue_task));
}

// Whether the record may be handed over at all.
bool CanSwitchRecord(const Record& r);
// "ask", "allow" or "wait".
bool ValidSwitchPolicy(std::string_view policy);

class Handover {
 public:
  Handover(std::shared_ptr<Area> area, HandoverCore core);
  // Ends the monitors and waits for them.
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Runs or resumes one hand-over; automatic: the monitor asks.
  base::Error Switch(const base::Context& ctx, const std::string& id, bool automatic,
                     const SwitchInput& in);
  // Cancels a hand-over still "preparing".
  base::Error Cancel(const base::Context& ctx, const std::string& id, const std::string& switch_id);
  // Stores a record the caller changed, keeping what other operations
  // changed meanwhile (title, pin, archive, policy, revision).
  base::Error Save(Record& r);

  // Reads the conversation view of a terminal conversation from the guest
  // (under conversation_mu), merges it into the record and moves a started
  // hand-over on; view is filled from the stored record either way. The
  // channel's error is returned.
  // With an observation (a "claude" launcher), the view also asks whether
  // the session's login changed since its stamp, and notes the answer.
  base::Error ReadTerminalConversation(const base::Context& ctx, const std::string& id, View* view,
                                       CodeLoginObservation* login = nullptr);
  // Follows a login change the last view reported: reads the session's
  // login afresh (at most once per login_read_every) and, when its
  // identity is no longer the record's, binds the record to it, clears its
  // account failure and sets the notice. True when it handled a change.
  bool ObserveCodeLogin(const base::Context& ctx, const std::string& id,
                        CodeLoginObservation& login);

  // POST /api/cli/sessions/{id}/account and its phone twin.
  void Route(web::ResponseWriter& w, web::Request& r);

  // Starts the monitor of a Claude terminal that carries the conversation.
  void Monitor(std::shared_ptr<StartupTerminal> terminal, const std::string& id);
  // One monitor tick; last_refresh is the monitor's last forced usage
  // refresh.
  void Tick(const base::Context& ctx, const std::string& id,
            std::chrono::system_clock::time_point& last_refresh,
            CodeLoginObservation* login = nullptr);

 private:
  base::Error SwitchLocked(const base::Context& ctx, const std::string& id, bool automatic,
                           const SwitchInput& in);
  base::Result<Record> Read(const std::string& id);
  // Stores the step's error in the hand-over and gives it back.
  base::Error Fail(Record& r, base::Error err);
  std::string NewUUID() const;
  std::chrono::system_clock::time_point Now() const { return core_.now(); }

  std::shared_ptr<Area> area_;
  HandoverCore core_;
  base::TaskGroup tasks_;  // the monitors; last, joined first
};

}  // namespace tolv::agents::conversations
