#include "internal/hosts/desktopentry/local_protocol.h"

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"

namespace tolv::hosts::desktopentry {
namespace {

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += base::Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string LocalOwnerID(std::string_view token) {
  std::string data(kOwnerIDLabel);
  data.append(token);
  return crypto::Sha256Hex(data);
}

std::string LocalControllerStateID(std::string_view owner_id,
                                   const std::vector<std::string>& env_owners,
                                   std::string_view job_id, bool busy,
                                   std::vector<std::string> live_terminals) {
  std::sort(live_terminals.begin(), live_terminals.end());
  std::string data(owner_id);
  data.push_back('\0');
  data += QuotedList(env_owners);
  data.push_back('\0');
  data.append(job_id);
  data.push_back('\0');
  data += busy ? "true" : "false";
  data.push_back('\0');
  data += QuotedList(live_terminals);
  return crypto::Sha256Hex(data);
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace tolv::hosts::desktopentry
