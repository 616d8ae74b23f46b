#include "internal/network/proxy/subscription.h"

#include <charconv>
#include <thread>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/dnswire/dnswire.h"
#include "internal/foundation/platform/random.h"
#include "internal/network/proxy/node_dns.h"
#include "internal/network/proxy/settings.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::network::proxy {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadURLText = "订阅需要完整的 HTTPS 网址，不支持地址内用户名和密码";
constexpr std::string_view kSendFailedText = "订阅下载失败，请检查下载路径和服务地址";
constexpr std::string_view kRedirectRefusedText = "订阅重定向被拒绝";
constexpr std::string_view kNotPublicText = "订阅服务器必须使用公网地址";
constexpr std::string_view kAllResolversText =
    "代理基础设施 DNS 均不可用或未返回公网 IPv4；请检查主机网络后重试，未使用系统 DNS 回退";
constexpr size_t kMaxDoHBytes = 64 * 1024;

bool InPrefix(const netip::IPAddr& ip, const char* prefix) {
  return netip::ParsePrefix(prefix)->Contains(ip);
}

// The bootstrap client's transport: a host-proxy choice per request, the
// host resolved through DoH, a public address, the name kept for TLS.
class SubscriptionHostTransport : public web::RoundTripper {
 public:
  SubscriptionHostTransport(hostproxy::EnvConfig env, std::vector<std::string> resolvers,
                            BootstrapOptions options)
      : env_(std::move(env)), resolvers_(std::move(resolvers)), options_(std::move(options)) {}

  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override {
    // The proxy is chosen for scheme, host and port alone.
    url::URL bare = req.url;
    bare.path.clear();
    bare.raw_path.clear();
    bare.raw_query.clear();
    bare.force_query = false;
    bare.fragment.clear();
    hostproxy::ProxyChoice choice = hostproxy::ResolveProxy(
        bare, env_, options_.system ? options_.system : hostproxy::SystemProxy);
    if (!choice) return base::Fail(choice.error());

    web::TransportOptions base = TransportFor(*choice);
    std::optional<netip::IPAddr> ip = netip::ParseIP(req.url.host, false);
    if (!ip || req.url.host.find('%') != std::string::npos) {
      if (req.url.host.find(':') != std::string::npos)
        return base::Fail(std::string(kNotPublicText));
      auto doh_transport = std::make_shared<web::Transport>(base);
      web::Client doh({.transport = doh_transport,
                       .check_redirect = web::RefuseRedirects(ErrDNSRedirectRefused())});
      base::Result<netip::IPAddr> found =
          ResolveInfrastructureWith(req.ctx, req.url.host, doh, resolvers_);
      if (!found) return base::Fail(found.error());
      ip = *found;
    }
    if (!PublicIP(*ip)) return base::Fail(std::string(kNotPublicText));

    web::TransportOptions site = base;
    site.tls.server_name = req.url.host;
    auto transport = std::make_shared<web::Transport>(std::move(site));
    web::ClientRequest out = req;
    out.host = req.url.Host();
    out.url.host = ip->Unmap().String();
    base::Result<web::ClientResponse> r = transport->RoundTrip(out);
    // The reply keeps the request's own URL for the redirect logic.
    if (r) r->request_url = req.url;
    return r;
  }

 private:
  web::TransportOptions TransportFor(const std::optional<url::URL>& proxy) const {
    web::TransportOptions o;
    if (proxy) {
      url::URL p = *proxy;
      hostproxy::DialOptions dial = options_.dial;
      o.dialer = std::make_shared<web::DialerFunc>(
          [p, dial](const base::Context& ctx, std::string_view, std::string_view address) {
            return hostproxy::DialViaProxy(ctx, p, address, 10s, dial);
          });
    } else {
      o.dialer = std::make_shared<web::TCPDialer>(web::TCPDialerOptions{.timeout = 30s});
    }
    o.tls = options_.tls;
    o.tls_handshake_timeout = 15s;
    o.response_header_timeout = 30s;
    o.disable_keep_alives = true;
    return o;
  }

  hostproxy::EnvConfig env_;
  std::vector<std::string> resolvers_;
  BootstrapOptions options_;
};

}  // namespace

bool PublicIP(const netip::IPAddr& raw) {
  netip::IPAddr ip = raw.Unmap();
  if (!ip.Is4()) return false;
  for (const char* p :
       {"0.0.0.0/32", "255.255.255.255/32", "127.0.0.0/8", "224.0.0.0/4", "169.254.0.0/16",
        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "198.18.0.0/15"})
    if (InPrefix(ip, p)) return false;
  return true;
}

std::string UsageSummary(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = base::TrimSpace(value.substr(start, end - start));
    start = end + 1;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, eq);
    std::string_view number = entry.substr(eq + 1);
    if (key != "upload" && key != "download" && key != "total" && key != "expire") continue;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (number.empty() || ec != std::errc() || p != number.data() + number.size() ||
        number.front() == '+' || number.front() == '-')
      continue;
    if (!out.empty()) out += "; ";
    out.append(entry);
  }
  return out;
}

base::Result<FetchResult> Fetch(const base::Context& ctx, web::Client& client,
                                std::string_view text) {
  base::Result<url::URL> u = url::Parse(text);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user ||
      text.find('#') != std::string_view::npos)
    return base::Fail(std::string(kBadURLText));
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "GET", u->String());
  if (!req) return base::Fail(base::WithCause("订阅网址无效", req.error()));
  req->header.Set("User-Agent", std::string(kSubscriptionUserAgent));
  base::Result<web::ClientResponse> r = client.Do(std::move(*req));
  if (!r) return base::Fail(base::WithCause(std::string(kSendFailedText), r.error()));
  struct CloseBody {
    web::ResponseBody* b;
    ~CloseBody() {
      if (b) b->Close();
    }
  } closer{r->body.get()};
  if (r->status != 200) return base::Fail("订阅服务器返回 HTTP " + std::to_string(r->status));
  base::Result<std::string> body = web::ReadAllLimited(r->body.get(), kMaxSubscriptionBytes);
  if (!body) return base::Fail(base::WithCause("订阅下载中断或超过 8 MiB", body.error()));
  FetchResult out;
  out.body = std::move(*body);
  std::vector<std::string> usage = r->header.Values("Subscription-Userinfo");
  if (!usage.empty() && usage.front().size() < 300) out.usage = UsageSummary(usage.front());
  return out;
}

std::shared_ptr<web::Client> BootstrapClientWith(std::vector<std::string> resolvers,
                                                 BootstrapOptions options) {
  if (resolvers.empty())
    resolvers.assign(kBuiltinNodeResolvers.begin(), kBuiltinNodeResolvers.end());
  auto transport = std::make_shared<SubscriptionHostTransport>(
      hostproxy::ReadEnvironment(), std::move(resolvers), std::move(options));
  return SubscriptionClientOver(std::move(transport));
}

web::RedirectPolicy SubscriptionRedirects() {
  return [](const web::ClientRequest& next, const std::vector<web::ClientRequest>& via) -> base::Error {
    if (via.size() > 2 || next.url.scheme != "https" || next.url.has_user)
      return base::Error::New(std::string(kRedirectRefusedText));
    return {};
  };
}

std::shared_ptr<web::Client> SubscriptionClientOver(std::shared_ptr<web::RoundTripper> transport) {
  web::ClientOptions o;
  o.transport = std::move(transport);
  o.timeout = 30s;
  o.check_redirect = SubscriptionRedirects();
  return std::make_shared<web::Client>(std::move(o));
}

base::Result<netip::IPAddr> QueryInfrastructureDNS(const base::Context& ctx, web::Client& client,
                                                   std::string_view resolver, uint16_t id,
                                                   std::string_view fqdn,
                                                   const std::string& query) {
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "POST", resolver, query);
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/dns-message");
  req->header.Set("Accept", "application/dns-message");
  base::Result<web::ClientResponse> r = client.Do(std::move(*req));
  if (!r) return base::Fail(base::WithCause("代理基础设施域名解析失败", r.error()));
  base::Result<std::string> body = web::ReadAllLimited(r->body.get(), kMaxDoHBytes);
  r->body->Close();
  const base::Error invalid = base::Error::New("代理基础设施 DNS 响应无效");
  if (!body || r->status != 200) return base::Fail(invalid);
  base::Result<dnswire::Message> m = dnswire::Decode(*body);
  if (!m || m->rcode != dnswire::kRcodeNoError ||
      !dnswire::AnswersQuestion(*m, id, fqdn, dnswire::kTypeA))
    return base::Fail(invalid);
  for (const std::string& a : dnswire::AnswerAddresses(*m, dnswire::kTypeA)) {
    std::optional<netip::IPAddr> ip = netip::ParseIP(a);
    if (ip && PublicIP(*ip)) return *ip;
  }
  return base::Fail("代理基础设施域名没有可用公网 IPv4");
}

base::Result<netip::IPAddr> ResolveInfrastructureWith(const base::Context& parent,
                                                      std::string_view host, web::Client& client,
                                                      const std::vector<std::string>& resolvers) {
  auto [ctx, cancel] = base::WithTimeout(parent, 8s);
  std::string fqdn(host);
  if (!fqdn.ends_with('.')) fqdn += '.';
  uint16_t id = RandomQueryID();
  base::Result<std::string> query = dnswire::BuildQuery(id, fqdn, dnswire::kTypeA);
  if (!query) {
    cancel();
    return base::Fail("代理基础设施域名无效");
  }
  struct Answer {
    base::Result<netip::IPAddr> ip;
  };
  // Room for every answer, so that no resolver task waits to deliver.
  auto results = std::make_shared<base::BlockingQueue<Answer>>(resolvers.size());
  std::vector<std::thread> tasks;
  for (const std::string& r : resolvers)
    tasks.emplace_back([&, r, results, ctx = ctx] {
      results->Send(Answer{QueryInfrastructureDNS(ctx, client, r, id, fqdn, *query)});
    });
  // The end of the lookup's context wakes the wait for answers.
  std::function<bool()> stop_wake = base::AfterFunc(ctx, [results] { results->Close(); });
  std::optional<netip::IPAddr> found;
  for (size_t i = 0; i < resolvers.size() && !found && !ctx.done(); ++i) {
    std::optional<Answer> a = results->Recv();
    if (!a) break;
    if (a->ip) found = *a->ip;
  }
  stop_wake();
  base::Error ended = ctx.err();
  cancel();
  for (std::thread& t : tasks) t.join();
  if (found) return *found;
  if (parent.err()) return base::Fail(parent.err());
  if (ended) return base::Fail(ended);
  return base::Fail(std::string(kAllResolversText));
}

}  // namespace tolv::network::proxy
