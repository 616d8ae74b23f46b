// The control-plane client: one request to the cloud-workspace control plane
// with every failure turned into one error record whose message is a user
// text, plus the small helpers the sign-in code builds on (the base URL
// rule, the masking of secrets, JSON member reading).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::web {
class Client;
}

namespace tolv::shell {

// What secrets are replaced by in a message.
inline constexpr std::string_view kMaskText = "[已隐藏]";
// The largest reply body that is read and parsed.
inline constexpr size_t kMaxControlPlaneReplyBytes = 4'194'304;
// One deadline over a whole exchange: connecting, sending, the reply's head
// and its last body byte.
inline constexpr std::chrono::seconds kControlPlaneTimeout{25};

struct ControlPlaneError {
  // One of the codes below, or the server's own (possibly empty).
  std::string code;
  // A user text, shown as it stands.
  std::string message;
  // The reply's HTTP status; 0 when none arrived.
  uint16_t status = 0;
};

inline constexpr std::string_view kInvalidUrlCode = "INVALID_URL";
inline constexpr std::string_view kNetworkErrorCode = "NETWORK_ERROR";
inline constexpr std::string_view kReadErrorCode = "READ_ERROR";
inline constexpr std::string_view kResponseTooLargeCode = "RESPONSE_TOO_LARGE";
inline constexpr std::string_view kInvalidJsonCode = "INVALID_JSON";

template <typename T>
using ControlPlaneResult = std::expected<T, ControlPlaneError>;

enum class HttpMethod { kGet, kPost };

// One request: the bearer token (sent when not blank, exactly as given),
// the secrets masked in any message built from the server's reply or from a
// network failure, the base URL (checked by CheckControlPlaneUrl), the route
// path, the JSON body, the shared HTTP client and the method. Answers the
// reply's JSON value, whatever its kind, for a 2xx reply. Never retries.
// timeout is the whole exchange's deadline; tests shorten it.
ControlPlaneResult<nlohmann::ordered_json> ControlPlaneRequest(
    const std::optional<std::string>& bearer_token, const std::vector<std::string>& secrets,
    std::string_view base_url, std::string_view path,
    const std::optional<nlohmann::ordered_json>& body, web::Client& http, HttpMethod method,
    std::chrono::milliseconds timeout = kControlPlaneTimeout);

// The request URL: the normalised base, "/", and the path without its
// leading slashes; a base ending in "/v1" drops a leading "v1/" of the path.
std::string JoinControlPlaneUrl(std::string_view normalized_base, std::string_view path);

// The user text of a non-2xx reply that carries no message of its own.
std::string ControlPlaneStatusText(int status);

// The error record of a non-2xx reply body (any bytes; not JSON counts as
// carrying nothing).
ControlPlaneError ControlPlaneReplyError(int status, std::string_view body,
                                         const std::vector<std::string>& secrets);

// Checks and normalises a control-plane base URL: https for any host, http
// only for localhost, 127.0.0.0/8 or ::1; no user information, query or
// fragment; trailing slashes removed. Answers the URL or the user text.
std::expected<std::string, std::string> CheckControlPlaneUrl(std::string_view text);

// The message with every occurrence of each secret (trimmed; blank ones
// skipped), in list order, replaced by kMaskText.
std::string MaskSecrets(std::string_view message, const std::vector<std::string>& secrets);

// A secret's display form: trimmed; empty stays empty; up to 8 characters
// give "****"; longer ones their first 4 characters, eight bullets and their
// last 4 characters.
std::string MaskSecretForDisplay(std::string_view secret);

// The member's text, trimmed, when value is an object whose member key is a
// string that is not blank; else the fallback unchanged.
std::string StringFieldOr(const nlohmann::ordered_json* value, std::string_view key,
                          std::string_view fallback);

}  // namespace tolv::shell
