// The environment configuration record (config.json) in its least form: its
// fields, JSON keys, order and omit rules, the DNS options stored beside it,
// the managed-host questions, and the configuration fingerprint that running
// records, the gate and the safety report carry. Loading, validating and
// saving the record belong to the network configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/guest/environment/preferences.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// The extra DNS-over-HTTPS lists (dns.json). Both lists are held cleaned,
// each as one newline-joined text.
class DNSOptions {
 public:
  DNSOptions() = default;
  std::vector<std::string> FallbackURLs() const;
  std::vector<std::string> BootstrapURLs() const;
  bool PublicFallback() const { return public_fallback_; }
  // Whether any option is set.
  bool Set() const { return !fallback_.empty() || !bootstrap_.empty() || public_fallback_; }

  friend bool operator==(const DNSOptions&, const DNSOptions&) = default;
  friend DNSOptions NewDNSOptions(const std::vector<std::string>& fallback,
                                  const std::vector<std::string>& bootstrap, bool public_fallback);

 private:
  std::string fallback_;
  std::string bootstrap_;
  bool public_fallback_ = false;
};

// Each list through cleanList.
DNSOptions NewDNSOptions(const std::vector<std::string>& fallback,
                         const std::vector<std::string>& bootstrap, bool public_fallback);

// Entries trimmed of surrounding blanks, empty ones and later duplicates
// dropped, the order of first appearance kept.
std::vector<std::string> cleanList(const std::vector<std::string>& list);

// The dns.json form of the options.
struct DNSOptionsFile {
  std::vector<std::string> fallback_urls;
  std::vector<std::string> bootstrap_urls;
  bool public_fallback = false;
};

constexpr auto JsonFields(const DNSOptionsFile*) {
  using F = DNSOptionsFile;
  return json::Fields(json::Field("fallback_urls", &F::fallback_urls, json::OmitEmpty),
                      json::Field("bootstrap_urls", &F::bootstrap_urls, json::OmitEmpty),
                      json::Field("public_fallback", &F::public_fallback, json::OmitEmpty));
}

// The managed host's egress on loopback, and the default proxy URL.
inline constexpr std::string_view kManagedEgressURL = "socks5://127.0.0.1:17896";

// The environment configuration. The guest profile, the DNS options and the
// TLS split are not stored in config.json.
struct Config {
  bool managed_host = false;
  std::string proxy_url;
  std::string proxy_revision;
  std::string dns_url;
  std::string timezone;
  std::string locale;
  std::string browser_language;
  ExitPolicy exit_policy;
  DNSOptions dns;
  bool tls_client_hello_split = false;

  // managed_host, or $TOLV_MANAGED_HOST truthy.
  bool IsManagedHost() const;
  // On a managed host: $TOLV_MANAGED_EGRESS_URL trimmed when not empty, else
  // proxy_url when not blank, else kManagedEgressURL. Elsewhere proxy_url.
  std::string EffectiveProxyURL() const;
  // SHA-256 (64 lower-case hex digits) of the stored record with its exit
  // policy normalised, then the DNS options, the TLS split and the managed
  // host's egress when they apply.
  std::string Fingerprint() const;

  friend bool operator==(const Config&, const Config&) = default;
};

constexpr auto JsonFields(const Config*) {
  using C = Config;
  return json::Fields(json::Field("managed_host", &C::managed_host, json::OmitEmpty),
                      json::Field("proxy_url", &C::proxy_url),
                      json::Field("proxy_revision", &C::proxy_revision, json::OmitEmpty),
                      json::Field("dns_url", &C::dns_url), json::Field("timezone", &C::timezone),
                      json::Field("locale", &C::locale),
                      json::Field("browser_language", &C::browser_language),
                      json::Field("exit_policy", &C::exit_policy));
}

// "1", "on", "yes" or "true" after trimming blanks and lower-casing.
bool isEnvTruthy(std::string_view value);

}  // namespace tolv::guest::environment
