// Reading the Windows registry: the subkey names of a key and the string
// values of a key. This host has no registry: every read answers
// ErrNoRegistry(). Tests put a map behind the Registry interface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

enum class RegistryRoot { kCurrentUser, kLocalMachine };

// "the registry is not supported on this host".
const base::Error& ErrNoRegistry();

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<std::vector<std::string>> SubKeyNames(RegistryRoot root, const std::string& key) = 0;
  virtual base::Result<std::string> StringValue(RegistryRoot root, const std::string& key,
                                                const std::string& name) = 0;
};

// The registry of this host.
Registry& HostRegistry();

// A registry in memory: keys by root and path ("A\\B"), each with its
// string values; subkeys are the keys one level below, in name order.
class MemoryRegistry final : public Registry {
 public:
  void Set(RegistryRoot root, const std::string& key, const std::string& name, const std::string& value);
  void AddKey(RegistryRoot root, const std::string& key);
  base::Result<std::vector<std::string>> SubKeyNames(RegistryRoot root, const std::string& key) override;
  base::Result<std::string> StringValue(RegistryRoot root, const std::string& key, const std::string& name) override;

 private:
  std::map<std::pair<int, std::string>, std::map<std::string, std::string>> keys_;
};

}  // namespace tolv::platform
