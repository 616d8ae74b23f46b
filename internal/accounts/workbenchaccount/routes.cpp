// GET /api/account and POST /api/account/{action}: the account report and
// the account's actions. Each action is one call into LocalAccount; the
// route decides which actions need an open workbench, refuses the ones a
// password-free account may not run, and does what follows a success.
#include "internal/accounts/workbenchaccount/routes.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/accounts/workbenchaccount/record.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::accounts::workbenchaccount {

namespace {

// The largest action body (an avatar data URL fits).
constexpr int64_t kAccountBodyLimit = 3 * 1024 * 1024;

constexpr std::string_view kNoAccountObject = "本地账户尚未初始化";
constexpr std::string_view kNeedsUnlock = "请先解锁 Tolv";
constexpr std::string_view kNeedsPassword = "请先在本机的「设置 → 账户」设置密码";
constexpr std::string_view kOperationRunning = "环境操作仍在进行，请等待完成后设置密码";
constexpr std::string_view kPasswordsDiffer = "两次密码不一致";


// ---- Bodies and replies ----------------------------------------------------

struct Credential {
  std::string id;
  std::string secret;
};

constexpr auto JsonFields(const Credential*) {
  return json::Fields(json::Field("id", &Credential::id),
                      json::Field("secret", &Credential::secret));
}

// The body of every action; each action reads its own keys.
struct ActionBody {
  std::string username;
  std::string password;
  std::string confirm_password;
  std::string old_password;
  std::string recovery_key;
  std::string avatar;
  std::string kind;
  std::optional<Credential> credential;

  // Wipes every field that may hold a secret.
  void Wipe() {
    crypto::Wipe(password);
    crypto::Wipe(confirm_password);
    crypto::Wipe(old_password);
    crypto::Wipe(recovery_key);
    if (credential) {
      crypto::Wipe(credential->secret);
      crypto::Wipe(credential->id);
    }
  }
};

constexpr auto JsonFields(const ActionBody*) {
  return json::Fields(json::Field("username", &ActionBody::username),
                      json::Field("password", &ActionBody::password),
                      json::Field("confirm_password", &ActionBody::confirm_password),
                      json::Field("old_password", &ActionBody::old_password),
                      json::Field("recovery_key", &ActionBody::recovery_key),
                      json::Field("avatar", &ActionBody::avatar),
                      json::Field("kind", &ActionBody::kind),
                      json::Field("credential", &ActionBody::credential));
}

// The account report, keys in the order they are written.
struct AccountReport {
  bool recovery_ready = false;
  bool trusted_local = false;
  bool trusted_login = false;
  bool exists = false;
  bool unlocked = false;
  std::string username;
  std::string avatar;
  bool background_running = false;
  std::string device_binding;
  std::map<std::string, std::string> devices;
  bool require_authentication = false;
};

constexpr auto JsonFields(const AccountReport*) {
  return json::Fields(
      json::Field("recovery_ready", &AccountReport::recovery_ready),
      json::Field("trusted_local", &AccountReport::trusted_local, json::OmitEmpty),
      json::Field("trusted_login", &AccountReport::trusted_login, json::OmitEmpty),
      json::Field("exists", &AccountReport::exists),
      json::Field("unlocked", &AccountReport::unlocked),
      json::Field("username", &AccountReport::username),
      json::Field("avatar", &AccountReport::avatar, json::OmitEmpty),
      json::Field("background_running", &AccountReport::background_running),
      json::Field("device_binding", &AccountReport::device_binding),
      json::Field("devices", &AccountReport::devices, json::OmitEmpty),
      json::Field("require_authentication", &AccountReport::require_authentication));
}

// Writes a JSON reply built in a buffer that is wiped once it has been
// written: the replies that carry a recovery key or a device secret.
void WriteSecretReply(web::ResponseWriter& w, crypto::SecureBytes body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(body.size()));
  (void)w.Write(body.view());
}

// Appends text to a wiped-on-drop buffer.
void Append(crypto::SecureBytes& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  for (size_t i = 0; i < text.size(); ++i) out.data()[at + i] = static_cast<uint8_t>(text[i]);
}

// The actions and what they need.
struct ActionRule {
  std::string_view name;
  bool needs_open;       // the workbench must be open for this request
  bool needs_password;   // refused for a password-free account
  bool confirms;         // password and confirm_password must agree
  bool takes_operation;  // excludes environment operations while it runs
};

constexpr std::array<ActionRule, 12> kActions = {{
    {"create", false, false, true, false},
    {"unlock", false, false, false, false},
    {"profile", true, false, false, false},
    {"password", true, false, true, true},
    {"lock", true, true, false, false},
    {"logout", true, true, false, false},
    {"suspend", true, false, false, false},
    {"device-enroll", true, true, false, false},
    {"device-revoke", true, false, false, false},
    {"device-unlock", false, false, false, false},
    {"recovery-generate", true, false, false, false},
    {"recovery-reset", false, false, true, true},
}};

const ActionRule* FindAction(std::string_view name) {
  for (const ActionRule& rule : kActions) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

Routes::Routes(std::shared_ptr<LocalAccount> account, Core core)
    : account_(std::move(account)), core_(std::move(core)) {}

namespace {

// accountView: the account part under the account's state lock, the rest
// outside it.
AccountReport ReportFor(const std::shared_ptr<LocalAccount>& account, const Core& core,
                        const web::Request& r) {
  AccountReport out;
  if (account) {
    const bool trusted_view = core.has_trusted_view && core.has_trusted_view(r);
    AccountView v = account->ViewFor(trusted_view);
    out.recovery_ready = v.recovery_ready;
    out.trusted_local = v.trusted_local;
    out.trusted_login = v.trusted_login;
    out.exists = v.exists;
    out.unlocked = v.unlocked;
    out.username = std::move(v.username);
    out.avatar = std::move(v.avatar);
    out.devices = std::move(v.devices);
    out.require_authentication = v.require_authentication;
    out.device_binding = FmtAccountBinding(account->path());
  }
  out.background_running = core.vm_running && core.vm_running();
  return out;
}

// The report followed by "recovery_key".
void WriteRecoveryReply(web::ResponseWriter& w, const AccountReport& report,
                        const crypto::SecureBytes& key) {
  auto encoded = json::Encode(report);
  if (!encoded || encoded->empty() || encoded->back() != '}') {
    webjson::JSONReply(w, report);  // answers the encoding failure
    return;
  }
  encoded->pop_back();
  crypto::SecureBytes body;
  Append(body, *encoded);
  // The key is upper-case hexadecimal digits and dashes: nothing to escape.
  Append(body, ",\"recovery_key\":\"");
  Append(body, key.view());
  Append(body, "\"}\n");
  WriteSecretReply(w, std::move(body));
}

void WriteDeviceCredential(web::ResponseWriter& w, DeviceCredential cred) {
  // The id is hexadecimal and the secret Base64: nothing to escape.
  crypto::SecureBytes body;
  Append(body, "{\"id\":\"");
  Append(body, cred.id);
  Append(body, "\",\"secret\":\"");
  Append(body, cred.secret);
  Append(body, "\"}\n");
  crypto::Wipe(cred.secret);
  WriteSecretReply(w, std::move(body));
}

}  // namespace

void Routes::AccountStatus(web::ResponseWriter& w, web::Request& r) {
  webjson::JSONReply(w, ReportFor(account_, core_, r));
}

void Routes::AccountAction(web::ResponseWriter& w, web::Request& r) {
  if (!account_) {
    web::Error(w, kNoAccountObject, 503);
    return;
  }
  const ActionRule* rule = FindAction(r.PathValue("action"));
  if (rule == nullptr) {
    web::Error(w, "404 page not found", 404);
    return;
  }
  const std::string_view action = rule->name;

  if (rule->needs_open) {
    const bool trusted_view = core_.has_trusted_view && core_.has_trusted_view(r);
    if (account_->AccessStateFor(trusted_view, false).state != AccessState::kOpen) {
      if (!account_->Exists()) w.header().Set("X-Tolv-Recovery", "account-missing");
      web::Error(w, kNeedsUnlock, 423);
      return;
    }
  }
  if (rule->needs_password && account_->IsTrustedLocal()) {
    web::Error(w, kNeedsPassword, 409);
    return;
  }

  ActionBody body;
  base::ScopeExit wipe_body([&body] { body.Wipe(); });
  if (!webjson::ReadSecretJSON(w, r, body, kAccountBodyLimit)) return;

  // The lease the browser vault holds now, before the action replaces it.
  const std::string lease = account_->VaultLease();

  // Password changes exclude environment operations until the reply is out.
  std::function<void()> release_operation;
  base::ScopeExit end_operation([&release_operation] {
    if (release_operation) release_operation();
  });
  if (rule->takes_operation) {
    if (core_.try_operation_lock) {
      std::optional<std::function<void()>> held = core_.try_operation_lock();
      if (!held) {
        web::Error(w, kOperationRunning, 409);
        return;
      }
      release_operation = std::move(*held);
    }
    if (core_.job_running && core_.job_running()) {
      web::Error(w, kOperationRunning, 409);
      return;
    }
  }

  if (rule->confirms && body.password != body.confirm_password) {
    web::Error(w, kPasswordsDiffer, 400);
    return;
  }

  // The operation.
  base::Error err;
  std::optional<crypto::SecureBytes> recovery_key;
  std::optional<DeviceCredential> credential;
  if (action == "create") {
    auto key = account_->CreateAccount(body.username, body.password, body.avatar);
    if (key)
      recovery_key = std::move(*key);
    else
      err = key.error();
  } else if (action == "unlock") {
    err = account_->Unlock(body.password);
  } else if (action == "profile") {
    err = account_->UpdateProfile(body.username, body.avatar);
  } else if (action == "password") {
    if (core_.is_managed_host && core_.is_managed_host() && account_->IsTrustedLocal()) {
      err = account_->ProtectManagedAccount(body.password, account_->profile() + "/managed-trust");
    } else {
      err = account_->ChangePassword(body.old_password, body.password);
    }
  } else if (action == "lock") {
    err = account_->LockAccess(false);
  } else if (action == "logout") {
    // The stop job locks the account once the environment has stopped; the
    // reply is the job's record.
    body.Wipe();
    if (!core_.request_stop) {
      web::Error(w, "后台正在更新，请重新打开 Tolv。", 503);
      return;
    }
    core_.request_stop(w, r, true);
    return;
  } else if (action == "suspend") {
    account_->Lock();
  } else if (action == "device-enroll") {
    auto cred = account_->EnrollDevice(body.kind);
    if (cred)
      credential = std::move(*cred);
    else
      err = cred.error();
  } else if (action == "device-revoke") {
    err = account_->RevokeDevice(body.kind);
  } else if (action == "device-unlock") {
    static const Credential kNone;
    const Credential& given = body.credential ? *body.credential : kNone;
    err = account_->UnlockDevice(body.kind, given.id, given.secret);
  } else if (action == "recovery-generate") {
    auto key = account_->GenerateRecovery(body.password);
    if (key)
      recovery_key = std::move(*key);
    else
      err = key.error();
  } else if (action == "recovery-reset") {
    auto key = account_->ResetPassword(body.recovery_key, body.password);
    if (key)
      recovery_key = std::move(*key);
    else
      err = key.error();
  }
  body.Wipe();
  if (err) {
    webjson::RequestError(w, err);
    return;
  }

  // What follows a success.
  if (action == "unlock" || action == "device-unlock" || action == "recovery-reset") {
    if (core_.refresh_shell_login_watch) core_.refresh_shell_login_watch();
    if (core_.restart_plugins_after_unlock) core_.restart_plugins_after_unlock();
  }
  if (action == "lock" || action == "suspend" || action == "recovery-reset") {
    ClearBrowserVault(lease);
  }

  // The reply, for this request, after the action.
  if (credential) {
    WriteDeviceCredential(w, std::move(*credential));
    return;
  }
  AccountReport report = ReportFor(account_, core_, r);
  if (recovery_key) {
    WriteRecoveryReply(w, report, *recovery_key);
    return;
  }
  webjson::JSONReply(w, report);
}

}  // namespace tolv::accounts::workbenchaccount
