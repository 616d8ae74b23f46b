/*
 * Finds one cookie by name, walking the Cookie headers in order and cutting each at its
 * semicolons. A pair whose name or value fails the byte checks is passed over, so a later pair of
 * the same name can still match.
 */
#include "internal/foundation/web/cookie.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

namespace {

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// What is cut around a cookie header's parts.
constexpr std::string_view kCookieSpace = " \t\r\n";

}  // namespace

std::optional<std::string> RequestCookie(const Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = base::Trim(line, kCookieSpace);
    while (!rest.empty()) {
      std::string_view part;
      size_t semi = rest.find(';');
      // The cut ignores quotes: n="a;b" gives the part n="a, whose unpaired quote then fails the
      // value check.
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = base::Trim(part, kCookieSpace);
      if (part.empty()) continue;
      // A part without "=" counts as a name with an empty value.
      std::string_view key = part;
      std::string_view value;
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        key = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      key = base::Trim(key, kCookieSpace);
      if (key.empty()) continue;
      bool valid_name = true;
      for (char c : key) valid_name = valid_name && IsTokenByte(static_cast<unsigned char>(c));
      if (!valid_name || key != name) continue;
      // The size test keeps a lone quote from being taken as both ends of a pair.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid_value = true;
      for (char c : value)
        valid_value = valid_value && IsCookieValueByte(static_cast<unsigned char>(c));
      if (!valid_value) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace tolv::web
