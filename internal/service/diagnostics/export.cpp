#include "internal/service/diagnostics/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/zip/zip.h"

namespace tolv::service::diagnostics {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

std::string_view GuestFile(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

// A JSON text as a Python string literal (JSON's string escapes are a subset
// of Python's).
std::string PythonJSON(const json::Value& v) {
  auto text = json::Write(v);
  std::string out = "json.loads(";
  json::AppendQuoted(out, text ? *text : "null");
  return out + ")";
}

// The saved safety report: only these keys are carried into a bundle.
struct SafetyCheck {
  std::string id;
  std::string title;
  std::string state;
  bool critical = false;
  std::string evidence;
  std::string remedy;
  std::string checked_at;
};

constexpr auto JsonFields(const SafetyCheck*) {
  return json::Fields(
      json::Field("id", &SafetyCheck::id), json::Field("title", &SafetyCheck::title),
      json::Field("state", &SafetyCheck::state), json::Field("critical", &SafetyCheck::critical),
      json::Field("evidence", &SafetyCheck::evidence),
      json::Field("remedy", &SafetyCheck::remedy, json::OmitEmpty),
      json::Field("checked_at", &SafetyCheck::checked_at));
}

struct SafetyReport {
  std::string policy;
  std::string created_at;
  std::vector<SafetyCheck> checks;
};

constexpr auto JsonFields(const SafetyReport*) {
  return json::Fields(json::Field("policy", &SafetyReport::policy),
                      json::Field("created_at", &SafetyReport::created_at),
                      json::Field("checks", &SafetyReport::checks));
}

// One event file, redacted and compressed.
struct CompressedFile {
  std::string deflated;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Feeds text into a raw deflate stream as it comes, so that a file's
// redacted copy is never held whole.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Feed(std::string_view data, bool finish) {
    if (!ok_) return false;
    out_.size += data.size();
    out_.crc = zip::Crc32(data, out_.crc);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char buf[65'536];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return false;
      out_.deflated.append(buf, sizeof buf - zs_.avail_out);
      if (finish ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return true;
    }
  }
  CompressedFile Take() { return std::move(out_); }

 private:
  z_stream zs_{};
  bool ok_ = false;
  CompressedFile out_;
};

// Reads at most limit bytes of the event file, re-encodes every line that
// decodes as an event with its message and source redacted again, and
// deflates the result. Lines that do not decode are left out.
base::Result<CompressedFile> CompressEventFile(const std::string& path, const std::string& name,
                                               int64_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return base::Fail(eventlog::ErrNotRegular());
  auto fd = platform::OpenPrivate(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  Deflater deflater;
  std::map<std::string, std::string, std::less<>> sources;  // raw -> redacted
  std::string pending;                                      // unfinished line
  std::string batch;                                        // encoded lines to deflate
  auto emit = [&](std::string_view line) -> bool {
    eventlog::Event ev;
    if (json::DecodeLenient(line, ev)) return true;  // not an event
    ev.message = eventlog::Redact(ev.message);
    auto it = sources.find(ev.source);
    if (it == sources.end()) it = sources.emplace(ev.source, eventlog::Redact(ev.source)).first;
    ev.source = it->second;
    auto encoded = json::Encode(ev);
    if (!encoded) return false;
    batch += *encoded;
    batch += '\n';
    if (batch.size() >= 256 * 1024) {
      if (!deflater.Feed(batch, false)) return false;
      batch.clear();
    }
    return true;
  };
  auto tooLong = [&] { return base::Error::New("diagnostic event line too long in " + name); };
  auto failed = [&] { return base::Error::New("diagnostic bundle: cannot encode " + name); };
  std::string buf(65'536, '\0');
  int64_t left = limit;
  while (left > 0) {
    ssize_t n = ::read(fd->get(), buf.data(), std::min<int64_t>(left, buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    left -= n;
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    for (;;) {
      size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(rest);
        if (pending.size() > eventlog::kMaxReadLineBytes) return base::Fail(tooLong());
        break;
      }
      std::string_view line = rest.substr(0, lf);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (line.size() > eventlog::kMaxReadLineBytes) return base::Fail(tooLong());
      if (!emit(line)) return base::Fail(failed());
      pending.clear();
      rest.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty() && !emit(pending)) return base::Fail(failed());
  if (!deflater.Feed(batch, true)) return base::Fail(failed());
  return deflater.Take();
}

// RFC 3339 in UTC with whole seconds and "Z".
std::string UTCSeconds(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

namespace {
void RedactReport(SafetyReport& report) {
  report.policy = eventlog::Redact(report.policy);
  report.created_at = eventlog::Redact(report.created_at);
  for (SafetyCheck& c : report.checks) {
    for (std::string* s : {&c.id, &c.title, &c.state, &c.evidence, &c.remedy, &c.checked_at}) {
      *s = eventlog::Redact(*s);
    }
  }
}
}  // namespace

base::Result<std::string> RedactEventLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.size() > eventlog::kMaxReadLineBytes) {
      return base::Fail(base::Error::New("diagnostic event line too long"));
    }
    eventlog::Event ev;
    if (json::DecodeLenient(line, ev)) continue;
    ev.message = eventlog::Redact(ev.message);
    ev.source = eventlog::Redact(ev.source);
    auto encoded = json::Encode(ev);
    if (!encoded) return base::Fail(encoded.error());
    out += *encoded;
    out += '\n';
  }
  return out;
}

std::string RedactSafetyReport(std::string_view text) {
  SafetyReport report;
  if (json::DecodeLenient(text, report)) return eventlog::Redact(text);
  RedactReport(report);
  auto encoded = json::EncodeIndented(report);
  return encoded ? *encoded : eventlog::Redact(text);
}

std::string GuestJournalProgram() {
  std::string program(GuestFile("diagnostic_journal.py"));
  if (!program.ends_with("\n")) program += '\n';
  return "python3 - <<'TOLV_DIAGNOSTIC_JOURNAL'\n" + program + "TOLV_DIAGNOSTIC_JOURNAL\n";
}

std::string GuestRunner() {
  json::Value rules = json::Value::array();
  for (const eventlog::RedactionRuleText& r : eventlog::RedactionRules()) {
    rules.push_back(json::Value::array({r.pattern, r.replacement, r.keep}));
  }
  std::string program(GuestFile("service_log_head.py"));
  program += "RULES = " + PythonJSON(rules) + "\n";
  program += "HOST_PATTERN = " + PythonJSON(eventlog::HostPatternText()) + "\n";
  program += "PUBLIC_FORMS = " + PythonJSON(eventlog::PublicFormsPatternText()) + "\n";
  program +=
      "PRIVATE_BLOCK_BEGIN = " + PythonJSON(std::string(eventlog::kPrivateBlockBeginPattern)) +
      "\n";
  program += GuestFile("service_log_body.py");
  return program;
}

SafetySnapshot SafetySnapshotOf(const eventlog::Store& store) {
  SafetySnapshot out;
  const std::string path = platform::DirOf(store.dir()) + "/last-safety-report.json";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    out.text = kSafetyNone;
    return out;
  }
  auto fd = platform::OpenPrivate(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    out.text = base::Is(fd.error(), base::ErrNotExist()) ? kSafetyNone : kSafetyUnavailable;
    return out;
  }
  out.text = kSafetyInvalid;
  std::string data;
  char buf[16'384];
  while (data.size() <= kSafetyReportMaxBytes) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kSafetyReportMaxBytes) return out;
  SafetyReport report;
  if (json::DecodeLenient(data, report) || report.created_at.empty() || report.checks.empty()) {
    return out;
  }
  RedactReport(report);
  auto encoded = json::EncodeIndented(report);
  if (!encoded) return out;
  out.report = std::move(*encoded);
  out.text = kSafetyIncluded;
  return out;
}

base::Error Export(const eventlog::Store& store, zip::Writer& out, const ExportInput& in) {
  if (base::Error err = store.CleanHeld()) return err;
  SafetySnapshot safety = SafetySnapshotOf(store);

  json::Value manifest = json::Value::object();
  manifest["format"] = 1;
  manifest["created_at"] = UTCSeconds(store.Now());
  manifest["app_version"] = in.app_version;
  manifest["os"] = std::string(platform::HostPlatform());
  manifest["arch"] = "amd64";
  manifest["toolchain"] = Toolchain();
  manifest["retention_days"] = eventlog::kRetentionDays;
  manifest["host_max_bytes"] = eventlog::kMaxBytes;
  manifest["guest_max_bytes"] = eventlog::kGuestMaxBytes;
  manifest["guest_collection"] = eventlog::Redact(in.guest_collection);
  manifest["safety_collection"] = safety.text;
  auto manifestText = json::Write(manifest, /*indented=*/true);
  if (!manifestText) return manifestText.error();
  if (base::Error err = out.Add("manifest.json", *manifestText)) return err;
  if (base::Error err = out.Add("README.txt", kBundleReadme)) return err;
  if (safety.report) {
    if (base::Error err = out.Add("safety/latest-report.json", *safety.report)) return err;
  }

  auto files = store.EventFileNamesHeld();
  if (!files) return files.error();
  // Files are redacted and compressed on a few worker threads while their
  // entries are written in order here; at most `window` files are in flight.
  const int64_t limit = store.file_bytes() + static_cast<int64_t>(eventlog::kMaxReadLineBytes);
  const size_t window = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::deque<std::future<base::Result<CompressedFile>>> inflight;
  size_t next = 0;
  base::Error failure;
  auto start = [&](const std::string& name) {
    inflight.push_back(std::async(std::launch::async, [path = store.dir() + "/" + name, name,
                                                       limit] {
      try {
        return CompressEventFile(path, name, limit);
      } catch (const std::exception& e) {
        return base::Result<CompressedFile>(
            base::Fail(base::Error::New(std::string("diagnostic bundle: ") + e.what())));
      }
    }));
  };
  for (size_t i = 0; i < files->size(); ++i) {
    while (next < files->size() && inflight.size() < window) start((*files)[next++]);
    auto done = inflight.front().get();
    inflight.pop_front();
    if (failure) continue;  // drain the rest before returning
    if (!done) {
      failure = done.error();
      next = files->size();  // start nothing more
      continue;
    }
    failure = out.AddDeflated("logs/" + (*files)[i], done->deflated, done->size, done->crc);
    if (failure) next = files->size();
  }
  while (!inflight.empty()) {
    inflight.front().wait();
    inflight.pop_front();
  }
  if (failure) return failure;

  if (in.guest_lines) {
    if (base::Error err = out.Add("guest/services.log", eventlog::Redact(*in.guest_lines)))
      return err;
  }
  return out.Close();
}

}  // namespace tolv::service::diagnostics
