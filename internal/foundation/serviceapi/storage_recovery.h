// The service's record of a storage recovery, as an area that rebuilds,
// moves or recovers the environment's storage keeps it.
#pragma once

#include "internal/foundation/base/error.h"

namespace tolv::serviceapi {

// Provided in the registry by the service core. Each call but
// DeletedStorageMissingLocked takes the service's general lock itself.
class StorageRecovery {
 public:
  virtual ~StorageRecovery() = default;
  // Forgets the recorded recovery failure and the mark that the deleted
  // storage was found missing.
  virtual void Clear() = 0;
  // Records a failed recovery: the storage is then pending recovery.
  virtual void Fail(const base::Error& err) = 0;
  // Forgets the recorded recovery failure only.
  virtual void ClearFailure() = 0;
  // The mark becomes whether a read of the storage location failed because
  // the deleted storage is missing.
  virtual void NoteDeletedStorage(const base::Error& location_error) = 0;
  // With the general lock held: the mark.
  virtual bool DeletedStorageMissingLocked() = 0;
};

}  // namespace tolv::serviceapi
