/*
 * Turns workspace JSON from the control plane into optional fields, folds them into the stored
 * session, and holds a record in the core state behind a lock. The readers at the top map a
 * missing or mistyped member to an absent value, so ReadWorkspaceRecord can chain them without
 * checking each level. FetchWorkspaceRecord makes the call, reads the reply and merges it inside
 * one store update that compares session generations. It does not fill the cache: a caller that
 * wants the record held passes it to CacheWorkspaceRecord.
 */
#include "shell/src/cloud_workspace/workspace_record.h"

#include <limits>

#include "internal/foundation/base/text.h"
#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/credential_store.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

// The member of an object, or nullptr (also when value is not an object).
const Json* Member(const Json* value, const char* key) {
  // Accepting nullptr lets lookups nest: a missing "edge_endpoints" gives a null parent, and every
  // read below it is then simply absent.
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  // The pointer refers into the parent value, so it is valid only while that value lives
  // unchanged.
  return it == value->end() ? nullptr : &*it;
}

// A string member as received.
std::optional<std::string> Text(const Json* parent, const char* key) {
  const Json* v = Member(parent, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An integer member from 0 to 65535; a fraction or a number out of range is
// absent.
std::optional<uint16_t> Port(const Json* parent, const char* key) {
  const Json* v = Member(parent, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned. The range is tested before the
  // narrowing cast, since 65536 would otherwise wrap to 0.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > 65535) return std::nullopt;
    return static_cast<uint16_t>(u);
  }
  const int64_t i = v->get<int64_t>();
  if (i < 0 || i > 65535) return std::nullopt;
  return static_cast<uint16_t>(i);
}

// A number member (whole numbers converted).
std::optional<double> Number(const Json* parent, const char* key) {
  const Json* v = Member(parent, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<double>(v->get<uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<int64_t>());
  return v->get<double>();
}

// A whole number member within the signed 64-bit range, else 0. A number
// written with a fraction or an exponent is not whole, even 12.0.
int64_t Whole(const Json* parent, const char* key) {
  const Json* v = Member(parent, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // 9223372036854775808 is one above the signed maximum and gives 0 instead of turning negative.
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : 0;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

// A string member trimmed; "" when missing or not a string.
std::string TextOrEmpty(const Json& parent, const char* key) {
  const Json* v = Member(&parent, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// The text of a record, trimmed, when it is there and not blank.
void CopyIfPresent(const std::optional<std::string>& from, std::string& to) {
  // An absent or blank text leaves the target as it was, so a partial record cannot erase stored
  // values.
  if (std::optional<std::string> text = NonBlankText(from)) to = std::move(*text);
}

}  // namespace

BoundAccount ParseBoundAccount(const Json& workspace) {
  const Json* bound = Member(&workspace, "bound_account");
  // Member returns nullptr only for a missing key; an explicit null comes back as a pointer to a
  // null value, which keeps "unknown" and "known to be none" apart.
  if (bound == nullptr) return {};
  if (bound->is_null()) return BoundAccount{.known = true};
  if (!bound->is_object()) return {};
  // A mistyped member becomes empty but the account stays known: {"lm_user_id":7} gives three
  // empty texts.
  return BoundAccount{.known = true,
                      .lm_user_id = TextOrEmpty(*bound, "lm_user_id"),
                      .email = TextOrEmpty(*bound, "email"),
                      .username = TextOrEmpty(*bound, "username")};
}

WorkspaceRecordFields ReadWorkspaceRecord(const Json& record) {
  WorkspaceRecordFields f;
  const Json* workspace = Member(&record, "workspace");
  // The readers would treat a non-object as absent anyway; resetting the pointer makes
  // has_workspace agree with them and guards the dereference below.
  if (workspace != nullptr && !workspace->is_object()) workspace = nullptr;
  f.has_workspace = workspace != nullptr;
  f.id = Text(workspace, "id");
  f.slug = Text(workspace, "slug");
  f.status = Text(workspace, "status");
  f.region = Text(workspace, "region");
  f.region_label = Text(workspace, "region_label");
  f.sku_name = Text(workspace, "sku_name");
  f.spec_label = Text(workspace, "spec_label");
  f.expires_at = Text(workspace, "expires_at");
  f.remaining_days = Whole(workspace, "remaining_days");
  const Json* traffic = Member(workspace, "traffic");
  f.traffic_used_gib = Number(traffic, "used_gib");
  f.traffic_quota_gib = Number(traffic, "total_quota_gib");
  // Kept as raw JSON so that a null is held as a value, distinct from an empty optional.
  if (const Json* bound = Member(workspace, "bound_account")) f.bound_account = *bound;
  if (workspace != nullptr) f.bound = ParseBoundAccount(*workspace);

  const Json* edge = Member(&record, "edge_endpoints");
  f.web_url = Text(edge, "web_url");
  f.ssh_host = Text(edge, "ssh_host");
  f.ssh_port = Port(edge, "ssh_port");
  f.tolv_port = Port(edge, "tolv_port");
  f.ssh_user = Text(edge, "ssh_user");
  f.ssh_ca_public_key = Text(edge, "ssh_ca_public_key");
  f.host_ca_public_key = Text(edge, "host_ca_public_key");
  const Json* host_key = Member(edge, "host_key");
  f.host_key_algorithm = Text(host_key, "algorithm");
  f.host_key_fingerprint = Text(host_key, "fingerprint");
  return f;
}

std::optional<std::string> NonBlankText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(base::TrimSpace(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

// Status, expiry, remaining days, traffic and tolv_port are read from the record but have no place
// in this merge.
void MergeRecordValues(const WorkspaceRecordFields& r, CloudWorkspaceSession& s) {
  CopyIfPresent(r.slug, s.workspace_slug);
  CopyIfPresent(r.region, s.region);
  CopyIfPresent(r.region_label, s.region_label);
  CopyIfPresent(r.sku_name, s.sku_name);
  CopyIfPresent(r.spec_label, s.spec_label);
  CopyIfPresent(r.web_url, s.web_url);
  CopyIfPresent(r.ssh_host, s.ssh_host);
  // value_or folds an absent port and port 0 into one test, so the dereference happens only when a
  // value exists.
  if (r.ssh_port.value_or(0) != 0) s.ssh_port = *r.ssh_port;
  CopyIfPresent(r.ssh_user, s.ssh_user);
  CopyIfPresent(r.ssh_ca_public_key, s.ssh_ca_public_key);
  CopyIfPresent(r.host_ca_public_key, s.ssh_host_ca_public_key);
  CopyIfPresent(r.host_key_algorithm, s.ssh_host_key_algorithm);
  CopyIfPresent(r.host_key_fingerprint, s.ssh_host_key_fingerprint);
  // The three texts are replaced together, empty ones included, so the id of one account is never
  // left beside the email of another.
  if (r.bound.known) {
    s.bound_lm_user_id = r.bound.lm_user_id;
    s.bound_lm_email = r.bound.email;
    s.bound_lm_username = r.bound.username;
  }
}

CloudResult<FetchedRecord> FetchWorkspaceRecord(const CloudSessionEnv& env) {
  auto reply =
      AuthorizedControlPlaneCall(env, "/api/v1/workspaces/me", {}, std::nullopt, HttpMethod::kGet);
  if (!reply) return std::unexpected(std::move(reply.error()));
  FetchedRecord out{std::move(reply->session), WorkspaceRecord{std::move(reply->value)}};
  // Taken from the session the call returned, not from the store, which may have changed by the
  // time the update runs.
  const uint64_t generation = out.session.session_generation;
  const WorkspaceRecordFields values = ReadWorkspaceRecord(out.record.value);

  // The merge applies only to the session the call used: a sign-in or
  // sign-out meanwhile leaves the new state alone.
  std::optional<CloudWorkspaceSession> merged;
  auto updated = env.store->Update([&](SecretBundle& bundle) -> TextResult<bool> {
    auto& stored = bundle.cloud_workspace;
    if (!stored || !IsUsable(*stored) || stored->session_generation != generation) return false;
    CloudWorkspaceSession next = *stored;
    MergeRecordValues(values, next);
    // Set before the equality test, so a merge that changes nothing still counts as applied when
    // the returned session is chosen below.
    merged = next;
    if (next == *stored) return false;  // nothing new: no write
    *stored = std::move(next);
    return true;
  });
  // Both must hold: a failed update or a session of another generation leaves out.session as the
  // call returned it. The stored copy is preferred over the local one.
  if (updated && merged) {
    out.session = updated->cloud_workspace ? *updated->cloud_workspace : *merged;
  }
  return out;
}

TextStatus CacheWorkspaceRecord(CoreState& core, WorkspaceRecord record) {
  auto lock = core.workspace_cache.mu.Lock();
  if (!lock) return TextError(lock.error().message());
  // A new object replaces the pointer instead of overwriting the old record, so callers still
  // holding the previous one keep it intact.
  core.workspace_cache.record = std::make_shared<WorkspaceRecord>(std::move(record));
  return {};
}

TextResult<std::shared_ptr<WorkspaceRecord>> CachedWorkspaceRecord(CoreState& core) {
  auto lock = core.workspace_cache.mu.Lock();
  if (!lock) return TextError(lock.error().message());
  // Callers get shared ownership of the same object, not a copy; a null pointer is a success
  // meaning that nothing is cached.
  return core.workspace_cache.record;
}

TextStatus ClearWorkspaceRecord(CoreState& core) {
  auto lock = core.workspace_cache.mu.Lock();
  if (!lock) return TextError(lock.error().message());
  // Drops only the cache's own reference; pointers handed out earlier stay valid.
  core.workspace_cache.record.reset();
  return {};
}

}  // namespace tolv::shell
