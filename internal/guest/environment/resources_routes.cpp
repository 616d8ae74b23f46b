/*
 * Serves the resource settings of the environment over HTTP and runs the "resources" job that puts
 * them into effect. A GET joins the saved allocation, the host's caps, the instance's vuvu.yaml
 * and, while the VM runs, its observation into one reply; a configured container gets a reply of
 * its own. A POST with an allocation checks and saves it without restarting anything, and a POST
 * without one submits the job. The job reads the saved file again, so a client has to save first
 * and apply second.
 */
#include "internal/guest/environment/resources_routes.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <span>

#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/resources.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/vm/config/util/units.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::guest::environment {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

using Env = std::shared_ptr<const RoutesEnv>;

constexpr int64_t kMaxInstanceConfig = 1 << 20;
// Bounds only the partition script in the guest, not the restart before it.
constexpr auto kDiskGrowLimit = std::chrono::seconds(60);

// The result is signed so that it can be compared directly with the signed sizes read from
// vuvu.yaml.
int64_t Gib(int64_t n) { return n * static_cast<int64_t>(kGiB); }

// The size text or number of a vuvu.yaml key; none when missing or bad.
std::optional<int64_t> SizeOf(const yaml::Value* v) {
  if (v == nullptr) return std::nullopt;
  // A bare number is taken as bytes, while text goes through the units parser.
  if (v->is_int()) return v->as_int();
  if (const std::string* s = v->get_string()) {
    auto bytes = vm::config::units::RAMInBytes(*s);
    if (bytes) return *bytes;
  }
  return std::nullopt;
}

// The container's reply.
struct ContainerReply {
  std::optional<ResourceStatus> observation;  // always null
  bool running = false;
  // ContainerStatus leaves this and restart_required false.
  bool automatic = false;
  std::string runtime = "container";
  int64_t recommended_memory_bytes = 0;
  int64_t recommended_cpus = 0;
  int64_t configured_memory_bytes = 0;
  int64_t configured_cpus = 0;
  bool resources_verified = false;
  std::string resource_error;
  int64_t pids_limit = 0;
  bool restart_required = false;
};
constexpr auto JsonFields(const ContainerReply*) {
  using C = ContainerReply;
  using json::Field;
  return json::Fields(Field("observation", &C::observation), Field("running", &C::running),
                      Field("automatic", &C::automatic), Field("runtime", &C::runtime),
                      Field("recommended_memory_bytes", &C::recommended_memory_bytes),
                      Field("recommended_cpus", &C::recommended_cpus),
                      Field("configured_memory_bytes", &C::configured_memory_bytes),
                      Field("configured_cpus", &C::configured_cpus),
                      Field("resources_verified", &C::resources_verified),
                      Field("resource_error", &C::resource_error),
                      Field("pids_limit", &C::pids_limit),
                      Field("restart_required", &C::restart_required));
}

// The VM's reply, keys in their order.
struct StatusReply {
  bool running = false;
  bool automatic = false;
  int64_t memory_gib = 0;
  int64_t cpus = 0;
  int64_t disk_gib = 0;
  int64_t max_memory_gib = 0;
  int64_t max_cpus = 0;
  int64_t min_disk_gib = 0;
  int64_t max_disk_gib = 0;
  std::string resource_error;
  int64_t recommended_memory_bytes = 0;
  int64_t recommended_cpus = 0;
  // Stays at the constant, unlike the recommended memory and processors, which are computed from
  // the host's caps.
  int64_t recommended_disk_bytes = kRecommendedDiskBytes;
  int64_t configured_memory_bytes = 0;
  int64_t configured_cpus = 0;
  int64_t configured_disk_bytes = 0;
  int64_t host_disk_allocated_bytes = 0;
  bool disk_change_pending = false;
  bool restart_required = false;
  std::optional<ResourceStatus> observation;
};
constexpr auto JsonFields(const StatusReply*) {
  using S = StatusReply;
  using json::Field;
  // No key is marked OmitEmpty, so unset numbers still appear in the reply as zeros.
  return json::Fields(
      Field("running", &S::running), Field("automatic", &S::automatic),
      Field("memory_gib", &S::memory_gib), Field("cpus", &S::cpus),
      Field("disk_gib", &S::disk_gib), Field("max_memory_gib", &S::max_memory_gib),
      Field("max_cpus", &S::max_cpus), Field("min_disk_gib", &S::min_disk_gib),
      Field("max_disk_gib", &S::max_disk_gib), Field("resource_error", &S::resource_error),
      Field("recommended_memory_bytes", &S::recommended_memory_bytes),
      Field("recommended_cpus", &S::recommended_cpus),
      Field("recommended_disk_bytes", &S::recommended_disk_bytes),
      Field("configured_memory_bytes", &S::configured_memory_bytes),
      Field("configured_cpus", &S::configured_cpus),
      Field("configured_disk_bytes", &S::configured_disk_bytes),
      Field("host_disk_allocated_bytes", &S::host_disk_allocated_bytes),
      Field("disk_change_pending", &S::disk_change_pending),
      Field("restart_required", &S::restart_required), Field("observation", &S::observation));
}

struct ApplyRequest {
  // Its absence is the signal to apply the saved choice, so it has to stay distinct from an
  // allocation with default values.
  std::optional<ResourceAllocation> allocation;
};
constexpr auto JsonFields(const ApplyRequest*) {
  return json::Fields(json::Field("allocation", &ApplyRequest::allocation, json::OmitEmpty));
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder whose volume bounds the disk: the instance folder when it
// exists, else the configuration file's folder.
std::string BoundDir(const RoutesEnv& e, const std::string& instance_dir) {
  // Before the first start there may be no instance folder, and the configuration's volume stands
  // in for it. Once it exists it is measured directly, since it may lie on another volume.
  return DirectoryExists(instance_dir) ? instance_dir : platform::DirOf(e.config_path);
}

// The guest's used disk bytes from a shown observation.
uint64_t GuestUsed(const std::optional<ResourceStatus>& observation) {
  // A negative count is treated as no data, because the cast below would turn it into an enormous
  // unsigned size and push the disk minimum up.
  if (!observation || !observation->guest || observation->guest->disk_used_bytes < 0) return 0;
  return static_cast<uint64_t>(observation->guest->disk_used_bytes);
}

void ContainerStatus(const RoutesEnv& e, web::ResponseWriter& w, web::Request& r) {
  auto runtime = containerenv::Runtime::Load(e.profile);
  if (!runtime) return webjson::RequestError(w, runtime.error());
  auto state = runtime->StateOf(r.ctx);
  if (!state) return webjson::RequestError(w, state.error());
  ContainerReply reply;
  reply.running = state->running;
  // The recommended values come from the loaded configuration and the configured ones from the
  // container's reported state, so a client can see the two differ.
  reply.recommended_memory_bytes = runtime->config().memory_bytes;
  reply.recommended_cpus = runtime->config().cpus;
  reply.configured_memory_bytes = state->memory_bytes;
  reply.configured_cpus = state->cpus;
  reply.resources_verified = state->resources_verified;
  reply.resource_error = state->resource_error;
  reply.pids_limit = state->pids;
  webjson::JSONReply(w, reply);
}

void HandleResourceStatus(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  Runtime& rt = e.runtime();
  // Checked before the allocation is loaded, so a container's status does not depend on
  // resource-limits.json or on VM files.
  if (containerenv::Configured(e.profile)) return ContainerStatus(e, w, r);
  auto allocation = LoadResourceAllocation(e.config_path);
  if (!allocation) return webjson::RequestError(w, allocation.error());
  const bool running = rt.VMRunning(r.ctx);
  std::optional<HostMemory> sample;
  // A running guest already occupies host memory, so a sample taken now would understate what it
  // may have. Without one, an automatic choice resolves to the cap, at most 8 GiB.
  if (!running) sample = SampleHostMemory();

  StatusReply reply;
  reply.running = running;
  reply.automatic = allocation->automatic;
  auto limits = Limits(*allocation, sample);
  // These saved numbers remain in the reply if Limits refuses them, so the client shows the user's
  // choice beside the error.
  int64_t memory = allocation->memory_gib;
  int64_t cpus = allocation->cpus;
  if (!limits) {
    reply.resource_error = limits.error().message();
  } else {
    memory = limits->memory_gib;
    cpus = limits->cpus;
    if (allocation->automatic && !running && sample) {
      // StartLimits would refuse an automatic start for the same reason. Here the shortfall is
      // only reported, and the limits are still filled in.
      if (base::Error err = StartupShortfall(*sample)) reply.resource_error = err.message();
    }
  }
  const LimitPair caps = ResourceLimits();
  int64_t recommended = AutomaticMemoryGiB(caps.memory_gib, sample.value_or(HostMemory{}));

  const std::string instance_dir = InstanceDir(e.profile);
  const InstanceResources configured = ConfiguredInstanceResources(instance_dir);
  std::optional<ResourceStatus> observation;
  if (running) {
    // A missing or expired observation is not an error for the request; it leaves the field null
    // and makes restart_required true below.
    if (auto read = ReadResourceStatus(instance_dir)) observation = *read;
  }
  // An automatic start may have received less than the cap that is computed without a sample. If
  // the cap gives 8 GiB but the VM started with 6, memory becomes 6, which matches a configured 6
  // GiB and asks for no restart.
  if (observation && allocation->automatic && observation->automatic_at_start) {
    const int64_t observed = observation->maximum_bytes / static_cast<int64_t>(kGiB);
    memory = std::min(observed, memory);
    recommended = memory;
  }
  const uint64_t used = GuestUsed(observation);

  auto image = DiskImageUsage(instance_dir);
  int64_t disk = configured.disk_bytes;
  if (image && disk <= 0) disk = static_cast<int64_t>(image->virtual_bytes);
  const std::string bound = BoundDir(e, instance_dir);
  const uint64_t current = disk > 0 ? static_cast<uint64_t>(disk) : 0;
  const DiskRange bounds = DiskBounds(bound, current, used);
  auto disk_gib = DiskLimit(*allocation, bound, current, used);
  if (!disk_gib) {
    // An earlier memory or processor error is kept, as the reply has room for one message.
    if (reply.resource_error.empty()) reply.resource_error = disk_gib.error().message();
    reply.disk_gib = allocation->disk_gib;
  } else {
    reply.disk_gib = *disk_gib;
  }
  int64_t smallest = bounds.smallest;
  // An existing disk cannot shrink, so its own size rounded up replaces the general minimum: 30.5
  // GiB shows 31. The min keeps it from passing the largest value.
  if (disk >= 1) {
    smallest = std::min((disk + static_cast<int64_t>(kGiB) - 1) / static_cast<int64_t>(kGiB),
                        bounds.largest);
  }

  reply.memory_gib = memory;
  reply.cpus = cpus;
  reply.max_memory_gib = caps.memory_gib;
  reply.max_cpus = caps.cpus;
  reply.min_disk_gib = smallest;
  reply.max_disk_gib = bounds.largest;
  reply.recommended_memory_bytes = Gib(recommended);
  reply.recommended_cpus = caps.cpus;
  reply.configured_memory_bytes = configured.memory_bytes;
  reply.configured_cpus = configured.cpus;
  reply.configured_disk_bytes = disk;
  reply.host_disk_allocated_bytes = image ? static_cast<int64_t>(image->allocated_bytes) : 0;
  // Compared in bytes: a 24 GiB disk with a limit of 24 is not pending, and with a limit of 40 it
  // is. Without a disk there is nothing to change.
  reply.disk_change_pending = disk >= 1 && disk != Gib(reply.disk_gib);
  // A stopped VM needs no restart, because its next start reads the saved choice anyway.
  reply.restart_required =
      running && (configured.memory_bytes != Gib(memory) || configured.cpus != cpus ||
                  reply.disk_change_pending || !observation);
  reply.observation = observation;
  webjson::JSONReply(w, reply);
}

// The "resources" job: restart with the saved choice, then grow the guest's
// partition when the disk grew.
base::Error ApplySavedResources(const Env& env) {
  const RoutesEnv& e = *env;
  Runtime& rt = e.runtime();
  const base::Context ctx = e.runner->OperationContext();
  auto allocation = LoadResourceAllocation(e.config_path);
  if (!allocation) return allocation.error();
  // Both this check and the disk check come before the stop, so a choice that no longer fits the
  // host leaves a running environment untouched.
  if (auto limits = Limits(*allocation, std::nullopt); !limits) return limits.error();
  const std::string instance_dir = InstanceDir(e.profile);
  // Read before the restart, so the old size is still at hand to decide whether the partition has
  // to grow.
  const int64_t before = ConfiguredInstanceResources(instance_dir).disk_bytes;
  auto grown = DiskLimit(*allocation, BoundDir(e, instance_dir),
                         before > 0 ? static_cast<uint64_t>(before) : 0, 0);
  if (!grown) return grown.error();
  if (rt.VMRunning(ctx)) {
    if (base::Error err = rt.StopEnvironment(ctx)) return err;
  }
  // A job cancelled by now ends here and does not go on to start the environment.
  if (ctx.done()) return ctx.err();
  if (base::Error err = rt.StartEnvironmentDisk(ctx, {false, false})) return err;
  // With 24 GiB before and a limit of 40 the script runs; with equal sizes, or no earlier disk, it
  // is skipped. It runs inside the guest, so the environment has to be started first.
  if (before > 0 && before < Gib(*grown)) {
    auto [limited, cancel] = base::WithTimeout(ctx, kDiskGrowLimit);
    auto out = rt.GuestControl(limited, std::string(DiskGrowScript()), "disk-grow");
    cancel();
    // The restart has already succeeded at this point, so the message says that the disk has grown
    // and only the partition step failed. The original error is passed along with it.
    if (!out) {
      return usererror::Text("虚拟磁盘已扩大，但客机自动扩展分区失败：" + out.error().message(),
                             out.error());
    }
  }
  return {};
}

void HandleApply(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  Runtime& rt = e.runtime();
  // Refuses both kinds of POST, since a container's limits are not governed by
  // resource-limits.json.
  if (containerenv::Configured(e.profile)) {
    return webjson::RequestError(w, base::Error::New("容器资源由服务器部署配置管理"));
  }
  ApplyRequest req;
  // A false return ends the request here without writing another reply.
  if (!webjson::ReadJSON(w, r, req)) return;
  if (!req.allocation) {
    // The job may outlive this request, so the lambda copies the shared pointer instead of using
    // the reference e.
    AnswerSubmission(w, e.runner->Submit(
                            jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path),
                            "resources", "", [env] { return ApplySavedResources(env); }));
    return;
  }
  const ResourceAllocation& a = *req.allocation;
  // No sample is passed: saving a choice should not depend on how much memory happens to be free.
  if (auto limits = Limits(a, std::nullopt); !limits) return webjson::RequestError(w, limits.error());
  const LimitPair caps = ResourceLimits();
  // Limits silently cuts processors to the cap, so the excess has to be caught separately: 12 on a
  // host capped at 8 is refused here instead of being saved.
  if (!a.automatic && a.cpus > caps.cpus) {
    return webjson::RequestError(
        w, base::Error::New("CPU 须为 1–" + std::to_string(caps.cpus) + " 个逻辑核心"));
  }
  const std::string instance_dir = InstanceDir(e.profile);
  const int64_t configured = ConfiguredInstanceResources(instance_dir).disk_bytes;
  uint64_t used = 0;
  if (rt.VMRunning(r.ctx)) {
    // Used bytes raise the disk minimum. When the VM is stopped or the observation is stale they
    // count as 0, and the minimum is 16 GiB.
    if (auto observation = ReadResourceStatus(instance_dir)) used = GuestUsed(*observation);
  }
  // DiskLimit would answer a smaller request with the current size and no error, so this test has
  // to come first: 20 GiB against a 24 GiB disk is refused.
  if (!a.automatic && a.disk_gib > 0 && Gib(a.disk_gib) < configured) {
    return webjson::RequestError(
        w, base::Error::New("暂不支持缩小硬盘：当前版本只能扩大硬盘上限，已有数据和硬盘大小保持不变"));
  }
  if (auto disk = DiskLimit(a, BoundDir(e, instance_dir),
                            configured > 0 ? static_cast<uint64_t>(configured) : 0, used);
      !disk) {
    return webjson::RequestError(w, disk.error());
  }
  // Does not wait: if another operation holds the lock, the client gets a 409 at once and nothing
  // is written.
  std::unique_lock op(*e.op, std::try_to_lock);
  if (!op.owns_lock()) return web::Error(w, jobs::ErrOperationBusy().message(), 409);
  auto text = json::EncodeIndented(a);
  base::Error err = text ? platform::WritePrivateFile(ResourceAllocationPath(e.config_path),
                                                      *text + "\n")
                         : text.error();
  // Released before replying, so a slow client cannot hold up other operations.
  op.unlock();
  if (err) return webjson::RequestError(w, err);
  w.header().Set("Content-Type", "application/json");
  (void)w.Write("{\"ok\":true}\n");
}

}  // namespace

InstanceResources ConfiguredInstanceResources(const std::string& instance_dir) {
  InstanceResources out;
  auto text = ReadFileBytes(instance_dir + "/vuvu.yaml", kMaxInstanceConfig);
  if (text) {
    if (auto doc = yaml::Read(*text); doc && doc->is_mapping()) {
      if (std::optional<int64_t> memory = SizeOf(doc->find("memory"))) out.memory_bytes = *memory;
      // Only an integer is accepted; other values leave the field as it was initialised.
      if (const yaml::Value* cpus = doc->find("cpus"); cpus && cpus->is_int())
        out.cpus = cpus->as_int();
      if (std::optional<int64_t> disk = SizeOf(doc->find("disk"))) out.disk_bytes = *disk;
    }
  }
  // Without a usable size in vuvu.yaml the image's virtual size is used. That is the size the
  // guest sees, not the space taken on the host.
  if (out.disk_bytes <= 0) {
    if (auto image = DiskImageUsage(instance_dir); image && image->virtual_bytes > 0)
      out.disk_bytes = static_cast<int64_t>(image->virtual_bytes);
  }
  return out;
}

std::string_view DiskGrowScript() {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == "disk-grow.sh") return bytes;
  }
  // An empty view tells the caller that no embedded file has this name.
  return {};
}

std::vector<std::pair<std::string, web::HandlerFunc>> ResourceRoutes(const Env& env) {
  // Each handler holds its own copy of the shared pointer, so the environment lives as long as the
  // routes do.
  return {
      {"GET /api/environment/resources",
       [env](web::ResponseWriter& w, web::Request& r) { HandleResourceStatus(env, w, r); }},
      {"POST /api/environment/resources",
       [env](web::ResponseWriter& w, web::Request& r) { HandleApply(env, w, r); }},
  };
}

}  // namespace tolv::guest::environment
