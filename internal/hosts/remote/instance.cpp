/*
 * Makes, stores and checks the permanent instance id, fills the manifest that carries it, and
 * checks a command's connection against the running service. The id starts as random bytes, is
 * kept in a private file and is checked for its form each time it is read back. Binding a
 * connection does not use that file: it reads the service's context once and ends with either a
 * connection id or a refusal text.
 */
#include "internal/hosts/remote/instance.h"

#include <sys/stat.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"
#include "internal/hosts/remote/manifest.h"

namespace tolv::hosts::remote {
namespace {

constexpr int64_t kMaxInstanceRecord = 4096;
constexpr int64_t kMaxContextReply = 1 << 20;

struct InstanceRecord {
  std::string id;
};

constexpr auto JsonFields(const InstanceRecord*) {
  return json::Fields(json::Field("id", &InstanceRecord::id));
}

base::Result<std::string> NewInstanceID() {
  unsigned char raw[32];
  if (base::Error err = platform::RandomBytes(raw, sizeof raw)) return base::Fail(err);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    // High half first: the byte 0xa7 becomes "a7", so 32 bytes give the 64 digits that
    // IsLowerHex64 asks for on reading.
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  return id;
}

const base::Error& ErrCannotCheck() {
  return base::Sentinel<ErrCannotCheck>("无法核对当前文件传递连接");
}

}  // namespace

const base::Error& ErrInvalidInstanceRecord() {
  return base::Sentinel<ErrInvalidInstanceRecord>("远程实例身份记录无效，请保留数据并检查配置");
}

base::Result<std::string> EnsureRemoteInstance(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kInstanceFileName);
  if (base::Error err = platform::CheckPrivateFile(path)) {
    // Only a missing file leads to a new id; a record that fails the check in another way is
    // reported and not replaced.
    if (!base::Is(err, base::ErrNotExist())) return base::Fail(err);
    auto id = NewInstanceID();
    if (!id) return id;
    if (base::Error werr = records::WritePrivate(path, InstanceRecord{*id}))
      return base::Fail(werr);
    return id;
  }
  return ReadRemoteInstance(dir);
}

base::Result<std::string> ReadRemoteInstance(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kInstanceFileName);
  if (base::Error err = platform::CheckPrivateFile(path)) {
    if (!base::Is(err, base::ErrNotExist())) return base::Fail(err);
    // The message is the invalid-record one, yet the missing-file cause stays in the chain for
    // base::Is.
    return base::Fail(base::Wrap(err, ErrInvalidInstanceRecord().message()));
  }
  InstanceRecord rec;
  if (base::Error err = records::ReadPrivateLenient(path, rec, kMaxInstanceRecord)) {
    return base::Fail(base::Wrap(err, ErrInvalidInstanceRecord().message()));
  }
  if (!IsLowerHex64(rec.id)) return base::Fail(ErrInvalidInstanceRecord());
  return rec.id;
}

RemoteEntry MakeRemoteEntry(const std::string& config_dir, std::string instance_id,
                            std::string version, std::string platform, std::string origin) {
  RemoteEntry e;
  e.instance_id = std::move(instance_id);
  e.version = std::move(version);
  e.platform = std::move(platform);
  struct stat st {};
  // A failure of stat for whatever reason, not just a missing file, counts as "vuvu".
  e.runtime = ::stat((config_dir + "/container.json").c_str(), &st) == 0 ? "container" : "vuvu";
  e.origin = std::move(origin);
  for (const char* cap :
       {"projects_browse", "remote_plugins", "remote_approvals", "client_plugin_bridge", "terminal",
        "browser", "desktop", "audio", "audio_input", "client_project_share"}) {
    e.capabilities[cap] = true;
  }
  return e;
}

Binding BindConnection(web::Client& client, const base::Context& ctx, std::string_view origin,
                       std::string_view connection_id) {
  Binding b;
  // Returns a copy of b as it stands, so a refusal after decoding still carries the context that
  // was read.
  auto fail = [&b](std::string_view text) {
    b.err = base::Error::New(std::string(text));
    return b;
  };
  // Sent as the service's own page would send it, with its Origin.
  auto req = web::NewRequest(ctx, "GET", std::string(origin) + "/api/client/context");
  if (!req) return fail(ErrCannotCheck().message());
  req->header.Set("Origin", std::string(origin));
  auto resp = client.Do(std::move(*req));
  if (!resp) return fail(ErrCannotCheck().message());
  std::string body;
  {
    char buf[8192];
    for (;;) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n) return fail(ErrCannotCheck().message());
      if (*n == 0) break;
      body.append(buf, *n);
      // Checked after each append, so the body passes the limit by at most one 8192-byte buffer
      // before the read is given up.
      if (static_cast<int64_t>(body.size()) > kMaxContextReply) {
        return fail(ErrCannotCheck().message());
      }
    }
  }
  // bound_id stays empty here, unlike for a decoded local context. With a connection named, a 404
  // falls through to the status check and is refused.
  if (resp->status == 404 && connection_id.empty()) {
    // A service without client routes: the local environment, unbound.
    b.context.mode = "local";
    b.context.connection_id = "local";
    return b;
  }
  if (resp->status != 200) return fail(ErrCannotCheck().message());
  if (json::DecodeLenient(body, b.context)) return fail(ErrCannotCheck().message());
  const ClientContext& c = b.context;
  // Comes before the comparison of ids: a gateway in mode "none" is refused even when the named
  // connection matches.
  if (c.desktop_gateway && (connection_id.empty() || c.mode == "none")) {
    return fail("请先选择工作环境，再重新进行文件操作");
  }
  if (c.mode == "remote" && (connection_id.empty() || c.connection.state != "connected")) {
    return fail("远程连接不可用，请重新连接后选择文件");
  }
  // An unnamed connection gets this far only outside remote mode and a desktop gateway, and then
  // takes whatever id the service shows.
  if (!connection_id.empty() && connection_id != c.connection_id) {
    return fail("连接已经切换，请在当前主机重新选择文件");
  }
  b.bound_id = c.connection_id;
  return b;
}

}  // namespace tolv::hosts::remote
