#include "internal/network/safety/host_isolation.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::network::safety {

namespace {

using nlohmann::json;

constexpr std::string_view kBadPath = "宿主机隔离探针路径无效";
constexpr std::string_view kUnavailable = "宿主机 6 项硬隔离探针不可用";
constexpr std::string_view kNotPassed = "宿主机 6 项硬隔离探针未通过";
constexpr std::string_view kEmptyOrLarge = "宿主机隔离探针返回为空或过大";
constexpr std::string_view kBadJSON = "宿主机隔离探针返回无效 JSON";
constexpr size_t kReplyLimit = 65536;
constexpr auto kProbeLimit = std::chrono::seconds(10);
constexpr int kMinimumChecks = 6;

// The status word: trimmed, lower case.
std::string Word(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

bool GreenWord(const std::string& w) {
  return w == "ok" || w == "pass" || w == "passed" || w == "green";
}

// The reply's optional fields of one type; false when a present key has
// another type.
struct Reader {
  const json& j;
  bool ok = true;
  std::optional<bool> Bool(const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (!it->is_boolean()) return ok = false, std::nullopt;
    return it->get<bool>();
  }
  std::optional<int64_t> Int(const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (!it->is_number_integer()) return ok = false, std::nullopt;
    return it->get<int64_t>();
  }
  std::string Text(const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return ok = false, std::string();
    return it->get<std::string>();
  }
  // The first non-empty text of the keys.
  std::string First(std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (std::string v = Text(k); !v.empty()) return v;
    return {};
  }
};

HostIsolationResult Failed(std::string_view text, HostIsolationReport report = {}) {
  report.error = std::string(text);
  return {std::move(report), base::Error::New(std::string(text))};
}

std::string Stamp(const std::function<std::chrono::system_clock::time_point()>& now) {
  return base::FormatRFC3339Nano(now ? now() : std::chrono::system_clock::now());
}

// Keeps the first limit+1 bytes of the program's output and drops the rest
// as it comes.
struct CappedOutput {
  std::mutex mu;
  std::string text;
};

ProbeOutput RunProgram(const base::Context& ctx, const std::string& path) {
  auto captured = std::make_shared<CappedOutput>();
  proc::Command cmd;
  cmd.name = path;
  cmd.args = {"--json"};
  cmd.out = proc::Sink::To([captured](std::string_view data) {
    std::lock_guard lock(captured->mu);
    const size_t room = kReplyLimit + 1 - std::min(captured->text.size(), kReplyLimit + 1);
    captured->text.append(data.substr(0, room));
  });
  cmd.wait_delay = std::chrono::seconds(1);
  base::Result<std::unique_ptr<proc::Child>> child = proc::Start(ctx, std::move(cmd));
  if (!child) return {"", child.error()};
  base::Error err = (*child)->Wait();
  (void)(*child)->Kill();  // what it left in its group goes too
  std::lock_guard lock(captured->mu);
  return {captured->text, err};
}

}  // namespace

base::Result<std::string> HostIsolationProbePath() {
  const char* env = std::getenv("TOLV_MANAGED_PROBE_PATH");
  std::string path(base::TrimSpace(env != nullptr ? env : ""));
  if (path.empty()) path = std::string(kDefaultIsolationProbe);
  if (path.front() != '/' || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return base::Fail(std::string(kBadPath));
  return path;
}

HostIsolationResult ParseHostIsolationReport(std::string_view output) {
  const std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty() || trimmed.size() > kReplyLimit)
    return {{}, base::Error::New(std::string(kEmptyOrLarge))};
  const json j = json::parse(trimmed, nullptr, false);
  if (!j.is_object()) return {{}, base::Error::New(std::string(kBadJSON))};
  Reader r{j};
  HostIsolationReport rep;
  const std::optional<bool> ok = r.Bool("ok");
  const std::optional<bool> all_green = r.Bool("all_green");
  const std::string status = r.Text("status");
  std::optional<int64_t> passed = r.Int("passed_count");
  if (!passed) passed = r.Int("passed");
  std::optional<int64_t> total = r.Int("total_count");
  if (!total) total = r.Int("total");
  rep.error = r.Text("error");
  const std::string at = r.First({"verified_at", "checked_at"});
  int64_t counted = 0;
  auto checks = j.find("checks");
  if (checks != j.end() && !checks->is_array() && !checks->is_null()) r.ok = false;
  if (checks != j.end() && checks->is_array()) {
    for (const json& e : *checks) {
      if (!e.is_object()) {
        r.ok = false;
        break;
      }
      Reader c{e};
      std::string word = Word(c.Text("status"));
      if (word.empty()) word = Word(c.Text("state"));
      const bool pass = c.Bool("passed").value_or(false) || c.Bool("ok").value_or(false) ||
                        GreenWord(word);
      HostIsolationCheck check;
      check.id = c.First({"id", "key"});
      check.name = c.First({"name", "title"});
      check.detail = c.First({"detail", "evidence", "message"});
      check.status = pass ? "passed" : (word.empty() ? "failed" : word);
      if (pass) ++counted;
      if (!c.ok) r.ok = false;
      rep.checks.push_back(std::move(check));
    }
  }
  if (!r.ok) return {{}, base::Error::New(std::string(kBadJSON))};
  if (!at.empty())
    if (base::Result<std::chrono::system_clock::time_point> t = base::ParseRFC3339(at))
      rep.verified_at = base::FormatRFC3339Nano(*t);
  rep.total_count = total.value_or(static_cast<int64_t>(rep.checks.size()));
  rep.passed_count = passed.value_or(counted);
  rep.all_green = rep.total_count >= kMinimumChecks && rep.passed_count == rep.total_count &&
                  (rep.checks.empty() || counted >= static_cast<int64_t>(rep.checks.size())) &&
                  all_green.value_or(true) && ok.value_or(true) &&
                  (base::TrimSpace(status).empty() || GreenWord(Word(status)));
  return {std::move(rep), {}};
}

HostIsolationResult ProbeHostIsolation(const base::Context& ctx, const HostIsolationRunner& runner,
                                       const std::function<std::chrono::system_clock::time_point()>& now) {
  // 1.
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  // 2.
  ProbeOutput ran;
  if (runner) {
    ran = runner(limited);
  } else {
    base::Result<std::string> path = HostIsolationProbePath();
    if (!path) {
      cancel();
      HostIsolationReport r;
      r.verified_at = Stamp(now);
      return Failed(path.error().message(), std::move(r));
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      cancel();
      HostIsolationReport r;
      r.verified_at = Stamp(now);
      return Failed(kUnavailable, std::move(r));
    }
    ran = RunProgram(limited, *path);
  }
  cancel();
  // 3.
  HostIsolationResult parsed = ParseHostIsolationReport(ran.out);
  if (parsed.report.verified_at.empty()) parsed.report.verified_at = Stamp(now);
  // 4.
  if (ran.err) {
    if (!parsed.err && !parsed.report.error.empty()) {
      base::Error e = base::Error::New(parsed.report.error);
      return {std::move(parsed.report), e};
    }
    parsed.report.all_green = false;
    return Failed(kNotPassed, std::move(parsed.report));
  }
  // 5.
  if (parsed.err) {
    HostIsolationReport r;
    r.verified_at = parsed.report.verified_at;
    r.error = parsed.err.message();
    return {std::move(r), parsed.err};
  }
  // 6.
  if (parsed.report.all_green) return parsed;
  // 7.
  const std::string text = "宿主机隔离检查未全部通过 (" + std::to_string(parsed.report.passed_count) +
                           "/" + std::to_string(parsed.report.total_count) + ")";
  return Failed(text, std::move(parsed.report));
}

}  // namespace tolv::network::safety
