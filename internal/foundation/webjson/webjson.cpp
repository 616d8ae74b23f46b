/*
 * Turns an HTTP request body into the text of one JSON value, and answers the request itself
 * whenever that cannot be done. ReadJSONBody checks the content type, gathers the body under a
 * byte limit and asks ScanFirstValue, a state machine, where the first value ends. The caller
 * decodes that text first and only then acts on whether more data followed. Read and decode
 * failures become 400 replies whose text JSONRequestError picks from the kind of error. Replies go
 * the other way: encoded text gets a newline, its headers and one write, while an encoding failure
 * is logged and answered with 500.
 */
#include "internal/foundation/webjson/webjson.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/eventlog/store.h"

namespace tolv::webjson {
namespace {

constexpr std::string_view kBadRequest = "请求格式无效";
constexpr std::string_view kOneValue = "请求格式无效：请求体只能包含一个 JSON 值";
constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds ASCII upper case to lower, so 'A' to 'F' pass the same range check as 'a'
// to 'f'.
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Where the first JSON value of a body ends, found the way a streaming reader
// finds it: a top-level object or array ends at its closing bracket; any
// other top-level value needs the byte after it (or the end of the body) to
// know that it has ended.
struct Frame {
  enum class Status { kComplete, kIncomplete, kSyntax };
  Status status = Status::kIncomplete;
  size_t end = 0;     // kComplete: the offset just after the value
  size_t offset = 0;  // kSyntax: the offending byte
  std::string detail;
};

Frame Complete(size_t end) {
  Frame f;
  f.status = Frame::Status::kComplete;
  f.end = end;
  return f;
}

// The detail text does not reach the client: JSONRequestError chooses its wording by the error's
// type, not by this string.
Frame Syntax(size_t offset, char c, std::string_view context) {
  Frame f;
  f.status = Frame::Status::kSyntax;
  f.offset = offset;
  f.detail = "invalid character " + base::Quote(std::string(1, c)) + " " + std::string(context);
  return f;
}

// Keeps the open brackets in stack and the position within a token in st. at_eof tells whether s
// is the whole body, which decides if a bare scalar touching the end of s is finished. For "[1,2]
// x" the bracket at offset 4 ends the value and 5 is returned without looking at the x. Bytes of
// 0x20 and above inside strings are passed over without a check for valid UTF-8.
Frame ScanFirstValue(std::string_view s, bool at_eof) {
  enum class State {
    kValue,            // a value must begin
    kValueOrArrayEnd,  // just after '['
    kKeyOrObjectEnd,   // just after '{'
    kKey,              // after ',' in an object
    kColon,            // after a key
    kAfterValue,       // after a value inside a container
    kString,           // inside a string
    kStringEscape,     // after '\'
    kStringUnicode,    // inside \uXXXX
    kNumberMinus,      // after '-'
    kNumberZero,       // after a leading 0
    kNumberInt,        // in the integer digits
    kNumberDot,        // after '.'
    kNumberFrac,       // in the fraction digits
    kNumberE,          // after 'e'
    kNumberESign,      // after the exponent's sign
    kNumberExp,        // in the exponent digits
    kLiteral,          // inside true, false or null
  };
  std::vector<char> stack;  // '{' or '['
  State st = State::kValue;
  // Keys and string values share the same states, so the closing quote needs this to know whether
  // a colon must follow.
  bool string_is_key = false;
  int hex_left = 0;
  std::string_view literal;
  size_t literal_pos = 0;
  bool top_scalar_done = false;  // a top-level scalar ended; the next byte ends it

  // Closes the innermost container; true when that ends the top-level value.
  auto close_container = [&]() {
    stack.pop_back();
    st = State::kAfterValue;
    return stack.empty();
  };
  // Ends a scalar. Unlike a closing bracket it cannot report completion at once at the top level;
  // the next byte, or the end of the body, does that.
  auto end_value = [&]() {
    if (stack.empty()) {
      top_scalar_done = true;
    } else {
      st = State::kAfterValue;
    }
  };

  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Comes before the switch so that the byte after a finished scalar is not judged: for "abc"x,
    // quotes included, the result is offset 5 and the x is left for the caller to find.
    if (top_scalar_done) return Complete(i);
    switch (st) {
      // A ']' is accepted only directly after '['. A comma leads to plain kValue instead, so "[]"
      // passes while "[1,]" fails at offset 3.
      case State::kValue:
      case State::kValueOrArrayEnd:
        if (IsSpace(c)) break;
        if (st == State::kValueOrArrayEnd && c == ']') {
          if (close_container()) return Complete(i + 1);
          break;
        }
        if (c == '{' || c == '[') {
          // The size is taken before the push, so 10000 open containers are accepted and the next
          // opening bracket is refused. The Syntax status sends it down the same reply path as
          // malformed text.
          if (static_cast<int>(stack.size()) >= kMaxDepth) {
            Frame f = Syntax(i, c, "");
            f.detail = "exceeded max depth";
            return f;
          }
          stack.push_back(c);
          st = c == '{' ? State::kKeyOrObjectEnd : State::kValueOrArrayEnd;
        } else if (c == '"') {
          string_is_key = false;
          st = State::kString;
        } else if (c == '-') {
          st = State::kNumberMinus;
        } else if (c == '0') {
          st = State::kNumberZero;
        } else if (c >= '1' && c <= '9') {
          st = State::kNumberInt;
        } else if (c == 't' || c == 'f' || c == 'n') {
          literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
          // The first letter has chosen the word and is already matched, so comparison goes on
          // from index 1.
          literal_pos = 1;
          st = State::kLiteral;
        } else {
          return Syntax(i, c, "looking for beginning of value");
        }
        break;
      // As with arrays, '}' is accepted only directly after '{', which makes the trailing comma in
      // {"a":1,} an error at offset 7.
      case State::kKeyOrObjectEnd:
      case State::kKey:
        if (IsSpace(c)) break;
        if (st == State::kKeyOrObjectEnd && c == '}') {
          if (close_container()) return Complete(i + 1);
          break;
        }
        if (c != '"') return Syntax(i, c, "looking for beginning of object key string");
        string_is_key = true;
        st = State::kString;
        break;
      case State::kColon:
        if (IsSpace(c)) break;
        if (c != ':') return Syntax(i, c, "after object key");
        st = State::kValue;
        break;
      case State::kAfterValue:
        if (IsSpace(c)) break;
        // The stack is not empty here: end_value enters this state only inside a container, and
        // closing the outermost one returns at once.
        if (stack.back() == '{') {
          if (c == ',') {
            st = State::kKey;
            break;
          }
          if (c != '}') return Syntax(i, c, "after object key:value pair");
        } else {
          if (c == ',') {
            st = State::kValue;
            break;
          }
          if (c != ']') return Syntax(i, c, "after array element");
        }
        if (close_container()) return Complete(i + 1);
        break;
      case State::kString:
        if (c == '"') {
          if (string_is_key) {
            st = State::kColon;
          } else {
            end_value();
          }
        } else if (c == '\\') {
          st = State::kStringEscape;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          return Syntax(i, c, "in string literal");
        }
        break;
      case State::kStringEscape:
        if (c == 'u') {
          hex_left = 4;
          st = State::kStringUnicode;
        } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                   c == 'r' || c == 't') {
          st = State::kString;
        } else {
          return Syntax(i, c, "in string escape code");
        }
        break;
      case State::kStringUnicode:
        if (!IsHex(c)) return Syntax(i, c, "in \\u hexadecimal character escape");
        if (--hex_left == 0) st = State::kString;
        break;
      case State::kNumberMinus:
        if (c == '0') {
          st = State::kNumberZero;
        } else if (c >= '1' && c <= '9') {
          st = State::kNumberInt;
        } else {
          return Syntax(i, c, "in numeric literal");
        }
        break;
      case State::kNumberZero:
      case State::kNumberInt:
      case State::kNumberFrac:
      case State::kNumberExp:
        // More digits may follow in every one of these states except after a leading 0. "01"
        // therefore ends its number after the 0: at the top level the 1 counts as trailing data,
        // inside an array it is an error.
        if (IsDigit(c) && st != State::kNumberZero) break;
        if (c == '.' && (st == State::kNumberZero || st == State::kNumberInt)) {
          st = State::kNumberDot;
          break;
        }
        if ((c == 'e' || c == 'E') && st != State::kNumberExp) {
          st = State::kNumberE;
          break;
        }
        // The number ended before this byte, which the next state reads.
        end_value();
        // A number state follows at least one earlier byte, so i is at least 1 and cannot wrap.
        // The loop's own increment brings it back to the same byte.
        --i;
        break;
      case State::kNumberDot:
        // JSON wants a digit on both sides of the point, so "1.x" is a syntax error and not the
        // number 1 followed by something else.
        if (!IsDigit(c)) return Syntax(i, c, "after decimal point in numeric literal");
        st = State::kNumberFrac;
        break;
      case State::kNumberE:
        if (c == '+' || c == '-') {
          st = State::kNumberESign;
          break;
        }
        [[fallthrough]];
      case State::kNumberESign:
        if (!IsDigit(c)) return Syntax(i, c, "in exponent of numeric literal");
        st = State::kNumberExp;
        break;
      case State::kLiteral:
        if (c != literal[literal_pos]) return Syntax(i, c, "in literal");
        if (++literal_pos == literal.size()) end_value();
        break;
    }
  }
  // Out of bytes. Unless the body has ended, more may follow and the value
  // has not ended yet.
  if (!at_eof) return Frame{};
  // Only these states hold a whole number. "-", "1." and "1e+" stop in others and stay incomplete
  // even at the end of the body.
  const bool number_can_end = st == State::kNumberZero || st == State::kNumberInt ||
                              st == State::kNumberFrac || st == State::kNumberExp;
  // An empty stack is required as well: "[1" ends in a number state but its array is still open.
  if (top_scalar_done || (stack.empty() && number_can_end)) return Complete(s.size());
  return Frame{};
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

base::Error SyntaxError(const Frame& f) {
  return base::Error(
      std::make_shared<json::DecodeError>(json::DecodeError::Type::Syntax, "", json::Kind::Other,
                                          static_cast<int64_t>(f.offset), 0, f.detail));
}

}  // namespace

namespace detail {

// The bytes read are scanned even when reading stopped early, because a value that closed before
// the limit can still be decoded, and a syntax error already seen outranks the reason for
// stopping.
bool ReadJSONBody(web::ResponseWriter& w, const web::Request& r, int64_t limit, std::string& value,
                  bool& more) {
  // A case-sensitive prefix test, so parameters such as "; charset=utf-8" are let through.
  if (!r.header.Get("Content-Type").starts_with("application/json")) {
    web::Error(w, "需要 JSON 请求", 415);
    return false;
  }
  web::MaxBytesBody body(r.body, limit, &w);
  std::string data;
  base::Error stopped;  // why reading stopped before the end of the body
  char buf[16384];
  for (;;) {
    auto got = body.Read(buf, sizeof buf);
    if (!got) {
      stopped = got.error();
      break;
    }
    // A read of zero bytes is the normal end of the body and leaves stopped empty.
    if (*got == 0) break;
    data.append(buf, *got);
  }

  Frame frame = ScanFirstValue(data, !stopped);
  switch (frame.status) {
    case Frame::Status::kSyntax:
      AnswerDecodeError(w, SyntaxError(frame));
      return false;
    case Frame::Status::kIncomplete:
      if (stopped) {
        AnswerDecodeError(w, stopped);
      } else {
        // Both errors get the same text from JSONRequestError; they keep a blank body apart from a
        // value that breaks off.
        AnswerDecodeError(w, OnlySpace(data) ? base::ErrEOF() : base::ErrUnexpectedEOF());
      }
      return false;
    case Frame::Status::kComplete:
      break;
  }
  // Leading white space stays in value, since the scan's offsets count from the start of the body.
  value = data.substr(0, frame.end);
  // An early stop counts as more data, because the unread rest cannot be known to be blank: "{}"
  // followed by 70000 spaces under the default limit is refused this way.
  more = stopped || !OnlySpace(std::string_view(data).substr(frame.end));
  return true;
}

void AnswerDecodeError(web::ResponseWriter& w, const base::Error& err) {
  web::Error(w, JSONRequestError(err), 400);
}

void AnswerTrailingValue(web::ResponseWriter& w) { web::Error(w, kOneValue, 400); }

// The error branch comes before any header is set, so that web::Error describes its own plain-text
// reply.
void WriteJSONReply(web::ResponseWriter& w, base::Result<std::string> encoded) {
  if (!encoded) {
    eventlog::Log("error", "api", "encode reply: " + encoded.error().message());
    web::Error(w, "响应编码失败", 500);
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  // Added before the length is taken, so that Content-Length covers it: {"ok":true} is 11 bytes
  // and is sent as 12.
  encoded->push_back('\n');
  // The whole body is known: its length lets the server send it in one
  // piece instead of chunks.
  w.header().Set("Content-Length", std::to_string(encoded->size()));
  (void)w.Write(*encoded);
}

// Both outcomes wipe encoded; a failure may have left part of the secret in it. SecretJSONReply
// reserves one byte beyond its capacity, so the newline does not move the buffer as long as the
// encoding kept to that bound.
void WriteSecretJSONReply(web::ResponseWriter& w, std::string& encoded, const base::Error& err) {
  if (err) {
    crypto::Wipe(encoded);
    WriteJSONReply(w, base::Fail(err));
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  encoded.push_back('\n');
  w.header().Set("Content-Length", std::to_string(encoded.size()));
  (void)w.Write(encoded);
  crypto::Wipe(encoded);
}

}  // namespace detail

bool ReadSecretJSONWith(web::ResponseWriter& w, const web::Request& r,
                        const std::function<base::Error(std::string_view)>& decode,
                        int64_t limit) {
  std::string value;
  bool more = false;
  if (!detail::ReadJSONBody(w, r, limit, value, more)) return false;
  // decode gets a view into value, which is wiped right after, so it must copy whatever it wants
  // to keep. Wiping before err is examined covers success and failure alike.
  base::Error err = decode(value);
  crypto::Wipe(value);
  if (err) {
    detail::AnswerDecodeError(w, err);
    return false;
  }
  // Checked after decoding, so an error in the first value is reported ahead of trailing data. The
  // caller's target may already be filled although false is returned.
  if (more) {
    detail::AnswerTrailingValue(w);
    return false;
  }
  return true;
}

std::string NotBuiltText(std::string_view feature) {
  std::string out = "此版本尚未提供该功能：";
  out += feature;
  return out;
}

void NotBuilt(web::ResponseWriter& w, std::string_view feature) {
  web::Error(w, NotBuiltText(feature), 501);
}

void RequestError(web::ResponseWriter& w, const base::Error& err) {
  // Takes off one layer only. An error without a single wrapped cause is logged with
  // "cause=<nil>".
  base::Error cause = base::Unwrap(err);
  std::string line = err ? err.message() : std::string("<nil>");
  line += "; cause=";
  line += cause ? cause.message() : std::string("<nil>");
  eventlog::Log("error", "api", line);
  web::Error(w, err.message(), 400);
}

// Goes from the specific to the general. Size errors come first, then wrong types, broken syntax
// and unknown fields; whatever is left gets the bare kBadRequest text, so that no internal message
// leaks into the reply.
std::string JSONRequestError(const base::Error& err) {
  std::string out(kBadRequest);
  if (const auto* mb = base::As<web::MaxBytesError>(err)) {
    out += "：请求体超过 " + std::to_string(mb->limit()) + " 字节";
    return out;
  }
  const auto* de = base::As<json::DecodeError>(err);
  using Type = json::DecodeError::Type;
  if (de != nullptr && de->type() == Type::TooLarge) {
    out += "：请求体超过 " + std::to_string(de->limit()) + " 字节";
    return out;
  }
  if (de != nullptr && de->type() == Type::WrongType) {
    // An empty field name means that the top-level value itself has the wrong type, so the text
    // speaks of the body instead of a field.
    if (!de->field().empty()) {
      out += "：字段 " + QuoteJSONField(de->field()) + " 应为";
      out += JSONKindName(de->expected());
    } else {
      out += "：请求体应为 JSON ";
      out += JSONKindName(de->expected());
    }
    return out;
  }
  if ((de != nullptr && (de->type() == Type::Syntax || de->type() == Type::UnexpectedEnd)) ||
      base::Is(err, base::ErrEOF()) || base::Is(err, base::ErrUnexpectedEOF())) {
    return out + "：不是完整的 JSON";
  }
  if (de != nullptr && de->type() == Type::UnknownField) {
    return out + "：不支持字段 " + QuoteJSONField(de->field());
  }
  return out;
}

// Counts first and cuts only when needed, so a name of up to 64 characters is quoted from its
// original bytes and an invalid byte in it shows as an escape such as \xff.
std::string QuoteJSONField(std::string_view name) {
  constexpr size_t kMaxRunes = 64;
  size_t runes = 0;
  for (size_t i = 0; i < name.size(); ++runes) {
    size_t len = 1;
    base::DecodeRune(name, i, &len);
    i += len;
  }
  if (runes <= kMaxRunes) return base::Quote(name);
  // Cut at 64 characters; a byte that is not UTF-8 counts as one and becomes
  // U+FFFD.
  std::string cut;
  size_t i = 0;
  // The count above proved that more than 64 characters exist, so i stays inside name for the
  // whole loop.
  for (size_t n = 0; n < kMaxRunes; ++n) {
    size_t len = 1;
    int32_t r = base::DecodeRune(name, i, &len);
    base::AppendRune(cut, r < 0 ? U'\uFFFD' : static_cast<char32_t>(r));
    i += len;
  }
  cut += "…";
  return base::Quote(cut);
}

std::string_view JSONKindName(json::Kind kind) {
  switch (kind) {
    case json::Kind::Bool:
      return "布尔值";
    case json::Kind::Number:
      return "数字";
    case json::Kind::String:
      return "字符串";
    case json::Kind::Array:
      return "数组";
    case json::Kind::Object:
      return "对象";
    case json::Kind::Other:
      break;
  }
  // Reached through Other, and also by a value outside the enumerators.
  return "其他类型";
}

}  // namespace tolv::webjson
