#include "internal/vm/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/eventlog/store.h"
#include "internal/json/codec.h"
#include "internal/platform/process.h"
#include "internal/vm/store/launch.h"
#include "internal/yaml/json_bridge.h"

namespace tolv::vm::store {

namespace {

using yaml::Entry;

// A text in back quotes, or double-quoted with escapes when it holds one.
std::string Quoted(std::string_view s) {
  if (s.find('`') == std::string_view::npos && base::ValidUTF8(s))
    return "`" + std::string(s) + "`";
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

base::Error FieldError(std::string_view field, std::string_view want) {
  return base::Error::New("field " + std::string(field) + " must be " + std::string(want));
}

base::Result<std::string> StringField(const yaml::Value* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(FieldError(field, "a string"));
  return v->as_string();
}

base::Result<std::optional<bool>> BoolField(const yaml::Value* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return base::Fail(FieldError(field, "a boolean"));
  return std::optional<bool>(v->as_bool());
}

// A size: memory and disk may be written as a plain number of bytes too.
base::Result<std::string> SizeField(const yaml::Value* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_int()) return std::to_string(v->as_int());
  return StringField(v, field);
}

std::optional<std::string> ReadAll(const std::string& path, int* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errno;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  *err = 0;
  return ss.str();
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

base::Result<int64_t> ParseDecimal(std::string_view text, std::string_view what) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail("invalid " + std::string(what) + " " + Quoted(text));
  }
  return v;
}

// ---- Text edits -------------------------------------------------------------------

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

bool CommentOrBlank(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t.empty() || (t.front() == '#' && !line.empty() && line.front() == '#');
}

// The end (exclusive) of a scalar written at the start of s.
size_t ScalarEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (s.front() == '"') {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s.front() == '\'') {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          ++i;
          continue;
        }
        return i + 1;
      }
    }
    return s.size();
  }
  size_t end = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      end = i;
      break;
    }
    if (s[i] == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) {
      end = i;
      break;
    }
    if ((s[i] == ',' || s[i] == '}' || s[i] == ']')) {
      end = i;
      break;
    }
  }
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return end;
}

const Entry* FindEntry(const yaml::Value& map, std::string_view key) {
  if (!map.is_mapping()) return nullptr;
  for (const auto& e : map.as_mapping()) {
    if (e.key.is_string() && e.key.as_string() == key) return &e;
  }
  return nullptr;
}

base::Result<std::string> SetIdentity(std::string_view text, const yaml::Value& doc,
                                      const std::string& json_text) {
  std::vector<std::string> lines = SplitLines(text);
  const std::string line = "guestIdentity: " + json_text + "\n";
  const Entry* entry = FindEntry(doc, "guestIdentity");
  if (entry == nullptr) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += "\n";
    return out + line;
  }
  const uint32_t key_line = entry->key.line();
  if (key_line == 0 || key_line > lines.size() || entry->key.column() != 1) {
    return base::Fail("cannot edit guestIdentity in this vuvu.yaml");
  }
  // The entry ends before the next top-level key, less the comments and
  // blank lines that precede that key.
  size_t end = lines.size();
  for (const auto& e : doc.as_mapping()) {
    if (e.key.line() > key_line && e.key.line() - 1 < end) end = e.key.line() - 1;
  }
  while (end > key_line && CommentOrBlank(lines[end - 1])) --end;
  std::vector<std::string> out(lines.begin(), lines.begin() + (key_line - 1));
  out.push_back(line);
  out.insert(out.end(), lines.begin() + static_cast<long>(end), lines.end());
  return Join(out);
}

base::Result<std::string> SetHostname(std::string_view text, const yaml::Value& doc,
                                      const std::string& quoted) {
  std::vector<std::string> lines = SplitLines(text);
  const Entry* identity = FindEntry(doc, "guestIdentity");
  if (identity == nullptr || !identity->value.is_mapping())
    return base::Fail("guestIdentity is not set");
  const Entry* host = FindEntry(identity->value, "hostname");
  if (host == nullptr) {
    // A new entry, indented as the identity's first one.
    const auto& entries = identity->value.as_mapping();
    if (entries.empty() || entries.front().key.line() <= identity->key.line()) {
      return base::Fail("cannot edit guestIdentity.hostname in this vuvu.yaml");
    }
    const std::string indent(entries.front().key.column() - 1, ' ');
    lines.insert(lines.begin() + identity->key.line(), indent + "hostname: " + quoted + "\n");
    return Join(lines);
  }
  const uint32_t l = host->value.line();
  const uint32_t c = host->value.column();
  if (!host->value.is_scalar() || l == 0 || l > lines.size() || c == 0 ||
      c - 1 > lines[l - 1].size()) {
    return base::Fail("cannot edit guestIdentity.hostname in this vuvu.yaml");
  }
  std::string& line = lines[l - 1];
  const size_t start = c - 1;
  const size_t len = ScalarEnd(std::string_view(line).substr(start));
  line.replace(start, len, quoted);
  return Join(lines);
}

// ---- The implementation ------------------------------------------------------------

class FolderStore : public InstanceStore {
 public:
  base::Result<Inspection> Inspect(const base::Context& ctx, const std::string& vuvu_home,
                                   const std::string& name) override;
  base::Result<Config> Load(const base::Context& ctx, std::string_view text,
                            const std::string& path, const std::string& vuvu_home) override;
  base::Result<std::string> EvaluateExpression(const base::Context& ctx,
                                               std::string_view expression,
                                               std::string_view text) override {
    if (ctx.done()) return base::Fail(ctx.err());
    return EditText(expression, text);
  }
};

base::Result<Config> FolderStore::Load(const base::Context& ctx, std::string_view text,
                                       const std::string&, const std::string& vuvu_home) {
  if (ctx.done()) return base::Fail(ctx.err());
  auto mixed = MixConfig(text, vuvu_home);
  if (!mixed) return base::Fail(mixed.error());
  auto config = ParseConfig(*mixed);
  if (!config) return config;
  if (base::Error err = ResolveVMType(*config)) return base::Fail(err);
  if (base::Error err = Validate(*config)) return base::Fail(err);
  return config;
}

base::Result<Inspection> FolderStore::Inspect(const base::Context& ctx,
                                              const std::string& vuvu_home,
                                              const std::string& name) {
  if (!ValidName(name)) return base::Fail("invalid instance name " + Quoted(name));
  if (vuvu_home.empty()) return base::Fail("the vuvu home is not known");
  Inspection in;
  in.name = name;
  in.dir = vuvu_home + "/" + name;
  const std::string path = in.dir + "/vuvu.yaml";
  int err = 0;
  auto text = ReadAll(path, &err);
  if (!text) return base::Fail(base::PathErr("open", path, err));
  auto config = Load(ctx, *text, path, vuvu_home);
  if (!config) {
    in.errors.push_back(config.error());
    return in;
  }
  auto broken = [&](base::Error e) {
    in.status = "Broken";
    in.errors.push_back(std::move(e));
  };
  in.vm_type = config->vm_type;
  in.arch = config->arch;
  in.ssh_address = "127.0.0.1";
  in.ssh_local_port = config->ssh_local_port.value_or(0);
  in.ssh_config_file = in.dir + "/ssh.config";

  const base::Error launch = CheckHostAgentLaunch(in.dir);
  auto ha = ReadPIDFile(in.dir + "/ha.pid");
  base::Error ha_err = ha ? base::Error() : ha.error();
  in.host_agent_pid = ha ? *ha : 0;
  if (!ha_err && in.host_agent_pid == 0 && launch) ha_err = launch;
  if (ha_err) broken(ha_err);
  // A live host agent is taken as answering with no port of its own.

  if (in.ssh_local_port == 0) {
    auto port = SSHConfigPort(in.ssh_config_file);
    if (port) {
      if (*port != 0) in.ssh_local_port = *port;
    } else {
      in.errors.push_back(base::Wrap(
          port.error(), "failed to extract SSH local port from " + Quoted(in.ssh_config_file)));
    }
  }
  in.cpus = config->cpus;
  in.memory = ParseSize(config->memory).value_or(0);
  in.disk = ParseSize(config->disk).value_or(0);

  // The QEMU driver answers no status of its own: the process-id files
  // decide.
  auto driver = ReadPIDFile(in.dir + "/" + in.vm_type + ".pid");
  if (driver) {
    in.driver_pid = *driver;
  } else {
    broken(driver.error());
  }
  if (in.status.empty()) {
    if (in.host_agent_pid > 0 && in.driver_pid > 0) {
      in.status = "Running";
    } else if (in.host_agent_pid == 0 && in.driver_pid == 0) {
      in.status = "Stopped";
    } else if (in.host_agent_pid > 0) {
      broken(base::Error::New("host agent is running but driver is not"));
    } else {
      broken(base::Error::New(in.vm_type + " driver is running but host agent is not"));
    }
  }
  in.config = std::move(*config);
  return in;
}

}  // namespace

std::shared_ptr<InstanceStore> Default() {
  static const auto store = std::make_shared<FolderStore>();
  return store;
}

base::Result<yaml::Value> MixConfig(std::string_view text, const std::string& vuvu_home) {
  auto doc = yaml::Read(text);
  if (!doc) return doc;
  if (!doc->is_mapping() && !doc->is_null()) return base::Fail("vuvu.yaml must hold a mapping");
  yaml::Value out = yaml::Value::EmptyMapping();
  auto mix = [&](const yaml::Value& layer) {
    for (const auto& e : layer.as_mapping()) out.set(e.key, e.value);
  };
  const std::string dir = vuvu_home + "/_config/";
  auto layer = [&](const char* name) -> base::Result<yaml::Value> {
    int err = 0;
    auto bytes = ReadAll(dir + name, &err);
    if (!bytes) {
      if (err == ENOENT) return base::Result<yaml::Value>(std::in_place);
      return base::Fail(base::PathErr("open", dir + name, err));
    }
    auto v = yaml::Read(*bytes);
    if (!v) return base::Fail(base::Wrap(v.error(), dir + name));
    if (!v->is_mapping() && !v->is_null()) return base::Fail(dir + name + " must hold a mapping");
    return v;
  };
  if (!vuvu_home.empty()) {
    auto defaults = layer("default.yaml");
    if (!defaults) return defaults;
    mix(*defaults);
  }
  mix(*doc);
  if (!vuvu_home.empty()) {
    auto overrides = layer("override.yaml");
    if (!overrides) return overrides;
    mix(*overrides);
  }
  return out;
}

base::Result<Config> ParseConfig(const yaml::Value& doc) {
  Config c;
  auto vm_type = StringField(doc.find("vmType"), "vmType");
  if (!vm_type) return base::Fail(vm_type.error());
  c.vm_type = *vm_type;
  auto arch = StringField(doc.find("arch"), "arch");
  if (!arch) return base::Fail(arch.error());
  c.arch = *arch;
  if (const yaml::Value* cpus = doc.find("cpus"); cpus && !cpus->is_null()) {
    if (!cpus->is_int()) return base::Fail(FieldError("cpus", "an integer"));
    c.cpus = cpus->as_int();
  }
  auto memory = SizeField(doc.find("memory"), "memory");
  if (!memory) return base::Fail(memory.error());
  c.memory = *memory;
  auto disk = SizeField(doc.find("disk"), "disk");
  if (!disk) return base::Fail(disk.error());
  c.disk = *disk;
  if (const yaml::Value* ssh = doc.find("ssh"); ssh && !ssh->is_null()) {
    if (!ssh->is_mapping()) return base::Fail(FieldError("ssh", "a mapping"));
    if (const yaml::Value* port = ssh->find("localPort"); port && !port->is_null()) {
      if (!port->is_int()) return base::Fail(FieldError("ssh.localPort", "an integer"));
      c.ssh_local_port = port->as_int();
    }
  }
  if (const yaml::Value* mount_type = doc.find("mountType"); mount_type && !mount_type->is_null()) {
    auto t = StringField(mount_type, "mountType");
    if (!t) return base::Fail(t.error());
    c.mount_type = *t;
  }
  if (const yaml::Value* mounts = doc.find("mounts"); mounts && !mounts->is_null()) {
    if (!mounts->is_sequence()) return base::Fail(FieldError("mounts", "a list"));
    for (const yaml::Value& m : mounts->as_sequence()) {
      if (!m.is_mapping()) return base::Fail(FieldError("mounts[]", "a mapping"));
      Mount mount;
      auto location = StringField(m.find("location"), "mounts[].location");
      if (!location) return base::Fail(location.error());
      mount.location = *location;
      auto point = StringField(m.find("mountPoint"), "mounts[].mountPoint");
      if (!point) return base::Fail(point.error());
      mount.mount_point = *point;
      auto writable = BoolField(m.find("writable"), "mounts[].writable");
      if (!writable) return base::Fail(writable.error());
      mount.writable = *writable;
      if (const yaml::Value* s = m.find("sshfs"); s && !s->is_null()) {
        if (!s->is_mapping()) return base::Fail(FieldError("mounts[].sshfs", "a mapping"));
        SSHFS sshfs;
        auto cache = BoolField(s->find("cache"), "mounts[].sshfs.cache");
        if (!cache) return base::Fail(cache.error());
        sshfs.cache = *cache;
        auto follow = BoolField(s->find("followSymlinks"), "mounts[].sshfs.followSymlinks");
        if (!follow) return base::Fail(follow.error());
        sshfs.follow_symlinks = *follow;
        auto driver = StringField(s->find("sftpDriver"), "mounts[].sshfs.sftpDriver");
        if (!driver) return base::Fail(driver.error());
        sshfs.sftp_driver = *driver;
        if (const yaml::Value* names = s->find("readonlyNames"); names && !names->is_null()) {
          if (!names->is_sequence())
            return base::Fail(FieldError("mounts[].sshfs.readonlyNames", "a list"));
          for (const yaml::Value& n : names->as_sequence()) {
            if (!n.is_string())
              return base::Fail(FieldError("mounts[].sshfs.readonlyNames[]", "a string"));
            sshfs.readonly_names.push_back(n.as_string());
          }
        }
        mount.sshfs = std::move(sshfs);
      }
      c.mounts.push_back(std::move(mount));
    }
  }
  if (const yaml::Value* identity = doc.find("guestIdentity"); identity && !identity->is_null()) {
    if (!identity->is_mapping()) return base::Fail(FieldError("guestIdentity", "a mapping"));
    auto j = yaml::ToJson(*identity);
    if (!j) return base::Fail(j.error());
    auto text = json::Write(*j);
    if (!text) return base::Fail(text.error());
    Identity id;
    if (base::Error err = json::DecodeStrict(*text, id))
      return base::Fail(base::Wrap(err, "field guestIdentity"));
    c.guest_identity = std::move(id);
  }
  return c;
}

base::Error ResolveVMType(Config& config) {
  if (config.vm_type.empty()) config.vm_type = "qemu";
  if (config.vm_type != "qemu") {
    return base::Error::New("vmType " + Quoted(config.vm_type) + " is not a registered driver");
  }
  return {};
}

base::Error Validate(const Config& config) {
  if (config.vm_type != "qemu") {
    return base::Error::New("vmType " + Quoted(config.vm_type) + " is not a registered driver");
  }
  if (config.guest_identity) {
    if (base::Error err = store::Validate(&*config.guest_identity))
      return base::Wrap(err, "field `guestIdentity`");
  }
  return {};
}

std::optional<int64_t> ParseSize(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t i = 0;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
  const std::string number(t.substr(0, i));
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
    return std::nullopt;
  std::string_view unit = t.substr(i);
  if (unit.starts_with(" ")) unit.remove_prefix(1);
  const std::string u = base::AsciiLower(unit);
  int power = -1;
  if (u.empty() || u == "b") {
    power = 0;
  } else {
    static constexpr std::string_view kLetters = "kmgtp";
    const size_t at = kLetters.find(u.front());
    if (at != std::string_view::npos) {
      const std::string_view rest = std::string_view(u).substr(1);
      if (rest.empty() || rest == "b" || rest == "ib") power = static_cast<int>(at) + 1;
    }
  }
  if (power < 0) return std::nullopt;
  const long double value = std::strtold(number.c_str(), nullptr) * std::pow(1024.0L, power);
  if (!std::isfinite(value) || value > 9.2e18L) return std::nullopt;
  return static_cast<int64_t>(value);
}

base::Result<int64_t> ReadPIDFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::PathErr("open", path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  auto pid = ParseDecimal(base::TrimSpace(ss.str()), "process id in " + Quoted(path) + ":");
  if (!pid) return pid;
  if (*pid <= 0 || *pid > INT32_MAX) return base::Fail("invalid process id in " + Quoted(path));
  const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (auto started = platform::ProcessStarted(static_cast<int>(*pid))) {
    int64_t ns = 0;
    std::from_chars(started->data(), started->data() + started->size(), ns);
    if (ns > written + 2000000000) {
      eventlog::Log("warn", "vm-store",
                    "Ignoring stale PID file " + Quoted(path) + ": PID " + std::to_string(*pid) +
                        " now belongs to a newer process");
      return 0;
    }
  }
  if (!platform::ProcessAlive(static_cast<int>(*pid))) {
    eventlog::Log("warn", "vm-store",
                  "Removing stale PID file " + Quoted(path) + ": process " + std::to_string(*pid) +
                      " has exited");
    (void)::unlink(path.c_str());
    return 0;
  }
  return *pid;
}

base::Result<int64_t> SSHConfigPort(const std::string& path) {
  int err = 0;
  auto text = ReadAll(path, &err);
  if (!text) {
    if (err == ENOENT) return 0;
    return base::Fail(base::PathErr("open", path, err));
  }
  for (const std::string& line : SplitLines(*text)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.starts_with("Port ")) continue;
    return ParseDecimal(t.substr(5), "port");
  }
  return base::Fail("port not found in " + Quoted(path));
}

base::Result<std::string> EditText(std::string_view expression, std::string_view text) {
  const std::string_view e = base::TrimSpace(expression);
  if (e.empty()) return std::string(text);
  auto doc = yaml::Read(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_mapping() && !doc->is_null()) return base::Fail("vuvu.yaml must hold a mapping");
  constexpr std::string_view kIdentity = ".guestIdentity =";
  constexpr std::string_view kHostname = ".guestIdentity.hostname =";
  base::Result<std::string> edited = base::Fail("unsupported expression " + Quoted(e));
  yaml::Value want;
  if (e.starts_with(kHostname)) {
    auto value = json::Parse(base::TrimSpace(e.substr(kHostname.size())));
    if (!value || !value->is_string())
      return base::Fail("the host name must be a double-quoted text");
    std::string quoted;
    json::AppendQuoted(quoted, value->get<std::string>());
    edited = SetHostname(text, *doc, quoted);
    want = value->get<std::string>();
  } else if (e.starts_with(kIdentity)) {
    auto value = json::Parse(base::TrimSpace(e.substr(kIdentity.size())));
    if (!value || !value->is_object())
      return base::Fail("the guest identity must be a JSON object");
    // The object goes in as written: its keys keep their order.
    edited = SetIdentity(text, *doc, std::string(base::TrimSpace(e.substr(kIdentity.size()))));
    auto y = yaml::FromJson(*value);
    if (!y) return base::Fail(y.error());
    want = *y;
  }
  if (!edited) return edited;
  // The edit must read back as intended.
  auto check = yaml::Read(*edited);
  const yaml::Value* identity =
      check && check->is_mapping() ? check->find("guestIdentity") : nullptr;
  const yaml::Value* got = identity;
  if (identity && e.starts_with(kHostname)) got = identity->find("hostname");
  if (got == nullptr || !(*got == want))
    return base::Fail("the edit of vuvu.yaml did not read back as intended");
  return edited;
}

}  // namespace tolv::vm::store
