#include "internal/guest/hostimage/hostimage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/foundation/url/url.h"

#ifndef TOLV_GUEST_IMAGE_HOST
#define TOLV_GUEST_IMAGE_HOST "cloud.debian.org"
#endif

namespace tolv::guest::hostimage {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr double kMiB = 1048576.0;
constexpr auto kReportEvery = std::chrono::seconds(3);

std::mutex g_host_mu;
std::string& HostSetting() {
  static std::string host = TOLV_GUEST_IMAGE_HOST;
  return host;
}

base::Error Text(const char* s) { return base::Error::New(s); }

// "<text><cause>" keeping the cause in the chain.
base::Error Around(std::string text, const base::Error& cause) {
  return base::WithCause(text + cause.message(), cause);
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string CacheName(const Plan& p) {
  std::string name = p.digest.empty() ? p.Key() : p.digest;
  for (char& c : name)
    if (c == ':') c = '-';
  return name + "." + p.format;
}

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

base::Error WriteOut(base::Writer* out, std::string_view line) {
  if (out == nullptr) return {};
  return out->Write(line);
}

// Reads at most limit bytes of src.
class LimitReader : public base::Reader {
 public:
  LimitReader(base::Reader& src, int64_t limit) : src_(src), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto got = src_.Read(buf, n);
    if (got) left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  base::Reader& src_;
  int64_t left_;
};

const EVP_MD* HashOf(std::string_view alg) {
  return alg == "sha512" ? EVP_sha512() : EVP_sha256();
}

// The status of name in dirfd, not following a link.
base::Result<struct stat> LstatAt(int dirfd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(base::PathErr("lstat", name, errno));
  return st;
}

base::Error PwriteAll(int fd, const char* data, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

// Hashes the open file through a progress reader; fails on a cancel.
base::Result<std::string> HashFile(const base::Context& ctx, int fd, int64_t size,
                                   base::Writer* out, const Plan& plan, std::string_view alg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), HashOf(alg), nullptr) != 1)
    return base::Fail("digest initialisation failed");
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::FdSource src(fd, 0);
  progressReader pr(ctx, src, out, 0, size, "校验系统材料", plan.host.system);
  std::vector<char> buf(kCopyBuffer * 4);
  for (;;) {
    auto got = pr.Read(buf.data(), buf.size());
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *got);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
  return std::string(alg) + ":" + hex;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         MtimeNs(a) == MtimeNs(b);
}

// Verification of an opened file; restat looks at the file by its name.
base::Result<std::string> VerifyFd(const base::Context& ctx, int fd,
                                   const std::function<base::Result<struct stat>()>& restat,
                                   base::Writer* out, const Plan& plan) {
  auto before = platform::Fstat(fd);
  if (!before || !S_ISREG(before->st_mode) || (plan.bytes > 0 && before->st_size != plan.bytes) ||
      (plan.modified != 0 && MtimeNs(*before) != plan.modified))
    return base::Fail(Text("本机镜像在选择后发生变化，请重新检查"));
  std::string alg = "sha256";
  if (!plan.digest.empty()) {
    auto a = detail::DigestAlgorithm(plan.digest);
    if (!a) return base::Fail(a.error());
    alg = *a;
  }
  auto sum = HashFile(ctx, fd, before->st_size, out, plan, alg);
  if (!sum) return sum;
  auto after = platform::Fstat(fd);
  auto named = restat();
  if (!after || !named || !SameFile(*before, *after) || !SameFile(*before, *named))
    return base::Fail(Text("校验期间系统镜像发生变化，请重新检查"));
  if (!plan.digest.empty() && *sum != plan.digest)
    return base::Fail(Text("系统镜像摘要不匹配，请重新选择或重新下载"));
  return sum;
}

// Writes the record into the opened folder through a temporary file.
base::Error SaveIn(const platform::RootedDir& dir, const Plan& plan) {
  if (auto err = plan.Validate()) return err;
  auto bytes = EncodeRecord(plan);
  if (!bytes) return bytes.error();
  std::string tmp;
  platform::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    auto suffix = platform::RandomHex(8);
    if (!suffix) return suffix.error();
    tmp = ".host-system-source-" + *suffix;
    struct stat st{};
    auto made = dir.CreateNew(tmp, O_WRONLY, 0600, &st);
    if (made) {
      fd = std::move(*made);
      break;
    }
    if (!base::Is(made.error(), base::ErrExist()) || attempt > 8) return made.error();
  }
  base::Error werr = PwriteAll(fd.get(), bytes->data(), bytes->size(), 0);
  base::Error cerr = fd.Close();
  if (werr || cerr) {
    (void)platform::UnlinkAt(dir.fd(), tmp, false);
    return base::Join({werr, cerr});
  }
  if (auto err = platform::RenameAt(dir.fd(), tmp, dir.fd(), std::string(kPlanRecordName), false)) {
    (void)platform::UnlinkAt(dir.fd(), tmp, false);
    return err;
  }
  return {};
}

base::Result<platform::RootedDir> OpenDir(const std::string& dir) {
  if (auto err = platform::EnsurePrivateDir(dir)) return base::Fail(err);
  return platform::RootedDir::Open(dir);
}

std::string NowStamp() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return detail::SetAsideStamp(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// Parses "bytes <start>-<end>/<total>".
bool ParseContentRange(std::string_view v, int64_t& start, int64_t& end, int64_t& total) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  auto num = [](std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    out = n;
    return true;
  };
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  return num(v.substr(0, dash), start) && num(v.substr(dash + 1, slash - dash - 1), end) &&
         num(v.substr(slash + 1), total);
}

base::Error Download(const base::Context& ctx, int fd, int64_t offset, base::Writer* out,
                     std::shared_ptr<web::RoundTripper> transport, const Plan& plan) {
  base::Error redirect_err;
  web::ClientOptions copts;
  copts.transport = transport;
  copts.timeout = std::chrono::hours(2);
  copts.check_redirect = [&](const web::ClientRequest& next,
                             const std::vector<web::ClientRequest>& via) -> base::Error {
    if (via.size() >= 5) {
      redirect_err = Text("系统下载重定向次数过多");
      return redirect_err;
    }
    if (auto err = detail::TrustedURL(next.url.String(), plan.host.system)) {
      redirect_err = err;
      return err;
    }
    return {};
  };
  web::Client client(copts);
  struct IdleCloser {
    std::shared_ptr<web::RoundTripper> t;
    ~IdleCloser() {
      if (t) t->CloseIdleConnections();
    }
  } closer{transport};

  auto req = web::NewRequest(ctx, "GET", plan.url);
  if (!req) return req.error();
  req->header.Set("Accept-Encoding", "identity");
  req->header.Set("User-Agent", "Wget/1.21.4 (linux-gnu)");
  if (offset > 0) req->header.Set("Range", "bytes=" + std::to_string(offset) + "-");
  auto resp = client.Do(std::move(*req));
  if (!resp) return redirect_err ? redirect_err : resp.error();
  if (resp->status == 200) {
    if (auto err = platform::Truncate(fd, 0)) return err;
    offset = 0;
  } else if (resp->status == 206) {
    int64_t start = 0, end = 0, total = 0;
    if (!ParseContentRange(resp->header.Get("Content-Range"), start, end, total) ||
        start != offset || end < start || (plan.bytes > 0 && total != plan.bytes))
      return Text("服务器返回的续传范围与原镜像不一致");
  } else {
    return base::Error::New("系统下载返回 HTTP " + std::to_string(resp->status));
  }
  int64_t expected = plan.bytes > 0 ? plan.bytes : kMaxImageBytes;
  LimitReader limited(*resp->body, expected - offset + 1);
  progressReader pr(ctx, limited, out, offset, plan.bytes, "下载系统材料", plan.host.system);
  std::vector<char> buf(kCopyBuffer);
  int64_t pos = offset;
  for (;;) {
    auto got = pr.Read(buf.data(), buf.size());
    if (!got) return got.error();
    if (*got == 0) break;
    if (auto err = PwriteAll(fd, buf.data(), *got, pos)) return err;
    pos += static_cast<int64_t>(*got);
  }
  (void)resp->body->Close();
  if (pos > expected || (plan.bytes > 0 && pos != plan.bytes))
    return Text("下载的系统材料大小不匹配");
  return {};
}

base::Result<Plan> PrepareLocal(const base::Context& ctx, const std::string& dir,
                                base::Writer* out, Plan plan) {
  if (auto err = WriteOut(out, "正在校验系统镜像…\n")) return base::Fail(err);
  int fd = ::open(plan.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Text("本机镜像在选择后发生变化，请重新检查"));
  platform::UniqueFd file(fd);
  std::string path = plan.path;
  auto sum = VerifyFd(
      ctx, file.get(),
      [&]() -> base::Result<struct stat> {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
        return st;
      },
      out, plan);
  if (!sum) return base::Fail(sum.error());
  auto st = platform::Fstat(file.get());
  if (!st) return base::Fail(st.error());
  plan.digest = *sum;
  plan.bytes = st->st_size;
  plan.modified = MtimeNs(*st);
  auto root = OpenDir(dir);
  if (!root) return base::Fail(root.error());
  if (auto err = SaveIn(*root, plan)) return base::Fail(err);
  return plan;
}

}  // namespace

progressReader::progressReader(const base::Context& ctx, base::Reader& src, base::Writer* out,
                               int64_t received, int64_t total, std::string activity,
                               std::string system, Clock clock)
    : ctx_(ctx),
      src_(src),
      out_(out),
      received_(received),
      total_(total),
      activity_(std::move(activity)),
      system_(std::move(system)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

base::Result<size_t> progressReader::Read(char* buf, size_t n) {
  if (ctx_.done()) return base::Fail(ctx_.err());
  auto got = src_.Read(buf, n);
  if (!got) return got;
  received_ += static_cast<int64_t>(*got);
  const auto now = clock_();
  const bool due = !reported_ || now - last_ >= kReportEvery || *got == 0 ||
                   (total_ > 0 && received_ >= total_);
  if (due) {
    Report();
    last_ = now;
    reported_ = true;
  }
  return got;
}

void progressReader::Report() {
  if (out_ == nullptr) return;
  const char* phase = activity_ == "校验系统材料" ? "verify" : "download";
  std::string line = "TOLV_GUEST_BYTES " + system_ + " " + phase + " " +
                     std::to_string(received_) + " " + std::to_string(total_) + "\n";
  char buf[256];
  if (total_ <= 0) {
    std::snprintf(buf, sizeof buf, "%s %.1f MiB\n", activity_.c_str(), received_ / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%s %.1f / %.1f MiB（%.0f%%）\n", activity_.c_str(),
                  received_ / kMiB, total_ / kMiB,
                  static_cast<double>(received_) * 100.0 / static_cast<double>(total_));
  }
  line += buf;
  (void)out_->Write(line);
}

// ---- Settings and names ------------------------------------------------------

std::string AcceptedImageHost() {
  std::lock_guard lock(g_host_mu);
  return HostSetting();
}

void SetAcceptedImageHost(std::string host) {
  std::lock_guard lock(g_host_mu);
  HostSetting() = std::move(host);
}

bool IsInstallableSystem(std::string_view s) { return s == "debian-12" || s == "debian-13"; }
bool IsAbandonedUbuntu(std::string_view s) { return s == "ubuntu-22.04" || s == "ubuntu-24.04"; }
bool IsRetiredSystem(std::string_view s) {
  return s == "macos" || s == "windows-11" || IsAbandonedUbuntu(s);
}

std::string AbandonedSystemError::message() const {
  return "此环境使用的 Ubuntu 客机已不再支持，现在只提供 Debian 环境；原有数据仍保留，未被改动。";
}

base::Error NewAbandonedSystemError(std::string system) {
  return base::Error(std::make_shared<AbandonedSystemError>(std::move(system)));
}

// ---- Rules -------------------------------------------------------------------

namespace detail {

base::Error TrustedURL(std::string_view text, std::string_view system) {
  auto u = url::Parse(text);
  if (!u || u->has_user || !u->port.empty() || !u->fragment.empty() ||
      text.find('#') != std::string_view::npos)
    return Text("系统材料下载地址无效");
  if (u->scheme != "https") return Text("系统材料下载协议无效");
  // The host as written: the parser folds it to lower case, the rule does not.
  std::string_view rest = text.substr(text.find("://") + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (!IsInstallableSystem(system) || host != AcceptedImageHost())
    return Text("系统材料下载地址不属于受支持的系统厂商");
  return {};
}

base::Result<std::string> DigestAlgorithm(std::string_view digest) {
  size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return base::Fail(Text("系统镜像摘要无效"));
  std::string_view alg = digest.substr(0, colon);
  std::string_view hex = digest.substr(colon + 1);
  if (!IsHex(hex)) return base::Fail(Text("系统镜像摘要无效"));
  if (alg == "sha256" && hex.size() == 64) return std::string("sha256");
  if (alg == "sha512" && hex.size() == 128) return std::string("sha512");
  return base::Fail(Text("系统镜像摘要算法无效"));
}

bool UsableFile(const std::string& path, int64_t size) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0 && (size == 0 || st.st_size == size);
}

std::string SetAsideStamp(int64_t unix_ns) {
  time_t secs = static_cast<time_t>(unix_ns / 1000000000);
  long ns = static_cast<long>(unix_ns % 1000000000);
  struct tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
  return buf;
}

}  // namespace detail

base::Error Plan::Validate() const {
  if (host.arch != "amd64" && host.arch != "arm64") return Text("本机系统架构暂不支持创建客机");
  if (IsRetiredSystem(host.system)) return {};
  if (version.empty() || version != host.version || bytes < 0 || bytes > kMaxImageBytes)
    return Text("系统镜像与本机版本不匹配");
  if (IsInstallableSystem(host.system)) {
    if (format != "qcow2") return Text("Linux 安装镜像与本机不匹配");
    if (!path.empty() && (path.front() != '/' || paths::Clean(path) != path ||
                          path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos))
      return Text("本机系统镜像路径无效");
    if (!url.empty()) {
      if (auto err = detail::TrustedURL(url, host.system)) return err;
      if (auto alg = detail::DigestAlgorithm(digest); !alg) return alg.error();
    }
    if (path.empty() && url.empty()) return Text("缺少系统安装材料");
    return {};
  }
  return Text("系统镜像记录中的系统不受支持");
}

std::string Plan::Key() const {
  Plan p = *this;
  if (!p.url.empty() && !p.digest.empty()) {
    p.path.clear();
    p.modified = 0;
  }
  auto text = json::Encode(p);
  return crypto::Sha256Hex(text ? *text : std::string());
}

std::string Plan::CachedPath(const std::string& dir) const {
  return JoinPath(dir, CacheName(*this));
}

int64_t Plan::RemainingBytes(const std::string& dir) const {
  if (bytes <= 0 || !path.empty()) return 0;
  std::string file = CachedPath(dir);
  if (detail::UsableFile(file, bytes)) return 0;
  struct stat st{};
  std::string partial = file + ".partial";
  if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= bytes)
    return bytes - st.st_size;
  return bytes;
}

base::Result<std::string> EncodeRecord(const Plan& plan) {
  auto text = json::Encode(plan);
  if (!text) return text;
  *text += '\n';
  return text;
}

base::Error Save(const std::string& dir, const Plan& plan) {
  if (auto err = plan.Validate()) return err;
  auto root = OpenDir(dir);
  if (!root) return root.error();
  return SaveIn(*root, plan);
}

base::Result<Plan> Load(const std::string& dir) {
  std::string path = JoinPath(dir, kPlanRecordName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  platform::UniqueFd file(fd);
  std::string text(static_cast<size_t>(kMaxPlanRecordBytes), '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  Plan plan;
  if (auto err = json::DecodeStrict(text, plan)) return base::Fail(err);
  if (auto err = plan.Validate()) return base::Fail(err);
  return plan;
}

std::string AbandonedEnvironment(const std::string& state_dir) {
  auto plan = Load(JoinPath(state_dir, "guest-media"));
  if (plan && IsAbandonedUbuntu(plan->host.system)) return plan->host.system;
  return {};
}

// ---- Preparation ---------------------------------------------------------------

base::Result<Plan> Prepare(const base::Context& ctx, const std::string& dir, base::Writer* out,
                           std::shared_ptr<web::RoundTripper> transport, Plan plan) {
  if (auto err = plan.Validate()) return base::Fail(err);
  if (IsRetiredSystem(plan.host.system))
    return base::Fail(Text("Tolv 已不再支持安装此系统的客机，原有安装材料未被改动"));
  if (!plan.path.empty()) return PrepareLocal(ctx, dir, out, std::move(plan));

  auto opened = OpenDir(dir);
  if (!opened) return base::Fail(opened.error());
  platform::RootedDir& root = *opened;
  const int dfd = root.fd();
  const std::string file = CacheName(plan);
  const std::string lock_name = file + ".lock";
  const std::string partial = file + ".partial";

  // The lock: held until this function returns.
  if (auto st = LstatAt(dfd, lock_name); st && !S_ISREG(st->st_mode))
    return base::Fail(Text("系统下载锁路径无效"));
  struct stat lst{};
  auto lock = root.OpenWrite(dfd, lock_name, O_RDWR | O_CREAT, 0600, &lst);
  if (!lock) {
    if (base::IsErrno(lock.error(), {EACCES, EISDIR, ELOOP}))
      return base::Fail(Text("系统下载锁路径无效"));
    return base::Fail(lock.error());
  }
  if (auto err = platform::LockByte(lock->get(), 0, true, false))
    return base::Fail(Around("另一项安装正在准备这份系统镜像，请等待它完成后继续：", err));

  // A complete cache file is verified again, never downloaded again.
  if (auto st = LstatAt(dfd, file); st) {
    if (!S_ISREG(st->st_mode)) return base::Fail(Text("系统材料缓存路径无效"));
    Plan cached = plan;
    cached.path = JoinPath(paths::Clean(root.path()), file);
    cached.modified = MtimeNs(*st);
    return PrepareLocal(ctx, dir, out, std::move(cached));
  } else if (!base::Is(st.error(), base::ErrNotExist())) {
    return base::Fail(st.error());
  }

  if (auto st = LstatAt(dfd, partial); st && !S_ISREG(st->st_mode))
    return base::Fail(Text("未完成的系统下载路径无效"));
  struct stat pst{};
  auto part = root.OpenWrite(dfd, partial, O_RDWR | O_CREAT, 0600, &pst);
  if (!part) {
    if (base::IsErrno(part.error(), {EACCES, EISDIR, ELOOP}))
      return base::Fail(Text("未完成的系统下载路径无效"));
    return base::Fail(part.error());
  }
  int64_t kept = pst.st_size;
  if (plan.bytes > 0 && kept > plan.bytes) {
    (void)part->Close();
    if (auto err = platform::RenameAt(dfd, partial, dfd, partial + ".invalid-" + NowStamp(), true))
      return base::Fail(err);
    auto fresh = root.CreateNew(partial, O_RDWR, 0600, &pst);
    if (!fresh) return base::Fail(fresh.error());
    *part = std::move(*fresh);
    if (auto err = WriteOut(out, "已保留大小异常的未完成文件，重新下载所选系统材料…\n"))
      return base::Fail(err);
    kept = 0;
  }
  if (kept != plan.bytes || plan.bytes == 0) {
    char line[512];
    std::snprintf(line, sizeof line, "正在下载 %s %s 的系统材料，已保留 %.1f MiB…\n",
                  plan.host.system.c_str(), plan.version.c_str(), kept / kMiB);
    if (auto err = WriteOut(out, line)) return base::Fail(err);
    if (auto err = Download(ctx, part->get(), kept, out, transport, plan))
      return base::Fail(Around("系统下载中断，已保留进度，可继续安装：", err));
  }
  if (auto err = platform::Sync(part->get())) return base::Fail(err);
  if (auto err = part->Close()) return base::Fail(err);

  // Verification through the folder, never by a path that could lead out.
  struct stat vst{};
  auto vfd = root.OpenRead(dfd, partial, platform::Resolve::kNoLinks, &vst);
  base::Result<std::string> sum =
      vfd ? VerifyFd(
                ctx, vfd->get(), [&]() { return LstatAt(dfd, partial); }, out, plan)
          : base::Result<std::string>(base::Fail(Text("本机镜像在选择后发生变化，请重新检查")));
  if (vfd) (void)vfd->Close();
  if (!sum) {
    if (!ctx.done())
      (void)platform::RenameAt(dfd, partial, dfd, partial + ".invalid-" + NowStamp(), true);
    return base::Fail(sum.error());
  }
  plan.digest = *sum;
  if (auto err = platform::RenameAt(dfd, partial, dfd, file, true)) return base::Fail(err);
  auto done = LstatAt(dfd, file);
  if (!done) return base::Fail(done.error());
  plan.bytes = done->st_size;
  plan.modified = MtimeNs(*done);
  plan.path = JoinPath(paths::Clean(root.path()), file);
  if (auto err = SaveIn(root, plan)) return base::Fail(err);
  return plan;
}

}  // namespace tolv::guest::hostimage
