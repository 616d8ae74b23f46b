#include "internal/network/proxy/node_dns.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/dnswire/dnswire.h"
#include "internal/foundation/platform/random.h"
#include "internal/network/proxy/settings.h"
#include "internal/network/proxy/subscription.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::network::proxy {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDoHBody = 64 * 1024;

std::vector<netip::IPAddr> Sanitize(const std::vector<netip::IPAddr>& in) {
  std::vector<netip::IPAddr> out;
  for (const netip::IPAddr& a : in)
    if (a.Valid()) out.push_back(a.Unmap());
  return out;
}

// The shared DoH transport: direct, TLS handshake 2 s, 16 idle connections
// kept for 60 s.
struct SharedDoH {
  std::mutex mu;
  web::TLSConfig tls;
  std::shared_ptr<web::Transport> transport;
};

SharedDoH& Shared() {
  static SharedDoH s;
  return s;
}

web::TransportOptions DoHTransportOptions(const web::TLSConfig& tls) {
  web::TransportOptions o;
  o.dialer = std::make_shared<web::TCPDialer>();
  o.tls = tls;
  o.tls_handshake_timeout = 2s;
  o.max_idle_conns = 16;
  o.max_idle_conns_per_host = 16;
  o.idle_conn_timeout = 60s;
  return o;
}

std::pair<std::shared_ptr<web::Transport>, web::TLSConfig> SharedTransport() {
  SharedDoH& s = Shared();
  std::lock_guard lock(s.mu);
  if (!s.transport) s.transport = std::make_shared<web::Transport>(DoHTransportOptions(s.tls));
  return {s.transport, s.tls};
}

web::Client DoHClient(std::shared_ptr<web::RoundTripper> transport) {
  return web::Client({.transport = std::move(transport),
                      .check_redirect = web::RefuseRedirects(ErrDNSRedirectRefused())});
}

}  // namespace

uint16_t RandomQueryID() {
  base::Result<uint32_t> r = platform::RandomUint32();
  return r ? static_cast<uint16_t>(*r) : 0;
}

const base::Error& ErrDNSNameNotFound() {
  return base::Sentinel<ErrDNSNameNotFound>("dns name not found");
}

std::string DNSCacheKey(std::string_view host, const std::vector<std::string>& resolvers,
                        bool aaaa) {
  std::vector<std::string> sorted = resolvers;
  std::sort(sorted.begin(), sorted.end());
  std::string key(host);
  key.push_back('\0');
  key += aaaa ? "6" : "4";
  key.push_back('\0');
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) key.push_back('\0');
    key += sorted[i];
  }
  return key;
}

struct ServerDNSCache::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DNSLookupResult res;
};

ServerDNSCache::ServerDNSCache()
    : clock_([] { return Clock::now(); }), lookup_(DoHLookupServerIPs) {}

ServerDNSCache::ClockFunc ServerDNSCache::SetClock(ClockFunc f) {
  std::lock_guard lock(mu_);
  std::swap(clock_, f);
  return f;
}

ServerDNSCache::LookupFunc ServerDNSCache::SetLookup(LookupFunc f) {
  std::lock_guard lock(mu_);
  std::swap(lookup_, f);
  return f;
}

size_t ServerDNSCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ServerDNSCache::NeedsLookup(const std::string& key, bool retry_failed) {
  std::lock_guard lock(mu_);
  Clock::time_point now = clock_();
  auto it = entries_.find(key);
  if (it != entries_.end() && now < it->second.expires_at &&
      (it->second.has_result || !retry_failed))
    return false;
  return !calls_.contains(key);
}

void ServerDNSCache::EvictIfFullLocked(Clock::time_point now) {
  if (entries_.size() < kMaxEntries) return;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at <= now; });
  if (entries_.size() < kMaxEntries) return;
  auto oldest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.expires_at < b.second.expires_at; });
  entries_.erase(oldest);
}

DNSLookupResult ServerDNSCache::Lookup(const std::string& host,
                                       const std::vector<std::string>& resolvers,
                                       const std::vector<std::string>& bootstrap, bool aaaa,
                                       bool retry_failed) {
  if (resolvers.empty()) return DNSLookupResult{{}, true};
  std::string key = DNSCacheKey(host, resolvers, aaaa);
  std::shared_ptr<Call> call;
  LookupFunc lookup;
  {
    std::unique_lock lock(mu_);
    Clock::time_point now = clock_();
    if (auto it = entries_.find(key); it != entries_.end() && now < it->second.expires_at &&
                                      (it->second.has_result || !retry_failed))
      return DNSLookupResult{it->second.addrs, it->second.has_result};
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> inflight = it->second;
      lock.unlock();
      std::unique_lock wait(inflight->mu);
      inflight->cv.wait(wait, [&] { return inflight->done; });
      return inflight->res;
    }
    call = std::make_shared<Call>();
    calls_[key] = call;
    lookup = lookup_;
  }
  base::Result<std::vector<netip::IPAddr>> got =
      lookup
          ? lookup(host, resolvers, bootstrap, aaaa)
          : base::Result<std::vector<netip::IPAddr>>(base::Fail(std::string(kNodeDoHFailedText)));
  std::vector<netip::IPAddr> addrs = got ? Sanitize(*got) : std::vector<netip::IPAddr>{};

  DNSLookupResult res;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = clock_();
    auto it = entries_.find(key);
    if (it == entries_.end()) EvictIfFullLocked(now);
    if (!addrs.empty()) {
      entries_[key] = Entry{addrs, true, now, now + 60s};
      res = {addrs, true};
    } else if (!got && base::Is(got.error(), ErrDNSNameNotFound())) {
      entries_[key] = Entry{{}, true, now, now + 10s};
      res = {{}, true};
    } else {
      it = entries_.find(key);
      if (it != entries_.end() && it->second.has_result && !it->second.addrs.empty() &&
          now - it->second.resolved_at < 300s) {
        it->second.expires_at = now + 10s;
        res = {it->second.addrs, true};
      } else {
        entries_[key] = Entry{{}, false, {}, now + 10s};
        res = {{}, false};
      }
    }
    if (auto c = calls_.find(key); c != calls_.end() && c->second == call) calls_.erase(c);
  }
  {
    std::lock_guard lock(call->mu);
    call->res = res;
    call->done = true;
  }
  call->cv.notify_all();
  return res;
}

ServerDNSCache& ServerDNS() {
  static ServerDNSCache* cache = new ServerDNSCache();  // lives as long as the process
  return *cache;
}

void SetDoHTLSConfig(web::TLSConfig tls) {
  SharedDoH& s = Shared();
  std::lock_guard lock(s.mu);
  s.tls = std::move(tls);
  s.transport = std::make_shared<web::Transport>(DoHTransportOptions(s.tls));
}

base::Result<std::vector<netip::IPAddr>> DoHLookupServerIPs(
    const std::string& host, const std::vector<std::string>& resolvers,
    const std::vector<std::string>& bootstrap, bool aaaa) {
  if (resolvers.empty()) return std::vector<netip::IPAddr>{};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  std::vector<uint16_t> types = {dnswire::kTypeA};
  if (aaaa) types.push_back(dnswire::kTypeAAAA);
  std::vector<base::Result<std::vector<netip::IPAddr>>> results(
      types.size(), base::Fail(std::string(kNodeDoHFailedText)));
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < types.size(); ++i)
    tasks.emplace_back([&, i, ctx = ctx] {
      results[i] = QueryDoHFamily(ctx, host, types[i], resolvers, bootstrap);
    });
  for (std::thread& t : tasks) t.join();
  cancel();
  std::vector<netip::IPAddr> all;
  for (const auto& r : results)
    if (r) all.insert(all.end(), r->begin(), r->end());
  if (!all.empty()) return all;
  bool all_not_found = true;
  for (const auto& r : results)
    if (r || !base::Is(r.error(), ErrDNSNameNotFound())) all_not_found = false;
  if (all_not_found) return base::Fail(ErrDNSNameNotFound());
  for (const auto& r : results)
    if (!r && !base::Is(r.error(), ErrDNSNameNotFound())) return base::Fail(r.error());
  return base::Fail(std::string(kNodeDoHFailedText));
}

base::Result<std::vector<netip::IPAddr>> QueryDoHFamily(const base::Context& parent,
                                                        const std::string& host, uint16_t type,
                                                        const std::vector<std::string>& resolvers,
                                                        const std::vector<std::string>& bootstrap) {
  std::string fqdn = host.ends_with('.') ? host : host + ".";
  uint16_t id = RandomQueryID();
  base::Result<std::string> query = dnswire::BuildQuery(id, fqdn, type);
  if (!query) return base::Fail(ErrDNSNameNotFound());
  auto [ctx, cancel] = base::WithCancel(parent);
  using Answer = base::Result<std::vector<netip::IPAddr>>;
  auto results = std::make_shared<base::BlockingQueue<Answer>>(resolvers.size());
  std::vector<std::thread> tasks;
  for (const std::string& r : resolvers)
    tasks.emplace_back([&, r, results, ctx = ctx] {
      results->Send(QuerySingleDoHServer(ctx, r, bootstrap, id, fqdn, type, *query));
    });
  std::function<bool()> stop_wake = base::AfterFunc(parent, [results] { results->Close(); });
  bool not_found = false;
  base::Error first;
  std::optional<std::vector<netip::IPAddr>> found;
  for (size_t i = 0; i < resolvers.size() && !found && !parent.done(); ++i) {
    std::optional<Answer> a = results->Recv();
    if (!a) break;
    if (*a && !(*a)->empty()) {
      found = **a;
    } else if (!*a && base::Is(a->error(), ErrDNSNameNotFound())) {
      not_found = true;
    } else if (!*a && !first) {
      first = a->error();
    }
  }
  stop_wake();
  base::Error ended = found ? base::Error() : parent.err();
  cancel();
  for (std::thread& t : tasks) t.join();
  if (found) return *found;
  if (not_found) return base::Fail(ErrDNSNameNotFound());
  if (ended) return base::Fail(ended);
  if (first) return base::Fail(first);
  return base::Fail(std::string(kNodeDoHFailedText));
}

base::Result<std::vector<netip::IPAddr>> QuerySingleDoHServer(
    const base::Context& ctx, const std::string& resolver,
    const std::vector<std::string>& bootstrap, uint16_t id, const std::string& fqdn, uint16_t type,
    const std::string& query) {
  base::Result<url::URL> u = url::Parse(resolver);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user)
    return base::Fail(std::string(kNodeDoHInvalidURLText));
  auto [shared, tls] = SharedTransport();
  std::shared_ptr<web::RoundTripper> transport = shared;
  url::URL target = *u;
  std::string host_header;
  if (!netip::ParseIP(u->host, false)) {
    web::Client boot = DoHClient(shared);
    std::vector<std::string> via = bootstrap;
    if (via.empty()) via.assign(kBuiltinNodeResolvers.begin(), kBuiltinNodeResolvers.end());
    base::Result<netip::IPAddr> ip = ResolveInfrastructureWith(ctx, u->host, boot, via);
    if (!ip) return base::Fail(ip.error());
    web::TransportOptions o = DoHTransportOptions(tls);
    o.tls.server_name = u->host;
    o.disable_keep_alives = true;
    transport = std::make_shared<web::Transport>(std::move(o));
    host_header = u->Host();
    target.host = ip->String();
  }
  web::Client client = DoHClient(transport);
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "POST", target.String(), query);
  if (!req) return base::Fail(std::string(kNodeDoHInvalidURLText));
  req->host = host_header;
  req->header.Set("Content-Type", "application/dns-message");
  req->header.Set("Accept", "application/dns-message");
  base::Result<web::ClientResponse> r = client.Do(std::move(*req));
  if (!r) return base::Fail(r.error());
  base::Result<std::string> body = web::ReadAllLimited(r->body.get(), kMaxDoHBody);
  r->body->Close();
  if (!body || r->status != 200) return base::Fail(std::string(kNodeDoHHTTPText));
  base::Result<dnswire::Message> m = dnswire::Decode(*body);
  if (!m || !dnswire::AnswersQuestion(*m, id, fqdn, type))
    return base::Fail(std::string(kNodeDoHMessageText));
  if (m->rcode == dnswire::kRcodeNXDomain) return base::Fail(ErrDNSNameNotFound());
  if (m->rcode != 0) return base::Fail(std::string(kNodeDoHRcodeText));
  std::vector<netip::IPAddr> out;
  for (const std::string& a : dnswire::AnswerAddresses(*m, type))
    if (std::optional<netip::IPAddr> ip = netip::ParseIP(a)) out.push_back(*ip);
  if (out.empty()) return base::Fail(ErrDNSNameNotFound());
  return out;
}

}  // namespace tolv::network::proxy
