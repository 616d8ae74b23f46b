/*
 * Provides the compute service object for a host that has none, and turns HRESULT codes into
 * readable errors. The object keeps no state and answers with one sentinel wherever a call can
 * report an error, so callers work through the interface and learn of the missing service from
 * what comes back.
 */
#include "internal/foundation/platform/compute_system.h"

#include <cstdio>

namespace tolv::platform {
namespace {

class NoComputeService final : public ComputeService {
 public:
  // 0 means no operation, which sends a caller to LastError() for the reason.
  HcsOperation CreateOperation() override { return 0; }
  base::Error LastError() override { return ErrNoComputeService(); }
  void CloseOperation(HcsOperation) override {}
  base::Error WaitForOperationResult(HcsOperation, std::string*) override { return ErrNoComputeService(); }
  base::Error CreateComputeSystem(const std::string&, const std::string&, HcsOperation, HcsSystem*) override {
    return ErrNoComputeService();
  }
  base::Error StartComputeSystem(HcsSystem, HcsOperation) override { return ErrNoComputeService(); }
  base::Error TerminateComputeSystem(HcsSystem, HcsOperation) override { return ErrNoComputeService(); }
  base::Error OpenComputeSystem(const std::string&, uint32_t, HcsSystem*) override { return ErrNoComputeService(); }
  void CloseComputeSystem(HcsSystem) override {}
  base::Error GetComputeSystemProperties(HcsSystem, HcsOperation, const std::string&) override {
    return ErrNoComputeService();
  }
  base::Error WaitForComputeSystemExit(HcsSystem, std::string*) override { return ErrNoComputeService(); }
  base::Error GrantVmAccess(const std::string&, const std::string&) override { return ErrNoComputeService(); }
};

}  // namespace

const base::Error& ErrNoComputeService() {
  return base::Sentinel<ErrNoComputeService>("the Host Compute Service is not supported on this host");
}

base::Error HResultError(int32_t hr) {
  const uint32_t u = static_cast<uint32_t>(hr);
  char text[48];
  // The mask keeps the 13 facility bits: 0x80070005 leaves 0x00070000 and prints as Windows error
  // 5, while 0x80004005 leaves 0 and prints whole.
  if ((u & 0x1FFF0000u) == 0x00070000u) {
    std::snprintf(text, sizeof text, "Windows error %u", u & 0xFFFFu);
  } else {
    std::snprintf(text, sizeof text, "HRESULT 0x%08x", u);
  }
  return base::Error::New(text);
}

ComputeService& HostComputeService() {
  // Built on the first call, once even when several threads race here.
  static NoComputeService s;
  return s;
}

}  // namespace tolv::platform
