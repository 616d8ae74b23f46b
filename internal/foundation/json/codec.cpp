// The writing half of the record codec, Base64 and the error texts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"

namespace tolv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string literal does not copy as they are: ASCII that is
// escaped, and every byte from 0x80 on (checked as UTF-8).
struct EscapeTable {
  bool esc[256];
  constexpr EscapeTable() : esc() {
    for (int c = 0; c < 0x20; ++c) esc[c] = true;
    for (int c = 0x80; c < 0x100; ++c) esc[c] = true;
    esc[static_cast<int>('"')] = true;
    esc[static_cast<int>('\\')] = true;
    esc[static_cast<int>('<')] = true;
    esc[static_cast<int>('>')] = true;
    esc[static_cast<int>('&')] = true;
  }
};
constexpr EscapeTable kEscape;

// True when one of the eight bytes at p is a control byte, '"', '\\', '<',
// '>', '&' or not ASCII.
inline bool NeedsAttention(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t hit = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | zero_byte(w ^ (kOnes * '"')) |
                 zero_byte(w ^ (kOnes * '\\')) | zero_byte(w ^ (kOnes * '<')) |
                 zero_byte(w ^ (kOnes * '>')) | zero_byte(w ^ (kOnes * '&'));
  return hit != 0;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character; -1 for every other byte.
constexpr std::array<int8_t, 256> kB64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}();

std::string KindName(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Other:
      break;
  }
  return "value";
}

}  // namespace

// ---- Errors -----------------------------------------------------------------

DecodeError::DecodeError(Type type, std::string field, Kind expected, int64_t offset, int64_t limit,
                         std::string detail)
    : type_(type),
      field_(std::move(field)),
      expected_(expected),
      offset_(offset),
      limit_(limit),
      detail_(std::move(detail)) {}

std::string DecodeError::message() const {
  switch (type_) {
    case Type::Syntax:
    case Type::TrailingData:
      return detail_;
    case Type::UnexpectedEnd:
      return "unexpected end of JSON input";
    case Type::WrongType: {
      // detail_ is "<what was found>\n<target type name>".
      auto nl = detail_.find('\n');
      std::string found = detail_.substr(0, nl);
      std::string type = nl == std::string::npos ? KindName(expected_) : detail_.substr(nl + 1);
      if (field_.empty()) return "json: cannot unmarshal " + found + " into value of type " + type;
      return "json: cannot unmarshal " + found + " into field " + field_ + " of type " + type;
    }
    case Type::UnknownField:
      return "json: unknown field " + base::Quote(field_);
    case Type::TooLarge:
      return "json: input is larger than the limit of " + std::to_string(limit_) + " bytes";
    case Type::InvalidValue:
      if (field_.empty()) return "json: " + detail_;
      return "json: field " + field_ + ": " + detail_;
  }
  return "json: invalid input";
}

// ---- Strings ----------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  const char* d = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i + 8 <= n && !NeedsAttention(d + i)) i += 8;
  while (i < n && !kEscape.esc[static_cast<unsigned char>(d[i])]) ++i;
  if (i == n) {
    // Nothing to escape: one write for the whole literal.
    // (The length handed to the callback may exceed the one asked for when
    // the buffer grows, so the size is computed here.)
    size_t old = out.size();
    size_t want = old + n + 2;
    out.resize_and_overwrite(want, [&](char* p, size_t) {
      p[old] = '"';
      std::memcpy(p + old + 1, d, n);
      p[want - 1] = '"';
      return want;
    });
    return;
  }
  out += '"';
  size_t start = 0;
  while (i < n) {
    // Eight bytes at a time while none of them needs attention.
    while (i + 8 <= n && !NeedsAttention(d + i)) i += 8;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(d[i]);
    if (!kEscape.esc[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(d + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default:
          out.append("\\u00", 4);
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len = 0;
    int32_t r = base::DecodeRune(s, i, &len);
    if (r < 0) {
      out.append(d + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(d + start, i - start);
      out.append("\\u202", 5);
      out += kHex[r & 0xF];
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(d + start, n - start);
  out += '"';
}

// ---- Base64 -------------------------------------------------------------------

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out.append("==", 2);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<Bytes> Base64Decode(std::string_view s) {
  // At most three bytes per four characters, plus the two of a padded end.
  Bytes out(s.size() / 4 * 3 + 3);
  size_t n = 0;
  auto bad = [](size_t at) {
    return base::Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  auto at = [&](size_t k) { return kB64Values[static_cast<unsigned char>(s[k])]; };
  // Line breaks are ignored; everything else must be alphabet or final padding.
  uint32_t acc = 0;
  int have = 0;  // characters in the current quantum
  size_t i = 0;
  while (i < s.size()) {
    // Whole quanta of four alphabet characters, the usual case, at once.
    if (have == 0 && i + 4 <= s.size()) {
      int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
      if ((a | b | c | d) >= 0) {
        uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                     static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        out[n++] = static_cast<uint8_t>(v >> 16);
        out[n++] = static_cast<uint8_t>(v >> 8);
        out[n++] = static_cast<uint8_t>(v);
        i += 4;
        continue;
      }
    }
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '\r' || ch == '\n') {
      ++i;
      continue;
    }
    if (ch == '=') break;
    int v = at(i);
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out[n++] = static_cast<uint8_t>(acc >> 16);
      out[n++] = static_cast<uint8_t>(acc >> 8);
      out[n++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
    ++i;
  }
  if (i == s.size()) {
    if (have != 0) return bad(s.size());
    out.resize(n);
    return out;
  }
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  size_t pad_at = i;
  int need = have == 2 ? 2 : have == 3 ? 1 : 0;
  if (need == 0) return bad(pad_at);
  int got = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || got == need) return bad(i);
    ++got;
  }
  if (got != need) return bad(s.size());
  if (have == 2) {
    out[n++] = static_cast<uint8_t>(acc >> 4);
  } else {
    out[n++] = static_cast<uint8_t>(acc >> 10);
    out[n++] = static_cast<uint8_t>(acc >> 2);
  }
  out.resize(n);
  return out;
}

// ---- Writer -----------------------------------------------------------------

namespace detail {

void Out::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, r.ptr);
}

void Out::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, r.ptr);
}

void Out::Float(double v, bool single) {
  if (std::isnan(v) || std::isinf(v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "json: unsupported value: %s",
                  std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    Fail(base::Error::New(buf));
    Null();
    return;
  }
  double a = std::fabs(v);
  bool exp;
  if (single) {
    auto f = static_cast<float>(a);
    exp = f != 0 && (f < 1e-6f || f >= 1e21f);
  } else {
    exp = a != 0 && (a < 1e-6 || a >= 1e21);
  }
  // The shortest digits that read back to the value, in scientific form.
  char sci[64];
  std::to_chars_result r =
      single ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(v),
                             std::chars_format::scientific)
             : std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<size_t>(r.ptr - sci));
  if (exp) {
    // "1e-07" is written "1e-7"; positive exponents keep two digits.
    size_t e = t.find('e');
    s_.append(t.substr(0, e + 2));
    std::string_view digits = t.substr(e + 2);
    if (t[e + 1] == '-' && digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
    s_.append(digits);
    return;
  }
  // Fixed form built from the same digits: no rounding of its own.
  bool neg = t[0] == '-';
  if (neg) t.remove_prefix(1);
  size_t e = t.find('e');
  int exp10 = 0;
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp10);
  char digits[32];
  size_t nd = 0;
  for (size_t i = 0; i < e; ++i)
    if (t[i] != '.') digits[nd++] = t[i];
  if (neg) s_ += '-';
  if (exp10 < 0) {
    s_.append("0.", 2);
    s_.append(static_cast<size_t>(-exp10 - 1), '0');
    s_.append(digits, nd);
  } else if (static_cast<size_t>(exp10) + 1 >= nd) {
    s_.append(digits, nd);
    s_.append(static_cast<size_t>(exp10) + 1 - nd, '0');
  } else {
    s_.append(digits, static_cast<size_t>(exp10) + 1);
    s_ += '.';
    s_.append(digits + exp10 + 1, nd - static_cast<size_t>(exp10) - 1);
  }
}

void Out::Binary(const uint8_t* data, size_t n) {
  s_ += '"';
  s_.append(Base64Encode(data, n));
  s_ += '"';
}

void Out::Raw(std::string_view text) {
  if (text.empty()) {
    Null();
    return;
  }
  Reader check(text, false);
  bool ok = check.SkipValue();
  if (base::Error e = check.Finish(ok)) {
    Fail(base::Wrap(e, "json: invalid raw value"));
    Null();
    return;
  }
  // Re-emit compacted, or laid out at the current depth when indenting.
  const char* d = text.data();
  size_t n = text.size();
  size_t i = 0;
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n) {
    char c = d[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '"': {
        s_ += '"';
        ++i;
        size_t start = i;
        while (true) {
          auto b = static_cast<unsigned char>(d[i]);
          if (b == '"') break;
          if (b == '\\') {
            i += 2;
            continue;
          }
          if (b == '<' || b == '>' || b == '&') {
            s_.append(d + start, i - start);
            s_.append("\\u00", 4);
            s_ += kHex[b >> 4];
            s_ += kHex[b & 0xF];
            start = ++i;
            continue;
          }
          if (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(d[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(d[i + 2]) & 0xFE) == 0xA8) {
            s_.append(d + start, i - start);
            s_.append("\\u202", 5);
            s_ += kHex[static_cast<unsigned char>(d[i + 2]) & 0xF];
            i += 3;
            start = i;
            continue;
          }
          ++i;
        }
        s_.append(d + start, i - start);
        s_ += '"';
        ++i;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        s_ += c;
        ++i;
        while (i < n && space(d[i])) ++i;
        if (i < n && d[i] == close) {
          s_ += close;
          ++i;
        } else {
          ++depth_;
          if (indent_) Newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth_;
        if (indent_) Newline();
        s_ += c;
        ++i;
        break;
      case ',':
        s_ += ',';
        if (indent_) Newline();
        ++i;
        break;
      case ':':
        if (indent_)
          s_.append(": ", 2);
        else
          s_ += ':';
        ++i;
        break;
      default:
        s_ += c;
        ++i;
    }
  }
}

void Out::Generic(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Null();
      return;
    case T::boolean:
      Bool(v.get<bool>());
      return;
    case T::number_integer:
      Int(v.get<int64_t>());
      return;
    case T::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case T::number_float:
      Float(v.get<double>(), false);
      return;
    case T::string:
      String(v.get_ref<const std::string&>());
      return;
    case T::binary: {
      const auto& b = v.get_binary();
      Binary(b.data(), b.size());
      return;
    }
    case T::array: {
      BeginArray();
      bool first = true;
      for (const auto& e : v) {
        Item(first);
        first = false;
        Generic(e);
      }
      EndArray(!first);
      return;
    }
    case T::object: {
      std::vector<std::pair<const std::string*, const Value*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      BeginObject();
      bool first = true;
      for (const auto& [k, e] : items) {
        Key(*k, first, false);
        first = false;
        Generic(*e);
      }
      EndObject(!first);
      return;
    }
  }
  Null();
}

}  // namespace detail

base::Result<std::string> Write(const Value& v, bool indented) {
  return detail::EncodeImpl(v, indented);
}

}  // namespace tolv::json
