// metaclean [--allow-unclean] [--archive|--bytes] OUTDIR FILE...
//
// Cleans each FILE as an upload would be cleaned (Prepare; PrepareArchive
// with --archive; SanitizeBytes on the whole file with --bytes) and writes
// the result to OUTDIR/<base name>, never replacing an existing file. Prints
// one JSON line per file:
//   {"file":FILE,"size":N,"unclean":B}
//   {"file":FILE,"message":TEXT,"status":"error"}
// Exit status: 0 when every file succeeded, 1 otherwise, 2 for a usage error.
// A failed file leaves nothing in OUTDIR.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/stream.h"
#include "internal/foundation/platform/fd.h"
#include "internal/files/metaclean/kernel_copy.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/files/metaclean/worker.h"

namespace tmeta = tolv::files::metaclean;
namespace base = tolv::base;
using tolv::platform::UniqueFd;

namespace {

enum class Mode { kPrepare, kArchive, kBytes };

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text the service's answer would show: the two refusals first, in this
// order, else the error's own text.
std::string UserText(const base::Error& err) {
  if (base::Is(err, tmeta::ErrUnsupportedFormat())) return tmeta::ErrUnsupportedFormat().message();
  if (base::Is(err, tmeta::ErrCannotCleanSafely())) return tmeta::ErrCannotCleanSafely().message();
  return err.message();
}

// Writes exactly `size` bytes of `body` to a new file in the output folder
// and gives it `name`; an existing name is an error and stays untouched.
base::Error WriteOutput(int dir, const std::string& name, base::Reader& body, int64_t size) {
  bool named = false;
  std::string temp;
  int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return base::SysErr("create output file", errno);
    }
    temp = ".metaclean-" + std::to_string(::getpid()) + "-" + name;
    fd = ::openat(dir, temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return base::SysErr("create output file", errno);
    named = true;
  }
  UniqueFd file(fd);
  auto drop = [&] {
    if (named) ::unlinkat(dir, temp.c_str(), 0);
  };
  base::FdWriter w(fd);
  // A body that is a file (a staged or cleaned temporary file) is copied
  // inside the kernel; a stream, or a short file where the kernel's splice
  // costs more than it saves, is read and written.
  if (auto* file = dynamic_cast<base::Source*>(&body);
      file != nullptr && file->fd() >= 0 && size >= tmeta::detail::kKernelCopyMin) {
    if (size >= tmeta::detail::kReserveMin) base::ReserveFileSpace(fd, 0, size);
    int64_t pos = file->Position();
    auto moved = tmeta::detail::KernelCopy(file->fd(), pos, fd, size);
    if (!moved) {
      drop();
      return moved.error();
    }
    // A file system without in-kernel copies (or a body shorter than
    // promised, which CopyRange reports) leaves a rest.
    if (*moved < size) {
      if (base::Error e = base::CopyRange(*file, pos + *moved, size - *moved, w)) {
        drop();
        return e;
      }
    }
  } else {
    auto copied = base::Copy(body, w, size);
    if (!copied) {
      drop();
      return copied.error();
    }
    if (*copied != size) {
      drop();
      return base::ErrUnexpectedEOF();
    }
  }
  int rc;
  if (named) {
    rc = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
  } else {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    rc = ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
  }
  int e = errno;
  drop();
  if (rc != 0) return base::SysErr("link " + name, e);
  return {};
}

// Cleans one file into the output folder; the result's size and unclean
// flag, or the error.
base::Error CleanOne(Mode mode, const tmeta::CleanOptions& opts, int dir, const std::string& path,
                     int64_t* out_size, bool* out_unclean) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::SysErr("open " + path, errno);
  UniqueFd in(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SysErr("fstat", errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New("not a regular file: " + path);
  std::string name = BaseName(path);
  base::FdSource src(fd);
  bool unclean = false;
  tmeta::CleanOptions o{.allow_unclean = opts.allow_unclean, .unclean = &unclean};

  if (mode == Mode::kBytes) {
    std::string data;
    base::StringWriter sw(&data);
    if (auto n = base::Copy(src, sw); !n) return n.error();
    auto cleaned = tmeta::SanitizeBytes(name, data, o);
    if (!cleaned) return cleaned.error();
    base::BytesSource body(*cleaned);
    int64_t size = static_cast<int64_t>(cleaned->size());
    if (base::Error e = WriteOutput(dir, name, body, size)) return e;
    *out_size = size;
    *out_unclean = unclean;
    return {};
  }

  auto prepared = mode == Mode::kArchive ? tmeta::PrepareArchive(src, o)
                                         : tmeta::Prepare(name, &src, st.st_size, o);
  if (!prepared) return prepared.error();
  base::Error werr = WriteOutput(dir, name, prepared->body(), prepared->size);
  base::Error cerr = prepared->Close();
  if (werr || cerr) {
    if (!werr) ::unlinkat(dir, name.c_str(), 0);
    return base::Join({werr, cerr});
  }
  *out_size = prepared->size;
  *out_unclean = prepared->unclean;
  return {};
}

void PrintLine(const nlohmann::ordered_json& j) {
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Usage() {
  std::fputs("usage: metaclean [--allow-unclean] [--archive|--bytes] OUTDIR FILE...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // PDFs are cleaned in a worker process of this program.
  if (auto code = tolv::files::metaclean::RunWorkerIfRequested()) return *code;
  Mode mode = Mode::kPrepare;
  bool mode_set = false;
  tmeta::CleanOptions opts;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("--")) break;
    if (a == "--allow-unclean") {
      opts.allow_unclean = true;
    } else if ((a == "--archive" || a == "--bytes") && !mode_set) {
      mode = a == "--archive" ? Mode::kArchive : Mode::kBytes;
      mode_set = true;
    } else {
      return Usage();
    }
  }
  if (argc - i < 2) return Usage();
  int dir = ::open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    std::fprintf(stderr, "metaclean: %s: %s\n", argv[i], std::strerror(errno));
    return 2;
  }
  UniqueFd out_dir(dir);
  int status = 0;
  for (++i; i < argc; ++i) {
    std::string path = argv[i];
    int64_t size = 0;
    bool unclean = false;
    base::Error err = CleanOne(mode, opts, dir, path, &size, &unclean);
    nlohmann::ordered_json j;
    j["file"] = path;
    if (err) {
      j["message"] = UserText(err);
      j["status"] = "error";
      status = 1;
    } else {
      j["size"] = size;
      j["unclean"] = unclean;
    }
    PrintLine(j);
  }
  return status;
}
