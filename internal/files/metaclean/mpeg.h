// MPEG-1 Layer III frame headers, shared by format detection and the MP3
// cleaner.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolv::files::metaclean::detail {

// The length in bytes of the MPEG-1 Layer III frame whose header starts
// `head` (at least 4 bytes are looked at), or 0 when the bytes are not an
// acceptable frame header: free-format and reserved bitrates, the reserved
// sample rate and the reserved emphasis are refused.
int64_t Mpeg1Layer3FrameSize(std::string_view head);

}  // namespace tolv::files::metaclean::detail
