// The shell's fixed configuration: identity, window, the page's
// content-security policy, and the settings with their environment
// overrides.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "shell/src/app/settings.h"

namespace tolv::shell {

inline constexpr std::string_view kAppIdentifier = "com.lanternmoth.quillbox";
inline constexpr std::string_view kProductName = "QuillBox";
inline constexpr std::string_view kCompanyName = "lanternmoth";
inline constexpr std::string_view kAppVersion = "0.1.2";
inline constexpr std::string_view kPackageDescription = "QuillBox · QuillBox 桌面客户端";

// The one window.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "QuillBox · QuillBox";
inline constexpr std::string_view kMainWindowPage = "index.html";
inline constexpr int kMainWindowWidth = 1360;
inline constexpr int kMainWindowHeight = 860;
inline constexpr int kMainWindowMinWidth = 960;
inline constexpr int kMainWindowMinHeight = 640;

// The policy sent with every page file. frame-ancestors 'none' keeps the
// page out of every frame, so a document of the page's origin can only
// call native commands as the top-level page.
std::string ContentSecurityPolicy();

// The control-plane address: QUILLBOX_CONTROL_PLANE_URL when set and not
// blank (trimmed), else the built-in default. Every use still checks it.
std::string ControlPlaneUrl();

// The two verification host names, the main one first: those of
// QUILLBOX_VERIFY_HOSTS ("a,b", trimmed, lower-cased) when it names exactly
// two non-empty names, else the built-in pair.
std::array<std::string, 2> VerifyHosts();

// The hosts links may open: the workbench site's, then the web site's.
std::array<std::string, 2> LinkHosts();

}  // namespace tolv::shell
