#include "internal/agents/terminals/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolv::agents::terminals {
namespace {

// Whether bytes hold only whole, valid UTF-8 sequences.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(Utf8Holder, HoldsOnlyAValidTrailingStart) {
  const std::string e_acute = "\xC3\xA9", han = "\xE4\xB8\xAD", smile = "\xF0\x9F\x98\x80";
  const struct {
    std::string in;
    std::string out;  // what passes now; the rest is held
  } cases[] = {
      {"abc", "abc"},
      {"a" + e_acute.substr(0, 1), "a"},
      {"a" + han.substr(0, 1), "a"},
      {"a" + han.substr(0, 2), "a"},
      {"a" + smile.substr(0, 1), "a"},
      {"a" + smile.substr(0, 3), "a"},
      {"a" + smile, "a" + smile},
      {"x\xFF", "x\xFF"},              // not UTF-8: passes
      {"x\xC0", "x\xC0"},              // an overlong lead is no start
      {"x\xF5", "x\xF5"},              // beyond U+10FFFF
      {"x\xE0\x80", "x\xE0\x80"},      // an overlong second byte
      {"x\xED\xA0", "x\xED\xA0"},      // a surrogate
      {"x\xF4\x90", "x\xF4\x90"},      // beyond U+10FFFF
      {"x\x80\x80\x80", "x\x80\x80\x80"},  // stray continuations
      {"\xE4", ""},
  };
  for (const auto& c : cases) {
    Utf8Holder h;
    EXPECT_EQ(h.Feed(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(h.Flush(), c.in.substr(c.out.size())) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Holder, EverySplitOfATextGivesWholeCharactersInOrder) {
  const std::string text = "é中😀a\xC3\xA9\xF0\x9F\x98\x80";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      Utf8Holder h;
      std::string joined;
      for (std::string_view part : {std::string_view(text).substr(0, cut),
                                    std::string_view(text).substr(cut, cut2 - cut),
                                    std::string_view(text).substr(cut2)}) {
        std::string out = h.Feed(part);
        EXPECT_TRUE(ValidUtf8(out)) << cut << " " << cut2;
        joined += out;
      }
      joined += h.Flush();
      EXPECT_EQ(joined, text);
    }
  }
}

TEST(SplitMessages, MessagesStayWithinTheBoundOnCharacterBoundaries) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "é中😀";
  const auto messages = SplitMessages(text, kMaxMessage);
  std::string joined;
  for (const std::string& m : messages) {
    EXPECT_LE(m.size(), kMaxMessage);
    EXPECT_TRUE(ValidUtf8(m));
    joined += m;
  }
  EXPECT_EQ(joined, text);
  // Bytes that are not UTF-8 are cut at the bound.
  const auto raw = SplitMessages(std::string(10, '\xFF'), 4);
  EXPECT_EQ(raw, (std::vector<std::string>{"\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF", "\xFF\xFF"}));
}

TEST(History, KeepsTheNewestTwoMebibytesFromALineStart) {
  History h;
  std::string line(99, 'x');
  line += '\n';
  std::string last;
  for (int i = 0; i < 30000; ++i) {  // about 3 MB
    last = std::to_string(i) + line.substr(std::to_string(i).size());
    h.Append(last);
  }
  EXPECT_EQ(h.size(), kHistoryLimit);
  const std::string replay = h.Replay();
  EXPECT_LE(replay.size(), kHistoryLimit);
  EXPECT_TRUE(replay.ends_with(last));
  EXPECT_EQ(replay.size() % 100, 0u);  // whole lines only
  EXPECT_NE(replay.front(), 'x');      // a line's own number comes first
}

TEST(History, WithoutALineFeedTheReplayStartsOnACharacterBoundary) {
  History h(10, 4);
  h.Append("ab");
  EXPECT_EQ(h.Replay(), "ab");  // nothing cut: all of it
  h.Append("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD");  // 11 bytes in all, one cut
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.Replay(), "b\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD");
  History mid(10, 4);
  mid.Append("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD");  // cut inside the first
  EXPECT_EQ(mid.Replay(), "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD");
  History lines(10, 8);
  lines.Append("0123456789\nab");
  EXPECT_EQ(lines.Replay(), "ab");  // the line feed lies in the first block
  History far(10, 2);
  far.Append("xx0123456\nab");
  EXPECT_EQ(far.Replay(), "0123456\nab");  // beyond the first block: kept
}

// Whatever the sizes of the appended pieces, the history keeps exactly the
// newest bytes up to its bound: as pieces smaller than a block, as large as
// several, across the cut of the oldest block, compressed or not.
TEST(History, KeepsTheNewestBytesWhateverThePieces) {
  std::mt19937 random(7);
  for (const auto& [limit, block] : std::vector<std::pair<size_t, size_t>>{
           {10, 4}, {64, 8}, {100, 100}, {1000, 64}, {4096, 1000}}) {
    SCOPED_TRACE(std::to_string(limit) + "/" + std::to_string(block));
    History h(limit, block);
    std::string all;
    for (int i = 0; i < 400; ++i) {
      std::string piece(random() % (block * 3) + 1, 'a');
      // Every other piece repeats one letter, so that blocks compress.
      const char one = static_cast<char>('a' + random() % 26);
      for (char& c : piece) c = i % 2 ? one : static_cast<char>('a' + random() % 26);
      all += piece;
      h.Append(piece);
      const size_t kept = std::min(all.size(), limit);
      ASSERT_EQ(h.size(), kept);
      const std::string replay = h.Replay();
      // No line feeds and ASCII only: the replay is the kept window.
      ASSERT_EQ(replay, all.substr(all.size() - kept)) << i;
    }
  }
}

// Blocks older than the newest are kept compressed when that saves room:
// the replay is the same bytes, also across a first block that is both
// compressed and partly cut, and output that does not compress is kept
// as it is.
TEST(History, OlderBlocksAreKeptCompressed) {
  History h;
  std::string all;
  for (int i = 0; all.size() < 3 * kHistoryLimit; ++i) {
    std::string line = "line " + std::to_string(i) + " of the build log: compiling unit " +
                       std::to_string(i % 97) + " \xE4\xB8\xAD\n";
    all += line;
    h.Append(line);
  }
  EXPECT_EQ(h.size(), kHistoryLimit);
  EXPECT_LT(h.stored(), kHistoryLimit / 3) << h.stored();
  const std::string replay = h.Replay();
  const std::string kept = all.substr(all.size() - kHistoryLimit);
  ASSERT_TRUE(kept.ends_with(replay));
  EXPECT_EQ(kept.substr(0, kept.size() - replay.size()).find('\n'),
            kept.size() - replay.size() - 1);  // from the first line start on
  EXPECT_TRUE(replay.starts_with("line "));

  std::mt19937 random(11);
  History noise;
  std::string bytes(kHistoryLimit, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  noise.Append(bytes);
  EXPECT_EQ(noise.size(), kHistoryLimit);
  EXPECT_EQ(noise.stored(), kHistoryLimit);  // nothing gained: kept as it came
  EXPECT_EQ(noise.Replay(), bytes);
}

TEST(ViewerQueue, OutputJoinsTheLastMessageAndAFullQueueDropsTheViewer) {
  ViewerQueue q(3, 8);
  EXPECT_TRUE(q.Push("ab"));
  EXPECT_TRUE(q.Push("cd"));  // joins: "abcd"
  EXPECT_TRUE(q.Push("efghij"));  // 10 > 8: a new message
  EXPECT_TRUE(q.Push("k"));
  auto ctx = base::Context::Background();
  EXPECT_EQ(q.Pop(ctx), "abcd");
  EXPECT_EQ(q.Pop(ctx), "efghijk");
  EXPECT_TRUE(q.Push("12345678"));
  EXPECT_TRUE(q.Push("12345678"));
  EXPECT_TRUE(q.Push("12345678"));  // three queued
  EXPECT_FALSE(q.dropped());
  EXPECT_FALSE(q.Push("z"));  // no room: dropped
  EXPECT_TRUE(q.dropped());
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  EXPECT_FALSE(q.Push("more"));
}

TEST(ViewerQueue, AStalledViewerIsDroppedAtSixtyFourMessagesWhileAReaderKeepsUp) {
  ViewerQueue stalled, reading;
  const std::string piece(kMaxMessage, 'x');
  std::atomic<size_t> got = 0;
  std::thread reader([&] {
    while (auto m = reading.Pop(base::Context::Background())) got += m->size();
  });
  int pushed = 0;
  for (; pushed < 200; ++pushed) {
    if (!stalled.Push(piece)) break;
  }
  EXPECT_EQ(pushed, static_cast<int>(kViewerQueue));
  EXPECT_TRUE(stalled.dropped());
  // A viewer that reads is never dropped while its queue has room: batches
  // of half the queue, each once the reader took the one before.
  size_t sent = 0;
  for (int batch = 0; batch < 8; ++batch) {
    for (size_t i = 0; i < kViewerQueue / 2; ++i) {
      ASSERT_TRUE(reading.Push(piece));
      sent += piece.size();
    }
    while (got.load() < sent) std::this_thread::yield();
  }
  reading.Close();
  reader.join();
  EXPECT_FALSE(reading.dropped());
  EXPECT_EQ(got.load(), 8 * (kViewerQueue / 2) * kMaxMessage);
}

TEST(ViewerQueue, PopEndsWithItsContextAndCloseDrains) {
  ViewerQueue q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] { EXPECT_EQ(q.Pop(c), std::nullopt); });
  cancel();
  t.join();
  ASSERT_TRUE(q.Push("last"));
  q.Close();
  EXPECT_EQ(q.Pop(base::Context::Background()), "last");
  EXPECT_EQ(q.Pop(base::Context::Background()), std::nullopt);
}

TEST(InputQueue, ItsThreeErrorsAndThePause) {
  InputQueue q;
  auto bg = base::Context::Background();
  for (size_t i = 0; i < kInputQueue; ++i) EXPECT_FALSE(q.Enqueue(bg, "k"));
  base::Error full = q.Enqueue(bg, "k");
  ASSERT_TRUE(full);
  EXPECT_EQ(full.message(), "terminal input queue is full");
  auto [ended, cancel] = base::WithCancel(bg);
  cancel();
  base::Error err = q.Enqueue(ended, "k");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
  q.SetPaused(true);
  EXPECT_FALSE(q.Enqueue(bg, "dropped"));
  q.SetPaused(false);
  EXPECT_EQ(q.Next(), "k");
  EXPECT_FALSE(q.Enqueue(bg, "after"));
  q.Close();
  base::Error closed = q.Enqueue(bg, "k");
  EXPECT_TRUE(base::Is(closed, base::ErrClosed()));
  std::vector<std::string> rest;
  while (auto t = q.Next()) rest.push_back(*t);
  EXPECT_EQ(rest.size(), kInputQueue);  // seven of the first, then "after"
  EXPECT_EQ(rest.back(), "after");
}

}  // namespace
}  // namespace tolv::agents::terminals
