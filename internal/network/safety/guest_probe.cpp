#include "internal/network/safety/guest_probe.h"

#include <span>
#include <string_view>
#include <utility>

namespace tolv::network::safety {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_files

std::string_view GuestProbeProgram() {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles())
    if (path == "safety-probe.py") return bytes;
  return {};
}

}  // namespace tolv::network::safety
