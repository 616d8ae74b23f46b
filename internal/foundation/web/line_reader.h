// Lines ended by a line feed, read from a connection into a buffer that
// starts small and grows up to a limit: the reader of the channels whose
// messages are one JSON object per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

class LineReader {
 public:
  // initial: the buffer's first size; limit: the most a line may take with
  // its line feed. too_long: the error of a line that does not fit.
  LineReader(Conn& conn, size_t initial, size_t limit, base::Error too_long);

  // The next line without its line feed, valid until the next call; nullopt
  // at the end of the stream (an unfinished last line is dropped). Fails
  // with the read's error or with too_long.
  base::Result<std::optional<std::string_view>> Next();

 private:
  Conn& conn_;
  size_t limit_;
  base::Error too_long_;
  std::string buf_;     // its size is the buffer's capacity
  size_t start_ = 0;    // the first byte not handed out
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
};

}  // namespace tolv::web
