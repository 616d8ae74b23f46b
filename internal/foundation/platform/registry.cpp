/*
 * Answers registry reads in two ways: the host's registry refuses each one with ErrNoRegistry(),
 * and the in-memory one looks it up in a map keyed by root and path. In memory a key exists only
 * once AddKey or Set has named it; its parents are not added. A missing key or value gives ENOENT,
 * which callers can tell apart from ErrNoRegistry().
 */
#include "internal/foundation/platform/registry.h"

#include <cerrno>

namespace tolv::platform {
namespace {

class NoRegistry final : public Registry {
 public:
  base::Result<std::vector<std::string>> SubKeyNames(RegistryRoot, const std::string&) override {
    return base::Fail(ErrNoRegistry());
  }
  base::Result<std::string> StringValue(RegistryRoot, const std::string&, const std::string&) override {
    return base::Fail(ErrNoRegistry());
  }
};

}  // namespace

const base::Error& ErrNoRegistry() {
  return base::Sentinel<ErrNoRegistry>("the registry is not supported on this host");
}

Registry& HostRegistry() {
  static NoRegistry r;
  return r;
}

// operator[] adds the key with no values; a key that is there already keeps its values.
void MemoryRegistry::AddKey(RegistryRoot root, const std::string& key) { keys_[{static_cast<int>(root), key}]; }

void MemoryRegistry::Set(RegistryRoot root, const std::string& key, const std::string& name, const std::string& value) {
  keys_[{static_cast<int>(root), key}][name] = value;
}

base::Result<std::vector<std::string>> MemoryRegistry::SubKeyNames(RegistryRoot root, const std::string& key) {
  if (!keys_.contains({static_cast<int>(root), key})) return base::Fail(base::Errno(ENOENT));
  std::vector<std::string> out;
  // The trailing separator keeps "AB" from counting as a subkey of "A". From "A\B\C" the rest is
  // "B\C", which still holds a separator and is skipped.
  const std::string prefix = key + "\\";
  for (const auto& [k, values] : keys_) {
    if (k.first != static_cast<int>(root) || !k.second.starts_with(prefix)) continue;
    std::string rest = k.second.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

base::Result<std::string> MemoryRegistry::StringValue(RegistryRoot root, const std::string& key,
                                                      const std::string& name) {
  auto it = keys_.find({static_cast<int>(root), key});
  if (it == keys_.end()) return base::Fail(base::Errno(ENOENT));
  auto v = it->second.find(name);
  if (v == it->second.end()) return base::Fail(base::Errno(ENOENT));
  return v->second;
}

}  // namespace tolv::platform
