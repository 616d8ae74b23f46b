/*
 * Computes the settings that need more than a constant: the policy text, the environment overrides
 * and the host pairs. Nothing is cached, so each call reads the environment again.
 */
#include "shell/src/app/config.h"

#include <cstdlib>

#include "internal/foundation/base/text.h"

namespace tolv::shell {

std::string ContentSecurityPolicy() {
  return "default-src 'self'; script-src 'self'; object-src 'none'; "
         "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
         "img-src 'self' data: blob: https:; connect-src 'self' ipc://localhost; "
         "frame-src 'self' http://127.0.0.1:* https://" +
         std::string(settings::kWorkbenchSiteHost) + "; frame-ancestors 'none'";
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and a blank one both give an empty string, which callers take as "use the
  // default".
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

}  // namespace

std::string ControlPlaneUrl() {
  std::string v = Env("QUILLBOX_CONTROL_PLANE_URL");
  return v.empty() ? std::string(settings::kControlPlaneDefaultUrl) : v;
}

std::array<std::string, 2> VerifyHosts() {
  std::array<std::string, 2> fallback{std::string(settings::kVerifyHost1),
                                      std::string(settings::kVerifyHost2)};
  std::string v = Env("QUILLBOX_VERIFY_HOSTS");
  size_t comma = v.find(',');
  // Exactly one comma is accepted: "a" and "a,b,c" both give the built-in pair.
  if (comma == std::string::npos || v.find(',', comma + 1) != std::string::npos) return fallback;
  std::string a = base::AsciiLower(base::TrimSpace(std::string_view(v).substr(0, comma)));
  std::string b = base::AsciiLower(base::TrimSpace(std::string_view(v).substr(comma + 1)));
  // One empty half, as in "a,", drops both names; a configured name is never paired with a
  // built-in one.
  if (a.empty() || b.empty()) return fallback;
  return {a, b};
}

std::array<std::string, 2> LinkHosts() {
  return {std::string(settings::kWorkbenchSiteHost), std::string(settings::kWebSiteHost)};
}

}  // namespace tolv::shell
