/*
 * Turns a saved allocation and the host's capacity into memory, processor and disk limits, and
 * reads the disk image's sizes and the running environment's observation. Memory runs from a host
 * sample through MemoryBudget to whole GiB, then under the caps of ResourceLimits. StartLimits
 * takes its own sample and can refuse an automatic start, while Limits works from the sample it is
 * given. Unknown capacity is kept apart from zero along the way and leads to a fallback instead of
 * a refusal. The functions keep no state between calls.
 */
#include "internal/guest/environment/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/host_probes.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::guest::environment {
namespace {

constexpr uint64_t kReserve = kGiB;
// Less the 1 GiB reserve this leaves 2 GiB, the smallest memory that Limits accepts for a manual
// choice.
constexpr uint64_t kStartThreshold = 3 * kGiB;

std::string GiBText(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buf;
}

// Rounds up: 0 stays 0, one byte becomes 1, and 24.5 GiB becomes 25.
int64_t CeilGiB(uint64_t bytes) { return static_cast<int64_t>((bytes + kGiB - 1) / kGiB); }

}  // namespace

std::string ResourceAllocationPath(std::string_view config_path) {
  return platform::DirOf(config_path) + "/resource-limits.json";
}

base::Result<ResourceAllocation> LoadResourceAllocation(std::string_view config_path) {
  ResourceAllocation a;
  auto bytes = ReadFileBytes(ResourceAllocationPath(config_path), 1 << 20);
  if (!bytes) {
    // Only a missing file means defaults; other read failures are returned, so an unreadable
    // choice is not mistaken for none.
    if (base::Is(bytes.error(), base::ErrNotExist())) return a;
    return base::Fail(bytes.error());
  }
  // Decoding goes over the defaults, so a file with only "cpus" leaves automatic true and Limits
  // does not use its number.
  if (base::Error err = json::DecodeLenient(*bytes, a)) return base::Fail(err);
  return a;
}

HostMemory SampleHostMemory() {
  HostMemory m;
  platform::HostProbes& p = platform::Probes();
  // A probe may be unset. Its fields then keep the defaults that mean unknown.
  if (p.commit_available) {
    platform::CommitHeadroom c = p.commit_available();
    m.commit_bytes = c.bytes;
    m.commit_known = c.known;
  }
  if (p.available_memory_bytes) m.available_bytes = p.available_memory_bytes();
  return m;
}

std::optional<uint64_t> MemoryBudget(const HostMemory& m) {
  std::optional<uint64_t> budget;
  if (m.available_bytes != 0) budget = m.available_bytes;
  // A commit headroom of 0 counts when it is known, whereas 0 available bytes means unknown. With
  // 6 GiB available and 4 GiB of headroom the budget is 4 GiB.
  if (m.commit_known) budget = budget ? std::min(*budget, m.commit_bytes) : m.commit_bytes;
  return budget;
}

std::optional<int64_t> GuestGiB(const HostMemory& m) {
  auto b = MemoryBudget(m);
  if (!b) return std::nullopt;
  // The inner min keeps the unsigned subtraction from wrapping: a budget of 0.5 GiB gives 0, and
  // 5.7 GiB gives 4.
  return static_cast<int64_t>((*b - std::min(*b, kReserve)) / kGiB);
}

std::string Describe(const HostMemory& m) {
  return "本次瞬时采样：可用物理内存 " + (m.available_bytes ? GiBText(m.available_bytes) : "未知") +
         "，系统提交余量（提交上限减已提交量）" + (m.commit_known ? GiBText(m.commit_bytes) : "未知");
}

base::Error StartupShortfall(const HostMemory& m) {
  // Exactly 3 GiB passes, and an unknown value does not refuse the start.
  if (m.available_bytes != 0 && m.available_bytes < kStartThreshold) {
    return base::Error::New("可用物理内存不足 3 GiB（" + Describe(m) + "）");
  }
  if (m.commit_known && m.commit_bytes < kStartThreshold) {
    return base::Error::New("系统提交余量不足 3 GiB（" + Describe(m) + "）");
  }
  return {};
}

int64_t AutomaticMemoryGiB(int64_t cap_gib, const HostMemory& m) {
  int64_t cap = std::min<int64_t>(cap_gib, 8);
  auto b = MemoryBudget(m);
  if (!b) return cap;
  uint64_t r = *b - std::min(*b, kReserve);
  // After the reserve, 4.5 GiB leaves 3.5 and gives 3, while 3.5 GiB leaves 2.5 and falls to the
  // floor of 2. A 10 GiB budget gives 9, which the cap then cuts to at most 8.
  int64_t candidate = r >= 3 * kGiB ? static_cast<int64_t>(r / kGiB) : 2;
  return std::min(candidate, cap);
}

LimitPair ResourceLimits() {
  platform::HostProbes& p = platform::Probes();
  int64_t total = p.total_memory_gib ? p.total_memory_gib() : 0;
  int64_t cpus = p.cpu_count ? p.cpu_count() : 0;
  LimitPair caps;
  // When the host cannot be measured, 4 GiB and 2 processors go into the caps. Processors are held
  // to 16 afterwards.
  caps.memory_gib = platform::Cap("memory", total >= 1 ? total : 4, nullptr);
  caps.cpus = std::min<int64_t>(platform::Cap("cpus", cpus >= 1 ? cpus : 2, nullptr), 16);
  return caps;
}

base::Result<LimitPair> Limits(const ResourceAllocation& a, const std::optional<HostMemory>& m) {
  LimitPair caps = ResourceLimits();
  if (a.automatic) return LimitPair{AutomaticMemoryGiB(caps.memory_gib, m.value_or(HostMemory{})), caps.cpus};
  // Memory outside the range is an error, but too many processors are cut to the cap: 12 on a host
  // capped at 8 gives 8.
  if (a.memory_gib >= 2 && a.memory_gib <= caps.memory_gib && a.cpus >= 1) {
    return LimitPair{a.memory_gib, std::min(a.cpus, caps.cpus)};
  }
  return base::Fail("内存上限须为 2–" + std::to_string(caps.memory_gib) + " GiB，CPU 须为 1–" +
                    std::to_string(caps.cpus) + " 个逻辑核心");
}

base::Result<LimitPair> StartLimits(const ResourceAllocation& a, std::ostream* writer) {
  HostMemory m = SampleHostMemory();
  if (a.automatic) {
    if (base::Error err = StartupShortfall(m)) return base::Fail(err);
    return Limits(a, m);
  }
  auto limits = Limits(a, std::nullopt);
  if (!limits) return limits;
  auto guest = GuestGiB(m);
  // For a manual choice the sample only leads to a note; the limits are returned unchanged.
  if (guest && *guest < limits->memory_gib && writer) {
    *writer << "Note: 内存上限 " << limits->memory_gib << " GiB 高于当前可分配的约 " << *guest
            << " GiB（" << Describe(m) << "）；仍按设置启动，失败时请释放内存或调低上限。\n";
  }
  return limits;
}

base::Result<uint64_t> DiskVolumeTotalBytes(const std::string& path) {
  std::string dir = paths::Clean(path);
  while (true) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    std::string up = platform::DirOf(dir);
    // DirOf returning its own input, or a relative path reduced to ".", ends the climb at "/".
    // Without this the loop would not finish.
    if (up == dir || dir == "." ) {
      dir = "/";
      break;
    }
    dir = up;
  }
  uint64_t total = platform::VolumeTotalBytes(dir);
  if (total == 0) return base::Fail("unavailable filesystem capacity");
  return total;
}

int64_t VolumeBoundGiB(std::optional<uint64_t> total) {
  int64_t bound = 256;
  if (total) bound = *total < 65 * kGiB ? 64 : static_cast<int64_t>(*total / kGiB);
  return std::min<int64_t>(bound, 512);
}

DiskRange DiskBounds(const std::string& dir, uint64_t current_bytes, uint64_t used_bytes) {
  auto total = DiskVolumeTotalBytes(dir);
  const int64_t bound = VolumeBoundGiB(total ? std::optional<uint64_t>(*total) : std::nullopt);
  DiskRange r;
  r.smallest = std::max<int64_t>(16, CeilGiB(used_bytes + 4 * kGiB));
  // Including the current size and the minimum keeps the range from inverting and keeps an
  // existing large disk valid on a small volume. With 13.2 GiB used, the minimum is 17.2 rounded
  // up to 18.
  r.largest = std::max({bound, CeilGiB(current_bytes), r.smallest});
  return r;
}

base::Result<int64_t> DiskLimit(const ResourceAllocation& a, const std::string& dir,
                                uint64_t current_bytes, uint64_t used_bytes) {
  const int64_t current = CeilGiB(current_bytes);
  if (a.automatic || a.disk_gib == 0) return current_bytes > 0 ? current : 24;
  // A request at or below the existing size returns that size, so a disk is not shrunk through
  // this path.
  if (current_bytes > 0 && a.disk_gib <= current) return current;
  DiskRange r = DiskBounds(dir, current_bytes, used_bytes);
  if (a.disk_gib >= r.smallest && a.disk_gib <= r.largest) return a.disk_gib;
  return base::Fail("硬盘上限须为 " + std::to_string(r.smallest) + "–" + std::to_string(r.largest) +
                    " GiB");
}

base::Result<DiskUsage> DiskImageUsage(const std::string& instance_dir) {
  DiskUsage u;
  struct stat st {};
  // The first regular file wins, and st still describes it after the break; the sizes below depend
  // on that.
  for (const char* name : {"disk", "diffdisk"}) {
    const std::string path = instance_dir + "/" + name;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto resolved = paths::Resolve(path);
      u.path = resolved ? *resolved : path;
      break;
    }
  }
  if (u.path.empty()) return base::Fail(base::PathErr("stat", instance_dir + "/disk", ENOENT));
  platform::UniqueFd fd(::open(u.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", u.path, errno));
  unsigned char head[32];
  size_t got = 0;
  // read may return fewer bytes than asked, so it repeats until the header is full or the file
  // ends.
  while (got < sizeof head) {
    ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", u.path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  u.format = "raw";
  u.virtual_bytes = size;
  // A qcow2 header holds the virtual size as a big-endian 64-bit number at bytes 24 to 31. Zero,
  // or a value too large for a signed 64-bit integer, leaves the file size in place.
  if (got >= 32 && head[0] == 'Q' && head[1] == 'F' && head[2] == 'I' && head[3] == 0xFB) {
    u.format = "qcow2";
    uint64_t v = 0;
    for (int i = 24; i < 32; ++i) v = (v << 8) | head[i];
    if (v != 0 && (v >> 63) == 0) u.virtual_bytes = v;
  }
  // st_blocks counts 512-byte units, so a sparse image can take far less than its virtual size.
  u.allocated_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  return u;
}

base::Result<ResourceStatus> ReadResourceStatus(const std::string& instance_dir) {
  auto bytes = ReadFileBytes(instance_dir + "/tolv-resources.json", 16 << 10);
  if (!bytes) return base::Fail(bytes.error());
  ResourceStatus s;
  if (base::Error err = json::DecodeLenient(*bytes, s)) return base::Fail(err);
  auto updated = base::ParseRFC3339(s.updated_at);
  const auto now = std::chrono::system_clock::now();
  // A file left behind by a stopped writer thus ages out instead of passing for live data.
  if (s.version != 1 || !updated || *updated < now - std::chrono::seconds(10) ||
      *updated > now + std::chrono::seconds(5)) {
    return base::Fail("resource observation expired");
  }
  return s;
}

}  // namespace tolv::guest::environment
