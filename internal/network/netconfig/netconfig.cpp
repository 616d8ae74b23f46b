#include "internal/network/netconfig/netconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/foundation/base/text.h"
#include "internal/network/exitpolicy/policy.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/timezone.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::netconfig {

namespace {

constexpr size_t kMaxDNSFile = 16 * 1024;
constexpr size_t kMaxConfigFile = 64 * 1024;
constexpr size_t kMaxWorkbenchFile = 1 << 20;
constexpr std::string_view kDNSFileInvalid = "DNS 设置文件无效";

// Reads at most limit + 1 bytes of path; sets *too_big when there were more
// than limit.
base::Result<std::string> ReadUpTo(const std::string& path, size_t limit, bool* too_big,
                                   bool follow = false) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::Fail(base::SysErr("open " + path, errno));
  std::string out;
  char buf[8192];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::SysErr("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *too_big = out.size() > limit;
  return out;
}

bool NumericHost(const url::URL& u) { return netip::ParseIP(u.host, false).has_value(); }

bool Letters(std::string_view s, size_t min, size_t max, bool digits) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(digits && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// ^[A-Za-z]{2,3}_[A-Za-z]{2,3}\.UTF-8$
bool LocaleForm(std::string_view s) {
  if (!s.ends_with(".UTF-8")) return false;
  s.remove_suffix(6);
  size_t us = s.find('_');
  return us != std::string_view::npos && Letters(s.substr(0, us), 2, 3, false) &&
         Letters(s.substr(us + 1), 2, 3, false);
}

// ^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$
bool LanguageTag(std::string_view s) {
  size_t dash = s.find('-');
  if (!Letters(s.substr(0, dash), 2, 3, false)) return false;
  while (dash != std::string_view::npos) {
    s.remove_prefix(dash + 1);
    dash = s.find('-');
    if (!Letters(s.substr(0, dash), 2, 8, true)) return false;
  }
  return true;
}

struct WorkbenchSplit {
  bool tls_client_hello_split = false;
};
constexpr auto JsonFields(const WorkbenchSplit*) {
  return json::Fields(
      json::Field("tls_client_hello_split", &WorkbenchSplit::tls_client_hello_split));
}

}  // namespace

base::Error validDoH(std::string_view text) {
  base::Result<url::URL> u = url::Parse(text);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user ||
      text.find('#') != std::string_view::npos)
    return base::Error::New("DNS URL must be an HTTPS DNS-over-HTTPS endpoint");
  return {};
}

base::Error Validate(const DNSOptions& options) {
  std::vector<std::string> fallback = options.FallbackURLs(), bootstrap = options.BootstrapURLs();
  if (fallback.size() > 4 || bootstrap.size() > 4)
    return base::Error::New("备用加密 DNS 与节点域名解析各最多 4 个");
  for (const std::string& f : fallback)
    if (base::Error e = validDoH(f))
      return base::WithCause("备用加密 DNS 需要 HTTPS DoH 地址：" + e.message(), e);
  for (const std::string& b : bootstrap) {
    if (base::Error e = validDoH(b))
      return base::WithCause("节点域名解析需要 HTTPS DoH 地址：" + e.message(), e);
    if (!NumericHost(*url::Parse(b)))
      return base::Error::New("节点域名解析的 DoH 地址必须使用数字 IP，例如 " +
                              std::string(kBuiltinBootstrapDoHURLs[0]) +
                              "；它在没有其他解析器时运行");
  }
  return {};
}

bool IsDirectManagedEgress(const Config& config) {
  if (!config.IsManagedHost()) return false;
  std::string effective = config.EffectiveProxyURL();
  std::string_view u = base::TrimSpace(effective);
  return u == "direct" || u.starts_with("direct://");
}

base::Error Validate(const Config& config) {
  if (IsDirectManagedEgress(config)) {
    std::string effective = config.EffectiveProxyURL();
    std::string_view u = base::TrimSpace(effective);
    if (u != "direct" && u != "direct://host" && u != "direct://")
      return base::Error::New("invalid managed host direct egress URL");
  } else {
    std::string effective = config.EffectiveProxyURL();
    base::Result<url::URL> u = url::Parse(effective);
    if (!u) {
      // A text without one of the schemes is refused for its scheme (as
      // "direct" on a host that is not managed); one with a scheme that does
      // not parse is no URL.
      base::Result<std::string> scheme = url::ParseScheme(effective);
      if (!scheme ||
          (*scheme != "http" && *scheme != "https" && *scheme != "socks5" && *scheme != "socks5h"))
        return base::Error::New("proxy must use http, https or socks5");
      return base::Error::New("invalid proxy URL");
    }
    if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" &&
        u->scheme != "socks5h")
      return base::Error::New("proxy must use http, https or socks5");
    if (!NumericHost(*u))
      return base::Error::New(
          "proxy endpoint must be a numeric IP address; DNS bootstrap is not allowed");
    int port = 0;
    if (!u->port.empty() && u->port.size() <= 5 &&
        u->port.find_first_not_of("0123456789") == std::string::npos)
      port = std::stoi(u->port);
    if (port < 1 || port > 65535) return base::Error::New("proxy requires a valid explicit port");
    std::string_view rest = effective;
    size_t at = rest.find("://");
    rest = at == std::string_view::npos ? rest : rest.substr(at + 3);
    if (!u->path.empty() || !u->raw_query.empty() || u->force_query ||
        rest.find_first_of("/?#") != std::string_view::npos)
      return base::Error::New("proxy URL must not contain a path, query or fragment");
  }
  if (base::Error e = validDoH(config.dns_url)) return e;
  if (base::Error e = Validate(config.dns)) return e;
  const std::string& timezone = config.timezone;
  if (timezone.empty() || timezone == "Local")
    return base::Error::New("timezone must be an explicit IANA name, e.g. Etc/UTC");
  if (!platform::TimezoneKnown(timezone)) return base::Error::New("unknown tolv timezone");
  if (!LocaleForm(config.locale)) return base::Error::New("locale must have the form en_US.UTF-8");
  if (!LanguageTag(config.browser_language))
    return base::Error::New("invalid browser language tag");
  return exitpolicy::Validate(config.exit_policy);
}

std::vector<std::string> DNSEndpoints(const Config& config) {
  return DNSEndpoints(config, kPublicFallbackDoHURL);
}

std::vector<std::string> DNSEndpoints(const Config& config, std::string_view public_fallback) {
  std::vector<std::string> all{config.dns_url};
  for (const std::string& f : config.dns.FallbackURLs()) all.push_back(f);
  if (config.dns.PublicFallback()) all.emplace_back(public_fallback);
  return cleanList(all);
}

std::vector<std::string> BootstrapEndpoints(const Config& config) {
  std::vector<std::string> b = config.dns.BootstrapURLs();
  if (!b.empty()) return b;
  return {kBuiltinBootstrapDoHURLs.begin(), kBuiltinBootstrapDoHURLs.end()};
}

std::string DNSHost(std::string_view text) {
  base::Result<url::URL> u = url::Parse(text);
  if (!u || u->host.empty()) return "DoH";
  return u->host;
}

base::Result<DNSOptions> LoadDNSOptionsFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DNSOptions{};
    return base::Fail(base::SysErr("lstat " + path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxDNSFile))
    return base::Fail(std::string(kDNSFileInvalid));
  bool too_big = false;
  base::Result<std::string> text = ReadUpTo(path, kMaxDNSFile, &too_big);
  if (!text) return base::Fail(text.error());
  DNSOptionsFile f;
  if (too_big || json::DecodeStrict(*text, f, {.max_bytes = kMaxDNSFile}))
    return base::Fail(std::string(kDNSFileInvalid));
  DNSOptions o = NewDNSOptions(f.fallback_urls, f.bootstrap_urls, f.public_fallback);
  if (base::Error e = Validate(o)) return base::Fail(e);
  return o;
}

bool loadTLSClientHelloSplit(const std::string& dir) {
  bool too_big = false;
  base::Result<std::string> text = ReadUpTo(dir + "/workbench.json", kMaxWorkbenchFile, &too_big);
  if (!text || too_big) return false;
  WorkbenchSplit w;
  if (json::DecodeLenient(*text, w)) return false;
  return w.tls_client_hello_split;
}

base::Result<Config> Load(const std::string& path,
                          std::optional<guest::guestprofile::Profile>* guest_profile) {
  bool too_big = false;
  // Only the first 64 KiB are read; a longer file cannot end its object there
  // or has more than one value.
  base::Result<std::string> text = ReadUpTo(path, kMaxConfigFile, &too_big, true);
  if (!text) return base::Fail(base::WithCause("cannot read tolv configuration: " +
                                                   text.error().message(),
                                               text.error()));
  std::string_view head(*text);
  if (too_big) head = head.substr(0, kMaxConfigFile);
  Config config;
  if (base::Error err = json::DecodeStrict(head, config)) {
    const json::DecodeError* d = base::As<json::DecodeError>(err);
    if (!d || d->type() != json::DecodeError::Type::TrailingData)
      return base::Fail("invalid tolv JSON configuration");
    // The first value decides before the rest: only a clean first object
    // makes the trailing data the fault.
    Config first;
    if (json::DecodeStrict(head.substr(0, static_cast<size_t>(d->offset())), first))
      return base::Fail("invalid tolv JSON configuration");
    return base::Fail("tolv configuration must contain one JSON object");
  }
  config.exit_policy = config.exit_policy.Normalized();
  if (base::Error e = Validate(config)) return base::Fail(e);
  std::string dir = platform::DirOf(path);
  base::Result<DNSOptions> dns = loadDNSOptions(dir);
  if (!dns) return base::Fail(dns.error());
  config.dns = *dns;
  config.tls_client_hello_split = loadTLSClientHelloSplit(dir);
  std::optional<guest::guestprofile::Profile> profile;
  if (base::Error e = guest::guestprofile::Load(dir, profile)) return base::Fail(e);
  if (guest_profile) *guest_profile = std::move(profile);
  return config;
}

Config DefaultConfig() {
  Config c;
  c.proxy_url = std::string(kManagedEgressURL);
  c.dns_url = std::string(kDefaultDoHURL);
  c.timezone = "Etc/UTC";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  return c;
}

base::Error RequireManagedProxy(const Config& config, const std::string& config_dir,
                                const AppliedCheck& applied) {
  if (config.IsManagedHost()) return {};
  if (!applied) return base::Error::New(std::string(kProxyNotApplied));
  return applied(config_dir, config.proxy_url, config.proxy_revision);
}

base::Result<DNSOptions> loadDNSOptions(const std::string& dir) {
  return LoadDNSOptionsFile(dir + "/dns.json");
}

base::Error SaveDNSOptionsFile(const std::string& path, const DNSOptions& options) {
  if (base::Error e = Validate(options)) return e;
  if (!options.Set()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + path, errno);
    return {};
  }
  DNSOptionsFile f{options.FallbackURLs(), options.BootstrapURLs(), options.PublicFallback()};
  base::Result<std::string> text = json::EncodeIndented(f);
  if (!text) return text.error();
  *text += '\n';
  platform::WriteOptions o;
  o.unnamed = false;
  o.make_dir_private = false;
  o.temp_name = [](std::string_view) {
    return ".tolv-dns-" + platform::RandomHex(8).value_or(std::to_string(::getpid()));
  };
  return platform::WritePrivateFile(path, *text, o);
}

base::Error SaveDNSOptions(const std::string& config_path, const DNSOptions& options) {
  return SaveDNSOptionsFile(platform::DirOf(config_path) + "/dns.json", options);
}

}  // namespace tolv::network::netconfig
