// The draft tests' shared pieces: a stand-in guest (the local guest runner
// under a temporary home, counting its runs, with the submissions folder of
// the real layout and an optional fake tar that writes a given stream),
// tar streams built with Python's tarfile, and a draft that passes the
// folder check.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/guest_runner.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools::testing {

// extension.json of a guest draft with one server and no view.
inline constexpr std::string_view kDraftExtension =
    R"({"name":"echo-kit","displayName":"Echo Kit","version":"0.1.0","description":"Echoes.","target":"workspace",)"
    R"("permissions":["files"],"categories":["developer","unknown"],)"
    R"("contributes":{"mcpServers":[{"id":"main","command":["python3","server.py"]}]}})";

inline void WriteDraftFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}

// Tar streams made by Python's tarfile (GNU format), one for each body, all
// in one run of the interpreter: each body runs with t, its open archive,
// and add(t, name, data=b"", kind=REGTYPE, mode=0o644, link="", size=None);
// a size without data writes the header only.
inline std::vector<std::string> PythonTars(const std::string& scratch,
                                           const std::vector<std::string_view>& bodies) {
  const std::string script = scratch + "/make_tar.py";
  auto out = [&](size_t i) { return scratch + "/made" + std::to_string(i) + ".tar"; };
  std::string text =
      "import io, sys, tarfile\n"
      "def add(t, name, data=b'', kind=tarfile.REGTYPE, mode=0o644, link='', size=None):\n"
      "    ti = tarfile.TarInfo(name)\n"
      "    ti.type = kind\n"
      "    ti.mode = mode\n"
      "    ti.linkname = link\n"
      "    if size is not None:\n"
      "        ti.size = size\n"
      "        t.fileobj.write(ti.tobuf(t.format, t.encoding, t.errors))\n"
      "        return\n"
      "    if kind == tarfile.REGTYPE:\n"
      "        ti.size = len(data)\n"
      "        t.addfile(ti, io.BytesIO(data))\n"
      "    else:\n"
      "        t.addfile(ti)\n";
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::filesystem::remove(out(i));
    text += "with tarfile.open(sys.argv[" + std::to_string(i + 1) +
            "], 'w', format=tarfile.GNU_FORMAT) as t:\n";
    const std::string_view body = bodies[i];
    size_t start = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string_view::npos) nl = body.size();
      if (nl > start) text += "    " + std::string(body.substr(start, nl - start)) + "\n";
      start = nl + 1;
    }
  }
  WriteDraftFile(script, text, 0600);
  std::string command = "python3 " + script;
  for (size_t i = 0; i < bodies.size(); ++i) command += " " + out(i);
  std::vector<std::string> streams;
  EXPECT_EQ(std::system(command.c_str()), 0) << text;
  for (size_t i = 0; i < bodies.size(); ++i) streams.push_back(platform::testing::ReadFile(out(i)));
  return streams;
}

// One stream as PythonTars makes them.
inline std::string PythonTar(const std::string& scratch, std::string_view body) {
  return PythonTars(scratch, {body})[0];
}

// Counts the runs of another runner.
class CountingRunner final : public GuestRunner {
 public:
  CountingRunner(std::shared_ptr<GuestRunner> inner, std::atomic<int>& runs)
      : inner_(std::move(inner)), runs_(runs) {}
  base::Result<GuestCommandResult> Run(const base::Context& ctx, const GuestCommand& cmd) override {
    ++runs_;
    return inner_->Run(ctx, cmd);
  }

 private:
  std::shared_ptr<GuestRunner> inner_;
  std::atomic<int>& runs_;
};

// A guest home in <dir>/home and a configuration directory <dir>/config.
struct DraftGuest {
  explicit DraftGuest(const std::string& dir) : dir(dir), home(dir + "/home") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dir + "/config");
    PluginDraftsEnv env;
    env.config_dir = dir + "/config";
    env.guest = std::make_shared<CountingRunner>(NewLocalGuestRunner(home), runs);
    env.ready = [this] { return ready.load(); };
    drafts = std::make_shared<PluginDrafts>(std::move(env));
  }

  std::string Submissions() const { return home + "/" + std::string(kDraftSubmissionsDir); }

  // The studio's layout: <submissions>/<folder>/submission.json and
  // files/, replaced whole.
  void Submit(const std::string& folder, const std::string& record,
              const std::map<std::string, std::string_view>& files) {
    const std::string at = Submissions() + "/" + folder;
    std::filesystem::remove_all(at);
    WriteDraftFile(at + "/submission.json", record, 0644);
    std::filesystem::create_directories(at + "/files");
    for (const auto& [rel, bytes] : files) WriteDraftFile(at + "/files/" + rel, bytes, 0644);
  }

  // From now on the guest's tar writes this stream whatever it is asked.
  void FakeTar(const std::string& stream) {
    const std::string bin = dir + "/fakebin";
    WriteDraftFile(dir + "/fake-stream.tar", stream, 0644);
    WriteDraftFile(bin + "/tar", "#!/bin/sh\nexec cat '" + dir + "/fake-stream.tar'\n", 0755);
    if (!path) {
      const char* old = std::getenv("PATH");
      path.emplace("PATH", bin + ":" + (old ? old : "/usr/bin:/bin"));
    }
  }

  std::string dir;
  std::string home;
  std::atomic<bool> ready{true};
  std::atomic<int> runs{0};
  std::shared_ptr<PluginDrafts> drafts;
  std::optional<platform::testing::ScopedEnv> path;
};

}  // namespace tolv::tools::hosttools::testing
