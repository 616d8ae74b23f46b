// The environment's network configuration (config.json) and the DNS options
// stored beside it (dns.json): the record, the rules that decide whether a
// configuration may be used, the managed-host questions, the DoH endpoint
// lists and the ClientHello split setting of workbench.json.
//
// This file holds what the host egress dialer and the DNS endpoint check
// need: the record with its JSON form, Validate of the record and of the DNS
// options, the endpoint lists, DNSHost, LoadDNSOptionsFile and the split
// setting. Load and the saving of the DNS options come with the rest of the
// configuration.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/environment/preferences.h"
#include "internal/json/codec.h"

namespace tolv::netconfig {

// The primary DoH server of a new configuration.
inline constexpr std::string_view kDefaultDoHURL = "https://1.1.1.1/dns-query";
// The public resolver appended when the public fallback is on.
inline constexpr std::string_view kPublicFallbackDoHURL = "https://8.8.8.8/dns-query";
// The bootstrap resolvers when the options name none, in order.
inline constexpr std::array<std::string_view, 4> kBuiltinBootstrapDoHURLs = {
    "https://1.1.1.1/dns-query",
    "https://1.0.0.1/dns-query",
    "https://8.8.4.4/dns-query",
    "https://8.8.8.8/dns-query",
};

// The managed host's egress on loopback, and the default proxy URL.
inline constexpr std::string_view kManagedEgressURL = "socks5://127.0.0.1:17896";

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
  // At most 4 entries per list, every entry an HTTPS DoH URL, bootstrap
  // entries with a numeric host.
  base::Error Validate() const;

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

// The URL parses, is https with a host, and has no user information and no
// fragment; else "DNS URL must be an HTTPS DNS-over-HTTPS endpoint".
base::Error validDoH(std::string_view url);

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

// The options of a dns.json: defaults when the file is missing; "DNS
// 设置文件无效" for a file that is not regular, larger than 16 KiB or not one
// object of the known keys; the options come back with their validation
// error.
base::Result<DNSOptions> LoadDNSOptionsFile(const std::string& path);

// tls_client_hello_split of workbench.json in dir; false when the file is
// unreadable, larger than 1 MiB or malformed.
bool loadTLSClientHelloSplit(const std::string& dir);

using ExitPolicy = environment::ExitPolicy;

// The environment configuration. The DNS options and the TLS split are not
// stored in config.json.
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
  // On a managed host only: the effective URL is "direct" or "direct://...".
  bool IsDirectManagedEgress() const;
  // The first broken rule of the proxy URL, the DoH URL, the DNS options,
  // the time zone, the locale and the browser language. The exit policy's
  // own rules are checked by its validation, which comes with the exit
  // policy.
  base::Error Validate() const;
  // dns_url, the fallback list, then the public fallback when it is on,
  // cleaned.
  std::vector<std::string> DNSEndpoints() const;
  // The bootstrap list, else the built-in one.
  std::vector<std::string> BootstrapEndpoints() const;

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

// The host of a DoH URL without its port, or "DoH" when it has none.
std::string DNSHost(std::string_view url);

}  // namespace tolv::netconfig
