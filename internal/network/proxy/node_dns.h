// Addresses of proxy servers given by host name, resolved only through the
// DNS-over-HTTPS servers the core configuration names for them and shared by
// every caller through one bounded process-wide cache that also merges
// concurrent lookups of the same question. The system resolver is never
// asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/dnswire/dnswire.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/tls.h"

namespace tolv::network::proxy {

// "dns name not found": a definite negative answer (NXDOMAIN, or no record
// of the asked type).
const base::Error& ErrDNSNameNotFound();

// A fresh random DNS message id for a query (0 when no randomness is had).
uint16_t RandomQueryID();
// "DNS redirect refused": every DoH client here refuses redirects.
using dnswire::ErrDNSRedirectRefused;

inline constexpr std::string_view kNodeDoHInvalidURLText = "节点 DoH 地址无效";
inline constexpr std::string_view kNodeDoHHTTPText = "节点 DoH HTTP 响应无效";
inline constexpr std::string_view kNodeDoHMessageText = "节点 DoH 消息格式无效";
inline constexpr std::string_view kNodeDoHRcodeText = "节点 DoH 返回错误状态码";
inline constexpr std::string_view kNodeDoHFailedText = "节点 DoH 解析失败";

struct DNSLookupResult {
  std::vector<netip::IPAddr> addrs;
  bool ok = false;  // a definite answer (addresses, or that the name does not exist)
};

// The cache key: host, NUL, "6" or "4", NUL, the resolver URLs sorted and
// joined with NUL.
std::string DNSCacheKey(std::string_view host, const std::vector<std::string>& resolvers,
                        bool aaaa);

class ServerDNSCache {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunc = std::function<Clock::time_point()>;
  using LookupFunc = std::function<base::Result<std::vector<netip::IPAddr>>(
      const std::string& host, const std::vector<std::string>& resolvers,
      const std::vector<std::string>& bootstrap, bool aaaa)>;

  static constexpr size_t kMaxEntries = 256;

  ServerDNSCache();

  // The addresses of host: cached answers for 60 s, negative answers and
  // failures for 10 s, a previous answer served again (10 s at a time) up to
  // 300 s after it was obtained while lookups fail. With retry_failed a
  // cached failure is looked up again. An empty resolver list answers empty
  // and ok.
  DNSLookupResult Lookup(const std::string& host, const std::vector<std::string>& resolvers,
                         const std::vector<std::string>& bootstrap, bool aaaa, bool retry_failed);
  // Whether Lookup with this key would ask the network now.
  bool NeedsLookup(const std::string& key, bool retry_failed);

  // The replaceable slots: the clock and the lookup (DoHLookupServerIPs).
  // Each setter returns the previous function.
  ClockFunc SetClock(ClockFunc f);
  LookupFunc SetLookup(LookupFunc f);

  size_t Size();

 private:
  struct Entry {
    std::vector<netip::IPAddr> addrs;
    bool has_result = false;
    Clock::time_point resolved_at{};
    Clock::time_point expires_at{};
  };
  struct Call;

  void EvictIfFullLocked(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  ClockFunc clock_;
  LookupFunc lookup_;
};

// The one cache of the process.
ServerDNSCache& ServerDNS();

// The TLS settings of the shared DoH transport (the system's trust when
// empty); tests and tools set their own roots. Replaces the transport.
void SetDoHTLSConfig(web::TLSConfig tls);

// host's addresses (A, and AAAA too when aaaa), all resolvers asked at once
// for each type, within 2 s of its own.
base::Result<std::vector<netip::IPAddr>> DoHLookupServerIPs(
    const std::string& host, const std::vector<std::string>& resolvers,
    const std::vector<std::string>& bootstrap, bool aaaa);

// One record type through every resolver at once; the first answer with
// addresses wins.
base::Result<std::vector<netip::IPAddr>> QueryDoHFamily(const base::Context& ctx,
                                                        const std::string& host, uint16_t type,
                                                        const std::vector<std::string>& resolvers,
                                                        const std::vector<std::string>& bootstrap);

// One RFC 8484 exchange with one resolver; a resolver named by host is
// first resolved through bootstrap (the built-in resolvers when empty).
base::Result<std::vector<netip::IPAddr>> QuerySingleDoHServer(
    const base::Context& ctx, const std::string& resolver,
    const std::vector<std::string>& bootstrap, uint16_t id, const std::string& fqdn, uint16_t type,
    const std::string& query);

}  // namespace tolv::network::proxy
