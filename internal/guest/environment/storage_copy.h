// The verified copy of a storage move: every regular file copied sparsely
// (zero chunks become holes), read back and proved by its SHA-256 digest,
// with its permission bits and modification time; relative links that stay
// inside the tree recreated, sockets skipped, every other special entry
// refused. Progress counts the bytes of regular files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::guest::environment {

using CopyProgress = std::function<void(uint64_t done, uint64_t total)>;

// Copies the tree at source into destination (an existing, empty folder),
// leaving out every entry that one of the excluded absolute paths contains.
// The context is checked at every entry and every chunk; a failure leaves
// the partial copy in place. chunk_hook, when set, is called after every
// copied chunk (a test's crash point).
base::Error CopyStorageExcluding(const base::Context& ctx, const std::string& source,
                                 const std::string& destination,
                                 const std::vector<std::string>& excluded,
                                 const CopyProgress& progress,
                                 const std::function<void()>& chunk_hook = {});

// A test's view of the read-back: called with every chunk read back from a
// copied file before it is hashed, and free to change it (a disk that
// returns other bytes than were written). Empty in the service.
using ReadBackHook = std::function<void(const std::string& file, char* data, size_t size)>;
void SetStorageReadBackHookForTesting(ReadBackHook hook);

}  // namespace tolv::guest::environment
