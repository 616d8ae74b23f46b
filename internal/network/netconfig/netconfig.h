// The environment's network configuration (config.json) and the DNS options
// stored beside it (dns.json): the rules that decide whether a configuration
// may be used, the direct managed egress, the DoH endpoint lists and the
// ClientHello split setting of workbench.json.
//
// Reading always goes through Load; writers build a whole Config, check it
// with Validate and write it through the private-record writer.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::netconfig {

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
using guest::environment::cleanList;
using guest::environment::Config;
using guest::environment::DNSOptions;
using guest::environment::DNSOptionsFile;
using guest::environment::isEnvTruthy;
using guest::environment::kManagedEgressURL;
using guest::environment::NewDNSOptions;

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
// the time zone, the locale, the browser language and, last, the exit
// policy.
base::Error Validate(const Config& config);

// The checked configuration of the file at path with its DNS options, split
// setting and guest profile (guest-profile.json beside the file; none when
// that is missing). Unknown keys are refused at every level; the exit policy
// comes back normalised. On error the record is not to be used.
base::Result<Config> Load(const std::string& path,
                          std::optional<guest::guestprofile::Profile>* guest_profile = nullptr);

// The record written when the configuration file is missing.
Config DefaultConfig();

// The proxy store's check that proxy_url and proxy_revision are what the
// last apply wrote for the configuration directory. An empty function is a
// store without that check: nothing counts as applied.
using AppliedCheck = std::function<base::Error(
    const std::string& config_dir, const std::string& proxy_url, const std::string& revision)>;
// No error on a managed host; elsewhere the applied check's answer.
base::Error RequireManagedProxy(const Config& config, const std::string& config_dir,
                                const AppliedCheck& applied);
// The answer of RequireManagedProxy without an applied check.
inline constexpr std::string_view kProxyNotApplied =
    "代理节点尚未应用或配置不一致，请重新应用节点；外网保持关闭";

// dns.json in dir.
base::Result<DNSOptions> loadDNSOptions(const std::string& dir);
// Validated, private and atomic: the options go to a temporary
// ".tolv-dns-*" beside path that is renamed over it; the defaults remove the
// file. A failure leaves the old file as it was.
base::Error SaveDNSOptionsFile(const std::string& path, const DNSOptions& options);
// SaveDNSOptionsFile of dns.json beside the configuration file.
base::Error SaveDNSOptions(const std::string& config_path, const DNSOptions& options);
// dns_url, the fallback list, then the public fallback when it is on,
// cleaned.
std::vector<std::string> DNSEndpoints(const Config& config);
// The same with another public resolver (a settings table's).
std::vector<std::string> DNSEndpoints(const Config& config, std::string_view public_fallback);
// The bootstrap list, else the built-in one.
std::vector<std::string> BootstrapEndpoints(const Config& config);

// The host of a DoH URL without its port, or "DoH" when it has none.
std::string DNSHost(std::string_view url);

}  // namespace tolv::network::netconfig
