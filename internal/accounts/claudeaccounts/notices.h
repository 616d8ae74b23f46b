// Setup notices of login profiles: fetched from the guest account program,
// cleaned, limited and cached briefly for the accounts panel.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::accounts::claudeaccounts {

struct ClaudeAccountNotice {
  std::string id;
  std::string kind;
  std::string item;
  std::string local;
  std::string shared;
  int64_t since = 0;
  std::string message;
};
constexpr auto JsonFields(const ClaudeAccountNotice*) {
  using N = ClaudeAccountNotice;
  return json::Fields(json::Field("id", &N::id), json::Field("kind", &N::kind),
                      json::Field("item", &N::item, json::OmitEmpty),
                      json::Field("local", &N::local, json::OmitEmpty),
                      json::Field("shared", &N::shared, json::OmitEmpty),
                      json::Field("since", &N::since, json::OmitEmpty),
                      json::Field("message", &N::message, json::OmitEmpty));
}

using NoticeMap = std::map<std::string, std::vector<ClaudeAccountNotice>>;

// Invalid UTF-8 removed, then cut to at most limit bytes without splitting
// a character.
std::string ClipNoticeText(std::string_view text, size_t limit);
// Keeps notices with an id and a kind or message, each text clipped, at
// most 32.
std::vector<ClaudeAccountNotice> CleanClaudeNotices(const std::vector<ClaudeAccountNotice>& in);

// Profile ids per notices command.
inline constexpr size_t kNoticeBatch = 24;

}  // namespace tolv::accounts::claudeaccounts
