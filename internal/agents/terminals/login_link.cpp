// The sign-in link a login terminal printed.
#include <string>
#include <string_view>

#include "internal/agents/terminals/routes.h"

namespace tolv::agents::terminals {

namespace {

// The terminal's text without its control sequences; the targets of the
// hyperlinks it printed (OSC 8) are kept, each on a line of its own.
std::string PlainText(std::string_view out) {
  // One pass over the bytes: text is copied, and an escape sequence moves i past its end.
  std::string text;
  text.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (c != '\x1b') {
      text.push_back(c);
      ++i;
      continue;
    }
    // An escape at the very end is a sequence cut short, so it is dropped.
    if (i + 1 >= out.size()) break;
    const char kind = out[i + 1];
    if (kind == '[') {
      // This form runs to its first byte from 0x40 to 0x7e: in ESC [ 3 1 m that is the m, five
      // bytes in all. If none comes, i passes the end and the loop stops.
      size_t j = i + 2;
      while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7e)) ++j;
      i = j + 1;
    } else if (kind == ']') {
      // This form ends with BEL or with ESC and a backslash, so after skips one byte or two.
      // Without an end the rest of the output is its body.
      size_t j = i + 2;
      size_t end = std::string_view::npos;
      size_t after = out.size();
      for (; j < out.size(); ++j) {
        if (out[j] == '\x07') {
          end = j;
          after = j + 1;
          break;
        }
        if (out[j] == '\x1b' && j + 1 < out.size() && out[j + 1] == '\\') {
          end = j;
          after = j + 2;
          break;
        }
      }
      const std::string_view body =
          out.substr(i + 2, (end == std::string_view::npos ? out.size() : end) - (i + 2));
      if (body.starts_with("8;")) {
        const size_t semi = body.find(';', 2);
        if (semi != std::string_view::npos && semi + 1 < body.size()) {
          // A newline is no link character, so the target cannot run together with the text around
          // it.
          text.push_back('\n');
          text.append(body.substr(semi + 1));
          text.push_back('\n');
        }
      }
      i = after;
    } else {
      i += 2;
    }
  }
  return text;
}

bool LinkChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// An https link to the sign-in service's own hosts, without credentials
// or a port.
bool OfficialLink(std::string_view link) {
  constexpr std::string_view kScheme = "https://";
  if (!link.starts_with(kScheme)) return false;
  const std::string_view rest = link.substr(kScheme.size());
  // Without a path, query or fragment this is npos, and substr then takes all of the rest as the
  // host.
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  if (host.empty() || host.find_first_of("@:") != std::string_view::npos) return false;
  for (std::string_view domain : {"claude.ai", "claude.com", "anthropic.com"}) {
    if (host == domain) return true;
    // The dot must stand before the domain: a.claude.ai passes, notclaude.ai does not.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> LoginLinkIn(std::string_view output) {
  const std::string text = PlainText(output);
  std::optional<std::string> last;
  for (size_t at = text.find("https://"); at != std::string::npos;
       at = text.find("https://", at + 1)) {
    size_t end = at;
    while (end < text.size() && LinkChar(text[end])) ++end;
    std::string link = text.substr(at, end - at);
    // Punctuation that closes a sentence is not part of the link.
    while (!link.empty() && std::string_view(".,;:!?)]'").find(link.back()) != std::string_view::npos)
      link.pop_back();
    // Later matches overwrite earlier ones, so the last official link printed is returned.
    if (link.size() <= 8192 && OfficialLink(link)) last = std::move(link);
  }
  return last;
}

}  // namespace tolv::agents::terminals
