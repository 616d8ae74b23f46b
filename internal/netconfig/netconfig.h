// The environment's network configuration (config.json) and the DNS options
// stored beside it (dns.json): the rules that decide whether a configuration
// may be used, the direct managed egress, the DoH endpoint lists and the
// ClientHello split setting of workbench.json.
//
// This file holds what the host egress dialer and the DNS endpoint check
// need: Validate of the record and of the DNS options, the endpoint lists,
// DNSHost, LoadDNSOptionsFile and the split setting. Load and the saving of
// the DNS options come with the rest of the configuration.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/environment/fingerprint.h"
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

// The record and its DNS options are the environment's (fingerprint.h);
// this package adds the rules and lists around them.
using environment::cleanList;
using environment::Config;
using environment::DNSOptions;
using environment::DNSOptionsFile;
using environment::isEnvTruthy;
using environment::kManagedEgressURL;
using environment::NewDNSOptions;

// At most 4 entries per list, every entry an HTTPS DoH URL, bootstrap
// entries with a numeric host.
base::Error Validate(const DNSOptions& options);

// The URL parses, is https with a host, and has no user information and no
// fragment; else "DNS URL must be an HTTPS DNS-over-HTTPS endpoint".
base::Error validDoH(std::string_view url);

// The options of a dns.json: defaults when the file is missing; "DNS
// 设置文件无效" for a file that is not regular, larger than 16 KiB or not one
// object of the known keys; the options come back with their validation
// error.
base::Result<DNSOptions> LoadDNSOptionsFile(const std::string& path);

// tls_client_hello_split of workbench.json in dir; false when the file is
// unreadable, larger than 1 MiB or malformed.
bool loadTLSClientHelloSplit(const std::string& dir);

// On a managed host only: the effective URL is "direct" or "direct://...".
bool IsDirectManagedEgress(const Config& config);
// The first broken rule of the proxy URL, the DoH URL, the DNS options,
// the time zone, the locale and the browser language. The exit policy's
// own rules are checked by its validation, which comes with the exit
// policy.
base::Error Validate(const Config& config);
// dns_url, the fallback list, then the public fallback when it is on,
// cleaned.
std::vector<std::string> DNSEndpoints(const Config& config);
// The same with another public resolver (a settings table's).
std::vector<std::string> DNSEndpoints(const Config& config, std::string_view public_fallback);
// The bootstrap list, else the built-in one.
std::vector<std::string> BootstrapEndpoints(const Config& config);

// The host of a DoH URL without its port, or "DoH" when it has none.
std::string DNSHost(std::string_view url);

}  // namespace tolv::netconfig
