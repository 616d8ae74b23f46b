#include "shell/src/cloud_workspace/connect.h"

#include <sys/stat.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/ssh/auth.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/private_files.h"
#include "shell/src/cloud_workspace/quota_meta.h"
#include "shell/src/sidecar/install.h"
#include "shell/src/sidecar/tunnel_files.h"

namespace tolv::shell {
namespace {

std::string TrimmedLine(std::string_view text) {
  std::string out(base::TrimSpace(text));
  out.push_back('\n');
  return out;
}

// Holds the private key file to mode 0600 with the current user as owner.
TextStatus TightenPrivateKey(const std::string& path) {
  if (auto r = refuse_symlink_path(path); !r) return TextError(r.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return TextError(std::string(kPrivateKeyMissingText) + path + "。");
  }
  if (!current_user_sid()) return TextError(std::string(kNoUserText));
  if (auto r = apply_private_acl(path, PrivateAccess::kStrictKey, true); !r) {
    return TextError("无法为 SSH 私钥设置严格 Windows ACL（" + path + "）：" + r.error() + "。");
  }
  return {};
}

}  // namespace

WorkspaceFiles WorkspaceFilesIn(std::string_view data_root) {
  WorkspaceFiles f;
  f.dir = std::string(data_root) + "/cloud-workspace";
  f.private_key = f.dir + "/id_ed25519";
  f.public_key = f.dir + "/id_ed25519.pub";
  f.certificate = f.dir + "/id_ed25519-cert.pub";
  f.client_config = f.dir + "/tolv-client-config.json";
  f.tunnel = f.dir + "/managed-tunnel.json";
  return f;
}

ManagedSession ManagedSessionOf(const CloudWorkspaceSession& session) {
  ManagedSession m;
  m.workspace_id = session.workspace_id;
  m.workspace_slug = session.workspace_slug;
  m.ssh_host = session.ssh_host;
  m.ssh_port = session.ssh_port;
  m.ssh_user = session.ssh_user;
  m.ssh_tolv_port = session.ssh_tolv_port;
  m.ssh_host_ca_public_key = session.ssh_host_ca_public_key;
  m.ssh_host_key_algorithm = session.ssh_host_key_algorithm;
  m.ssh_host_key_fingerprint = session.ssh_host_key_fingerprint;
  m.ssh_private_key_pem = session.ssh_private_key_pem;
  m.ssh_certificate = session.ssh_certificate;
  return m;
}

TextStatus WriteWorkspaceFiles(const WorkspaceFiles& files, const CloudWorkspaceSession& session,
                               const CloudMeta& meta) {
  if (auto r = ensure_private_dir(files.dir); !r) return TextError(r.error());

  std::string key = session.ssh_private_key_pem;
  if (!key.ends_with('\n')) key.push_back('\n');
  auto written = write_private_file(files.private_key, key);
  ssh::Wipe(key);
  if (!written) return TextError(written.error());
  if (auto r = TightenPrivateKey(files.private_key); !r) return r;

  if (auto r = write_private_file(files.public_key, TrimmedLine(session.ssh_public_key)); !r) {
    return TextError(r.error());
  }
  if (auto r = write_private_file(files.certificate, TrimmedLine(session.ssh_certificate)); !r) {
    return TextError(r.error());
  }

  ManagedSession managed = ManagedSessionOf(session);
  auto config = RenderClientConfig(BuildClientConfig(managed));
  if (!config) return TextError(config.error());
  if (auto r = write_private_file(files.client_config, *config); !r) return TextError(r.error());

  auto tunnel = BuildManagedTunnelConfig(managed, files.private_key, files.certificate, meta);
  ssh::Wipe(managed.ssh_private_key_pem);
  if (!tunnel) return TextError(tunnel.error());
  auto tunnel_bytes = RenderTunnelConfig(*tunnel);
  if (!tunnel_bytes) return TextError(tunnel_bytes.error());
  if (auto r = write_private_file(files.tunnel, *tunnel_bytes); !r) return TextError(r.error());
  return {};
}

TunnelContext TunnelContextFor(const CoreState& core, UnixClock clock) {
  TunnelContext ctx;
  ctx.store = core.credential_store;
  ctx.sidecar = core.sidecar;
  ctx.http = core.http;
  ctx.data_root = core.data_root;
  ctx.search = AppClientSearch(core, true);
  CloudSessionEnv env = CloudSessionEnvOf(core);
  env.now = clock;
  ctx.call = AuthorizedCallOf(std::move(env));
  ctx.clock = std::move(clock);
  return ctx;
}

TextStatus EnsureWorkspaceTunnel(const TunnelContext& ctx, CloudWorkspaceSession& session,
                                 const WorkspaceRecord* record) {
  // A client that already serves only gets fresh quota facts; the outcome
  // of the post does not matter.
  SidecarStatus status = GetSidecarStatus(*ctx.sidecar, ctx.search);
  if (status.status == "ready") {
    if (status.port && ctx.http) {
      (void)PostManagedMeta(*ctx.http, BuildCloudMeta(session.region_label, record), *status.port,
                            WorkspaceFilesIn(ctx.data_root).dir);
    }
    return {};
  }

  auto loaded = LoadCloudSession(*ctx.store);
  if (!loaded) return TextError(loaded.error());
  if (!*loaded) return TextError(std::string(kNotSignedInText));
  auto ready = EnsureSshCredentials(*ctx.store, **loaded, ctx.call, ctx.clock);
  if (!ready) return TextError(ready.error());
  session = std::move(*ready);
  const CloudMeta meta = BuildCloudMeta(session.region_label, record);

  // Another start may have finished meanwhile. A broken lock counts as no
  // child.
  if (auto state = ctx.sidecar->LockState(); state && (*state)->serve) return {};

  const std::optional<std::string> executable = LocateTolvClient(ctx.search);
  if (!executable) {
    if (auto state = ctx.sidecar->LockState())
      (*state)->last_error = std::string(kClientMissingText);
    return TextError(std::string(kClientMissingText));
  }

  const WorkspaceFiles files = WorkspaceFilesIn(ctx.data_root);
  if (auto r = WriteWorkspaceFiles(files, session, meta); !r) return r;

  StartServeOptions options;
  options.ready_timeout = ctx.ready_timeout;
  return StartServe(*ctx.sidecar, executable, files.tunnel, files.client_config, options);
}

}  // namespace tolv::shell
