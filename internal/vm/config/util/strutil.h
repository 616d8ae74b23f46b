// Decoding the UTF-16 output of Windows programs (wsl.exe answers that way).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"

namespace tolv::vm::config::strutil {

// A reader that decodes the UTF-16 bytes of another reader into UTF-8 as it
// is read: little-endian unless a byte-order mark at the start says
// otherwise (the mark is dropped). It reads its input 4,096 bytes at a
// time. An odd byte count at the end or an unpaired surrogate fails; so
// does a read failure of the input. The input must outlive the reader.
class UTF16Reader final : public base::Reader {
 public:
  explicit UTF16Reader(base::Reader& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  // Reads one buffer of input (or meets its end) and decodes every whole
  // character of what is pending into out_.
  base::Error Fill();

  base::Reader& in_;
  std::string pending_;  // input bytes not yet decoded
  std::string out_;      // decoded bytes not yet handed out
  size_t out_pos_ = 0;
  bool started_ = false;
  bool big_endian_ = false;
  bool eof_ = false;
};

// The stream form: FromUTF16le(in) reads in as UTF-8.
inline UTF16Reader FromUTF16le(base::Reader& in) { return UTF16Reader(in); }

// Reads a UTF-16 stream to its end and answers the text; a read or decoding
// failure is returned.
base::Result<std::string> FromUTF16leToString(base::Reader& in);
base::Result<std::string> FromUTF16leToString(std::string_view bytes);

}  // namespace tolv::vm::config::strutil
