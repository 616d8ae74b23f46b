/*
 * Turns one call to the control plane into a JSON value or a ControlPlaneError.
 * ControlPlaneRequest runs the base address through CheckControlPlaneUrl, joins the route on,
 * sends under a single deadline and reads a bounded reply; a 2xx body is parsed, and any other
 * status goes to ControlPlaneReplyError. Text that comes from the server or the transport passes
 * through MaskSecrets before it reaches the caller. The functions keep no state between calls, and
 * the HTTP client belongs to the caller.
 */
#include "shell/src/cloud_workspace/control_plane.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "shell/src/cloud_workspace/shell_json.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

// Starts every NETWORK_ERROR message, including the one for a body that could not be written as
// JSON.
constexpr std::string_view kNetworkPrefix = "无法连接QuillBox控制面：";

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// The clamp keeps the narrowing from wrapping: 70000 becomes 65535 instead of 4464, and a negative
// status becomes 0.
ControlPlaneError MakeError(std::string_view code, std::string message, int status) {
  return ControlPlaneError{std::string(code), std::move(message),
                           static_cast<uint16_t>(std::clamp(status, 0, 65535))};
}

// Parses a whole body as one JSON value; nullopt when it is not JSON (an
// empty body included). The shell's reader bounds the nesting, so a hostile
// reply cannot exhaust the stack of whoever walks the value later.
std::optional<Json> ParseJson(std::string_view body) {
  auto value = shell_json::Parse(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A string member of an object, or nullptr.
const std::string* StringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into object, so it is good only while that JSON value lives unchanged.
  return it->get_ptr<const std::string*>();
}

bool IsLoopbackForHttp(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  std::array<unsigned char, 4> v4{};
  return ::inet_pton(AF_INET, host.c_str(), v4.data()) == 1 && v4[0] == 127;
}

}  // namespace

std::string JoinControlPlaneUrl(std::string_view normalized_base, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (normalized_base.ends_with("/v1") && path.starts_with("v1/")) path.remove_prefix(3);
  std::string out(normalized_base);
  out += '/';
  out += path;
  return out;
}

std::string ControlPlaneStatusText(int status) {
  switch (status) {
    case 401:
      return "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。";
    case 403:
      return "当前工作区已冻结或无权访问，请检查工作区状态。";
    case 404:
      return "未找到匹配的工作区记录。";
    case 409:
      return "请求与当前状态冲突，请检查配额状态。";
    case 422:
      return "提交的信息格式不正确，请检查后重试。";
    case 503:
      return "当前区域热备池暂时售罄，请稍后重试或联系客服。";
    default:
      return "QuillBox控制面返回异常状态（HTTP " + std::to_string(status) + "）。";
  }
}

ControlPlaneError ControlPlaneReplyError(int status, std::string_view body,
                                         const std::vector<std::string>& secrets) {
  std::optional<Json> reply = ParseJson(body);
  // Stays empty unless the error object has a string code. A code at the top level is not read,
  // although a message there can be.
  std::string code;
  std::optional<std::string> message;
  if (reply && reply->is_object()) {
    auto error = reply->find("error");
    if (error != reply->end() && error->is_object()) {
      if (const std::string* c = StringMember(*error, "code")) code = Trimmed(*c);
      if (const std::string* m = StringMember(*error, "message")) message = *m;
    }
    // The top-level message stands in only when the error object has no
    // string message at all; a blank one there still wins.
    if (!message) {
      if (const std::string* m = StringMember(*reply, "message")) message = *m;
    }
  }
  std::string text = message ? Trimmed(*message) : std::string();
  // Tested after trimming, so a blank server message gives way to the status text.
  if (text.empty()) return MakeError(code, ControlPlaneStatusText(status), status);
  return MakeError(code, MaskSecrets(text, secrets), status);
}

ControlPlaneResult<Json> ControlPlaneRequest(const std::optional<std::string>& bearer_token,
                                             const std::vector<std::string>& secrets,
                                             std::string_view base_url, std::string_view path,
                                             const std::optional<Json>& body, web::Client& http,
                                             HttpMethod method, std::chrono::milliseconds timeout) {
  auto base = CheckControlPlaneUrl(base_url);
  // Status 0 tells the caller that no reply was involved; the client has not been touched yet.
  if (!base) return std::unexpected(MakeError(kInvalidUrlCode, std::move(base.error()), 0));
  const std::string target = JoinControlPlaneUrl(*base, path);
  // Masks the finished message, because a transport description can quote the URL and with it a
  // secret.
  auto network_error = [&](const std::string& description) {
    return std::unexpected(MakeError(
        kNetworkErrorCode, MaskSecrets(std::string(kNetworkPrefix) + description, secrets), 0));
  };

  // One deadline for the whole exchange; ending it early (on every way out)
  // closes whatever is still open.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  // Cancels on each return below. It is declared before the request and the reply, so it is
  // destroyed after them.
  struct CancelAtExit {
    base::CancelFunc f;
    ~CancelAtExit() { f(); }
  } cancel_at_exit{cancel};

  std::string payload;
  if (body) {
    // Text that is not valid UTF-8 cannot be dumped; returning here means nothing is sent.
    std::optional<std::string> text = shell_json::Dump(*body);
    if (!text) return network_error("请求内容不是有效的 UTF-8 文本。");
    payload = std::move(*text);
  }
  auto req = body ? web::NewRequest(ctx, method == HttpMethod::kPost ? "POST" : "GET", target,
                                    std::move(payload))
                  : web::NewRequest(ctx, method == HttpMethod::kPost ? "POST" : "GET", target);
  if (!req) return network_error(req.error().message());
  if (body) req->header.Set("Content-Type", "application/json");
  // Trimming serves only the blank test. The header takes the token untouched, so " tok" is sent
  // with two spaces after Bearer.
  if (bearer_token && !base::TrimSpace(*bearer_token).empty()) {
    // Checked by the transport before anything is sent: a token holding a
    // line break or NUL fails here as a network failure.
    req->header.Set("Authorization", "Bearer " + *bearer_token);
  }

  // A failure up to the reply's head is reported with status 0; the errors after this step carry
  // the real status.
  auto resp = http.Do(std::move(*req));
  if (!resp) return network_error(resp.error().message());
  const int status = resp->status;
  // Read before the status is judged, so the size limit holds for error replies too: an oversized
  // 500 reports RESPONSE_TOO_LARGE, not the server's own code.
  auto read = web::ReadAllLimited(resp->body.get(), kMaxControlPlaneReplyBytes);
  resp->body->Close();
  if (!read) {
    // Separates a body over the limit from one that was cut short or ran into the deadline.
    if (base::As<web::BodyTooLargeError>(read.error()) != nullptr) {
      return std::unexpected(
          MakeError(kResponseTooLargeCode, "QuillBox控制面响应体积超出安全上限。", status));
    }
    return std::unexpected(MakeError(kReadErrorCode, "读取QuillBox控制面响应失败。", status));
  }
  // A redirect status such as 302 falls through to the error path. An empty 2xx body is
  // INVALID_JSON, while the body null is a value and succeeds.
  if (status >= 200 && status <= 299) {
    std::optional<Json> value = ParseJson(*read);
    if (!value) {
      return std::unexpected(
          MakeError(kInvalidJsonCode, "QuillBox控制面返回了无效的 JSON 数据。", status));
    }
    return std::move(*value);
  }
  return std::unexpected(ControlPlaneReplyError(status, *read, secrets));
}

std::expected<std::string, std::string> CheckControlPlaneUrl(std::string_view text) {
  const std::string trimmed = Trimmed(text);
  if (trimmed.empty()) return std::unexpected("服务器地址不能为空。");
  auto parsed = url::Parse(trimmed);
  if (!parsed) return std::unexpected("服务器地址格式不正确。");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected("服务器地址只支持 http:// 或 https://。");
  }
  if (parsed->has_user || parsed->has_password || !parsed->user.empty() ||
      !parsed->password.empty()) {
    return std::unexpected("服务器地址不能包含用户名或密码。");
  }
  // An empty query or fragment leaves its text empty, so "/?" is caught by force_query and "/#" by
  // searching the input for the sign.
  if (!parsed->raw_query.empty() || parsed->force_query || !parsed->fragment.empty() ||
      trimmed.find('#') != std::string::npos) {
    return std::unexpected("服务器地址不能包含查询参数或片段。");
  }
  const url::URL u = url::Normalize(*parsed);
  // The escaped form is needed because the result is parsed again and later used as a URL.
  std::string path = u.path.empty() ? std::string() : u.EscapedPath();
  while (path.ends_with('/')) path.pop_back();
  std::string result = u.scheme + "://" + u.Host() + path;
  while (result.ends_with('/')) result.pop_back();
  auto again = url::Parse(result);
  if (!again) return std::unexpected("服务器地址格式无效。");
  if (again->scheme == "http") {
    // The host is the normalised one, so LocalHost has already become localhost.
    if (!IsLoopbackForHttp(again->host)) {
      return std::unexpected(
          "远程服务器地址必须使用 HTTPS（仅本机 127.0.0.1 / localhost 允许 HTTP）。");
    }
  } else if (again->scheme != "https") {
    return std::unexpected("服务器地址只支持 HTTPS 或本机 HTTP。");
  }
  return result;
}

std::string MaskSecrets(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out(message);
  // Each secret is searched for in the output of the ones before it, so list order can change the
  // result.
  for (const std::string& secret : secrets) {
    const std::string_view s = base::TrimSpace(secret);
    // An empty search text would match at the same place forever and the loop below would not end.
    if (s.empty()) continue;
    std::string next;
    size_t from = 0;
    // The search moves on through the old text while masks go into next, so a secret that is part
    // of the mask itself is not replaced again in the same pass.
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, from)) {
      next.append(out, from, at - from);
      next += kMaskText;
      from = at + s.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string MaskSecretForDisplay(std::string_view secret) {
  const std::string_view text = base::TrimSpace(secret);
  if (text.empty()) return "";
  // Offsets where each character (Unicode scalar value) begins.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits; skipping them makes starts.size() a
    // count of characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // Also keeps the two indexes below valid and apart. With 9 characters the head is 0 to 3, the
  // tail 5 to 8, and one is hidden.
  if (starts.size() <= 8) return "****";
  const size_t head_end = starts[4];
  const size_t tail_begin = starts[starts.size() - 4];
  std::string out(text.substr(0, head_end));
  // The number of bullets is fixed, so the result does not show how long the secret is.
  for (int i = 0; i < 8; ++i) out += "\u2022";
  out += text.substr(tail_begin);
  return out;
}

// A null value is allowed, and StringMember turns away anything that is not an object. Only a
// found text is trimmed; the fallback keeps its spaces.
std::string StringFieldOr(const Json* value, std::string_view key, std::string_view fallback) {
  if (value != nullptr) {
    if (const std::string* s = StringMember(*value, key)) {
      std::string t = Trimmed(*s);
      if (!t.empty()) return t;
    }
  }
  return std::string(fallback);
}

}  // namespace tolv::shell
