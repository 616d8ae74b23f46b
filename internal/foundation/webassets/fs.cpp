#include "internal/foundation/webassets/fs.h"

#include <algorithm>
#include <cerrno>

namespace tolv::webassets {
namespace {

// The error for a path that names no file: a folder, or nothing at all.
template <class Keys>
base::Error NotAFile(std::string_view path, const Keys& keys) {
  std::string dir = std::string(path) + "/";
  for (std::string_view key : keys) {
    if (key.starts_with(dir)) return base::PathErr("read", std::string(path), EISDIR);
  }
  return base::PathErr("open", std::string(path), base::ErrNotExist());
}

base::Error Invalid(std::string_view op, std::string_view path) {
  return base::PathErr(std::string(op), std::string(path), EINVAL);
}

class SubFS : public FS {
 public:
  SubFS(const FS& parent, std::string dir) : parent_(parent), dir_(std::move(dir)) {}

  base::Result<std::string_view> Read(std::string_view path) const override {
    if (!ValidPath(path)) return base::Fail(Invalid("open", path));
    auto data = parent_.Read(dir_ + "/" + std::string(path));
    if (data) return data;
    // Name the path as this file system sees it.
    if (base::Is(data.error(), base::ErrNotExist())) {
      return base::Fail(base::PathErr("open", std::string(path), base::ErrNotExist()));
    }
    if (base::IsErrno(data.error(), {EISDIR})) {
      return base::Fail(base::PathErr("read", std::string(path), EISDIR));
    }
    return data;
  }

  std::vector<std::string> List() const override {
    std::vector<std::string> out;
    std::string prefix = dir_ + "/";
    for (std::string& p : parent_.List()) {
      if (p.starts_with(prefix)) out.push_back(p.substr(prefix.size()));
    }
    return out;
  }

 private:
  const FS& parent_;
  std::string dir_;
};

class WholeFS : public FS {
 public:
  explicit WholeFS(const FS& parent) : parent_(parent) {}
  base::Result<std::string_view> Read(std::string_view path) const override {
    return parent_.Read(path);
  }
  std::vector<std::string> List() const override { return parent_.List(); }

 private:
  const FS& parent_;
};

}  // namespace

bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  while (true) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

void MapFS::Remove(std::string_view path) {
  auto it = files_.find(path);
  if (it != files_.end()) files_.erase(it);
}

base::Result<std::string_view> MapFS::Read(std::string_view path) const {
  if (!ValidPath(path) || path == ".") return base::Fail(Invalid("open", path));
  auto it = files_.find(path);
  if (it != files_.end()) return std::string_view(it->second);
  std::vector<std::string_view> keys;
  keys.reserve(files_.size());
  for (const auto& kv : files_) keys.push_back(kv.first);
  return base::Fail(NotAFile(path, keys));
}

std::vector<std::string> MapFS::List() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& kv : files_) out.push_back(kv.first);
  return out;
}

base::Result<std::string_view> StaticFS::Read(std::string_view path) const {
  if (!ValidPath(path) || path == ".") return base::Fail(Invalid("open", path));
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const auto& entry, std::string_view p) { return entry.first < p; });
  if (it != files_.end() && it->first == path) return it->second;
  std::vector<std::string_view> keys;
  // Only entries after the lower bound can lie inside a folder named path.
  for (; it != files_.end() && it->first.starts_with(path); ++it) keys.push_back(it->first);
  return base::Fail(NotAFile(path, keys));
}

std::vector<std::string> StaticFS::List() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& entry : files_) out.emplace_back(entry.first);
  return out;
}

base::Result<std::unique_ptr<FS>> Sub(const FS& parent, std::string_view dir) {
  if (!ValidPath(dir)) return base::Fail(Invalid("sub", dir));
  if (dir == ".") return std::make_unique<WholeFS>(parent);
  return std::make_unique<SubFS>(parent, std::string(dir));
}

}  // namespace tolv::webassets
