// Signing in and out: the maker-account sign-in (e-mail and password, then
// an optional one-time code), the recovery-key sign-in of one workspace, and
// the two sign-outs. The rules that turn arguments into request bodies and a
// sign-in reply into a session are pure functions here; the commands that
// send, store, connect and answer with the status object are installed with
// the area's other commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/app/commands.h"
#include "shell/src/cloud_workspace/records.h"
#include "shell/src/cloud_workspace/status.h"

namespace tolv::shell {

inline constexpr std::string_view kLmLoginPath = "/api/v1/auth/lm-login";
inline constexpr std::string_view kRecoveryLoginPath = "/api/v1/auth/login-recovery";
inline constexpr std::string_view kLogoutPath = "/api/v1/auth/logout";

// The device name when no host name can be read.
inline constexpr std::string_view kFallbackDeviceName = "Linux-Desktop";

inline constexpr std::string_view kMissingCredentialsText = "请填写LanternMoth账号邮箱和密码。";
inline constexpr std::string_view kNoLmTokenText = "控制面未返回LanternMoth账号访问令牌。";
inline constexpr std::string_view kNoLmEmailText = "LanternMoth账号信息缺失，请重新登录。";
inline constexpr std::string_view kMissingRecoveryKeyText = "请输入QuillBox恢复密钥。";

// The device name sent with a sign-in: COMPUTERNAME when set and valid
// UTF-8, else HOSTNAME under the same rule, else the kernel's host name;
// the taken value trimmed, and kFallbackDeviceName when it is blank or none
// could be read (a blank COMPUTERNAME does not fall through to HOSTNAME).
std::string DeviceNameFrom(const char* computername, const char* hostname,
                           std::optional<std::string> kernel_host_name);
// The same from this process's environment and kernel.
std::string LocalDeviceName();

// The control-plane base for a sign-in: the text trimmed, the setting when
// blank, then the base-URL check (its text on failure).
TextResult<std::string> ResolveControlPlaneUrl(std::string_view text);

// The maker-account sign-in arguments as the page sends them (absent and
// null optional texts read as empty).
struct LmLoginArgs {
  std::string email;
  std::string password;
  std::string totp_code;
  std::string temp_token;
  std::string turnstile_token;
  std::string tencent_captcha_ticket;
  std::string tencent_captcha_randstr;

  LmLoginArgs() = default;
  LmLoginArgs(const LmLoginArgs&) = delete;
  LmLoginArgs& operator=(const LmLoginArgs&) = delete;
  // Every text is wiped (password, code and tokens among them).
  ~LmLoginArgs();
};

// A request body with the texts that are masked in any error it brings
// back. Both are wiped when the value ends.
struct SignInRequest {
  nlohmann::ordered_json body;
  std::vector<std::string> secrets;

  SignInRequest() = default;
  SignInRequest(SignInRequest&&) = default;
  SignInRequest& operator=(SignInRequest&&) = default;
  ~SignInRequest();
};

// The body of one maker-account sign-in step, or kMissingCredentialsText.
// The second step (temporary token and code both not blank) sends
// "platform", "device_name", "temp_token", "totp_code" (trimmed); otherwise
// the first step needs a non-blank e-mail and a non-empty password and sends
// "platform", "device_name", "email" (trimmed), "password" (as typed), and
// each verification token that is not blank, trimmed.
TextResult<SignInRequest> LmLoginRequest(const LmLoginArgs& args, std::string_view platform,
                                         std::string_view device_name);

// The recovery sign-in body {"recovery_key", "platform", "device_name"} with
// the trimmed key as its secret, or kMissingRecoveryKeyText for a blank key.
TextResult<SignInRequest> RecoveryLoginRequest(std::string_view recovery_key,
                                               std::string_view platform,
                                               std::string_view device_name);

// Reads a sign-in reply's session object into a new cloud-workspace session
// (generation 0) against the stored usable session, if any. Tokens, ids and
// texts are trimmed; the lifetime follows the refresh rule (30 s at least,
// 900 s for anything that is no whole number) and saturates. The key pair,
// certificate, Tolv port and (when the reply names none) the bound account
// are carried from a stored session of the same workspace only. The
// recovery key is the reply's alone: keeping a stored one is the commit's
// choice, made under the credential lock.
TextResult<CloudWorkspaceSession> ParseCloudSession(std::string_view base_url,
                                                    const nlohmann::ordered_json& reply,
                                                    const CloudWorkspaceSession* stored,
                                                    int64_t now);

// The record a sign-in reply stands for until one is fetched:
// {"workspace": copy or null, "edge_endpoints": copy or null}.
WorkspaceRecord SignInRecordOf(const nlohmann::ordered_json& reply);

// Sets the handlers of cloud_workspace_lm_login,
// cloud_workspace_login_recovery, cloud_workspace_lm_logout and
// cloud_workspace_logout_workspace.
void InstallSignInCommands(Dispatcher& dispatcher, std::shared_ptr<const CloudOps> ops);

}  // namespace tolv::shell
