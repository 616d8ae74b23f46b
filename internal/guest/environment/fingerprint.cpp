#include "internal/guest/environment/fingerprint.h"

#include <cstdlib>
#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"

namespace tolv::guest::environment {
namespace {

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back('\n');
    out += list[i];
  }
  return out;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

ExitPolicy ExitPolicy::Normalized() const {
  ExitPolicy p;
  p.mode = mode.empty() ? "dynamic" : mode;
  p.scope = scope.empty() ? "country" : scope;
  p.ip = std::string(base::TrimSpace(ip));
  p.country_code = std::string(base::TrimSpace(country_code));
  for (char& c : p.country_code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  p.region = base::CollapseSpace(region);
  p.city = base::CollapseSpace(city);
  return p;
}

std::vector<std::string> cleanList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    std::string v(base::TrimSpace(entry));
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

DNSOptions NewDNSOptions(const std::vector<std::string>& fallback,
                         const std::vector<std::string>& bootstrap, bool public_fallback) {
  DNSOptions o;
  o.fallback_ = Joined(cleanList(fallback));
  o.bootstrap_ = Joined(cleanList(bootstrap));
  o.public_fallback_ = public_fallback;
  return o;
}

std::vector<std::string> DNSOptions::FallbackURLs() const { return Split(fallback_); }
std::vector<std::string> DNSOptions::BootstrapURLs() const { return Split(bootstrap_); }

bool isEnvTruthy(std::string_view value) {
  std::string v = base::AsciiLower(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool Config::IsManagedHost() const {
  return managed_host || isEnvTruthy(EnvVar("TOLV_MANAGED_HOST"));
}

std::string Config::EffectiveProxyURL() const {
  if (!IsManagedHost()) return proxy_url;
  std::string egress(base::TrimSpace(EnvVar("TOLV_MANAGED_EGRESS_URL")));
  if (!egress.empty()) return egress;
  if (!base::TrimSpace(proxy_url).empty()) return proxy_url;
  return std::string(kManagedEgressURL);
}

std::string Config::Fingerprint() const {
  Config stored = *this;
  stored.exit_policy = exit_policy.Normalized();
  // Every member is a string, a bool or a record of strings: encoding cannot
  // fail.
  std::string input = json::Encode(stored).value_or("");
  if (dns.Set()) {
    DNSOptionsFile file{dns.FallbackURLs(), dns.BootstrapURLs(), dns.PublicFallback()};
    input += "\n" + json::Encode(file).value_or("");
  }
  if (tls_client_hello_split) input += "\ntls_client_hello_split=1";
  if (IsManagedHost()) input += "\nmanaged_host=1\negress=" + EffectiveProxyURL();
  return crypto::Sha256Hex(input);
}

}  // namespace tolv::guest::environment
