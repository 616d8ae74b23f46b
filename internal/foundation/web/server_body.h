// The request body of a server connection (server_impl.h), decoded from
// its framing: a length or chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

struct ServerConn;

// The request body as the handler reads it: the framing (a length or
// chunks) is decoded here, from the connection's buffer first and then from
// the socket, within fixed limits on every line of framing.
class ServerBody : public Body {
 public:
  enum class Framing { kNone, kLength, kChunked };

  ServerBody(ServerConn& c, Framing framing, uint64_t length, bool expect_continue,
             size_t trailer_budget)
      : c_(c),
        framing_(framing),
        left_(length),
        expect_continue_(expect_continue),
        trailer_budget_(trailer_budget),
        done_(framing == Framing::kNone || (framing == Framing::kLength && length == 0)) {}

  base::Result<size_t> Read(char* out, size_t n) override;

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  bool expect_continue_pending() const { return expect_continue_ && !sent_continue_; }
  // Where the writer records that the reply's head went out.
  void set_response_started(const bool* flag) { response_started_ = flag; }

 private:
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  base::Result<size_t> ReadLength(char* out, size_t n);
  base::Result<size_t> ReadChunked(char* out, size_t n);

  // Body bytes: from the buffer when it holds some, else straight from the
  // socket into out (no copy).
  base::Result<size_t> ReadRaw(char* out, size_t n);

  // A CRLF-terminated line of at most `limit` bytes (CRLF not counted) at
  // the front of the buffer, read in as needed; the view stays valid until
  // the buffer is consumed or filled. A bare LF is refused.
  base::Result<std::string_view> ReadLine(size_t limit, const base::Error& too_long);
  static base::Result<uint64_t> ParseChunkSize(std::string_view line);

  ServerConn& c_;
  const Framing framing_;
  uint64_t left_;  // bytes left of the body (kLength) or of the chunk (kData)
  ChunkState state_ = ChunkState::kSize;
  const bool expect_continue_;
  bool sent_continue_ = false;
  const size_t trailer_budget_;
  size_t trailer_used_ = 0;
  bool done_;
  const bool* response_started_ = nullptr;
  base::Error err_;
};

}  // namespace tolv::web
