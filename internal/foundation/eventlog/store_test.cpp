#include "internal/foundation/eventlog/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "internal/foundation/eventlog/redact_cases.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/eventlog/test_util.h"
#include "internal/foundation/platform/file_lock.h"

namespace tolv::eventlog {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::FileSize;
using testing::Messages;
using testing::Noon;
using testing::ReadEvents;
using testing::ReadFile;
using testing::Rotated;
using testing::SetMtime;
using testing::TimePoint;
using testing::WriteFile;

class StoreTest : public testing::StoreTest {};

// The line a store writes for one event at the test clock.
std::string LineFor(TimePoint t, std::string_view message) {
  Event ev;
  ev.time = base::FormatRFC3339Nano(t);
  ev.level = "info";
  ev.source = "t";
  ev.message = std::string(message);
  ev.pid = ::getpid();
  return *json::Encode(ev) + "\n";
}

// A message whose event line at time t is exactly n bytes long.
std::string MessageForLine(TimePoint t, size_t n) {
  size_t base = LineFor(t, "").size();
  return std::string(n - base, 'x');
}

TEST_F(StoreTest, WritesOneCompactLinePerEvent) {
  SetNow(Noon() + 123456789ns);
  Store store = MakeStore();
  ASSERT_FALSE(store.Record("info", "controller", "service <starting> & \"ready\""));
  std::string text = ReadFile(LogPath("events.jsonl"));
  // The date is the test day's; the fraction keeps its nine digits.
  std::string day = base::FormatRFC3339Nano(Noon()).substr(0, 10);
  char want[256];
  std::snprintf(want, sizeof want,
                "{\"time\":\"%sT12:00:00.123456789Z\",\"level\":\"info\","
                "\"source\":\"controller\",\"message\":\"service \\u003cstarting\\u003e \\u0026 "
                "\\\"ready\\\"\",\"pid\":%d}\n",
                day.c_str(), static_cast<int>(::getpid()));
  EXPECT_EQ(text, want);
  // The folder, the lock file and the active file are private.
  EXPECT_FALSE(platform::CheckPrivateDir(logs_));
  EXPECT_FALSE(platform::CheckPrivateFile(LogPath(".lock")));
  EXPECT_FALSE(platform::CheckPrivateFile(LogPath("events.jsonl")));
  EXPECT_EQ(FileSize(LogPath(".lock")), 0);
}

TEST_F(StoreTest, NormalisesLevelsSourcesAndMessages) {
  SetNow(Noon());
  Store store = MakeStore();
  struct {
    std::string level, source, message;
    std::string wantLevel, wantSource, wantMessage;
  } cases[] = {
      {"debug", "a", "m", "debug", "a", "m"},
      {"info", "a", "m", "info", "a", "m"},
      {"warn", "a", "m", "warn", "a", "m"},
      {"error", "a", "m", "error", "a", "m"},
      {"WARN", "a", "m", "error", "a", "m"},
      {"warning", "a", "m", "error", "a", "m"},
      {"", "a", "m", "error", "a", "m"},
      {"info", "", "m", "info", "", "m"},
      {"info", std::string(64, 's'), "m", "info", std::string(64, 's'), "m"},
      {"info", std::string(65, 's'), "m", "info", "unknown", "m"},
      // Redaction comes first: 60 bytes that grow past 64 are "unknown".
      {"info", "proxy 10.0.0.1 " + std::string(45, 's'), "m", "info",
       "proxy [ip] " + std::string(45, 's'), "m"},
      {"info", "a", "peer 10.0.0.1:22", "info", "a", "peer [ip]"},
      {"info", "a", std::string(24576, 'x'), "info", "a", std::string(24576, 'x')},
      {"info", "a", std::string(24577, 'x'), "info", "a", std::string(24576, 'x') + " [truncated]"},
  };
  for (const auto& c : cases) ASSERT_FALSE(store.Record(c.level, c.source, c.message));
  auto events = ReadEvents(LogPath("events.jsonl"));
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].level, cases[i].wantLevel);
    EXPECT_EQ(events[i].source, cases[i].wantSource);
    EXPECT_EQ(events[i].message, cases[i].wantMessage);
    EXPECT_EQ(events[i].time, base::FormatRFC3339Nano(Noon()));
    EXPECT_EQ(events[i].pid, ::getpid());
  }
}

TEST_F(StoreTest, EachRecordWritesOnlyItsOwnEvent) {
  // One event after another on one thread, long after short and short
  // after long: every line holds its own redacted message and nothing of
  // the one before, whatever the redaction had to mask.
  SetNow(Noon());
  Store store = MakeStore();
  std::vector<std::string> want;
  auto record = [&](const std::string& message, const std::string& redacted) {
    ASSERT_FALSE(store.Record("info", "t", message));
    want.push_back(redacted);
  };
  record(std::string(24577, 'y'), std::string(24576, 'y') + " [truncated]");
  for (const testing::Case& c : testing::kRedactCases) {
    record(c.in, c.want);
    record("ok", "ok");
  }
  record("token=" + std::string(300, 'k'), "token=[redacted]");
  record("x", "x");
  EXPECT_EQ(Messages(ReadEvents(LogPath("events.jsonl"))), want);
}

TEST_F(StoreTest, TruncationThatSplitsACharacterWritesReplacement) {
  SetNow(Noon());
  Store store = MakeStore();
  // 24,575 ASCII bytes and a three-byte character: the cut keeps one byte of it.
  std::string message = std::string(24575, 'x') + "\xE6\x97\xA5";
  ASSERT_FALSE(store.Record("info", "a", message));
  auto events = ReadEvents(LogPath("events.jsonl"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, std::string(24575, 'x') + "\xEF\xBF\xBD [truncated]");
}

// Each line is the JSON encoder's form of the event it holds, byte for
// byte, whatever the message holds.
TEST_F(StoreTest, LinesAreTheEncodersFormOfTheirEvents) {
  SetNow(Noon() + 1500ns);
  Store store = MakeStore();
  struct {
    std::string message;
    std::string stored;  // the message as the event holds it before encoding
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"quotes \" and \\ and <tags> & more", "quotes \" and \\ and <tags> & more"},
      {"controls \n\r\t\x01\x1f\x7f", "controls \n\r\t\x01\x1f\x7f"},
      {"line separators \u2028 \u2029 and 中文", "line separators \u2028 \u2029 and 中文"},
      {"invalid \xff\xfe bytes and a cut \xe4\xb8", "invalid \uFFFD bytes and a cut \uFFFD"},
      {"peer 10.0.0.1:22 token=abcdefabcdefabcdef", "peer [ip] token=[redacted]"},
      // The cut leaves one byte of the character, which the encoder replaces.
      {std::string(24575, 'x') + "\xE6\x97\xA5", std::string(24575, 'x') + "\xE6 [truncated]"},
  };
  std::string want;
  for (const auto& c : cases) {
    ASSERT_FALSE(store.Record("warn", "src \"x\"", c.message));
    Event ev;
    ev.time = base::FormatRFC3339Nano(Noon() + 1500ns);
    ev.level = "warn";
    ev.source = "src \"x\"";
    ev.message = c.stored;
    ev.pid = ::getpid();
    want += *json::Encode(ev) + "\n";
  }
  EXPECT_EQ(ReadFile(LogPath("events.jsonl")), want);
}

// The time of each event is written as base::FormatRFC3339Nano writes it,
// also when events of one second follow each other.
TEST_F(StoreTest, EventTimesAreTheClocksTimeInFull) {
  const int64_t noon = base::UnixNanos(Noon());
  const int64_t times[] = {noon,
                           noon + 1,
                           noon + 100'000'000,
                           noon + 999'999'999,
                           noon + 1'000'120'000,
                           noon + 1'000'120'000,
                           noon + 2'000'000'000,
                           noon + 11 * 3'600'000'000'000 + 3'599'999'999'999};
  Store store = MakeStore();
  for (int64_t t : times) {
    now_.store(t);
    ASSERT_FALSE(store.Record("info", "t", std::to_string(t)));
  }
  std::vector<Event> events = ReadEvents(LogPath("events.jsonl"));
  for (const std::string& name : Rotated(logs_)) {
    for (Event& e : ReadEvents(LogPath(name))) events.push_back(std::move(e));
  }
  ASSERT_EQ(events.size(), std::size(times));
  for (const Event& e : events) {
    EXPECT_EQ(e.time, base::FormatRFC3339Nano(base::FromUnixNanos(std::stoll(e.message)))) << e.message;
  }
}

TEST_F(StoreTest, EmptyAppendTouchesNothing) {
  Store store = MakeStore();
  EXPECT_FALSE(store.AppendEvents({}));
  EXPECT_FALSE(Exists(logs_));
}

TEST_F(StoreTest, AppendUsesOnlyLevelSourceAndMessage) {
  SetNow(Noon());
  Store store = MakeStore();
  Event in{"1999-01-01T00:00:00Z", "info", "s", "m", 1};
  ASSERT_FALSE(store.AppendEvents({in, in}));
  auto events = ReadEvents(LogPath("events.jsonl"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].time, base::FormatRFC3339Nano(Noon()));
  EXPECT_EQ(events[1].pid, ::getpid());
}

TEST_F(StoreTest, FirstEventAfterMidnightRotatesYesterdaysFile) {
  TimePoint midnight = testing::Midnight();
  SetNow(midnight + 1s);
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  std::string yesterday = LineFor(midnight - 1min, "late");
  WriteFile(LogPath("events.jsonl"), yesterday);
  SetMtime(LogPath("events.jsonl"), midnight - 1min);

  ASSERT_FALSE(store.Record("info", "t", "early"));

  char rotated[96];
  std::snprintf(rotated, sizeof rotated, "events-%lld-%d.jsonl",
                static_cast<long long>(base::UnixNanos(Now())), static_cast<int>(::getpid()));
  EXPECT_EQ(Rotated(logs_), std::vector<std::string>{rotated});
  EXPECT_EQ(ReadFile(LogPath(rotated)), yesterday);
  EXPECT_EQ(Messages(ReadEvents(LogPath("events.jsonl"))), std::vector<std::string>{"early"});

  // Later the same day nothing rotates.
  Advance(1h);
  ASSERT_FALSE(store.Record("info", "t", "later"));
  EXPECT_EQ(Rotated(logs_).size(), 1u);
  EXPECT_EQ(Messages(ReadEvents(LogPath("events.jsonl"))),
            (std::vector<std::string>{"early", "later"}));
}

TEST_F(StoreTest, RotatesBeforeALineThatWouldPassFiveMebibytes) {
  struct {
    int64_t existing;
    bool rotates;
  } cases[] = {{5'242'800, true}, {5'242'780, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    ASSERT_FALSE(platform::RemoveAll(logs_));
    SetNow(Noon());
    Store store = MakeStore();
    ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
    WriteFile(LogPath("events.jsonl"), std::string(c.existing - 1, 'f') + "\n");
    SetMtime(LogPath("events.jsonl"), Noon() - 1min);

    // A line of 100 bytes.
    ASSERT_FALSE(store.Record("info", "t", MessageForLine(Now(), 100)));
    if (c.rotates) {
      auto rotated = Rotated(logs_);
      ASSERT_EQ(rotated.size(), 1u);
      EXPECT_EQ(FileSize(LogPath(rotated[0])), c.existing);
      EXPECT_EQ(FileSize(LogPath("events.jsonl")), 100);
    } else {
      EXPECT_TRUE(Rotated(logs_).empty());
      EXPECT_EQ(FileSize(LogPath("events.jsonl")), 5'242'880);
    }
  }
}

TEST_F(StoreTest, OneCallRotatesAsOftenAsItNeeds) {
  SetNow(Noon());
  Store store = MakeStore();
  // About 12.6 MB of lines in one call: two rotations. The test clock stands
  // still, so the second rotation finds its name taken and takes the next
  // nanosecond instead of replacing the first file.
  std::vector<Event> events;
  std::string message(2000, 'y');
  for (int i = 0; i < 6000; ++i) events.push_back(Event{"", "info", "t", message, 0});
  ASSERT_FALSE(store.AppendEvents(events));
  auto rotated = Rotated(logs_);
  ASSERT_EQ(rotated.size(), 2u);
  size_t total = ReadEvents(LogPath("events.jsonl")).size();
  for (const std::string& name : rotated) {
    EXPECT_LE(FileSize(LogPath(name)), 5'242'880);
    EXPECT_GT(FileSize(LogPath(name)), 5'242'880 - 3000);
    total += ReadEvents(LogPath(name)).size();
  }
  EXPECT_EQ(total, 6000u);
}

TEST_F(StoreTest, RetentionFollowsTheFirstEventNotTheModificationTime) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  struct {
    const char* name;
    std::string content;
    TimePoint mtime;
    bool kept;
  } files[] = {
      // First event 15 days old, modified yesterday: removed.
      {"events-1-1.jsonl", LineFor(Noon() - 15 * 24h, "old") + LineFor(Noon() - 24h, "new"),
       Noon() - 24h, false},
      // First event 13 days old: kept.
      {"events-2-1.jsonl", LineFor(Noon() - 13 * 24h, "old"), Noon() - 24h, true},
      // No readable first event: the modification time counts.
      {"events-3-1.jsonl", "garbage\n", Noon() - 24h, true},
      {"events-4-1.jsonl", "garbage\n", Noon() - 15 * 24h, false},
      // A first event later than the modification time does not count.
      {"events-5-1.jsonl", LineFor(Noon(), "odd"), Noon() - 15 * 24h, false},
      // The active file ages the same way.
      {"events.jsonl", LineFor(Noon() - 15 * 24h, "old"), Noon() - 1h, false},
      // Other names are never touched.
      {"notes.txt", "x", Noon() - 30 * 24h, true},
      {"events-6-1.json", "x", Noon() - 30 * 24h, true},
  };
  for (const auto& f : files) {
    WriteFile(LogPath(f.name), f.content);
    SetMtime(LogPath(f.name), f.mtime);
  }
  ASSERT_FALSE(store.Clean());
  for (const auto& f : files) EXPECT_EQ(Exists(LogPath(f.name)), f.kept) << f.name;
}

TEST_F(StoreTest, BudgetRemovesOldestFilesUntilTheNewLinesFit) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  std::vector<std::string> names;
  for (int i = 0; i < 41; ++i) {
    names.push_back("events-" + std::to_string(1000 + i) + "-1.jsonl");
    std::string path = LogPath(names.back());
    WriteFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    SetMtime(path, Noon() - std::chrono::minutes(41 - i));
  }
  ASSERT_FALSE(store.Record("info", "t", "fits"));
  // 41 MiB is over budget; after the oldest, 40 MiB plus the new line is
  // still over, so the second oldest goes too.
  EXPECT_FALSE(Exists(LogPath(names[0])));
  EXPECT_FALSE(Exists(LogPath(names[1])));
  for (int i = 2; i < 41; ++i) EXPECT_TRUE(Exists(LogPath(names[i]))) << names[i];

  auto info = store.Info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->files, 40);
  EXPECT_EQ(info->bytes, 39 * (1 << 20) + FileSize(LogPath("events.jsonl")));
  EXPECT_LE(info->bytes, kMaxBytes);
}

TEST_F(StoreTest, InfoSummarisesTheStore) {
  SetNow(Noon());
  Store store = MakeStore();
  auto empty = store.Info();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->files, 0);
  EXPECT_EQ(empty->bytes, 0);

  ASSERT_FALSE(store.Record("info", "t", "one"));
  auto info = store.Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->files, 1);
  EXPECT_EQ(info->bytes, FileSize(LogPath("events.jsonl")));
  auto text = json::Encode(*info);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"retention_days\":14,\"max_bytes\":41943040,\"guest_max_bytes\":10485760,"
            "\"bytes\":" +
                std::to_string(info->bytes) + ",\"files\":1}");
}

TEST_F(StoreTest, ActiveFileThatIsNotRegularFailsEveryAppend) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  ASSERT_EQ(::mkdir(LogPath("events.jsonl").c_str(), 0700), 0);
  for (int i = 0; i < 2; ++i) {
    base::Error err = store.Record("info", "t", "lost");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "diagnostic file is not regular");
    EXPECT_TRUE(base::Is(err, ErrNotRegular()));
  }
  // Clean-up and reading skip it.
  EXPECT_FALSE(store.Clean());
  auto events = store.EventsSince(Noon() - 1h, "t");
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST_F(StoreTest, ForeignLockFileIsRefused) {
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  WriteFile(LogPath(".lock"), "", 0644);
  EXPECT_TRUE(store.Record("info", "t", "x"));
  EXPECT_FALSE(Exists(LogPath("events.jsonl")));
}

TEST_F(StoreTest, EventsSinceFiltersBySourceAndTime) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(store.Record("info", "a", "old"));
  Advance(1s);
  ASSERT_FALSE(store.Record("info", "b", "other source"));
  Advance(1s);
  ASSERT_FALSE(store.Record("warn", "a", "mid"));
  ASSERT_FALSE(store.Record("info", "A", "case differs"));
  // A line with an unreadable time and a line that is no event.
  {
    std::ofstream out(LogPath("events.jsonl"), std::ios::app);
    out << R"({"time":"yesterday","level":"info","source":"a","message":"bad time","pid":1})"
        << "\n[1,2]\n\n";
  }
  ASSERT_FALSE(store.Record("info", "a", "last"));

  // A rotated file named for a moment between the events. Its one line is
  // longer than a reader accepts, so opening it fails the call.
  std::string rotated =
      LogPath("events-" + std::to_string(base::UnixNanos(Noon() + 1500ms)) + "-1.jsonl");
  WriteFile(rotated, std::string(200'000, 'z') + "\n");
  SetMtime(rotated, Noon());

  auto late = store.EventsSince(Noon() + 2s, "a");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(Messages(*late), (std::vector<std::string>{"mid", "last"}));
  EXPECT_EQ((*late)[0].level, "warn");

  auto early = store.EventsSince(Noon() + 1s, "a");
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("too long"), std::string::npos);

  ASSERT_EQ(::unlink(rotated.c_str()), 0);
  auto all = store.EventsSince(Noon(), "a");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Messages(*all), (std::vector<std::string>{"old", "mid", "last"}));
  auto none = store.EventsSince(Noon() + 3s, "a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, EventsSinceReadsFilesOldestFirst) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  std::string rotated =
      LogPath("events-" + std::to_string(base::UnixNanos(Noon() + 1s)) + "-1.jsonl");
  WriteFile(rotated, LineFor(Noon(), "first") + LineFor(Noon(), "second"));
  // The source is "t" in LineFor; the modification time (before any real
  // time of the day) orders the rotated file first.
  SetMtime(rotated, Noon() - 13h);
  Advance(2s);
  ASSERT_FALSE(store.Record("info", "t", "third"));
  auto events = store.EventsSince(Noon(), "t");
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(Messages(*events), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(StoreTest, ImportLegacyMovesTheTailOfOldLogs) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_EQ(::mkdir((root_ + "/proxy").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/state").c_str(), 0700), 0);

  // 10,486 lines of 100 bytes: 1,048,600 bytes. The last 262,144 bytes start
  // inside line 7864, so the first whole line is 7865.
  std::string big;
  for (int i = 0; i < 10486; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "line %06d ", i);
    std::string line = head;
    line += std::string(99 - line.size(), 'x');
    big += line + "\n";
  }
  ASSERT_EQ(big.size(), 1'048'600u);
  WriteFile(root_ + "/control.log", big);
  WriteFile(root_ + "/proxy/runtime.log", "stale line\n");
  SetMtime(root_ + "/proxy/runtime.log", Noon() - 20 * 24h);
  ASSERT_EQ(::mkdir((root_ + "/proxy/validation.log").c_str(), 0700), 0);  // not a file
  WriteFile(root_ + "/state/setup.log", "setup one\nsetup token=abc\nsetup end");

  ASSERT_FALSE(store.ImportLegacy(root_));

  EXPECT_FALSE(Exists(root_ + "/control.log"));
  EXPECT_FALSE(Exists(root_ + "/proxy/runtime.log"));
  EXPECT_TRUE(Exists(root_ + "/proxy/validation.log"));
  EXPECT_FALSE(Exists(root_ + "/state/setup.log"));

  auto events = store.EventsSince(Noon(), "legacy");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 10486u - 7865u + 3u);
  EXPECT_EQ((*events)[0].message.substr(0, 12), "line 007865 ");
  EXPECT_EQ((*events)[10486 - 7865 - 1].message.substr(0, 12), "line 010485 ");
  EXPECT_EQ((*events)[0].level, "warn");
  EXPECT_EQ(Messages(std::vector<Event>(events->end() - 3, events->end())),
            (std::vector<std::string>{"setup one", "setup token=[redacted]", "setup end"}));
  for (const Event& e : *events) EXPECT_EQ(e.message.find("stale"), std::string::npos);

  // Nothing left to import.
  ASSERT_FALSE(store.ImportLegacy(root_));
  auto again = store.EventsSince(Noon(), "legacy");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), events->size());
}

TEST_F(StoreTest, ImportLegacyTakesSmallFilesWhole) {
  SetNow(Noon());
  Store store = MakeStore();
  WriteFile(root_ + "/control.log", "first\nsecond\n");
  ASSERT_FALSE(store.ImportLegacy(root_));
  auto events = store.EventsSince(Noon(), "legacy");
  ASSERT_TRUE(events);
  EXPECT_EQ(Messages(*events), (std::vector<std::string>{"first", "second"}));
}

TEST_F(StoreTest, ImportLegacyLosesLinesTheStoreCannotTake) {
  // The log folder is a file: the stream drops what it cannot append, as
  // streams do, and the legacy file is removed all the same.
  SetNow(Noon());
  WriteFile(root_ + "/control.log", "lost\n");
  WriteFile(logs_, "not a folder");
  Store store = MakeStore();
  EXPECT_FALSE(store.ImportLegacy(root_));
  EXPECT_FALSE(Exists(root_ + "/control.log"));
  EXPECT_TRUE(store.Record("info", "t", "x"));
}

TEST_F(StoreTest, LogWritesToTheDefaultStoreOnly) {
  SetNow(Noon());
  ClearDefault();
  EXPECT_EQ(Default(), nullptr);
  Log("info", "t", "dropped");
  EXPECT_FALSE(Exists(logs_));

  SetDefault(MakeStore());
  ASSERT_NE(Default(), nullptr);
  EXPECT_EQ(Default()->dir(), logs_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Log("info", "t", "thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  ClearDefault();
  Log("info", "t", "after clear");

  auto events = MakeStore().EventsSince(Noon(), "t");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 200u);
  std::map<std::string, int> counts;
  for (const Event& e : *events) ++counts[e.message];
  for (int t = 0; t < 4; ++t) EXPECT_EQ(counts["thread " + std::to_string(t)], 50);
}

TEST_F(StoreTest, WithLockReturnsTheOperationsError) {
  Store store = MakeStore();
  base::Error want = base::Error::New("inner failure");
  EXPECT_EQ(store.WithLock([&] { return want; }), want);
  bool ran = false;
  EXPECT_FALSE(store.WithLock([&] {
    ran = true;
    return base::Error();
  }));
  EXPECT_TRUE(ran);
  // The lock is free again.
  EXPECT_FALSE(store.Record("info", "t", "x"));
}

// A store keeps the lock file and the active file open between appends. What
// other processes (or people) do to the folder meanwhile must still be seen.
TEST_F(StoreTest, HeldFilesFollowChangesToTheFolder) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(store.Record("info", "t", "first"));

  // Rotated by someone else: the next event goes to a new active file, not
  // into the renamed one.
  ASSERT_EQ(::rename(LogPath("events.jsonl").c_str(), LogPath("events-1-1.jsonl").c_str()), 0);
  ASSERT_FALSE(store.Record("info", "t", "second"));
  EXPECT_EQ(Messages(ReadEvents(LogPath("events-1-1.jsonl"))), std::vector<std::string>{"first"});
  EXPECT_EQ(Messages(ReadEvents(LogPath("events.jsonl"))), std::vector<std::string>{"second"});

  // The whole folder removed: it is made again, with a new lock file that
  // the store then locks.
  ASSERT_FALSE(platform::RemoveAll(logs_));
  ASSERT_FALSE(store.Record("info", "t", "third"));
  EXPECT_EQ(Messages(ReadEvents(LogPath("events.jsonl"))), std::vector<std::string>{"third"});
  EXPECT_FALSE(platform::CheckPrivateFile(LogPath(".lock")));
  ASSERT_FALSE(platform::RemoveAll(logs_));
  bool busy = false;
  ASSERT_FALSE(store.WithLock([&]() -> base::Error {
    auto other = platform::FileLock::Open(LogPath(".lock"));
    if (!other) return other.error();
    busy = base::Is(other->TryLock(), platform::ErrLockBusy());
    return {};
  }));
  EXPECT_TRUE(busy);

  // Another store of the same folder shares what this one holds.
  ASSERT_FALSE(MakeStore().Record("info", "t", "fourth"));
  ASSERT_FALSE(store.Record("info", "t", "fifth"));
  EXPECT_EQ(Messages(ReadEvents(LogPath("events.jsonl"))),
            (std::vector<std::string>{"fourth", "fifth"}));
}

// Between appends the store trusts the files it holds while nothing renames,
// removes or makes the active file or the lock file. Each change by someone
// else, made after the store has settled on its files, is seen at the next
// append; so is a folder above the event folder moved away, within a
// second.
TEST_F(StoreTest, SettledFilesStillFollowEveryChange) {
  SetNow(Noon());
  Store store = MakeStore();
  auto settle = [&](const std::string& message) {
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(store.Record("info", "t", message + " " + std::to_string(i)));
  };
  auto active = [&] { return Messages(ReadEvents(LogPath("events.jsonl"))); };

  settle("a");
  ASSERT_EQ(::rename(LogPath("events.jsonl").c_str(), LogPath("events-1-1.jsonl").c_str()), 0);
  ASSERT_FALSE(store.Record("info", "t", "after rename"));
  EXPECT_EQ(active(), std::vector<std::string>{"after rename"});
  EXPECT_EQ(ReadEvents(LogPath("events-1-1.jsonl")).size(), 3u);

  settle("b");
  ASSERT_EQ(::unlink(LogPath("events.jsonl").c_str()), 0);
  ASSERT_FALSE(store.Record("info", "t", "after removal"));
  EXPECT_EQ(active(), std::vector<std::string>{"after removal"});

  settle("c");
  WriteFile(LogPath("replacement"), "");
  ASSERT_EQ(::rename(LogPath("replacement").c_str(), LogPath("events.jsonl").c_str()), 0);
  ASSERT_FALSE(store.Record("info", "t", "into the replacement"));
  EXPECT_EQ(active(), std::vector<std::string>{"into the replacement"});

  settle("d");
  ASSERT_EQ(::unlink(LogPath("events.jsonl").c_str()), 0);
  ASSERT_EQ(::mkdir(LogPath("events.jsonl").c_str(), 0700), 0);
  EXPECT_TRUE(base::Is(store.Record("info", "t", "x"), ErrNotRegular()));
  ASSERT_EQ(::rmdir(LogPath("events.jsonl").c_str()), 0);

  // Times set back to yesterday behind the store's back: the file is of
  // another day and is rotated before the next event.
  settle("t");
  SetMtime(LogPath("events.jsonl"), Noon() - 24h);
  ASSERT_FALSE(store.Record("info", "t", "after the times changed"));
  EXPECT_EQ(active(), std::vector<std::string>{"after the times changed"});

  // The size the store goes by is the file's end, whoever wrote last: a
  // file grown by another writer to its limit is rotated.
  settle("g");
  ASSERT_EQ(::truncate(LogPath("events.jsonl").c_str(), kFileBytes), 0);
  ASSERT_FALSE(store.Record("info", "t", "after the growth"));
  EXPECT_EQ(active(), std::vector<std::string>{"after the growth"});

  settle("e");
  ASSERT_FALSE(platform::RemoveAll(logs_));
  ASSERT_FALSE(store.Record("info", "t", "new folder"));
  EXPECT_EQ(active(), std::vector<std::string>{"new folder"});
  EXPECT_FALSE(platform::CheckPrivateFile(LogPath(".lock")));

  // The event folder two levels down, and the folder above it moved away.
  const std::string deep = root_ + "/up/logs";
  ASSERT_FALSE(platform::EnsurePrivateDir(root_ + "/up"));
  auto steady = std::chrono::steady_clock::now();
  Store below = Store::New(deep).WithSteadyClock([&] { return steady; });
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(below.Record("info", "t", "before"));
  ASSERT_EQ(::rename((root_ + "/up").c_str(), (root_ + "/moved").c_str()), 0);
  // Within the second the held file takes the event; after it the path is
  // looked at again.
  ASSERT_FALSE(below.Record("info", "t", "within the second"));
  EXPECT_FALSE(Exists(deep + "/events.jsonl"));
  steady += 1001ms;
  ASSERT_FALSE(below.Record("info", "t", "after the move"));
  EXPECT_EQ(Messages(ReadEvents(deep + "/events.jsonl")), std::vector<std::string>{"after the move"});
  EXPECT_EQ(ReadEvents(root_ + "/moved/logs/events.jsonl").size(), 4u);
}

// Appends clean up only when something can have changed, but a file still
// goes when it passes the retention or the budget, as if every append
// cleaned up.
TEST_F(StoreTest, CleanUpStillHappensBetweenRotations) {
  SetNow(Noon());
  Store store = MakeStore();
  ASSERT_FALSE(platform::EnsurePrivateDir(logs_));
  // First event 13 days and 23 hours ago.
  WriteFile(LogPath("events-1-1.jsonl"), LineFor(Noon() - 14 * 24h + 1h, "aging"));
  SetMtime(LogPath("events-1-1.jsonl"), Noon() - 24h);
  std::vector<std::string> names;
  for (int i = 0; i < 39; ++i) {
    names.push_back("events-" + std::to_string(100 + i) + "-1.jsonl");
    WriteFile(LogPath(names.back()), "");
    ASSERT_EQ(::truncate(LogPath(names.back()).c_str(), 1 << 20), 0);
    SetMtime(LogPath(names.back()), Noon() - std::chrono::minutes(60 - i));
  }
  ASSERT_FALSE(store.Record("info", "t", "now"));
  EXPECT_TRUE(Exists(LogPath("events-1-1.jsonl")));
  for (const std::string& name : names) EXPECT_TRUE(Exists(LogPath(name))) << name;

  // Two hours later the first file is past the retention.
  Advance(2h);
  ASSERT_FALSE(store.Record("info", "t", "later"));
  EXPECT_FALSE(Exists(LogPath("events-1-1.jsonl")));
  EXPECT_TRUE(Exists(LogPath(names[0])));

  // 39 MiB kept; 1.2 MiB more do not fit, so the oldest file goes.
  std::vector<Event> big(50, Event{"", "info", "t", std::string(24'000, 'z'), 0});
  ASSERT_FALSE(store.AppendEvents(big));
  EXPECT_FALSE(Exists(LogPath(names[0])));
  EXPECT_TRUE(Exists(LogPath(names[1])));
  EXPECT_EQ(Rotated(logs_).size(), 38u);
}

// Two processes append thousands of events to one store while it rotates:
// no line may be lost or torn.
TEST_F(StoreTest, TwoProcessesShareOneStore) {
  constexpr int kEach = 3000;
  const std::string pad(5500, 'p');
  Store store = Store::New(logs_);  // the real clock: rotation names must differ

  auto run = [&](const char* who) {
    for (int i = 0; i < kEach; ++i) {
      if (store.Record("info", "race", std::string(who) + " " + std::to_string(i) + " " + pad)) {
        return false;
      }
    }
    return true;
  };

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(run("child") ? 0 : 1);
  bool parentOk = run("parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(parentOk);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto rotated = Rotated(logs_);
  EXPECT_GE(rotated.size(), 1u);
  std::vector<std::string> files = rotated;
  files.push_back("events.jsonl");
  std::map<std::string, std::set<int>> seen;
  std::map<std::string, std::set<int64_t>> pids;
  for (const std::string& name : files) {
    EXPECT_LE(FileSize(LogPath(name)), 5'242'880) << name;
    for (const Event& e : ReadEvents(LogPath(name))) {
      std::string who = e.message.substr(0, e.message.find(' '));
      int n = std::stoi(e.message.substr(who.size() + 1));
      EXPECT_TRUE(seen[who].insert(n).second) << who << " " << n << " twice";
      EXPECT_TRUE(e.message.ends_with(pad));
      pids[who].insert(e.pid);
    }
  }
  EXPECT_EQ(seen["child"].size(), static_cast<size_t>(kEach));
  EXPECT_EQ(seen["parent"].size(), static_cast<size_t>(kEach));
  EXPECT_EQ(pids["parent"], std::set<int64_t>{::getpid()});
  EXPECT_EQ(pids["child"], std::set<int64_t>{child});
}

}  // namespace
}  // namespace tolv::eventlog
