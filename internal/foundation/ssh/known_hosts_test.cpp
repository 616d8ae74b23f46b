/*
 * Feeds known_hosts text through string streams to FindKnownHost and checks the key that comes
 * back, using two different keys so that the result shows which line supplied it.
 */
#include "internal/foundation/ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/foundation/base/base64.h"

namespace tolv::ssh {
namespace {

const char kKeyA[] = "AAAAC3NzaC1lZDI1NTE5AAAAIBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const char kKeyB[] = "AAAAC3NzaC1lZDI1NTE5AAAAICCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

std::string Blob(const char* b64) { return *base::Base64Decode(b64, base::Base64Alphabet::Std); }

TEST(KnownHosts, PlainAndHashedEntriesMatchExactly) {
  std::string hashed = HashKnownHost("192.168.5.15", "0123456789abcdefghij");
  std::string text = std::string("# a comment\n") + "@cert-authority 192.168.5.15 ssh-ed25519 " + kKeyB + "\n" +
                     "other.host,[192.168.5.15]:2222 ssh-ed25519 " + kKeyB + " port key\n" + hashed +
                     " ssh-ed25519 " + kKeyA + "\n";
  // The last three hosts have to miss: a prefix of a listed address, a port 22 form that is not
  // reduced to the bare name, and a wildcard taken literally.
  struct Case {
    const char* host;
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.5.15", Blob(kKeyA)},
      {"[192.168.5.15]:2222", Blob(kKeyB)},
      {"other.host", Blob(kKeyB)},
      {"192.168.5.1", std::nullopt},
      {"[192.168.5.15]:22", std::nullopt},
      {"*.host", std::nullopt},
  };
  for (const Case& c : cases) {
    std::istringstream in(text);
    EXPECT_EQ(FindKnownHost(in, c.host), c.want) << c.host;
  }
}

TEST(KnownHosts, BadLinesAreReportedAndSkippedAndLongLinesEndTheScan) {
  std::vector<std::string> bad;
  std::string text = std::string("broken-line\n") + "host ssh-ed25519 !!notbase64!!\n" + "host ssh-ed25519 " + kKeyA +
                     "\n";
  std::istringstream in(text);
  auto key = FindKnownHost(in, "host", [&](std::string_view line) { bad.emplace_back(line); });
  EXPECT_EQ(key, Blob(kKeyA));
  EXPECT_EQ(bad, (std::vector<std::string>{"broken-line", "host ssh-ed25519 !!notbase64!!"}));

  // Ten characters over the limit, so the valid line after it is never reached.
  std::string long_text = std::string(kMaxKnownHostsLine + 10, 'x') + "\nhost ssh-ed25519 " + kKeyA + "\n";
  std::istringstream long_in(long_text);
  EXPECT_EQ(FindKnownHost(long_in, "host"), std::nullopt);
}

}  // namespace
}  // namespace tolv::ssh
