#include "internal/agents/conversations/record.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tolv::agents::conversations {
namespace {

TEST(RecordID, OnlyCanonicalLowerCaseVersionFour) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"0b6f1a4e-3c2d-4e5f-ba9b-0c1d2e3f4a5b", true},
      {"0B6F1A4E-3C2D-4E5F-8A9B-0C1D2E3F4A5B", false},  // upper case
      {"0b6f1a4e-3c2d-1e5f-8a9b-0c1d2e3f4a5b", false},  // version 1
      {"0b6f1a4e-3c2d-4e5f-7a9b-0c1d2e3f4a5b", false},  // variant
      {"0b6f1a4e3c2d4e5f8a9b0c1d2e3f4a5b", false},
      {"../../../etc/passwd-0000-4000-8000-00", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRecordID(c.id), c.ok) << c.id;
}

TEST(RecordText, CutsFallOnCharacterBoundaries) {
  const std::string cjk = "汉字";  // 3 bytes each
  EXPECT_EQ(CutAt(cjk, 6), 6u);
  EXPECT_EQ(CutAt(cjk, 5), 3u);
  EXPECT_EQ(CutAt(cjk, 4), 3u);
  EXPECT_EQ(CutAt(cjk, 3), 3u);
  EXPECT_EQ(CutAt(cjk, 2), 0u);
  EXPECT_EQ(CutAt("abc", 10), 3u);
  EXPECT_EQ(CutAt("abc", 0), 0u);
}

TEST(RecordView, CustomTitleWinsAndTurnsShowActivity) {
  Record r;
  r.id = "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
  r.title = "own";
  r.account.ID = "acct";
  r.turns.push_back({.id = "t", .status = "running"});
  View v = Snapshot(r);
  EXPECT_EQ(v.title, "own");
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.account_id, "acct");
  r.custom_title = "mine";
  r.turns.back().status = "completed";
  v = Snapshot(r);
  EXPECT_EQ(v.title, "mine");
  EXPECT_FALSE(v.active);
  // A terminal's turn is never the phone's activity.
  r.terminal = true;
  r.terminal_id = "term";
  r.terminal_running = true;
  r.turns.back().status = "running";
  v = Snapshot(r);
  EXPECT_FALSE(v.active);
  EXPECT_TRUE(v.terminal_available);
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.desktop_terminal_id, "term");
  auto text = json::Encode(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"archived\""), std::string::npos);
}

TEST(RecordTombstone, KeepsExactlyItsKeys) {
  Record r;
  r.id = "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
  r.workspace = "/w";
  r.generation = "g";
  r.custom_title = "secret title";
  r.pinned = true;
  r.cli_id = "11111111-2222-4333-8444-555555555555";
  r.guest_config = "cfg";
  r.account = {"a", "g", "s"};
  r.executions = {{"21111111-2222-4333-8444-555555555555", {"b", "h", "t"}, "c2"}};
  r.turns.push_back({.id = "t", .prompt = "p", .text = "x", .status = "completed"});
  r.revision = 7;
  r.updated_at = "2026-01-02T03:04:05Z";
  auto text = json::Encode(TombstoneOf(r));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":\"0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b\",\"workspace\":\"/w\","
            "\"generation\":\"g\",\"deleted\":true,\"purged\":true,\"revision\":7,"
            "\"updated_at\":\"2026-01-02T03:04:05Z\",\"turns\":[],"
            "\"cli_id\":\"11111111-2222-4333-8444-555555555555\","
            "\"executions\":[{\"cli_id\":\"21111111-2222-4333-8444-555555555555\"}]}");
}

TEST(RecordOrder, PinnedFirstThenTheLaterChange) {
  std::vector<Summary> list = {
      {.id = "old", .updated_at = "2026-01-01T00:00:00Z"},
      {.id = "pinned-old", .pinned = true, .updated_at = "2025-01-01T00:00:00Z"},
      {.id = "new", .updated_at = "2026-01-01T00:00:00.5Z"},
      {.id = "pinned-new", .pinned = true, .updated_at = "2025-06-01T00:00:00Z"},
  };
  std::sort(list.begin(), list.end(), ListsBefore);
  std::vector<std::string> ids;
  for (const Summary& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pinned-new", "pinned-old", "new", "old"}));
}

}  // namespace
}  // namespace tolv::agents::conversations
