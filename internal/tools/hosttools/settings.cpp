/*
 * Keeps each plugin's ordinary settings in one private JSON file and its secret values in a
 * second, encrypted one, and turns both into environment entries for a plugin start. The record in
 * the plain file lists which secret ids count as given, so missing settings and the page view are
 * worked out without opening the encrypted file. Every access to secret values goes through
 * WithPluginSecrets, which runs under the account's lock with a key derived from its master key.
 * Methods that need both locks take mu_ first and the account's second. Save and Forget read the
 * whole map, change one plugin's entry and write the map back under mu_.
 */
#include "internal/tools/hosttools/settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"

namespace tolv::tools::hosttools {

namespace {

// The whole plain settings file as stored: a format version and the records keyed by plugin name.
struct PluginSettingsData {
  int64_t version = 1;
  PluginSettingsMap plugins;
};
constexpr auto JsonFields(const PluginSettingsData*) {
  return json::Fields(json::Field("version", &PluginSettingsData::version),
                      json::Field("plugins", &PluginSettingsData::plugins));
}

using SecretMap = std::map<std::string, std::map<std::string, std::string>>;

base::Error Text(const char* text) { return base::Error::New(text); }

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Overwrites each value before clear(), which by itself would free the strings with their text
// still in memory.
void WipeMap(SecretMap& m) {
  for (auto& [plugin, values] : m) {
    for (auto& [id, value] : values) crypto::Wipe(value);
  }
  m.clear();
}

// Reads and opens plugin-secrets.json into out; a missing file is none.
base::Error ReadSecrets(const std::string& path, std::span<const uint8_t> key, SecretMap& out) {
  // O_NOFOLLOW makes a symbolic link in the last path component fail with ELOOP, and O_NONBLOCK
  // keeps the open from hanging if the path is a FIFO.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // No file yet means no secrets: out stays as it was and the first write creates the file.
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return Text("插件密钥文件权限不安全");
    return base::WithCause("无法读取插件密钥", base::PathErr("open", path, errno));
  }
  // The check is made on the open descriptor, not the path, so the file that is checked is the one
  // that is read.
  if (base::Error err = platform::CheckPrivateFd(fd.get())) return base::WithCause("插件密钥文件权限不安全", err);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::WithCause("无法读取插件密钥", base::PathErr("stat", path, errno));
  if (st.st_size > kMaxSecretsFile) return Text("插件密钥文件损坏；现有文件未修改");
  // The file may grow after fstat, so one byte more than the limit is asked for: the next check
  // can then tell a file of exactly the limit from a longer one.
  auto bytes = platform::ReadFull(fd.get(), kMaxSecretsFile + 1, path);
  if (!bytes) return base::WithCause("无法读取插件密钥", bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kMaxSecretsFile) return Text("插件密钥文件损坏；现有文件未修改");
  accounts::workbenchaccount::VaultEnvelope envelope;
  if (json::DecodeLenient(*bytes, envelope) || envelope.version != 1 || envelope.nonce.size() != crypto::kNonceSize) {
    return Text("插件密钥文件损坏；现有文件未修改");
  }
  auto plain = crypto::Open(key, envelope.nonce, envelope.data, crypto::AsBytes(crypto::labels::kPluginSecrets));
  if (!plain) return Text("插件密钥无法解密；现有文件未修改");
  // The same plaintext limit as in WriteSecrets. A failed decode may have filled part of out, so
  // it is wiped before the error is returned.
  if (plain->size() > kMaxSecretsPlaintext || json::DecodeLenient(plain->view(), out)) {
    WipeMap(out);
    return Text("插件密钥内容无效；现有文件未修改");
  }
  return {};
}

base::Error WriteSecrets(const std::string& path, std::span<const uint8_t> key, const SecretMap& secrets) {
  crypto::SecureBytes plain;
  {
    // The encoded text holds every secret in the clear, so it lives only in this block and is
    // wiped once it has been copied into plain.
    auto text = json::Encode(secrets);
    if (!text) return base::WithCause("插件密钥未能保存，请检查磁盘空间与权限", text.error());
    plain = crypto::SecureBytes::FromString(*text);
    crypto::Wipe(*text);
  }
  // Refused here, before anything is written, because ReadSecrets would reject a file with a
  // larger plaintext.
  if (plain.size() > kMaxSecretsPlaintext) return Text("插件密钥过多，请删除不再使用的密钥");
  accounts::workbenchaccount::VaultEnvelope envelope;
  envelope.version = 1;
  envelope.nonce.resize(crypto::kNonceSize);
  // Every write needs a fresh nonce: the key stays the same from one write to the next, and a
  // repeated nonce under one key would break the encryption.
  if (base::Error err = platform::RandomBytes(envelope.nonce.data(), envelope.nonce.size())) return err;
  auto sealed = crypto::Seal(key, envelope.nonce, plain.span(), crypto::AsBytes(crypto::labels::kPluginSecrets));
  if (!sealed) return base::WithCause("插件密钥未能保存，请检查磁盘空间与权限", sealed.error());
  envelope.data = std::move(*sealed);
  if (base::Error err = records::WritePrivate(path, envelope)) {
    return base::WithCause("插件密钥未能保存，请检查磁盘空间与权限", err);
  }
  return {};
}

// The manifest of an installed plugin of the configuration directory.
base::Result<plugins::Manifest> InstalledManifest(const std::string& config_dir, std::string_view name) {
  // The name becomes one path component below plugins/, so separators and a leading dot are
  // refused, which also rules out "." and "..".
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.front() == '.') {
    return base::Fail(std::string("插件名称无效"));
  }
  auto m = plugins::LoadManifest(config_dir + "/plugins/" + std::string(name));
  // The manifest must carry the name of its own folder, since the records and sealed values are
  // keyed by the manifest's name.
  if (!m || m->name != name) return base::Fail(std::string("没有找到这个插件"));
  return m;
}

}  // namespace

PluginSecrets::~PluginSecrets() { WipeMap(plugins_); }

// ---- Pure views --------------------------------------------------------------------

std::vector<std::string> PluginSecretsGiven(const PluginSettingsRecord& r, const plugins::Manifest& m) {
  std::vector<std::string> out;
  // Until guest_secrets is set, a guest plugin counts as having no secrets, even when its record
  // lists some.
  if (m.kind == "guest" && !r.guest_secrets) return out;
  // Walking the manifest rather than the record gives manifest order and skips recorded ids that
  // the manifest no longer declares as secret.
  for (const auto& s : m.contribution().settings) {
    if (s.type == "secret" && Contains(r.secrets, s.id)) out.push_back(s.id);
  }
  return out;
}

// A stored choice or boolean that no longer fits the manifest falls back to the default: with
// choices "a" and "b", a stored "c" gives default_value. A boolean with neither a valid stored
// value nor a default gives "false", so it is never empty and never counts as missing.
std::string PluginSettingValue(const PluginSettingsRecord& r, const plugins::Setting& s) {
  auto it = r.values.find(s.id);
  const std::string v = it == r.values.end() ? std::string() : it->second;
  if (s.type == "choice") return Contains(s.choices, v) ? v : s.default_value;
  if (s.type == "boolean") {
    if (v == "true" || v == "false") return v;
    return s.default_value.empty() ? "false" : s.default_value;
  }
  return v.empty() ? s.default_value : v;
}

// Decides from the record alone, so it also works while the account is locked. A required setting
// with a default is not missing, because PluginSettingValue fills it in; a required secret has to
// be in the given list.
std::vector<std::string> PluginMissingSettings(const PluginSettingsRecord& r, const plugins::Manifest& m) {
  std::vector<std::string> out;
  const auto given = PluginSecretsGiven(r, m);
  for (const auto& s : m.contribution().settings) {
    if (!s.required) continue;
    const bool missing = s.type == "secret" ? !Contains(given, s.id) : PluginSettingValue(r, s).empty();
    if (missing) out.push_back(s.title);
  }
  return out;
}

std::vector<HostSettingView> PluginSettingsView(const PluginSettingsRecord& r, const plugins::Manifest& m) {
  std::vector<HostSettingView> out;
  const auto given = PluginSecretsGiven(r, m);
  for (const auto& s : m.contribution().settings) {
    // Positional initialisation: the order must follow the fields of HostSettingView, ending with
    // an empty value and set as false.
    HostSettingView v{s.id, s.title, s.description, s.type, s.required, s.default_value, s.choices, "", false};
    if (s.type == "secret") {
      v.set = Contains(given, s.id);
    } else if (auto it = r.values.find(s.id); it != r.values.end()) {
      // The stored text as it is, not the effective value; the default travels in its own field,
      // so the page can tell the two apart.
      v.value = it->second;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- The service's settings --------------------------------------------------------------

PluginSettings::PluginSettings(std::string config_dir, std::shared_ptr<SettingsAccount> account)
    : config_dir_(std::move(config_dir)), account_(std::move(account)) {}

PluginSettingsMap PluginSettings::Read() const {
  PluginSettingsData data;
  if (records::ReadPrivateLenient(config_dir_ + "/" + std::string(kPluginSettingsFile), data, 4 << 20)) return {};
  return data.plugins;
}

// Replaces the whole file, so records must be the full map from a Read under the same hold of the
// lock; a partial map would drop the other plugins.
base::Error PluginSettings::Write(const PluginSettingsMap& records) const {
  PluginSettingsData data;
  data.plugins = records;
  return records::WritePrivate(config_dir_ + "/" + std::string(kPluginSettingsFile), data);
}

// Runs fn on the decrypted map and, with write, seals the result under the same hold of the
// account's lock, so no change can slip in between. An error from reading or from fn returns
// before the write and leaves the file alone. The map is wiped on every way out by the destructor
// of PluginSecrets.
base::Error PluginSettings::WithPluginSecrets(bool write, const std::function<base::Error(PluginSecrets&)>& fn) {
  if (!account_) return ErrPluginsLocked();
  const std::string path = config_dir_ + "/" + std::string(kPluginSecretsFile);
  // The lock is taken before the key is looked at, so the key cannot be
  // wiped between the check and its use.
  return account_->WithMasterKey([&](std::span<const uint8_t> master) -> base::Error {
    if (master.size() != crypto::kKeySize) return ErrPluginsLocked();
    // The sealing key is derived from the master key with a label of its own, so changing that
    // label would make existing files impossible to open.
    crypto::SecureBytes key = crypto::HmacSha256(master, crypto::AsBytes(crypto::labels::kPluginSecrets));
    PluginSecrets secrets;
    if (base::Error err = ReadSecrets(path, key.span(), secrets.plugins())) return err;
    if (base::Error err = fn(secrets)) return err;
    if (!write) return {};
    return WriteSecrets(path, key.span(), secrets.plugins());
  });
}

// Copies the record under mu_, releases the lock, then opens the secrets only if some are given. A
// plugin without given secrets therefore starts even while the account is locked.
base::Result<std::vector<std::string>> PluginSettings::Env(const plugins::Manifest& m) {
  const auto& settings = m.contribution().settings;
  if (settings.empty()) return std::vector<std::string>{};
  PluginSettingsRecord record;
  {
    std::lock_guard lock(mu_);
    auto all = Read();
    if (auto it = all.find(m.name); it != all.end()) record = it->second;
  }
  // Checked before the secrets are opened, so missing settings are reported as such rather than as
  // a locked account.
  std::vector<std::string> missing = PluginMissingSettings(record, m);
  if (!missing.empty()) return base::Fail(base::Error(std::make_shared<MissingSettingsError>(m.name, missing)));
  const auto given = PluginSecretsGiven(record, m);
  std::map<std::string, std::string> opened;
  // Declared after opened, so it is destroyed first and wipes the values while the map still
  // exists, on early returns too.
  struct WipeOpened {
    std::map<std::string, std::string>& m;
    ~WipeOpened() {
      for (auto& [id, v] : m) crypto::Wipe(v);
    }
  } wipe{opened};
  if (!given.empty()) {
    base::Error err = WithPluginSecrets(false, [&](PluginSecrets& s) -> base::Error {
      auto it = s.plugins().find(m.name);
      // Nothing sealed for this plugin is no error here; the loop below reports any required
      // secret that was not found.
      if (it == s.plugins().end()) return {};
      for (const auto& id : given) {
        auto v = it->second.find(id);
        if (v != it->second.end() && !v->second.empty()) opened[id] = v->second;
      }
      return {};
    });
    if (err) return base::Fail(err);
  }
  std::vector<std::string> env;
  for (const auto& s : settings) {
    std::string value;
    if (s.type == "secret") {
      if (auto it = opened.find(s.id); it != opened.end()) value = it->second;
    } else {
      value = PluginSettingValue(record, s);
    }
    // An empty value gives no entry at all: env "PORT" with value "8080" gives "PORT=8080", with
    // "" nothing. The missing branch is reached when the record lists a required secret that the
    // sealed file lacks.
    if (!value.empty()) {
      env.push_back(s.env + "=" + value);
    } else if (s.required) {
      missing.push_back(s.title);
    }
    crypto::Wipe(value);
  }
  if (!missing.empty()) {
    // The entries built so far may contain secrets, so they are wiped before being dropped.
    for (auto& e : env) crypto::Wipe(e);
    return base::Fail(base::Error(std::make_shared<MissingSettingsError>(m.name, missing)));
  }
  return env;
}

// Answers from the record without touching the account, so it works while locked.
bool PluginSettings::UsesSecrets(const plugins::Manifest& m) {
  if (m.contribution().settings.empty()) return false;
  std::lock_guard lock(mu_);
  auto all = Read();
  auto it = all.find(m.name);
  return it != all.end() && !PluginSecretsGiven(it->second, m).empty();
}

// Checks all the input first, then writes the sealed file, then the record, so a rejected value
// changes nothing on disk. An id left out of values keeps its present setting. Ordinary settings
// can be saved while the account is locked, because the secrets are opened only when one changes.
base::Error PluginSettings::Save(std::string_view name, const std::map<std::string, std::optional<std::string>>& values,
                                 bool confirm_guest_secrets) {
  auto m = InstalledManifest(config_dir_, name);
  if (!m) return m.error();
  const auto& settings = m->contribution().settings;
  if (settings.empty()) return Text("这个插件没有可填写的设置");

  std::lock_guard lock(mu_);
  PluginSettingsMap all = Read();
  PluginSettingsRecord record;
  if (auto it = all.find(m->name); it != all.end()) record = it->second;
  std::map<std::string, std::string> new_values = record.values;
  // Secret changes: id -> new value, or nullopt to remove.
  std::map<std::string, std::optional<std::string>> secret_changes;
  struct WipeChanges {
    std::map<std::string, std::optional<std::string>>& m;
    ~WipeChanges() {
      for (auto& [id, v] : m)
        if (v) crypto::Wipe(*v);
    }
  } wipe{secret_changes};
  bool secret_given = false;

  // Declared settings in manifest order, then unknown ids in byte order.
  for (const auto& s : settings) {
    auto it = values.find(s.id);
    if (it == values.end()) continue;
    const std::optional<std::string>& v = it->second;
    // The limit counts bytes, not characters, and applies to secrets as well.
    if (v && (v->size() > 8192 || !plugins::singleLine(*v))) return base::Error::New("「" + s.title + "」过长或含有换行");
    if (s.type == "secret") {
      // For a secret, null removes it and an empty text leaves the stored one as it is; for an
      // ordinary setting below, both remove the stored value.
      if (!v) {
        secret_changes[s.id] = std::nullopt;
      } else if (!v->empty()) {
        secret_changes[s.id] = *v;
        secret_given = true;
      }
      continue;
    }
    if (!v || v->empty()) {
      new_values.erase(s.id);
      continue;
    }
    if (s.type == "boolean" && *v != "true" && *v != "false") return base::Error::New("「" + s.title + "」只能是开或关");
    if (s.type == "choice" && !Contains(s.choices, *v)) return base::Error::New("「" + s.title + "」不是可选的值");
    new_values[s.id] = *v;
  }
  for (const auto& [id, v] : values) {
    bool declared = std::any_of(settings.begin(), settings.end(), [&](const plugins::Setting& s) { return s.id == id; });
    if (!declared) return base::Error::New("没有设置项 " + id);
  }
  const bool guest = m->kind == "guest";
  // Only a new secret value asks for the confirmation; removing secrets or changing ordinary
  // settings does not.
  if (secret_given && guest && !confirm_guest_secrets) return Text("把密钥交给环境内的插件前，请先确认风险");

  if (!secret_changes.empty()) {
    std::vector<std::string> now_sealed;
    base::Error err = WithPluginSecrets(true, [&](PluginSecrets& s) -> base::Error {
      std::map<std::string, std::string> mine;
      if (auto it = s.plugins().find(m->name); it != s.plugins().end()) {
        for (auto& [id, v] : it->second) {
          // Sealed values that the record does not list are dropped, such as one left when an
          // earlier record write failed. With "a" in the record, "a" and "b" sealed and a new "c",
          // the result is "a" and "c".
          if (Contains(record.secrets, id)) mine[id] = v;
        }
        for (auto& [id, v] : it->second) crypto::Wipe(v);
        s.plugins().erase(it);
      }
      for (const auto& [id, v] : secret_changes) {
        if (v) {
          mine[id] = *v;
        } else if (auto old = mine.find(id); old != mine.end()) {
          crypto::Wipe(old->second);
          mine.erase(old);
        }
      }
      // Collects the new list of given secrets in manifest order; it reaches the record only once
      // the sealed file has been written.
      for (const auto& st : settings) {
        if (st.type == "secret" && mine.count(st.id) != 0) now_sealed.push_back(st.id);
      }
      if (!mine.empty()) s.plugins()[m->name] = std::move(mine);
      return {};
    });
    if (base::Is(err, ErrPluginsLocked())) return Text("请先解锁 Tolv");
    if (err) return err;
    record.secrets = std::move(now_sealed);
  }
  // The confirmation is kept with the record for later saves and lapses when the last secret is
  // removed, so a secret added after that needs it again.
  if (secret_given && guest) record.guest_secrets = true;
  if (record.secrets.empty()) record.guest_secrets = false;
  record.values = std::move(new_values);
  // A record with nothing in it is removed rather than stored empty.
  if (record.values.empty() && record.secrets.empty()) {
    all.erase(m->name);
  } else {
    all[m->name] = std::move(record);
  }
  return Write(all);
}

// Drops the record first: without it no secret counts as given, even if the sealed values cannot
// be removed because the account is locked. Both steps run under mu_, so a Save cannot come
// between them.
void PluginSettings::Forget(std::string_view name) {
  std::lock_guard lock(mu_);
  PluginSettingsMap all = Read();
  if (all.erase(std::string(name)) != 0) (void)Write(all);
  (void)WithPluginSecrets(true, [&](PluginSecrets& s) -> base::Error {
    auto it = s.plugins().find(std::string(name));
    if (it != s.plugins().end()) {
      for (auto& [id, v] : it->second) crypto::Wipe(v);
      s.plugins().erase(it);
    }
    return {};
  });
}

}  // namespace tolv::tools::hosttools
