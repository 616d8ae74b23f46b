// Metadata cleaning of every file that goes from this computer into the
// guest: location, time-zone and region metadata are removed while the file
// stays usable. Formats that can carry such metadata but cannot be cleaned
// are refused unless the caller allows unclean passing; everything else
// (text, plain archives, executables, empty files) passes unchanged.
//
// Each call works on the caller's thread with its own temporary files (in
// $TMPDIR, else /tmp; unnamed where the file system allows), so calls run in
// parallel freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::metaclean {

struct CleanOptions {
  // Pass blocked formats and files whose cleaning failed unchanged (marked
  // unclean) instead of failing.
  bool allow_unclean = false;
  // Set to true whenever a file passes with its metadata; never set back to
  // false. May be null. One target may be shared over several calls.
  bool* unclean = nullptr;
};

// One file after cleaning, owned by the caller. Deliver exactly `size` bytes
// of body(), then Close (also when delivery failed). When the body is the
// caller's own stream (nothing was staged), that stream must stay open until
// the body has been read.
class Prepared {
 public:
  struct State;

  Prepared();
  explicit Prepared(std::unique_ptr<State> state);
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  // Closes the result when the caller did not.
  ~Prepared();

  // Metadata may remain in the body (a blocked format or a failed cleaning
  // passed under allow_unclean; for an archive: some entry did).
  bool unclean = false;
  // Bytes in the body; for a stream that passed without staging, the size
  // the caller declared.
  int64_t size = 0;

  // The bytes to deliver: the cleaned output, the staged input, or the
  // caller's stream behind the read-ahead buffer.
  base::Reader& body();
  // True when the body is a temporary file of this package.
  bool staged() const;
  // Closes and removes the temporary file behind the body, if any. Later
  // calls do nothing.
  base::Error Close();

 private:
  std::unique_ptr<State> state_;
};

// Cleans one file. `name` is the file's name as the user, the browser or an
// archive gives it (only its extension matters); `reader` must not be null
// (null fails with ErrEmptyContent()); `size` is the declared byte count,
// handed back for results that pass without staging.
base::Result<Prepared> Prepare(std::string_view name, base::Reader* reader, int64_t size,
                               const CleanOptions& options = {});

// Gives a result that passed unstaged with no declared size (size < 0) a
// known one: its body is copied into a temporary file first, at most
// `limit` bytes (a longer one fails with ErrFileTooLarge()). A stream that
// breaks off or runs over thus fails here, before any of it is delivered.
// A result of known size is left as it is.
base::Error StageUnsized(Prepared& prepared, int64_t limit);

// The in-memory form of Prepare: the cleaned bytes, or a copy of `data` when
// the file passes unchanged.
base::Result<std::string> SanitizeBytes(std::string_view name, std::string_view data,
                                        const CleanOptions& options = {});

// Reads a tar stream (tar formats only, no compression) and writes a new one
// with every regular file cleaned through Prepare and every header reduced
// to name, permission bits, type and size. Entries are handled one after
// another; `reader` and `writer` may be pipes served by other threads. On
// failure `writer` holds a partial archive that the caller discards.
base::Error SanitizeArchive(base::Writer& writer, base::Reader& reader,
                            const CleanOptions& options = {});

// SanitizeArchive into a temporary file, which becomes the body.
base::Result<Prepared> PrepareArchive(base::Reader& reader, const CleanOptions& options = {});

}  // namespace tolv::files::metaclean
