/*
 * Answers the page's cloud workspace commands and runs the first status ahead of time. Handlers
 * take shared ownership of the core and the operations, then move work that may wait to the
 * blocking pool, where text errors become the dispatcher's result type. BootStatus publishes a
 * shared future before its task is queued; a matching status request takes that future once, and
 * other requests run the status routine themselves.
 */
#include "shell/src/cloud_workspace/cloud_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/foundation/base/text.h"
#include "shell/src/app/config.h"
#include "shell/src/app/verify_site.h"
#include "shell/src/cloud_workspace/signin.h"
#include "shell/src/cloud_workspace/workspace_record.h"
#include "shell/src/sidecar/install.h"

namespace tolv::shell {

using Json = nlohmann::ordered_json;

namespace {

base::Result<Json> FromText(TextResult<Json> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return std::move(*r);
}

// An empty folder becomes nullopt, so the routines do not mistake it for a path.
std::optional<std::string> ResourceDir(const CommandContext& ctx) {
  if (!ctx.state.core || ctx.state.core->resource_dir.empty()) return std::nullopt;
  return ctx.state.core->resource_dir;
}

// The argument as a flag: true only when it holds the value true.
bool Flag(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Work that may wait on the network or a process runs on the blocking pool,
// so the task pool stays free for other commands meanwhile.
template <class F>
base::Result<Json> OffTask(const CommandContext& ctx, F work) {
  return ctx.runtime.Blocking<Json>([work = std::move(work)]() mutable { return work(); });
}

base::Result<Json> NoState() { return base::Fail(std::string(kNotInThisBuild)); }

base::Result<Json> GetStatus(const std::shared_ptr<const CloudOps>& ops,
                             const std::shared_ptr<BootStatus>& boot, const CommandContext& ctx,
                             const Json& args) {
  if (!ctx.state.core) return NoState();
  bool refresh = Flag(args, "refresh");
  bool auto_connect = Flag(args, "autoConnect");
  // The early run used both flags, so only a request with both may take its answer. A request with
  // one flag leaves it in place.
  if (boot && refresh && auto_connect) {
    if (auto started = boot->Take()) {
      // The early run may still be going, and get waits for it, hence the blocking pool here too.
      return OffTask(ctx, [answer = std::move(*started)] { return answer.get(); });
    }
  }
  std::shared_ptr<CoreState> core = ctx.state.core;
  auto resource_dir = ResourceDir(ctx);
  return OffTask(ctx, [ops, core, resource_dir, refresh, auto_connect] {
    return FromText(StatusRoutine(*ops, *core, resource_dir, refresh, auto_connect));
  });
}

TextResult<Json> RefreshAndConnect(const CloudOps& ops, CoreState& core,
                                   const std::optional<std::string>& resource_dir) {
  auto loaded = ops.load_cloud_session();
  // Two layers: the outer result fails when loading fails, while an empty inner optional means
  // that nobody is signed in.
  if (!loaded) return TextError(loaded.error());
  if (!*loaded) return TextError(std::string(kNotSignedInText));
  CloudWorkspaceSession session = std::move(**loaded);

  // A cached record is used as it stands; the control plane is asked only when there is none.
  if (!CachedRecordCopy(core)) {
    // A failed fetch is passed over: the connect decides what the page sees.
    if (auto fetched = ops.fetch_workspace_record(session)) {
      // The fetch returns a session along with the record, and the connect and the status below
      // must go on with that one.
      session = std::move(fetched->session);
      (void)CacheWorkspaceRecord(core, std::move(fetched->record));
    }
  }
  // Read from the cache again, so that a record cached earlier and one fetched just now take the
  // same path.
  std::optional<WorkspaceRecord> record = CachedRecordCopy(core);
  // A running client is left as it is here; only the status routine stops it.
  if (WorkspaceStatusOf(record) != "active") {
    return TextError(std::string(kWorkspaceNotActiveText));
  }
  TextStatus connected = ops.ensure_workspace_tunnel(session, resource_dir, record);
  if (!connected) return TextError(connected.error());
  return StatusObjectNow(ops, session, record, std::nullopt);
}

base::Result<Json> Connect(const std::shared_ptr<const CloudOps>& ops, const CommandContext& ctx,
                           const Json&) {
  if (!ctx.state.core) return NoState();
  std::shared_ptr<CoreState> core = ctx.state.core;
  auto resource_dir = ResourceDir(ctx);
  return OffTask(ctx, [ops, core, resource_dir] {
    return FromText(RefreshAndConnect(*ops, *core, resource_dir));
  });
}

base::Result<Json> Disconnect(const std::shared_ptr<const CloudOps>& ops, const CommandContext& ctx,
                              const Json&) {
  if (!ctx.state.core) return NoState();
  std::shared_ptr<CoreState> core = ctx.state.core;
  auto resource_dir = ResourceDir(ctx);
  return OffTask(ctx, [ops, core, resource_dir] {
    // The client is stopped before the status is built, so the answer describes the state after
    // the stop. Both flags are false, so the routine is not asked to connect again.
    ops->stop_client();
    return FromText(StatusRoutine(*ops, *core, resource_dir, false, false));
  });
}

base::Result<Json> CaptchaConfig(const std::shared_ptr<const CloudOps>& ops,
                                 const CommandContext& ctx, const Json&) {
  return OffTask(ctx, [ops]() -> base::Result<Json> {
    auto reply = ops->control_plane_get(kCaptchaConfigPath);
    if (!reply) return base::Fail(std::move(reply.error()));
    return CaptchaConfigReply(*reply);
  });
}

base::Result<Json> NativeAction(const NativeActionPorts& ports, const CommandContext& ctx,
                                const Json& args) {
  // Both at and get_ref throw on a missing or non-string action, so the arguments must have been
  // checked before this handler runs.
  std::string action(base::TrimSpace(args.at("action").get_ref<const std::string&>()));
  // Handled ahead of the checks below, so quitting works without a core, dialogs or a clipboard.
  if (action == "quitNow") {
    // Closing the main window ends the application through its close and
    // exit hooks; a window already gone is no failure.
    ctx.host.CloseMainWindow();
    return Json(true);
  }
  auto it = args.find("payload");
  // An absent payload and an explicit null both reach the action as an empty object.
  Json payload = it == args.end() || it->is_null() ? Json::object() : *it;

  std::shared_ptr<CoreState> core = ctx.state.core;
  if (!core || !core->sidecar || !core->file_selections || !ports.dialogs || !ports.clipboard) {
    return NoState();
  }
  // The window handle and the client search are obtained before the work moves to the pool; the
  // task carries only their values.
  void* owner = ctx.host.MainWindowHandle();
  ClientSearch search = AppClientSearch(*core, ports.development_fallback);
  return ctx.runtime.Blocking<Json>([core, ports, owner, search = std::move(search),
                                     action = std::move(action),
                                     payload = std::move(payload)]() -> base::Result<Json> {
    // The bridge borrows from core and ports, which the task holds by value. It lives on this
    // stack, so it is valid for one dispatch only.
    NativeBridgeContext bridge{owner,          *ports.dialogs, *ports.clipboard,
                               *core->sidecar, search,         *core->file_selections};
    return ports.dispatch(bridge, action, payload);
  });
}

}  // namespace

// Each member falls back on its own, so a malformed reply still gives a complete answer. For
// {"provider": " turnstile "} the provider is trimmed to turnstile, required becomes true because
// the provider is not none, and supported is false because the flag is absent.
Json CaptchaConfigReply(const Json& reply) {
  const bool is_object = reply.is_object();
  // Null for a reply that is no object, so an array or a null reply yields provider none, required
  // false and supported false.
  auto member = [&](std::string_view key) -> const Json* {
    if (!is_object) return nullptr;
    auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
  };

  const Json* p = member("provider");
  std::string provider =
      p && p->is_string() ? std::string(base::TrimSpace(p->get_ref<const std::string&>())) : "none";

  const Json* r = member("required");
  // An explicit boolean wins over the provider, even when the two disagree.
  bool required = r && r->is_boolean() ? r->get<bool>() : provider != "none";

  // Blank or absent means the default site (the check's own rule).
  const Json* site_member = member("verify_base_url");
  std::string site =
      site_member && site_member->is_string() ? site_member->get<std::string>() : std::string();
  base::Result<std::string> checked = CheckVerifySite(site);

  const Json* s = member("supported");
  bool supported_flag = s && s->is_boolean() && s->get<bool>();
  // An unknown provider is still reported by name, but supported stays false even if the reply
  // claims true.
  bool known = provider == "turnstile" || provider == "tencent" || provider == "none";

  Json out = Json::object();
  out["required"] = required;
  out["provider"] = provider;
  out["supported"] = supported_flag && known && checked.has_value();
  // A site that fails the check is not passed on: the page gets the first configured host, with
  // supported already false. The host list must not be empty.
  out["verifyBaseUrl"] = checked ? *checked : "https://" + VerifyHosts()[0];
  return out;
}

void BootStatus::Start(std::shared_ptr<const CloudOps> ops, std::shared_ptr<CoreState> core,
                       std::optional<std::string> resource_dir, CommandRuntime& runtime) {
  auto promise = std::make_shared<std::promise<base::Result<Json>>>();
  {
    std::lock_guard lock(mu_);
    // Set before the task is queued, so a request that arrives during the run finds the future and
    // waits on it.
    answer_ = promise->get_future().share();
  }
  // The task owns the promise and, through self, this object, so both last until Finish even if
  // every other owner is gone. The runtime is held by reference only.
  bool queued = runtime.Spawn([self = shared_from_this(), &runtime, promise, ops = std::move(ops),
                               core = std::move(core), resource_dir = std::move(resource_dir)] {
    promise->set_value(runtime.Blocking<Json>(
        [&] { return FromText(StatusRoutine(*ops, *core, resource_dir, true, true)); }));
    // The finish time follows the value. In the short gap between them Take still hands the answer
    // out, and TakeIfDone treats it as running.
    self->Finish();
  });
  // A refused task will not fill the promise, and waiting on the future would end in an exception.
  // Clearing it lets the request run the routine itself.
  if (!queued) {
    std::lock_guard lock(mu_);
    answer_ = {};
  }
}

void BootStatus::Finish() {
  std::lock_guard lock(mu_);
  finished_ = std::chrono::steady_clock::now();
}

std::optional<std::shared_future<base::Result<Json>>> BootStatus::Take() {
  std::lock_guard lock(mu_);
  if (!answer_.valid()) return std::nullopt;
  // Given up before the age test, so a stale answer is dropped for good. With kFresh at 5 seconds,
  // an answer that finished 5 seconds ago is still handed out and one of 6 seconds is not; a
  // running one has no age yet.
  auto answer = std::exchange(answer_, {});
  if (finished_ && std::chrono::steady_clock::now() - *finished_ > kFresh) return std::nullopt;
  return answer;
}

std::optional<Json> BootStatus::TakeIfDone() {
  std::lock_guard lock(mu_);
  if (!answer_.valid() || !finished_) return std::nullopt;
  // Unlike Take, this leaves a stale answer where it is.
  if (std::chrono::steady_clock::now() - *finished_ > kFresh) return std::nullopt;
  // A finish time is set only after the promise has its value, so get does not wait here while the
  // mutex is held.
  const base::Result<Json>& answer = answer_.get();
  if (!answer) return std::nullopt;
  // Copied before answer_ is cleared, because answer refers to the value that the future keeps
  // alive.
  Json status = *answer;
  answer_ = {};
  return status;
}

std::shared_ptr<BootStatus> StartBootStatus(CloudOps ops, std::shared_ptr<CoreState> core,
                                            CommandRuntime& runtime) {
  // A null result is allowed: the status handler then runs the routine for every request.
  if (!core) return nullptr;
  std::optional<std::string> resource_dir;
  if (!core->resource_dir.empty()) resource_dir = core->resource_dir;
  auto boot = std::make_shared<BootStatus>();
  boot->Start(std::make_shared<const CloudOps>(std::move(ops)), std::move(core),
              std::move(resource_dir), runtime);
  return boot;
}

void InstallCloudWorkspaceCommands(Dispatcher& dispatcher, CloudOps ops, NativeActionPorts ports,
                                   std::shared_ptr<BootStatus> boot) {
  auto shared = std::make_shared<const CloudOps>(std::move(ops));
  // Adapts functions that take the operations first to the dispatcher's two-argument form; each
  // handler holds its own reference to the one shared CloudOps.
  auto bind = [shared](auto fn) {
    return
        [shared, fn](const CommandContext& ctx, const Json& args) { return fn(shared, ctx, args); };
  };
  dispatcher.SetHandler("cloud_workspace_get_status",
                        [shared, boot](const CommandContext& ctx, const Json& args) {
                          return GetStatus(shared, boot, ctx, args);
                        });
  dispatcher.SetHandler("cloud_workspace_refresh_and_connect", bind(Connect));
  dispatcher.SetHandler("cloud_workspace_disconnect", bind(Disconnect));
  dispatcher.SetHandler("cloud_workspace_captcha_config", bind(CaptchaConfig));
  // The ports are copied into the handler, but dialogs and clipboard remain borrowed pointers.
  dispatcher.SetHandler("cloud_workspace_native_action",
                        [ports](const CommandContext& ctx, const Json& args) {
                          return NativeAction(ports, ctx, args);
                        });
  InstallSignInCommands(dispatcher, shared);
}

}  // namespace tolv::shell
