// How much of the computer the environment may use: the user's choice
// (resource-limits.json), the rules that turn it and the host's capacity
// into the limits an environment starts with, the bounds of the virtual
// disk and its statistics, and the resource observation that the running
// environment's observer writes.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

struct ResourceAllocation {
  bool automatic = true;
  int64_t memory_gib = 0;
  int64_t cpus = 0;
  int64_t disk_gib = 0;
  friend bool operator==(const ResourceAllocation&, const ResourceAllocation&) = default;
};

constexpr auto JsonFields(const ResourceAllocation*) {
  using A = ResourceAllocation;
  return json::Fields(json::Field("automatic", &A::automatic),
                      json::Field("memory_gib", &A::memory_gib), json::Field("cpus", &A::cpus),
                      json::Field("disk_gib", &A::disk_gib, json::OmitEmpty));
}

// resource-limits.json beside the configuration file.
std::string ResourceAllocationPath(std::string_view config_path);
// The defaults without a file; the file's keys over them otherwise.
base::Result<ResourceAllocation> LoadResourceAllocation(std::string_view config_path);

// One instantaneous sample of the host's memory.
struct HostMemory {
  uint64_t available_bytes = 0;  // 0: unknown
  uint64_t commit_bytes = 0;
  bool commit_known = false;
};

HostMemory SampleHostMemory();
// The smaller known value of physical memory and commit headroom.
std::optional<uint64_t> MemoryBudget(const HostMemory& m);
// The budget less at most 1 GiB, in whole GiB.
std::optional<int64_t> GuestGiB(const HostMemory& m);
std::string Describe(const HostMemory& m);
// Refuses an automatic start on a host short of 3 GiB.
base::Error StartupShortfall(const HostMemory& m);
int64_t AutomaticMemoryGiB(int64_t cap_gib, const HostMemory& m);

struct LimitPair {
  int64_t memory_gib = 0;
  int64_t cpus = 0;
  friend bool operator==(const LimitPair&, const LimitPair&) = default;
};

// The memory cap and the processor cap of this host.
LimitPair ResourceLimits();
// The limits of an allocation; a sample of nullopt counts as unknown.
base::Result<LimitPair> Limits(const ResourceAllocation& a, const std::optional<HostMemory>& m);
// The limits an environment starts with; notes go to writer (may be null).
base::Result<LimitPair> StartLimits(const ResourceAllocation& a, std::ostream* writer);

struct DiskRange {
  int64_t smallest = 0;
  int64_t largest = 0;
  friend bool operator==(const DiskRange&, const DiskRange&) = default;
};

// The largest disk a volume allows: 256 GiB when its size is unknown, 64
// below 65 GiB, else its whole GiB, at most 512.
int64_t VolumeBoundGiB(std::optional<uint64_t> total_bytes);
DiskRange DiskBounds(const std::string& dir, uint64_t current_bytes, uint64_t used_bytes);
base::Result<int64_t> DiskLimit(const ResourceAllocation& a, const std::string& dir,
                                uint64_t current_bytes, uint64_t used_bytes);
// The whole size of the volume of path's nearest existing folder.
base::Result<uint64_t> DiskVolumeTotalBytes(const std::string& path);

struct DiskUsage {
  std::string path;
  std::string format;  // "qcow2" or "raw"
  uint64_t virtual_bytes = 0;
  uint64_t allocated_bytes = 0;
};
base::Result<DiskUsage> DiskImageUsage(const std::string& instance_dir);

// ---- The resource observation -----------------------------------------------------------

struct GuestSample {
  int64_t total_bytes = 0;
  int64_t available_bytes = 0;
  int64_t swap_total_bytes = 0;
  int64_t swap_free_bytes = 0;
  int64_t oom_kills = 0;
  int64_t balloon_bytes = 0;
  double memory_stall_percent = 0;
  int64_t disk_total_bytes = 0;
  int64_t disk_used_bytes = 0;
  int64_t disk_avail_bytes = 0;
  std::string boot_id;
};

constexpr auto JsonFields(const GuestSample*) {
  using G = GuestSample;
  using json::Field;
  return json::Fields(
      Field("total_bytes", &G::total_bytes), Field("available_bytes", &G::available_bytes),
      Field("swap_total_bytes", &G::swap_total_bytes), Field("swap_free_bytes", &G::swap_free_bytes),
      Field("oom_kills", &G::oom_kills), Field("balloon_bytes", &G::balloon_bytes),
      Field("memory_stall_percent", &G::memory_stall_percent),
      Field("disk_total_bytes", &G::disk_total_bytes, json::OmitEmpty),
      Field("disk_used_bytes", &G::disk_used_bytes, json::OmitEmpty),
      Field("disk_avail_bytes", &G::disk_avail_bytes, json::OmitEmpty),
      Field("boot_id", &G::boot_id));
}

struct ResourceStatus {
  bool automatic_at_start = false;
  int64_t version = 0;
  int64_t pid = 0;
  std::string updated_at;
  std::string observed_at;
  int64_t maximum_bytes = 0;
  int64_t target_bytes = 0;
  int64_t cpus = 0;
  double cpu_percent = 0;
  std::optional<GuestSample> guest;
  bool pressure = false;
  bool host_pressure = false;
  std::string error;
};

constexpr auto JsonFields(const ResourceStatus*) {
  using R = ResourceStatus;
  using json::Field;
  return json::Fields(
      Field("automatic_at_start", &R::automatic_at_start, json::OmitEmpty),
      Field("version", &R::version), Field("pid", &R::pid), Field("updated_at", &R::updated_at),
      Field("observed_at", &R::observed_at), Field("maximum_bytes", &R::maximum_bytes),
      Field("target_bytes", &R::target_bytes), Field("cpus", &R::cpus),
      Field("cpu_percent", &R::cpu_percent), Field("guest", &R::guest, json::OmitEmpty),
      Field("pressure", &R::pressure), Field("host_pressure", &R::host_pressure),
      Field("error", &R::error, json::OmitEmpty));
}

// tolv-resources.json of the instance folder, when it is fresh (written at
// most 10 s ago and at most 5 s ahead) and of version 1.
base::Result<ResourceStatus> ReadResourceStatus(const std::string& instance_dir);

}  // namespace tolv::guest::environment
