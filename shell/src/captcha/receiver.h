// The verification callback receiver: a one-shot HTTP/1.x endpoint on the
// loopback interface that takes the verification page's form post, one
// connection at a time, and stores the proof in its session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::shell {

class CaptchaSession;

inline constexpr size_t kReceiverReadChunk = 2048;
inline constexpr size_t kReceiverMaxBuffered = 16384;  // no end of head by then: refused
inline constexpr size_t kReceiverMaxHead = 8192;
inline constexpr size_t kReceiverMaxBody = 8192;
inline constexpr size_t kReceiverMaxToken = 4096;
inline constexpr std::chrono::milliseconds kReceiverRequestTime{3000};
inline constexpr std::chrono::milliseconds kReceiverSocketTimeout{2000};
inline constexpr std::chrono::milliseconds kReceiverPoll{50};

inline constexpr std::string_view kReceiverSuccessText =
    "人机验证已回传。请返回QuillBox桌面客户端，客户端将自动继续登录。可以关闭此页面。";
inline constexpr std::string_view kReceiverRefusalText =
    "验证回传无效或已过期。请回到QuillBox桌面客户端重新发起登录。";

struct LoopbackListener {
  platform::UniqueFd fd;  // non-blocking, bound to 127.0.0.1
  uint16_t port = 0;
};

// A TCP listener on 127.0.0.1 with a port the system picks, backlog 128,
// non-blocking. Errors: "无法启动本机验证码接收器。",
// "无法设置本机验证码接收器。", "无法读取本机端口。".
base::Result<LoopbackListener> OpenLoopbackListener();

// The headers of a callback request head (request line checked), names in
// lower case and values trimmed; nullopt when the head is refused.
std::optional<std::map<std::string, std::string>> ParseCallbackHead(std::string_view head);

// The whole reply: status line, the fixed headers and the one-line page.
std::string CallbackReply(bool success);

// Serves callbacks for the session until it is no longer pending, expires,
// is being destroyed, or accepting fails; then closes the listener.
void RunCallbackReceiver(platform::UniqueFd listener, uint16_t port, CaptchaSession& session);

}  // namespace tolv::shell
