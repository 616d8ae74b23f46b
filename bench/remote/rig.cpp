// Runs the throw-away OpenSSH server of the test fixtures for
// bench/remote/run.sh, which cannot start one by itself:
//
//   remote_rig INFO-FILE
//
// writes one JSON object to INFO-FILE once sshd answers (its port, the user,
// the user key, the host's public key and two free loopback ports for the
// script's own forwards), then waits for SIGTERM or SIGINT and stops
// everything. It also ends when its parent dies, and after an hour at most,
// so a broken run never leaves an sshd behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/web/socket.h"
#include "tests/fixtures/sshd_fixture.h"

namespace {

int FreePort() {
  auto l = tolv::web::Listener::Listen("127.0.0.1:0");
  if (!l) return 0;
  return (*l)->port();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_rig INFO-FILE\n");
    return 2;
  }
  sigset_t wait_for;
  sigemptyset(&wait_for);
  sigaddset(&wait_for, SIGTERM);
  sigaddset(&wait_for, SIGINT);
  sigaddset(&wait_for, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &wait_for, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;

  tolv::testing::SshdFixture::Options options;
  options.agent = false;
  auto sshd = tolv::testing::SshdFixture::Start(options);
  if (!sshd) {
    std::fprintf(stderr, "remote_rig: %s\n", sshd.error().message().c_str());
    return 1;
  }
  const auto& s = **sshd;
  nlohmann::json info = {{"port", s.port()},
                         {"user", s.user()},
                         {"user_key", s.user_key()},
                         {"host_key_pub", s.host_key() + ".pub"},
                         {"free_ports", {FreePort(), FreePort()}}};
  const std::string tmp = std::string(argv[1]) + ".tmp";
  std::ofstream(tmp) << info.dump() << "\n";
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "remote_rig: cannot write %s\n", argv[1]);
    return 1;
  }
  timespec limit{3600, 0};
  (void)sigtimedwait(&wait_for, nullptr, &limit);
  return 0;
}
