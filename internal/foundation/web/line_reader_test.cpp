// Lines read from a connection whose bytes arrive in arbitrary pieces: the
// buffer grows up to its limit, and a line that does not fit ends reading.
#include "internal/foundation/web/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::web {
namespace {

// A connection that hands out prepared pieces, one per read.
class PiecesConn : public Conn {
 public:
  explicit PiecesConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == pieces_.size()) return size_t{0};
    std::string& p = pieces_[next_];
    const size_t k = std::min(n, p.size());
    std::copy_n(p.data(), k, buf);
    p.erase(0, k);
    if (p.empty()) ++next_;
    return k;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

TEST(LineReaderTest, LinesInAnyPiecesUpToTheLimit) {
  const std::string at_limit(15, 'x');  // with its line feed: the limit of 16
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    bool too_long;
  } cases[] = {
      {"several lines in one read", {"a\nbb\n\nccc\n"}, {"a", "bb", "", "ccc"}, false},
      {"a line split over reads", {"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}, false},
      {"an unfinished last line is dropped", {"a\nbc"}, {"a"}, false},
      {"a line that grows the buffer to the limit", {at_limit + "\n", "z\n"}, {at_limit, "z"}, false},
      {"a line after many short ones", {"1\n2\n3\n4\n5\n6\n", at_limit, "\n"}, {"1", "2", "3", "4", "5", "6", at_limit}, false},
      {"a line one byte over the limit", {"ok\n", at_limit + "y\n"}, {"ok"}, true},
  };
  for (const Case& c : cases) {
    PiecesConn conn(c.pieces);
    LineReader reader(conn, 4, 16, base::Error::New("too long"));
    std::vector<std::string> got;
    bool too_long = false;
    while (true) {
      auto line = reader.Next();
      if (!line) {
        too_long = line.error().message() == "too long";
        break;
      }
      if (!*line) break;
      got.emplace_back(**line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(too_long, c.too_long) << c.name;
  }
}

}  // namespace
}  // namespace tolv::web
