// A small read-only file system over files held in memory: the embedded web
// folder, or a map of files in tests.
//
// Paths are relative and use "/" separators, as Go's io/fs names them: no
// leading or trailing "/", no empty, "." or ".." element; "." alone names the
// root (for Sub).
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::webassets {

class FS {
 public:
  virtual ~FS() = default;
  // The bytes of the file at path; the view stays valid while the FS lives.
  // Missing files give an error that matches base::ErrNotExist().
  virtual base::Result<std::string_view> Read(std::string_view path) const = 0;
  // The paths of every file, in ascending byte order.
  virtual std::vector<std::string> List() const = 0;
};

// True for a path that FS accepts (see above).
bool ValidPath(std::string_view path);

// Files kept in a map from path to bytes; for tests and generated content.
class MapFS : public FS {
 public:
  MapFS() = default;
  explicit MapFS(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  // Adds or replaces a file.
  void Set(std::string path, std::string bytes) { files_[std::move(path)] = std::move(bytes); }
  void Remove(std::string_view path);

  base::Result<std::string_view> Read(std::string_view path) const override;
  std::vector<std::string> List() const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// Files whose bytes live for the whole program (compiled in). The entries
// must be sorted by path.
class StaticFS : public FS {
 public:
  explicit StaticFS(std::span<const std::pair<std::string_view, std::string_view>> files)
      : files_(files) {}

  base::Result<std::string_view> Read(std::string_view path) const override;
  std::vector<std::string> List() const override;

 private:
  std::span<const std::pair<std::string_view, std::string_view>> files_;
};

// The folder dir of parent as a file system of its own. The parent must
// outlive the result. Fails only for an invalid dir; "." gives the whole
// parent.
base::Result<std::unique_ptr<FS>> Sub(const FS& parent, std::string_view dir);

}  // namespace tolv::webassets
