// The service's record of a storage recovery, as an area that rebuilds the
// environment's storage clears it.
#pragma once

namespace tolv::serviceapi {

// Provided in the registry by the service core.
class StorageRecovery {
 public:
  virtual ~StorageRecovery() = default;
  // Forgets the recorded recovery failure and the mark that the deleted
  // storage was found missing.
  virtual void Clear() = 0;
};

}  // namespace tolv::serviceapi
