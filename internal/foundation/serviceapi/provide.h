// Providing an area's objects in the registry where whoever started the
// service (a test, a program) may have provided its own already.
#pragma once

#include <memory>
#include <utility>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::serviceapi {

// The T provided before, else the one make() gives, provided now.
template <class T, class Make>
base::Result<std::shared_ptr<T>> FindOrProvide(Registry& r, Make make) {
  if (std::shared_ptr<T> found = r.Find<T>()) return found;
  std::shared_ptr<T> made = make();
  if (base::Error err = r.Provide<T>(made)) return base::Fail(std::move(err));
  return made;
}

// Provides impl as I unless an I was provided before.
template <class I>
base::Error ProvideUnlessPresent(Registry& r, std::shared_ptr<I> impl) {
  if (r.Find<I>()) return {};
  return r.Provide<I>(std::move(impl));
}

}  // namespace tolv::serviceapi
