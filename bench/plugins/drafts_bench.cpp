// drafts_bench: the review snapshot of a submitted plugin draft against the
// plain copy of the same folder.
//
//   drafts_bench WORKDIR [ROUNDS]
//
// Under WORKDIR it writes a guest home with one submission of 500 files
// (40 MiB in all) in the studio's layout, then, ROUNDS times (default 5)
// and alternating, measures
//   - snapshotDraft through the local guest runner (the real fetch script:
//     the guest's tar writes one stream, the host unpacks and checks it),
//     then draftTree of the snapshot;
//   - the reference: `tar -cf - . | tar -xf -` of the same files folder into
//     a fresh folder, then sha256sum of every file.
// It prints both medians and their ratio (goal: at most 1.3) as one line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/guest_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 500;
constexpr size_t kTotal = 40u << 20;

void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: drafts_bench WORKDIR [ROUNDS]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string home = work + "/home";
  const std::string files =
      home + "/" + std::string(tolv::tools::hosttools::kDraftSubmissionsDir) + "/bench-kit/files";
  Write(home + "/" + std::string(tolv::tools::hosttools::kDraftSubmissionsDir) +
            "/bench-kit/submission.json",
        R"({"name":"bench-kit"})");
  Write(files + "/extension.json",
        R"({"name":"bench-kit","version":"0.1.0","description":"Bench.","target":"workspace",)"
        R"("contributes":{"mcpServers":[{"id":"main","command":["python3","server.py"]}]}})");
  std::mt19937_64 rng(42);
  const size_t each = kTotal / (kFiles - 1);
  for (int i = 1; i < kFiles; ++i) {
    std::string bytes(each, '\0');
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const uint64_t r = rng();
      std::memcpy(&bytes[k], &r, 8);
    }
    Write(files + "/data/part" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin",
          bytes);
  }

  fs::create_directories(work + "/cfg");
  tolv::tools::hosttools::PluginDraftsEnv env;
  env.config_dir = work + "/cfg";
  env.guest = tolv::tools::hosttools::NewLocalGuestRunner(home);
  env.ready = [] { return true; };
  tolv::tools::hosttools::PluginDrafts drafts(std::move(env));

  std::vector<double> ours;
  std::vector<double> reference;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto snap = drafts.SnapshotDraft(tolv::base::Context::Background(), "bench-kit");
    if (!snap) {
      std::fprintf(stderr, "drafts bench: snapshot failed: %s\n", snap.error().message().c_str());
      return 1;
    }
    auto tree = tolv::tools::hosttools::ReadDraftTree(drafts.SnapshotDir("bench-kit"));
    if (!tree || tree->digest != snap->digest ||
        tree->files.size() != static_cast<size_t>(kFiles)) {
      std::fprintf(stderr, "drafts bench: the snapshot's tree differs\n");
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    const std::string fresh = work + "/fresh";
    fs::remove_all(fresh);
    const std::string cmd = "mkdir '" + fresh + "' && cd '" + files + "' && tar -cf - . | (cd '" +
                            fresh + "' && tar -xf -) && cd '" + fresh +
                            "' && find . -type f -exec sha256sum {} + >/dev/null";
    const auto ref_start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "drafts bench: the reference failed\n");
      return 1;
    }
    reference.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - ref_start).count());
  }
  const double a = Median(ours);
  const double b = Median(reference);
  std::printf(
      "drafts snapshot: %d files %zu MiB, median of %d: snapshot+tree %.1f ms, tar|tar+sha256sum "
      "%.1f ms, "
      "ratio %.2f (goal <= 1.30)\n",
      kFiles, kTotal >> 20, rounds, a, b, a / b);
  return 0;
}
