// The Windows Host Compute Service (computecore.dll): compute systems made
// from a JSON document, started, terminated, queried and waited for, with
// the calls that work through an operation handle. This host has no such
// service: every call answers ErrNoComputeService(). Tests put a service of
// their own behind the interface.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

using HcsOperation = uintptr_t;  // 0: none
using HcsSystem = uintptr_t;     // 0: none

inline constexpr uint32_t kHcsGenericAll = 0x10000000;

// "the Host Compute Service is not supported on this host".
const base::Error& ErrNoComputeService();

// The error of a failing HRESULT: the Win32 code in its low 16 bits when
// its facility is FACILITY_WIN32, else the HRESULT itself.
base::Error HResultError(int32_t hr);

class ComputeService {
 public:
  virtual ~ComputeService() = default;
  // 0 when no operation could be made; LastError() tells why.
  virtual HcsOperation CreateOperation() = 0;
  virtual base::Error LastError() = 0;
  virtual void CloseOperation(HcsOperation op) = 0;
  // Waits without limit; the result document is set on success and failure.
  virtual base::Error WaitForOperationResult(HcsOperation op, std::string* result) = 0;
  virtual base::Error CreateComputeSystem(const std::string& id, const std::string& document, HcsOperation op,
                                          HcsSystem* system) = 0;
  virtual base::Error StartComputeSystem(HcsSystem system, HcsOperation op) = 0;
  virtual base::Error TerminateComputeSystem(HcsSystem system, HcsOperation op) = 0;
  virtual base::Error OpenComputeSystem(const std::string& id, uint32_t access, HcsSystem* system) = 0;
  virtual void CloseComputeSystem(HcsSystem system) = 0;
  virtual base::Error GetComputeSystemProperties(HcsSystem system, HcsOperation op, const std::string& query) = 0;
  // Waits without limit for the system's end; the exit document is set.
  virtual base::Error WaitForComputeSystemExit(HcsSystem system, std::string* result) = 0;
  virtual base::Error GrantVmAccess(const std::string& vm_id, const std::string& path) = 0;
};

// The service of this host.
ComputeService& HostComputeService();

}  // namespace tolv::platform
