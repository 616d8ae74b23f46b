// The sign-in and sign-out commands. Each runs on the blocking pool (it
// waits on the network, the credential lock and the client process) and
// answers with the status object or one user text.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/web/client.h"
#include "shell/src/app/private_files.h"
#include "shell/src/cloud_workspace/connect.h"
#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/signin.h"
#include "shell/src/cloud_workspace/token_refresh.h"
#include "shell/src/cloud_workspace/workspace_record.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;
using Ops = std::shared_ptr<const CloudOps>;

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// An optional text argument: empty when absent or null.
std::string TextArg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> ResourceDir(const CoreState& core) {
  if (core.resource_dir.empty()) return std::nullopt;
  return core.resource_dir;
}

base::Result<Json> FromText(TextResult<Json> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return std::move(*r);
}

// The state the commands need, or none in a build without the area.
std::shared_ptr<CoreState> CoreOf(const CommandContext& ctx) {
  std::shared_ptr<CoreState> core = ctx.state.core;
  if (!core || !core->credential_store || !core->http) return nullptr;
  return core;
}

template <class F>
base::Result<Json> OffTask(const CommandContext& ctx, F work) {
  return ctx.runtime.Blocking<Json>([work = std::move(work)]() mutable { return work(); });
}

Json LmLoginAnswer(bool requires2fa, std::string masked_email, std::string temp_token,
                   Json status) {
  Json out = Json::object();
  out["requires2fa"] = requires2fa;
  out["maskedEmail"] = std::move(masked_email);
  out["tempToken"] = std::move(temp_token);
  out["status"] = std::move(status);
  return out;
}

TextResult<Json> LmLogin(const CloudOps& ops, CoreState& core, const LmLoginArgs& args) {
  const std::string setting = ops.default_control_plane_url();
  auto base = ResolveControlPlaneUrl(setting);
  if (!base) return TextError(base.error());
  auto req = LmLoginRequest(args, platform::HostPlatform(), LocalDeviceName());
  if (!req) return TextError(req.error());

  auto reply = ControlPlaneRequest(std::nullopt, req->secrets, *base, kLmLoginPath, req->body,
                                   *core.http, HttpMethod::kPost);
  if (!reply) return TextError(std::move(reply.error().message));
  const Json* r = reply->is_object() ? &*reply : nullptr;
  auto member = [r](std::string_view key) -> const Json* {
    if (r == nullptr) return nullptr;
    auto it = r->find(key);
    return it == r->end() ? nullptr : &*it;
  };
  auto text_of = [](const Json* v) { return v && v->is_string() ? v->get<std::string>() : ""; };

  if (const Json* need = member("requires_2fa"); need && need->is_boolean() && need->get<bool>()) {
    auto status = StatusRoutine(ops, core, ResourceDir(core), false, false);
    if (!status) return TextError(status.error());
    return LmLoginAnswer(true, text_of(member("user_email_masked")), text_of(member("temp_token")),
                         std::move(*status));
  }

  const Json* token = member("lm_access_token");
  if (token == nullptr || !token->is_string() || Blank(token->get_ref<const std::string&>())) {
    return TextError(std::string(kNoLmTokenText));
  }
  const Json* user = member("lm_user");
  AccountSession account;
  account.email = StringFieldOr(user, "email", "");
  account.user_id = StringFieldOr(user, "id", "");
  if (account.email.empty()) return TextError(std::string(kNoLmEmailText));
  account.access_token = std::string(base::TrimSpace(token->get_ref<const std::string&>()));
  account.base_url = setting;
  auto stored_account = StoreAccountSession(*core.credential_store, std::move(account));
  if (!stored_account) return TextError(stored_account.error());

  const Json* bound_member = member("bound");
  const bool bound = bound_member && bound_member->is_boolean() && bound_member->get<bool>();
  const Json* session = member("session");
  if (bound && session && session->is_object()) {
    auto stored = LoadCloudSession(*core.credential_store);
    if (!stored) return TextError(stored.error());
    auto fresh =
        ParseCloudSession(setting, *session, *stored ? &**stored : nullptr, SystemUnixSeconds());
    if (!fresh) return TextError(fresh.error());
    ops.stop_client();
    // A reply without a recovery key keeps the stored one only for the
    // same workspace; the commit decides under the credential lock.
    auto committed =
        StoreCloudSession(*core.credential_store, std::move(*fresh), {.carry_recovery_key = true});
    if (!committed) return TextError(committed.error());
    (void)CacheWorkspaceRecord(core, SignInRecordOf(*session));
  }

  auto status = StatusRoutine(ops, core, ResourceDir(core), true, bound);
  if (!status) return TextError(status.error());
  return LmLoginAnswer(false, "", "", std::move(*status));
}

TextResult<Json> RecoveryLogin(const CloudOps& ops, CoreState& core, const std::string& typed) {
  const std::string setting = ops.default_control_plane_url();
  auto base = ResolveControlPlaneUrl(setting);
  if (!base) return TextError(base.error());
  auto req = RecoveryLoginRequest(typed, platform::HostPlatform(), LocalDeviceName());
  if (!req) return TextError(req.error());

  auto reply = ControlPlaneRequest(std::nullopt, req->secrets, *base, kRecoveryLoginPath, req->body,
                                   *core.http, HttpMethod::kPost);
  if (!reply) return TextError(std::move(reply.error().message));

  auto stored = LoadCloudSession(*core.credential_store);
  if (!stored) return TextError(stored.error());
  auto fresh =
      ParseCloudSession(setting, *reply, *stored ? &**stored : nullptr, SystemUnixSeconds());
  if (!fresh) return TextError(fresh.error());
  // The reply's key, else the one just typed; never a stored one, which may
  // belong to another workspace.
  if (Blank(fresh->recovery_key)) fresh->recovery_key = req->secrets.front();

  ops.stop_client();
  auto committed = StoreCloudSession(*core.credential_store, std::move(*fresh));
  if (!committed) return TextError(committed.error());
  auto again = LoadCloudSession(*core.credential_store);
  if (!again) return TextError(again.error());
  auto saved = RequireSavedSession(std::move(*again));
  if (!saved) return TextError(saved.error());

  CloudWorkspaceSession session = std::move(*saved);
  std::optional<std::string> warning;
  WorkspaceRecord record;
  if (auto fetched = ops.fetch_workspace_record(session)) {
    session = std::move(fetched->session);
    record = std::move(fetched->record);
  } else {
    warning = fetched.error();
    record = SignInRecordOf(*reply);
  }
  (void)CacheWorkspaceRecord(core, record);
  std::optional<WorkspaceRecord> cached = CachedRecordCopy(core);
  if (!cached) cached = std::move(record);

  // Connected whatever the workspace's status says.
  TextStatus connected = ops.ensure_workspace_tunnel(session, ResourceDir(core), cached);
  if (!connected && !warning) warning = connected.error();
  return StatusObjectNow(ops, session, cached, warning);
}

TextResult<Json> LogoutWorkspace(const CloudOps& ops, CoreState& core) {
  ops.stop_client();
  auto loaded = ops.load_cloud_session();
  if (!loaded) return TextError(loaded.error());
  if (*loaded) {
    const CloudWorkspaceSession& s = **loaded;
    if (!Blank(s.control_plane_url) && !Blank(s.refresh_token)) {
      // The control plane is told when it can be; its answer changes
      // nothing here.
      Json body = Json::object();
      body["refresh_token"] = s.refresh_token;
      (void)ControlPlaneRequest(s.access_token, {s.refresh_token, s.access_token},
                                s.control_plane_url, kLogoutPath, body, *core.http,
                                HttpMethod::kPost);
      ssh::Wipe(body["refresh_token"].get_ref<std::string&>());
    }
  }
  auto removed = RemoveCloudSession(*core.credential_store, CloudRemoval{});
  if (!removed) return TextError(removed.error());

  const WorkspaceFiles files = WorkspaceFilesIn(core.data_root);
  for (const std::string* path : {&files.private_key, &files.public_key, &files.certificate,
                                  &files.tunnel, &files.client_config}) {
    // A symbolic link is left where it is; other failures do not matter.
    if (refuse_symlink_path(*path)) (void)::unlink(path->c_str());
  }
  (void)ClearWorkspaceRecord(core);
  return StatusRoutine(ops, core, ResourceDir(core), false, false);
}

TextResult<Json> LmLogout(const CloudOps& ops, CoreState& core) {
  auto removed = RemoveAccountSession(*core.credential_store);
  if (!removed) return TextError(removed.error());
  return StatusRoutine(ops, core, ResourceDir(core), false, false);
}

base::Result<Json> NoState() { return base::Fail(std::string(kNotInThisBuild)); }

}  // namespace

void InstallSignInCommands(Dispatcher& dispatcher, Ops ops) {
  dispatcher.SetHandler(
      "cloud_workspace_lm_login",
      [ops](const CommandContext& ctx, const Json& args) -> base::Result<Json> {
        auto core = CoreOf(ctx);
        if (!core) return NoState();
        auto login = std::make_shared<LmLoginArgs>();
        login->email = TextArg(args, "email");
        login->password = TextArg(args, "password");
        login->totp_code = TextArg(args, "totpCode");
        login->temp_token = TextArg(args, "tempToken");
        login->turnstile_token = TextArg(args, "turnstileToken");
        login->tencent_captcha_ticket = TextArg(args, "tencentCaptchaTicket");
        login->tencent_captcha_randstr = TextArg(args, "tencentCaptchaRandstr");
        return OffTask(ctx, [ops, core, login] { return FromText(LmLogin(*ops, *core, *login)); });
      });
  dispatcher.SetHandler("cloud_workspace_login_recovery",
                        [ops](const CommandContext& ctx, const Json& args) -> base::Result<Json> {
                          auto core = CoreOf(ctx);
                          if (!core) return NoState();
                          auto key = std::make_shared<std::string>(TextArg(args, "recoveryKey"));
                          auto result = OffTask(ctx, [ops, core, key] {
                            return FromText(RecoveryLogin(*ops, *core, *key));
                          });
                          ssh::Wipe(*key);
                          return result;
                        });
  dispatcher.SetHandler("cloud_workspace_logout_workspace",
                        [ops](const CommandContext& ctx, const Json&) -> base::Result<Json> {
                          auto core = CoreOf(ctx);
                          if (!core) return NoState();
                          return OffTask(
                              ctx, [ops, core] { return FromText(LogoutWorkspace(*ops, *core)); });
                        });
  dispatcher.SetHandler("cloud_workspace_lm_logout",
                        [ops](const CommandContext& ctx, const Json&) -> base::Result<Json> {
                          auto core = CoreOf(ctx);
                          if (!core) return NoState();
                          return OffTask(ctx,
                                         [ops, core] { return FromText(LmLogout(*ops, *core)); });
                        });
}

}  // namespace tolv::shell
