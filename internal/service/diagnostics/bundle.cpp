#include "internal/service/diagnostics/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "internal/service/diagnostics/export.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/version/version.h"
#include "internal/foundation/zip/zip.h"

namespace tolv::service::diagnostics {
namespace {

constexpr int64_t kMax = kBundleMaxBytes;

base::Error Text(std::string_view text) { return base::Error::New(std::string(text)); }

// A slash-separated path with ".", ".." and repeated slashes resolved, as a
// relative path ("" stays "."); ".." above the start is kept.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  bool rooted = !p.empty() && p.front() == '/';
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The name an input entry is taken under, or none when it is outside what
// a bundle holds.
std::optional<std::string> TakenName(const std::string& name) {
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return {};
  if (name.empty() || name.back() == '/') return {};  // a folder
  if (name == "manifest.json" || name == "README.txt" || name == "guest/services.log" ||
      name == "safety/latest-report.json") {
    return name;
  }
  if (!name.starts_with("logs/") || !name.ends_with(".jsonl")) return {};
  std::string clean = CleanPath(name);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos || clean.substr(0, slash) != "logs") return {};
  return clean;
}

// The data an entry is written with: texts from outside are redacted.
base::Result<std::string> Sanitised(const std::string& name, std::string data) {
  if (name.starts_with("logs/")) return RedactEventLines(data);
  if (name == "guest/services.log") return eventlog::Redact(data);
  if (name == "safety/latest-report.json") return RedactSafetyReport(data);
  return data;
}

// Copies the acceptable entries of one bundle into out under prefix.
base::Error CopyEntries(std::string_view bundle, const std::string& prefix, zip::Writer& out,
                        int64_t& budget) {
  auto reader = zip::Reader::FromMemory(bundle);
  if (!reader) return Text(kBundleIncomplete);
  std::set<std::string> taken;
  for (;;) {
    zip::Entry entry;
    auto more = (*reader)->Next(entry);
    if (!more) return Text(kBundleIncomplete);
    if (!*more) return {};
    auto name = TakenName(entry.name);
    if (!name || !taken.insert(*name).second || entry.size > static_cast<uint64_t>(budget)) {
      return Text(kBundleOutOfScope);
    }
    auto data = (*reader)->ReadAll(static_cast<size_t>(budget) + 1);
    if (!data) {
      // More than the remaining budget arrived, or the entry is damaged.
      if (base::Is(data.error(), zip::ErrEntryTooLarge())) return Text(kBundleTooLarge);
      return data.error();
    }
    budget -= static_cast<int64_t>(data->size());
    if (budget < 0) return Text(kBundleTooLarge);
    auto clean = Sanitised(*name, std::move(*data));
    if (!clean) return clean.error();
    if (base::Error err = out.Add(prefix + *name, *clean)) return err;
    if (out.Written() > static_cast<uint64_t>(kMax)) return Text(kBundleTooLarge);
  }
}

base::Error WriteAllAt(int fd, std::string_view data) {
  off_t off = 0;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

}  // namespace

GuestCollection CollectGuestLines(const base::Context& ctx, const GuestAccess* guest) {
  GuestCollection out;
  if (guest != nullptr && guest->recovery_pending && guest->recovery_pending()) {
    out.text = kGuestRecoveryPending;
    return out;
  }
  if (guest == nullptr || !guest->running || !guest->running(ctx) || !guest->run) {
    out.text = kGuestUnavailable;
    return out;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(8));
  auto lines = guest->run(limited, GuestJournalProgram());
  cancel();
  if (!lines) {
    out.text = kGuestFailed;
    return out;
  }
  // The program keeps the last 48 KiB itself; a guest that sends more is
  // cut the same way here.
  std::string text = std::move(*lines);
  if (text.size() > kGuestLinesMaxBytes) {
    text.erase(0, text.size() - kGuestLinesMaxBytes);
    size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  out.lines = std::move(text);
  out.text = kGuestCollected;
  return out;
}

base::Result<std::string> BuildBundle(const std::string& dir,
                                      const std::optional<std::string>& guest_lines,
                                      std::string_view guest_collection) {
  std::string bytes;
  auto writer = zip::Writer::ToMemory(&bytes);
  if (!writer) return base::Fail(writer.error());
  eventlog::Store store = eventlog::Store::New(dir + "/logs");
  ExportInput in{version::Version(), guest_lines, std::string(guest_collection)};
  base::Error err = store.WithLock([&] { return Export(store, **writer, in); });
  if (err) return base::Fail(err);
  return bytes;
}

base::Result<std::string> DiagnosticBundleWithDesktop(std::string_view bundle,
                                                      const std::string& folder) {
  // The input is checked before the desktop part is built: an input that
  // is not a zip archive costs no export.
  if (!zip::Reader::FromMemory(bundle)) return base::Fail(Text(kBundleIncomplete));
  auto desktop = BuildBundle(folder, std::nullopt, kGuestDesktopPart);
  if (!desktop) return desktop;
  std::string merged;
  auto writer = zip::Writer::ToMemory(&merged);
  if (!writer) return base::Fail(writer.error());
  int64_t budget = kMax;
  if (base::Error err = CopyEntries(bundle, "", **writer, budget)) return base::Fail(err);
  if (base::Error err = CopyEntries(*desktop, "desktop/", **writer, budget)) {
    return base::Fail(err);
  }
  if (base::Error err = (*writer)->Close()) return base::Fail(err);
  if (merged.size() > static_cast<size_t>(kMax)) return base::Fail(Text(kBundleTooLarge));
  return merged;
}

base::Error AddDesktopDiagnosticResponse(const std::string& config_dir,
                                         web::ClientResponse& reply) {
  std::string body;
  char buf[65'536];
  for (;;) {
    auto n = reply.body->Read(buf, sizeof buf);
    if (!n) {
      (void)reply.body->Close();
      return n.error();
    }
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > static_cast<size_t>(kMax)) {
      (void)reply.body->Close();
      return Text(kBundleTooLarge);
    }
  }
  (void)reply.body->Close();
  auto merged = DiagnosticBundleWithDesktop(body, config_dir);
  if (!merged) return merged.error();
  reply.content_length = static_cast<int64_t>(merged->size());
  reply.header.Set("Content-Length", std::to_string(merged->size()));
  reply.body = web::NewStringResponseBody(std::move(*merged));
  return {};
}

base::Error AddDesktopDiagnosticFile(int fd, const std::string& config_dir) {
  const std::string folder = config_dir + "/desktop-entry";
  struct stat st;
  if (::stat((folder + "/logs").c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErr("stat", folder + "/logs", errno);
  }
  std::string bundle;
  char buf[65'536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Text(kBundleUnreadable);
    }
    if (n == 0) break;
    bundle.append(buf, static_cast<size_t>(n));
    off += n;
    if (bundle.size() > static_cast<size_t>(kMax)) return Text(kBundleUnreadable);
  }
  auto merged = DiagnosticBundleWithDesktop(bundle, folder);
  if (!merged) return merged.error();
  if (::ftruncate(fd, 0) != 0) return base::Errno(errno);
  return WriteAllAt(fd, *merged);
}

namespace {

// Fills the temporary file: from the running service, else host-only.
base::Error FillBundle(const ExportDiagnosticsOptions& opts, int fd) {
  const std::string config_dir = platform::DirOf(opts.config_path);
  auto service = opts.connect ? opts.connect(opts.config_path, opts.link)
                              : base::Result<DiagnosticsService>(
                                    base::Fail(base::Error::New("control service is unavailable")));
  if (!service) {
    if (!opts.connection_id.empty() && opts.connection_id != "local") {
      return Text(kRemoteUnavailable);
    }
    eventlog::Store store = eventlog::Store::New(config_dir + "/logs");
    // Older plain log files become events first; their failure does not
    // stop the bundle.
    (void)store.ImportLegacy(config_dir);
    auto writer = zip::Writer::ToFd(fd);
    if (!writer) return writer.error();
    ExportInput in{version::Version(), std::nullopt, std::string(kGuestHostOnly)};
    return store.WithLock([&] { return Export(store, **writer, in); });
  }
  struct Closer {
    std::function<void()> close;
    ~Closer() {
      if (close) close();
    }
  } closer{service->close};
  auto reply = service->fetch(opts.connection_id, opts.link);
  if (!reply) return reply.error();
  if (reply->status != 200) {
    (void)reply->body->Close();
    return Text(kExportNotFinished);
  }
  if (reply->header.Get("Content-Type") != "application/zip") {
    (void)reply->body->Close();
    return Text(kExportUnsupported);
  }
  char buf[65'536];
  int64_t total = 0;
  for (;;) {
    auto n = reply->body->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    size_t keep = std::min<int64_t>(static_cast<int64_t>(*n), kMax + 1 - total);
    std::string_view chunk(buf, keep);
    while (!chunk.empty()) {
      ssize_t w = ::pwrite(fd, chunk.data(), chunk.size(), total);
      if (w < 0) {
        if (errno == EINTR) continue;
        (void)reply->body->Close();
        return base::Errno(errno);
      }
      chunk.remove_prefix(static_cast<size_t>(w));
      total += w;
    }
    if (total > kMax) {
      (void)reply->body->Close();
      return Text(kBundleTooLarge);
    }
  }
  return {};
}

}  // namespace

base::Error ExportDiagnostics(const ExportDiagnosticsOptions& opts) {
  if (opts.target.empty() || opts.target.front() != '/') return Text(kTargetNotAbsolute);
  const std::string dir = platform::DirOf(opts.target);
  const std::string config_dir = platform::DirOf(opts.config_path);

  // A new private file beside the target; removed on every way out unless
  // it became the target.
  std::string temp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    auto r = platform::RandomUint32();
    if (!r) return r.error();
    temp = dir + "/.tolv-diagnostics-" + std::to_string(*r) + ".zip";
    int raw = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return base::PathErr("open", temp, errno);
    }
    fd.reset(raw);
  }
  if (!fd) return base::PathErr("open", temp, EEXIST);
  struct Remover {
    std::string path;
    ~Remover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover{temp};
  if (base::Error err = platform::ProtectPrivate(fd.get(), /*directory=*/false)) return err;

  base::Error fill = FillBundle(opts, fd.get());
  if (!fill) fill = AddDesktopDiagnosticFile(fd.get(), config_dir);
  base::Error synced;
  if (::fsync(fd.get()) != 0) synced = base::PathErr("fsync", temp, errno);
  base::Error closed = fd.Close();
  if (base::Error err = base::Join({fill, synced, closed})) return err;

  {
    platform::UniqueFd check(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!check || !zip::Reader::FromFd(check.get())) return Text(kBundleIncomplete);
  }

  if (opts.link) {
    if (::link(temp.c_str(), opts.target.c_str()) != 0) {
      return base::PathErr("link", opts.target, errno);
    }
    return {};  // the remover takes the temporary name away
  }
  struct stat st;
  if (::lstat(opts.target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Text(kTargetNotRegular);
  }
  if (::rename(temp.c_str(), opts.target.c_str()) != 0) {
    return base::PathErr("rename", opts.target, errno);
  }
  remover.path.clear();
  return {};
}

}  // namespace tolv::service::diagnostics
