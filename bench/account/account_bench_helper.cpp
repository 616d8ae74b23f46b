// The helper of bench/service/account.sh.
//
//   account_bench_helper fill PROFILE PASSWORD COUNT|limit
//     creates the account of PROFILE when it has none (user "bench"), unlocks
//     it and replaces its vault with COUNT entries, or with as many as fit
//     under the plaintext limit ("limit"). Prints the entry count and the
//     plaintext size.
//   account_bench_helper replace DIR BYTES ROUNDS
//     times ROUNDS durable private-file replaces of a BYTES-byte file in DIR
//     (write, fsync, rename, folder fsync) and prints the median in ns.
//
// The service must not run on PROFILE while it fills.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"

namespace {

using namespace tolv;

int Fail(const std::string& what) {
  std::fprintf(stderr, "account_bench_helper: %s\n", what.c_str());
  return 1;
}

tolv::accounts::workbenchaccount::VaultEntry Entry(size_t i, size_t password_size) {
  tolv::accounts::workbenchaccount::VaultEntry e;
  e.id = std::to_string(i);
  while (e.id.size() < 32) e.id.insert(e.id.begin(), '0');
  e.origin = "https://site-" + std::to_string(i) + ".example";
  e.username = "user" + std::to_string(i) + "@example.com";
  e.password = std::string(password_size, 'p');
  e.updated = "2026-01-01T00:00:00Z";
  return e;
}

int Fill(const std::string& profile, const std::string& password, const std::string& count) {
  auto loaded = tolv::accounts::workbenchaccount::LocalAccount::Load(profile);
  if (!loaded) return Fail("load: " + loaded.error().message());
  auto& acct = *loaded;
  if (!acct->Exists()) {
    auto created = acct->CreateAccount("bench", password, "");
    if (!created) return Fail("create: " + created.error().message());
  } else if (base::Error err = acct->Unlock(password)) {
    return Fail("unlock: " + err.message());
  }
  const bool limit = count == "limit";
  const size_t wanted = limit ? 0 : std::strtoull(count.c_str(), nullptr, 10);
  size_t entries = 0, plaintext = 0;
  base::Error err =
      acct->WithVault(base::Context::Background(), true, [&](tolv::accounts::workbenchaccount::VaultData& data) {
        data.entries.clear();
        data.blocked.clear();
        if (!limit) {
          for (size_t i = 0; i < wanted; ++i) data.entries.push_back(Entry(i, 24));
        } else {
          // Entries of about 1 KiB up to the limit, then one at a time back
          // under it.
          const size_t each = json::Encode(Entry(1000000, 900))->size() + 1;
          for (size_t i = 0; i < tolv::accounts::workbenchaccount::kMaxVaultPlaintext / each + 1; ++i)
            data.entries.push_back(Entry(i, 900));
          while (!data.entries.empty() && json::Encode(data)->size() > tolv::accounts::workbenchaccount::kMaxVaultPlaintext)
            data.entries.pop_back();
        }
        entries = data.entries.size();
        plaintext = json::Encode(data)->size();
        return base::Error();
      });
  if (err) return Fail("vault: " + err.message());
  std::printf("%zu %zu\n", entries, plaintext);
  return 0;
}

int Replace(const std::string& dir, size_t bytes, int rounds) {
  const std::string text(bytes, 'x');
  std::vector<int64_t> ns;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (base::Error err = platform::WritePrivateFile(dir + "/replace-bench.json", text))
      return Fail("write: " + err.message());
    ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  std::sort(ns.begin(), ns.end());
  std::printf("%lld\n", static_cast<long long>(ns[ns.size() / 2]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "fill") return Fill(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "replace") {
    return Replace(args[1], std::strtoull(args[2].c_str(), nullptr, 10),
                   std::max(1, std::atoi(args[3].c_str())));
  }
  std::fprintf(stderr,
               "usage: account_bench_helper fill PROFILE PASSWORD COUNT|limit\n"
               "       account_bench_helper replace DIR BYTES ROUNDS\n");
  return 2;
}
