// The origins the desktop shell's own page is served from, shared by the
// shell (its command guard and the embedding origins it writes for
// tolv-client) and by tolv-client (its default embedding origins).
#pragma once

#include <string_view>

namespace tolv::url {

// The shell's custom scheme; its page is <scheme>://localhost.
inline constexpr std::string_view kShellScheme = "quillbox";
// The host of the page on the custom scheme.
inline constexpr std::string_view kShellSchemeHost = "localhost";
// The local asset host, reached over http and https.
inline constexpr std::string_view kShellAssetHost = "quillbox.localhost";

inline constexpr std::string_view kShellPageOrigin = "quillbox://localhost";
inline constexpr std::string_view kShellAssetHttpOrigin = "http://quillbox.localhost";
inline constexpr std::string_view kShellAssetHttpsOrigin = "https://quillbox.localhost";
// The development server of the shell's page.
inline constexpr std::string_view kShellDevOrigin = "http://127.0.0.1:1435";
// The development server tolv-client allows when a record names no origins.
inline constexpr std::string_view kClientDevOrigin = "http://127.0.0.1:1430";

}  // namespace tolv::url
