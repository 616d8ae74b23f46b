/*
 * Answers questions about a pid from /proc text and a few system calls: which process it names,
 * when that process began, whether it still runs and which login it belongs to. File reads share
 * one helper that keeps the errno, so a vanished process reaches callers as a not-exist error. The
 * start time and the state both come from the same stat line, cut after the command name and then
 * split by index. Nothing is cached, so two calls with one pid can see different processes.
 */
#include "internal/foundation/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "internal/foundation/platform/fd.h"

namespace tolv::platform {
namespace {

std::string ProcPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

base::Result<std::string> ReadSmallFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::PathErr("open", path, errno));
  UniqueFd fd(raw);
  std::string out;
  char buf[1024];
  for (;;) {
    // Files under /proc report no useful size, so the text is gathered until read returns 0.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A process that ended after the open reads as ESRCH.
      int code = errno == ESRCH ? ENOENT : errno;
      return base::Fail(base::PathErr("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk is appended: exactly 65536 bytes still pass, one more fails with
    // EFBIG.
    if (out.size() > 64 * 1024) return base::Fail(base::PathErr("read", path, EFBIG));
  }
  return out;
}

// The text after the command name's closing parenthesis, starting at the
// state field (field 3).
base::Result<std::string_view> FieldsAfterComm(std::string_view stat) {
  size_t close = stat.rfind(')');
  // npos is larger than any index, so the second test rejects a line with no '(' as well as one
  // whose first '(' follows the last ')'.
  if (close == std::string_view::npos || stat.find('(') > close) {
    return base::Fail("malformed process status: no command name");
  }
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

// Index counts from 0, and a run of blanks separates only once: in "S 1  7" index 2 gives "7". The
// result is never empty and points into the caller's text, which must outlive it.
base::Result<std::string_view> Field(std::string_view fields, int index) {
  for (int i = 0;; ++i) {
    while (!fields.empty() && (fields.front() == ' ' || fields.front() == '\n')) {
      fields.remove_prefix(1);
    }
    size_t end = fields.find_first_of(" \n");
    std::string_view f = fields.substr(0, end);
    if (f.empty()) return base::Fail("malformed process status: too few fields");
    if (i == index) return f;
    // Reached only when the text's last field was not the one asked for; a last field without a
    // newline has already been returned above.
    if (end == std::string_view::npos)
      return base::Fail("malformed process status: too few fields");
    fields.remove_prefix(end);
  }
}

base::Result<char> ProcessState(int pid) {
  auto stat = ReadSmallFile(ProcPath(pid, "stat"));
  if (!stat) return base::Fail(stat.error());
  auto fields = FieldsAfterComm(*stat);
  if (!fields) return base::Fail(fields.error());
  auto state = Field(*fields, 0);
  if (!state) return base::Fail(state.error());
  // Copies the character out, since the views point into stat, which dies here.
  return state->front();
}

}  // namespace

base::Result<uint64_t> ParseStatStartTime(std::string_view stat) {
  auto fields = FieldsAfterComm(stat);
  if (!fields) return base::Fail(fields.error());
  // Field 22 is the 20th after the command name (state is field 3).
  auto field = Field(*fields, 22 - 3);
  if (!field) return base::Fail(field.error());
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field->data(), field->data() + field->size(), v);
  // Both tests are needed: "-1" or a value beyond 64 bits sets ec, while "12x" parses as 12 and
  // shows only in ptr stopping early.
  if (ec != std::errc() || ptr != field->data() + field->size()) {
    return base::Fail("malformed process status: bad start time");
  }
  return v;
}

base::Result<uint64_t> ProcessStartToken(int pid) {
  // Gives the same kind of error as a missing process, without touching /proc.
  if (pid <= 0) return base::Fail(base::PathErr("open", ProcPath(pid, "stat"), ENOENT));
  auto stat = ReadSmallFile(ProcPath(pid, "stat"));
  if (!stat) return base::Fail(stat.error());
  auto token = ParseStatStartTime(*stat);
  if (!token) return base::Fail(base::Wrap(token.error(), ProcPath(pid, "stat")));
  return token;
}

base::Result<uint64_t> ParseBootTime(std::string_view proc_stat) {
  size_t at = 0;
  while (at < proc_stat.size()) {
    size_t end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    std::string_view line = proc_stat.substr(at, end - at);
    // After a last line without a newline this lies past the end, which stops the loop.
    at = end + 1;
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // A btime line that does not parse ends the search with an error; later lines are not tried.
    if (line.empty() || ec != std::errc() || ptr != line.data() + line.size()) break;
    return v;
  }
  return base::Fail("malformed system status: no boot time");
}

uint64_t StartedNanoseconds(uint64_t boot_seconds, uint64_t ticks, uint64_t ticks_per_second) {
  constexpr uint64_t kNano = 1'000'000'000;
  // ticks * 10^9 / hz split into whole seconds and the remainder, so that
  // the product never exceeds hz * 10^9.
  const uint64_t whole = ticks / ticks_per_second;
  const uint64_t rest = ticks % ticks_per_second;
  // With boot 10, 250 ticks and a rate of 100, whole is 2 and rest is 50, giving 10 s + 2 s +
  // 500,000,000 ns = 12,500,000,000.
  return boot_seconds * kNano + whole * kNano + rest * kNano / ticks_per_second;
}

base::Result<std::string> ProcessStarted(int pid) {
  auto ticks = ProcessStartToken(pid);
  if (!ticks) return base::Fail(ticks.error());
  auto stat = ReadSmallFile("/proc/stat");
  if (!stat) return base::Fail(stat.error());
  auto boot = ParseBootTime(*stat);
  if (!boot) return base::Fail(boot.error());
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Keeps a zero divisor out of StartedNanoseconds. sysconf can return -1 and leave errno alone,
  // so EINVAL replaces a zero code.
  if (hz <= 0) return base::Fail(base::SysErr("sysconf CLK_TCK", errno ? errno : EINVAL));
  return std::to_string(StartedNanoseconds(*boot, *ticks, static_cast<uint64_t>(hz)));
}

bool ProcessAlive(int pid) {
  // To kill, 0 and negative numbers address process groups, so they must not reach it.
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // kill also succeeds on a zombie, so only the state letter can tell an ended process from a
  // running one.
  auto state = ProcessState(pid);
  if (!state) {
    // Gone between the two looks, or /proc unreadable: trust kill.
    return !base::Is(state.error(), base::ErrNotExist());
  }
  return *state != 'Z' && *state != 'X' && *state != 'x';
}

base::Result<int64_t> LoginSessionID(int pid) {
  // getsid would take 0 to mean the calling process.
  if (pid <= 0) return base::Fail(base::SysErr("getsid", ESRCH));
  constexpr int64_t kUnset = 4294967295;
  auto text = ReadSmallFile(ProcPath(pid, "sessionid"));
  if (text) {
    std::string_view s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    int64_t id = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    // The unset value is positive in 64 bits, so id >= 0 alone would let it through. Any
    // unreadable or odd text falls to the getsid check below, which serves only to prove that the
    // process exists.
    if (ec == std::errc() && ptr == s.data() + s.size() && id != kUnset && id >= 0) return id;
  }
  // No audit session: unknown, as long as the process exists.
  if (::getsid(pid) < 0) return base::Fail(base::SysErr("getsid", errno));
  return int64_t{0};
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathErr("readlink", "/proc/self/exe", errno));
  // readlink cuts a long path without an error, so a full buffer counts as too long; 4095 bytes is
  // the longest path accepted.
  if (static_cast<size_t>(n) >= buf.size()) {
    return base::Fail(base::PathErr("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace tolv::platform
