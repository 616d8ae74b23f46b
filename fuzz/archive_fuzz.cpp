// SanitizeArchive on arbitrary bytes: it must end in an archive or an error,
// never in a crash, a leak or a left-over temporary file; an archive it
// wrote, cleaned again, must come out byte for byte the same.
//
// PDF entries are cleaned in a worker process of the product program, which
// this target is not, so inputs holding a PDF marker are skipped; the PDF
// target covers that cleaner in process.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/metaclean.h"

namespace {

namespace tmeta = tolv::files::metaclean;

// A private temporary folder, so that a file left behind is seen.
const std::string& TempDir() {
  static const std::string dir = [] {
    std::string t = "/tmp/tolv-archive-fuzz-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    ::setenv("TMPDIR", t.c_str(), 1);
    std::atexit([] { ::rmdir(std::getenv("TMPDIR")); });
    return t;
  }();
  return dir;
}

bool Empty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

tolv::base::Result<std::string> Rewrite(std::string_view tar, bool allow) {
  std::string out;
  tolv::base::StringWriter w(&out);
  tolv::base::BytesSource r(tar);
  bool unclean = false;
  if (tolv::base::Error e =
          tmeta::SanitizeArchive(w, r, {.allow_unclean = allow, .unclean = &unclean})) {
    return tolv::base::Fail(e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& tmp = TempDir();
  if (size < 1) return 0;
  const bool allow = (data[0] & 1) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (in.find("%PDF-") != std::string_view::npos) return 0;
  auto first = Rewrite(in, allow);
  if (!Empty(tmp)) std::abort();
  if (!first) return 0;
  auto second = Rewrite(*first, allow);
  if (!Empty(tmp)) std::abort();
  if (!second || *second != *first) std::abort();
  return 0;
}
