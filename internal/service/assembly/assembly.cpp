#include "internal/service/assembly/assembly.h"

#include "internal/service/language/install.h"

namespace tolv::service::assembly {

std::vector<serviceapi::Install> Installs() {
  return {
      {"language", language::Install},
  };
}

}  // namespace tolv::service::assembly
