/*
 * Brings a file from a URL or a local path to a destination, a cache directory or both, optionally
 * checking its digest, decompressing it and converting disk images to raw. Download applies the
 * options and then picks one of three routes: a local copy, a direct HTTP download, or the cache.
 * On the cache route GetCached runs first and Fetch only when it reports a miss, both under the
 * entry's directory lock. Both then hand the chosen cache file to CopyLocal, which writes a
 * temporary file and renames it into place. The conversion step uses fixed temporary names and
 * therefore depends on that lock.
 */
#include "internal/foundation/platform/private_files.h"
#include "internal/vm/config/downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/downloader/digest.h"
#include "internal/vm/config/downloader/internal.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/vm/config/progressbar/progressbar.h"
#include "internal/vm/config/util/localpathutil.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/vm/drivers/iso9660/iso9660.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::config::downloader {

namespace detail {

// Replaces the content in place rather than through a rename, so a failure can leave a shortened
// file. The mode takes effect only when the file is created, and the umask still applies.
base::Error WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErr("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::PathErr("write", path, e);
    }
    // A write may accept only part of the data, so the next one continues from this offset.
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so the result counts.
  if (::close(fd) != 0) return base::PathErr("close", path, errno);
  return {};
}

// Meant for small metadata files: a missing, unreadable or empty file all give the same empty
// text. Reading stops once 1 MiB has been collected, and a read error discards what was gathered.
// Callers that must tell a missing file from an empty one need a separate check, as GetCached
// makes with stat.
std::string ReadFileOrEmpty(const std::string& path) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1 << 20)) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

base::Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
  return {};
}

// Built on the first call and shared by all later ones; the language makes that first
// initialization thread-safe.
web::Client& DefaultClient() {
  static web::Client client;
  return client;
}

bool ProgressLinesOn() {
  // The variable must be exactly "1"; values such as "true" leave the lines off.
  const char* v = std::getenv("TOLV_SETUP_PROGRESS");
  return v != nullptr && std::string_view(v) == "1";
}

void WriteBytesLine(int64_t received, int64_t total) {
  // The whole line goes out in a single write, which keeps it from being mixed with other output
  // piece by piece. Received 5 of 10 gives "TOLV_IMAGE_BYTES 5 10". A failed write is ignored, as
  // progress output must not stop a download.
  std::string line = "TOLV_IMAGE_BYTES " + std::to_string(received) + " " + std::to_string(total) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The length 18 is the 17 characters of the word plus the newline, and must change with the text.
void WriteVerifyLine() { (void)!::write(STDERR_FILENO, "TOLV_IMAGE_VERIFY\n", 18); }

}  // namespace detail

namespace {

using base::QuoteBackquoted;
namespace imgutil = drivers::imgutil;

std::atomic<uint64_t> temp_counter{0};

// The process id separates processes and the counter separates calls within one process. The first
// call in process 42 for "/d/img" gives "/d/img.tmp.42.1". The name stays in the target's
// directory, so the later rename does not cross file systems.
std::string PerProcessTempfile(const std::string& path) {
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++temp_counter);
}

// False has two meanings: the path is absent, or the lookup failed and *err is set. Callers must
// therefore look at err after a false result. Because lstat does not follow links, a dangling
// symbolic link counts as existing.
bool PathExists(const std::string& path, base::Error* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = base::PathErr("stat", path, errno);
  return false;
}

// The text from the last "." to the end, when no "/" follows it.
std::string PathExtension(const std::string& s) {
  auto dot = s.rfind('.');
  if (dot == std::string::npos || s.find('/', dot) != std::string::npos) return {};
  return s.substr(dot);
}



base::Result<std::string> CanonicalLocalPath(const std::string& s) {
  if (s.empty()) return base::Fail("got empty path");
  if (s.starts_with("file://")) {
    std::string rest = s.substr(7);
    if (rest.empty() || rest[0] != '/') return base::Fail("got non-absolute path " + QuoteBackquoted(rest));
    return rest;
  }
  if (s.find("://") == std::string::npos) return localpathutil::Expand(s);
  return base::Fail("got non-local path: " + QuoteBackquoted(s));
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<base::Clock::time_point> ParseIMFFixdate(std::string_view s) {
  // The length test comes first because s[3] is read next. The example date above has exactly 29
  // characters.
  if (s.size() != 29 || s[3] != ',' || !s.ends_with(" GMT")) return std::nullopt;
  auto t = web::ParseHTTPTime(s);
  if (!t) return std::nullopt;
  return *t;
}

// A missing or unparsable time file yields the clock's epoch, so callers cannot tell the two
// apart.
base::Clock::time_point ReadTime(const std::string& path) {
  auto t = ParseIMFFixdate(detail::ReadFileOrEmpty(path));
  return t ? *t : base::Clock::time_point{};
}

// The cached and remote fields are for the log message: they hold either the real header text or a
// bracketed placeholder saying why there is none.
struct LastModifiedMatch {
  bool match = false;
  std::string cached, remote;
  base::Error err;
};

// Decides whether a cached file without a usable digest record is still current. With no stored
// time it reports a mismatch without contacting the server. A failed request sets err, which
// GetCached treats differently from a plain mismatch.
LastModifiedMatch MatchLastModified(const base::Context& ctx, const std::string& time_file, const std::string& url) {
  std::string cached = detail::ReadFileOrEmpty(time_file);
  if (cached.empty()) return {false, "<not cached>", "<not checked>", {}};
  auto resp = httpclientutil::Head(ctx, detail::DefaultClient(), url);
  if (!resp) return {false, cached, "<failed to fetch remote>", resp.error()};
  if (resp->body) (void)resp->body->Close();
  std::string remote = resp->header.Get("Last-Modified");
  if (!resp->header.Has("Last-Modified")) return {false, cached, "<missing Last-Modified header>", {}};
  // Two valid dates are compared as times and two invalid ones as plain text. If just one parses,
  // they count as different.
  auto a = ParseIMFFixdate(cached), b = ParseIMFFixdate(remote);
  if (a && b) return {*a == *b, cached, remote, {}};
  if (!a && !b) return {cached == remote, cached, remote, {}};
  return {false, cached, remote, {}};
}

std::string DecompressorByExtension(const std::string& ext) {
  if (ext == ".gz") return "gzip";
  if (ext == ".bz2") return "bzip2";
  if (ext == ".xz") return "xz";
  if (ext == ".zst") return "zstd";
  return {};
}

// Reads with pread, so the descriptor's offset does not move. An unreadable or empty file gives an
// empty name, which the caller takes as not compressed.
std::string DecompressorByMagic(int fd) {
  unsigned char h[6] = {};
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  if (n <= 0) return {};
  auto has = [&](std::initializer_list<unsigned char> m) {
    // The buffer starts zeroed, so without this test a five-byte file could match the xz
    // signature, whose sixth byte is zero.
    if (static_cast<size_t>(n) < m.size()) return false;
    size_t i = 0;
    for (unsigned char c : m) {
      if (h[i++] != c) return false;
    }
    return true;
  };
  if (has({0x1f, 0x8b})) return "gzip";
  if (has({0x42, 0x5a})) return "bzip2";
  if (has({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00})) return "xz";
  if (has({0x28, 0xb5, 0x2f, 0xfd})) return "zstd";
  return {};
}

// Reads the source in, counting it on the bar, and feeds it to a sink.
base::Error PumpFile(const base::Context& ctx, int in, progressbar::ProgressBar& bar,
                     const std::function<base::Error(std::string_view)>& sink) {
  // Cancellation is checked once per buffer, so at most one read and one sink call of up to 1 MiB
  // pass before a cancelled context is noticed. The sink must use the data before returning, as
  // the next read overwrites the buffer.
  std::string buf(1 << 20, '\0');
  while (true) {
    if (ctx.done()) return ctx.err();
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("read", errno);
    }
    if (n == 0) return {};
    bar.Update(n);
    if (base::Error e = sink(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
  }
}

base::Error WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Used by DecompressLocal when no gzip program is found. It handles files made of several gzip
// members in a row. The state in zs and ended carries over between sink calls, because a member
// can span many input buffers.
base::Error BuiltinGunzip(const base::Context& ctx, int in, int out, progressbar::ProgressBar& bar) {
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Error::New("gzip: cannot start the decoder");
  std::string obuf(1 << 20, '\0');
  bool ended = false;
  base::Error err = PumpFile(ctx, in, bar, [&](std::string_view data) -> base::Error {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    while (zs.avail_in > 0) {
      // The reset waits until more input is present. A file that stops right after a member
      // therefore leaves ended true, which the final check needs.
      if (ended) {
        // Another gzip member follows.
        inflateReset(&zs);
        ended = false;
      }
      zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR means only that no progress was possible, so it is not treated as bad data.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return base::Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
      }
      // The amount produced is the buffer size less what inflate left free: 1048576 minus 1048000
      // free gives 576 bytes to write.
      if (base::Error e = WriteAllFd(out, std::string_view(obuf.data(), obuf.size() - zs.avail_out))) return e;
      if (rc == Z_STREAM_END) ended = true;
      // With output space left, the decoder is waiting for input, so control goes back to PumpFile
      // for the next buffer.
      if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
    }
    return {};
  });
  inflateEnd(&zs);
  // Input that ran out in the middle of a member, or that was empty, is reported as truncated
  // instead of leaving a short file that looks complete.
  if (!err && !ended) err = base::ErrUnexpectedEOF();
  return err;
}

// Prefers an external program fed through a pipe and falls back to the built-in decoder for gzip
// alone. On failure a partial dst can remain, which CopyLocal unlinks.
base::Error DecompressLocal(const base::Context& ctx, const std::string& program, const std::string& dst,
                            const std::string& src, const std::string& ext, const std::string& description) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return base::PathErr("stat", src, errno);
  // Sized by the compressed source, because PumpFile counts the bytes read and not those written.
  auto bar = progressbar::ProgressBar::New(st.st_size);
  if (!bar) return bar.error();
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErr("open", src, errno);
  // O_EXCL makes an existing dst an error, so the caller must pass a fresh name.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::PathErr("open", dst, e);
  }
  base::log::Info("Decompressing " + (description.empty() ? platform::BaseOf(src) : description));
  (*bar)->Start();
  base::Error err;
  auto path = proc::LookPath(program);
  if (path) {
    base::log::Info("decompressing " + ext + " with external " + base::Quote(program));
    proc::Command cmd;
    cmd.name = *path;
    cmd.args = {"-d"};
    cmd.in = proc::Input::Pipe();
    cmd.out = proc::Sink::File(out);
    // Keeps the end of the program's error output for the message, bounded at 64 KiB. The callback
    // shares ownership of the buffer and its mutex, so both live as long as the sink does.
    auto tail = std::make_shared<proc::TailBuffer>(64 * 1024);
    auto mu = std::make_shared<std::mutex>();
    cmd.err = proc::Sink::To([tail, mu](std::string_view s) {
      std::lock_guard lock(*mu);
      tail->Append(s);
    });
    auto child = proc::Start(ctx, cmd);
    if (!child) {
      err = child.error();
    } else {
      // The pump error is held back until the child has exited. Its input is closed before Wait
      // because a decompressor reading from a pipe runs until end of input, and would otherwise
      // keep both sides waiting.
      base::Error pump = PumpFile(ctx, in, **bar, [&](std::string_view d) { return (*child)->in().WriteAll(d); });
      (void)(*child)->in().Close();
      base::Error wait = (*child)->Wait();
      // The child's failure wins over the pump's: when the program quits early, the pump usually
      // sees just a broken pipe, while the exit status and error text carry the cause.
      if (wait) {
        std::string text;
        {
          std::lock_guard lock(*mu);
          text = tail->str();
        }
        err = text.empty() ? wait : base::WithCause(wait.message() + ": " + std::string(base::TrimSpace(text)), wait);
      } else if (pump) {
        err = pump;
      }
    }
  } else if (program == "gzip") {
    base::log::Info("decompressing " + ext + " with built-in gzip (external \"gzip\" not found)");
    err = BuiltinGunzip(ctx, in, out, **bar);
  } else {
    err = base::WithCause("decompressor " + base::Quote(program) + " not found and no built-in fallback: " +
                              path.error().message(),
                          path.error());
  }
  (*bar)->Finish();
  ::close(in);
  // An earlier error is kept, as it says more than a close failure that follows it.
  if (::close(out) != 0 && !err) err = base::PathErr("close", dst, errno);
  return err;
}

base::Error CopyPlain(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErr("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::PathErr("open", dst, e);
  }
  base::Error err;
  while (true) {
    // Null offsets make the kernel use and advance both descriptors' own positions. Each call asks
    // for up to 1 GiB and may copy less, so the loop runs until zero marks the end.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      // These errors mean the kernel cannot copy between these two files this way. The read and
      // write loop takes over from the current offsets, so anything already copied is not
      // repeated.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL) {
        char buf[1 << 16];
        ssize_t r;
        while ((r = ::read(in, buf, sizeof buf)) > 0) {
          if ((err = WriteAllFd(out, std::string_view(buf, static_cast<size_t>(r))))) break;
        }
        if (r < 0 && !err) err = base::PathErr("read", src, errno);
      } else {
        err = base::PathErr("copy", dst, errno);
      }
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = base::PathErr("close", dst, errno);
  return err;
}

// The destination is written under a temporary name beside it and renamed
// into place only when complete, so a failed copy leaves nothing that a
// later call would take for a finished download.
base::Error CopyLocal(const base::Context& ctx, const std::string& dst, const std::string& src_text,
                      const std::string& ext, bool decompress, const std::string& description,
                      const std::string& digest) {
  auto src = CanonicalLocalPath(src_text);
  if (!src) return src.error();
  if (!digest.empty()) {
    base::log::Debug("verifying digest of local file " + QuoteBackquoted(*src) + " (" + digest + ")");
  }
  // The digest covers the source as stored, so a compressed file is checked before it is
  // decompressed.
  if (base::Error e = ValidateLocalFileDigest(*src, digest)) return e;
  // With no destination the call is just a digest check, which is how the caching-only mode uses
  // it.
  if (dst.empty()) return {};
  auto dpath = CanonicalLocalPath(dst);
  if (!dpath) return dpath.error();
  std::string tmp = PerProcessTempfile(*dpath);
  base::Error err;
  std::string program;
  if (decompress) {
    // The extension decides first, and the leading bytes are read only when it is unknown.
    // "a.img?x=1" has the extension ".img?x=1", so its content is examined. If neither identifies
    // a format, the file is copied unchanged even though decompression was requested.
    program = DecompressorByExtension(ext);
    if (program.empty()) {
      int fd = ::open(src->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        program = DecompressorByMagic(fd);
        ::close(fd);
      }
    }
  }
  err = program.empty() ? CopyPlain(*src, tmp) : DecompressLocal(ctx, program, tmp, *src, ext, description);
  // A rename within one directory replaces the destination in one step, so readers see either the
  // old file or the complete new one.
  if (!err && ::rename(tmp.c_str(), dpath->c_str()) != 0) err = base::PathErr("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Streams one response into a temporary file, hashing as it goes, and renames it to path only
// after the body has ended and any digest has matched. Every early return relies on the local
// cleanup objects to close the body and remove the temporary file.
base::Error DownloadHTTP(const base::Context& ctx, const std::string& path, const std::string& time_file,
                         const std::string& type_file, const std::string& url, const std::string& description,
                         const std::string& expected_digest) {
  if (path.empty()) return base::Error::New("downloadHTTP: got empty localPath");
  base::log::Debug("downloading " + QuoteBackquoted(url) + " into " + QuoteBackquoted(path));
  auto resp = httpclientutil::Get(ctx, detail::DefaultClient(), url);
  if (!resp) return resp.error();
  struct CloseBody {
    web::ClientResponse* r;
    ~CloseBody() {
      if (r->body) (void)r->body->Close();
    }
  } close_body{&*resp};
  if (!time_file.empty()) {
    if (base::Error e = detail::WriteFileMode(time_file, resp->header.Get("Last-Modified"), 0644)) return e;
  }
  if (!type_file.empty()) {
    if (base::Error e = detail::WriteFileMode(type_file, resp->header.Get("Content-Type"), 0644)) return e;
  }
  auto bar = progressbar::ProgressBar::New(resp->content_length);
  if (!bar) return bar.error();
  std::string tmp = PerProcessTempfile(path);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  bool kept = false;
  // Holds pointers so that it sees the values at exit: fd becomes -1 once closed by hand, and kept
  // turns true after the rename. It is declared after close_body and so runs before it.
  struct Cleanup {
    int* fd;
    std::string tmp;
    bool* kept;
    ~Cleanup() {
      if (*fd >= 0) ::close(*fd);
      if (!*kept) ::unlink(tmp.c_str());
    }
  } cleanup{&fd, tmp, &kept};
  std::unique_ptr<Hasher> hasher;
  if (!expected_digest.empty()) {
    // Set up before the body is read, so an unsupported algorithm fails without transferring the
    // content.
    auto h = Hasher::New(DigestAlgorithm(expected_digest));
    if (!h) return h.error();
    hasher = std::move(*h);
  }
  std::string line = "Downloading " + (description.empty() ? url : description) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  (*bar)->Start();
  std::string buf(256 * 1024, '\0');
  base::Error err;
  while (true) {
    auto n = resp->body->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    (*bar)->Update(static_cast<int64_t>(*n));
    // Hashing each chunk on its way to disk avoids reading the finished file a second time.
    if (hasher) hasher->Update(chunk);
    if ((err = WriteAllFd(fd, chunk))) break;
  }
  (*bar)->Finish();
  if (err) return err;
  if (hasher) {
    std::string got = hasher->Digest();
    if (got != expected_digest) {
      return base::Error::New("expected digest " + QuoteBackquoted(expected_digest) + ", got " +
                              QuoteBackquoted(got));
    }
  }
  // Flushed before the rename, so that the final name does not appear ahead of the data if the
  // machine stops.
  if (::fsync(fd) != 0) return base::PathErr("sync", tmp, errno);
  int closing = fd;
  // Cleared before close, because the descriptor must not be closed again by Cleanup even when
  // close reports an error.
  fd = -1;
  if (::close(closing) != 0) return base::PathErr("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::PathErr("rename", tmp, errno);
  kept = true;
  return {};
}

// The digest is that of the raw image, which differs from the one the caller expected for the
// downloaded file.
struct RawConversion {
  std::string path, digest;
};

// Converts the cached data to a raw image in the "imgconv" directory beside it and records that
// image's own digest. The temporary names are fixed, unlike those of PerProcessTempfile, so two
// conversions of one entry must not overlap; Download's directory lock sees to that.
base::Result<RawConversion> EnsureRawInCache(const base::Context& ctx, const std::string& data,
                                             const std::string& format, const std::string& expected_digest) {
  std::string dir = platform::DirOf(data) + "/imgconv";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathErr("mkdir", dir, errno));
  std::string raw = dir + "/raw", tmp = raw + ".tmp", dtmp = raw + ".digest.tmp";
  base::log::Info("Converting " + format + " image to raw sparse format in cache: " + base::Quote(raw));
  // After a successful rename the temporary names no longer exist, and these unlinks then have no
  // effect.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{tmp, dtmp};
  auto mgr = imgutil::ProxyImageDiskManager::Default();
  if (base::Error e = mgr->Convert(ctx, "raw", data, tmp, std::nullopt, false)) {
    return base::Fail(base::WithCause("failed to convert " + base::Quote(data) + " to raw: " + e.message(), e));
  }
  int fd = ::open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    base::Error e = base::PathErr("open", tmp, errno);
    return base::Fail(base::WithCause("failed to open raw tmp file " + base::Quote(tmp) + ": " + e.message(), e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error e = base::PathErr("stat", tmp, errno);
    ::close(fd);
    return base::Fail(base::WithCause("failed to stat raw tmp file " + base::Quote(tmp) + ": " + e.message(), e));
  }
  // Sparseness only saves disk space, so a failure is logged and the conversion goes on.
  if (base::Error e = mgr->MakeSparse(ctx, fd, st.st_size)) {
    base::log::Warn("Failed to make " + base::Quote(tmp) + " sparse (non-fatal)", {{"error", e.message()}});
  }
  if (::close(fd) != 0) {
    base::Error e = base::PathErr("close", tmp, errno);
    return base::Fail(base::WithCause("failed to close raw tmp file " + base::Quote(tmp) + ": " + e.message(), e));
  }
  if (base::Error e = detail::RemoveIfExists(raw)) {
    return base::Fail(base::WithCause("failed to remove stale raw image " + base::Quote(raw) + ": " + e.message(), e));
  }
  if (::rename(tmp.c_str(), raw.c_str()) != 0) {
    base::Error e = base::PathErr("rename", tmp, errno);
    return base::Fail(base::WithCause("failed to replace original with raw image: " + e.message(), e));
  }
  // Uses the algorithm of the expected digest, or sha256 without one. The hash is computed afresh,
  // since the expected value describes the file before conversion.
  auto digest = CalculateFileDigest(raw, expected_digest.empty() ? "sha256" : DigestAlgorithm(expected_digest));
  if (!digest) {
    return base::Fail(
        base::WithCause("failed to calculate digest of raw image: " + digest.error().message(), digest.error()));
  }
  if (base::Error e = detail::WriteFileMode(dtmp, *digest, 0644)) {
    return base::Fail(base::WithCause("failed to write raw digest file: " + e.message(), e));
  }
  if (base::Error e = detail::RemoveIfExists(raw + ".digest")) {
    return base::Fail(base::WithCause(
        "failed to remove stale raw digest file " + base::Quote(raw + ".digest") + ": " + e.message(), e));
  }
  if (::rename(dtmp.c_str(), (raw + ".digest").c_str()) != 0) {
    base::Error e = base::PathErr("rename", dtmp, errno);
    return base::Fail(base::WithCause("failed to rename raw digest file: " + e.message(), e));
  }
  return RawConversion{raw, *digest};
}

// Whether the cached data needs the raw form: its detected format, or empty
// when no conversion applies.
std::string FormatNeedingRaw(const std::string& data, const std::vector<std::string>& formats) {
  // An empty list means the caller accepts every format. ISO 9660 images are left alone, and so is
  // a file whose type cannot be determined: detection problems are logged and do not fail the
  // download.
  if (formats.empty()) return {};
  auto iso = drivers::iso9660::IsISO9660(data);
  if (!iso) {
    base::log::Debug("Skipping cache image conversion for " + base::Quote(data) + " (unable to check ISO9660)",
                     {{"error", iso.error().message()}});
    return {};
  }
  if (*iso) return {};
  auto fmt = imgutil::DetectFormat(data);
  if (!fmt) {
    base::log::Debug("Skipping cache image conversion for " + base::Quote(data) + " (unable to detect format)",
                     {{"error", fmt.error().message()}});
    return {};
  }
  for (const auto& f : formats) {
    if (f == *fmt) return {};
  }
  return *fmt;
}

// The files of one cache entry. The digest_file member is empty when the caller gave no digest,
// which GetCached takes as having no record to compare.
struct Entry {
  std::string dir, data, time, type, digest_file;
};

base::Result<Entry> EntryPaths(const Options& o, const std::string& remote) {
  Entry e;
  // The same URL always maps to the same directory, whatever the options, so calls with and
  // without a digest share one entry.
  e.dir = o.cache_dir + "/download/by-url-sha256/" + CacheKey(remote);
  e.data = e.dir + "/data";
  e.time = e.dir + "/time";
  e.type = e.dir + "/type";
  auto d = CacheDigestPath(e.dir, o.expected_digest);
  if (!d) return base::Fail(d.error());
  e.digest_file = *d;
  return e;
}

// Returns an empty optional for a miss, an error when the entry cannot be used, and a Result on a
// hit. A recorded digest is compared as text; without one, Last-Modified decides, and an expected
// digest is then checked by hashing the file.
base::Result<std::optional<Result>> GetCached(const base::Context& ctx, const std::string& local,
                                              const std::string& remote, const Options& o) {
  auto entry = EntryPaths(o, remote);
  if (!entry) return base::Fail(entry.error());
  base::Error err;
  if (!PathExists(entry->data, &err)) {
    if (err) return base::Fail(err);
    return std::optional<Result>();
  }
  std::string digest_file = entry->digest_file, expected = o.expected_digest;
  // PathExists is skipped for an empty name. The err test after it is needed because a failed
  // lookup also returns false.
  bool have_digest_file = !digest_file.empty() && PathExists(digest_file, &err);
  if (err) return base::Fail(err);
  if (!have_digest_file) {
    auto m = MatchLastModified(ctx, entry->time, remote);
    // An unreachable server does not invalidate the entry, so a cached image stays usable offline.
    if (m.err) {
      base::log::Info("Failed to retrieve last-modified for cached digest-less image; using cached image.",
                      {{"error", m.err.message()}});
    } else if (!m.match) {
      base::log::Info("Re-downloading digest-less image: last-modified mismatch (cached: " +
                      QuoteBackquoted(m.cached) + ", remote: " + QuoteBackquoted(m.remote) + ")");
      return std::optional<Result>();
    }
  } else if (base::Error e = ValidateCachedDigest(digest_file, expected)) {
    // A digest that differs from the record is an error and not a miss, so Download stops here
    // without fetching again.
    return base::Fail(e);
  }
  std::string cache_path = entry->data;
  std::string fmt = FormatNeedingRaw(entry->data, o.supported_image_formats);
  if (!fmt.empty()) {
    cache_path = platform::DirOf(entry->data) + "/imgconv/raw";
    // The expected digest describes the downloaded file, and the code below switches to the raw
    // image's digest. The original must therefore be hashed now, or it would go unchecked.
    if (!expected.empty() && !have_digest_file) {
      if (base::Error e = ValidateLocalFileDigest(entry->data, expected)) return base::Fail(e);
    }
    struct stat raw_st {}, data_st {};
    // Stale means that the raw image is missing or older than the data, down to the nanosecond.
    // Equal timestamps count as fresh.
    bool stale = false;
    if (::stat(cache_path.c_str(), &raw_st) != 0) {
      if (errno != ENOENT) return base::Fail(base::PathErr("stat", cache_path, errno));
      stale = true;
    } else if (::stat(entry->data.c_str(), &data_st) == 0 &&
               (data_st.st_mtim.tv_sec > raw_st.st_mtim.tv_sec ||
                (data_st.st_mtim.tv_sec == raw_st.st_mtim.tv_sec && data_st.st_mtim.tv_nsec > raw_st.st_mtim.tv_nsec))) {
      stale = true;
    }
    if (stale) {
      base::log::Info("Converted raw image is missing or stale; (re)converting now.");
      auto conv = EnsureRawInCache(ctx, entry->data, fmt, expected);
      if (!conv) return base::Fail(conv.error());
      if (!expected.empty()) {
        // From here digest_file and expected refer to the raw image, so the final comparison
        // matches the file that is copied.
        digest_file = cache_path + ".digest";
        expected = conv->digest;
        have_digest_file = true;
      }
    } else if (!expected.empty()) {
      std::string df = cache_path + ".digest";
      auto text = detail::ReadFileOrEmpty(df);
      struct stat dst {};
      // ReadFileOrEmpty gives the same result for a missing and an empty file, so stat separates
      // them: a missing record fails here, an empty one fails validation below.
      if (::stat(df.c_str(), &dst) != 0) {
        base::Error e = base::PathErr("open", df, errno);
        return base::Fail(
            base::WithCause("failed to read raw digest file " + base::Quote(df) + ": " + e.message(), e));
      }
      std::string trimmed(base::TrimSpace(text));
      if (base::Error e = ValidateDigest(trimmed)) {
        return base::Fail(
            base::WithCause("invalid digest in raw digest file " + base::Quote(df) + ": " + e.message(), e));
      }
      digest_file = df;
      expected = trimmed;
      have_digest_file = true;
    }
  }
  base::log::Debug("file " + QuoteBackquoted(remote) + " is cached as " + QuoteBackquoted(cache_path));
  if (!have_digest_file) {
    // No digest record exists, so CopyLocal hashes the cached file when a digest is expected, even
    // if there is no destination to copy to.
    if (base::Error e = CopyLocal(ctx, local, cache_path, PathExtension(remote), o.decompress, o.description, expected)) {
      return base::Fail(e);
    }
  } else {
    base::log::Debug("Comparing digest " + QuoteBackquoted(expected) + " with the cached digest file " +
                     QuoteBackquoted(digest_file) + ", not computing the actual digest of " +
                     QuoteBackquoted(cache_path));
    if (base::Error e = ValidateCachedDigest(digest_file, expected)) return base::Fail(e);
    if (base::Error e = CopyLocal(ctx, local, cache_path, PathExtension(remote), o.decompress, "", "")) {
      return base::Fail(e);
    }
  }
  Result r;
  r.status = "used-cache";
  r.cache_path = cache_path;
  r.last_modified = ReadTime(entry->time);
  r.content_type = detail::ReadFileOrEmpty(entry->type);
  r.validated_digest = !o.expected_digest.empty();
  return std::optional<Result>(r);
}

// Runs after a miss, with the entry directory already created and locked by Download. It fills the
// entry, converts the image if its format is not accepted, and then copies the result to the
// destination.
base::Result<Result> Fetch(const base::Context& ctx, const std::string& local, const std::string& remote,
                           const Options& o) {
  auto entry = EntryPaths(o, remote);
  if (!entry) return base::Fail(entry.error());
  // The directory name is a hash, so this file is what shows which URL the entry belongs to.
  if (base::Error e = detail::WriteFileMode(entry->dir + "/url", remote, 0644)) return base::Fail(e);
  // With an expected digest the resumable download is used, and without one a single plain
  // request.
  base::Error err = o.expected_digest.empty()
                        ? DownloadHTTP(ctx, entry->data, entry->time, entry->type, remote, o.description, "")
                        : DownloadHTTPResumable(ctx, entry->data, entry->time, entry->type, remote, o.description,
                                                o.expected_digest, o);
  if (err) return base::Fail(err);
  if (!o.expected_digest.empty()) {
    // Recorded only after the download call succeeded, so a failed attempt adds no digest for a
    // later GetCached to find.
    if (base::Error e = detail::WriteFileMode(entry->digest_file, o.expected_digest, 0644)) return base::Fail(e);
  }
  std::string cache_path = entry->data;
  std::string fmt = FormatNeedingRaw(entry->data, o.supported_image_formats);
  if (!fmt.empty()) {
    auto conv = EnsureRawInCache(ctx, entry->data, fmt, o.expected_digest);
    if (!conv) {
      return base::Fail(
          base::WithCause("failed to convert image to raw: " + conv.error().message(), conv.error()));
    }
    cache_path = conv->path;
  }
  if (base::Error e = CopyLocal(ctx, local, cache_path, PathExtension(remote), o.decompress, "", "")) {
    return base::Fail(e);
  }
  Result r;
  r.status = "downloaded";
  r.cache_path = cache_path;
  r.last_modified = ReadTime(entry->time);
  r.content_type = detail::ReadFileOrEmpty(entry->type);
  r.validated_digest = !o.expected_digest.empty();
  return r;
}

// Creates path and its missing parents with mode.
base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathErr("mkdir", path, ENOTDIR);
  }
  std::string parent = platform::DirOf(path);
  // The recursion stops at the root, at the current directory, or when the parent equals the path
  // itself.
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error e = MkdirAll(parent, mode)) return e;
  }
  // Another process may create the directory between the check and this call, so EEXIST is
  // accepted.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::PathErr("mkdir", path, errno);
  return {};
}

}  // namespace

// Hashes the exact text, so two spellings of the same address get separate entries. The result has
// a fixed length and no slashes, which makes it usable as a directory name.
std::string CacheKey(const std::string& url) { return crypto::Sha256Hex(url); }

bool IsLocal(const std::string& s) { return s.find("://") == std::string::npos || s.starts_with("file://"); }

Opt WithCache() {
  return [](Options& o) -> base::Error {
    // The environment is read when Download applies the option, not when WithCache is called. This
    // variable names the cache directory itself, with nothing appended.
    const char* env = std::getenv("TOLV_VUVU_CACHE_DIR");
    if (env != nullptr && *env != '\0') {
      if (env[0] != '/') return base::Error::New("TOLV_VUVU_CACHE_DIR must be absolute");
      o.cache_dir = env;
      return {};
    }
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative value is ignored and the home directory is used, whereas a relative
    // TOLV_VUVU_CACHE_DIR is an error.
    if (xdg != nullptr && xdg[0] == '/') {
      o.cache_dir = std::string(xdg) + "/vuvu";
      return {};
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return base::Error::New("$HOME is not defined");
    o.cache_dir = std::string(home) + "/.cache/vuvu";
    return {};
  };
}
Opt WithCacheDir(std::string dir) {
  return [dir = std::move(dir)](Options& o) {
    o.cache_dir = dir;
    return base::Error();
  };
}
Opt WithDecompress(bool on) {
  return [on](Options& o) {
    o.decompress = on;
    return base::Error();
  };
}
Opt WithDescription(std::string d) {
  return [d = std::move(d)](Options& o) {
    o.description = d;
    return base::Error();
  };
}
Opt WithExpectedDigest(std::string d) {
  return [d = std::move(d)](Options& o) -> base::Error {
    // Checked while the options are applied, so a malformed digest stops Download before it
    // touches a file or the network. An empty text clears the expectation.
    if (!d.empty()) {
      if (base::Error e = ValidateDigest(d)) return e;
    }
    o.expected_digest = d;
    return {};
  };
}
Opt WithImageFormats(std::vector<std::string> f) {
  return [f = std::move(f)](Options& o) {
    o.supported_image_formats = f;
    return base::Error();
  };
}
Opt WithIdleTimeout(std::chrono::nanoseconds t) {
  return [t](Options& o) {
    o.idle_timeout = t;
    return base::Error();
  };
}
Opt WithRetryUnit(std::chrono::nanoseconds t) {
  return [t](Options& o) {
    o.retry_unit = t;
    return base::Error();
  };
}

base::Error WithDirLock(const std::string& dir, const std::function<base::Error()>& f) {
  // The lock file sits beside the directory, not in it: "/c/e" uses "/c/e.lock". The parent must
  // already exist.
  auto lock = platform::FileLock::Open(dir + ".lock");
  if (!lock) return lock.error();
  if (base::Error e = lock->Lock(true)) {
    return base::WithCause("failed to lock " + QuoteBackquoted(dir) + ": " + e.message(), e);
  }
  base::Error err = f();
  // The work in f is finished by now, so a failed unlock is logged and f's own result is returned.
  if (base::Error e = lock->Unlock()) {
    base::log::Err("failed to unlock " + QuoteBackquoted(dir), {{"error", e.message()}});
  }
  (void)lock->Close();
  return err;
}

// An empty local_in asks for caching only and leaves the file at the result's cache_path. Options
// apply in order, so a later one overrides an earlier one for the same field.
base::Result<Result> Download(const base::Context& ctx, const std::string& local_in, const std::string& remote,
                              const std::vector<Opt>& opts) {
  Options o;
  for (const auto& opt : opts) {
    if (base::Error e = opt(o)) return base::Fail(e);
  }
  std::string local;
  if (!local_in.empty()) {
    auto p = CanonicalLocalPath(local_in);
    if (!p) return base::Fail(p.error());
    local = *p;
    base::Error err;
    // An existing destination ends the call at once, whatever its content, and the result reports
    // validated_digest as false.
    if (PathExists(local, &err)) {
      base::log::Debug("file " + QuoteBackquoted(local) + " already exists, skipping downloading from " +
                       QuoteBackquoted(remote) + " (and skipping digest validation)");
      return Result{"skipped", "", {}, "", false};
    }
    if (err) return base::Fail(err);
    if (base::Error e = MkdirAll(platform::DirOf(local), 0755)) return base::Fail(e);
  }
  if (local.empty() && o.cache_dir.empty()) {
    return base::Fail("caching-only mode requires the cache directory to be specified");
  }
  std::string ext = PathExtension(remote);
  // Local sources bypass the cache, so cache_path stays empty in the result even when a cache
  // directory is set.
  if (IsLocal(remote)) {
    if (base::Error e = CopyLocal(ctx, local, remote, ext, o.decompress, o.description, o.expected_digest)) {
      return base::Fail(e);
    }
    return Result{"downloaded", "", {}, "", !o.expected_digest.empty()};
  }
  if (o.cache_dir.empty()) {
    if (base::Error e = DownloadHTTP(ctx, local, "", "", remote, o.description, o.expected_digest)) {
      return base::Fail(e);
    }
    return Result{"downloaded", "", {}, "", !o.expected_digest.empty()};
  }
  auto entry = EntryPaths(o, remote);
  if (!entry) return base::Fail(entry.error());
  // Must come before the lock, whose file is created in the parent of this directory.
  if (base::Error e = MkdirAll(entry->dir, 0700)) return base::Fail(e);
  Result out;
  // Checking and filling happen under one lock. A second process asking for the same URL waits
  // here, and can then find the entry filled instead of downloading it again.
  base::Error err = WithDirLock(entry->dir, [&]() -> base::Error {
    auto cached = GetCached(ctx, local, remote, o);
    // Only an empty optional leads on to Fetch; an error from GetCached ends the call.
    if (!cached) return cached.error();
    if (*cached) {
      out = **cached;
      return {};
    }
    auto fetched = Fetch(ctx, local, remote, o);
    if (!fetched) return fetched.error();
    out = *fetched;
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace tolv::vm::config::downloader
