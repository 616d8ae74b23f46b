// The timed half of bench/environment/storage_copy.sh.
//
//   storage_copy_bench_helper tree DIR   makes the bench's tree in DIR (new)
//   storage_copy_bench_helper copy SRC DST
//                                        copies SRC into DST (new, empty) with
//                                        the storage move's verified copy and
//                                        prints the wall time in nanoseconds
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/guest/environment/storage_copy.h"

namespace {

// Incompressible bytes, quickly (xorshift64*).
void Fill(std::vector<char>& buf, uint64_t& seed) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    seed ^= seed >> 12;
    seed ^= seed << 25;
    seed ^= seed >> 27;
    const uint64_t v = seed * 2685821657736338717ULL;
    std::memcpy(buf.data() + i, &v, 8);
  }
}

bool WriteAt(int fd, const std::vector<char>& buf, off_t at) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd, buf.data() + done, buf.size() - done, at + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file of size bytes holding random data in the given runs.
bool MakeFile(const std::string& path, off_t size, off_t run, off_t stride, uint64_t& seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  std::vector<char> buf(static_cast<size_t>(run));
  for (off_t at = 0; ok && at + run <= size; at += stride) {
    Fill(buf, seed);
    ok = WriteAt(fd, buf, at);
  }
  return ::close(fd) == 0 && ok;
}

int Tree(const std::string& dir) {
  constexpr off_t kMiB = off_t(1) << 20;
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  const std::string vm = dir + "/vuvu/env-bench";
  const std::string small = dir + "/vuvu/env-bench/files";
  for (const std::string& d : {dir, dir + "/vuvu", vm, small}) {
    if (::mkdir(d.c_str(), 0700) != 0) {
      std::perror(d.c_str());
      return 1;
    }
  }
  // 1 GiB disk image: 64 runs of 4 MiB, one every 16 MiB (256 MiB of data).
  if (!MakeFile(vm + "/disk.qcow2", 1024 * kMiB, 4 * kMiB, 16 * kMiB, seed)) return 1;
  for (int i = 0; i < 20; ++i) {
    if (!MakeFile(vm + "/blob-" + std::to_string(i), 8 * kMiB, 8 * kMiB, 8 * kMiB, seed)) return 1;
  }
  for (int i = 0; i < 2000; ++i) {
    if (!MakeFile(small + "/f-" + std::to_string(i), 4096, 4096, 4096, seed)) return 1;
  }
  return 0;
}

int Copy(const std::string& src, const std::string& dst) {
  const auto t0 = std::chrono::steady_clock::now();
  tolv::base::Error err =
      tolv::guest::environment::CopyStorageExcluding(tolv::base::Context::Background(), src, dst, {}, {});
  const auto t1 = std::chrono::steady_clock::now();
  if (err) {
    std::fprintf(stderr, "copy: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "tree") return Tree(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "copy") return Copy(argv[2], argv[3]);
  std::fprintf(stderr, "usage: storage_copy_bench_helper tree DIR | copy SRC DST\n");
  return 2;
}
