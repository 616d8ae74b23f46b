// The settings the guest programs carry as data: the hosts that count as
// Claude sign-in and identity-provider pages, the documentation host, and
// the domains the phone view's opener keeps in the phone's own browser.
// This is the one list; the payload puts it into every program that reads
// it (see Program in payload.h).
#pragma once

#include <string>
#include <vector>

namespace tolv::guest::guestpayload {

struct GuestSettings {
  // The web application's two hosts first (their start pages are where a
  // login tab offers to resume an authorisation), then the console and the
  // developer platform.
  std::vector<std::string> claude_sign_in_hosts;
  // The single-sign-on provider's host (sign-in path /sso/), then the
  // OAuth host (/o/oauth2/); the programs read them in this order.
  std::vector<std::string> identity_provider_hosts;
  std::string documentation_host;
  std::vector<std::string> phone_opener_domains;
};

const GuestSettings& Settings();

// The settings as one JSON object on one line, keys in declared order. Its
// values are plain strings and lists, so the text is also a Python literal.
std::string SettingsJson();

// The line a program carries in place of the settings; the payload
// replaces it with the settings for its language.
inline constexpr std::string_view kPythonSettingsLine = "GUEST_SETTINGS = None  # filled in by the client\n";
inline constexpr std::string_view kNodeSettingsLine =
    "const SETTINGS = { claude_sign_in_hosts: [], identity_provider_hosts: [] }; // filled in by the "
    "client\n";

}  // namespace tolv::guest::guestpayload
