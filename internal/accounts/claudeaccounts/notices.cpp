#include "internal/accounts/claudeaccounts/notices.h"

#include <set>

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

std::string ClipNoticeText(std::string_view text, size_t limit) {
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const int32_t r = base::DecodeRune(text, i, &n);
    if (r >= 0) valid.append(text.substr(i, n));
    i += n;
  }
  if (valid.size() <= limit) return valid;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
  valid.resize(cut);
  return valid;
}

std::vector<ClaudeAccountNotice> CleanClaudeNotices(const std::vector<ClaudeAccountNotice>& in) {
  std::vector<ClaudeAccountNotice> out;
  for (const ClaudeAccountNotice& n : in) {
    if (n.id.empty() || (n.kind.empty() && n.message.empty())) continue;
    ClaudeAccountNotice c;
    c.id = ClipNoticeText(n.id, 64);
    c.kind = ClipNoticeText(n.kind, 64);
    c.item = ClipNoticeText(n.item, 512);
    c.local = ClipNoticeText(n.local, 1024);
    c.shared = ClipNoticeText(n.shared, 1024);
    c.since = n.since;
    c.message = ClipNoticeText(n.message, 2048);
    out.push_back(std::move(c));
    if (out.size() == 32) break;
  }
  return out;
}

std::pair<NoticeMap, base::Error> Accounts::ReadClaudeGuestNotices(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  NoticeMap out;
  for (size_t i = 0; i < ids.size(); i += kNoticeBatch) {
    const size_t end = std::min(ids.size(), i + kNoticeBatch);
    std::string command = "exec " + std::string(kAccountProgram) + " notices";
    for (size_t j = i; j < end; ++j) command += " " + ids[j];
    auto reply = RunGuest(ctx, command, nullptr);
    if (!reply) return {std::move(out), reply.error()};
    NoticeMap batch;
    if (base::Error err = json::DecodeLenient(*reply, batch)) return {std::move(out), err};
    for (size_t j = i; j < end; ++j) {
      auto it = batch.find(ids[j]);
      if (it == batch.end()) continue;
      auto cleaned = CleanClaudeNotices(it->second);
      if (!cleaned.empty()) out[ids[j]] = std::move(cleaned);
    }
  }
  return {std::move(out), {}};
}

NoticeMap Accounts::ClaudeAccountNotices(const base::Context& ctx,
                                         const std::vector<ClaudeAccount>& accounts) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const ClaudeAccount& a : accounts) {
    std::string g = GuestID(a);
    if (!ValidClaudeGuestID(g) || !seen.insert(g).second) continue;
    ids.push_back(std::move(g));
  }
  if (ids.empty()) return {};
  std::string key;
  for (const std::string& id : ids) key += (key.empty() ? "" : " ") + id;
  {
    std::lock_guard lock(m_.mu);
    if (m_.notices_fetching ||
        (m_.notices_key == key && m_.notices_at != Clock::time_point{} &&
         Now() - m_.notices_at < 20s))
      return m_.notices;
    m_.notices_fetching = true;
  }
  NoticeMap result;
  if (std::optional<base::Context> epoch = Access()) {
    auto [c, release] = Bounded(ctx, 4s, *epoch);
    auto [map, err] = ReadClaudeGuestNotices(c, ids);
    release();
    if (!err || !map.empty()) result = std::move(map);
  }
  std::lock_guard lock(m_.mu);
  m_.notices = result;
  m_.notices_key = key;
  m_.notices_at = Now();
  m_.notices_fetching = false;
  return result;
}

}  // namespace tolv::accounts::claudeaccounts
