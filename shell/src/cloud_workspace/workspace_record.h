// The workspace record: GET /api/v1/workspaces/me with the stored session,
// kept whole for the status object and the quota metadata, and the values
// that describe the workspace and its SSH endpoint copied into the stored
// session (only while it is still the session the fetch started from).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/cloud_workspace/records.h"
#include "shell/src/cloud_workspace/token_refresh.h"

namespace tolv::shell {

struct CoreState;

// The bound maker account of a workspace value: known with three trimmed
// texts (bound_account an object; null means known to be none, all three
// empty), or unknown (missing, another kind, or the value not an object).
struct BoundAccount {
  bool known = false;
  std::string lm_user_id;
  std::string email;
  std::string username;

  bool operator==(const BoundAccount&) const = default;
};
BoundAccount ParseBoundAccount(const nlohmann::ordered_json& workspace);

// What the shell reads of a workspace record: the reply of GET
// /api/v1/workspaces/me, whose "workspace" and "edge_endpoints" members a
// sign-in reply carries as well. Each member is read on its own: one of
// another kind, or inside a part that is not an object, is absent and
// changes nothing else. Texts are kept as received; readers trim where they
// test them.
struct WorkspaceRecordFields {
  bool has_workspace = false;  // "workspace" is an object
  // Members of "workspace".
  std::optional<std::string> id;
  std::optional<std::string> slug;
  std::optional<std::string> status;
  std::optional<std::string> region;
  std::optional<std::string> region_label;
  std::optional<std::string> sku_name;
  std::optional<std::string> spec_label;
  std::optional<std::string> expires_at;
  int64_t remaining_days = 0;  // a whole number within 64 bits, else 0
  std::optional<double> traffic_used_gib;   // "traffic": "used_gib"
  std::optional<double> traffic_quota_gib;  // "traffic": "total_quota_gib"
  std::optional<nlohmann::ordered_json> bound_account;  // as received, null included
  BoundAccount bound;                                   // ParseBoundAccount of "workspace"
  // Members of "edge_endpoints"; a port when an integer from 0 to 65535.
  std::optional<std::string> web_url;
  std::optional<std::string> ssh_host;
  std::optional<uint16_t> ssh_port;
  std::optional<uint16_t> tolv_port;
  std::optional<std::string> ssh_user;
  std::optional<std::string> ssh_ca_public_key;
  std::optional<std::string> host_ca_public_key;
  std::optional<std::string> host_key_algorithm;    // "host_key": "algorithm"
  std::optional<std::string> host_key_fingerprint;  // "host_key": "fingerprint"
};
WorkspaceRecordFields ReadWorkspaceRecord(const nlohmann::ordered_json& record);

// The text trimmed, when there is one and it is not blank.
std::optional<std::string> NonBlankText(const std::optional<std::string>& text);

// Copies what the record says of the workspace and its SSH endpoint into
// the session: a text only when it is a string that is not blank (trimmed),
// the port only when it is not 0, the bound account only when it is known.
// Workspace id, tokens, recovery key and certificate are never touched.
void MergeRecordValues(const WorkspaceRecordFields& record, CloudWorkspaceSession& session);

struct FetchedRecord {
  // The session to use from now on: the stored one as merged, or the one
  // the call used when the merge was dropped.
  CloudWorkspaceSession session;
  WorkspaceRecord record;
};

// Fetches the record and merges it into the stored session of the same
// generation. Only the call itself can fail; a merge that cannot be saved
// is dropped without a word.
CloudResult<FetchedRecord> FetchWorkspaceRecord(const CloudSessionEnv& env);

// The application state's record cache; each takes the cache lock alone.
// Storing or clearing fails only with the broken lock's text.
TextStatus CacheWorkspaceRecord(CoreState& core, WorkspaceRecord record);
TextResult<std::shared_ptr<WorkspaceRecord>> CachedWorkspaceRecord(CoreState& core);
TextStatus ClearWorkspaceRecord(CoreState& core);

}  // namespace tolv::shell
