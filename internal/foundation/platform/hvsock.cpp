/*
 * Answers every dial with the ErrNoHvSocket sentinel and opens no descriptor, through one
 * function-local static dialer that callers share by reference and must not delete.
 */
#include "internal/foundation/platform/hvsock.h"

namespace tolv::platform {
namespace {

class NoHvSocket final : public HvSocketDialer {
 public:
  base::Result<UniqueFd> Dial(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail(ErrNoHvSocket());
  }
};

}  // namespace

const base::Error& ErrNoHvSocket() {
  return base::Sentinel<ErrNoHvSocket>("Hyper-V sockets are not supported on this host");
}

HvSocketDialer& HostHvSocketDialer() {
  static NoHvSocket d;
  return d;
}

}  // namespace tolv::platform
