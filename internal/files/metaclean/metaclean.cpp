/*
 * Recognises a file's format from its first bytes and its name, runs the matching cleaner and
 * hands back a readable result. For streams, the head is peeked through a read-ahead buffer, the
 * content is copied to a temporary file, and the cleaner either patches that copy in place or
 * writes a second file created on demand; whichever holds the result becomes the body of a
 * Prepared, which removes it on Close. Unrecognised formats pass through unstaged, and blocked
 * ones are refused unless the caller allows unclean output. Byte strings take the same decisions
 * in memory, with a depth count that bounds nesting.
 */
#include "internal/files/metaclean/metaclean.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"
#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/mpeg.h"

namespace tolv::files::metaclean {

namespace detail {

namespace {

// substr clamps to the length of `s`, so a head shorter than the signature compares unequal
// instead of reading past its end.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Entries must be lower case with the leading dot, since they are compared whole with what
// Extension returns. Some belong to formats that have a cleaner (.mp3, .tif, .flac); for these the
// list matters just when the content matched no known signature, because DetectFormat looks at the
// content first.
constexpr std::array<std::string_view, 50> kBlockedExtensions = {
    ".3g2",   ".3gp", ".aac",  ".aif", ".aiff", ".amr",  ".ape", ".arw",  ".avi",  ".avif",
    ".avifs", ".caf", ".cr2",  ".cr3", ".dng",  ".flac", ".flv", ".heic", ".heif", ".hif",
    ".jp2",   ".jxl", ".m2ts", ".m4a", ".m4b",  ".m4v",  ".mka", ".mkv",  ".mov",  ".mp2",
    ".mp3",   ".mp4", ".mpeg", ".mpg", ".mts",  ".nef",  ".oga", ".ogg",  ".opus", ".orf",
    ".psd",   ".raf", ".raw",  ".rw2", ".tif",  ".tiff", ".vob", ".webm", ".wma",  ".wmv",
};

// Signatures containing a zero byte need the explicit length: built from the bare literal, the
// view would end at the first zero and match far too much.
constexpr std::array<std::string_view, 10> kBlockedSignatures = {
    std::string_view("8BPS"),
    std::string_view("II\x2B\x00", 4),
    std::string_view("MM\x00\x2B", 4),
    std::string_view("\x1A\x45\xDF\xA3", 4),
    std::string_view("OggS"),
    std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8),
    std::string_view("FLV\x01", 4),
    std::string_view("RF64"),
    std::string_view("\x00\x00\x00\x0C\x6A\x50\x20\x20", 8),
    std::string_view("\x00\x00\x00\x0C\x4A\x58\x4C\x20", 8),
};

}  // namespace

// Returns the last suffix with its dot, in lower case: "a.tar.GZ" gives ".gz", and "dir.d/file"
// gives nothing because its dot lies before the last slash. Only ASCII letters are folded, so the
// result does not depend on the locale.
std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool BlockedFormat(std::string_view name, std::string_view head) {
  for (std::string_view sig : kBlockedSignatures) {
    if (HasPrefix(head, sig)) return true;
  }
  // RIFF and IFF files hold a length in bytes 4 to 7, which differs from file to file. Joining
  // bytes 0 to 3 with 8 to 11 leaves a fixed key such as "RIFFAVI ".
  if (head.size() >= 12) {
    std::string form = std::string(head.substr(0, 4)) + std::string(head.substr(8, 4));
    if (form == "RIFFAVI " || form == "RIFFCDXA" || form == "FORMAIFF" || form == "FORMAIFC") {
      return true;
    }
  }
  std::string ext = Extension(name);
  return std::find(kBlockedExtensions.begin(), kBlockedExtensions.end(), ext) !=
         kBlockedExtensions.end();
}

// The order of the tests decides the result: content signatures come first, then the blocked list,
// then extensions. A JPEG named "x.mp4" is therefore still cleaned as a JPEG.
Kind DetectFormat(std::string_view name, std::string_view head) {
  // Empty content is unknown whatever its name, so an empty "a.jpg" passes through instead of
  // being blocked further down.
  if (head.empty()) return Kind::kUnknown;
  // char may be signed; without the cast a byte of 0xFF would compare as -1 and the range checks
  // on the ID3 header would go wrong.
  auto u = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  if (HasPrefix(head, "\xFF\xD8\xFF")) return Kind::kJPEG;
  if (HasPrefix(head, "\x89PNG\r\n\x1A\n")) return Kind::kPNG;
  if (HasPrefix(head, "GIF87a") || HasPrefix(head, "GIF89a")) return Kind::kGIF;
  if (head.size() >= 12 && HasPrefix(head, "RIFF")) {
    if (head.substr(8, 4) == "WEBP") return Kind::kWebP;
    if (head.substr(8, 4) == "WAVE") return Kind::kWAV;
  }
  // A PDF header is also accepted behind leading white space; the other signatures must start at
  // the first byte.
  std::string_view trimmed = base::Trim(head, base::kAsciiSpace);
  if (trimmed.size() >= 5 && HasPrefix(trimmed, "%PDF-")) return Kind::kPDF;
  if (HasPrefix(head, std::string_view("II\x2A\x00", 4)) ||
      HasPrefix(head, std::string_view("MM\x00\x2A", 4))) {
    return Kind::kTIFF;
  }
  if (HasPrefix(head, "fLaC")) return Kind::kFLAC;
  // Three letters alone could open a text file, so the rest of the ID3v2 header must fit as well:
  // major version 2 to 4, a revision other than 0xFF, and four size bytes with their top bit
  // clear.
  if (head.size() >= 10 && HasPrefix(head, "ID3") && u(3) >= 2 && u(3) <= 4 && u(4) != 0xFF &&
      u(6) < 0x80 && u(7) < 0x80 && u(8) < 0x80 && u(9) < 0x80) {
    return Kind::kMP3;
  }
  if (Mpeg1Layer3FrameSize(head) != 0) return Kind::kMP3;
  // A box starts with a four-byte length followed by its type, hence the comparison at offset 4.
  if (head.size() >= 8) {
    std::string_view box = head.substr(4, 4);
    if (box == "ftyp" || box == "moov" || box == "wide") return Kind::kBMFF;
  }
  if (BlockedFormat(name, head)) return Kind::kBlocked;
  // Office documents are ZIP archives whose signature does not tell them from other ZIP files, so
  // here the name alone decides.
  std::string ext = Extension(name);
  if (ext == ".docx" || ext == ".docm" || ext == ".xlsx" || ext == ".xlsm" || ext == ".pptx" ||
      ext == ".pptm") {
    return Kind::kOOXML;
  }
  if (ext == ".odt" || ext == ".ods" || ext == ".odp" || ext == ".odg" || ext == ".odf") {
    return Kind::kODF;
  }
  // The name promises a format whose signature did not match above. Blocking it keeps such a file
  // from passing as an unknown, harmless-looking type.
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".webp" ||
      ext == ".wav") {
    return Kind::kBlocked;
  }
  return Kind::kUnknown;
}

// Dispatches on ctx.kind, which the caller must have set from DetectFormat. The switch has no
// default label, so a compiler that warns about unhandled enumerators points here when a Kind is
// added.
base::Result<bool> CleanByKind(base::Source& in, base::Writer& out, CleanContext& ctx) {
  switch (ctx.kind) {
    case Kind::kJPEG:
      return SanitizeJPEG(in, out, ctx);
    case Kind::kPNG:
      return SanitizePNG(in, out, ctx);
    case Kind::kGIF:
      return SanitizeGIF(in, out, ctx);
    case Kind::kWebP:
      return SanitizeWebP(in, out, ctx);
    case Kind::kOOXML:
    case Kind::kODF:
      return SanitizeZipDoc(in, out, ctx);
    case Kind::kWAV:
      return SanitizeWAV(in, out, ctx);
    case Kind::kPDF:
      return SanitizePDF(in, out, ctx);
    case Kind::kTIFF:
      return SanitizeTIFF(in, out, ctx);
    case Kind::kFLAC:
      return SanitizeFLAC(in, out, ctx);
    case Kind::kMP3:
      return SanitizeMP3(in, out, ctx);
    case Kind::kBMFF:
      return SanitizeBMFF(in, out, ctx);
    case Kind::kUnknown:
    case Kind::kBlocked:
      break;
  }
  return base::Fail(ErrUnsupportedFormat());
}

// Delivers same-length patches by the cheapest route: into the input file itself when the context
// permits it and the source has a descriptor, otherwise as a patched copy to `out`.
// ctx.input_patched tells the caller which of the two holds the result.
base::Result<bool> ApplyPatches(base::Source& in, base::Writer& out, CleanContext& ctx,
                                std::vector<FilePatch> patches) {
  if (!ctx.may_patch_input || in.fd() < 0) return WritePatched(in, out, std::move(patches));
  InPlace state = InPlace::kUntouched;
  auto patched = PatchFileInPlace(in.fd(), patches, &state);
  // Damaged counts as patched here: either way the input no longer has its original bytes and must
  // not be handed out as the original.
  ctx.input_patched = state == InPlace::kPatched || state == InPlace::kDamaged;
  // A failure that left the input untouched is returned as it is; PrepareWith may then still
  // deliver the staged original if unclean output is allowed.
  if (patched || state == InPlace::kUntouched) return patched;
  // A write into the input failed. Every byte that may differ from the
  // original lies inside a patch, so a copy with the patches laid over it is
  // the cleaned file whether or not the input got its own bytes back; the
  // input itself is then not the result.
  auto copied = WritePatched(in, out, std::move(patches));
  // input_patched stays true on this path, which makes PrepareWith discard the staged file even
  // when unclean output is allowed.
  if (!copied) return base::Fail(base::Join({patched.error(), copied.error()}));
  ctx.input_patched = false;
  return copied;
}

// ---- Temporary files --------------------------------------------------------

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Returns an open file readable and writable by its owner alone. An empty path means the file has
// no name, so CloseAndRemove has nothing to unlink.
base::Result<TempFile> CreateTemp(std::string_view role) {
  std::string dir = TempDir();
  // An unnamed file vanishes with its last descriptor, so nothing stays behind even if the process
  // is killed.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return TempFile{fd, {}};
  // File systems without unnamed files say so with one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return base::Fail(base::SysErr("create temporary file in " + dir, errno));
  }
  // Only a name collision leads to another attempt; O_EXCL guarantees that an existing file or
  // link is never opened. Any other error ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = platform::RandomHex(8);
    if (!rnd) return base::Fail(rnd.error());
    std::string path = dir + "/tolv-transfer-" + std::string(role) + "-" + *rnd;
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    if (errno != EEXIST) return base::Fail(base::SysErr("create " + path, errno));
  }
  return base::Fail(base::SysErr("create temporary file in " + dir, EEXIST));
}

// Resets both members, so a second call, or a call on a TempFile emptied by std::exchange, does
// nothing. The unlink is tried even if close failed, and both errors are reported together.
base::Error CloseAndRemove(TempFile& f) {
  std::vector<base::Error> errs;
  if (f.fd >= 0) {
    // EINTR is not retried: Linux has released the descriptor by then, and a second close could
    // hit one that another thread has just opened.
    if (::close(f.fd) != 0 && errno != EINTR) errs.push_back(base::SysErr("close", errno));
    f.fd = -1;
  }
  if (!f.path.empty()) {
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::SysErr("remove " + f.path, errno));
    }
    f.path.clear();
  }
  return base::Join(errs);
}

// ---- Read-ahead ---------------------------------------------------------------

base::Result<std::string_view> ReadAhead::Peek(size_t n) {
  // A request larger than the buffer is cut to its size. The returned view points into the buffer
  // and lasts until the next Peek or Read.
  n = std::min(n, buf_.size());
  // Moving the unread bytes to the front guarantees free space behind them. Without it the loop
  // could ask for zero bytes and take the answer for the end of the stream.
  if (end_ - start_ < n && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // One read may deliver less than asked, so this repeats until `n` bytes are there or the stream
  // ends. Each read offers all the free space, so more than `n` bytes may be taken from the
  // stream.
  while (end_ - start_ < n && !eof_) {
    auto got = r_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got) return base::Fail(got.error());
    if (*got == 0) {
      eof_ = true;
      break;
    }
    end_ += *got;
  }
  return std::string_view(buf_.data() + start_, std::min(n, end_ - start_));
}

base::Result<size_t> ReadAhead::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (eof_) return size_t{0};
    // Large reads bypass the buffer; small ones refill it.
    if (n >= buf_.size()) return r_.Read(buf, n);
    start_ = end_ = 0;
    auto got = r_.Read(buf_.data(), buf_.size());
    if (!got) return got;
    if (*got == 0) {
      eof_ = true;
      return size_t{0};
    }
    end_ = *got;
  }
  // Hands out what is buffered without topping it up: with 3 bytes left, a request for 10 returns
  // 3. Callers must loop until they get 0.
  size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

// Marks the buffer as consumed but leaves its bytes in place, so the view must be used before the
// next Peek or Read overwrites them.
std::string_view ReadAhead::TakeBuffered() {
  std::string_view rest(buf_.data() + start_, end_ - start_);
  start_ = end_;
  return rest;
}

namespace {

// Copies the rest of the caller's stream (behind `ahead`) into the staged
// file, at most `limit` bytes; returns the count. A stream that is a file
// is moved inside the kernel (KernelCopy), anything else is read and
// written.
base::Result<int64_t> StageInto(ReadAhead& ahead, base::Reader& reader, int fd, int64_t limit) {
  base::FdWriter w(fd);
  // These bytes have already left the reader, so they must be written first; the reader's own
  // position is just behind them, which is where the kernel copy starts.
  std::string_view buffered = ahead.TakeBuffered();
  // Bytes beyond the limit are dropped. PrepareWith passes one more than the permitted size, so a
  // count that reaches the limit leads to a refusal and not to a truncated file.
  if (static_cast<int64_t>(buffered.size()) > limit) buffered = buffered.substr(0, limit);
  if (base::Error e = w.Write(buffered)) return base::Fail(e);
  int64_t n = static_cast<int64_t>(buffered.size());
  auto* src = dynamic_cast<base::Source*>(&reader);
  // Short rests are cheaper through the buffer than through the kernel's
  // splice machinery.
  int64_t rest = 0;
  if (src != nullptr && src->fd() >= 0) {
    auto total = src->Size();
    // For a file of 600 KiB with 100 KiB already buffered, rest is 500 KiB, below kKernelCopyMin,
    // so the read loop does the copying.
    if (total) rest = std::min(*total - src->Position(), limit - n);
    if (!total || rest < kKernelCopyMin) src = nullptr;
  }
  if (src != nullptr) {
    if (rest >= kReserveMin) base::ReserveFileSpace(fd, n, rest);
    // KernelCopy reads at an explicit offset and leaves the source's position alone. The position
    // is kept so that the source can be moved past the copied bytes before the read loop
    // continues.
    int64_t pos = src->Position();
    auto moved = KernelCopy(src->fd(), pos, fd, limit - n);
    if (!moved) return base::Fail(moved.error());
    n += *moved;
    // A short count is the end of the stream or a file system without
    // in-kernel copies: the read loop below goes on from here.
    if (base::Error e = src->Seek(pos + *moved)) return base::Fail(e);
    if (n >= limit) return n;
  }
  auto copied = base::Copy(ahead, w, limit - n);
  if (!copied) return base::Fail(copied.error());
  return n + *copied;
}

// The cleaner's output file, created on the first write: a cleaner that
// finds nothing to change, or that patches the staged file in place, never
// needs one. A failed creation is kept for the caller and fails the write.
class LazyOutput final : public base::Writer {
 public:
  LazyOutput() = default;
  LazyOutput(const LazyOutput&) = delete;
  LazyOutput& operator=(const LazyOutput&) = delete;
  // Removes the file unless Release has handed it on, so the early returns of PrepareWith need no
  // cleanup for the output.
  ~LazyOutput() override { CloseAndRemove(file_); }

  base::Error Write(std::string_view data) override {
    if (!Open()) return create_error_;
    return base::FdWriter(file_.fd).Write(data);
  }
  // Asking for the descriptor creates the file too. PrepareWith uses this to obtain an empty
  // output when a cleaner reports a change but wrote nothing.
  int fd() const override { return Open() ? file_.fd : -1; }

  const base::Error& create_error() const { return create_error_; }
  TempFile Release() { return std::exchange(file_, TempFile{}); }

 private:
  bool Open() const {
    if (file_.fd >= 0) return true;
    // The first failure is final: later writes return the same error instead of trying again.
    if (create_error_) return false;
    auto f = CreateTemp("output");
    if (!f) {
      create_error_ = f.error();
      return false;
    }
    file_ = std::move(*f);
    return true;
  }

  // Mutable because fd() is const yet may have to create the file.
  mutable TempFile file_;
  mutable base::Error create_error_;
};

// A result whose body is the caller's stream behind the read-ahead buffer.
Prepared Unstaged(std::unique_ptr<ReadAhead> ahead, int64_t size, bool unclean) {
  // The buffer refers to the caller's reader, which must therefore outlive the returned Prepared.
  auto st = std::make_unique<Prepared::State>();
  st->ahead = std::move(ahead);
  Prepared p(std::move(st));
  p.size = size;
  p.unclean = unclean;
  return p;
}

// A result whose body is a temporary file of this package, read from its
// start; Close removes it.
Prepared Staged(TempFile f, int64_t size, bool unclean) {
  auto st = std::make_unique<Prepared::State>();
  st->file = std::make_unique<base::FdSource>(f.fd);
  st->temp = std::move(f);
  Prepared p(std::move(st));
  p.size = size;
  p.unclean = unclean;
  return p;
}

}  // namespace

// Cleans one stream with `clean`. From staging onwards, each exit must either remove the staged
// file `s` or move it into the result, because TempFile is released explicitly through
// CloseAndRemove.
base::Result<Prepared> PrepareWith(Cleaner clean, std::string_view name, base::Reader* reader,
                                   int64_t size, const CleanOptions& options) {
  if (reader == nullptr) return base::Fail(ErrEmptyContent());
  bool own_flag = false;
  // A caller without a flag of its own still needs one for the cleaner to write to. An existing
  // flag is never cleared here, so a value set earlier carries into the result.
  bool* target = options.unclean != nullptr ? options.unclean : &own_flag;

  auto ahead = std::make_unique<ReadAhead>(*reader);
  auto head = ahead->Peek(kPeekSize);
  if (!head) return base::Fail(head.error());
  Kind kind = DetectFormat(name, *head);
  if (kind == Kind::kBlocked) {
    if (!options.allow_unclean) return base::Fail(ErrUnsupportedFormat());
    *target = true;
    return Unstaged(std::move(ahead), size, true);
  }
  if (kind == Kind::kUnknown) return Unstaged(std::move(ahead), size, *target);

  // Stage the stream: at most one byte more than the limit is copied, so an
  // oversized stream is told apart without reading it whole.
  auto src = CreateTemp("source");
  if (!src) return base::Fail(src.error());
  TempFile s = std::move(*src);
  auto staged = StageInto(*ahead, *reader, s.fd, kMaxCleanSize + 1);
  if (!staged) {
    CloseAndRemove(s);
    return base::Fail(staged.error());
  }
  const int64_t n = *staged;
  if (n > kMaxCleanSize) {
    CloseAndRemove(s);
    return base::Fail(ErrFileTooLarge());
  }

  base::FdSource in(s.fd);
  LazyOutput out;
  // Patching in place is allowed because `in` is the private staged copy, not the caller's file.
  CleanContext ctx{.name = name,
                   .size = n,
                   .kind = kind,
                   .allow_unclean = options.allow_unclean,
                   .unclean = target,
                   .depth = 0,
                   .may_patch_input = true};
  // The order of the checks below matters: a failed output file comes before the cleaner's own
  // result, so a full or missing temporary directory is reported as such and does not lead to the
  // original being delivered as unclean.
  auto changed = clean(in, out, ctx);
  // The output file could not be made: the cleaning never ran its course.
  if (out.create_error()) {
    CloseAndRemove(s);
    return base::Fail(out.create_error());
  }
  if (!changed) {
    if (ctx.input_patched) {
      // The staged copy is partly patched: it can be passed neither as it
      // was nor as cleaned.
      CloseAndRemove(s);
      return base::Fail(options.allow_unclean ? changed.error() : CleaningFailed(changed.error()));
    }
    if (!options.allow_unclean) {
      CloseAndRemove(s);
      return base::Fail(CleaningFailed(changed.error()));
    }
    *target = true;
    return Staged(std::move(s), n, true);
  }
  if (*changed) {
    // A cleaner that reports a change without writing a byte made an empty
    // file.
    if (!ctx.input_patched && out.fd() < 0) {
      CloseAndRemove(s);
      return base::Fail(out.create_error());
    }
    // Exchanging leaves `s` empty, so the CloseAndRemove(s) calls below do nothing when the staged
    // copy itself is the result, and delete it when the output file is.
    TempFile result = ctx.input_patched ? std::exchange(s, TempFile{}) : out.Release();
    struct stat st {};
    // The size is taken from the file because a cleaner may have made it shorter or longer than
    // the staged `n` bytes.
    if (::fstat(result.fd, &st) != 0) {
      base::Error e = base::SysErr("fstat", errno);
      CloseAndRemove(result);
      CloseAndRemove(s);
      return base::Fail(e);
    }
    CloseAndRemove(s);
    return Staged(std::move(result), static_cast<int64_t>(st.st_size), *target);
  }
  // Even without a change the staged copy is delivered, since the caller's stream has already been
  // consumed.
  return Staged(std::move(s), n, *target);
}

// The in-memory counterpart of PrepareWith. Unknown formats return before the depth check, so
// plain data is accepted at any depth, while a recognised format nested too deeply is treated like
// a blocked one.
base::Result<std::string> SanitizeBytesWith(Cleaner clean, std::string_view name,
                                            std::string_view data, bool allow_unclean,
                                            bool* unclean, int depth) {
  bool own_flag = false;
  bool* target = unclean != nullptr ? unclean : &own_flag;
  Kind kind = DetectFormat(name, data);
  if (kind == Kind::kUnknown) return std::string(data);
  if (kind == Kind::kBlocked || depth > kMaxNestingDepth) {
    if (!allow_unclean) return base::Fail(ErrUnsupportedFormat());
    *target = true;
    return std::string(data);
  }
  std::string cleaned;
  base::StringWriter out(&cleaned);
  base::BytesSource in(data);
  CleanContext ctx{.name = name,
                   .size = static_cast<int64_t>(data.size()),
                   .kind = kind,
                   .allow_unclean = allow_unclean,
                   .unclean = target,
                   .depth = depth};
  auto changed = clean(in, out, ctx);
  // Whatever the cleaner wrote before failing stays in `cleaned` and is dropped; the caller gets
  // an error or the whole original, never a partial result.
  if (!changed) {
    if (!allow_unclean) return base::Fail(CleaningFailed(changed.error()));
    *target = true;
    return std::string(data);
  }
  if (*changed) return cleaned;
  return std::string(data);
}

base::Result<std::string> SanitizeNested(std::string_view name, std::string_view data,
                                         const CleanContext& parent, bool allow_unclean,
                                         bool* unclean) {
  // Counting from the parent's depth bounds the recursion for documents inside documents: a parent
  // at depth 0 has its parts cleaned at depth 1.
  return SanitizeBytesWith(CleanByKind, name, data, allow_unclean, unclean, parent.depth + 1);
}

}  // namespace detail

// ---- Prepared -------------------------------------------------------------------

Prepared::Prepared() = default;
Prepared::Prepared(std::unique_ptr<State> state) : state_(std::move(state)) {}
Prepared::Prepared(Prepared&&) noexcept = default;

Prepared& Prepared::operator=(Prepared&& other) noexcept {
  // Without this check, assigning an object to itself would close its own body. Otherwise Close
  // removes the temporary file held so far, and an error from that is dropped.
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
    unclean = other.unclean;
    size = other.size;
  }
  return *this;
}

// An error from removing the file is lost here; a caller that wants to see it must call Close
// itself.
Prepared::~Prepared() { Close(); }

namespace {
// The body of a result that has none (default-constructed or moved from).
class EmptyReader final : public base::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};
}  // namespace

base::Reader& Prepared::body() {
  // Sharing one instance among all results is fine because the reader has no state.
  static EmptyReader empty;
  if (!state_ || state_->closed) return empty;
  if (state_->file) return *state_->file;
  if (state_->ahead) return *state_->ahead;
  return empty;
}

bool Prepared::staged() const { return state_ && state_->file != nullptr && !state_->closed; }

base::Error Prepared::Close() {
  if (!state_ || state_->closed) return {};
  // Set before the cleanup, so later calls return success without trying again, even if this one
  // fails. The readers go before the descriptor they read from is closed.
  state_->closed = true;
  state_->file.reset();
  state_->ahead.reset();
  return detail::CloseAndRemove(state_->temp);
}

// ---- Entry points -----------------------------------------------------------------

base::Result<Prepared> Prepare(std::string_view name, base::Reader* reader, int64_t size,
                               const CleanOptions& options) {
  return detail::PrepareWith(detail::CleanByKind, name, reader, size, options);
}

// Gives a result of unknown size (negative) a definite one by copying its body to a temporary
// file. On failure `prepared` keeps its old body, which may already be partly read.
base::Error StageUnsized(Prepared& prepared, int64_t limit) {
  if (prepared.size >= 0) return {};
  auto f = detail::CreateTemp("source");
  if (!f) return f.error();
  detail::TempFile temp = std::move(*f);
  base::FdWriter w(temp.fd);
  // Asking for one byte more than allowed exposes an oversized body without reading it to the end:
  // with a limit of 100, a count of 101 means too large.
  auto copied = base::Copy(prepared.body(), w, limit + 1);
  if (!copied) {
    (void)detail::CloseAndRemove(temp);
    return copied.error();
  }
  if (*copied > limit) {
    (void)detail::CloseAndRemove(temp);
    return ErrFileTooLarge();
  }
  // Writing left the shared file position at the end; the new body must start at the first byte.
  if (::lseek(temp.fd, 0, SEEK_SET) != 0) {
    const base::Error err = base::SysErr("rewind staged upload", errno);
    (void)detail::CloseAndRemove(temp);
    return err;
  }
  const bool unclean = prepared.unclean;
  // The assignment closes the old body, so it must come after the copy is complete.
  prepared = detail::Staged(std::move(temp), *copied, unclean);
  return {};
}

base::Result<std::string> SanitizeBytes(std::string_view name, std::string_view data,
                                        const CleanOptions& options) {
  return detail::SanitizeBytesWith(detail::CleanByKind, name, data, options.allow_unclean,
                                   options.unclean, 0);
}

}  // namespace tolv::files::metaclean
