#include "internal/vm/drivers/wsl2/hostquery.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <regex>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using base::QuoteBackquoted;

struct CommandLineEntry {
  std::string command_line;
};
constexpr auto JsonFields(const CommandLineEntry*) {
  return json::Fields(json::Field("CommandLine", &CommandLineEntry::command_line));
}

const std::regex& VMIDPattern() {
  static const std::regex re(R"(--vm-id\s\{(.{36})\})");
  return re;
}

bool SafeProgramName(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

base::Result<std::string> RunCombined(const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.name = program;
  cmd.args = args;
  cmd.err = proc::Sink::SameAsStdout();
  auto r = proc::Run(ctx, cmd);
  if (!r) return base::Fail(r.error());
  return r->out;
}

}  // namespace

base::Result<std::vector<std::string>> GetProcessCommandLine(const base::Context& ctx, const HostQueries& q,
                                                             const std::string& program) {
  if (!SafeProgramName(program)) {
    return base::Fail("program name " + QuoteBackquoted(program) + " is not a plain file name");
  }
  std::string filter = "Get-CimInstance Win32_Process -Filter \"name = '" + program +
                       "'\" | Select CommandLine | ConvertTo-Json";
  std::vector<std::string> args = {"-nologo", "-noprofile", filter};
  auto out = q.run ? q.run(ctx, "powershell.exe", args) : RunCombined(ctx, "powershell.exe", args);
  if (!out) return base::Fail(out.error());
  std::vector<CommandLineEntry> entries;
  if (base::Error e = json::DecodeLenient(*out, entries)) {
    return base::Fail(base::WithCause("failed to unmarshal " + QuoteBackquoted(*out) +
                                          " as []wsl2.CommandLineJSON: " + e.message(),
                                      e));
  }
  std::vector<std::string> lines;
  for (auto& e : entries) lines.push_back(std::move(e.command_line));
  return lines;
}

base::Result<std::string> GetDistroID(const HostQueries& q, const std::string& distro) {
  auto names = q.registry->SubKeyNames(platform::RegistryRoot::kCurrentUser, kLxssKey);
  if (!names) {
    if (base::Is(names.error(), platform::ErrNoRegistry())) {
      return base::Fail(base::WithCause(std::string("failed to open Lxss key (") + kLxssKey + "): " +
                                            names.error().message(),
                                        names.error()));
    }
    return base::Fail(base::WithCause(std::string("failed to read subkey names for ") + kLxssKey + ": " +
                                          names.error().message(),
                                      names.error()));
  }
  for (const auto& sub : *names) {
    auto v = q.registry->StringValue(platform::RegistryRoot::kCurrentUser, std::string(kLxssKey) + "\\" + sub,
                                     "DistributionName");
    if (!v) {
      return base::Fail(base::WithCause("failed to read 'DistributionName' value for subkey " + QuoteBackquoted(sub) +
                                            " of " + QuoteBackquoted(kLxssKey) + ": " + v.error().message(),
                                        v.error()));
    }
    if (*v == distro) return sub;
  }
  return base::Fail("failed to find matching DistroID for " + QuoteBackquoted(distro));
}

base::Result<std::string> GetInstanceVMID(const base::Context& ctx, const HostQueries& q, const std::string& distro) {
  auto id = GetDistroID(q, distro);
  if (!id) return base::Fail(id.error());
  auto lines = GetProcessCommandLine(ctx, q, "wslhost.exe");
  if (!lines) return base::Fail(lines.error());
  for (const auto& line : *lines) {
    if (line.find(*id) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, VMIDPattern())) return m[1].str();
  }
  return base::Fail("failed to find VM ID for instance " + QuoteBackquoted(distro));
}

base::Result<uint32_t> GetRandomFreeVSockPort(const HostQueries& q, uint32_t lowest, uint32_t highest) {
  auto names = q.registry->SubKeyNames(platform::RegistryRoot::kLocalMachine, kGuestCommunicationServicesKey);
  if (!names) {
    return base::Fail(base::WithCause(std::string("failed to open GuestCommunicationServices key (") +
                                          kGuestCommunicationServicesKey + "): " + names.error().message(),
                                      names.error()));
  }
  static const std::string kTemplate = "-facb-11e6-bd58-64006a7986d3";
  std::vector<uint64_t> used;
  for (const auto& name : *names) {
    std::string lower = base::AsciiLower(name);
    auto pos = lower.find(kTemplate);
    if (pos == std::string::npos || lower.find(kTemplate, pos + 1) != std::string::npos) continue;
    std::string head = name.substr(0, pos);
    uint64_t v = 0;
    bool ok = !head.empty() && head.size() <= 16;
    for (char c : head) {
      int d = base::HexDigitValue(c);
      if (d < 0) {
        ok = false;
        break;
      }
      v = v * 16 + static_cast<uint64_t>(d);
    }
    if (!ok) return base::Fail("failed convert " + QuoteBackquoted(head) + " to int: invalid syntax");
    used.push_back(v);
  }
  std::sort(used.begin(), used.end());
  // (first index, offset) pairs: candidate d maps to d + offset of the last
  // pair whose first index is not above d.
  std::vector<std::pair<uint64_t, uint64_t>> seg = {{0, lowest}};
  for (size_t i = 0; i < used.size(); ++i) {
    if (used[i] == seg.back().first + seg.back().second) {
      ++seg.back().second;
    } else {
      seg.push_back({used[i] - lowest - i, lowest + i + 1});
    }
  }
  const uint64_t span = static_cast<uint64_t>(highest) - lowest;
  if (used.size() > span) return base::Fail("no free vsock port between " + std::to_string(lowest) + " and " +
                                            std::to_string(highest));
  const uint64_t n = span - used.size();
  uint64_t d;
  if (q.random) {
    d = q.random(n);
  } else {
    // One source for the process; every new driver draws from it.
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    d = std::uniform_int_distribution<uint64_t>(0, n)(rng);
  }
  auto it = std::upper_bound(seg.begin(), seg.end(), d,
                             [](uint64_t v, const std::pair<uint64_t, uint64_t>& p) { return v < p.first; });
  --it;
  return static_cast<uint32_t>(d + it->second);
}

}  // namespace tolv::vm::drivers::wsl2
