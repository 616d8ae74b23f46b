/*
 * Converts the sign-in records to JSON text and back. Writing goes through BundleJson, which
 * builds either the file form or the integrity form from the same nested record writers, so both
 * forms carry the same record contents. Reading parses the text, converts each nested record and
 * then reads the counters and the MAC, stopping with an error at the first part that does not fit.
 * The writers and readers share their member names only by repeating them, so the two lists must
 * be changed together.
 */
#include "shell/src/cloud_workspace/records_json.h"

#include <cstdint>
#include <limits>

namespace tolv::shell {
namespace {

using shell_json::Json;

// Member readers: each leaves the field as it is when the member is absent.
base::Error ReadText(const Json& obj, const char* name, std::string& field) {
  auto it = obj.find(name);
  // Only a missing member keeps the field's default. A member that is present but null goes on to
  // the type test and is refused.
  if (it == obj.end()) return {};
  if (!it->is_string()) return base::Error::New(std::string("member ") + name + " is not a string");
  field = it->get<std::string>();
  return {};
}

// An integer in [min, max]; floats (fractions, exponents, integers beyond 64
// bits) are refused.
template <typename T>
base::Error ReadInteger(const Json& obj, const char* name, T& field) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  const auto fail = [&] {
    return base::Error::New(std::string("member ") + name + " is not an integer in range");
  };
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. Read as int64_t, 18446744073709551615 would turn into -1.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // Compared as uint64_t before narrowing: for a uint16_t field 65535 passes and 65536 fails,
    // where a bare cast would store 0. For an int64_t field 9223372036854775808 fails.
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail();
    field = static_cast<T>(v);
    return {};
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, since -1 cast to uint64_t is the largest value and
      // would pass the range test of a uint64_t field.
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return fail();
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return fail();
    }
    field = static_cast<T>(v);
    return {};
  }
  // Reached by floats, even whole ones such as 1.0, and by texts, null, arrays and objects.
  return fail();
}

std::optional<std::string> DumpCompact(const Json& value) { return shell_json::Dump(value, -1); }

// Members come out in the order they are added here, so moving a line changes the text of both
// forms, and with it what an integrity value is computed over.
Json BundleJson(const SecretBundle& bundle, bool integrity_form) {
  Json out = Json::object();
  out["account"] = bundle.account ? AccountSessionJson(*bundle.account) : Json(nullptr);
  if (bundle.cloud_workspace) {
    out[integrity_form ? "cloud_workspace" : "cloudWorkspace"] =
        CloudWorkspaceSessionJson(*bundle.cloud_workspace);
  }
  out[integrity_form ? "next_account_generation" : "nextAccountGeneration"] =
      bundle.next_account_generation;
  out[integrity_form ? "next_cloud_generation" : "nextCloudGeneration"] =
      bundle.next_cloud_generation;
  // The MAC stays out of the integrity form because it cannot be part of its own input.
  if (!integrity_form) out["integrityMac"] = bundle.integrity_mac;
  return out;
}

}  // namespace

// A name that differs from the one in AccountSessionFromJson raises no error: the reader skips the
// unknown member and leaves the field empty.
Json AccountSessionJson(const AccountSession& s) {
  Json out = Json::object();
  out["accessToken"] = s.access_token;
  out["email"] = s.email;
  out["userId"] = s.user_id;
  out["baseUrl"] = s.base_url;
  out["sessionGeneration"] = s.session_generation;
  return out;
}

// A new session field needs a line here and one in CloudWorkspaceSessionFromJson; with only this
// one it would be written and then lost at the next read. It also becomes part of the integrity
// form.
Json CloudWorkspaceSessionJson(const CloudWorkspaceSession& s) {
  Json out = Json::object();
  out["controlPlaneUrl"] = s.control_plane_url;
  out["accessToken"] = s.access_token;
  out["refreshToken"] = s.refresh_token;
  out["expiresAt"] = s.expires_at;
  out["recoveryKey"] = s.recovery_key;
  out["workspaceId"] = s.workspace_id;
  out["workspaceSlug"] = s.workspace_slug;
  out["region"] = s.region;
  out["regionLabel"] = s.region_label;
  out["skuName"] = s.sku_name;
  out["specLabel"] = s.spec_label;
  out["sshHost"] = s.ssh_host;
  out["sshPort"] = s.ssh_port;
  out["sshTolvPort"] = s.ssh_tolv_port;
  out["sshUser"] = s.ssh_user;
  out["sshCaPublicKey"] = s.ssh_ca_public_key;
  out["sshHostCaPublicKey"] = s.ssh_host_ca_public_key;
  out["sshHostKeyAlgorithm"] = s.ssh_host_key_algorithm;
  out["sshHostKeyFingerprint"] = s.ssh_host_key_fingerprint;
  out["sshPrivateKeyPem"] = s.ssh_private_key_pem;
  out["sshPublicKey"] = s.ssh_public_key;
  out["sshCertificate"] = s.ssh_certificate;
  out["sshCertValidBefore"] = s.ssh_cert_valid_before;
  out["webUrl"] = s.web_url;
  out["boundLmUserId"] = s.bound_lm_user_id;
  out["boundLmEmail"] = s.bound_lm_email;
  out["boundLmUsername"] = s.bound_lm_username;
  out["sessionGeneration"] = s.session_generation;
  return out;
}

std::optional<std::string> BundleFileJson(const SecretBundle& bundle) {
  return DumpCompact(BundleJson(bundle, false));
}

std::optional<std::string> BundleIntegrityJson(const SecretBundle& bundle) {
  return DumpCompact(BundleJson(bundle, true));
}

base::Result<AccountSession> AccountSessionFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("account is not an object");
  AccountSession s;
  // The braced list runs all the reads, in the order written, before the loop looks at the first
  // result. The first error in that order is reported, and the partly filled record is dropped.
  for (base::Error err : {ReadText(v, "accessToken", s.access_token), ReadText(v, "email", s.email),
                          ReadText(v, "userId", s.user_id), ReadText(v, "baseUrl", s.base_url),
                          ReadInteger(v, "sessionGeneration", s.session_generation)}) {
    if (err) return base::Fail(err);
  }
  return s;
}

base::Result<CloudWorkspaceSession> CloudWorkspaceSessionFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("cloudWorkspace is not an object");
  CloudWorkspaceSession s;
  // ReadInteger takes its range from the type of the field: 0 to 65535 for the ports, the signed
  // 64-bit range for the times and the unsigned one for the generation. Changing a field's type in
  // the struct therefore changes which files can be read.
  for (base::Error err : {
           ReadText(v, "controlPlaneUrl", s.control_plane_url),
           ReadText(v, "accessToken", s.access_token),
           ReadText(v, "refreshToken", s.refresh_token),
           ReadInteger(v, "expiresAt", s.expires_at),
           ReadText(v, "recoveryKey", s.recovery_key),
           ReadText(v, "workspaceId", s.workspace_id),
           ReadText(v, "workspaceSlug", s.workspace_slug),
           ReadText(v, "region", s.region),
           ReadText(v, "regionLabel", s.region_label),
           ReadText(v, "skuName", s.sku_name),
           ReadText(v, "specLabel", s.spec_label),
           ReadText(v, "sshHost", s.ssh_host),
           ReadInteger(v, "sshPort", s.ssh_port),
           ReadInteger(v, "sshTolvPort", s.ssh_tolv_port),
           ReadText(v, "sshUser", s.ssh_user),
           ReadText(v, "sshCaPublicKey", s.ssh_ca_public_key),
           ReadText(v, "sshHostCaPublicKey", s.ssh_host_ca_public_key),
           ReadText(v, "sshHostKeyAlgorithm", s.ssh_host_key_algorithm),
           ReadText(v, "sshHostKeyFingerprint", s.ssh_host_key_fingerprint),
           ReadText(v, "sshPrivateKeyPem", s.ssh_private_key_pem),
           ReadText(v, "sshPublicKey", s.ssh_public_key),
           ReadText(v, "sshCertificate", s.ssh_certificate),
           ReadInteger(v, "sshCertValidBefore", s.ssh_cert_valid_before),
           ReadText(v, "webUrl", s.web_url),
           ReadText(v, "boundLmUserId", s.bound_lm_user_id),
           ReadText(v, "boundLmEmail", s.bound_lm_email),
           ReadText(v, "boundLmUsername", s.bound_lm_username),
           ReadInteger(v, "sessionGeneration", s.session_generation),
       }) {
    if (err) return base::Fail(err);
  }
  return s;
}

base::Result<SecretBundle> ParseBundleJson(std::string_view text) {
  // Repeated members have to be refused during parsing, as the lookups below find one value per
  // name.
  auto doc = shell_json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("the bundle is not an object");
  SecretBundle b;
  // Null is sorted out here because AccountSessionFromJson would refuse it as not an object.
  if (auto it = doc->find("account"); it != doc->end() && !it->is_null()) {
    auto account = AccountSessionFromJson(*it);
    if (!account) return base::Fail(account.error());
    b.account = std::move(*account);
  }
  if (auto it = doc->find("cloudWorkspace"); it != doc->end() && !it->is_null()) {
    auto cloud = CloudWorkspaceSessionFromJson(*it);
    // One unreadable record fails the whole bundle, even when the account before it was read
    // without error.
    if (!cloud) return base::Fail(cloud.error());
    b.cloud_workspace = std::move(*cloud);
  }
  // The MAC is only read here, not compared with the contents; that takes BundleIntegrityJson and
  // a separate step by the caller.
  for (base::Error err : {ReadInteger(*doc, "nextAccountGeneration", b.next_account_generation),
                          ReadInteger(*doc, "nextCloudGeneration", b.next_cloud_generation),
                          ReadText(*doc, "integrityMac", b.integrity_mac)}) {
    if (err) return base::Fail(err);
  }
  return b;
}

}  // namespace tolv::shell
