#include "internal/foundation/eventlog/stream.h"

#include <unistd.h>

#include <sys/wait.h>

#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "internal/foundation/eventlog/test_util.h"

namespace tolv::eventlog {
namespace {

using namespace std::chrono_literals;
using testing::Messages;

// A stream whose appends are recorded instead of stored, with a test clock.
// Its timer waits an hour unless a test gives another delay, so batches go
// out when full or on Close only.
class StreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<Stream> Make(std::string source, std::string level, Stream::Sink sink = nullptr,
                               Stream::Consumer consume = nullptr,
                               std::chrono::milliseconds delay = 1h) {
    return std::make_unique<Stream>(
        [this](const std::vector<RedactedEvent>& batch) {
          std::lock_guard lock(mu_);
          std::vector<Event>& events = appends_.emplace_back();
          for (const RedactedEvent& e : batch) {
            Event& ev = events.emplace_back();
            ev.level = e.level;
            ev.source = e.source.text();
            ev.message = e.message.text();
          }
          return base::Error();
        },
        [this] { return now_; }, std::move(source), std::move(level), std::move(sink),
        std::move(consume), delay);
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    std::vector<Event> all;
    for (const auto& batch : appends_) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  size_t Appends() const {
    std::lock_guard lock(mu_);
    return appends_.size();
  }

  // The timer appends from its own thread.
  mutable std::mutex mu_;
  std::vector<std::vector<Event>> appends_;
  std::chrono::system_clock::time_point now_ = testing::Noon();
};

TEST_F(StreamTest, SplitsLinesAtLfAndCr) {
  auto s = Make("client", "info");
  s->Write("one\r");
  s->Write("\ntwo\r\n");
  s->Write("three\rfour\n\n\n");
  // Lines wait in the batch: nothing is appended per write.
  EXPECT_EQ(Appends(), 0u);
  s->Close();
  EXPECT_EQ(Appends(), 1u);
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{"one", "two", "three", "four"}));
  for (const Event& e : Events()) {
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.source, "client");
  }
}

TEST_F(StreamTest, KeepsTheUnterminatedLineUntilClose) {
  auto s = Make("client", "info");
  EXPECT_EQ(s->Write("partial"), 7u);
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(Messages(Events()), std::vector<std::string>{"partial"});
  // A closed stream may be written again.
  s->Write("more\n");
  s->Close();
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{"partial", "more"}));
}

TEST_F(StreamTest, OmitsOverlongLines) {
  auto s = Make("client", "info");
  std::string exact(kMaxStreamLine, 'x');
  std::string over(kMaxStreamLine + 1, 'y');
  // Written in pieces, as pipes deliver it.
  s->Write(exact + "\n" + over.substr(0, 10000));
  s->Write(over.substr(10000) + "\nafter\n");
  s->Close();
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, exact);
  EXPECT_EQ(events[1].message, "[oversized output line omitted]");
  EXPECT_EQ(events[1].level, "warn");
  EXPECT_EQ(events[2].message, "after");
}

TEST_F(StreamTest, FoldsRepeatedLines) {
  auto s = Make("client", "error");
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "same\n";
  s->Write(text);
  s->Write("different\n");
  s->Close();
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "same");
  EXPECT_EQ(events[1].message, "[previous output repeated 999 additional times]");
  EXPECT_EQ(events[1].level, "error");
  EXPECT_EQ(events[2].message, "different");
}

TEST_F(StreamTest, ReportsRepetitionsOnceASecond) {
  auto s = Make("client", "info");
  for (int i = 0; i < 4; ++i) {
    s->Write("tick\n");
    now_ += 2s;
  }
  s->Close();
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{
                                    "tick",
                                    "[previous output repeated 1 additional times]",
                                    "[previous output repeated 1 additional times]",
                                    "[previous output repeated 1 additional times]",
                                }));
}

TEST_F(StreamTest, CloseReportsPendingRepetitions) {
  auto s = Make("client", "warn");
  s->Write("a\na\na\n");
  s->Close();
  EXPECT_EQ(Messages(Events()),
            (std::vector<std::string>{"a", "[previous output repeated 2 additional times]"}));
  // Close forgets the last line: the same line starts afresh.
  s->Write("a\n");
  s->Close();
  EXPECT_EQ(Events().back().message, "a");
}

TEST_F(StreamTest, MarkerLinesAreNeverFolded) {
  auto s = Make("task/setup", "info");
  s->Write("TOLV_PROGRESS 5\nTOLV_PROGRESS 5\nTOLV_PROGRESS 5\n");
  s->Close();
  EXPECT_EQ(Messages(Events()), std::vector<std::string>(3, "TOLV_PROGRESS 5"));
}

TEST_F(StreamTest, DropsKeyAndCertificateBlocks) {
  auto s = Make("client", "info");
  std::string text = "before\n-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 28; ++i)
    text += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ" + std::to_string(i) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\nafter\n";
  text += "-----BEGIN CERTIFICATE----- MIIB -----END CERTIFICATE-----\nlast\n";
  // A block split across writes is dropped too.
  s->Write(text.substr(0, 100));
  s->Write(text.substr(100));
  s->Close();
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{"before", "after", "last"}));
}

TEST_F(StreamTest, BeginMarkerMatchesWithCase) {
  auto s = Make("client", "info");
  s->Write("-----begin private key-----\n");
  s->Close();
  // Not a block start for the stream; redaction still masks the marker.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].message, "[redacted key]");
}

TEST_F(StreamTest, ParsesLevelsForProxySources) {
  struct {
    std::string source, level, line, want;
  } cases[] = {
      {"proxy", "warn", R"({"level":"warning","msg":"x"})", "warn"},
      {"proxy", "warn", R"({"LEVEL":"debug"})", "debug"},
      {"proxy", "warn", R"({"level":"info"})", "info"},
      {"proxy", "warn", R"({"level":"odd"})", "warn"},
      {"proxy", "warn", R"({"level":3})", "warn"},
      {"proxy", "warn", "time=2026-03-10T12:00:00Z level=fatal msg=boom", "error"},
      {"proxy", "warn", "time=\"2026-03-10 12:00\" level=trace msg=x", "debug"},
      {"proxy", "warn", "time=x level=panic", "error"},
      {"proxy", "warn", "level=error msg=no time first", "warn"},
      {"proxy", "warn", "plain text", "warn"},
      {"proxy-validation", "error", "configuration file test is successful  ", "info"},
      {"proxy-validation", "error", "something else", "error"},
      {"proxy-validation", "error", R"({"level":"info"})", "info"},
      {"proxy", "warn", "configuration file test is successful", "warn"},
      {"vm-hostagent", "info", "time=x level=error msg=y", "error"},
      {"http", "error", R"({"level":"info"})", "error"},
      {"client", "info", "time=x level=error", "info"},
  };
  for (const auto& c : cases) {
    appends_.clear();
    auto s = Make(c.source, c.level);
    s->Write(c.line + "\n");
    s->Close();
    auto events = Events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0].level, c.want) << c.source << ": " << c.line;
  }
}

TEST_F(StreamTest, ConsumerClaimsLinesFromTheSinkOnly) {
  std::vector<std::string> consumed;
  std::string sunk;
  auto s = Make(
      "task/build", "info", [&](std::string_view text) { sunk += text; },
      [&](std::string_view text) {
        consumed.emplace_back(text);
        return text.starts_with("claim");
      });
  s->Write("claim 10.0.0.1\nshow 10.0.0.2\n");
  s->Close();
  // The consumer sees the raw line, the sink the redacted one, the store both.
  EXPECT_EQ(consumed, (std::vector<std::string>{"claim 10.0.0.1", "show 10.0.0.2"}));
  EXPECT_EQ(sunk, "show [ip]\n");
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{"claim [ip]", "show [ip]"}));
}

TEST_F(StreamTest, SourceIsRedactedOnce) {
  auto s = Make("task/10.0.0.1", "info");
  s->Write("x\n");
  s->Close();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].source, "task/[ip]");
}

TEST_F(StreamTest, BatchesByCount) {
  auto s = Make("client", "info");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  s->Write(text);
  // The full batch goes at once, the rest waits.
  ASSERT_EQ(Appends(), 1u);
  s->Close();
  ASSERT_EQ(appends_.size(), 2u);
  EXPECT_EQ(appends_[0].size(), 128u);
  EXPECT_EQ(appends_[1].size(), 72u);
  EXPECT_EQ(appends_[1].back().message, "line 199");
}

TEST_F(StreamTest, BatchesByBytes) {
  auto s = Make("client", "info");
  std::string text;
  for (char c : {'g', 'h', 'i'}) text += std::string(24000, c) + "\n";
  s->Write(text);
  // Two lines are 48,000 bytes; the third would pass 64 KiB, so the batch
  // goes first.
  ASSERT_EQ(Appends(), 1u);
  s->Close();
  ASSERT_EQ(appends_.size(), 2u);
  EXPECT_EQ(appends_[0].size(), 2u);
  EXPECT_EQ(appends_[1].size(), 1u);
}

TEST_F(StreamTest, TimerAppendsPendingLinesWithoutClose) {
  auto s = Make("http", "error", nullptr, nullptr, 50ms);
  auto waitFor = [&](size_t appends) {
    for (int i = 0; i < 500 && Appends() < appends; ++i) std::this_thread::sleep_for(10ms);
    return Appends();
  };
  s->Write("first\n");
  s->Write("second\n");
  ASSERT_EQ(waitFor(1), 1u);
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{"first", "second"}));
  // The timer goes on for later lines, and after a Close.
  s->Write("third\n");
  ASSERT_EQ(waitFor(2), 2u);
  s->Close();
  s->Write("fourth\n");
  ASSERT_EQ(waitFor(3), 3u);
  EXPECT_EQ(Messages(Events()), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  // An empty batch is never appended.
  s->Close();
  EXPECT_EQ(Appends(), 3u);
}

TEST_F(StreamTest, DestroyingAStreamAppendsItsBatch) {
  auto s = Make("client", "info");
  s->Write("kept\npartial");
  s.reset();
  EXPECT_EQ(Messages(Events()), std::vector<std::string>{"kept"});
}

TEST_F(StreamTest, WithoutStoreLinesStillReachTheSink) {
  std::string sunk;
  auto s = NewStreamWithConsumer(
      nullptr, "client", "info", [&](std::string_view t) { sunk += t; }, nullptr);
  s->Write("a\nb");
  s->Close();
  EXPECT_EQ(sunk, "a\nb\n");
}

TEST_F(StreamTest, WritersShareAStreamAtLineBoundaries) {
  auto s = Make("client", "info");
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) s->Write("out " + std::to_string(i) + "\n");
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) s->Write("err " + std::to_string(i) + "\n");
  });
  a.join();
  b.join();
  s->Close();
  auto events = Events();
  ASSERT_EQ(events.size(), 1000u);
  for (const Event& e : events) {
    EXPECT_TRUE(e.message.starts_with("out ") || e.message.starts_with("err ")) << e.message;
  }
}

class StreamStoreTest : public testing::StoreTest {};

TEST_F(StreamStoreTest, StreamAppendsToTheStore) {
  SetNow(testing::Noon());
  Store store = MakeStore();
  auto s = store.Stream("http", "error");
  s->Write("GET https://example.com/x failed\n");
  s->Close();
  auto events = store.EventsSince(testing::Noon(), "http");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].message, "GET [url] failed");
  EXPECT_EQ((*events)[0].level, "error");
}

// A process that dies a few seconds after writing, without closing its
// stream, keeps the lines.
TEST_F(StreamStoreTest, LinesSurviveAProcessThatDiesWithoutClosing) {
  SetNow(testing::Noon());
  Store store = MakeStore();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = store.Stream("http", "error");
    s->Write("handler failed\n");
    std::this_thread::sleep_for(kBatchDelay + 2s);
    ::_exit(0);  // no Close, no destructor
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  auto events = store.EventsSince(testing::Noon(), "http");
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(Messages(*events), std::vector<std::string>{"handler failed"});
}

// A stream redacts each line once and hands the store the redacted line,
// which the store writes as it is: what a stream stores is what Record
// stores for the same text. Only redaction makes a Redacted text, so no
// path can hand the store an unredacted line as a redacted one.
TEST_F(StreamStoreTest, LinesAreRedactedOnceAndStoredAsRecordStoresThem) {
  static_assert(!std::is_constructible_v<Redacted, std::string>);
  static_assert(!std::is_constructible_v<Redacted, std::string_view>);
  static_assert(!std::is_convertible_v<std::string, Redacted>);
  SetNow(testing::Noon());
  Store store = MakeStore();
  std::string grows;  // longer once masked: the store cuts it
  while (grows.size() + 7 <= kMaxStreamLine) grows += "a@b.cd ";
  const std::vector<std::string> lines = {
      "GET https://api.example.com/x?token=abc from 10.0.0.1:443",
      "panic at other.cpp:42sk_test_abcdefgh12",
      "Authorization: Bearer abc.def",
      "plain words",
      grows,
  };
  auto s = store.Stream("http", "error");
  for (const std::string& line : lines) s->Write(line + "\n");
  s->Close();
  for (const std::string& line : lines) ASSERT_FALSE(store.Record("error", "http", line));
  auto events = store.EventsSince(testing::Noon(), "http");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2 * lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Event& streamed = (*events)[i];
    const Event& recorded = (*events)[lines.size() + i];
    EXPECT_EQ(streamed.message, recorded.message) << lines[i];
    EXPECT_EQ(streamed.level, recorded.level);
    EXPECT_EQ(streamed.source, recorded.source);
  }
  EXPECT_EQ((*events)[1].message, "panic at [host][redacted token]");
  EXPECT_EQ((*events)[4].message.size(), kMaxMessageBytes + std::string_view(" [truncated]").size());
  // The store still normalises redacted events: level, and a source that
  // is too long.
  ASSERT_FALSE(store.AppendRedacted(
      {RedactedEvent{"WARN", Redacted::Of(std::string(kMaxSourceBytes + 1, 'x')), Redacted::Of("m")}}));
  events = store.EventsSince(testing::Noon(), "unknown");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().level, "error");
  EXPECT_EQ(events->front().message, "m");
}

TEST_F(StreamStoreTest, CaptureCopiesAPipe) {
  SetNow(testing::Noon());
  Store store = MakeStore();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "child line " + std::to_string(i) + "\n";
    text += "no newline";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  });
  EXPECT_FALSE(store.Capture("client", "info", fds[0]));
  writer.join();
  ::close(fds[0]);
  auto events = store.EventsSince(testing::Noon(), "client");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 301u);
  EXPECT_EQ(events->front().message, "child line 0");
  EXPECT_EQ(events->back().message, "no newline");
}

TEST_F(StreamStoreTest, CaptureReturnsTheReadError) {
  SetNow(testing::Noon());
  Store store = MakeStore();
  int calls = 0;
  base::Error want = base::Error::New("pipe broke");
  base::Error err = store.Capture("client", "info", [&](char* buf, size_t) -> base::Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "kept", 4);
      return 4;
    }
    return base::Fail(want);
  });
  EXPECT_EQ(err, want);
  auto events = store.EventsSince(testing::Noon(), "client");
  ASSERT_TRUE(events);
  EXPECT_EQ(Messages(*events), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace tolv::eventlog
