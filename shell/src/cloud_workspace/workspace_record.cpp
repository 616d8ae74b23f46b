#include "shell/src/cloud_workspace/workspace_record.h"

#include "internal/base/text.h"
#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/credential_store.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

// The member of an object, or nullptr (also when value is not an object).
const Json* Member(const Json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// A string member that is not blank, trimmed.
std::optional<std::string> Text(const Json* parent, const char* key) {
  const Json* v = Member(parent, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t(base::TrimSpace(v->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// A string member trimmed; "" when missing or not a string.
std::string TextOrEmpty(const Json& parent, const char* key) {
  const Json* v = Member(&parent, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

void CopyIfPresent(const std::optional<std::string>& from, std::string& to) {
  if (from) to = *from;
}

}  // namespace

BoundAccount ParseBoundAccount(const Json& workspace) {
  const Json* bound = Member(&workspace, "bound_account");
  if (bound == nullptr) return {};
  if (bound->is_null()) return BoundAccount{.known = true};
  if (!bound->is_object()) return {};
  return BoundAccount{.known = true,
                      .lm_user_id = TextOrEmpty(*bound, "lm_user_id"),
                      .email = TextOrEmpty(*bound, "email"),
                      .username = TextOrEmpty(*bound, "username")};
}

RecordValues ReadRecordValues(const Json& record) {
  RecordValues v;
  const Json* workspace = Member(&record, "workspace");
  const Json* edge = Member(&record, "edge_endpoints");
  v.workspace_slug = Text(workspace, "slug");
  v.region = Text(workspace, "region");
  v.region_label = Text(workspace, "region_label");
  v.sku_name = Text(workspace, "sku_name");
  v.spec_label = Text(workspace, "spec_label");
  v.web_url = Text(edge, "web_url");
  v.ssh_host = Text(edge, "ssh_host");
  if (const Json* port = Member(edge, "ssh_port")) {
    // Integers only: a fraction, a negative number or one past 65535 is absent.
    if (port->is_number_unsigned() && port->get<uint64_t>() < 65536) {
      v.ssh_port = static_cast<uint16_t>(port->get<uint64_t>());
    } else if (port->is_number_integer() && port->get<int64_t>() >= 0 &&
               port->get<int64_t>() < 65536) {
      v.ssh_port = static_cast<uint16_t>(port->get<int64_t>());
    }
  }
  v.ssh_user = Text(edge, "ssh_user");
  v.ssh_ca_public_key = Text(edge, "ssh_ca_public_key");
  v.ssh_host_ca_public_key = Text(edge, "host_ca_public_key");
  const Json* host_key = Member(edge, "host_key");
  v.ssh_host_key_algorithm = Text(host_key, "algorithm");
  v.ssh_host_key_fingerprint = Text(host_key, "fingerprint");
  if (workspace != nullptr) v.bound = ParseBoundAccount(*workspace);
  return v;
}

void MergeRecordValues(const RecordValues& v, CloudWorkspaceSession& s) {
  CopyIfPresent(v.workspace_slug, s.workspace_slug);
  CopyIfPresent(v.region, s.region);
  CopyIfPresent(v.region_label, s.region_label);
  CopyIfPresent(v.sku_name, s.sku_name);
  CopyIfPresent(v.spec_label, s.spec_label);
  CopyIfPresent(v.web_url, s.web_url);
  CopyIfPresent(v.ssh_host, s.ssh_host);
  if (v.ssh_port != 0) s.ssh_port = v.ssh_port;
  CopyIfPresent(v.ssh_user, s.ssh_user);
  CopyIfPresent(v.ssh_ca_public_key, s.ssh_ca_public_key);
  CopyIfPresent(v.ssh_host_ca_public_key, s.ssh_host_ca_public_key);
  CopyIfPresent(v.ssh_host_key_algorithm, s.ssh_host_key_algorithm);
  CopyIfPresent(v.ssh_host_key_fingerprint, s.ssh_host_key_fingerprint);
  if (v.bound.known) {
    s.bound_lm_user_id = v.bound.lm_user_id;
    s.bound_lm_email = v.bound.email;
    s.bound_lm_username = v.bound.username;
  }
}

CloudResult<FetchedRecord> FetchWorkspaceRecord(const CloudSessionEnv& env) {
  auto reply =
      AuthorizedControlPlaneCall(env, "/api/v1/workspaces/me", {}, std::nullopt, HttpMethod::kGet);
  if (!reply) return std::unexpected(std::move(reply.error()));
  FetchedRecord out{std::move(reply->session), WorkspaceRecord{std::move(reply->value)}};
  const uint64_t generation = out.session.session_generation;
  const RecordValues values = ReadRecordValues(out.record.value);

  // The merge applies only to the session the call used: a sign-in or
  // sign-out meanwhile leaves the new state alone.
  std::optional<CloudWorkspaceSession> merged;
  auto updated = env.store->Update([&](SecretBundle& bundle) -> TextResult<bool> {
    auto& stored = bundle.cloud_workspace;
    if (!stored || !IsUsable(*stored) || stored->session_generation != generation) return false;
    MergeRecordValues(values, *stored);
    merged = *stored;
    return true;
  });
  if (updated && merged) {
    out.session = updated->cloud_workspace ? *updated->cloud_workspace : *merged;
  }
  return out;
}

TextStatus CacheWorkspaceRecord(CoreState& core, WorkspaceRecord record) {
  auto lock = core.workspace_cache.mu.Lock();
  if (!lock) return TextError(lock.error().message());
  core.workspace_cache.record = std::make_shared<WorkspaceRecord>(std::move(record));
  return {};
}

TextResult<std::shared_ptr<WorkspaceRecord>> CachedWorkspaceRecord(CoreState& core) {
  auto lock = core.workspace_cache.mu.Lock();
  if (!lock) return TextError(lock.error().message());
  return core.workspace_cache.record;
}

TextStatus ClearWorkspaceRecord(CoreState& core) {
  auto lock = core.workspace_cache.mu.Lock();
  if (!lock) return TextError(lock.error().message());
  core.workspace_cache.record.reset();
  return {};
}

}  // namespace tolv::shell
