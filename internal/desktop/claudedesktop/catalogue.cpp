// The desktop instance catalogue and its routes: the list for the page,
// create, rename, delete and the restore of a deleted default; the
// reconciliation that binds running instances to the accounts signed in
// there; the stop of one instance; the default session's account scope.
//
// Lock order: op, then the accounts lock (with_accounts). The accounts
// lock is held across a guest command only by the restore and by the
// reconciliation's stop of a rebound instance.
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::claudedesktop {

namespace {

namespace ca = accounts::claudeaccounts;

constexpr std::string_view kUnsupported = kNoAccountDesktops;
constexpr std::string_view kStartFirst = "请先启动环境";
constexpr std::string_view kBusy = "另一个操作仍在进行，请稍候";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kKeepOne = "至少保留一个 Desktop 实例，不能删除最后一个";
constexpr std::string_view kDropIn = "/run/systemd/system/desktop-session.service.d";
constexpr auto kCatalogLimit = std::chrono::seconds(90);

bool HexID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The account's profile name: "default" for a default-source account,
// else its profile id, else its id.
std::string ProfileName(const ca::ClaudeAccount& a) { return ca::GuestID(a); }

struct CreateInput {
  std::string account_id;
};
constexpr auto JsonFields(const CreateInput*) {
  return json::Fields(json::Field("account_id", &CreateInput::account_id));
}
struct RestoreInput {
  bool confirm = false;
};
constexpr auto JsonFields(const RestoreInput*) {
  return json::Fields(json::Field("confirm", &RestoreInput::confirm));
}
struct RenameInput {
  std::optional<std::string> label;
};
constexpr auto JsonFields(const RenameInput*) {
  return json::Fields(json::Field("label", &RenameInput::label));
}

}  // namespace

DesktopCatalog CatalogOf(const ca::ClaudeAccountList& list, const Observations& observations,
                         bool supported) {
  auto observed = [&](const std::string& id) -> const ca::DesktopObservation* {
    auto it = observations.find(id);
    return it == observations.end() ? nullptr : &it->second;
  };
  DesktopCatalog c;
  c.supported = supported;
  for (const ca::ClaudeAccount& a : list.accounts) {
    ca::DesktopEntry e;
    e.id = a.id;
    e.account_id = a.id;
    e.number = a.number;
    e.label = a.label;
    e.dedicated = a.desktop_dedicated_network || !a.proxy_node_id.empty();
    const ca::DesktopObservation* o =
        a.desktop_instance_id.empty() ? nullptr : observed(a.desktop_instance_id);
    e.running = o && o->running;
    c.accounts.push_back(std::move(e));
  }
  auto add = [&](const std::string& id) {
    ca::DesktopEntry e = ca::DesktopEntryOf(list, id);
    if (const ca::DesktopObservation* o = observed(id)) {
      e.running = o->running;
      e.generation = o->generation;
      e.browser_only = o->browser_only;
    }
    c.instances.push_back(std::move(e));
  };
  if (ca::HasDesktop(list, "default")) add("default");
  for (const ca::ClaudeAccount& a : list.accounts) {
    if (a.desktop_instance_id.empty() || a.desktop_instance_id == "default") continue;
    if (ca::HasDesktop(list, a.desktop_instance_id)) add(a.desktop_instance_id);
  }
  if (!list.pending_desktop.empty() && ca::HasDesktop(list, list.pending_desktop)) {
    add(list.pending_desktop);
  }
  if (!list.desktop_redirects.empty()) c.redirects = list.desktop_redirects;
  c.default_removed = list.default_desktop_removed;
  return c;
}

std::string DefaultScopeScript(const ca::ClaudeAccount* account, std::string_view mode,
                               std::string_view instance_id) {
  const std::string dir(kDropIn);
  if (!account) {
    return "sudo rm -f -- " + dir + "/40-account.conf " + dir + "/account-scope\n";
  }
  const std::string line = account->id + " " + std::string(mode) + " " + ProfileName(*account) +
                           " " + ca::ClaudeIdentityHash(account->email, account->organization);
  std::string conf = "[Service]\nBindReadOnlyPaths=" + dir +
                     "/account-scope:/run/desktop-session/account-scope\n";
  const std::string inaccessible =
      "InaccessiblePaths=-/run/systemd/resolve/io.systemd.Resolve -/run/dbus/system_bus_socket "
      "-/run/nscd/socket\n";
  if (mode == "node") {
    const std::string ns = "net-" + account->id;
    conf += "NetworkNamespacePath=/run/netns/" + ns + "\n";
    conf += "BindReadOnlyPaths=/etc/netns/" + ns + "/resolv.conf:/etc/resolv.conf /etc/netns/" + ns +
            "/nsswitch.conf:/etc/nsswitch.conf\n";
    conf += inaccessible;
  } else if (mode == "dedicated") {
    const std::string ns = "desktop-" + std::string(instance_id);
    conf += "NetworkNamespacePath=/run/netns/" + ns + "\n";
    conf += "BindReadOnlyPaths=/etc/netns/" + ns + "/resolv.conf:/etc/resolv.conf\n";
    conf += inaccessible;
  }
  std::string s = "sudo install -d -m 0755 " + dir + "\n";
  s += "printf '%s\\n' " + base::ShellSingleQuote(line) + " | sudo tee " + dir +
       "/account-scope >/dev/null\n";
  s += "printf '%s' " + base::ShellSingleQuote(conf) + " | sudo tee " + dir +
       "/40-account.conf >/dev/null\n";
  return s;
}

base::Result<std::string> Desktops::DefaultDesktopScope(const base::Context& ctx) {
  if (!core_.with_accounts) return DefaultScopeScript(nullptr, "", "");
  ca::ClaudeAccountList list;
  if (base::Error err = core_.with_accounts([&list](ca::ClaudeAccountList& l) -> base::Result<bool> {
        list = l;
        return false;
      })) {
    return base::Fail(err);
  }
  if (list.default_desktop_removed) {
    return base::Fail(usererror::Text("默认 Desktop 已删除，请从实例列表打开其他 Desktop", {}));
  }
  if (auto r = list.desktop_redirects.find("default");
      r != list.desktop_redirects.end() && !r->second.empty()) {
    return base::Fail(usererror::Text("此 Desktop 已归入已有实例，请从实例列表打开", {}));
  }
  const ca::ClaudeAccount* scoped = nullptr;
  if (list.restored_default) {
    for (const ca::ClaudeAccount& a : list.accounts) {
      if (!list.restored_default->account_id.empty() && a.id == list.restored_default->account_id) {
        scoped = &a;
      }
    }
  } else {
    for (const ca::ClaudeAccount& a : list.accounts) {
      if (a.desktop_instance_id == "default") {
        scoped = &a;
        break;
      }
    }
  }
  if (!scoped) return DefaultScopeScript(nullptr, "", "");
  if (!scoped->proxy_node_id.empty()) {
    base::Error err = core_.ensure_account_network
                          ? core_.ensure_account_network(ctx, scoped->id, scoped->proxy_node_id)
                          : ca::ErrAccountNetworkFailed();
    if (err) return base::Fail(err);
    return DefaultScopeScript(scoped, "node", "");
  }
  if (scoped->desktop_dedicated_network && HexID(scoped->desktop_instance_id)) {
    return DefaultScopeScript(scoped, "dedicated", scoped->desktop_instance_id);
  }
  if (scoped->desktop_dedicated_network && list.restored_default) {
    return base::Fail(usererror::Text("此账号的专属网络尚未就绪", {}));
  }
  return DefaultScopeScript(scoped, "shared", "");
}

base::Error Desktops::StopDesktopInstance(const base::Context& ctx, const std::string& id) {
  if (id == "default") {
    if (!core_.guest) return base::Error::New("environment is not running");
    auto out = core_.guest(ctx, std::string(kStopDefaultSession));
    return out ? base::Error{} : out.error();
  }
  if (core_.stop_account_desktop) return core_.stop_account_desktop(ctx, id);
  return ChangeDesktop(ctx, id, "stop", ca::ClaudeAccount{});
}

base::Error Desktops::ReconcileDesktops(const base::Context& ctx, Observations& observations) {
  if (!core_.with_accounts) return base::Error::New("Claude accounts are not available");
  if (base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
        return ca::MigrateDesktopInstances(list, observations);
      })) {
    return err;
  }
  std::vector<std::string> ids;
  for (const auto& [id, o] : observations) {
    if (o.running && o.identity) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    bool restart = false;
    bool stop_default = false;
    std::string instance;
    ca::ClaudeAccount bound;
    base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
      auto redirect = list.desktop_redirects.find(id);
      const bool redirected = redirect != list.desktop_redirects.end() && !redirect->second.empty();
      if (redirected || (id == "default" && list.default_desktop_removed)) {
        // A default whose records say it is gone stops once the lock is
        // released; a redirected account instance is left alone.
        stop_default = id == "default";
        return false;
      }
      ca::DesktopBinding b = ca::BindDesktop(list, id, *observations[id].identity);
      if (!b.changed) return false;
      if (b.restart) {
        if (base::Error stop = StopDesktopInstance(ctx, id)) return base::Fail(stop);
        observations[id].running = false;
      }
      restart = b.restart;
      instance = b.instance;
      for (const ca::ClaudeAccount& a : list.accounts) {
        if (a.desktop_instance_id == b.instance) bound = a;
      }
      return true;
    });
    if (err) return err;
    if (stop_default) {
      if (base::Error stop = StopDesktopInstance(ctx, id)) return stop;
      observations[id].running = false;
      continue;
    }
    if (!restart) continue;
    auto seen = observations.find(instance);
    if (seen != observations.end() && seen->second.running) continue;
    base::Error start;
    if (instance == "default") {
      start = StartClaudeDesktop();
    } else {
      start = ChangeDesktop(ctx, instance, "start", bound);
    }
    if (start) return start;
    observations[instance] = ca::DesktopObservation{0, true, std::nullopt, false};
  }
  return {};
}

void Desktops::Catalog(web::ResponseWriter& w, web::Request& r) {
  const bool container = core_.container_configured && core_.container_configured();
  Observations observations;
  std::unique_lock<std::mutex> op;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kCatalogLimit);
  base::ScopeExit done{[&cancel] { cancel(); }};
  if (!container && core_.vm_running && core_.vm_running(r.ctx)) {
    if (core_.op) op = std::unique_lock<std::mutex>(*core_.op, std::try_to_lock);
    auto seen = InspectDesktops(ctx);
    if (!seen) return web::Error(w, seen.error().message(), 502);
    observations = std::move(*seen);
    if (op.owns_lock()) {
      if (base::Error err = ReconcileDesktops(ctx, observations)) {
        return web::Error(w, err.message(), 502);
      }
    }
  }
  bool any_running = false;
  for (const auto& [id, o] : observations) any_running |= o.running;
  if (any_running) Watch();
  ca::ClaudeAccountList list;
  if (core_.with_accounts) {
    if (base::Error err = core_.with_accounts([&list](ca::ClaudeAccountList& l) -> base::Result<bool> {
          list = l;
          return false;
        })) {
      return webjson::RequestError(w, err);
    }
  }
  webjson::JSONReply(w, CatalogOf(list, observations, !container));
}

bool Desktops::BeginChange(web::ResponseWriter& w, web::Request& r, bool need_running,
                           std::unique_lock<std::mutex>& op) {
  if (core_.container_configured && core_.container_configured()) {
    web::Error(w, kUnsupported, 501);
    return false;
  }
  if (need_running && (!core_.vm_running || !core_.vm_running(r.ctx))) {
    web::Error(w, kStartFirst, 409);
    return false;
  }
  if (core_.op) {
    op = std::unique_lock<std::mutex>(*core_.op, std::try_to_lock);
    if (!op.owns_lock()) {
      web::Error(w, kBusy, 409);
      return false;
    }
  }
  if (!core_.with_accounts) {
    webjson::RequestError(w, base::Error::New("未找到所属账号"));
    return false;
  }
  return true;
}

void Desktops::NewAccountDesktop(web::ResponseWriter& w, web::Request& r) {
  CreateInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (core_.container_configured && core_.container_configured()) {
    return web::Error(w, kUnsupported, 501);
  }
  std::unique_lock<std::mutex> op;
  if (core_.op) op = std::unique_lock<std::mutex>(*core_.op);
  if (!core_.with_accounts) return webjson::RequestError(w, base::Error::New("未找到所属账号"));
  ca::DesktopEntry entry;
  base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
    auto e = ca::CreateDesktop(list, in.account_id);
    if (!e) return base::Fail(e.error());
    entry = std::move(*e);
    return true;
  });
  if (err) return webjson::RequestError(w, err);
  webjson::JSONReply(w, entry);
}

void Desktops::RestoreDefaultDesktop(web::ResponseWriter& w, web::Request& r) {
  if (!core_.has_trusted_view || !core_.has_trusted_view(r)) {
    return web::Error(w, "请从本机工作台恢复默认 Desktop", 403);
  }
  RestoreInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (!in.confirm) return web::Error(w, "请确认恢复默认 Desktop", 400);
  std::unique_lock<std::mutex> op;
  if (!BeginChange(w, r, true, op)) return;
  ca::DesktopEntry entry;
  base::Error guest_err;
  base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
    auto redirect = list.desktop_redirects.find("default");
    const bool redirected = redirect != list.desktop_redirects.end();
    if (!list.default_desktop_removed && !redirected) {
      entry = ca::DesktopEntryOf(list, "default");
      return false;
    }
    guest_err = ChangeDesktop(Operation(), "default", "restore-default", ca::ClaudeAccount{});
    if (guest_err) return false;
    list.default_desktop_removed = false;
    list.restored_default = ca::RestoredDefault{};
    list.desktop_redirects.erase("default");
    entry = ca::DesktopEntryOf(list, "default");
    return true;
  });
  if (guest_err) return web::Error(w, guest_err.message(), 502);
  if (err) return webjson::RequestError(w, err);
  status_.Invalidate();
  webjson::JSONReply(w, entry);
}

void Desktops::DeleteAccountDesktop(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (id != "default" && !HexID(id)) return web::Error(w, kNotFound, 404);
  std::unique_lock<std::mutex> op;
  if (!BeginChange(w, r, true, op)) return;
  bool live = false;
  int count = 0;
  if (base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
        live = ca::HasDesktop(list, id);
        count = ca::DesktopCount(list);
        return false;
      })) {
    return webjson::RequestError(w, err);
  }
  if (!live) return web::Error(w, kNotFound, 404);
  if (count < 2) return web::Error(w, kKeepOne, 400);
  base::Error guest = ChangeDesktop(Operation(), id, "delete", ca::ClaudeAccount{});
  if (guest) return web::Error(w, guest.message(), 502);
  bool removed = false;
  if (base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
        removed = ca::DeleteDesktop(list, id);
        return removed;
      })) {
    return webjson::RequestError(w, err);
  }
  if (!removed) return web::Error(w, kKeepOne, 400);
  if (id == "default") status_.Invalidate();
  webjson::JSONReply(w, webjson::OkReply{});
}

void Desktops::UpdateAccountDesktopMetadata(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (id != "default" && !HexID(id)) return web::Error(w, kNotFound, 404);
  RenameInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (!in.label) return web::Error(w, "请填写 Desktop 名称", 400);
  std::unique_lock<std::mutex> op;
  if (!BeginChange(w, r, false, op)) return;
  ca::DesktopEntry entry;
  bool not_found = false;
  base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
    auto e = ca::RenameDesktop(list, id, *in.label);
    if (!e) {
      not_found = base::Is(e.error(), ca::ErrDesktopNotFound());
      return base::Fail(e.error());
    }
    entry = std::move(*e);
    return true;
  });
  if (not_found) return web::Error(w, kNotFound, 404);
  if (err) return webjson::RequestError(w, err);
  webjson::JSONReply(w, entry);
}

}  // namespace tolv::desktop::claudedesktop
