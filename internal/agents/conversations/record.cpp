/*
 * Derives the outward forms of a conversation record: the full view, the list line and the
 * tombstone are built as copies from a const Record, so changing them never alters the record.
 * Changed is the one function here that modifies a record. The id checks and CutAt work on plain
 * text and keep no state.
 */
#include "internal/agents/conversations/record.h"

#include "internal/foundation/base/text.h"

namespace tolv::agents::conversations {

bool IsCLIUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The full check runs first, so its length test keeps indexes 14 and 19 in range.
bool IsRecordID(std::string_view id) {
  // The version digit and the variant.
  return IsCLIUUID(id) && id[14] == '4' &&
         (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

void Changed(Record& r, std::chrono::system_clock::time_point now) {
  ++r.revision;
  r.updated_at = base::FormatRFC3339Nano(now);
}

bool ActiveTurn(const Record& r) {
  // The empty test must precede back(), which is undefined on an empty vector.
  if (r.terminal || r.turns.empty()) return false;
  const std::string& s = r.turns.back().status;
  return s == "running" || s == "stopping" || s == "queued";
}

View Snapshot(const Record& r) {
  View v;
  v.id = r.id;
  v.workspace = r.workspace;
  v.title = r.custom_title.empty() ? r.title : r.custom_title;
  v.custom_title = r.custom_title;
  v.pinned = r.pinned;
  v.metadata_set = r.metadata_set;
  v.archived = r.archived;
  v.paused = r.paused;
  v.deleting = r.deleting;
  v.revision = r.revision;
  v.updated_at = r.updated_at;
  v.cli_id = r.cli_id;
  v.resume = r.resume;
  v.single_turn = r.single_turn;
  v.account_id = r.account.ID;
  v.active = ActiveTurn(r);
  v.terminal = r.terminal;
  // Both flags also require terminal, so a leftover terminal_id or terminal_running shows nothing.
  v.terminal_available = r.terminal && !r.terminal_id.empty();
  v.running = r.terminal && r.terminal_running;
  v.desktop_terminal_id = r.terminal_id;
  v.turns = r.turns;
  v.account_label = r.account_label;
  v.account_notice = r.account_notice;
  if (r.account_switch) {
    const AccountSwitch& s = *r.account_switch;
    v.account_switch = SwitchView{s.id, s.phase, s.target_label, s.error};
  }
  return v;
}

Summary SummaryOf(const Record& r) {
  Summary s;
  s.id = r.id;
  s.workspace = r.workspace;
  s.title = r.custom_title.empty() ? r.title : r.custom_title;
  s.custom_title = r.custom_title;
  s.pinned = r.pinned;
  s.metadata_set = r.metadata_set;
  s.archived = r.archived;
  s.deleting = r.deleting;
  s.revision = r.revision;
  s.updated_at = r.updated_at;
  s.account_id = r.account.ID;
  s.active = ActiveTurn(r);
  s.terminal = r.terminal;
  s.running = r.terminal && r.terminal_running;
  s.turn_count = r.turns.size();
  if (!r.turns.empty()) s.last_status = r.turns.back().status;
  return s;
}

// deleted and purged keep their true defaults and turns stays empty; executions lose account and
// config.
Tombstone TombstoneOf(const Record& r) {
  Tombstone t;
  t.id = r.id;
  t.workspace = r.workspace;
  t.generation = r.generation;
  t.revision = r.revision;
  t.updated_at = r.updated_at;
  t.cli_id = r.cli_id;
  for (const Execution& e : r.executions) t.executions.push_back({e.cli_id});
  return t;
}

namespace {
// Unparsable text becomes the epoch, sorting behind later times.
std::chrono::system_clock::time_point UpdatedAt(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : std::chrono::system_clock::time_point{};
}
}  // namespace

bool ListsBefore(const Summary& a, const Summary& b) {
  if (a.pinned != b.pinned) return a.pinned;
  // Times are compared parsed, because as text "05Z" would sort after the later "05.1Z". Equal
  // times give false both ways, as a sort requires.
  return UpdatedAt(a.updated_at) > UpdatedAt(b.updated_at);
}

// Returns a length and cuts nothing itself. For "aé" (bytes 61 C3 A9) and n = 2, text[2] is a
// continuation byte, so the result is 1.
size_t CutAt(std::string_view text, size_t n) {
  if (text.size() <= n) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace tolv::agents::conversations
