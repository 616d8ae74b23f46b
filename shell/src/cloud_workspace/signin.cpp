/*
 * Builds sign-in request bodies from typed arguments and turns a sign-in reply into a
 * CloudWorkspaceSession. A request carries its JSON body together with the secret texts in it, and
 * its destructor wipes both. On the way back, Member and TrimmedMember make a missing member, a
 * wrong type and a blank text look alike, so ParseCloudSession can refuse a reply by testing for
 * an empty string. What the reply lacks is filled from defaults or, when the workspace ids agree,
 * from the stored session.
 */
#include "shell/src/cloud_workspace/signin.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/ssh/auth.h"
#include "shell/src/app/config.h"
#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/token_refresh.h"
#include "shell/src/cloud_workspace/workspace_record.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

const Json* Member(const Json* object, std::string_view key) {
  // Accepting null and non-objects lets callers pass on an unchecked lookup result. The pointer
  // returned refers into object and lives no longer than it does.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The member's string trimmed (possibly empty); the fallback for anything
// else.
std::string TrimmedMember(const Json* object, std::string_view key,
                          std::string_view fallback = "") {
  const Json* v = Member(object, key);
  if (v == nullptr || !v->is_string()) return Trimmed(fallback);
  return Trimmed(v->get_ref<const std::string&>());
}

// Wipes every string inside a JSON value.
void WipeStrings(Json& value) {
  if (value.is_string()) {
    // The reference reaches the string held by the JSON value; a copy would leave the original in
    // place. Member names are not wiped.
    ssh::Wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& v : value) WipeStrings(v);
  }
}

// The environment variable when set and valid UTF-8.
std::optional<std::string> ReadableText(const char* value) {
  if (value == nullptr || !base::ValidUTF8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

LmLoginArgs::~LmLoginArgs() {
  // The fields are listed by hand, so a text added to LmLoginArgs must be added here to be wiped.
  for (std::string* s : {&email, &password, &totp_code, &temp_token, &turnstile_token,
                         &tencent_captcha_ticket, &tencent_captcha_randstr}) {
    ssh::Wipe(*s);
  }
}

SignInRequest::~SignInRequest() {
  // A request that was moved from also ends here; its body is then null and its list empty, so
  // there is nothing left to wipe.
  WipeStrings(body);
  for (std::string& s : secrets) ssh::Wipe(s);
}

std::string DeviceNameFrom(const char* computername, const char* hostname,
                           std::optional<std::string> kernel_host_name) {
  // Choosing comes before trimming: a COMPUTERNAME of two spaces is taken, trims to nothing and
  // gives kFallbackDeviceName, even if HOSTNAME is "box". One that is not valid UTF-8 does pass on
  // to HOSTNAME.
  std::optional<std::string> taken = ReadableText(computername);
  if (!taken) taken = ReadableText(hostname);
  if (!taken && kernel_host_name && base::ValidUTF8(*kernel_host_name)) taken = kernel_host_name;
  std::string name = taken ? Trimmed(*taken) : std::string();
  return name.empty() ? std::string(kFallbackDeviceName) : name;
}

std::string LocalDeviceName() {
  std::optional<std::string> kernel;
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte is held back, so even a truncated name ends in NUL. On
  // failure kernel stays empty.
  if (::gethostname(buf, sizeof buf - 1) == 0) kernel = std::string(buf);
  return DeviceNameFrom(std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"), std::move(kernel));
}

TextResult<std::string> ResolveControlPlaneUrl(std::string_view text) {
  std::string base = Trimmed(text);
  if (base.empty()) base = ControlPlaneUrl();
  // The configured URL goes through the same check as a typed one.
  auto checked = CheckControlPlaneUrl(base);
  if (!checked) return TextError(std::move(checked.error()));
  return std::move(*checked);
}

TextResult<SignInRequest> LmLoginRequest(const LmLoginArgs& args, std::string_view platform,
                                         std::string_view device_name) {
  SignInRequest req;
  req.body = Json::object();
  req.body["platform"] = std::string(platform);
  req.body["device_name"] = std::string(device_name);
  std::string temp_token = Trimmed(args.temp_token);
  std::string code = Trimmed(args.totp_code);
  // A code without a temporary token, or the reverse, counts as a first step and so needs e-mail
  // and password.
  if (!temp_token.empty() && !code.empty()) {
    req.body["temp_token"] = temp_token;
    req.body["totp_code"] = code;
    // The body took its copies above; moving the strings out earlier would have sent empty texts.
    req.secrets = {std::move(temp_token), std::move(code)};
    return req;
  }
  // At most one of the two has text here, and the first step does not use it, so the local copies
  // are wiped now.
  ssh::Wipe(temp_token);
  ssh::Wipe(code);
  std::string email = Trimmed(args.email);
  // The password is tested untrimmed, because spaces can be part of it: a single space is
  // accepted, while an e-mail of one space is not.
  if (email.empty() || args.password.empty()) {
    return TextError(std::string(kMissingCredentialsText));
  }
  req.body["email"] = std::move(email);
  req.body["password"] = args.password;
  // The e-mail is not added to the secrets, so it is not among the masked texts.
  req.secrets.push_back(args.password);
  const std::pair<const char*, const std::string*> proofs[] = {
      {"turnstile_token", &args.turnstile_token},
      {"tencent_captcha_ticket", &args.tencent_captcha_ticket},
      {"tencent_captcha_randstr", &args.tencent_captcha_randstr},
  };
  for (const auto& [name, value] : proofs) {
    std::string proof = Trimmed(*value);
    // A blank proof leaves its member out of the body altogether, rather than sending an empty
    // string.
    if (proof.empty()) continue;
    req.body[name] = proof;
    req.secrets.push_back(std::move(proof));
  }
  return req;
}

TextResult<SignInRequest> RecoveryLoginRequest(std::string_view recovery_key,
                                               std::string_view platform,
                                               std::string_view device_name) {
  std::string key = Trimmed(recovery_key);
  if (key.empty()) return TextError(std::string(kMissingRecoveryKeyText));
  SignInRequest req;
  req.body = Json::object();
  req.body["recovery_key"] = key;
  req.body["platform"] = std::string(platform);
  req.body["device_name"] = std::string(device_name);
  req.secrets.push_back(std::move(key));
  return req;
}

TextResult<CloudWorkspaceSession> ParseCloudSession(std::string_view base_url, const Json& reply,
                                                    const CloudWorkspaceSession* stored,
                                                    int64_t now) {
  // A reply that is not an object becomes null, so it fails at the access_token check below.
  const Json* s = reply.is_object() ? &reply : nullptr;
  CloudWorkspaceSession out;
  out.access_token = TrimmedMember(s, "access_token");
  if (out.access_token.empty()) return TextError("控制面未返回有效的 access_token。");
  out.refresh_token = TrimmedMember(s, "refresh_token");
  if (out.refresh_token.empty()) return TextError("控制面未返回有效的 refresh_token。");
  // With now = 1000 and an expires_in that is not a whole number, the 900 s rule gives 1900.
  out.expires_at = SaturatingAdd(now, RefreshLifetime(Member(s, "expires_in")));
  out.recovery_key = TrimmedMember(s, "recovery_key");

  const WorkspaceRecordFields record = ReadWorkspaceRecord(reply);
  if (!record.has_workspace) return TextError("控制面未返回工作区元数据。");
  out.workspace_id = NonBlankText(record.id).value_or("");
  if (out.workspace_id.empty()) return TextError("控制面未返回工作区 ID。");

  // This gates everything carried over below, so keys or accounts of another workspace cannot leak
  // into the new session. It needs the id that was just read.
  const bool same = stored != nullptr && stored->workspace_id == out.workspace_id;

  // The workspace and its SSH endpoint as a stored session takes them from a
  // record (a blank text stays empty), and the sign-in's own defaults where
  // the reply has no member: user "tolvuser", port 22, the stored session's
  // bound account.
  MergeRecordValues(record, out);
  // The defaults follow the merge and test the record, not out, so a user name given as blank is
  // not mistaken for a missing one.
  if (!record.ssh_user) out.ssh_user = "tolvuser";
  if (!record.ssh_port) out.ssh_port = 22;
  // What the reply says about the bound account wins; the stored one fills in only when the reply
  // is silent.
  if (!record.bound.known && same) {
    out.bound_lm_user_id = stored->bound_lm_user_id;
    out.bound_lm_email = stored->bound_lm_email;
    out.bound_lm_username = stored->bound_lm_username;
  }
  // The reply's port comes first, then the stored one of the same workspace; with neither, the
  // field is left as it stands.
  if (record.tolv_port) {
    out.ssh_tolv_port = *record.tolv_port;
  } else if (same) {
    out.ssh_tolv_port = stored->ssh_tolv_port;
  }
  if (same) {
    out.ssh_private_key_pem = stored->ssh_private_key_pem;
    out.ssh_public_key = stored->ssh_public_key;
    out.ssh_certificate = stored->ssh_certificate;
    out.ssh_cert_valid_before = stored->ssh_cert_valid_before;
  }
  out.control_plane_url = std::string(base_url);
  // Just a placeholder: StoreCloudSession assigns the real generation when it commits the session.
  out.session_generation = 0;
  return out;
}

WorkspaceRecord SignInRecordOf(const Json& reply) {
  const Json* w = Member(&reply, "workspace");
  const Json* e = Member(&reply, "edge_endpoints");
  WorkspaceRecord r;
  r.value = Json::object();
  // A missing member and an explicit null both end up as null, so both names are present in the
  // record whatever the reply held.
  r.value["workspace"] = w ? *w : Json(nullptr);
  r.value["edge_endpoints"] = e ? *e : Json(nullptr);
  return r;
}

}  // namespace tolv::shell
