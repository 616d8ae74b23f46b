/*
 * Decides which URLs the update check may request and turns a 403 or 429 answer into an error the
 * user can read. A Source, built in or supplied by the caller, is the input for the URL tests,
 * which share one host and port comparison. Refusals become SourceFailure errors, with a retry
 * time only for rate limits. The functions keep no state, and the current time is passed in.
 */
#include "internal/service/appupdate/policy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "internal/foundation/base/text.h"

#ifndef TOLV_UPDATE_API_HOST
#error "TOLV_UPDATE_API_HOST must be defined by the build"
#endif

namespace tolv::service::appupdate {
namespace {

// Splits at commas and semicolons, trims each item and drops empty ones: " a, ;b" gives "a" and
// "b". The loop also visits start == size, where a trailing separator leaves one last empty item.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find_first_of(",;", start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = base::TrimSpace(s.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// Whether the URL's host and port are those of a configured "name[:port]".
bool SameHost(std::string_view configured, const url::URL& u) {
  // An unset host matches nothing.
  if (configured.empty()) return false;
  std::string host(configured);
  std::string port = "443";
  if (auto split = url::SplitHostPort(configured)) {
    host = split->first;
    port = split->second;
  }
  // Only the configured name is lowered here; u.host is compared as it stands.
  if (base::AsciiLower(host) != u.host) return false;
  const std::string have = u.port.empty() ? "443" : u.port;
  // "0443" and "443" are the same port.
  auto number = [](const std::string& p) {
    // The bound is tested before each multiplication, so n stays at or below 655359 however long
    // the text is. A character that is no digit gives -1, empty text gives 0.
    int64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9' || n > 65535) return int64_t{-1};
      n = n * 10 + (c - '0');
    }
    return n;
  };
  // Two malformed ports would both be -1 and compare equal, so the value must also be positive.
  return number(have) == number(port) && number(port) > 0;
}

bool IsWholeNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Source BuiltInSource() {
  return Source{TOLV_UPDATE_API_HOST, TOLV_UPDATE_WEB_HOST, SplitList(TOLV_UPDATE_FILE_HOSTS),
                TOLV_UPDATE_REPOSITORY};
}

bool OnAPIHost(const Source& source, const url::URL& u) { return SameHost(source.api_host, u); }

// The API and web branches each return a final answer, so a host that is also listed as a file
// host stays bound to its path rules.
bool AllowedURL(const Source& source, const url::URL& u, bool files) {
  if (u.scheme != "https" || u.has_user || !u.fragment.empty()) return false;
  const std::string& path = u.path;
  if (SameHost(source.api_host, u)) {
    // The closing slash keeps a repository whose name merely begins the same, such as
    // "owner/repo2", from matching.
    const std::string prefix = "/repos/" + source.repository + "/";
    if (!path.starts_with(prefix)) return false;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest == "releases" || rest == "commits/main") return true;
    if (!rest.starts_with("compare/")) return false;
    // Drops the 8 characters of "compare/". What remains must be 40 + 3 + 40 = 83 characters:
    // hash, "...", hash.
    rest.remove_prefix(8);
    return rest.size() == 83 && base::IsLowerHex(rest.substr(0, 40), 40) && rest.substr(40, 3) == "..." &&
           base::IsLowerHex(rest.substr(43), 40);
  }
  if (SameHost(source.web_host, u)) {
    return path.starts_with("/" + source.repository + "/releases/download/") &&
           path.find("/../") == std::string::npos;
  }
  if (files) {
    for (const std::string& h : source.file_hosts) {
      if (SameHost(h, u)) return true;
    }
  }
  return false;
}

base::Error Failure(std::string text) {
  return base::Error(std::make_shared<SourceFailure>(std::move(text), std::nullopt));
}

base::Error RateLimitFailure(int status, const web::Header& h,
                             std::chrono::system_clock::time_point now) {
  // The header values are kept in named strings because the trimmed views below point into them.
  const std::string retry_after_field = h.Get("Retry-After");
  const std::string remaining_field = h.Get("X-RateLimit-Remaining");
  const std::string reset_field = h.Get("X-RateLimit-Reset");
  const std::string_view retry_after = base::TrimSpace(retry_after_field);
  const bool exhausted = base::TrimSpace(remaining_field) == "0";
  if (status == 403 && retry_after.empty() && !exhausted) return Failure(std::string(kForbidden));

  using std::chrono::seconds;
  const std::chrono::sys_seconds now_s = std::chrono::floor<seconds>(now);
  std::optional<std::chrono::sys_seconds> retry;
  // Ten digits at most keep stoll within range. A number above the bound leaves retry unset and
  // ends at the five-minute default.
  if (IsWholeNumber(retry_after) && retry_after.size() <= 10) {
    const int64_t secs = std::stoll(std::string(retry_after));
    if (secs <= 9223372036LL) retry = now_s + seconds(secs);
  }
  if (!retry && !retry_after.empty()) {
    if (auto t = web::ParseHTTPTime(retry_after)) retry = std::chrono::floor<seconds>(*t);
  }
  if (exhausted) {
    const std::string_view reset = base::TrimSpace(reset_field);
    if (IsWholeNumber(reset) && reset.size() <= 12) {
      const int64_t secs = std::stoll(std::string(reset));
      if (secs >= 1 && secs <= 253402300799LL) {
        const std::chrono::sys_seconds at{seconds(secs)};
        // The later time wins, so a retry made then satisfies both headers.
        if (!retry || at > *retry) retry = at;
      }
    }
  }
  // This also catches "Retry-After: 0" and dates already past, so a rate limit's retry time is
  // always ahead of now.
  if (!retry || *retry <= now_s) retry = now_s + std::chrono::minutes(5);
  return base::Error(std::make_shared<SourceFailure>(std::string(kRateLimited), retry));
}

}  // namespace tolv::service::appupdate
