// Finding, inspecting and checking the environment's container through the
// engine, and the state reported from it.
#include <arpa/inet.h>

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"

namespace tolv::guest::containerenv {

namespace {

// InspectContainer uses this label twice: in the filter it gives the engine, and again on each
// inspected record, where the value must equal identity_.
constexpr char kProfileLabel[] = "cn.tolv.profile";
constexpr char kIdentityLabel[] = "cn.tolv.guest-identity";
// Counted in bytes of the label's text: 1024 is still accepted, 1025 is refused before any
// decoding.
constexpr size_t kIdentityLabelLimit = 1024;
// NetworkAddresses asks the reader for one byte more than this, so that 8193 bytes coming back can
// be told from a record that just fits.
constexpr int64_t kNetworkRecordLimit = 8192;

// The parts of the engine's container inspection that the checks read.
struct EngineState {
  std::string status;
  bool running = false;
  bool paused = false;
  bool restarting = false;
  bool oom_killed = false;
  bool dead = false;
  int64_t pid = 0;
  int64_t exit_code = 0;
};
// The pointer parameter has no name and is never read; it only picks the overload for its type.
// The strings must match the engine's JSON keys, while the members can be renamed freely.
constexpr auto JsonFields(const EngineState*) {
  return json::Fields(
      json::Field("Status", &EngineState::status), json::Field("Running", &EngineState::running),
      json::Field("Paused", &EngineState::paused),
      json::Field("Restarting", &EngineState::restarting),
      json::Field("OOMKilled", &EngineState::oom_killed), json::Field("Dead", &EngineState::dead),
      json::Field("Pid", &EngineState::pid), json::Field("ExitCode", &EngineState::exit_code));
}

struct EngineConfig {
  std::string hostname;
  std::map<std::string, std::string> labels;
  std::string image;
};
constexpr auto JsonFields(const EngineConfig*) {
  return json::Fields(json::Field("Hostname", &EngineConfig::hostname),
                      json::Field("Labels", &EngineConfig::labels),
                      json::Field("Image", &EngineConfig::image));
}

struct EngineDevice {
  std::string path_on_host;
  std::string path_in_container;
};
constexpr auto JsonFields(const EngineDevice*) {
  return json::Fields(json::Field("PathOnHost", &EngineDevice::path_on_host),
                      json::Field("PathInContainer", &EngineDevice::path_in_container));
}

struct EngineHostConfig {
  bool privileged = false;
  std::string network_mode;
  std::string pid_mode;
  std::string ipc_mode;
  std::string cgroupns_mode;
  std::string cgroup_parent;
  std::string userns_mode;
  std::vector<std::string> binds;
  std::vector<std::string> extra_hosts;
  std::vector<std::string> cap_add;
  int64_t memory = 0;
  int64_t nano_cpus = 0;
  // The optional can tell a missing limit from a limit of 0, which the plain integers for memory
  // and CPU cannot.
  std::optional<int64_t> pids_limit;
  std::vector<EngineDevice> devices;
};
constexpr auto JsonFields(const EngineHostConfig*) {
  using H = EngineHostConfig;
  return json::Fields(
      json::Field("Privileged", &H::privileged), json::Field("NetworkMode", &H::network_mode),
      json::Field("PidMode", &H::pid_mode), json::Field("IpcMode", &H::ipc_mode),
      json::Field("CgroupnsMode", &H::cgroupns_mode),
      json::Field("CgroupParent", &H::cgroup_parent), json::Field("UsernsMode", &H::userns_mode),
      json::Field("Binds", &H::binds), json::Field("ExtraHosts", &H::extra_hosts),
      json::Field("CapAdd", &H::cap_add), json::Field("Memory", &H::memory),
      json::Field("NanoCpus", &H::nano_cpus), json::Field("PidsLimit", &H::pids_limit),
      json::Field("Devices", &H::devices));
}

struct EngineMount {
  std::string type;
  std::string source;
  std::string destination;
};
constexpr auto JsonFields(const EngineMount*) {
  return json::Fields(json::Field("Type", &EngineMount::type),
                      json::Field("Source", &EngineMount::source),
                      json::Field("Destination", &EngineMount::destination));
}

struct EngineContainer {
  std::string id;
  // Docker reports this with a leading slash, which InspectContainer strips before comparing
  // names.
  std::string name;
  // In Docker's output this is the image's ID, while Config.Image holds the reference the
  // container was created from.
  std::string image;
  EngineState state;
  EngineConfig config;
  EngineHostConfig host_config;
  std::vector<EngineMount> mounts;
};
constexpr auto JsonFields(const EngineContainer*) {
  return json::Fields(
      json::Field("Id", &EngineContainer::id), json::Field("Name", &EngineContainer::name),
      json::Field("Image", &EngineContainer::image), json::Field("State", &EngineContainer::state),
      json::Field("Config", &EngineContainer::config),
      json::Field("HostConfig", &EngineContainer::host_config),
      json::Field("Mounts", &EngineContainer::mounts));
}

// network.json, written by a Linux server's side.
struct NetworkRecord {
  std::string container_id;
  int64_t pid = 0;
  std::string run_id;
  std::string ssh_address;
  std::string browser_address;
  std::string vnc_address;
  bool shared = false;
  std::string shared_directory;
};
constexpr auto JsonFields(const NetworkRecord*) {
  using N = NetworkRecord;
  return json::Fields(
      json::Field("container_id", &N::container_id), json::Field("pid", &N::pid),
      json::Field("run_id", &N::run_id), json::Field("ssh_address", &N::ssh_address),
      json::Field("browser_address", &N::browser_address),
      json::Field("vnc_address", &N::vnc_address), json::Field("shared", &N::shared),
      json::Field("shared_directory", &N::shared_directory));
}

// Empty pieces are kept: "a\n" gives "a" and "", and empty text gives one empty string.
// RootlessEngine relies on an exact count of lines, so it trims the text first.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.emplace_back(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Unlike Lines, this never yields an empty piece, so blank output from the engine gives an empty
// list of container IDs.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::IsSpaceRune(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !base::IsSpaceRune(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space leaves i equal to start at the end of the text, and nothing must be
    // added then.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The flag tells a missing label from one that is present but empty, as both return an empty
// string. It is always written, so found must not be null.
std::string LabelOf(const EngineContainer& c, const std::string& key, bool* found) {
  auto it = c.config.labels.find(key);
  *found = it != c.config.labels.end();
  return *found ? it->second : std::string();
}

// There are three outcomes: an empty optional when the label is absent, an error when it is
// present but unusable, and otherwise the validated identity.
base::Result<std::optional<vm::store::Identity>> ContainerIdentity(const EngineContainer& c) {
  bool found = false;
  const std::string value = LabelOf(c, kIdentityLabel, &found);
  if (!found) return std::optional<vm::store::Identity>();
  vm::store::Identity id;
  // The size test comes first and short-circuits, so the decoder never gets an oversized label.
  if (value.size() > kIdentityLabelLimit || json::DecodeStrict(value, id)) {
    return base::Fail("invalid container guest identity");
  }
  // One JSON object, not null or another kind.
  if (base::TrimSpace(value).empty() || base::TrimSpace(value).front() != '{') {
    return base::Fail("invalid container guest identity");
  }
  if (base::Error err = vm::store::Validate(&id)) return base::Fail(err);
  // The label must agree with the hostname the engine itself holds: a label saying "a" on a
  // container named "b" is an error, not a choice between them.
  if (c.config.hostname != id.hostname)
    return base::Fail("container hostname differs from its saved identity");
  return std::optional<vm::store::Identity>(std::move(id));
}

// Returns the first violation found, or an empty error when the configuration passes. It reads
// only the inspected record and asks the engine nothing.
base::Error CheckContainerConfiguration(const EngineContainer& c) {
  auto identity = ContainerIdentity(c);
  if (!identity) return identity.error();
  // The name from the identity label wins, then the engine's hostname, then "tolv". It is used
  // only to build the one permitted extra host entry.
  std::string host = *identity ? (*identity)->hostname : c.config.hostname;
  if (host.empty()) host = "tolv";
  const EngineHostConfig& h = c.host_config;
  // An empty PID mode counts as private because that is how Docker reports its default. The IPC
  // and cgroup modes must say "private" outright, so an empty value there is refused.
  if (h.privileged || h.network_mode != "none" ||
      !(h.pid_mode.empty() || h.pid_mode == "private") || h.ipc_mode != "private" ||
      h.cgroupns_mode != "private") {
    return base::Error::New("容器必须使用独立命名空间和禁用默认网络，不能启用特权模式");
  }
  if (!h.binds.empty()) return base::Error::New("容器不能直接挂载宿主目录");
  for (const std::string& entry : h.extra_hosts) {
    if (entry != host + ":127.0.1.1") return base::Error::New("容器只允许当前主机名的固定回环地址");
  }
  // Docker does not list mounts made with its --mount option under Binds, so an empty Binds is not
  // enough. Other types, such as tmpfs, pass.
  for (const EngineMount& m : c.mounts) {
    if (m.type == "bind" || m.type == "volume")
      return base::Error::New("容器存在未经 Tolv 文件共享授权的挂载");
  }
  for (const EngineDevice& d : h.devices) {
    // The device must also keep its own path: /dev/fuse shown in the container as /dev/net/tun is
    // refused.
    const bool allowed = (d.path_on_host == "/dev/fuse" || d.path_on_host == "/dev/net/tun") &&
                         d.path_in_container == d.path_on_host;
    if (!allowed) return base::Error::New("容器存在额外宿主设备");
  }
  for (const std::string& cap : h.cap_add) {
    std::string_view name = cap;
    // Capabilities may be written with or without the prefix, so CAP_NET_ADMIN and NET_ADMIN
    // compare as the same name.
    if (name.starts_with("CAP_")) name.remove_prefix(4);
    if (name != "NET_ADMIN" && name != "SYS_ADMIN") return base::Error::New("容器存在额外系统权限");
  }
  return {};
}

bool LoopbackAddress(std::string_view address) {
  // host:port, the host possibly in brackets.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets an IPv6 host is ambiguous: "::1:2222" would split at the last colon into
    // "::1" and "2222", though the whole text is also a valid address.
    return false;
  }
  // Allowing one to five digits and nothing else keeps std::stoi below from throwing: the largest
  // value it can see is 99999.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int port = std::stoi(std::string(port_text));
  // Ports below 1024 are refused as well as those beyond the 16-bit range.
  if (port < 1024 || port > 65535) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

// Wraps the file-local EngineContainer, so that Runtime's methods can pass an inspected container
// around without the class exposing the engine's JSON layout.
struct Runtime::Found {
  EngineContainer container;
};

// Lists the matching IDs, inspects them all in one call, then narrows them to a single container.
// An empty optional means there is no current container; an engine failure, a label mismatch or a
// second candidate is an error.
base::Result<std::optional<Runtime::Found>> Runtime::InspectContainer(
    const base::Context& ctx) const {
  // --all brings in stopped containers too, which would otherwise look as if they did not exist.
  auto listed =
      Output(ctx, {"container", "ls", "--all", "--filter",
                   std::string("label=") + kProfileLabel + "=" + identity_, "--format", "{{.ID}}"});
  if (!listed) return base::Fail(listed.error());
  const std::vector<std::string> ids = Words(*listed);
  // The engine's inspect command needs at least one ID, so an empty list has to end here.
  if (ids.empty()) return std::optional<Found>();
  std::vector<std::string> args = {"container", "inspect"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto inspected = Output(ctx, args);
  if (!inspected) return base::Fail(inspected.error());
  std::vector<EngineContainer> records;
  // The engine's records carry many more keys than the structs above name, hence the lenient
  // decoder; the identity label and network.json go through the strict one.
  if (json::DecodeLenient(*inspected, records) || records.empty()) {
    return base::Fail("容器身份与当前 Tolv 配置不匹配");
  }
  // This runs before archived containers are dropped, so a wrong label on an archived one also
  // fails the whole lookup.
  for (const EngineContainer& c : records) {
    bool found = false;
    if (LabelOf(c, kProfileLabel, &found) != identity_ || !found)
      return base::Fail("容器身份与当前 Tolv 配置不匹配");
  }
  const std::string archived = Name() + "-archive-";
  std::vector<EngineContainer> current;
  for (EngineContainer& c : records) {
    std::string_view name = c.name;
    if (name.starts_with("/")) name.remove_prefix(1);
    // If Name() is "x", a container reported as "/x-archive-1" is skipped, while "/x" stays a
    // candidate.
    if (name.starts_with(archived)) continue;
    current.push_back(std::move(c));
  }
  if (current.empty()) return std::optional<Found>();
  // With two candidates left there is no rule for choosing, so none is returned.
  if (current.size() > 1) return base::Fail("容器标识不唯一");
  return std::optional<Found>(Found{std::move(current.front())});
}

// The cgroup requirement is enforced as an error for both engines. A result of false therefore
// means only that the engine is not rootless, and the caller decides what to do about that.
base::Result<bool> Runtime::RootlessEngine(const base::Context& ctx) const {
  bool rootless = false;
  bool systemd_v2 = false;
  if (config_.engine == "docker") {
    auto out = Output(ctx, {"info", "--format",
                            "{{json .SecurityOptions}}\n{{.CgroupDriver}}\n{{.CgroupVersion}}"});
    if (!out) return base::Fail(out.error());
    // Without the trim, a final newline would add an empty fourth line and fail the count below.
    const auto lines = Lines(base::TrimSpace(*out));
    std::vector<std::string> options;
    if (lines.size() != 3 || json::DecodeStrict(lines[0], options))
      return base::Fail("无法确认 Docker 安全配置");
    systemd_v2 = lines[1] == "systemd" && lines[2] == "2";
    // The option may carry further comma-separated fields after the name. Testing for the comma
    // keeps a longer name that merely starts with "rootless" from matching.
    rootless = std::any_of(options.begin(), options.end(), [](const std::string& o) {
      return o == "name=rootless" || o.starts_with("name=rootless,");
    });
  } else {
    // Every engine setting other than "docker" is queried with Podman's template.
    auto out = Output(
        ctx, {"info", "--format",
              "{{.Host.Security.Rootless}}\n{{.Host.CgroupManager}}\n{{.Host.CgroupVersion}}"});
    if (!out) return base::Fail(out.error());
    const auto lines = Lines(base::TrimSpace(*out));
    if (lines.size() != 3) return base::Fail("无法确认 Podman 安全配置");
    // The version is accepted both with and without the leading "v".
    systemd_v2 = lines[1] == "systemd" && (lines[2] == "v2" || lines[2] == "2");
    rootless = lines[0] == "true";
  }
  if (!systemd_v2)
    return base::Fail("容器引擎必须使用 systemd 和 cgroup v2，以执行 CPU、内存与进程数限额");
  return rootless;
}

base::Result<State> Runtime::StateFromContainer(const base::Context& ctx,
                                                const Found& found) const {
  const EngineContainer& c = found.container;
  State s;
  s.exists = true;
  s.running = c.state.running;
  s.container_id = c.id;
  s.pid = c.state.pid;
  s.memory_bytes = c.host_config.memory;
  // Integer division drops fractions of a CPU: 2500000000 is reported as 2, and anything under
  // 1000000000 as 0.
  s.cpus = c.host_config.nano_cpus / 1000000000;
  auto storage = StoragePath(ctx);
  if (!storage) return base::Fail(storage.error());
  s.storage_path = *storage;
  return s;
}

// The engine is checked before the container, so a rootful engine is refused even when no
// container exists yet.
base::Result<Inspection> Runtime::Inspect(const base::Context& ctx) const {
  auto rootless = RootlessEngine(ctx);
  if (!rootless) return base::Fail(rootless.error());
  if (!*rootless) return base::Fail("Tolv 容器必须由独立 rootless 引擎运行");
  auto found = InspectContainer(ctx);
  if (!found) return base::Fail(found.error());
  Inspection in;
  // A missing container is a success: only the rootless flag is set, and the state and evidence
  // keep their defaults.
  if (!*found) {
    in.rootless = true;
    return in;
  }
  if (base::Error err = CheckContainerConfiguration((*found)->container)) return base::Fail(err);
  // The parent must equal ResourceSlice() exactly; an empty parent, or one from another
  // configuration, is refused.
  if ((*found)->container.host_config.cgroup_parent != ResourceSlice()) {
    return base::Fail("已有容器缺少当前配置的宿主资源边界；保留原数据，拒绝无约束启动");
  }
  auto state = StateFromContainer(ctx, **found);
  if (!state) return base::Fail(state.error());
  in.state = std::move(*state);
  in.rootless = true;
  in.evidence = "rootless 引擎；无默认网络或宿主目录挂载；等待运行中的网络与文件共享检查";
  // A running container ends in this error and the filled-in result is dropped, so a container
  // that is returned has state.running false.
  if (in.state.running) return base::Fail(ErrMountCheckLinux());
  return in;
}

// Unlike Inspect, this checks neither the engine nor the container's configuration, so it can
// report on a container that Inspect refuses.
base::Result<State> Runtime::StateOf(const base::Context& ctx) const {
  auto found = InspectContainer(ctx);
  if (!found) return base::Fail(found.error());
  if (!*found) {
    State s;
    // With no container to read from, the configured limits are reported instead.
    s.cpus = config_.cpus;
    s.memory_bytes = config_.memory_bytes;
    auto storage = StoragePath(ctx);
    if (!storage) return base::Fail(storage.error());
    s.storage_path = *storage;
    return s;
  }
  auto state = StateFromContainer(ctx, **found);
  if (!state) return state;
  State s = std::move(*state);
  if (s.running) {
    s.mount_error = ErrMountCheckLinux().message();
    s.resource_error = std::string(kResourceCheckLinux);
    // For a running container the limits copied from the engine's record are cleared, so they are
    // not shown as figures that have been verified.
    s.memory_bytes = 0;
    s.cpus = 0;
    s.resources_verified = false;
    s.pids = 0;
    s.mounts_ready = false;
    // A failure here does not fail the call, because the rest of the state is still useful. Only a
    // share mismatch is passed on, replacing the mount error set above.
    auto addresses = NetworkAddresses(ctx, s.container_id);
    if (addresses) {
      s.ready = s.resources_verified && s.mounts_ready;
      s.browser_address = addresses->first;
      s.vnc_address = addresses->second;
    } else if (addresses.error() == ErrShareMismatch()) {
      s.mount_error = addresses.error().message();
    }
  }
  return s;
}

// The local checks on the record come first, and the gate is asked only once they have all passed.
base::Result<std::pair<std::string, std::string>> Runtime::NetworkAddresses(
    const base::Context& ctx, const std::string& container_id) const {
  const std::string path = InstanceDir() + "/network.json";
  if (base::Error err = platform::CheckPrivateFile(path)) return base::Fail(err);
  auto bytes = records::ReadPrivateBytes(path, kNetworkRecordLimit + 1);
  if (!bytes || static_cast<int64_t>(bytes->size()) > kNetworkRecordLimit)
    return base::Fail("容器连接记录不可用");
  NetworkRecord record;
  // The container ID ties the record to this container, so one left by an earlier container is
  // refused, as is one with no run ID or not marked shared.
  if (json::DecodeStrict(*bytes, record) || record.container_id != container_id ||
      record.run_id.empty() || !record.shared) {
    return base::Fail("容器连接记录不属于当前运行环境");
  }
  if (record.shared_directory.empty() || !paths::Equal(paths::Clean(record.shared_directory),
                                                       paths::Clean(options_.environment_dir))) {
    // This case has its own error value because StateOf compares against it; returning a plain
    // message here would hide the mismatch from the user's state.
    return base::Fail(ErrShareMismatch());
  }
  for (const std::string* address :
       {&record.ssh_address, &record.browser_address, &record.vnc_address}) {
    if (!LoopbackAddress(*address)) return base::Fail("容器连接入口无效");
  }
  // The callback is optional in the options, so it is tested before the call.
  if (!options_.gate_run_id) return base::Fail("无法连接 VM 外网络门槛控制器");
  auto run_id = options_.gate_run_id(ctx, InstanceDir());
  if (!run_id) return base::Fail(run_id.error());
  // A well-formed record is not enough: the gate must report the same run ID now, which rules out
  // a record left over from an earlier run.
  if (*run_id != record.run_id) return base::Fail("容器网络控制服务尚未连接");
  // The SSH address had to pass the loopback check too, but it is not part of the result.
  return std::make_pair(record.browser_address, record.vnc_address);
}

// An empty optional covers both a missing container and one without the identity label; callers
// cannot tell these apart.
base::Result<std::optional<vm::store::Identity>> Runtime::CurrentIdentity(
    const base::Context& ctx) const {
  auto found = InspectContainer(ctx);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<vm::store::Identity>();
  return ContainerIdentity((*found)->container);
}

}  // namespace tolv::guest::containerenv
