// A second process of the credential store for the tests:
//
//   credential_store_tool DATA_ROOT KEY_FILE hold
//       takes the credential lock, prints "held", keeps it until standard
//       input ends;
//   credential_store_tool DATA_ROOT KEY_FILE hold-refresh
//       the same with the refresh lock;
//   credential_store_tool DATA_ROOT KEY_FILE commit N
//       stores N new cloud-workspace sessions, printing each generation;
//   credential_store_tool DATA_ROOT KEY_FILE commit-loop
//       prints "looping", then stores new sessions (large ones, alternating
//       kinds) until killed, printing each generation;
//   credential_store_tool DATA_ROOT KEY_FILE fetch
//       prints "ready", waits for one line on standard input, then fetches
//       the workspace record for the stored session (refreshing as the shell
//       does, trusting the system store) and prints one JSON line
//       {"ok": true, "workspace_id"} or {"ok": false, "error", "session_ended"}.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/web/client.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/workspace_record.h"

namespace {

void WaitForEndOfInput() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

void WaitForLine() {
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolv;
  using namespace tolv::shell;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATA_ROOT KEY_FILE MODE [N]\n", argv[0]);
    return 2;
  }
  CredentialStore store(CredentialStore::Options{
      .data_root = argv[1],
      .protector = std::make_shared<platform::DataProtector>(
          platform::DataProtector::Options{.keyring = nullptr, .key_file = argv[2]}),
  });
  const std::string mode = argv[3];
  if (mode == "hold") {
    auto r = store.Update([](SecretBundle&) -> TextResult<bool> {
      Say("held");
      WaitForEndOfInput();
      return false;
    });
    if (!r) Say("error " + r.error());
    return r ? 0 : 1;
  }
  if (mode == "hold-refresh") {
    auto hold = store.LockRefresh();
    if (!hold) {
      Say("error " + hold.error());
      return 1;
    }
    Say("held");
    WaitForEndOfInput();
    return 0;
  }
  if (mode == "commit" && argc == 5) {
    const long n = std::strtol(argv[4], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      CloudWorkspaceSession s;
      s.workspace_id = "ws";
      s.refresh_token = "rt-" + std::to_string(::getpid()) + "-" + std::to_string(i);
      auto stored = StoreCloudSession(store, s);
      if (!stored) {
        Say("error " + stored.error());
        return 1;
      }
      Say(std::to_string(stored->session_generation));
    }
    return 0;
  }
  if (mode == "fetch") {
    web::Client http{web::ClientOptions{.transport = std::make_shared<web::Transport>()}};
    CloudSessionEnv env;
    env.http = &http;
    env.store = &store;
    Say("ready");
    WaitForLine();
    auto fetched = FetchWorkspaceRecord(env);
    nlohmann::ordered_json out;
    out["ok"] = fetched.has_value();
    if (fetched) {
      out["workspace_id"] = fetched->session.workspace_id;
    } else {
      out["error"] = fetched.error().message;
      out["session_ended"] = fetched.error().session_ended;
    }
    Say(out.dump());
    return 0;
  }
  if (mode == "commit-loop") {
    // Large enough that a write takes a while, so kills land mid-write.
    const std::string pem(256 * 1024, 'k');
    Say("looping");
    for (uint64_t i = 0;; ++i) {
      uint64_t generation = 0;
      if (i % 2 == 0) {
        CloudWorkspaceSession s;
        s.workspace_id = "ws";
        s.access_token = "at-" + std::to_string(i);
        s.ssh_private_key_pem = pem;
        auto stored = StoreCloudSession(store, s);
        if (!stored) return 1;
        generation = stored->session_generation;
      } else {
        auto stored = StoreAccountSession(store, AccountSession{.email = "e" + std::to_string(i)});
        if (!stored) return 1;
        generation = stored->session_generation;
      }
      Say(std::to_string(generation));
    }
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
