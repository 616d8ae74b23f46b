// The conversation record (`mobile-cli-sessions/<id>.json` in the
// configuration directory), its turns, the conversation view the routes
// answer, the summary the lists show, and the tombstone a purge leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::agents::conversations {

// The folder of the records inside the configuration directory.
inline constexpr std::string_view kRecordFolder = "mobile-cli-sessions";
// The largest record that is read.
inline constexpr int64_t kMaxRecordBytes = 4 << 20;
// The most text a turn keeps.
inline constexpr size_t kMaxTurnText = 131072;

// The Claude account of an execution.
struct AccountSelection {
  std::string ID;
  std::string GuestID;
  std::string Subject;
  bool empty() const { return ID.empty() && GuestID.empty() && Subject.empty(); }
  friend bool operator==(const AccountSelection&, const AccountSelection&) = default;
};
constexpr auto JsonFields(const AccountSelection*) {
  using A = AccountSelection;
  return json::Fields(json::Field("ID", &A::ID), json::Field("GuestID", &A::GuestID),
                      json::Field("Subject", &A::Subject));
}

// An earlier execution of the conversation under another account.
struct Execution {
  std::string cli_id;
  AccountSelection account;
  std::string config;
  friend bool operator==(const Execution&, const Execution&) = default;
};
constexpr auto JsonFields(const Execution*) {
  return json::Fields(json::Field("cli_id", &Execution::cli_id),
                      json::Field("account", &Execution::account),
                      json::Field("config", &Execution::config));
}

// One tool use of a turn.
struct ToolActivity {
  std::string id;
  std::string name;
  std::string detail;
  std::string status;
  friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};
constexpr auto JsonFields(const ToolActivity*) {
  using T = ToolActivity;
  return json::Fields(json::Field("id", &T::id), json::Field("name", &T::name),
                      json::Field("detail", &T::detail), json::Field("status", &T::status));
}

// The approval a turn waits for.
struct Approval {
  std::string id;
  std::string tool;
  json::Raw input;
  std::string preview;
  friend bool operator==(const Approval&, const Approval&) = default;
};
constexpr auto JsonFields(const Approval*) {
  using A = Approval;
  return json::Fields(json::Field("id", &A::id), json::Field("tool", &A::tool),
                      json::Field("input", &A::input),
                      json::Field("preview", &A::preview, json::OmitEmpty));
}

struct Turn {
  std::string id;
  std::string prompt;
  std::string text;
  std::string status;
  std::string error;
  std::vector<ToolActivity> tools;
  std::vector<std::string> denied_tools;
  bool truncated = false;
  std::optional<Approval> approval;
  friend bool operator==(const Turn&, const Turn&) = default;
};
constexpr auto JsonFields(const Turn*) {
  using T = Turn;
  return json::Fields(json::Field("id", &T::id), json::Field("prompt", &T::prompt),
                      json::Field("text", &T::text), json::Field("status", &T::status),
                      json::Field("error", &T::error, json::OmitEmpty),
                      json::Field("tools", &T::tools, json::OmitEmpty),
                      json::Field("denied_tools", &T::denied_tools, json::OmitEmpty),
                      json::Field("truncated", &T::truncated, json::OmitEmpty),
                      json::Field("approval", &T::approval, json::OmitEmpty));
}

// A conversation's hand-over to another Claude account (handover.h), kept
// in its record while it runs and once it completed.
struct AccountSwitch {
  std::string id;     // the hand-over id (a version-4 UUID)
  std::string phase;  // "preparing", "prepared", "starting" or "completed"
  Execution source;   // the conversation as it was when the hand-over began
  AccountSelection target;
  std::string target_cli_id;
  std::string target_label;
  std::string connection;  // the source's channel connection
  std::string error;       // the last failed step's text
  bool continue_task = false;
  friend bool operator==(const AccountSwitch&, const AccountSwitch&) = default;
};
constexpr auto JsonFields(const AccountSwitch*) {
  using S = AccountSwitch;
  return json::Fields(
      json::Field("id", &S::id), json::Field("phase", &S::phase), json::Field("source", &S::source),
      json::Field("target", &S::target), json::Field("target_cli_id", &S::target_cli_id),
      json::Field("target_label", &S::target_label), json::Field("connection", &S::connection),
      json::Field("error", &S::error, json::OmitEmpty), json::Field("continue", &S::continue_task));
}

// What the conversation view shows of a hand-over.
struct SwitchView {
  std::string id;
  std::string phase;
  std::string target_label;
  std::string error;
};
constexpr auto JsonFields(const SwitchView*) {
  using S = SwitchView;
  return json::Fields(json::Field("id", &S::id), json::Field("phase", &S::phase),
                      json::Field("target_label", &S::target_label),
                      json::Field("error", &S::error, json::OmitEmpty));
}

struct Record {
  std::string id;
  std::string workspace;
  std::string generation;
  std::string title;
  std::string custom_title;
  bool pinned = false;
  bool metadata_set = false;
  bool archived = false;
  bool paused = false;
  bool deleting = false;
  bool deleted = false;
  bool purged = false;
  uint64_t revision = 0;
  std::string updated_at;  // RFC 3339, UTC
  std::vector<Turn> turns;
  bool single_turn = false;
  std::string cli_id;
  bool resume = false;
  std::string guest_config;
  std::string guest_workspace;
  std::string connection;
  std::string launcher;
  AccountSelection account;
  std::vector<Execution> executions;
  bool terminal = false;
  std::string terminal_id;
  bool terminal_running = false;
  // The account hand-over's members.
  std::string account_label;
  std::string account_failure;  // e.g. "rate_limit"
  std::string switch_policy;    // "ask", "allow", "wait" or empty
  bool active = false;          // the terminal's session works on a task
  std::string resume_transcript;
  std::optional<AccountSwitch> account_switch;
  // Set when the running session's Claude Code login was seen to change.
  std::string account_notice;
  friend bool operator==(const Record&, const Record&) = default;
};
constexpr auto JsonFields(const Record*) {
  using R = Record;
  return json::Fields(
      json::Field("id", &R::id), json::Field("workspace", &R::workspace),
      json::Field("generation", &R::generation), json::Field("title", &R::title),
      json::Field("custom_title", &R::custom_title, json::OmitEmpty),
      json::Field("pinned", &R::pinned), json::Field("metadata_set", &R::metadata_set),
      json::Field("archived", &R::archived, json::OmitEmpty),
      json::Field("paused", &R::paused, json::OmitEmpty),
      json::Field("deleting", &R::deleting, json::OmitEmpty),
      json::Field("deleted", &R::deleted, json::OmitEmpty),
      json::Field("purged", &R::purged, json::OmitEmpty), json::Field("revision", &R::revision),
      json::Field("updated_at", &R::updated_at), json::Field("turns", &R::turns),
      json::Field("single_turn", &R::single_turn, json::OmitEmpty),
      json::Field("cli_id", &R::cli_id), json::Field("resume", &R::resume),
      json::Field("guest_config", &R::guest_config, json::OmitEmpty),
      json::Field("guest_workspace", &R::guest_workspace, json::OmitEmpty),
      json::Field("connection", &R::connection, json::OmitEmpty),
      json::Field("launcher", &R::launcher, json::OmitEmpty),
      json::Field("account", &R::account, json::OmitEmpty),
      json::Field("executions", &R::executions, json::OmitEmpty),
      json::Field("terminal", &R::terminal, json::OmitEmpty),
      json::Field("terminal_id", &R::terminal_id, json::OmitEmpty),
      json::Field("terminal_running", &R::terminal_running, json::OmitEmpty),
      json::Field("account_label", &R::account_label, json::OmitEmpty),
      json::Field("account_failure", &R::account_failure, json::OmitEmpty),
      json::Field("switch_policy", &R::switch_policy, json::OmitEmpty),
      json::Field("active", &R::active, json::OmitEmpty),
      json::Field("resume_transcript", &R::resume_transcript, json::OmitEmpty),
      json::Field("switch", &R::account_switch, json::OmitEmpty),
      json::Field("account_notice", &R::account_notice, json::OmitEmpty));
}

// What a purged record keeps of an execution.
struct ExecutionID {
  std::string cli_id;
};
constexpr auto JsonFields(const ExecutionID*) {
  return json::Fields(json::Field("cli_id", &ExecutionID::cli_id));
}

// A purged record: exactly these keys, `turns` always [].
struct Tombstone {
  std::string id;
  std::string workspace;
  std::string generation;
  bool deleted = true;
  bool purged = true;
  uint64_t revision = 0;
  std::string updated_at;
  std::vector<Turn> turns;
  std::string cli_id;
  std::vector<ExecutionID> executions;
};
constexpr auto JsonFields(const Tombstone*) {
  using T = Tombstone;
  return json::Fields(json::Field("id", &T::id), json::Field("workspace", &T::workspace),
                      json::Field("generation", &T::generation),
                      json::Field("deleted", &T::deleted), json::Field("purged", &T::purged),
                      json::Field("revision", &T::revision),
                      json::Field("updated_at", &T::updated_at), json::Field("turns", &T::turns),
                      json::Field("cli_id", &T::cli_id),
                      json::Field("executions", &T::executions));
}

// The conversation view (`mobileSession`).
struct View {
  std::string id;
  std::string workspace;
  std::string title;
  std::string custom_title;
  bool pinned = false;
  bool metadata_set = false;
  bool archived = false;
  bool paused = false;
  bool deleting = false;
  uint64_t revision = 0;
  std::string updated_at;
  std::string cli_id;
  bool resume = false;
  bool single_turn = false;
  std::string account_id;
  bool active = false;
  bool terminal = false;
  bool terminal_available = false;
  bool running = false;
  std::string desktop_terminal_id;
  std::vector<Turn> turns;
  std::string account_label;
  std::optional<SwitchView> account_switch;
  std::string account_notice;
};
constexpr auto JsonFields(const View*) {
  using V = View;
  return json::Fields(
      json::Field("id", &V::id), json::Field("workspace", &V::workspace),
      json::Field("title", &V::title),
      json::Field("custom_title", &V::custom_title, json::OmitEmpty),
      json::Field("pinned", &V::pinned), json::Field("metadata_set", &V::metadata_set),
      json::Field("archived", &V::archived, json::OmitEmpty),
      json::Field("paused", &V::paused, json::OmitEmpty),
      json::Field("deleting", &V::deleting, json::OmitEmpty), json::Field("revision", &V::revision),
      json::Field("updated_at", &V::updated_at), json::Field("cli_id", &V::cli_id),
      json::Field("resume", &V::resume),
      json::Field("single_turn", &V::single_turn, json::OmitEmpty),
      json::Field("account_id", &V::account_id, json::OmitEmpty), json::Field("active", &V::active),
      json::Field("terminal", &V::terminal, json::OmitEmpty),
      json::Field("terminal_available", &V::terminal_available),
      json::Field("running", &V::running, json::OmitEmpty),
      json::Field("desktop_terminal_id", &V::desktop_terminal_id, json::OmitEmpty),
      json::Field("turns", &V::turns),
      json::Field("account_label", &V::account_label, json::OmitEmpty),
      json::Field("account_switch", &V::account_switch, json::OmitEmpty),
      json::Field("account_notice", &V::account_notice, json::OmitEmpty));
}

// One line of the conversation lists (`mobileSummary`).
struct Summary {
  std::string id;
  std::string workspace;
  std::string title;
  std::string custom_title;
  bool pinned = false;
  bool metadata_set = false;
  bool archived = false;
  bool deleting = false;
  uint64_t revision = 0;
  std::string updated_at;
  std::string account_id;
  bool active = false;
  bool terminal = false;
  bool running = false;
  size_t turn_count = 0;
  std::string last_status;
};
constexpr auto JsonFields(const Summary*) {
  using S = Summary;
  return json::Fields(
      json::Field("id", &S::id), json::Field("workspace", &S::workspace),
      json::Field("title", &S::title), json::Field("custom_title", &S::custom_title, json::OmitEmpty),
      json::Field("pinned", &S::pinned), json::Field("metadata_set", &S::metadata_set),
      json::Field("archived", &S::archived, json::OmitEmpty),
      json::Field("deleting", &S::deleting, json::OmitEmpty), json::Field("revision", &S::revision),
      json::Field("updated_at", &S::updated_at),
      json::Field("account_id", &S::account_id, json::OmitEmpty), json::Field("active", &S::active),
      json::Field("terminal", &S::terminal, json::OmitEmpty),
      json::Field("running", &S::running, json::OmitEmpty),
      json::Field("turn_count", &S::turn_count),
      json::Field("last_status", &S::last_status, json::OmitEmpty));
}

// A canonical lower-case version-4 UUID (the form of record ids, Claude
// Code session ids and request ids).
bool IsRecordID(std::string_view id);
// A canonical lower-case UUID of any version.
bool IsCLIUUID(std::string_view id);

// Raises the revision by one and sets updated_at to now (UTC).
void Changed(Record& r, std::chrono::system_clock::time_point now);

// Whether the last turn of a record without terminal is in progress.
bool ActiveTurn(const Record& r);
View Snapshot(const Record& r);
Summary SummaryOf(const Record& r);
Tombstone TombstoneOf(const Record& r);
// The conversation list order: pinned first, then the later updated_at.
bool ListsBefore(const Summary& a, const Summary& b);

// Cuts text to at most n bytes, moving back over continuation bytes so
// that the cut falls on a character boundary.
size_t CutAt(std::string_view text, size_t n);

}  // namespace tolv::agents::conversations
