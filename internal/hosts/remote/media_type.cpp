/*
 * Parses and writes header values made of a leading word and parameters. ParseMediaType checks the
 * leading word, then consumes the parameters from left to right, keeping one entry per name.
 * AttachmentDisposition goes the other way and picks the simplest spelling that can carry a file
 * name. Both rest on the same token test, so a name written bare is also read back bare.
 */
#include "internal/hosts/remote/media_type.h"

#include <algorithm>
#include <cstring>

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"

namespace tolv::hosts::remote {
namespace {

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view v, bool slash) {
  MediaType out;
  size_t semi = v.find(';');
  std::string_view kind = base::TrimSpace(v.substr(0, semi));
  if (slash) {
    size_t sl = kind.find('/');
    if (sl == std::string_view::npos || !IsToken(kind.substr(0, sl)) ||
        !IsToken(kind.substr(sl + 1)))
      return std::nullopt;
  } else if (!IsToken(kind)) {
    return std::nullopt;
  }
  out.type = base::AsciiLower(kind);
  // The leading ";" stays in rest, so text left behind a value, as in a="x"y, fails the check for
  // ";" in the loop.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  while (!rest.empty()) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = base::TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";"
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = base::TrimSpace(rest.substr(0, eq));
    if (!IsToken(name)) return std::nullopt;
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value. As the last character it is kept, and the value then fails as unclosed.
        if (c == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i);
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(static_cast<unsigned char>(rest[end]))) ++end;
      if (end == 0) return std::nullopt;
      value = std::string(rest.substr(0, end));
      rest = rest.substr(end);
    }
    std::string key = base::AsciiLower(name);
    if (key.ends_with('*')) {
      // charset'language'percent-encoded
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) return std::nullopt;
      std::string charset = base::AsciiLower(value.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
      auto decoded = url::Unescape(value.substr(q2 + 1));
      if (!decoded) return std::nullopt;
      key.pop_back();
      // An extended value replaces an earlier entry of the same name, while a plain one gives way
      // to it: filename=a and filename*=utf-8''b yield b in either order. Of repeated plain values
      // the first stays.
      std::erase_if(out.params, [&](const auto& p) { return p.first == key; });
      out.params.emplace_back(key, std::move(*decoded));
      continue;
    }
    bool has_extended = std::any_of(out.params.begin(), out.params.end(),
                                    [&](const auto& p) { return p.first == key; });
    if (!has_extended) out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string AttachmentDisposition(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (IsToken(name)) return "attachment; filename=" + std::string(name);
  // An empty name is no token but passes the ASCII test, so it is written as a pair of quotes.
  if (ascii) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static const char* hex = "0123456789ABCDEF";
  std::string out = "attachment; filename*=utf-8''";
  for (unsigned char c : name) {
    // These three are token characters but have a meaning in the extended form, so they are
    // escaped too. Bytes go out unconverted under the utf-8 label, so name must already be UTF-8:
    // C3 A9 becomes %C3%A9.
    if (IsTokenChar(c) && c != '*' && c != '\'' && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tolv::hosts::remote
