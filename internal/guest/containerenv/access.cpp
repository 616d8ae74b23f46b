// SSH access into a running container: the profile's accounts, the
// administration grant (or the managed host's separate control account),
// the host side's key as the only authorized key, and the container's host
// key pinned in known_hosts.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/foundation/base/text.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/guestprofile/control_account.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/wire.h"

namespace tolv::guest::containerenv {

namespace {

constexpr int kSSHNotReady = 75;
constexpr size_t kHostKeyLimit = 4096;

// The wait for the container's SSH service, shared by both account scripts.
constexpr char kWaitForSSH[] = R"SH(i=0
until systemctl is-active --quiet ssh; do
  i=$((i + 1))
  if [ "$i" -ge 30 ]; then exit 75; fi
  sleep 1
done
)SH";

// Arguments: work user, browser user, work home, browser home. The image's
// built-in accounts take the profile's names; this script is not rewritten.
constexpr char kAccountScript[] = R"SH(work=$1
browser=$2
work_home=$3
browser_home=$4
if ! id -u "$work" >/dev/null 2>&1; then
  [ "$(id -u tolv)" = 1000 ]
  usermod -l "$work" -d "$work_home" -m tolv
fi
[ "$(id -u "$work")" = 1000 ]
if getent group tolv >/dev/null; then groupmod -n "$work" tolv; fi
[ "$(id -gn "$work")" = "$work" ]
if id -u tolv-browser >/dev/null 2>&1; then
  usermod -l "$browser" -d "$browser_home" -m tolv-browser
  if getent group tolv-browser >/dev/null; then groupmod -n "$browser" tolv-browser; fi
fi
)SH";

// The work user's administration on an ordinary host.
constexpr char kGrantScript[] = R"SH(umask 077
printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$work" > /etc/sudoers.d/tolv
chmod 0440 /etc/sudoers.d/tolv
conf=/etc/ssh/sshd_config.d/10-tolv.conf
awk -v user="$work" '{ if ($0 == "AllowUsers tolv") print "AllowUsers " user; else print }' "$conf" > "$conf.tolv-new"
cat "$conf.tolv-new" > "$conf"
rm -f "$conf.tolv-new"
visudo -cf /etc/sudoers.d/tolv >/dev/null
sshd -t
systemctl reload ssh
)SH";

// Written for the built-in identity and rewritten for the profile: the key
// on standard input becomes the only authorized key; the host key printed.
constexpr char kKeyScript[] = R"SH(set -eu
test -d /home/tolv
umask 022
cat > /etc/ssh/tolv_authorized_keys.tolv-new
chmod 0644 /etc/ssh/tolv_authorized_keys.tolv-new
mv -f /etc/ssh/tolv_authorized_keys.tolv-new /etc/ssh/tolv_authorized_keys
ssh-keygen -A >/dev/null
cat /etc/ssh/ssh_host_ed25519_key.pub
)SH";

base::Error RemoveEmptyRecord(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErr("lstat", path, errno);
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::PathErr("remove", path, errno);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A new Ed25519 key as an unencrypted OpenSSH private key.
base::Result<std::string> NewOpenSSHKey(std::string_view comment) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return base::Fail("cannot make an Ed25519 key");
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seed_len = seed.size(), pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_len) != 1 ||
      seed_len != 32 || pub_len != 32) {
    ssh::Wipe(seed);
    return base::Fail("cannot make an Ed25519 key");
  }
  std::string public_blob;
  ssh::PutString(public_blob, "ssh-ed25519");
  ssh::PutString(public_blob, pub);

  uint32_t check = 0;
  if (base::Error err = platform::RandomBytes(&check, sizeof check)) {
    ssh::Wipe(seed);
    return base::Fail(err);
  }
  std::string secret;
  ssh::PutU32(secret, check);
  ssh::PutU32(secret, check);
  ssh::PutString(secret, "ssh-ed25519");
  ssh::PutString(secret, pub);
  std::string both = seed + pub;
  ssh::PutString(secret, both);
  ssh::Wipe(both);
  ssh::Wipe(seed);
  ssh::PutString(secret, comment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);

  std::string body("openssh-key-v1", 14);
  body.push_back('\0');
  ssh::PutString(body, "none");
  ssh::PutString(body, "none");
  ssh::PutString(body, "");
  ssh::PutU32(body, 1);
  ssh::PutString(body, public_blob);
  ssh::PutString(body, secret);
  ssh::Wipe(secret);
  std::string b64 = ssh::Base64Encode(body);
  ssh::Wipe(body);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  ssh::Wipe(b64);
  return pem;
}

base::Result<std::string> PublicLineOf(std::string& pem) {
  auto key = ssh::PrivateKey::Parse(pem, "");
  ssh::Wipe(pem);
  if (!key) return base::Fail(key.error());
  return ssh::AuthorizedKeyLine((*key)->public_blob()) + "\n";
}

}  // namespace

base::Result<std::string> Runtime::EnsureSSHKey() const {
  const std::string dir = InstanceDir();
  if (base::Error err = platform::EnsurePrivateDir(dir)) return base::Fail(err);
  const std::string path = dir + "/id_ed25519";
  if (base::Error err = RemoveEmptyRecord(path)) return base::Fail(err);
  if (!Exists(path)) {
    auto pem = NewOpenSSHKey("Tolv container");
    if (!pem) return pem;
    platform::WriteOptions opts;
    opts.make_dir_private = false;
    base::Error err = platform::CreatePrivateFile(path, *pem, opts);
    if (err) {
      ssh::Wipe(*pem);
      return base::Fail(err);
    }
    return PublicLineOf(*pem);
  }
  auto bytes = records::ReadPrivateBytes(path, 65536);
  if (!bytes) return base::Fail("容器 SSH 密钥无效；未覆盖现有密钥");
  auto line = PublicLineOf(*bytes);
  if (!line) return base::Fail("容器 SSH 密钥无效；未覆盖现有密钥");
  return line;
}

base::Error Runtime::InstallAccess(const base::Context& ctx) const {
  auto inspection = Inspect(ctx);
  if (!inspection) return inspection.error();
  if (!inspection->state.running) return base::Error::New("请先启动容器");
  return InstallAccessInto(ctx, inspection->state.container_id);
}

base::Error Runtime::InstallAccessInto(const base::Context& ctx, const std::string& id) const {
  const bool managed = ManagedHost();
  std::optional<guestprofile::Profile> profile;
  if (base::Error err = guestprofile::Load(profile_, profile)) return err;
  const guestprofile::Profile* p = profile ? &*profile : nullptr;

  auto failed = [&](const base::Error& err, const char* message) -> base::Error {
    if (ctx.done()) return ctx.err();
    if (const auto* exit = base::As<base::ExitStatusError>(err);
        exit && exit->exit_code() == kSSHNotReady) {
      return base::Error::New("容器 SSH 服务 30 秒内未就绪，请稍后重试启动；原容器文件已保留");
    }
    return base::WithCause(message, err);
  };
  const std::string work = guestprofile::WorkUser(p);
  if (p != nullptr) {
    std::string script = std::string("set -eu\n") + kWaitForSSH + kAccountScript;
    if (!managed) script += kGrantScript;
    auto out = Output(ctx, {"exec", "--user", "0", id, "/bin/sh", "-c", script, "sh", work,
                            guestprofile::BrowserUser(p), guestprofile::WorkHomePath(p),
                            guestprofile::BrowserHomePath(p)});
    if (!out) return failed(out.error(), "无法初始化新容器账户；原容器文件已保留");
  }
  if (managed) {
    const std::string script = std::string("set -eu\n") + kWaitForSSH + guestprofile::ControlAccountScript();
    auto out = Output(ctx, {"exec", "--user", "0", id, "/bin/sh", "-c", script, "sh", work});
    if (!out) return failed(out.error(), "无法初始化托管容器权限隔离账户；原容器文件已保留");
  }

  auto key_line = EnsureSSHKey();
  if (!key_line) return key_line.error();

  proc::Command cmd = EngineCommand(
      {"exec", "-i", "--user", "0", id, "/bin/sh", "-c", guestprofile::Linux(p, kKeyScript)});
  cmd.in = proc::Input::Data(*key_line);
  struct Capped {
    std::mutex mu;
    std::string bytes;
    bool overflow = false;
  };
  auto printed = std::make_shared<Capped>();
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::CancelFunc stop = cancel;
  cmd.out = proc::Sink::To([printed, stop](std::string_view d) {
    std::lock_guard lock(printed->mu);
    if (printed->overflow || printed->bytes.size() + d.size() > kHostKeyLimit) {
      printed->overflow = true;
      stop();
      return;
    }
    printed->bytes.append(d);
  });
  cmd.err = proc::Sink::Null();
  base::Error run_err;
  auto child = proc::Start(run_ctx, std::move(cmd));
  run_err = child ? (*child)->Wait() : child.error();
  cancel();
  std::string host_key;
  {
    std::lock_guard lock(printed->mu);
    if (printed->overflow) run_err = ErrOutputLimit();
    host_key = printed->bytes;
  }
  if (run_err) return base::WithCause("无法配置容器 SSH 访问", run_err);

  const std::string_view text = base::TrimSpace(host_key);
  auto parsed = ssh::ParseAuthorizedKey(text);
  if (text.find('\n') != std::string_view::npos || !parsed || parsed->type != "ssh-ed25519") {
    return base::Error::New("容器 SSH 主机密钥无效");
  }
  const std::string trusted =
      "tolv-container-" + identity_ + " " + ssh::AuthorizedKeyLine(parsed->blob) + "\n";

  const std::string known = InstanceDir() + "/known_hosts";
  if (base::Error err = RemoveEmptyRecord(known)) return err;
  if (!Exists(known)) {
    platform::WriteOptions opts;
    opts.make_dir_private = false;
    return platform::CreatePrivateFile(known, trusted, opts);
  }
  auto current = records::ReadPrivateBytes(known, 65536);
  if (!current) {
    if (base::Is(current.error(), base::ErrNotExist())) return current.error();
    return base::Error::New("容器 SSH 主机密钥已变化；拒绝覆盖信任记录");
  }
  if (*current != trusted) return base::Error::New("容器 SSH 主机密钥已变化；拒绝覆盖信任记录");
  return {};
}

}  // namespace tolv::guest::containerenv
