#include "internal/guest/guestpayload/settings.h"

#include "internal/foundation/json/codec.h"

namespace tolv::guest::guestpayload {

const GuestSettings& Settings() {
  static const GuestSettings settings{
      .claude_sign_in_hosts = {"claude.ai", "claude.com", "console.anthropic.com",
                               "console.claude.com", "platform.claude.com"},
      .identity_provider_hosts = {"sso.anthropic.com", "accounts.google.com"},
      .documentation_host = "docs.claude.com",
      .phone_opener_domains = {"claude.ai", "claude.com", "anthropic.com"},
  };
  return settings;
}

namespace {

void AppendList(std::string& out, const std::vector<std::string>& items) {
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    json::AppendQuoted(out, items[i]);
  }
  out += "]";
}

}  // namespace

std::string SettingsJson() {
  const GuestSettings& s = Settings();
  std::string out = "{\"claude_sign_in_hosts\": ";
  AppendList(out, s.claude_sign_in_hosts);
  out += ", \"identity_provider_hosts\": ";
  AppendList(out, s.identity_provider_hosts);
  out += ", \"documentation_host\": ";
  json::AppendQuoted(out, s.documentation_host);
  out += ", \"phone_opener_domains\": ";
  AppendList(out, s.phone_opener_domains);
  out += "}";
  return out;
}

}  // namespace tolv::guest::guestpayload
