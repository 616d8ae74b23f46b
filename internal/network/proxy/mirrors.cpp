#include "internal/network/proxy/mirrors.h"

#include <algorithm>
#include <chrono>

#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/core.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::proxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBadURL = "无效的镜像地址";
constexpr std::string_view kConnectFailed = "连接失败";
constexpr std::string_view kReadBroken = "读取中断";
constexpr std::string_view kNoData = "没有收到数据";
constexpr std::string_view kRedirectRefused = "mirror redirect refused";
constexpr std::string_view kNotApplied = "请先应用代理节点，再测量软件源速度。";
constexpr std::string_view kBadChoice =
    "Debian 软件源只能选择官方源优先、指定国内镜像优先或固定官方源。";
constexpr std::string_view kSaveFailed = "保存软件源选择失败，请重试";
constexpr std::string_view kSuite = "trixie";
constexpr std::string_view kArch = "amd64";

constexpr auto kSampleLimit = std::chrono::seconds(7);
constexpr auto kReadWindow = std::chrono::seconds(5);
constexpr int64_t kMaxSampleBytes = 4 << 20;
constexpr size_t kPiece = 64 << 10;
constexpr double kMinSeconds = 0.2;
constexpr auto kCandidateLimit = std::chrono::seconds(8);
constexpr double kClearlyFaster = 1.5;

struct ChoiceBody {
  std::string preference;
};
constexpr auto JsonFields(const ChoiceBody*) {
  return json::Fields(json::Field("preference", &ChoiceBody::preference));
}
struct ChoiceReply {
  std::string preference;
  bool decided = true;
};
constexpr auto JsonFields(const ChoiceReply*) {
  return json::Fields(json::Field("preference", &ChoiceReply::preference),
                      json::Field("decided", &ChoiceReply::decided));
}

}  // namespace

std::vector<MirrorCandidate>& DebianMirrorCandidates() {
  static std::vector<MirrorCandidate> table = {
      {"nju", "南京大学镜像", "https://mirrors.nju.edu.cn/debian"},
      {"ustc", "中国科学技术大学镜像", "https://mirrors.ustc.edu.cn/debian"},
      {"official", "Debian 官方源（CDN）", "https://deb.debian.org/debian"},
  };
  return table;
}

SampleResult SampleMirror(const base::Context& ctx, web::Client& client, const std::string& url) {
  SampleResult out;
  auto [limited, cancel] = base::WithTimeout(ctx, kSampleLimit);
  base::Result<web::ClientRequest> req = web::NewRequest(limited, "GET", url, "");
  if (!req) {
    cancel();
    out.error = kBadURL;
    return out;
  }
  const Clock::time_point start = Clock::now();
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  if (!resp) {
    cancel();
    out.error = kConnectFailed;
    return out;
  }
  if (resp->status != 200) {
    (void)resp->body->Close();
    cancel();
    out.error = "HTTP " + std::to_string(resp->status);
    return out;
  }
  std::string buf(kPiece, '\0');
  while (out.bytes < kMaxSampleBytes && Clock::now() - start < kReadWindow) {
    base::Result<size_t> n = resp->body->Read(buf.data(), buf.size());
    if (!n) {
      if (out.bytes == 0 && !base::Is(n.error(), base::ErrEOF())) {
        (void)resp->body->Close();
        cancel();
        out.error = kReadBroken;
        return out;
      }
      break;
    }
    if (*n == 0) break;
    out.bytes += static_cast<int64_t>(*n);
  }
  (void)resp->body->Close();
  cancel();
  if (out.bytes == 0) {
    out.error = kNoData;
    return out;
  }
  const double seconds =
      std::max(kMinSeconds, std::chrono::duration<double>(Clock::now() - start).count());
  out.bytes_per_second = static_cast<double>(out.bytes) / seconds;
  return out;
}

MirrorProbe ProbeDebianMirrors(const base::Context& ctx, web::Client& client,
                               const std::string& suite, const std::string& arch) {
  const std::vector<MirrorCandidate> table = DebianMirrorCandidates();
  MirrorProbe probe;
  probe.recommended = "auto";
  probe.domestic = table.empty() ? "" : table.front().id;
  double official = 0, fastest = 0;
  for (const MirrorCandidate& c : table) {
    if (ctx.done()) break;
    auto [limited, cancel] = base::WithTimeout(ctx, kCandidateLimit);
    SampleResult r = SampleMirror(
        limited, client, c.base_url + "/dists/" + suite + "/main/binary-" + arch + "/Packages.gz");
    cancel();
    MirrorSample s{c.id, c.name, "", r.bytes, r.bytes_per_second, r.error};
    if (base::Result<url::URL> u = url::Parse(c.base_url)) s.host = u->host;
    if (r.error.empty()) {
      if (c.id == "official") {
        official = r.bytes_per_second;
      } else if (r.bytes_per_second > fastest) {
        fastest = r.bytes_per_second;
        probe.domestic = c.id;
      }
    }
    probe.samples.push_back(std::move(s));
  }
  if (fastest > 0 && fastest >= kClearlyFaster * official) probe.recommended = probe.domestic;
  return probe;
}

void SortMirrorSamples(std::vector<MirrorSample>& samples) {
  std::stable_sort(samples.begin(), samples.end(), [](const MirrorSample& a, const MirrorSample& b) {
    return a.bytes_per_second > b.bytes_per_second;
  });
}

std::shared_ptr<web::Client> MirrorProbeClient(std::shared_ptr<web::RoundTripper> transport) {
  web::ClientOptions o;
  o.transport = std::move(transport);
  o.check_redirect = web::RefuseRedirects(base::Error::New(std::string(kRedirectRefused)));
  return std::make_shared<web::Client>(std::move(o));
}

void MirrorChoice::HostDebianMirrors(web::ResponseWriter& w, web::Request& r) {
  // 1.
  const std::string stored = s_.PreferencesCopy().debian_mirror;
  if (!stored.empty())
    return webjson::JSONReply(w, MirrorProbe{{}, stored, stored, stored, true});
  // 2.
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config) return webjson::RequestError(w, config.error());
  // 3.
  if (netconfig::RequireManagedProxy(*config, s_.ConfigDir(), AppliedCheck))
    return web::Error(w, std::string(kNotApplied), 409);
  // 4.
  base::Result<std::shared_ptr<web::RoundTripper>> transport =
      make_transport_ ? make_transport_(*config)
                      : base::Result<std::shared_ptr<web::RoundTripper>>(
                            base::Fail(std::string(kNotApplied)));
  if (!transport) return webjson::RequestError(w, transport.error());
  std::shared_ptr<web::Client> client = MirrorProbeClient(*transport);
  // 5.
  MirrorProbe probe = ProbeDebianMirrors(r.ctx, *client, std::string(kSuite), std::string(kArch));
  // 6.
  probe.preference = probe.recommended;
  probe.decided = false;
  SortMirrorSamples(probe.samples);
  webjson::JSONReply(w, probe);
  (*transport)->CloseIdleConnections();
}

void MirrorChoice::ChooseDebianMirror(web::ResponseWriter& w, web::Request& r) {
  ChoiceBody body;
  if (!webjson::ReadJSON(w, r, body)) return;
  const std::string& v = body.preference;
  if (v != "official" && v != "nju" && v != "ustc" && v != "auto")
    return webjson::RequestError(w, base::Error::New(std::string(kBadChoice)));
  if (s_.UpdatePreferences([&v](guest::environment::Preferences& p) { p.debian_mirror = v; }))
    return webjson::RequestError(w, base::Error::New(std::string(kSaveFailed)));
  webjson::JSONReply(w, ChoiceReply{v, true});
}

}  // namespace tolv::network::proxy
