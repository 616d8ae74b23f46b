// Connecting the signed-in cloud workspace: the SSH key pair and
// certificate, the five files of <data root>/cloud-workspace, and a
// `tolv-client serve --json --managed-config` child recorded with the client
// process manager. When the client already runs, only its quota facts are
// refreshed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/records.h"
#include "shell/src/cloud_workspace/ssh_keys.h"
#include "shell/src/sidecar/cloud_meta.h"
#include "shell/src/sidecar/sidecar.h"

namespace tolv::web {
class Client;
}

namespace tolv::shell {

struct CoreState;

inline constexpr std::string_view kPrivateKeyMissingText = "SSH 私钥文件不存在：";
inline constexpr std::string_view kNoUserText =
    "无法获取当前 Windows 用户 SID 以收紧 SSH 私钥权限。";

// The cloud-workspace folder and its five files, in the order they are
// written.
struct WorkspaceFiles {
  std::string dir;            // <data root>/cloud-workspace
  std::string private_key;    // id_ed25519
  std::string public_key;     // id_ed25519.pub
  std::string certificate;    // id_ed25519-cert.pub
  std::string client_config;  // tolv-client-config.json (TOLV_CONFIG)
  std::string tunnel;         // managed-tunnel.json (--managed-config)
};
WorkspaceFiles WorkspaceFilesIn(std::string_view data_root);

// What the managed tunnel file and the client configuration read of a
// session.
ManagedSession ManagedSessionOf(const CloudWorkspaceSession& session);

// Writes the five files, each replaced whole as a private file: the private
// key as stored with one line feed made sure of (then held to mode 0600 and
// the current user as owner), the public key and certificate trimmed with
// one line feed, the client configuration and the managed tunnel record
// (meta inside). Stops at the first failure; files written before it stay.
TextStatus WriteWorkspaceFiles(const WorkspaceFiles& files, const CloudWorkspaceSession& session,
                               const CloudMeta& meta);

// Everything the connect flow works with.
struct TunnelContext {
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<SidecarState> sidecar;
  // Posts the quota facts to a running client; none skips the post.
  std::shared_ptr<web::Client> http;
  std::string data_root;
  ClientSearch search;  // where tolv-client is looked for
  AuthorizedCall call;  // the certificate request
  UnixClock clock = SystemUnixSeconds;
  std::chrono::milliseconds ready_timeout{25000};
};

// The context of the running shell: its credential store, client manager,
// HTTP client, data root and client search, and the certificate request as
// an authorised control-plane call.
TunnelContext TunnelContextFor(const CoreState& core, UnixClock clock = SystemUnixSeconds);

// Makes sure a client serves the signed-in workspace. With a client already
// ready it only posts fresh quota facts (from `session`'s region label and
// the record, which may be null) and succeeds whatever the post gives.
// Otherwise it reloads the stored session, makes sure of the key pair and
// certificate, writes the five files and starts the client, waiting for its
// ready line. Once the certificate step has passed, `session` is replaced by
// the session as stored. No secret reaches the child's command line or
// environment: it gets paths only.
TextStatus EnsureWorkspaceTunnel(const TunnelContext& ctx, CloudWorkspaceSession& session,
                                 const WorkspaceRecord* record);

}  // namespace tolv::shell
