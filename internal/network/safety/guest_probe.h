// The guest probe program (assets/guest/safety/safety-probe.py), compiled
// in byte for byte.
#pragma once

#include <string_view>

namespace tolv::network::safety {

// The program's text, run in the guest as `python3 -c <text> <base64>`.
std::string_view GuestProbeProgram();

}  // namespace tolv::network::safety
