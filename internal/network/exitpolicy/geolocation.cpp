#include "internal/network/exitpolicy/geolocation.h"

#include <charconv>
#include <mutex>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/timezone.h"

namespace tolv::network::exitpolicy {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxReply = 128 * 1024;

const json::Value* Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Text(const json::Value& obj, const char* key) {
  const json::Value* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const json::Value& obj, const char* key) {
  const json::Value* v = Member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A string's value, or any other value's JSON text (for AS numbers).
std::string Literal(const json::Value* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_null()) return {};
  return v->dump();
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

struct Provided {
  const char* path;
  bool require_success, country_field_code, country_only;
};
constexpr Provided kPaths[] = {
    {"/IP?fields=success,ip,country,country_code,region,region_code,city,timezone.id,"
     "connection.asn,connection.org,connection.isp",
     true, false, false},
    {"/geoip/IP", false, false, false},
    {"/json/IP", true, false, false},
    {"/v1/ip/geo/IP.json", false, false, false},
    {"/IP/json/", false, false, false},
    {"/IP/json", false, true, true},
};

}  // namespace

std::vector<Provider> ProvidersWith(const std::vector<std::pair<std::string, std::string>>& named,
                                    bool extended) {
  std::vector<Provider> out;
  size_t n = extended ? 6 : 5;
  for (size_t i = 0; i < n && i < named.size(); ++i)
    out.push_back(Provider{named[i].first, named[i].second, kPaths[i].path,
                           kPaths[i].require_success, kPaths[i].country_field_code,
                           kPaths[i].country_only});
  return out;
}

std::vector<Provider> DefaultProviders(bool extended) {
  return ProvidersWith({{"ipwho.is", "https://ipwho.is"},
                        {"ip.sb", "https://api.ip.sb"},
                        {"ipwhois.app", "https://ipwhois.app"},
                        {"GeoJS", "https://get.geojs.io"},
                        {"ipapi.co", "https://ipapi.co"},
                        {"ipinfo.io", "https://ipinfo.io"}},
                       extended);
}

uint32_t ASNValue(std::string_view text) {
  std::string t = base::AsciiUpper(base::TrimSpace(text));
  std::string_view v = t;
  if (v.starts_with("AS")) v.remove_prefix(2);
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

std::optional<std::string> NetworkName(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::string_view t = base::TrimSpace(c);
    if (t.empty() || t == "-" || t == "NOT SUPPORTED" || t.size() > 200 || !ValidUTF8(t) ||
        HasControl(t))
      continue;
    return std::string(t);
  }
  return std::nullopt;
}

std::string DBCode(std::string_view text, size_t length) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() != length) return {};
  for (char c : t)
    if (c < 'A' || c > 'Z') return {};
  return std::string(t);
}

std::string DBUsageType(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t == "ISP/MOB" || t == "SES/AIC") return std::string(t);
  return DBCode(t, 3);
}

std::optional<NetworkDetails> DecodeNetwork(const json::Value& reply) {
  const json::Value* conn = Member(reply, "connection");
  static const json::Value empty = json::Value::object();
  const json::Value& c = conn && conn->is_object() ? *conn : empty;
  NetworkDetails d;
  for (const json::Value* v :
       {Member(c, "asn"), Member(reply, "asn"), Member(c, "as"), Member(reply, "as")}) {
    if (uint32_t n = ASNValue(Literal(v))) {
      d.asn = n;
      break;
    }
  }
  d.organization = NetworkName({Text(c, "org"), Text(c, "organization"), Text(reply, "org"),
                                Text(reply, "organization")})
                       .value_or("");
  d.isp = NetworkName({Text(c, "isp"), Text(reply, "isp")}).value_or("");
  if (d.Empty()) return std::nullopt;
  return d;
}

base::Result<Location> QueryLocation(const base::Context& parent, web::Client& client,
                                     const std::string& url, bool require_success,
                                     bool country_field_code, const netip::IPAddr& ip) {
  auto [ctx, cancel] = base::WithTimeout(parent, 8s);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "GET", url);
  if (!req) return base::Fail("查询地址无效");
  struct Watch {
    std::mutex mu;
    bool started = false, completed = false;
  };
  auto watch = std::make_shared<Watch>();
  auto trace = std::make_shared<web::ClientTrace>();
  trace->tls_handshake_start = [watch] {
    std::lock_guard lock(watch->mu);
    watch->started = true;
  };
  trace->tls_handshake_done = [watch](const base::Error& e) {
    std::lock_guard lock(watch->mu);
    if (!e) watch->completed = true;
  };
  req->trace = trace;
  base::Result<web::ClientResponse> r = client.Do(std::move(*req));
  if (!r) {
    bool stalled;
    {
      std::lock_guard lock(watch->mu);
      stalled = watch->started && !watch->completed;
    }
    const base::Error& e = r.error();
    if (!stalled) return base::Fail(base::WithCause("连接失败或超时", e));
    if (base::Is(e, base::ErrDeadlineExceeded()) || base::IsNetTimeout(e))
      return base::Fail(base::WithCause("TLS 握手超时", e));
    if (base::Is(e, base::ErrEOF()) || base::Is(e, base::ErrUnexpectedEOF()))
      return base::Fail(base::WithCause("TLS 握手失败（EOF）", e));
    return base::Fail(base::WithCause("TLS 握手失败", e));
  }
  struct CloseBody {
    web::ResponseBody* b;
    ~CloseBody() { b->Close(); }
  } closer{r->body.get()};
  if (r->status != 200) return base::Fail("HTTP " + std::to_string(r->status));
  const base::Error refused = base::Error::New("响应无效或 IP 不匹配");
  base::Result<std::string> body = web::ReadAllLimited(r->body.get(), kMaxReply);
  if (!body) return base::Fail(refused);
  base::Result<json::Value> reply = json::Parse(*body);
  if (!reply || !reply->is_object() || Flag(*reply, "error") || Flag(*reply, "bogon") ||
      (require_success && !Flag(*reply, "success")))
    return base::Fail(refused);
  std::optional<netip::IPAddr> echoed = netip::ParseIP(Text(*reply, "ip"));
  if (!echoed || echoed->Unmap() != ip.Unmap()) return base::Fail(refused);
  std::string code =
      base::AsciiUpper(base::TrimSpace(Text(*reply, country_field_code ? "country" : "country_code")));
  if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z')
    return base::Fail("缺少有效国家或地区");
  std::string tz;
  if (const json::Value* t = Member(*reply, "timezone")) {
    if (t->is_string())
      tz = t->get<std::string>();
    else if (t->is_object())
      tz = Text(*t, "id");
  }
  if (tz.empty() || tz == "Local" || !platform::TimezoneKnown(tz))
    return base::Fail("缺少有效时区");
  Location loc;
  loc.ip = ip.Unmap().String();
  loc.country = Text(*reply, "country_name");
  if (loc.country.empty()) loc.country = Text(*reply, "country");
  loc.country_code = code;
  loc.region = Text(*reply, "region");
  loc.region_code = Text(*reply, "region_code");
  loc.city = Text(*reply, "city");
  loc.timezone = tz;
  loc.checked_at = std::chrono::system_clock::now();
  loc.network = DecodeNetwork(*reply);
  return loc;
}

base::Result<Location> LookupWithOptions(const base::Context& ctx, web::Client& client,
                                         const netip::IPAddr& ip, bool extended,
                                         const std::vector<Provider>& providers) {
  std::string text = ip.Unmap().String();
  std::vector<std::string> failures;
  size_t n = std::min(providers.size(), size_t{extended ? 6u : 5u});
  for (size_t i = 0; i < n; ++i) {
    if (ctx.done()) return base::Fail(ctx.err());
    const Provider& p = providers[i];
    std::string path = p.path;
    size_t at = path.find("IP");
    if (at != std::string::npos) path.replace(at, 2, text);
    base::Result<Location> loc =
        QueryLocation(ctx, client, p.origin + path, p.require_success, p.country_field_code, ip);
    if (loc) {
      if (loc->network) loc->network->source = p.name;
      if (p.country_only) {
        loc->region.clear();
        loc->region_code.clear();
        loc->city.clear();
        loc->network.reset();
      }
      return loc;
    }
    failures.push_back(p.name + "：" + loc.error().message());
  }
  if (ctx.done()) return base::Fail(ctx.err());
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
  return base::Fail("已测得出口 IP，但位置查询均失败（" + joined +
                    "）；请重试或切换节点。未使用直连回退");
}

}  // namespace tolv::network::exitpolicy
