/*
 * Keeps the list of command words and decides which names an account may have. AccountNameKey
 * brings a name to a composed, case-folded form through utf8proc, Reserved looks that form up
 * among the commands, and ValidAccountName decodes the name, asks Reserved and then checks the
 * characters one by one. The table is constant, and the functions share no changing state.
 */
#include "internal/foundation/tolvcmd/tolvcmd.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tolv::tolvcmd {
namespace {

// The size must match the entries: too many do not compile, and too few would leave empty words at
// the end that make IsCommand accept an empty string.
constexpr std::array<std::string_view, 56> kCommands = {
    "-V",
    "-h",
    "up",
    "run",
    "help",
    "info",
    "init",
    "list",
    "name",
    "stop",
    "agent",
    "check",
    "login",
    "shell",
    "start",
    "serve",
    "setup",
    "doctor",
    "status",
    "update",
    "--help",
    "access",
    "claude",
    "restart",
    "version",
    "account",
    "desktop",
    "guest-os",
    "licenses",
    "vm-start",
    "--version",
    "hostagent",
    "log-relay",
    "app-update",
    "proxy-stop",
    "diagnostics",
    "install-cli",
    "proxy-start",
    "server-entry",
    "update-tools",
    "upload-files",
    "browser-file",
    "desktop-file",
    "container-tap",
    "serve-desktop",
    "share-project",
    "prepare-update",
    "clipboard-files",
    "diagnostic-event",
    "verify-vm-assets",
    "container-network",
    "container-runtime",
    "verify-web-assets",
    "interface-language",
    "container-configure",
    "container-install-script",
};

// One utf8proc transformation; nothing when the text is not valid UTF-8.
std::optional<std::string> Map(std::string_view text, int options) {
  // utf8proc_map allocates the result with malloc, so it is copied and freed here. Without
  // UTF8PROC_NULLTERM the given length counts, and text needs no NUL at its end.
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    std::free(out);
    return std::nullopt;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

bool IsLetter(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

bool IsMark(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::span<const std::string_view> Commands() { return kCommands; }

bool IsCommand(std::string_view word) {
  return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end();
}

std::string AccountNameKey(std::string_view name) {
  constexpr int kNFC = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
  auto nfc = Map(name, kNFC);
  // Each failed step falls back to the last form reached, so text that is not valid UTF-8 is its
  // own key.
  if (!nfc) return std::string(name);
  auto folded = Map(*nfc, kNFC | UTF8PROC_CASEFOLD);
  if (!folded) return *nfc;
  auto key = Map(*folded, kNFC);
  return key ? *key : *folded;
}

bool Reserved(std::string_view name) {
  // IsCommand compares exactly, so the folding here is what makes "Login" reserved along with
  // "login".
  std::string key = AccountNameKey(name);
  return key == "auto" || IsCommand(key);
}

bool ValidAccountName(std::string_view name) {
  // Decode first: valid UTF-8 and the length in code points.
  std::vector<utf8proc_int32_t> runes;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n <= 0 || r < 0) return false;
    runes.push_back(r);
    p += n;
    left -= n;
  }
  // Counts code points, not bytes: 64 letters of two bytes each still fit.
  if (runes.empty() || runes.size() > 64) return false;
  if (Reserved(name)) return false;
  // Exactly 24 hex digits in either case are refused; 23 or 25 of them pass this test.
  if (name.size() == 24 && std::all_of(name.begin(), name.end(), IsHexDigit)) return false;

  bool allDigits = true;
  bool afterAlnum = false;  // the last character that is not a mark is a letter or digit
  for (size_t i = 0; i < runes.size(); ++i) {
    auto cat = utf8proc_category(runes[i]);
    bool digit = cat == UTF8PROC_CATEGORY_ND;
    bool alnum = digit || IsLetter(cat);
    if (!digit) allDigits = false;
    if (i == 0) {
      if (!alnum) return false;
      afterAlnum = true;
      continue;
    }
    if (alnum) {
      afterAlnum = true;
    } else if (runes[i] == '-' || runes[i] == '_' || runes[i] == '.') {
      afterAlnum = false;
    } else if (IsMark(cat)) {
      // A mark leaves afterAlnum as it is, so several may follow one letter, but one after '-',
      // '_' or '.' is refused.
      if (!afterAlnum) return false;
    } else {
      return false;
    }
  }
  // "2024" is refused; "2024a" and "1.2" pass, since one character that is not a digit is enough.
  return !allDigits;
}

}  // namespace tolv::tolvcmd
