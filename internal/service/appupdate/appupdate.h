// The update check behind the about view: the running build against the
// head of the repository's main branch and against its newest published
// release, read from the trusted release source over HTTPS. The check only
// reports; it downloads and runs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/service/appupdate/policy.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/version/version.h"
#include "internal/foundation/web/client.h"

namespace tolv::service::appupdate {

// The build record the about routes answer.
struct BuildRecord {
  std::string version;
  std::string commit;  // left out when empty
  bool modified = false;
};

constexpr auto JsonFields(const BuildRecord*) {
  return json::Fields(json::Field("version", &BuildRecord::version),
                      json::Field("commit", &BuildRecord::commit, json::OmitEmpty),
                      json::Field("modified", &BuildRecord::modified));
}

BuildRecord CurrentBuildRecord();

// One outcome of the check.
struct CheckItem {
  std::string status;
  std::string version;
  std::string commit;
  bool prerelease = false;
  int64_t ahead_by = 0;
  int64_t behind_by = 0;
  std::string error;
  std::string retry_at;
};

constexpr auto JsonFields(const CheckItem*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("status", &CheckItem::status),
                      json::Field("version", &CheckItem::version, OmitEmpty),
                      json::Field("commit", &CheckItem::commit, OmitEmpty),
                      json::Field("prerelease", &CheckItem::prerelease, OmitEmpty),
                      json::Field("aheadBy", &CheckItem::ahead_by, OmitEmpty),
                      json::Field("behindBy", &CheckItem::behind_by, OmitEmpty),
                      json::Field("error", &CheckItem::error, OmitEmpty),
                      json::Field("retryAt", &CheckItem::retry_at, OmitEmpty));
}

struct AboutCheck {
  BuildRecord build;
  CheckItem source;
  CheckItem release;
  std::string checked_at;
};

constexpr auto JsonFields(const AboutCheck*) {
  return json::Fields(json::Field("build", &AboutCheck::build),
                      json::Field("source", &AboutCheck::source),
                      json::Field("release", &AboutCheck::release),
                      json::Field("checkedAt", &AboutCheck::checked_at));
}

// The route through the proxy the user selected in the managed proxy core,
// used when the host's own network cannot reach the source. One check opens
// it at most once; its outcome serves every request of that check.
class ManagedRoute {
 public:
  virtual ~ManagedRoute() = default;
  // The transport of the route, or the failure whose text the user reads
  // ("Tolv 所选代理尚未配置" and the like).
  virtual base::Result<std::shared_ptr<web::RoundTripper>> Open(const base::Context& ctx) = 0;
};

inline constexpr std::string_view kProxyNotConfigured = "Tolv 所选代理尚未配置";
inline constexpr std::string_view kProxyNotApplied = "Tolv 所选代理尚未应用";

// The managed route of this build: it loads the configuration file (its
// proxy_url and proxy_revision) and, as this build has no managed proxy
// core to apply a proxy in, then reports that the selected proxy is not
// applied.
std::unique_ptr<ManagedRoute> NewManagedRoute(const std::string& config_path);

struct Options {
  Source source = BuiltInSource();
  // The whole check, and the host route's wait for response headers.
  std::chrono::nanoseconds check_timeout{std::chrono::seconds(75)};
  std::chrono::nanoseconds header_timeout{std::chrono::seconds(12)};
  // The host route; hosttransport::NewTransport() with tls when null.
  std::shared_ptr<web::RoundTripper> host_route;
  web::TLSConfig tls;
  // Makes the managed route for a configuration path; NewManagedRoute when
  // empty.
  std::function<std::unique_ptr<ManagedRoute>(const std::string&)> managed_route;
  // The build compared with the source; CurrentBuildRecord() when empty.
  std::optional<BuildRecord> build;
  // The clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Runs the check within ctx (75 s at most). Never fails: every failure is
// inside the result.
AboutCheck CheckAbout(const base::Context& ctx, const std::string& config_path,
                      const Options& options = {});

// A time as the result shows it: local time, RFC 3339 with the offset,
// whole seconds.
std::string FormatLocalTime(std::chrono::sys_seconds t);
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

inline constexpr int64_t kMaxBody = 4 * 1024 * 1024;

}  // namespace tolv::service::appupdate
