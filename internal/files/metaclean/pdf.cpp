// PDF: the document information dictionary and every XMP metadata stream
// lose their regional entries, pictures stored as JPEG streams are cleaned,
// and a document with earlier revisions is always written anew (an
// incremental update leaves the old metadata in the file). qpdf reads and
// writes (qpdf_clean.cpp); SanitizePDF runs all of it in a worker process
// (pdfworker.cpp), never in the service itself.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/qpdf_clean.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {
namespace {

using qpdfclean::Verdict;

constexpr int64_t kMaxInput = int64_t{256} << 20;

base::Error Refuse(std::string_view why) {
  return base::WithCause("pdf: " + std::string(why), ErrUnsupportedFormat());
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<bool> CleanPDFInProcess(base::Source& in, base::Writer& out, CleanContext& ctx) {
  auto size = in.Size();
  if (!size) return base::Fail(size.error());
  if (*size > kMaxInput) return base::Fail(Refuse("document over 256 MiB"));

  // The first error a hook meets is the cleaner's answer, as it is.
  base::Error hook_error;
  qpdfclean::Hooks hooks;
  hooks.scrub_xmp = [&](std::string& packet) {
    auto scrubbed = ScrubRegionalXML(packet);
    if (!scrubbed) {
      hook_error = scrubbed.error();
      return Verdict::kRefuse;
    }
    if (!scrubbed->changed) return Verdict::kKeep;
    packet = std::move(scrubbed->bytes);
    return Verdict::kReplace;
  };
  hooks.clean_jpeg = [&](std::string& jpeg) {
    if (ctx.depth + 1 > kMaxNestingDepth) {
      hook_error = ErrUnsupportedFormat();
      return Verdict::kRefuse;
    }
    CleanContext child = ctx;
    child.name = "image.jpg";
    child.size = static_cast<int64_t>(jpeg.size());
    child.kind = Kind::kJPEG;
    child.depth = ctx.depth + 1;
    base::BytesSource src(jpeg);
    std::string cleaned;
    base::StringWriter sink(&cleaned);
    auto changed = SanitizeJPEG(src, sink, child);
    if (!changed) {
      hook_error = changed.error();
      return Verdict::kRefuse;
    }
    if (!*changed) return Verdict::kKeep;
    jpeg = std::move(cleaned);
    return Verdict::kReplace;
  };
  hooks.drop_info_entry = [](const std::string& key, const std::string* text) {
    if (RegionalKey(key)) return true;
    return text && (RegionalDate(key, *text) ||
                    (EqualFoldASCII(key, "Language") && IsLanguageRegionTag(*text)));
  };
  base::Error write_error;
  hooks.write = [&](const char* data, size_t n) {
    write_error = out.Write(std::string_view(data, n));
    return !write_error;
  };

  // A file is read through stdio's buffer on a descriptor of its own;
  // bytes in memory are read in place.
  std::string copy;
  std::string_view bytes;
  FILE* file = nullptr;
  if (in.fd() >= 0) {
    int fd = fcntl(in.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return base::Fail(base::SysErr("fcntl", errno));
    file = fdopen(fd, "rb");
    if (!file) {
      int err = errno;
      close(fd);
      return base::Fail(base::SysErr("fdopen", err));
    }
  } else if (auto* mem = dynamic_cast<base::BytesSource*>(&in)) {
    bytes = mem->bytes();
  } else {
    if (base::Error e = base::ReadFullAt(in, 0, static_cast<size_t>(*size), &copy)) {
      return base::Fail(e);
    }
    bytes = copy;
  }

  std::string why;
  switch (qpdfclean::Clean(file, bytes.data(), bytes.size(), hooks, &why)) {
    case qpdfclean::Outcome::kUnchanged:
      return false;
    case qpdfclean::Outcome::kChanged:
      return true;
    case qpdfclean::Outcome::kHookRefused:
      return base::Fail(hook_error ? hook_error : Refuse("refused"));
    case qpdfclean::Outcome::kWriteFailed:
      return base::Fail(write_error ? write_error : base::Error::New("pdf: write failed"));
    case qpdfclean::Outcome::kRefused:
      break;
  }
  return base::Fail(Refuse(why));
}

}  // namespace tolv::files::metaclean::detail
