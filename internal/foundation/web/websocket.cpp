/*
 * Speaks the WebSocket protocol over a Conn, from the opening handshake on either side to the
 * closing one. Upgrade checks a request and takes the connection over from the ResponseWriter,
 * while DialWebSocket sends the request and checks the reply; both then wrap the connection in a
 * WebSocket. Reads go through ReadFrame, which checks and unmasks one frame, to ReadMessageLocked,
 * which joins and inflates fragments and handles control frames on the way. Writes meet in
 * WriteFrameLocked under one lock, so frames stay whole and none follows a close frame. Pings and
 * closes are answered only while somebody reads.
 */
#include "internal/foundation/web/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/socket.h"

namespace tolv::web {

namespace zlib = boost::beast::zlib;

namespace {

// The opcodes are the low four bits of a frame's first byte. Values from 8 up are control frames,
// which ReadFrame relies on when it tests for opcode >= 8.
constexpr int kOpContinuation = 0;
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;

// How long Linger goes on reading in all, since it sets the read deadline once and not per read.
constexpr auto kLinger = std::chrono::seconds(2);
// Bounds a close frame sent while failing or answering a close, including the wait for the write
// lock.
constexpr auto kFailWriteTimeout = std::chrono::seconds(1);
// Inflated bytes produced per step of the inflater.
constexpr size_t kInflateChunk = 16384;
// What one read from the connection asks for when the frames are small.
constexpr size_t kReadChunk = 65536;

// XORs data with the 4-byte masking key, eight bytes at a time.
void ApplyMask(char* data, size_t n, const char* key) {
  // Masking and unmasking are the same XOR. The key starts at data[0], so a payload has to be
  // passed whole and from its start. memcpy is used because data need not be aligned, and byte
  // order does not matter, as key and data are loaded the same way.
  uint64_t wide;
  char k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  std::memcpy(&wide, k8, sizeof wide);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, sizeof v);
    v ^= wide;
    std::memcpy(data + i, &v, sizeof v);
  }
  // i is a multiple of 8 here, so the key is still in phase. With n = 11 the wide loop covers
  // bytes 0 to 7 and this one XORs bytes 8 to 10 with key[0] to key[2].
  for (; i < n; ++i) data[i] ^= key[i & 3];
}

// Fixed by the WebSocket protocol: both ends append it to the key, so a single changed character
// would break the handshake with other implementations.
const char kGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Standard alphabet with padding. The 16-byte nonce becomes 24 characters ending in "==", and a
// 20-byte SHA-1 digest becomes 28 ending in "=".
std::string Base64Encode(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters, the second padded with zero bits. The byte
  // "M" gives "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The length of the decoded bytes of standard padded Base64, or -1.
int Base64DecodedLength(std::string_view in) {
  // Empty input counts as invalid, not as zero bytes. Past this test the size is at least 4, so
  // in.size() - 2 below cannot wrap.
  if (in.empty() || in.size() % 4 != 0) return -1;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (c == '=' && i >= in.size() - 2) {
      ++pad;
      continue;
    }
    // Once a '=' was seen no other character may follow, so "AA=A" is refused.
    if (!ok || pad > 0) return -1;
  }
  // 24 characters ending in "==" give 24 / 4 * 3 - 2 = 16, the length Upgrade asks for.
  return static_cast<int>(in.size() / 4 * 3 - pad);
}

// Upgrade sends this value and DialWebSocket compares the reply with it, so both sides depend on
// the same computation.
std::string AcceptKey(std::string_view key) {
  std::string input(key);
  input += kGUID;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Strict check of a complete string: it refuses sequences that are cut short, overlong forms,
// surrogates and values above 0x10FFFF. An empty string is valid.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The number of continuation bytes that have to follow the lead byte.
    int n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so this refuses a sequence that the end of
    // the string cuts off.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest value it may encode. C0 80 decodes to 0, which belongs in one
    // byte, and is refused here.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The codes a peer may put into a close frame. 1005 and 1006 stand for outcomes noted locally, so
// receiving them is a protocol error.
bool ValidCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

// Gives "" for a code without a name and never null, which lets message() test the first
// character. 1005 and 1006 are named because a CloseError can carry them although no frame may.
const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    default:
      return "";
  }
}

// The pieces are views into s, which has to outlive them. Empty pieces are kept: "a,,b" gives
// three, and an empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(base::Trim(s.substr(i, j - i), " \t"));
    i = j + 1;
  }
  return out;
}

struct DeflateChoice {
  bool accepted = false;
  // The window to compress with, 9 to 15, which Upgrade hands on to the deflater.
  int server_window_bits = 15;
  std::string response;  // the extension line of the reply
};

// Picks the first permessage-deflate offer we can honour.
DeflateChoice NegotiateDeflate(const Header& h) {
  // An unacceptable parameter rules out its own offer and not the rest. For "permessage-deflate;
  // server_max_window_bits=8, permessage-deflate" the first offer is passed over and the second is
  // taken with 15 bits.
  DeflateChoice choice;
  for (const std::string& value : h.Values("Sec-Websocket-Extensions")) {
    for (std::string_view offer : Split(value, ',')) {
      std::vector<std::string_view> parts = Split(offer, ';');
      if (parts.empty() || !base::AsciiEqualFold(parts[0], "permessage-deflate")) continue;
      bool ok = true;
      int server_bits = 15;
      bool seen_server_bits = false, seen_client_bits = false, seen_snct = false, seen_cnct = false;
      for (size_t i = 1; i < parts.size() && ok; ++i) {
        std::string_view p = parts[i];
        std::string_view key = p, val;
        bool has_val = false;
        if (size_t eq = p.find('='); eq != std::string_view::npos) {
          key = base::Trim(p.substr(0, eq), " \t");
          val = base::Trim(p.substr(eq + 1), " \t");
          if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
            val = val.substr(1, val.size() - 2);
          }
          has_val = true;
        }
        // Gives the value as a number from lo to 15, or -1. At most two digits are taken, so v
        // cannot overflow.
        auto bits = [&](int lo) {
          if (val.empty() || val.size() > 2) return -1;
          int v = 0;
          for (char c : val) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
          }
          return v >= lo && v <= 15 ? v : -1;
        };
        // The seen flags make a repeated parameter fall through to the last branch, which rejects
        // the offer. So does a value on a parameter that takes none.
        if (base::AsciiEqualFold(key, "server_no_context_takeover") && !has_val && !seen_snct) {
          seen_snct = true;
        } else if (base::AsciiEqualFold(key, "client_no_context_takeover") && !has_val &&
                   !seen_cnct) {
          seen_cnct = true;
        } else if (base::AsciiEqualFold(key, "server_max_window_bits") && has_val &&
                   !seen_server_bits) {
          seen_server_bits = true;
          // A window of 8 cannot be produced faithfully; decline the offer.
          server_bits = bits(9);
          ok = server_bits > 0;
        } else if (base::AsciiEqualFold(key, "client_max_window_bits") && !seen_client_bits) {
          seen_client_bits = true;
          // The value may be missing here. It is checked but not kept, because the inflater uses a
          // full 15-bit window, which can read what any smaller window produced.
          ok = !has_val || bits(8) > 0;
        } else {
          ok = false;
        }
      }
      if (!ok) continue;
      choice.accepted = true;
      choice.server_window_bits = server_bits;
      // Both no_context_takeover parameters are in the reply whether or not they were offered. The
      // rest of the code needs them: the deflater and the inflater are reset for every message.
      choice.response =
          "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
      // The window size is named in the reply only if the offer named it.
      if (seen_server_bits) {
        choice.response += "; server_max_window_bits=" + std::to_string(server_bits);
      }
      return choice;
    }
  }
  return choice;
}

bool SameOriginHost(const Request& r) {
  std::string origin = r.header.Get("Origin");
  // A request without Origin passes, as clients other than browsers usually send none.
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view host = std::string_view(origin).substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return base::AsciiEqualFold(host, r.host);
}

}  // namespace

// ---- Errors ----------------------------------------------------------------

std::string CloseError::message() const {
  // Code 1001 with text "bye" reads "websocket: close 1001 (going away): bye", and code 4000
  // without text reads "websocket: close 4000".
  std::string out = "websocket: close " + std::to_string(code_);
  const char* name = CloseCodeName(code_);
  if (*name != '\0') {
    out += " (";
    out += name;
    out += ")";
  }
  if (!text_.empty()) out += ": " + text_;
  return out;
}

const base::Error& ErrReadLimit() {
  return base::Sentinel<ErrReadLimit>("websocket: read limit exceeded");
}

const base::Error& ErrCloseSent() { return base::Sentinel<ErrCloseSent>("websocket: close sent"); }

// ---- The connection --------------------------------------------------------

struct WebSocket::Impl {
  // Shared because the callback of CloseWhenDone holds it too and may run while the WebSocket is
  // going away.
  std::shared_ptr<Conn> conn;
  // What the handshake agreed on. Compressed frames are accepted on its strength alone, while
  // writing them also needs write_compress.
  const bool compress;
  const int level;
  std::string subprotocol;
  // Zero or less means no limit. It is read once at the start of a message, so a change applies
  // from the next message on.
  std::atomic<int64_t> read_limit;

  // Reading: one reader at a time.
  std::mutex read_mu;
  // Bytes read from the connection and not yet taken: [rpos, rend).
  std::unique_ptr<char[]> rbuf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  size_t rpos = 0;
  size_t rend = 0;
  zlib::inflate_stream inflater;
  bool inflate_ended = false;             // the current message's deflate stream is complete
  base::Error read_err;                   // sticky once the connection failed or closed
  std::atomic<std::thread::id> reader{};  // the thread inside ReadMessage

  // Writing: frames never interleave.
  std::timed_mutex write_mu;
  // Guarded by write_mu, like the frames it feeds.
  zlib::deflate_stream deflater;
  bool close_sent = false;  // guarded by write_mu
  // The deadline set through SetWriteDeadline, 0 for none. It is remembered because a control
  // frame puts its own deadline on the connection for a while.
  std::atomic<int64_t> write_deadline_ns{0};
  // Whether a negotiated compression applies to the messages written next.
  std::atomic<bool> write_compress{false};

  std::mutex handler_mu;  // guards pong_handler
  std::function<void(std::string_view)> pong_handler;

  base::Signal peer_closed;  // the close frame arrived, or reading failed for good

  std::mutex keepalive_mu;  // guards keepalive
  std::thread keepalive;
  // The keepalive thread and the context callback each hold a reference of their own. Once
  // notified it is not replaced, so stopping is final.
  std::shared_ptr<base::Signal> stop = std::make_shared<base::Signal>();
  std::function<bool()> unregister_ctx;
  // The client's side of the connection: frames out are masked, frames in
  // must not be.
  bool client_side = false;

  Impl(std::unique_ptr<Conn> c, bool compression, int lvl, int64_t limit, std::string proto)
      : conn(std::move(c)),
        compress(compression),
        level(lvl < 1 ? 1 : (lvl > 9 ? 9 : lvl)),
        subprotocol(std::move(proto)),
        read_limit(limit) {}

  // ---- frames out ----

  base::Error WriteFrame(int opcode, std::string_view payload, bool rsv1,
                         std::optional<base::Clock::time_point> deadline) {
    // A deadline is a base::Clock time, but the lock is awaited on the steady clock, so the time
    // that remains is carried over from one to the other.
    std::unique_lock<std::timed_mutex> lock(write_mu, std::defer_lock);
    if (deadline) {
      // A control frame waits for the lock no longer than its deadline.
      if (!lock.try_lock_until(std::chrono::steady_clock::now() +
                               (*deadline - base::Clock::now()))) {
        return base::NetErr("write", conn->RemoteAddr(), ErrIOTimeout(), true);
      }
    } else {
      lock.lock();
    }
    return WriteFrameLocked(opcode, payload, rsv1, deadline);
  }

  // The same with write_mu held.
  base::Error WriteFrameLocked(int opcode, std::string_view payload, bool rsv1,
                               std::optional<base::Clock::time_point> deadline) {
    // Nothing may follow a close frame. Close turns this error into success, since its frame is
    // then already out.
    if (close_sent) return ErrCloseSent();
    // Room for the longest head: 2 bytes, an 8-byte length and a 4-byte mask key.
    char head[14];
    size_t head_len = 0;
    // 0x80 marks the final frame, as a message is sent as a single frame. 0x40 marks it as
    // compressed: a compressed text message starts with 0xC1.
    head[head_len++] = static_cast<char>(0x80 | (rsv1 ? 0x40 : 0) | opcode);
    const size_t n = payload.size();
    // The shortest of three forms is used. 125 fits the byte itself, 300 becomes 126 followed by
    // 01 2C, and 70000 becomes 127 followed by eight bytes, high byte first.
    if (n < 126) {
      head[head_len++] = static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      head[head_len++] = static_cast<char>(126);
      head[head_len++] = static_cast<char>(n >> 8);
      head[head_len++] = static_cast<char>(n & 0xFF);
    } else {
      head[head_len++] = static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        head[head_len++] = static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
      }
    }
    // Declared outside the block below because payload may point into it until the write is done.
    std::string masked;
    if (client_side) {
      head[1] = static_cast<char>(static_cast<unsigned char>(head[1]) | 0x80);
      char key[4];
      // A fresh key for each frame. A failure returns before anything was written, so the stream
      // is still at a frame boundary.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(key), sizeof key) != 1) {
        return base::Error::New("websocket: no random mask key");
      }
      std::memcpy(head + head_len, key, sizeof key);
      head_len += sizeof key;
      // The payload belongs to the caller, so the masking works on a copy.
      masked.assign(payload);
      ApplyMask(masked.data(), masked.size(), key);
      payload = masked;
    }
    if (deadline) conn->SetWriteDeadline(*deadline);
    base::Error err;
    if (payload.size() <= 16384) {
      // A small frame is joined: one write on any stream.
      std::string frame;
      frame.reserve(head_len + payload.size());
      frame.append(head, head_len).append(payload);
      if (auto w = conn->Write(frame); !w) err = w.error();
    } else {
      // A large one leaves in one system call where the stream gathers (a
      // socket, a pipe), without copying the payload.
      const std::string_view parts[] = {std::string_view(head, head_len), payload};
      if (auto w = conn->WriteV(parts); !w) err = w.error();
    }
    // Puts the caller's own deadline back, or none if it had set none. Otherwise a ping's timeout
    // would cut off later messages.
    if (deadline) {
      int64_t ns = write_deadline_ns.load();
      conn->SetWriteDeadline(ns == 0 ? base::Clock::time_point{} : base::FromUnixNanos(ns));
    }
    // Set even if the write failed: part of the frame may be out, and nothing sensible could
    // follow it.
    if (opcode == kOpClose) close_sent = true;
    return err;
  }

  static std::string ClosePayload(int code, std::string_view reason) {
    // Code 1005 means that no status was given, and is sent as an empty payload.
    if (code == kCloseNoStatus) return {};
    std::string p;
    p += static_cast<char>((code >> 8) & 0xFF);
    p += static_cast<char>(code & 0xFF);
    // A control frame holds 125 bytes, two of which are the code. The cut may split a character,
    // so the loop below drops bytes until the text is valid UTF-8 again.
    if (reason.size() > 123) reason = reason.substr(0, 123);
    while (!reason.empty() && !ValidUTF8(reason)) reason.remove_suffix(1);
    p.append(reason);
    return p;
  }

  base::Result<std::string> Deflate(std::string_view data) {
    // Needs write_mu held. The reset drops the window of the last message, as no_context_takeover
    // promises.
    deflater.reset();
    std::string out(deflater.upper_bound(data.size()) + 64, '\0');
    zlib::z_params zs;
    zs.next_in = data.data();
    zs.avail_in = data.size();
    zs.next_out = out.data();
    zs.avail_out = out.size();
    for (;;) {
      boost::beast::error_code ec;
      deflater.write(zs, zlib::Flush::sync, ec);
      // need_buffers says that no progress was possible, which is no failure here.
      if (ec && ec != zlib::error::need_buffers) {
        return base::Fail("websocket: compressing a message: " + ec.message());
      }
      // Input used up is not enough: a full output buffer may mean that more is waiting. Room left
      // over shows that the flush is complete.
      if (zs.avail_in == 0 && zs.avail_out > 0) break;
      // The resize may move the buffer, so the output position is worked out again from the bytes
      // used.
      size_t used = out.size() - zs.avail_out;
      out.resize(out.size() * 2);
      zs.next_out = out.data() + used;
      zs.avail_out = out.size() - used;
    }
    out.resize(out.size() - zs.avail_out);
    // The sync flush ends in 00 00 ff ff, which the extension has the sender leave out.
    // ReadMessageLocked adds the same four bytes back when it inflates.
    if (out.size() >= 4 &&
        out.compare(out.size() - 4, 4, std::string_view("\0\0\xff\xff", 4)) == 0) {
      out.resize(out.size() - 4);
    }
    return out;
  }

  // ---- frames in ----

  // Refills the buffer; only called once it is empty.
  base::Result<size_t> Fill() {
    // Drops what the buffer held. After a failure or the end of the stream it is left empty, and a
    // result of 0 means the end.
    rpos = rend = 0;
    auto got = conn->Read(rbuf.get(), kReadChunk);
    if (got) rend = *got;
    return got;
  }

  // Reads exactly n bytes into out. What the buffer holds is taken from it;
  // a large rest is read straight into out, without passing the buffer.
  base::Error ReadFull(size_t n, std::string* out) {
    out->clear();
    if (n == 0) return {};
    const size_t buffered = std::min(n, rend - rpos);
    // With 100 bytes buffered, n = 70000 leaves 69900, more than a chunk, and goes straight into
    // out. n = 60000 goes through the buffer, so that the frames behind it can arrive in the same
    // read.
    if (buffered == n || n - buffered < kReadChunk) {
      while (out->size() < n) {
        if (rpos == rend) {
          auto got = Fill();
          if (!got) return got.error();
          // Keeps in out what did arrive, which lets ReadFrame tell an end between two frames from
          // one inside a head.
          if (*got == 0) return base::ErrUnexpectedEOF();
        }
        size_t k = std::min(n - out->size(), rend - rpos);
        out->append(rbuf.get() + rpos, k);
        rpos += k;
      }
      return {};
    }
    base::Error err;
    // Avoids filling n bytes with zeros just to overwrite them. The returned count becomes the
    // string's length, so a read that fails half way leaves a shorter string.
    out->resize_and_overwrite(n, [&](char* p, size_t) {
      std::memcpy(p, rbuf.get() + rpos, buffered);
      rpos += buffered;
      size_t have = buffered;
      while (have < n) {
        auto got = conn->Read(p + have, n - have);
        if (!got || *got == 0) {
          err = got ? base::ErrUnexpectedEOF() : got.error();
          break;
        }
        have += *got;
      }
      return have;
    });
    return err;
  }

  struct Frame {
    bool fin;
    bool rsv1;
    int opcode;
    // Already unmasked, but still deflated if the message is compressed.
    std::string payload;
  };

  struct Failure {
    int code;  // close code to send; 0 to send none
    base::Error err;
  };

  // One frame. A data frame's payload may be at most plain_left bytes, or
  // wire_left when it is compressed (-1: no bound).
  std::variant<Frame, Failure> ReadFrame(int64_t plain_left, int64_t wire_left,
                                         bool continues_compressed) {
    std::string h;
    if (base::Error err = ReadFull(2, &h)) {
      // The stream ended exactly between two frames but without a close frame, which is reported
      // as code 1006. An end inside a frame keeps the plain error.
      if (base::Is(err, base::ErrUnexpectedEOF()) && rpos == rend && h.empty()) {
        return Failure{0, CloseErrorAbnormal()};
      }
      return Failure{0, err};
    }
    Frame f;
    unsigned char b0 = h[0], b1 = h[1];
    f.fin = b0 & 0x80;
    f.rsv1 = b0 & 0x40;
    f.opcode = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    auto protocol = [](std::string why) {
      return Failure{kCloseProtocolError, base::Error::New("websocket: " + why)};
    };
    // These are the two reserved bits that no supported extension uses.
    if (b0 & 0x30) return protocol("reserved bits set");
    const bool control = f.opcode >= 8;
    if (f.opcode != kOpContinuation && f.opcode != kOpText && f.opcode != kOpBinary &&
        f.opcode != kOpClose && f.opcode != kOpPing && f.opcode != kOpPong) {
      return protocol("unknown opcode " + std::to_string(f.opcode));
    }
    // Only the first frame of a data message may carry the compression bit. Continuations inherit
    // it, and ReadMessageLocked remembers it for them.
    if (f.rsv1 && (!compress || control || f.opcode == kOpContinuation)) {
      return protocol("unexpected compressed frame");
    }
    if (!client_side && !masked) return protocol("client frame is not masked");
    if (client_side && masked) return protocol("server frame is masked");
    // Lengths 126 and 127 announce a longer form and fail this test too, so a control frame never
    // reaches the extended length below.
    if (control && (!f.fin || len > 125)) return protocol("invalid control frame");
    if (len == 126) {
      if (base::Error err = ReadFull(2, &h)) return Failure{0, err};
      len = (static_cast<uint8_t>(h[0]) << 8) | static_cast<uint8_t>(h[1]);
    } else if (len == 127) {
      if (base::Error err = ReadFull(8, &h)) return Failure{0, err};
      len = 0;
      for (char c : h) len = (len << 8) | static_cast<uint8_t>(c);
      // With the top bit clear the length also fits a signed 64-bit number.
      if (len >> 63) return protocol("invalid frame length");
    }
    // A continuation of a compressed message has no bit of its own to show it, hence the flag from
    // the caller. The test comes before the payload is read, so a huge announced length allocates
    // nothing.
    const int64_t limit_left = (f.rsv1 || continues_compressed) ? wire_left : plain_left;
    if (!control && limit_left >= 0 && len > static_cast<uint64_t>(limit_left)) {
      return Failure{kCloseMessageTooBig, ErrReadLimit()};
    }
    std::string key;
    if (masked) {
      if (base::Error err = ReadFull(4, &key)) return Failure{0, err};
    }
    if (base::Error err = ReadFull(static_cast<size_t>(len), &f.payload)) return Failure{0, err};
    if (masked) ApplyMask(f.payload.data(), f.payload.size(), key.data());
    return f;
  }

  static base::Error CloseErrorAbnormal() {
    return base::Error(std::make_shared<CloseError>(kCloseAbnormal, "unexpected EOF"));
  }

  // Inflates one frame's payload of a compressed message onto out, as the
  // frame arrives, so that compressed data is never held whole. Output is
  // produced into at most limit + 1 bytes (limit <= 0: no limit): one byte
  // past the limit proves the message too big, so inflation stops there.
  // Input after the end of the deflate stream is ignored.
  std::optional<Failure> InflateInto(std::string_view in, int64_t limit, std::string* out) {
    if (inflate_ended) return std::nullopt;
    zlib::z_params zs;
    zs.next_in = in.data();
    zs.avail_in = in.size();
    for (;;) {
      size_t room = kInflateChunk;
      if (limit > 0) {
        const int64_t left = limit - static_cast<int64_t>(out->size());
        if (left < 0) return Failure{kCloseMessageTooBig, ErrReadLimit()};
        // With a limit of 100 and 90 bytes in out there is room for 11. If all 11 are filled, the
        // size is 101 and the message is refused.
        room = std::min<size_t>(room, static_cast<size_t>(left) + 1);
      }
      const size_t before = out->size();
      // Grown for one step and cut back to what was produced, so out never keeps unused bytes.
      out->resize(before + room);
      zs.next_out = out->data() + before;
      zs.avail_out = room;
      boost::beast::error_code ec;
      inflater.write(zs, zlib::Flush::sync, ec);
      const size_t produced = room - zs.avail_out;
      out->resize(before + produced);
      if (limit > 0 && static_cast<int64_t>(out->size()) > limit) {
        return Failure{kCloseMessageTooBig, ErrReadLimit()};
      }
      // Remembered for the rest of the message, so that later frames and the added flush bytes are
      // passed over.
      if (ec == zlib::error::end_of_stream) {
        inflate_ended = true;
        return std::nullopt;
      }
      if (ec && ec != zlib::error::need_buffers) {
        return Failure{kCloseInvalidPayload,
                       base::Error::New("websocket: invalid compressed data: " + ec.message())};
      }
      // A full output buffer may hide more output, so the loop goes round again until a step
      // leaves room.
      if (zs.avail_in == 0 && zs.avail_out > 0) return std::nullopt;
      // A step that cannot go on and produced nothing would repeat for ever without this.
      if (ec == zlib::error::need_buffers && produced == 0) return std::nullopt;
    }
  }

  // Fails the connection: sends the close code (if any), lets the peer see
  // it, then closes.
  base::Error Fail(const Failure& f) {
    // Runs on the reading thread with read_mu held. The result of the close frame is dropped, as
    // the connection ends either way; code 0 skips it because the stream itself is broken.
    if (f.code != 0) {
      (void)WriteFrame(kOpClose, ClosePayload(f.code, ""), false,
                       base::Clock::now() + kFailWriteTimeout);
      Linger();
    }
    conn->Close();
    // Makes later reads return the same error. The signal then wakes a Close on another thread
    // that waits for the peer.
    read_err = f.err;
    peer_closed.notify();
    return f.err;
  }

  // Stops sending and reads what the peer still sends until it closes, for a
  // short while, so that our last frame is not lost to a reset.
  void Linger() {
    conn->CloseWrite();
    conn->SetReadDeadline(base::Clock::now() + kLinger);
    char tmp[16384];
    size_t total = 0;
    // Bounded by bytes as well as by time, so a peer that keeps sending fast is cut off after
    // about 16 MiB.
    while (total < (16u << 20)) {
      auto got = conn->Read(tmp, sizeof tmp);
      if (!got || *got == 0) break;
      total += *got;
    }
  }

  base::Result<Message> ReadMessageLocked() {
    if (read_err) return base::Fail(read_err);
    Message msg;
    // 0 means that no message is open. It is set by the first data frame and decides whether a
    // continuation is allowed.
    int type = 0;
    bool compressed = false;
    const int64_t limit = read_limit.load();
    // Compressed frames are inflated as they arrive and the inflated size is
    // held to the limit exactly; the compressed bytes of one message are held
    // to the limit plus room for incompressible data, so that a stream that
    // inflates to nothing cannot go on for ever.
    const int64_t wire_limit = limit > 0 ? limit + limit / 8 + 1024 : -1;
    int64_t wire_read = 0;
    for (;;) {
      const int64_t have = static_cast<int64_t>(msg.data.size());
      auto next =
          ReadFrame(limit > 0 ? std::max<int64_t>(limit - have, 0) : -1,
                    limit > 0 ? std::max<int64_t>(wire_limit - wire_read, 0) : -1, compressed);
      if (auto* failure = std::get_if<Failure>(&next)) return base::Fail(Fail(*failure));
      Frame& f = std::get<Frame>(next);
      switch (f.opcode) {
        // Control frames may come between the fragments of a message. The loop just goes on, with
        // type and msg as they were.
        case kOpPing:
          (void)WriteFrame(kOpPong, f.payload, false, std::nullopt);
          continue;
        case kOpPong: {
          // Copied under the lock and called without it, so a handler may set another handler. It
          // runs with read_mu held, so it must not call ReadMessage.
          std::function<void(std::string_view)> h;
          {
            std::lock_guard lock(handler_mu);
            h = pong_handler;
          }
          if (h) h(f.payload);
          continue;
        }
        case kOpClose: {
          // Stays 1005 if the close frame has no payload. One byte is an error, since a code takes
          // two.
          int code = kCloseNoStatus;
          std::string text;
          if (f.payload.size() == 1) {
            return base::Fail(
                Fail({kCloseProtocolError, base::Error::New("websocket: invalid close payload")}));
          }
          if (f.payload.size() >= 2) {
            // High byte first: 03 E8 is 1000.
            code = (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]);
            text = f.payload.substr(2);
            if (!ValidCloseCode(code)) {
              return base::Fail(Fail(
                  {kCloseProtocolError,
                   base::Error::New("websocket: invalid close code " + std::to_string(code))}));
            }
            if (!ValidUTF8(text)) {
              return base::Fail(Fail(
                  {kCloseInvalidPayload, base::Error::New("websocket: invalid close reason")}));
            }
          }
          // Answer with the same code, then end the connection: the server
          // closes the transport first.
          (void)WriteFrame(kOpClose, ClosePayload(code, ""), false,
                           base::Clock::now() + kFailWriteTimeout);
          conn->Close();
          // Later calls of ReadMessage return this same CloseError, and the signal lets a waiting
          // Close finish.
          read_err = base::Error(std::make_shared<CloseError>(code, text));
          peer_closed.notify();
          return base::Fail(read_err);
        }
        case kOpText:
        case kOpBinary:
          // A new text or binary frame may not start before the last message had its final frame.
          if (type != 0) {
            return base::Fail(
                Fail({kCloseProtocolError,
                      base::Error::New("websocket: data frame inside a fragmented message")}));
          }
          type = f.opcode;
          compressed = f.rsv1;
          if (compressed) {
            // Every message starts a fresh window: no context takeover.
            inflater.reset(15);
            inflate_ended = false;
          }
          break;
        case kOpContinuation:
          if (type == 0) {
            return base::Fail(
                Fail({kCloseProtocolError,
                      base::Error::New("websocket: continuation frame without a message")}));
          }
          break;
      }
      if (compressed) {
        // Counts compressed bytes over all frames of the message, for the bound passed to
        // ReadFrame.
        wire_read += static_cast<int64_t>(f.payload.size());
        if (auto failure = InflateInto(f.payload, limit, &msg.data)) {
          return base::Fail(Fail(*failure));
        }
        if (f.fin) {
          // The end of a message compressed with a sync flush, which the
          // sender leaves out.
          if (auto failure = InflateInto(std::string_view("\0\0\xff\xff", 4), limit, &msg.data)) {
            return base::Fail(Fail(*failure));
          }
        }
      } else {
        if (msg.data.empty()) {
          msg.data = std::move(f.payload);  // an unfragmented message is not copied again
        } else {
          msg.data += f.payload;
        }
        if (limit > 0 && static_cast<int64_t>(msg.data.size()) > limit) {
          return base::Fail(Fail({kCloseMessageTooBig, ErrReadLimit()}));
        }
      }
      if (f.fin) break;
    }
    msg.type = type == kOpText ? MessageType::kText : MessageType::kBinary;
    // Checked once the message is whole, since a character may be split between two fragments.
    if (msg.type == MessageType::kText && !ValidUTF8(msg.data)) {
      return base::Fail(Fail(
          {kCloseInvalidPayload, base::Error::New("websocket: invalid UTF-8 in text message")}));
    }
    return msg;
  }

  // Wakes the thread but does not wait for it; the join is left to the destructor.
  void StopKeepAlive() { stop->notify(); }
};

WebSocket::WebSocket(std::unique_ptr<Conn> conn, bool compression, int compression_level,
                     int64_t read_limit, std::string subprotocol, int window_bits,
                     bool client_side)
    : impl_(std::make_unique<Impl>(std::move(conn), compression, compression_level, read_limit,
                                   std::move(subprotocol))) {
  impl_->client_side = client_side;
  // Sizes outside 9 to 15 fall back to the full window.
  if (window_bits < 9 || window_bits > 15) window_bits = 15;
  if (impl_->compress) {
    impl_->deflater.reset(impl_->level, window_bits, 8, zlib::Strategy::normal);
  }
}

WebSocket::~WebSocket() {
  // The order matters: no new callback, then the stop signal, then the close, which can free a
  // ping stuck in a write, and last the join. The thread uses this object, so it must have ended
  // before impl_ goes.
  if (impl_->unregister_ctx) impl_->unregister_ctx();
  impl_->StopKeepAlive();
  impl_->conn->Close();
  std::thread t;
  {
    std::lock_guard lock(impl_->keepalive_mu);
    // Moved out so that the join does not hold keepalive_mu.
    t = std::move(impl_->keepalive);
  }
  if (t.joinable()) t.join();
}

base::Result<Message> WebSocket::ReadMessage() {
  std::lock_guard lock(impl_->read_mu);
  // Lets Close see that it was called from a handler on this very thread, where it could not take
  // read_mu.
  impl_->reader = std::this_thread::get_id();
  auto msg = impl_->ReadMessageLocked();
  impl_->reader = std::thread::id();
  return msg;
}

base::Error WebSocket::WriteMessage(MessageType type, std::string_view data) {
  int op = type == MessageType::kText ? kOpText : kOpBinary;
  // Compression needs the handshake's consent and SetWriteCompression(true), which is off at
  // first. An empty message goes out plain.
  if (impl_->compress && impl_->write_compress.load() && !data.empty()) {
    // The deflater is used under the write lock.
    std::lock_guard<std::timed_mutex> lock(impl_->write_mu);
    if (impl_->close_sent) return ErrCloseSent();
    auto packed = impl_->Deflate(data);
    if (!packed) return packed.error();
    // write_mu is already held and is not recursive, so WriteFrame would wait for itself here.
    return impl_->WriteFrameLocked(op, *packed, true, std::nullopt);
  }
  return impl_->WriteFrame(op, data, false, std::nullopt);
}

base::Error WebSocket::Ping(std::string_view payload, std::chrono::nanoseconds timeout) {
  // The protocol's limit for control frames, checked here because the write path would encode a
  // longer one without complaint.
  if (payload.size() > 125) return base::Error::New("websocket: control frame payload too long");
  return impl_->WriteFrame(
      kOpPing, payload, false,
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout));
}

base::Error WebSocket::Pong(std::string_view payload, std::chrono::nanoseconds timeout) {
  if (payload.size() > 125) return base::Error::New("websocket: control frame payload too long");
  return impl_->WriteFrame(
      kOpPong, payload, false,
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout));
}

base::Error WebSocket::Close(int code, std::string_view reason, std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  s.StopKeepAlive();
  // One deadline covers the wait for the lock, the write and the wait for the peer's answer.
  auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
  base::Error err = s.WriteFrame(kOpClose, Impl::ClosePayload(code, reason), false, deadline);
  if (base::Is(err, ErrCloseSent())) err = {};
  if (s.reader.load() == std::this_thread::get_id()) {
    // Called from a handler inside ReadMessage: that read goes on and takes
    // the peer's answer.
    return err;
  }
  if (!err) {
    // If the lock is taken, another thread is reading and will see the peer's close itself.
    // Waiting for the lock could take as long as that read.
    std::unique_lock lock(s.read_mu, std::try_to_lock);
    if (lock.owns_lock()) {
      // Nobody else reads: wait for the peer's close here.
      s.conn->SetReadDeadline(deadline);
      // Messages that arrive before the peer's close are dropped. The loop ends with its close
      // frame, a failure or the deadline.
      while (!s.read_err) {
        auto msg = s.ReadMessageLocked();
        if (!msg) break;
      }
    } else {
      s.peer_closed.wait_until(deadline);
    }
  }
  s.conn->Close();
  return err;
}

// Ends the transport without a close frame and without waiting for the peer.
void WebSocket::CloseNow() {
  impl_->StopKeepAlive();
  impl_->conn->Close();
}

void WebSocket::SetPongHandler(std::function<void(std::string_view)> f) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->pong_handler = std::move(f);
}

void WebSocket::SetReadLimit(int64_t limit) { impl_->read_limit.store(limit); }

base::Error WebSocket::SetReadDeadline(base::Clock::time_point t) {
  return impl_->conn->SetReadDeadline(t);
}

base::Error WebSocket::SetWriteDeadline(base::Clock::time_point t) {
  // Stored before it is applied, so that a control frame finishing from now on restores this
  // deadline.
  impl_->write_deadline_ns.store(t == base::Clock::time_point{} ? 0 : base::UnixNanos(t));
  return impl_->conn->SetWriteDeadline(t);
}

void WebSocket::StartKeepAlive(std::chrono::nanoseconds interval,
                               std::chrono::nanoseconds write_timeout) {
  if (interval.count() <= 0) return;
  std::lock_guard lock(impl_->keepalive_mu);
  // A second start changes nothing, even after the thread has ended, because it stays joinable
  // until it is joined.
  if (impl_->keepalive.joinable()) return;
  impl_->keepalive = std::thread([this, interval, write_timeout, stop = impl_->stop] {
    // A wait that times out means another interval has passed and a ping is due; a notified stop
    // ends the loop. The first ping comes after one full interval, and no pong is awaited.
    while (!stop->wait_for(interval)) {
      if (Ping("", write_timeout)) return;
    }
  });
}

void WebSocket::CloseWhenDone(const base::Context& ctx) {
  // The callback holds these two and not this, so it stays valid if it runs while the WebSocket is
  // being destroyed.
  std::shared_ptr<Conn> conn = impl_->conn;
  std::shared_ptr<base::Signal> stop = impl_->stop;
  // Just one context is watched: a second call replaces the first.
  if (impl_->unregister_ctx) impl_->unregister_ctx();
  impl_->unregister_ctx = base::AfterFunc(ctx, [conn, stop] {
    stop->notify();
    conn->Close();
  });
}

bool WebSocket::compression() const { return impl_->compress; }

// Has no effect unless the handshake agreed on compression.
void WebSocket::SetWriteCompression(bool on) { impl_->write_compress.store(on); }
const std::string& WebSocket::subprotocol() const { return impl_->subprotocol; }
Conn& WebSocket::conn() { return *impl_->conn; }

// ---- The opening handshake -------------------------------------------------

bool IsWebSocketUpgrade(const Request& r) {
  return HasToken(r.header, "Connection", "upgrade") && HasToken(r.header, "Upgrade", "websocket");
}

base::Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r,
                                                 const UpgradeOptions& options) {
  // Answers with an ordinary HTTP error, so it can be used only as long as the ResponseWriter
  // still has the connection.
  auto refuse = [&](int status, std::string why) {
    w.header().Set("Sec-Websocket-Version", "13");
    Error(w, StatusText(status), status);
    return base::Fail(base::Error::New(std::move(why)));
  };
  if (!HasToken(r.header, "Connection", "upgrade")) {
    return refuse(400,
                  "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                  "found in 'Connection' header");
  }
  if (!HasToken(r.header, "Upgrade", "websocket")) {
    return refuse(400,
                  "websocket: the client is not using the websocket protocol: 'websocket' token "
                  "not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    return refuse(405,
                  "websocket: the client is not using the websocket protocol: request method is "
                  "not GET");
  }
  if (!HasToken(r.header, "Sec-Websocket-Version", "13")) {
    return refuse(400,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // A check_origin given by the caller replaces the same-host test altogether.
  bool origin_ok = options.check_origin ? options.check_origin(r) : SameOriginHost(r);
  if (!origin_ok) return refuse(403, "websocket: request origin not allowed");
  std::string key = std::string(base::Trim(r.header.Get("Sec-Websocket-Key"), " \t"));
  if (Base64DecodedLength(key) != 16) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                  "Base64 encoded value of 16-byte in length");
  }
  std::string protocol;
  if (!options.subprotocols.empty()) {
    // The server's order decides: with options b, a and a client offering "a, b" the choice is b.
    // Without a match the reply names no protocol, and the handshake still succeeds.
    for (const std::string& want : options.subprotocols) {
      if (HasToken(r.header, "Sec-Websocket-Protocol", want)) {
        protocol = want;
        break;
      }
    }
  }
  DeflateChoice deflate;
  if (options.enable_compression) deflate = NegotiateDeflate(r.header);

  // Done after all the checks, because from here on the connection is raw and a failure can no
  // longer be answered through w.
  auto conn = w.Hijack();
  if (!conn) {
    if (base::Is(conn.error(), ErrNotSupported())) {
      return refuse(500, "websocket: response does not implement Hijack");
    }
    return base::Fail(base::Wrap(conn.error(), "websocket"));
  }
  // Written by hand, since the ResponseWriter has given the connection up.
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n";
  if (!protocol.empty()) reply += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  if (deflate.accepted) reply += "Sec-WebSocket-Extensions: " + deflate.response + "\r\n";
  for (const auto& f : options.response_header.fields()) {
    for (const auto& v : f.values) reply += f.name + ": " + v + "\r\n";
  }
  reply += "\r\n";
  if (auto written = (*conn)->Write(reply); !written) {
    (*conn)->Close();
    return base::Fail(base::Wrap(written.error(), "websocket"));
  }
  return std::make_unique<WebSocket>(std::move(*conn), deflate.accepted, options.compression_level,
                                     options.read_limit, protocol, deflate.server_window_bits);
}

// ---- The client side ------------------------------------------------------------

std::string HandshakeError::message() const {
  return "websocket: bad handshake (status " + std::to_string(status_) + ")";
}

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, Client& client,
                                                       std::string_view url,
                                                       const DialOptions& options) {
  std::string target(url);
  if (target.starts_with("ws://")) target = "http://" + target.substr(5);
  if (target.starts_with("wss://")) target = "https://" + target.substr(6);
  // New for each call, so a matching Sec-WebSocket-Accept shows that the reply was made for this
  // request and is not a stored one.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::Fail("websocket: no random key");
  const std::string key =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));

  // The request's context stays with the open connection (its end closes
  // the connection); the handshake's own limit only cancels it until the
  // reply is there.
  auto [conn_ctx, end_conn] = base::WithCancel(ctx);
  auto [timer, stop_timer] = base::WithTimeout(base::Context::Background(),
                                               options.handshake_timeout);
  auto unwatch = base::AfterFunc(timer, end_conn);
  // Takes down the watch, the timer and the connection's context together, so that no failed dial
  // leaves one behind.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<WebSocket>> {
    unwatch();
    stop_timer();
    end_conn();
    return base::Fail(std::move(err));
  };
  auto req = NewRequest(conn_ctx, "GET", target);
  if (!req) return fail(req.error());
  for (const Header::Field& f : options.header.fields()) {
    for (const std::string& value : f.values) req->header.Add(f.name, value);
  }
  // Set after the caller's fields were added, so the handshake's own values replace any the caller
  // gave.
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "websocket");
  req->header.Set("Sec-WebSocket-Version", "13");
  req->header.Set("Sec-WebSocket-Key", key);
  auto resp = client.Do(std::move(*req));
  if (!resp) return fail(resp.error());
  if (resp->status != 101 ||
      !base::AsciiEqualFold(resp->header.Get("Upgrade"), "websocket") ||
      resp->header.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    // Status and header are taken out before the body is closed, so the caller can see from the
    // HandshakeError why the server refused.
    int status = resp->status;
    Header header = resp->header;
    if (resp->body) resp->body->Close();
    return fail(base::Error(std::make_shared<HandshakeError>(status, std::move(header))));
  }
  // False if the timer had already fired. The context that holds the connection is then cancelled,
  // so even a good reply is of no use and the dial fails with the deadline.
  const bool in_time = unwatch();
  stop_timer();
  if (!in_time) {
    if (resp->body) resp->body->Close();
    end_conn();
    return base::Fail(base::ErrDeadlineExceeded());
  }
  auto conn = UpgradedConn(std::move(resp->body));
  if (!conn) return base::Fail(conn.error());
  // No compression was negotiated here, so ReadFrame refuses compressed frames. The last argument
  // makes this the client's side, whose frames are masked. end_conn is not called, as that would
  // close the new connection.
  return std::make_unique<WebSocket>(std::move(*conn), false, 1, options.read_limit, "", 15, true);
}

}  // namespace tolv::web
