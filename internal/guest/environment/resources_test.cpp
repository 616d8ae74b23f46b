/*
 * Pins down how a saved allocation and the host's figures become memory, processor and disk
 * limits, and how disk images and the resource status file are read. Host figures come from
 * process-wide probes that a fake host replaces, so a test must create its fake before it samples
 * memory or asks for limits. Several checks compare the full message text, so rewording a message
 * means changing it here too.
 */
#include "internal/guest/environment/resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/host_probes.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::ScopedEnv;

// A host of the given size for one scope.
class FakeProbeHost {
 public:
  // The probes are copied into saved_ before they are replaced. The lambdas capture by value
  // because they are called after the constructor has returned.
  FakeProbeHost(int64_t cpus, int64_t memory_gib, double available_gib, std::optional<double> commit_gib)
      : saved_(platform::Probes()), share_("BURROWKIT_HOST_SHARE", std::nullopt) {
    platform::HostProbes& p = platform::Probes();
    p.cpu_count = [cpus] { return cpus; };
    p.total_memory_gib = [memory_gib] { return memory_gib; };
    p.available_memory_bytes = [available_gib] {
      return static_cast<uint64_t>(available_gib * static_cast<double>(kGiB));
    };
    // No commit_gib gives a default CommitHeadroom, which the tests expect to be described as
    // unknown.
    p.commit_available = [commit_gib] {
      if (!commit_gib) return platform::CommitHeadroom{};
      return platform::CommitHeadroom{static_cast<uint64_t>(*commit_gib * static_cast<double>(kGiB)), true};
    };
  }
  // Fakes may overlap in one scope: a later one saves the earlier one's probes, and destruction in
  // reverse order brings back first those and then the original set.
  ~FakeProbeHost() { platform::Probes() = saved_; }

 private:
  platform::HostProbes saved_;
  ScopedEnv share_;
};

class ResourcesTest : public platform::testing::TempDirTest {};

// A missing file gives the automatic defaults and an unknown key is ignored, but a value of the
// wrong type fails the load instead of falling back.
TEST_F(ResourcesTest, AllocationFileOverDefaults) {
  const std::string config = dir_ + "/config.json";
  EXPECT_EQ(ResourceAllocationPath(config), dir_ + "/resource-limits.json");
  auto a = LoadResourceAllocation(config);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ResourceAllocation{true, 0, 0, 0}));
  platform::testing::WriteFile(dir_ + "/resource-limits.json",
                               R"({"automatic":false,"memory_gib":6,"cpus":3,"other":1})", 0600);
  a = LoadResourceAllocation(config);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ResourceAllocation{false, 6, 3, 0}));
  // The zero disk size is left out of the encoded text.
  EXPECT_EQ(json::Encode(*a).value(), R"({"automatic":false,"memory_gib":6,"cpus":3})");
  platform::testing::WriteFile(dir_ + "/resource-limits.json", R"({"cpus":"x"})", 0600);
  EXPECT_FALSE(LoadResourceAllocation(config));
}

TEST_F(ResourcesTest, AutomaticMemoryFollowsTheHost) {
  // Commit headroom is kept 4 GiB above the available memory, so physical memory decides. The cap
  // is 8 GiB: 10 available gives 8, 3.5 gives 2 and 4.5 gives 3.
  for (auto [available, want] : std::vector<std::pair<double, int64_t>>{{10, 8}, {3.5, 2}, {4.5, 3}}) {
    FakeProbeHost host(8, 16, available, available + 4);
    EXPECT_EQ(ResourceLimits(), (LimitPair{8, 4}));
    auto limits = Limits(ResourceAllocation{}, SampleHostMemory());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->memory_gib, want) << available;
  }
  // The smaller of physical memory and commit headroom counts.
  FakeProbeHost host(8, 16, 10, 3.5);
  EXPECT_EQ(AutomaticMemoryGiB(8, SampleHostMemory()), 2);
  EXPECT_EQ(AutomaticMemoryGiB(12, HostMemory{}), 8) << "unknown budget: the cap, at most 8";
}

// 2.9 GiB is under the 3 GiB an automatic start needs, so that start is refused. A manual 4 GiB
// goes ahead and only writes a note, because the choice was explicit.
TEST_F(ResourcesTest, ShortHostsRefuseAutomaticStartsOnly) {
  FakeProbeHost host(8, 16, 2.9, std::nullopt);
  HostMemory m = SampleHostMemory();
  EXPECT_EQ(Describe(m), "本次瞬时采样：可用物理内存 2.9 GiB，系统提交余量（提交上限减已提交量）未知");
  auto start = StartLimits(ResourceAllocation{}, nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "可用物理内存不足 3 GiB（" + Describe(m) + "）");
  std::ostringstream notes;
  auto manual = StartLimits(ResourceAllocation{false, 4, 2, 0}, &notes);
  ASSERT_TRUE(manual);
  EXPECT_EQ(*manual, (LimitPair{4, 2}));
  EXPECT_EQ(notes.str(), "Note: 内存上限 4 GiB 高于当前可分配的约 1 GiB（" + Describe(m) +
                             "）；仍按设置启动，失败时请释放内存或调低上限。\n");
}

TEST_F(ResourcesTest, NoNoteWhenTheHostHasRoom) {
  FakeProbeHost host(8, 16, 10, std::nullopt);
  std::ostringstream notes;
  auto manual = StartLimits(ResourceAllocation{false, 4, 2, 0}, &notes);
  ASSERT_TRUE(manual);
  EXPECT_EQ(notes.str(), "");
}

// Zero available memory is read as unknown, not as none left, so the 2 GiB of commit headroom
// alone causes the shortfall.
TEST_F(ResourcesTest, CommitShortfall) {
  FakeProbeHost host(8, 16, 0, 2);
  HostMemory m = SampleHostMemory();
  EXPECT_EQ(StartupShortfall(m).message(), "系统提交余量不足 3 GiB（本次瞬时采样：可用物理内存 未知，系统提交余量（提交上限减已提交量）2.0 GiB）");
  FakeProbeHost plenty(8, 16, 8, 8);
  EXPECT_FALSE(StartupShortfall(SampleHostMemory()));
}

// Memory outside the range is refused, and so are 0 processors, but too many processors are
// lowered to the cap: 32 becomes 4 on this host.
TEST_F(ResourcesTest, ManualLimits) {
  FakeProbeHost host(8, 16, 10, std::nullopt);
  const std::string refused = "内存上限须为 2–8 GiB，CPU 须为 1–4 个逻辑核心";
  EXPECT_EQ(Limits(ResourceAllocation{false, 1, 2, 0}, std::nullopt).error().message(), refused);
  EXPECT_EQ(Limits(ResourceAllocation{false, 9, 2, 0}, std::nullopt).error().message(), refused);
  EXPECT_EQ(Limits(ResourceAllocation{false, 4, 0, 0}, std::nullopt).error().message(), refused);
  EXPECT_EQ(Limits(ResourceAllocation{false, 4, 32, 0}, std::nullopt).value(), (LimitPair{4, 4}));
  // No host figures: 4 GiB and 2 processors stand in.
  FakeProbeHost blind(0, 0, 0, std::nullopt);
  EXPECT_EQ(ResourceLimits(), (LimitPair{4, 2}));
  // 256 GiB gives a cap of half, 128, while 64 processors stop at 16 and not at 32.
  FakeProbeHost big(64, 256, 100, std::nullopt);
  EXPECT_EQ(ResourceLimits(), (LimitPair{128, 16}));
}

// A size one byte over 24 GiB rounds up to 25, so the limit still covers the existing disk. With
// 22 GiB as the last argument the smallest accepted size rises to 26, which refuses 25. The upper
// bound depends on the volume holding the test folder, so the expected message takes it from
// DiskBounds.
TEST_F(ResourcesTest, DiskLimits) {
  const uint64_t g24 = 24 * kGiB;
  ResourceAllocation manual{false, 4, 2, 20};
  EXPECT_EQ(DiskLimit(ResourceAllocation{}, dir_, 0, 0).value(), 24);
  EXPECT_EQ(DiskLimit(ResourceAllocation{}, dir_, g24 + 1, 0).value(), 25);
  EXPECT_EQ(DiskLimit(manual, dir_, g24, 0).value(), 24) << "a disk never shrinks";
  manual.disk_gib = 25;
  EXPECT_EQ(DiskLimit(manual, dir_, g24, 22 * kGiB).error().message(),
            "硬盘上限须为 26–" + std::to_string(DiskBounds(dir_, g24, 22 * kGiB).largest) + " GiB");
  manual.disk_gib = 26;
  EXPECT_EQ(DiskLimit(manual, dir_, g24, 22 * kGiB).value(), 26);
  EXPECT_EQ(DiskBounds(dir_, 0, 0).smallest, 16);
  // The bound follows the volume's size between 64 and 512 GiB: 60 is raised to 64, 100 stays and
  // 2048 is cut to 512. An unknown size gives 256.
  EXPECT_EQ(VolumeBoundGiB(60 * kGiB), 64);
  EXPECT_EQ(VolumeBoundGiB(100 * kGiB), 100);
  EXPECT_EQ(VolumeBoundGiB(2048 * kGiB), 512);
  EXPECT_EQ(VolumeBoundGiB(std::nullopt), 256);
  EXPECT_GT(DiskVolumeTotalBytes(dir_ + "/not/there").value(), 0u);
}

TEST_F(ResourcesTest, DiskImageStatistics) {
  EXPECT_TRUE(base::Is(DiskImageUsage(dir_).error(), base::ErrNotExist()));
  platform::testing::WriteFile(dir_ + "/diffdisk", "0123456789", 0600);
  auto u = DiskImageUsage(dir_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, dir_ + "/diffdisk");
  EXPECT_EQ(u->format, "raw");
  EXPECT_EQ(u->virtual_bytes, 10u);
  // The qcow2 header holds the virtual size as a big-endian 64-bit number at byte 24, so 0x10 in
  // byte 27 means 0x10 << 32. The earlier diffdisk is still in the folder, so the result also
  // shows that disk is preferred to it.
  std::string header = std::string("QFI\xfb", 4) + std::string(28, '\0');
  header[24 + 3] = 0x10;  // 0x0000001000000000 = 64 GiB
  platform::testing::WriteFile(dir_ + "/real-disk", header, 0600);
  ASSERT_EQ(::symlink((dir_ + "/real-disk").c_str(), (dir_ + "/disk").c_str()), 0);
  u = DiskImageUsage(dir_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, dir_ + "/real-disk") << "a link names its target";
  EXPECT_EQ(u->format, "qcow2");
  EXPECT_EQ(u->virtual_bytes, uint64_t{64} << 30);
  header[24 + 3] = 0;
  platform::testing::WriteFile(dir_ + "/real-disk", header, 0600);
  EXPECT_EQ(DiskImageUsage(dir_)->virtual_bytes, 32u) << "no size in the header: the file's";
}

// Freshness rests on updated_at alone; observed_at is not even a time here. An update 11 seconds
// old or 6 seconds ahead is refused, and so is version 2 when fresh, all with the same message.
TEST_F(ResourcesTest, ResourceObservationMustBeFresh) {
  auto at = [](int seconds) {
    return base::FormatRFC3339Nano(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  };
  EXPECT_TRUE(base::Is(ReadResourceStatus(dir_).error(), base::ErrNotExist()));
  auto write = [&](int version, const std::string& updated) {
    platform::testing::WriteFile(
        dir_ + "/tolv-resources.json",
        R"({"version":)" + std::to_string(version) + R"(,"pid":7,"updated_at":")" + updated +
            R"(","observed_at":"x","maximum_bytes":8,"target_bytes":4,"cpus":2,"cpu_percent":1.5,)"
            R"("guest":{"total_bytes":1,"boot_id":"b"},"pressure":true,"host_pressure":false,"new":1})",
        0600);
  };
  write(1, at(0));
  auto s = ReadResourceStatus(dir_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->pid, 7);
  EXPECT_DOUBLE_EQ(s->cpu_percent, 1.5);
  ASSERT_TRUE(s->guest);
  EXPECT_EQ(s->guest->boot_id, "b");
  for (auto [version, seconds] : std::vector<std::pair<int, int>>{{1, -11}, {1, 6}, {2, 0}}) {
    write(version, at(seconds));
    EXPECT_EQ(ReadResourceStatus(dir_).error().message(), "resource observation expired")
        << version << " " << seconds;
  }
}

}  // namespace
}  // namespace tolv::guest::environment
