#include "internal/accountnet/links.h"

#include <vector>

#include "internal/base/text.h"

namespace tolv::accountnet {

const base::Error& ErrAccountNetworkFailed() {
  return base::Sentinel<ErrAccountNetworkFailed>("账号专属网络启动失败，已阻止回落到环境出口");
}

const base::Error& ErrAccountNetworkUnsupported() {
  return base::Sentinel<ErrAccountNetworkUnsupported>("当前环境不支持这个账号出口");
}

base::Error AccountRouteFailure(std::string message, base::Error cause) {
  return base::Error(std::make_shared<AccountRouteError>(std::move(message), std::move(cause)));
}

size_t LimitedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  buf_.append(data.substr(0, room));
  return data.size();
}

std::string LimitedBuffer::Read() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string SanitizeAccountNetworkStderr(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size() && pieces.size() < 4) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.size() > 160) {
      pieces.push_back(std::string(piece.substr(0, 160)) + "...");
    } else {
      pieces.emplace_back(piece);
    }
  }
  return base::JoinStrings(pieces, " | ");
}

}  // namespace tolv::accountnet
