/*
 * Checks whether a newer source commit or release exists and reports both results with the build's
 * own record. CheckAbout runs CheckSource and CheckRelease on two threads that share one Checker
 * and one UpdateTransport. Each request tries the host's network first and turns to the managed
 * route when that gives no timely reply; the route's mutex makes both threads share a single
 * opening. Failures become the status and error of their own item, so one check can fail while the
 * other succeeds. One deadline covers the whole run.
 */
#include "internal/service/appupdate/appupdate.h"
#include "internal/foundation/base/text.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/foundation/hosttransport/hosttransport.h"
#include "internal/service/appupdate/release.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::service::appupdate {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kNotAllowed = "更新地址不属于 Tolv 的受信发布源";
constexpr std::string_view kBadRequest = "更新请求无效";
constexpr std::string_view kCanceled = "更新下载已取消";
constexpr std::string_view kConnectOperation = "连接应用更新源";
constexpr std::string_view kConnectAdvice =
    "请检查主机网络与系统代理；主机连接失败时还会尝试 Tolv 所选代理。恢复网络后可重新检测更新。";
// A 404 from the comparison means that the build's commit is unknown there, so it needs other
// words than a missing release.
constexpr std::string_view kCompare404 = "当前构建提交未被源码仓库收录，无法核对提交关系";
constexpr std::string_view kNotFound =
    "更新源找不到请求的版本或安装包（HTTP 404）。请稍后检查更新；需要手动安装时，请核对 Tolv "
    "发布页面中的对应平台文件。";
// Used when the declared length is over the limit. A body that proves too long only while it is
// read gets kReadFailed.
constexpr std::string_view kTooLarge = "更新信息超过允许大小";
constexpr std::string_view kReadFailed = "更新信息下载中断或超过允许大小";
constexpr std::string_view kBadJSON = "更新源返回了无效的信息";
constexpr std::string_view kRedirectRefused = "更新下载重定向被拒绝";
// The managed route's own error text is appended after the colon.
constexpr std::string_view kManagedUnavailable = "主机网络无法连接更新源，Tolv 代理也不可用：";
constexpr std::string_view kBadHead = "源码更新源未返回有效提交";
constexpr std::string_view kBadRelation = "源码更新源未返回有效的提交关系";

// The failure of the managed route: returned to the user as it is.
class ManagedRouteFailure : public base::ErrorNode {
 public:
  // The separate type lets SendFailure recognize this case and keep its text, where other
  // transport errors are wrapped with the general connection advice.
  explicit ManagedRouteFailure(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

struct HeadReply {
  std::string sha;
};
constexpr auto JsonFields(const HeadReply*) {
  return json::Fields(json::Field("sha", &HeadReply::sha));
}

// Describes main's head as seen from the build's commit: ahead_by counts the commits the build
// lacks, behind_by those that only the build has.
struct CompareReply {
  std::string status;
  int64_t ahead_by = 0;
  int64_t behind_by = 0;
};
constexpr auto JsonFields(const CompareReply*) {
  return json::Fields(json::Field("status", &CompareReply::status),
                      json::Field("ahead_by", &CompareReply::ahead_by),
                      json::Field("behind_by", &CompareReply::behind_by));
}

}  // namespace
}  // namespace tolv::service::appupdate

namespace tolv::service::appupdate {
// Stands outside the unnamed namespace because argument-dependent lookup for a type of the
// enclosing namespace would not search in there.
constexpr auto JsonFields(const ReleaseEntry*) {
  return json::Fields(json::Field("tag_name", &ReleaseEntry::tag_name),
                      json::Field("draft", &ReleaseEntry::draft),
                      json::Field("prerelease", &ReleaseEntry::prerelease));
}

namespace {

// The configuration fields the managed route reads.
struct ProxySelection {
  std::string proxy_url;
  std::string proxy_revision;
};
constexpr auto JsonFields(const ProxySelection*) {
  return json::Fields(json::Field("proxy_url", &ProxySelection::proxy_url),
                      json::Field("proxy_revision", &ProxySelection::proxy_revision));
}

class ConfiguredManagedRoute : public ManagedRoute {
 public:
  explicit ConfiguredManagedRoute(std::string path) : path_(std::move(path)) {}
  // Load runs first so that a missing or unreadable configuration is reported with its cause,
  // apart from a selection that is not applied.
  base::Result<std::shared_ptr<web::RoundTripper>> Open(const base::Context&) override {
    if (base::Error err = Load()) {
      return base::Fail(base::WithCause(std::string(kProxyNotConfigured), err));
    }
    // The selection must be applied in the managed proxy core of the
    // configuration directory; this build has no such core, so no
    // selection ever is.
    return base::Fail(std::string(kProxyNotApplied));
  }

 private:
  base::Error Load() {
    if (path_.empty()) return base::Error::New("no configuration path");
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) return base::PathErr("open", path_, errno);
    std::string text;
    char buf[8192];
    size_t n = 0;
    // The size is tested after each read, so a file over 1 MiB ends with text just past the limit
    // given to the decoder, and memory use stays bounded.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= (1 << 20)) {
      text.append(buf, n);
    }
    std::fclose(f);
    ProxySelection sel;
    return json::DecodeLenient(text, sel, json::DecodeOptions{1 << 20});
  }
  std::string path_;
};

// The two routes of one check: the host's own network first, then the
// managed route, opened at most once.
class UpdateTransport {
 public:
  UpdateTransport(std::shared_ptr<web::RoundTripper> host, std::unique_ptr<ManagedRoute> managed,
                  std::chrono::nanoseconds header_timeout)
      : host_(std::move(host)), managed_(std::move(managed)), header_timeout_(header_timeout) {}

  // Both checks may be in here at once. Any reply that arrives in time is final, whatever its HTTP
  // status; only a transport error or a header timeout leads to the managed route.
  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) {
    if (req.ctx.done()) return base::Fail(req.ctx.err());
    bool timed_out = false;
    auto res = HostRoundTrip(req, timed_out);
    // The timer can fire just as the reply arrives. The request's context is then already
    // cancelled and its body can't be relied on, so the reply is closed and counts as a timeout.
    if (res && !timed_out) return res;
    if (res) res->body->Close();
    // When the whole check was cancelled or ran out of time, a second route would fail too, so the
    // managed route is not opened.
    if (req.ctx.done()) {
      if (res) return base::Fail(req.ctx.err());
      return res;
    }
    auto route = OpenManaged(req.ctx);
    if (!route) return base::Fail(route.error());
    return (*route)->RoundTrip(req);
  }

  void CloseIdleConnections() {
    host_->CloseIdleConnections();
    std::lock_guard lock(mu_);
    // The three tests are needed in this order: the route may never have been tried, may hold no
    // outcome, or may hold a failure instead of a client.
    if (opened_ && managed_client_ && *managed_client_) (**managed_client_)->CloseIdleConnections();
  }

 private:
  // Sends req on the host route with a timer that ends the request when its
  // response headers take longer than header_timeout_; the timer stops when
  // they arrive, and the reply body's end releases the request.
  base::Result<web::ClientResponse> HostRoundTrip(const web::ClientRequest& req, bool& timed_out) {
    // A child context, so that the timer ends this request alone and req.ctx stays usable for the
    // managed route.
    auto [ctx, cancel] = base::WithCancel(req.ctx);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto headers = std::make_shared<base::Signal>();
    // The lambda copies the shared pointers and the cancel function, so it uses nothing from this
    // stack frame by reference.
    std::thread timer([fired, headers, cancel, d = header_timeout_] {
      if (!headers->wait_for(d)) {
        fired->store(true);
        cancel();
      }
    });
    web::ClientRequest sent = req;
    sent.ctx = ctx;
    auto res = host_->RoundTrip(sent);
    // Must come before join, on failure as well, or the join would wait for the rest of the header
    // timeout. After the join, fired can no longer change.
    headers->notify();
    timer.join();
    timed_out = fired->load();
    if (!res) {
      cancel();
      return res;
    }
    res->body = web::WithFinish(std::move(res->body), cancel);
    return res;
  }

  // The first caller's context is used for opening. A failure is kept like a success, so later
  // requests get the same error without another attempt.
  base::Result<std::shared_ptr<web::RoundTripper>> OpenManaged(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (!opened_) {
      opened_ = true;
      auto route = managed_->Open(ctx);
      if (route) {
        managed_client_ = *route;
      } else {
        managed_client_ = base::Fail(base::Error(std::make_shared<ManagedRouteFailure>(
            std::string(kManagedUnavailable) + route.error().message())));
      }
    }
    return *managed_client_;
  }

  std::shared_ptr<web::RoundTripper> host_;
  std::unique_ptr<ManagedRoute> managed_;
  std::chrono::nanoseconds header_timeout_;
  // Guards the one opening of the managed route; held while it opens, so a
  // second request waits for the first one's outcome.
  std::mutex mu_;
  bool opened_ = false;
  std::optional<base::Result<std::shared_ptr<web::RoundTripper>>> managed_client_;
};

// Fetches JSON for both checks. It holds references to the options and the transport, which must
// outlive it, and changes no member after construction, so two threads can use it together.
class Checker {
 public:
  Checker(const base::Context& ctx, const Options& o, UpdateTransport& t)
      : ctx_(ctx), o_(o), t_(t) {}

  Clock::time_point Now() const { return o_.now ? o_.now() : Clock::now(); }

  // Fetches an allowed JSON document and decodes it into out.
  template <class T>
  base::Error FetchJSON(const std::string& target, bool comparison, T& out) {
    auto body = Fetch(target, comparison);
    if (!body) return body.error();
    // DecodeLenient returns an error, so a true result here means that decoding failed.
    if (json::DecodeLenient(*body, out)) return Failure(std::string(kBadJSON));
    return {};
  }

 private:
  base::Result<std::string> Fetch(const std::string& target, bool comparison) {
    auto u = url::Parse(target);
    if (!u) return base::Fail(Failure(std::string(kBadRequest)));
    // The false marks an address built here; redirect targets are judged with true below.
    if (!AllowedURL(o_.source, *u, false)) return base::Fail(Failure(std::string(kNotAllowed)));
    const std::string user_agent = "tolv-client/" + version::Version();
    int requests = 0;
    while (true) {
      web::ClientRequest req;
      req.method = "GET";
      req.url = *u;
      req.ctx = ctx_;
      req.header.Set("User-Agent", user_agent);
      req.header.Set("Accept", "application/vnd.github+json");
      // Decided anew for every request, since a redirect may lead away from the API host.
      if (OnAPIHost(o_.source, *u)) req.header.Set("X-GitHub-Api-Version", "2022-11-28");
      ++requests;
      auto res = t_.RoundTrip(req);
      if (!res) return base::Fail(SendFailure(res.error()));
      web::ClientResponse& r = *res;
      const int status = r.status;
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        const std::string location = r.header.Get("Location");
        r.body->Close();
        if (location.empty())
          return base::Fail(Failure("更新源返回 HTTP " + std::to_string(status) + "，请稍后重试"));
        auto next = url::ResolveReference(*u, location);
        // At most five requests are sent: four redirects can be followed, and a redirect in answer
        // to the fifth request is refused. The next address is tested before anything is sent to
        // it.
        if (!next || requests >= 5 || !AllowedURL(o_.source, *next, true)) {
          return base::Fail(Failure(std::string(kRedirectRefused)));
        }
        // The next relative Location is resolved against this address, not the first one.
        u = std::move(next);
        continue;
      }
      if (status != 200) {
        r.body->Close();
        if (status == 403 || status == 429) {
          return base::Fail(RateLimitFailure(status, r.header, Now()));
        }
        if (status == 404) {
          return base::Fail(Failure(std::string(comparison ? kCompare404 : kNotFound)));
        }
        return base::Fail(Failure("更新源返回 HTTP " + std::to_string(status) + "，请稍后重试"));
      }
      if (r.content_length > kMaxBody) {
        r.body->Close();
        return base::Fail(Failure(std::string(kTooLarge)));
      }
      std::string body;
      char buf[16384];
      base::Error read_err;
      while (static_cast<int64_t>(body.size()) <= kMaxBody) {
        // Asks for up to one byte more than kMaxBody in total. A body of exactly kMaxBody bytes
        // passes, while the extra byte shows that a body is too long even when no length was
        // declared.
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(sizeof buf, kMaxBody + 1 - static_cast<int64_t>(body.size())));
        auto n = r.body->Read(buf, want);
        if (!n) {
          read_err = n.error();
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
      r.body->Close();
      if (read_err || static_cast<int64_t>(body.size()) > kMaxBody) {
        return base::Fail(base::Error(
            std::make_shared<SourceFailure>(std::string(kReadFailed), std::nullopt, read_err)));
      }
      return body;
    }
  }

  // The order matters: a cancelled check is reported as cancelled even if the managed route failed
  // as well, and that route's text comes before the general advice. Otherwise a context error,
  // such as the deadline, is joined to the cause.
  base::Error SendFailure(const base::Error& err) {
    if (base::Is(ctx_.err(), base::ErrCanceled())) return Failure(std::string(kCanceled));
    if (base::As<ManagedRouteFailure>(err) != nullptr) {
      return base::Error(std::make_shared<SourceFailure>(err.message(), std::nullopt, err));
    }
    base::Error cause = ctx_.err() ? base::Join({ctx_.err(), err}) : err;
    return usererror::Wrap(kConnectOperation, cause, kConnectAdvice);
  }

  base::Context ctx_;
  const Options& o_;
  UpdateTransport& t_;
};

CheckItem FailureItem(const base::Error& err) {
  CheckItem item;
  item.status = "failed";
  item.error = err.message();
  // Only a SourceFailure can carry a retry time, and not each one does; without it the field keeps
  // its default.
  if (const auto* f = base::As<SourceFailure>(err); f != nullptr && f->retry_at()) {
    item.retry_at = FormatLocalTime(*f->retry_at());
  }
  return item;
}

std::string APIBase(const Source& s) { return "https://" + s.api_host + "/repos/" + s.repository; }

CheckItem CheckSource(Checker& c, const Options& o, const std::string& build_commit) {
  HeadReply head;
  if (base::Error err = c.FetchJSON(APIBase(o.source) + "/commits/main", false, head)) {
    return FailureItem(err);
  }
  if (!base::IsLowerHex(head.sha, 40)) return FailureItem(Failure(std::string(kBadHead)));
  CheckItem item;
  item.status = "unknown";
  item.commit = head.sha;
  // Without a full 40-digit lower-case hash there is nothing to compare, so the head commit is
  // reported with status "unknown".
  if (!base::IsLowerHex(build_commit, 40)) return item;
  if (build_commit == head.sha) {
    item.status = "current";
    return item;
  }
  CompareReply cmp;
  if (base::Error err = c.FetchJSON(
          APIBase(o.source) + "/compare/" + build_commit + "..." + head.sha + "?per_page=1", true,
          cmp)) {
    CheckItem failed = FailureItem(err);
    // The head is already known at this point, so it is kept even though the comparison failed.
    failed.commit = head.sha;
    return failed;
  }
  // The words swap sides: the reply describes main, the item describes the build. Main "ahead"
  // means an update is available, main "behind" means the build is ahead. The two counts below are
  // copied without a swap.
  if (cmp.status == "ahead") {
    item.status = "available";
  } else if (cmp.status == "behind") {
    item.status = "ahead";
  } else if (cmp.status == "diverged") {
    item.status = "diverged";
  } else if (cmp.status == "identical") {
    item.status = "current";
  } else {
    return FailureItem(Failure(std::string(kBadRelation)));
  }
  item.ahead_by = cmp.ahead_by;
  item.behind_by = cmp.behind_by;
  return item;
}

CheckItem CheckRelease(Checker& c, const Options& o, const std::string& build_version) {
  std::vector<ReleaseEntry> releases;
  if (base::Error err =
          c.FetchJSON(APIBase(o.source) + "/releases?per_page=100", false, releases)) {
    return FailureItem(err);
  }
  CheckItem item;
  // Stays "missing" when PickNewest finds no usable release, which is not an error.
  item.status = "missing";
  auto newest = PickNewest(releases);
  if (!newest) return item;
  item.status = "unknown";
  item.version = newest->version;
  item.prerelease = newest->prerelease;
  // If either version does not parse, the status stays "unknown", but the newest release is still
  // shown.
  auto build = ParseCanonical("v" + build_version);
  auto kept = ParseCanonical("v" + newest->version);
  if (build && kept) {
    // The release is compared with the build: newest 1.2.0 against build 1.3.0 is below zero, so
    // the build is "ahead".
    const int cmp = Compare(*kept, *build);
    item.status = cmp < 0 ? "ahead" : (cmp == 0 ? "current" : "available");
  }
  return item;
}

}  // namespace

BuildRecord CurrentBuildRecord() {
  version::Build b = version::CurrentBuild();
  return BuildRecord{b.version, b.revision, b.modified};
}

std::unique_ptr<ManagedRoute> NewManagedRoute(const std::string& config_path) {
  return std::make_unique<ConfiguredManagedRoute>(config_path);
}

std::string FormatLocalTime(Clock::time_point t) {
  // Floor drops the fraction toward the earlier second, also for times before 1970.
  return FormatLocalTime(std::chrono::floor<std::chrono::seconds>(t));
}

std::string FormatLocalTime(std::chrono::sys_seconds t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that hours and minutes divide cleanly: an offset of -12600
  // gives 3 and 210 % 60 = 30, printed as "-03:30".
  const long a = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + zone;
}

AboutCheck CheckAbout(const base::Context& parent, const std::string& config_path,
                      const Options& options) {
  // This limit spans both checks, all their redirects and either route, while header_timeout
  // applies to each host request by itself.
  auto [ctx, cancel] = base::WithTimeout(parent, options.check_timeout);
  AboutCheck result;
  result.build = options.build ? *options.build : CurrentBuildRecord();

  std::shared_ptr<web::RoundTripper> host = options.host_route;
  if (!host) {
    hosttransport::HostTransportOptions topts;
    topts.tls = options.tls;
    host = hosttransport::NewTransport(std::move(topts));
  }
  std::unique_ptr<ManagedRoute> managed =
      options.managed_route ? options.managed_route(config_path) : NewManagedRoute(config_path);
  // The transport and the checker live on this stack and the thread below refers to them, so it
  // must be joined before they go away.
  UpdateTransport transport(host, std::move(managed), options.header_timeout);
  Checker checker(ctx, options, transport);

  // The two checks run at the same time and fill separate items.
  std::thread source_task(
      [&] { result.source = CheckSource(checker, options, result.build.commit); });
  result.release = CheckRelease(checker, options, result.build.version);
  // result.source may be read only after this join. The idle connections are closed later for the
  // same reason, when no request is still running.
  source_task.join();

  // Taken after both checks, so it marks when the results were complete.
  result.checked_at = FormatLocalTime(options.now ? options.now() : Clock::now());
  transport.CloseIdleConnections();
  cancel();
  return result;
}

}  // namespace tolv::service::appupdate
