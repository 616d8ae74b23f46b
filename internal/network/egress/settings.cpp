#include "internal/network/egress/settings.h"

#include "internal/foundation/json/decode_impl.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/fd.h"

#include <fcntl.h>

namespace tolv::network::egress {

const Settings& DefaultSettings() {
  static const Settings s = [] {
    Settings d;
    d.exit_services = {
        {"ipify", "主检测服务", "https://api.ipify.org/", false},
        {"icanhazip", "icanhazip 备用服务", "https://ipv4.icanhazip.com/", false},
        {"ifconfig", "ifconfig.me 备用服务", "https://ifconfig.me/ip", false},
        {"trace", "IP 直连检测服务", "https://1.1.1.1/cdn-cgi/trace", true},
        {"ipsb", "ip.sb 备用服务", "https://api-ipv4.ip.sb/ip", false},
        {"aws", "AWS 备用服务", "https://checkip.amazonaws.com/", false},
    };
    d.connectivity_check = "https://www.gstatic.com/generate_204";
    d.geolocation = {{"ipwho.is", "https://ipwho.is"},       {"ip.sb", "https://api.ip.sb"},
                     {"ipwhois.app", "https://ipwhois.app"}, {"GeoJS", "https://get.geojs.io"},
                     {"ipapi.co", "https://ipapi.co"},       {"ipinfo.io", "https://ipinfo.io"}};
    d.dns_check_target = "deb.debian.org";
    d.default_doh = std::string(netconfig::kDefaultDoHURL);
    d.public_fallback_doh = std::string(netconfig::kPublicFallbackDoHURL);
    for (std::string_view u : netconfig::kBuiltinBootstrapDoHURLs) d.bootstrap_doh.emplace_back(u);
    return d;
  }();
  return s;
}

base::Result<Settings> LoadSettingsFile(const std::string& path) {
  constexpr int64_t kMax = 64 * 1024;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  base::Result<std::string> text = platform::ReadFull(fd.get(), kMax + 1, path);
  if (!text) return base::Fail(text.error());
  if (static_cast<int64_t>(text->size()) > kMax)
    return base::Fail("endpoints file " + path + " is larger than 64 KiB");
  Settings s = DefaultSettings();
  if (base::Error err = json::DecodeStrict(*text, s, {.max_bytes = kMax}))
    return base::Fail(base::Wrap(err, "endpoints file " + path));
  return s;
}

}  // namespace tolv::network::egress
