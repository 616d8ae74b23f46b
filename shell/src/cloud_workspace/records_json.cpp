#include "shell/src/cloud_workspace/records_json.h"

#include <cstdint>
#include <limits>

namespace tolv::shell {
namespace {

using shell_json::Json;

// Member readers: each leaves the field as it is when the member is absent.
// Texts are moved out of the parsed document, which is thrown away after.
base::Error ReadText(Json& obj, const char* name, std::string& field) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  if (!it->is_string()) return base::Error::New(std::string("member ") + name + " is not a string");
  field = std::move(it->get_ref<std::string&>());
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
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail();
    field = static_cast<T>(v);
    return {};
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return fail();
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return fail();
    }
    field = static_cast<T>(v);
    return {};
  }
  return fail();
}

// Writes one compact object member by member. Names are ASCII constants and
// need no escaping; a text that is not valid UTF-8 fails the whole rendering.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void Name(std::string_view name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
  }
  void Text(std::string_view name, std::string_view value) {
    Name(name);
    ok_ = shell_json::AppendString(out_, value) && ok_;
  }
  void Number(std::string_view name, int64_t value) {
    Name(name);
    out_ += std::to_string(value);
  }
  void Unsigned(std::string_view name, uint64_t value) {
    Name(name);
    out_ += std::to_string(value);
  }
  bool Close() {
    out_.push_back('}');
    return ok_;
  }

 private:
  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

bool WriteAccount(std::string& out, const AccountSession& s) {
  ObjectWriter w(out);
  w.Text("accessToken", s.access_token);
  w.Text("email", s.email);
  w.Text("userId", s.user_id);
  w.Text("baseUrl", s.base_url);
  w.Unsigned("sessionGeneration", s.session_generation);
  return w.Close();
}

bool WriteCloud(std::string& out, const CloudWorkspaceSession& s) {
  ObjectWriter w(out);
  w.Text("controlPlaneUrl", s.control_plane_url);
  w.Text("accessToken", s.access_token);
  w.Text("refreshToken", s.refresh_token);
  w.Number("expiresAt", s.expires_at);
  w.Text("recoveryKey", s.recovery_key);
  w.Text("workspaceId", s.workspace_id);
  w.Text("workspaceSlug", s.workspace_slug);
  w.Text("region", s.region);
  w.Text("regionLabel", s.region_label);
  w.Text("skuName", s.sku_name);
  w.Text("specLabel", s.spec_label);
  w.Text("sshHost", s.ssh_host);
  w.Unsigned("sshPort", s.ssh_port);
  w.Unsigned("sshTolvPort", s.ssh_tolv_port);
  w.Text("sshUser", s.ssh_user);
  w.Text("sshCaPublicKey", s.ssh_ca_public_key);
  w.Text("sshHostCaPublicKey", s.ssh_host_ca_public_key);
  w.Text("sshHostKeyAlgorithm", s.ssh_host_key_algorithm);
  w.Text("sshHostKeyFingerprint", s.ssh_host_key_fingerprint);
  w.Text("sshPrivateKeyPem", s.ssh_private_key_pem);
  w.Text("sshPublicKey", s.ssh_public_key);
  w.Text("sshCertificate", s.ssh_certificate);
  w.Number("sshCertValidBefore", s.ssh_cert_valid_before);
  w.Text("webUrl", s.web_url);
  w.Text("boundLmUserId", s.bound_lm_user_id);
  w.Text("boundLmEmail", s.bound_lm_email);
  w.Text("boundLmUsername", s.bound_lm_username);
  w.Unsigned("sessionGeneration", s.session_generation);
  return w.Close();
}

std::optional<std::string> WriteBundle(const SecretBundle& b, bool integrity_form) {
  std::string out;
  out.reserve(1024 + (b.cloud_workspace ? b.cloud_workspace->ssh_private_key_pem.size() +
                                              b.cloud_workspace->ssh_certificate.size()
                                        : 0));
  bool ok = true;
  out += "{\"account\":";
  if (b.account) {
    ok = WriteAccount(out, *b.account) && ok;
  } else {
    out += "null";
  }
  if (b.cloud_workspace) {
    out += integrity_form ? ",\"cloud_workspace\":" : ",\"cloudWorkspace\":";
    ok = WriteCloud(out, *b.cloud_workspace) && ok;
  }
  out += integrity_form ? ",\"next_account_generation\":" : ",\"nextAccountGeneration\":";
  out += std::to_string(b.next_account_generation);
  out += integrity_form ? ",\"next_cloud_generation\":" : ",\"nextCloudGeneration\":";
  out += std::to_string(b.next_cloud_generation);
  if (!integrity_form) {
    out += ",\"integrityMac\":";
    ok = shell_json::AppendString(out, b.integrity_mac) && ok;
  }
  out.push_back('}');
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

Json AccountSessionJson(const AccountSession& s) {
  Json out = Json::object();
  out["accessToken"] = s.access_token;
  out["email"] = s.email;
  out["userId"] = s.user_id;
  out["baseUrl"] = s.base_url;
  out["sessionGeneration"] = s.session_generation;
  return out;
}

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
  return WriteBundle(bundle, false);
}

std::optional<std::string> BundleIntegrityJson(const SecretBundle& bundle) {
  return WriteBundle(bundle, true);
}

base::Result<AccountSession> AccountSessionFromJson(Json v) {
  if (!v.is_object()) return base::Fail("account is not an object");
  AccountSession s;
  for (base::Error err : {ReadText(v, "accessToken", s.access_token), ReadText(v, "email", s.email),
                          ReadText(v, "userId", s.user_id), ReadText(v, "baseUrl", s.base_url),
                          ReadInteger(v, "sessionGeneration", s.session_generation)}) {
    if (err) return base::Fail(err);
  }
  return s;
}

base::Result<CloudWorkspaceSession> CloudWorkspaceSessionFromJson(Json v) {
  if (!v.is_object()) return base::Fail("cloudWorkspace is not an object");
  CloudWorkspaceSession s;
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
  auto doc = shell_json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("the bundle is not an object");
  SecretBundle b;
  if (auto it = doc->find("account"); it != doc->end() && !it->is_null()) {
    auto account = AccountSessionFromJson(std::move(*it));
    if (!account) return base::Fail(account.error());
    b.account = std::move(*account);
  }
  if (auto it = doc->find("cloudWorkspace"); it != doc->end() && !it->is_null()) {
    auto cloud = CloudWorkspaceSessionFromJson(std::move(*it));
    if (!cloud) return base::Fail(cloud.error());
    b.cloud_workspace = std::move(*cloud);
  }
  for (base::Error err : {ReadInteger(*doc, "nextAccountGeneration", b.next_account_generation),
                          ReadInteger(*doc, "nextCloudGeneration", b.next_cloud_generation),
                          ReadText(*doc, "integrityMac", b.integrity_mac)}) {
    if (err) return base::Fail(err);
  }
  return b;
}

}  // namespace tolv::shell
