// Private records: per-user state files kept as indented JSON.
//
// A record is written atomically as a private file (see
// internal/foundation/platform/private_files.h) and is checked for that protection
// before it is read back.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::records {

// Reads at most limit bytes of the private record at path (all of it when
// limit < 0). The path must pass platform::CheckPrivateFile (a missing file
// gives an error satisfying base::Is(err, base::ErrNotExist())), is opened
// without following links and is checked again on the open file.
base::Result<std::string> ReadPrivateBytes(const std::string& path, int64_t limit);

// Writes value as JSON indented by two spaces plus one newline, atomically
// replacing any earlier record at path; the directory is created private
// when missing. An encoding error is returned before anything is touched.
// A record that lives only as long as its process may skip the syncs
// (opts.durable = false).
template <class T>
base::Error WritePrivate(const std::string& path, const T& value,
                         const platform::WriteOptions& opts = {}) {
  auto text = json::EncodeIndented(value);
  if (!text) return text.error();
  text->push_back('\n');
  return platform::WritePrivateFile(path, *text, opts);
}

// Reads the private record at path into out, strictly (unknown keys are
// refused). A record longer than max_bytes (max_bytes >= 0) fails with the
// decoder's size error; decoding errors are returned unchanged.
template <class T>
base::Error ReadPrivate(const std::string& path, T& out, int64_t max_bytes) {
  auto bytes = ReadPrivateBytes(path, max_bytes < 0 ? -1 : max_bytes + 1);
  if (!bytes) return bytes.error();
  return json::DecodeStrict(*bytes, out, json::DecodeOptions{max_bytes});
}

// As ReadPrivate, with unknown keys ignored.
template <class T>
base::Error ReadPrivateLenient(const std::string& path, T& out, int64_t max_bytes) {
  auto bytes = ReadPrivateBytes(path, max_bytes < 0 ? -1 : max_bytes + 1);
  if (!bytes) return bytes.error();
  return json::DecodeLenient(*bytes, out, json::DecodeOptions{max_bytes});
}

}  // namespace tolv::records
