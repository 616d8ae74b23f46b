// The building blocks of the audio cleaners (FLAC, MP3, WAV). Internal to
// internal/files/metaclean; the cleaners themselves are declared in cleaner.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/mpeg.h"

namespace tolv::files::metaclean::detail {

// A rebuilt metadata block body and whether it differs from the input.
struct CleanedBlock {
  std::string body;
  bool changed = false;
};

// One FLAC VORBIS_COMMENT body without its regional comments.
base::Result<CleanedBlock> CleanVorbisComments(std::string_view body);

// One FLAC PICTURE body with its picture cleaned as a file nested in `ctx`'s
// file.
base::Result<CleanedBlock> CleanFLACPicture(std::string_view body, const CleanContext& ctx);

// The text of an ID3v2 text frame body (encoding byte first) as UTF-8.
// Terminating NULs stay, so the parts of a two-string frame can be split.
base::Result<std::string> ID3Text(std::string_view body);

// An MP3 without an ID3v2 tag: checks that the input is a run of MPEG-1
// Layer III frames and drops a trailing 128-byte ID3v1 tag.
base::Result<bool> StripID3v1(base::Source& in, base::Writer& out, int64_t size);

}  // namespace tolv::files::metaclean::detail
