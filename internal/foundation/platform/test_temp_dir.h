// The tests' temporary folder: a fresh directory that goes with its owner.
// Free of GoogleTest, so that the fixtures of the end-to-end tests use it as
// well as the test programs (whose fixture TempDirTest is in test_util.h).
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::platform::testing {

// A new directory (mode 0700) in the temporary folder ($TMPDIR, else /tmp),
// or in parent when given, named prefix and six random characters; removed
// with all it holds (made writable first) when the object goes. path() is
// empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolv-test", std::string parent = platform::TempDir()) {
    std::string tmpl = parent + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
  }
  ~TempDir() { (void)Remove(); }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      (void)Remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  explicit operator bool() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // A name inside the directory.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Removes the directory now; the removal's error, none when there is no
  // directory (any more).
  base::Error Remove() {
    if (path_.empty()) return {};
    base::Error err = RemoveAllWritable(path_);
    path_.clear();
    return err;
  }

 private:
  std::string path_;
};

}  // namespace tolv::platform::testing
