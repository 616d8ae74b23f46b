/*
 * Stores each implementation type-erased under its interface's type; Put takes the lock
 * exclusively, Lookup shares it.
 */
#include "internal/foundation/serviceapi/service.h"

namespace tolv::serviceapi {

Registry::~Registry() {
  std::unordered_map<std::type_index, std::shared_ptr<const void>> items;
  {
    std::unique_lock lock(mu_);
    items.swap(items_);
  }
  // Runs with the lock released and items_ already empty, so a destructor that calls Find neither
  // deadlocks nor finds a neighbour.
  items.clear();
}

base::Error Registry::Put(std::type_index type, std::shared_ptr<const void> impl) {
  if (!impl) return base::Error::New(std::string("no implementation given for ") + type.name());
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry untouched.
  auto [it, added] = items_.try_emplace(type, std::move(impl));
  if (!added) return base::Error::New(std::string("provided twice: ") + type.name());
  return {};
}

std::shared_ptr<const void> Registry::Lookup(std::type_index type) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(type);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace tolv::serviceapi
