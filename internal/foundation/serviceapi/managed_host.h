// Whether the service runs on a managed cloud host, as the service answers
// it: the environment configuration's mark, or the switch
// TOLV_MANAGED_HOST, read afresh on every call. The service provides it in
// the registry; its absent form answers no.
#pragma once

namespace tolv::serviceapi {

class ManagedHost {
 public:
  virtual ~ManagedHost() = default;
  virtual bool IsManagedHost() = 0;

  // Not a managed host.
  static ManagedHost& Absent() {
    static struct : ManagedHost {
      bool IsManagedHost() override { return false; }
    } absent;
    return absent;
  }
};

}  // namespace tolv::serviceapi
