// What the update check may ask and how it reads refusals: the trusted
// release source (hosts and repository) with the URLs allowed on it, and the
// failure texts of a source that limits or refuses requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/http.h"

namespace tolv::service::appupdate {

// The release source. Each host is "name" or "name:port" (port 443 when
// left out).
struct Source {
  std::string api_host;                 // the REST API host
  std::string web_host;                 // the web host serving release downloads
  std::vector<std::string> file_hosts;  // the hosts release files come from
  std::string repository;               // "owner/name"
};

// The source this build was configured with.
Source BuiltInSource();

// Whether u may be requested: https, no user information, no fragment, the
// host and port of one of the source's hosts, and on the API host only the
// repository's releases list, main-branch head and commit comparison; on the
// web host only release downloads of the repository; the file hosts only
// when files is set.
bool AllowedURL(const Source& source, const url::URL& u, bool files);

// Whether u is on the source's API host.
bool OnAPIHost(const Source& source, const url::URL& u);

// A failure of the check with the text the user reads and, after a rate
// limit, the time a new check may succeed.
class SourceFailure : public base::ErrorNode {
 public:
  SourceFailure(std::string text, std::optional<std::chrono::sys_seconds> retry_at,
                base::Error cause = {})
      : text_(std::move(text)), retry_at_(retry_at), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<base::Error> causes() const override {
    if (cause_) return {cause_};
    return {};
  }
  // Whole seconds: a reset time may lie as far as the end of year 9999.
  const std::optional<std::chrono::sys_seconds>& retry_at() const { return retry_at_; }

 private:
  std::string text_;
  std::optional<std::chrono::sys_seconds> retry_at_;
  base::Error cause_;
};

base::Error Failure(std::string text);

inline constexpr std::string_view kRateLimited = "更新源请求受限，请稍后重试";
inline constexpr std::string_view kForbidden =
    "更新源拒绝访问（HTTP 403），请检查所选代理或稍后重试";

// The failure of a 403 or 429 answer with header h, received at now: a rate
// limit carries a retry time (Retry-After as seconds or an HTTP date, a
// later X-RateLimit-Reset when the remaining count is "0", at least five
// minutes ahead otherwise); a 403 that is no rate limit is refused access.
base::Error RateLimitFailure(int status, const web::Header& h,
                             std::chrono::system_clock::time_point now);

}  // namespace tolv::service::appupdate
