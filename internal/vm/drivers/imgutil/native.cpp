/*
 * Handles disk images in-process with plain system calls, without an outside tool. Convert opens
 * the source, then takes one of two paths: a raw-to-raw or ASIF-to-ASIF request becomes a file
 * copy that keeps holes, while other readable images are decoded into a temporary file that is
 * renamed over the destination at the end. The remaining methods create, size or resize raw files
 * through truncation, so new space is a hole that reads as zeros. Failures come back as
 * base::Error values that carry the path or the cause.
 */
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"
#include "internal/vm/config/progressbar/progressbar.h"
#include "internal/vm/drivers/imgutil/image.h"
#include "internal/vm/drivers/imgutil/imgutil.h"

namespace tolv::vm::drivers::imgutil {
namespace {

using base::QuoteBackquoted;

// Works for n of zero or more: 1000 gives 1511 / 512 = 2 sectors, so 1024, while 1024 and 0 stay
// as they are.
int64_t RoundUp512(int64_t n) { return (n + 511) / 512 * 512; }

base::Error Truncate(const std::string& path, int64_t size) {
  if (::truncate(path.c_str(), size) != 0) return base::PathErr("truncate", path, errno);
  return {};
}

// Copies every byte of source into destination (created or truncated),
// keeping the source's holes.
base::Error CopyFile(const std::string& source, const std::string& destination) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type check then runs on
  // the descriptor itself.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return base::PathErr("open", source, errno);
  struct stat st {};
  base::Error bad;
  if (::fstat(in, &st) != 0) {
    bad = base::PathErr("stat", source, errno);
  } else if (!S_ISREG(st.st_mode)) {
    bad = base::Error::New(QuoteBackquoted(source) + " is not a regular file");
  }
  if (bad) {
    ::close(in);
    return bad;
  }
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(in);
    return base::PathErr("open", destination, e);
  }
  base::Error err;
  int64_t off = 0;
  while (!err && off < st.st_size) {
    // Each round copies one data extent. With data in bytes 0 to 4095 of a 1 MiB file, the first
    // round copies 4096 bytes, the next SEEK_DATA finds nothing and the loop ends.
    off_t data = ::lseek(in, off, SEEK_DATA);
    if (data < 0) break;  // the rest is a hole
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    // Both offsets start at the same position, so data lands where it was in the source and
    // skipped ranges stay holes in the output.
    loff_t ioff = data, ooff = data;
    while (ioff < hole) {
      ssize_t n = ::copy_file_range(in, &ioff, out, &ooff, static_cast<size_t>(hole - ioff), 0);
      // Zero means the source ended before the extent did, for example because it shrank
      // meanwhile; without an error here the loop would spin forever.
      if (n <= 0) {
        err = base::PathErr("copy", destination, n < 0 ? errno : EIO);
        break;
      }
    }
    off = hole;
  }
  // Sets the full length, since a hole at the end of the source is not written by the loop and
  // would otherwise be lost.
  if (!err && ::ftruncate(out, st.st_size) != 0) err = base::PathErr("truncate", destination, errno);
  ::close(in);
  if (::close(out) != 0 && !err) err = base::PathErr("close", destination, errno);
  return err;
}

// With equal paths the copy must be skipped, because CopyFile opens its destination with O_TRUNC
// and would empty the source. An absent size leaves the length unchanged.
base::Error ConvertRawToRaw(const std::string& source, const std::string& destination, std::optional<int64_t> size) {
  if (source != destination) {
    if (base::Error e = CopyFile(source, destination)) {
      return base::WithCause("failed to copy " + QuoteBackquoted(source) + " into " + QuoteBackquoted(destination) +
                                 ": " + e.message(),
                             e);
    }
    // The mode given to open applies only to a newly created file and is cut by the umask, so it
    // is set explicitly here.
    if (::chmod(destination.c_str(), 0644) != 0) {
      base::Error e = base::PathErr("chmod", destination, errno);
      return base::WithCause("failed to set permissions on " + QuoteBackquoted(destination) + ": " + e.message(), e);
    }
  }
  if (!size) return {};
  base::log::Info("Expanding to " + FormatBinarySize(*size));
  int fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathErr("open", destination, errno);
  base::Error err;
  if (::ftruncate(fd, *size) != 0) err = base::PathErr("truncate", destination, errno);
  ::close(fd);
  return err;
}



}  // namespace

// Divides by 1024 until the value drops below it and prints four significant digits: 1536 becomes
// "1.5KiB". The bound on u keeps the index inside the nine units.
std::string FormatBinarySize(int64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 8) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g%s", v, units[u]);
  return buf;
}

base::Error NativeImageUtil::Convert(const base::Context& ctx, const std::string& target_type,
                                     const std::string& source, const std::string& destination,
                                     std::optional<int64_t> size, bool allow_backing) {
  auto opened = OpenImage(source);
  if (!opened) {
    return base::WithCause("failed to detect the format of " + QuoteBackquoted(source) + ": " +
                               opened.error().message(),
                           opened.error());
  }
  const DiskImage& img = **opened;
  // Conversion may only grow a disk; this check lets the later ftruncate calls extend without
  // cutting off image data.
  if (size && *size < img.virtual_size()) {
    return base::Error::New("specified size " + std::to_string(*size) + " is smaller than the original image size (" +
                            std::to_string(img.virtual_size()) + ") of " + QuoteBackquoted(source));
  }
  base::log::Info("Converting " + QuoteBackquoted(source) + " (" + img.type() + ") to a " + target_type + " disk " +
                  QuoteBackquoted(destination));
  if (img.type() == "asif") {
    if (target_type != "asif") {
      return base::Error::New("conversion from ASIF to " + QuoteBackquoted(target_type) + " is not supported");
    }
    if (base::Error e = ConvertRawToRaw(source, destination, std::nullopt)) return e;
    if (size) {
      base::log::Info("Resizing to " + FormatBinarySize(*size));
      return base::Error::New("failed to resize ASIF image " + QuoteBackquoted(destination) +
                              ": ASIF is only supported on macOS");
    }
    return {};
  }
  if (img.type() == "qcow2") {
    if (!allow_backing && !img.backing_file().empty()) {
      return base::Error::New("qcow2 image " + QuoteBackquoted(source) + " has an unexpected backing file: " +
                              QuoteBackquoted(img.backing_file()));
    }
  } else if (img.type() == "raw") {
    if (target_type == "raw") {
      // Releases the opened image before its file is copied or resized. img refers to that object,
      // so it must not be used past this point.
      opened->reset();
      return ConvertRawToRaw(source, destination, size);
    }
  } else {
    // An unknown format is only logged; Readable below decides whether the conversion goes on.
    base::log::Warn("image " + QuoteBackquoted(source) + " has an unexpected format: " + QuoteBackquoted(img.type()));
  }
  if (base::Error e = img.Readable()) {
    return base::WithCause("image " + QuoteBackquoted(source) + " is not readable: " + e.message(), e);
  }
  if (target_type == "asif") return base::Error::New("ASIF is only supported on macOS");
  if (target_type != "raw") return base::Error::New("unsupported target image type: " + QuoteBackquoted(target_type));

  // The temporary file sits beside the destination so that rename stays within one filesystem. It
  // also lets source and destination be the same path, as the source stays intact while it is
  // read.
  std::string tmp = platform::DirOf(destination) + "/" + platform::BaseOf(destination) + ".vuvu-" + platform::RandomToken().substr(0, 10) + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  bool renamed = false;
  // Captures by reference, so it acts on the values of fd and renamed at the time of the call.
  // Every error return after the open must run it.
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
  };
  if (base::Error e = MakeSparse(ctx, fd, img.virtual_size())) {
    cleanup();
    return e;
  }
  auto bar = config::progressbar::ProgressBar::New(img.virtual_size());
  if (!bar) {
    cleanup();
    return bar.error();
  }
  (*bar)->Start();
  base::Error conv = ConvertToFile(ctx, img, fd, [&](int64_t n) { (*bar)->Update(n); });
  (*bar)->Finish();
  if (conv) {
    cleanup();
    return base::WithCause("failed to convert image: " + conv.message(), conv);
  }
  if (size) {
    base::log::Info("Expanding to " + FormatBinarySize(*size));
    if (::ftruncate(fd, *size) != 0) {
      base::Error e = base::PathErr("truncate", tmp, errno);
      cleanup();
      return e;
    }
  }
  int closing = fd;
  // Cleared before close so that cleanup cannot close the same descriptor number twice.
  fd = -1;
  if (::close(closing) != 0) {
    base::Error e = base::PathErr("close", tmp, errno);
    cleanup();
    return e;
  }
  std::error_code ec;
  // Rename cannot put a file over a directory, so whatever is there goes first. The result in ec
  // is not checked; an obstacle that remains shows up as a rename error.
  std::filesystem::remove_all(destination, ec);
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    base::Error e = base::PathErr("rename", tmp, errno);
    cleanup();
    return e;
  }
  renamed = true;
  return {};
}

// An existing path counts as success and is left untouched, whatever its size. Otherwise the new
// file is one hole of the rounded length, so a size of 1000 gives 1024 bytes.
base::Error NativeImageUtil::CreateDisk(const base::Context&, const std::string& path, int64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::PathErr("stat", path, errno);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Error err;
  if (::ftruncate(fd, RoundUp512(size)) != 0) err = base::PathErr("truncate", path, errno);
  ::close(fd);
  return err;
}

// Leaves the file exactly offset bytes long, with the descriptor's position at that end.
base::Error NativeImageUtil::MakeSparse(const base::Context&, int fd, int64_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return base::SysErr("seek", errno);
  if (::ftruncate(fd, offset) != 0) return base::SysErr("truncate", errno);
  return {};
}

// The size is rounded up to 512 bytes first; one below the current length cuts the file.
base::Error NativeImageUtil::ResizeDisk(const base::Context&, const std::string& path, int64_t size) {
  return Truncate(path, RoundUp512(size));
}

}  // namespace tolv::vm::drivers::imgutil
