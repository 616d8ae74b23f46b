// Helpers for the sidecar tests: a temporary folder with the fake client
// copied in as `tolv-client`, its script and its log of command lines.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "shell/src/sidecar/sidecar.h"
#include "tests/support/paths.h"

namespace tolv::shell::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True once pid is gone or only a zombie waiting for its reaper.
inline bool ProcessGone(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls cond for up to `limit`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A loopback port where nothing listens (bound once, then closed).
inline int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class FakeClientTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = Path("bin");
    std::filesystem::create_directories(bin_);
    Install(bin_);
    script_ = Path("script");
    log_ = Path("log");
    Script("");
    ::setenv("FAKE_TOLV_CLIENT_SCRIPT", script_.c_str(), 1);
    ::setenv("FAKE_TOLV_CLIENT_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_TOLV_CLIENT_SCRIPT");
    ::unsetenv("FAKE_TOLV_CLIENT_LOG");
    TempDirTest::TearDown();
  }

  // Copies the fake in as dir/tolv-client.
  static void Install(const std::string& dir) {
    std::filesystem::copy_file(FAKE_TOLV_CLIENT_PATH, dir + "/tolv-client",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void Script(const std::string& text) { std::ofstream(script_, std::ios::trunc) << text; }
  // The command lines the fake saw, one object each.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(Slurp(log_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  int PidIn(const std::string& file) const {
    std::string s = Slurp(file);
    return s.empty() ? 0 : std::stoi(s);
  }
  ClientSearch SearchIn(const std::string& dir) const {
    ClientSearch s;
    s.resource_dir = dir;
    return s;
  }
  std::string Executable() const { return bin_ + "/tolv-client"; }

  std::string bin_, script_, log_;
};

}  // namespace tolv::shell::testing
