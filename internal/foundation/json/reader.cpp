// The reading half of the record codec: the input cursor, generic values and
// number conversions.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"

namespace tolv::json {

namespace detail {

namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


// A byte as the syntax error texts show it: 'x', '\x01'.
std::string QuoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  std::string q = base::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

char AsciiUpper(unsigned char c) {
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
}

// The ASCII letter a non-ASCII rune folds to when case is ignored (the Kelvin
// sign to K, long s to S, dotted and dotless I to I), or 0.
char FoldToAscii(int32_t r) {
  switch (r) {
    case 0x212A:
      return 'K';
    case 0x017F:
      return 'S';
    case 0x0130:
    case 0x0131:
      return 'I';
    default:
      return 0;
  }
}

bool EqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < name.size()) {
    auto a = static_cast<unsigned char>(key[i]);
    auto b = static_cast<unsigned char>(name[j]);
    if (a < 0x80 && b < 0x80) {
      if (AsciiUpper(a) != AsciiUpper(b)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t la = 1;
    int32_t ra = a < 0x80 ? a : base::DecodeRune(key, i, &la);
    if (b < 0x80) {
      char f = FoldToAscii(ra);
      if (f == 0 || f != AsciiUpper(b)) return false;
      i += la;
      ++j;
      continue;
    }
    size_t lb = 1;
    int32_t rb = base::DecodeRune(name, j, &lb);
    if (ra != rb || ra < 0) return false;
    i += la;
    j += lb;
  }
  return i == key.size() && j == name.size();
}

// Keeps the first position and the last value of each key.
void DedupObject(Value& v) {
  auto& obj = static_cast<Value::object_t::Container&>(v.get_ref<Value::object_t&>());
  size_t n = obj.size();
  if (n < 2) return;
  bool dup = false;
  if (n <= 8) {
    for (size_t i = 1; i < n && !dup; ++i)
      for (size_t j = 0; j < i; ++j)
        if (obj[i].first == obj[j].first) {
          dup = true;
          break;
        }
  } else {
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n && !dup; ++i) dup = !seen.emplace(obj[i].first, i).second;
  }
  if (!dup) return;
  Value::object_t::Container out;
  out.reserve(n);
  std::unordered_map<std::string_view, size_t> pos;
  for (size_t i = 0; i < n; ++i) {
    auto it = pos.find(obj[i].first);
    if (it != pos.end()) {
      out[it->second].second = std::move(obj[i].second);
    } else {
      pos.emplace(obj[i].first, out.size());
      out.emplace_back(obj[i].first, std::move(obj[i].second));
    }
  }
  obj.swap(out);
}

}  // namespace

// ---- Numbers ----------------------------------------------------------------

bool ParseInt64(std::string_view tok, int64_t& v) {
  if (tok.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

bool ParseUint64(std::string_view tok, uint64_t& v) {
  if (tok.find_first_of(".eE-") != std::string_view::npos) return false;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

bool ParseDouble(std::string_view tok, double& v) {
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: too large is refused, too small reads as (nearly) zero.
  std::string s(tok);
  errno = 0;
  double d = std::strtod(s.c_str(), nullptr);
  if (std::isinf(d)) return false;
  v = d;
  return true;
}

bool ParseFloat(std::string_view tok, float& v) {
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  std::string s(tok);
  float f = std::strtof(s.c_str(), nullptr);
  if (std::isinf(f)) return false;
  v = f;
  return true;
}

int FindField(const std::string_view* names, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < n; ++i)
    if (EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

// ---- Reader -----------------------------------------------------------------

bool Reader::CheckSize(int64_t max_bytes) {
  if (max_bytes >= 0 && end_ - begin_ > max_bytes) {
    if (!syntax_)
      syntax_ = std::make_shared<DecodeError>(DecodeError::Type::TooLarge, "", Kind::Other,
                                              max_bytes, max_bytes, "");
    return false;
  }
  return true;
}

bool Reader::Syntax(std::string_view context) {
  if (syntax_) return false;
  if (p_ >= end_) {
    syntax_ = std::make_shared<DecodeError>(DecodeError::Type::UnexpectedEnd, "", Kind::Other,
                                            Offset(), 0, "");
  } else {
    std::string detail = "invalid character " + QuoteChar(*p_) + " ";
    detail.append(context);
    syntax_ = std::make_shared<DecodeError>(DecodeError::Type::Syntax, "", Kind::Other, Offset(), 0,
                                            std::move(detail));
  }
  return false;
}

bool Reader::Expect(const char* lit, size_t n) {
  for (size_t k = 0; k < n; ++k, ++p_) {
    if (p_ >= end_ || *p_ != lit[k]) {
      std::string ctx = "in literal ";
      ctx.append(lit, n);
      ctx += " (expecting '";
      ctx += lit[k];
      ctx += "')";
      return Syntax(ctx);
    }
  }
  return true;
}

bool Reader::ReadNull() { return Expect("null", 4); }

bool Reader::ReadBool(bool& v) {
  if (p_ < end_ && *p_ == 't') {
    if (!Expect("true", 4)) return false;
    v = true;
    return true;
  }
  if (!Expect("false", 5)) return false;
  v = false;
  return true;
}

bool Reader::ReadNumber(std::string_view& tok) {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return Syntax("in numeric literal");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return Syntax("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Syntax("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Syntax("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  tok = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::ReadString(std::string& scratch, std::string_view& out) {
  ++p_;  // the opening quote
  const char* start = p_;
  std::string_view all(begin_, static_cast<size_t>(end_ - begin_));
  // Fast path: no escapes, no control bytes, valid UTF-8.
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      size_t len = 1;
      if (base::DecodeRune(all, static_cast<size_t>(p_ - begin_), &len) < 0) break;
      p_ += len;
      continue;
    }
    ++p_;
  }
  scratch.assign(start, p_);
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch;
      return true;
    }
    if (c < 0x20) return Syntax("in string literal");
    if (c >= 0x80) {
      size_t len = 1;
      if (base::DecodeRune(all, static_cast<size_t>(p_ - begin_), &len) < 0) {
        scratch.append("\xEF\xBF\xBD", 3);
        ++p_;
      } else {
        scratch.append(p_, len);
        p_ += len;
      }
      continue;
    }
    if (c != '\\') {
      scratch += static_cast<char>(c);
      ++p_;
      continue;
    }
    ++p_;
    if (p_ >= end_) return Syntax("in string escape code");
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        scratch += *p_;
        break;
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u': {
        auto hex4 = [&](const char* at, int32_t& r) {
          r = 0;
          for (int k = 0; k < 4; ++k) {
            int h = base::HexDigitValue(at[k]);
            if (h < 0) return false;
            r = r * 16 + h;
          }
          return true;
        };
        int32_t r = 0;
        for (int k = 1; k <= 4; ++k) {
          if (p_ + k >= end_ || base::HexDigitValue(p_[k]) < 0) {
            p_ += k;
            return Syntax("in \\u hexadecimal character escape");
          }
        }
        hex4(p_ + 1, r);
        p_ += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs only with an escaped low one that follows.
          int32_t lo = 0;
          if (end_ - p_ >= 7 && p_[1] == '\\' && p_[2] == 'u' && hex4(p_ + 3, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            p_ += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        base::AppendRune(scratch, static_cast<char32_t>(r));
        break;
      }
      default:
        return Syntax("in string escape code");
    }
    ++p_;
  }
  return Syntax("in string literal");
}

bool Reader::ReadStringInto(std::string& out) {
  std::string_view v;
  if (!ReadString(out, v)) return false;
  if (v.data() != out.data()) out.assign(v);
  return true;
}

bool Reader::BeginObject() {
  ++p_;
  if (++depth_ > kMaxDepth) return Syntax("exceeding the maximum depth");
  return true;
}

bool Reader::BeginArray() {
  ++p_;
  if (++depth_ > kMaxDepth) return Syntax("exceeding the maximum depth");
  return true;
}

int Reader::NextKey(bool first, std::string& scratch, std::string_view& key) {
  char c = Peek();
  if (c == '}' && p_ < end_) {
    ++p_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (c != ',' || p_ >= end_) return Syntax("after object key:value pair"), -1;
    ++p_;
    c = Peek();
  }
  if (c != '"' || p_ >= end_) return Syntax("looking for beginning of object key string"), -1;
  key_offset_ = Offset();
  if (!ReadString(scratch, key)) return -1;
  if (Peek() != ':' || p_ >= end_) return Syntax("after object key"), -1;
  ++p_;
  return 1;
}

int Reader::NextItem(bool first) {
  char c = Peek();
  if (c == ']' && p_ < end_) {
    ++p_;
    --depth_;
    return 0;
  }
  if (first) return 1;
  if (c != ',' || p_ >= end_) return Syntax("after array element"), -1;
  ++p_;
  return 1;
}

bool Reader::SkipValue() {
  std::string closers;  // what each open container waits for
  std::string scratch;
  std::string_view sv;
  bool b;
  for (;;) {
    char c = Peek();
    bool open_empty = false;
    if (p_ >= end_) return Syntax("looking for beginning of value");
    switch (c) {
      case '{':
      case '[': {
        if (!(c == '{' ? BeginObject() : BeginArray())) return false;
        char close = c == '{' ? '}' : ']';
        closers.push_back(close);
        if (Peek() == close && p_ < end_) {
          ++p_;
          --depth_;
          closers.pop_back();
          open_empty = true;
          break;
        }
        if (c == '{') {
          if (Peek() != '"' || p_ >= end_)
            return Syntax("looking for beginning of object key string");
          if (!ReadString(scratch, sv)) return false;
          if (Peek() != ':' || p_ >= end_) return Syntax("after object key");
          ++p_;
        }
        continue;
      }
      case '"':
        if (!ReadString(scratch, sv)) return false;
        break;
      case 't':
      case 'f':
        if (!ReadBool(b)) return false;
        break;
      case 'n':
        if (!ReadNull()) return false;
        break;
      default:
        if (c == '-' || IsDigit(c)) {
          if (!ReadNumber(sv)) return false;
          break;
        }
        return Syntax("looking for beginning of value");
    }
    (void)open_empty;
    // A value is complete: close containers until one wants more.
    for (;;) {
      if (closers.empty()) return true;
      char close = closers.back();
      char d = Peek();
      if (p_ < end_ && d == close) {
        ++p_;
        --depth_;
        closers.pop_back();
        continue;
      }
      if (p_ >= end_ || d != ',')
        return Syntax(close == '}' ? "after object key:value pair" : "after array element");
      ++p_;
      if (close == '}') {
        if (Peek() != '"' || p_ >= end_)
          return Syntax("looking for beginning of object key string");
        if (!ReadString(scratch, sv)) return false;
        if (Peek() != ':' || p_ >= end_) return Syntax("after object key");
        ++p_;
      }
      break;
    }
  }
}

bool Reader::ReadRaw(std::string& out) {
  Peek();
  const char* start = p_;
  if (!SkipValue()) return false;
  out.assign(start, p_);
  return true;
}

bool Reader::ReadGeneric(Value& out) {
  struct Frame {
    Value* v;
    bool object;
  };
  std::vector<Frame> stack;
  std::string scratch;
  std::string_view sv;
  Value* target = &out;
  // Reads "key": and adds a member for it to the object on top.
  auto member = [&]() -> bool {
    if (Peek() != '"' || p_ >= end_) return Syntax("looking for beginning of object key string");
    if (!ReadString(scratch, sv)) return false;
    if (Peek() != ':' || p_ >= end_) return Syntax("after object key");
    ++p_;
    auto& obj = stack.back().v->get_ref<Value::object_t&>();
    obj.Value::object_t::Container::emplace_back(std::string(sv), nullptr);
    target = &obj.back().second;
    return true;
  };
  auto item = [&]() {
    auto& arr = stack.back().v->get_ref<Value::array_t&>();
    arr.emplace_back();
    target = &arr.back();
  };
  for (;;) {
    char c = Peek();
    if (p_ >= end_) return Syntax("looking for beginning of value");
    switch (c) {
      case '{':
      case '[': {
        bool obj = c == '{';
        if (!(obj ? BeginObject() : BeginArray())) return false;
        *target = obj ? Value::object() : Value::array();
        if (Peek() == (obj ? '}' : ']') && p_ < end_) {
          ++p_;
          --depth_;
          break;
        }
        stack.push_back({target, obj});
        if (obj) {
          if (!member()) return false;
        } else {
          item();
        }
        continue;
      }
      case '"':
        if (!ReadString(scratch, sv)) return false;
        *target = std::string(sv);
        break;
      case 't':
      case 'f': {
        bool b = false;
        if (!ReadBool(b)) return false;
        *target = b;
        break;
      }
      case 'n':
        if (!ReadNull()) return false;
        *target = nullptr;
        break;
      default: {
        if (c != '-' && !IsDigit(c)) return Syntax("looking for beginning of value");
        int64_t at = Offset();
        if (!ReadNumber(sv)) return false;
        int64_t i = 0;
        uint64_t u = 0;
        double d = 0;
        if (sv != "-0" && ParseInt64(sv, i)) {
          *target = i;
        } else if (ParseUint64(sv, u)) {
          *target = u;
        } else if (ParseDouble(sv, d)) {
          *target = d;
        } else {
          *target = nullptr;
          BadNumber(Kind::Other, "float64", sv, at);
        }
        break;
      }
    }
    for (;;) {
      if (stack.empty()) return true;
      Frame& f = stack.back();
      char close = f.object ? '}' : ']';
      char d = Peek();
      if (p_ < end_ && d == close) {
        ++p_;
        --depth_;
        if (f.object) DedupObject(*f.v);
        stack.pop_back();
        continue;
      }
      if (p_ >= end_ || d != ',')
        return Syntax(f.object ? "after object key:value pair" : "after array element");
      ++p_;
      if (f.object) {
        if (!member()) return false;
      } else {
        item();
      }
      break;
    }
  }
}

// ---- Remembered errors --------------------------------------------------------

std::string Reader::Path() const {
  std::string s;
  for (size_t i = 0; i < std::min(path_len_, kMaxPath); ++i) {
    if (i) s += '.';
    s.append(path_[i]);
  }
  return s;
}

void Reader::Save(DecodeError::Type type, Kind expected, std::string detail, int64_t offset) {
  if (saved_) return;
  saved_ = std::make_shared<DecodeError>(type, Path(), expected, offset, 0, std::move(detail));
}

bool Reader::Mismatch(Kind expected, std::string_view type_name) {
  char c = Peek();
  const char* found = nullptr;
  if (p_ < end_) {
    switch (c) {
      case '"':
        found = "string";
        break;
      case '{':
        found = "object";
        break;
      case '[':
        found = "array";
        break;
      case 't':
      case 'f':
        found = "bool";
        break;
      default:
        if (c == '-' || IsDigit(c)) found = "number";
    }
  }
  if (!found) return Syntax("looking for beginning of value");
  std::string detail(found);
  detail += '\n';
  detail.append(type_name);
  Save(DecodeError::Type::WrongType, expected, std::move(detail), Offset());
  return SkipValue();
}

void Reader::BadNumber(Kind expected, std::string_view type_name, std::string_view tok,
                       int64_t offset) {
  std::string detail = "number ";
  detail.append(tok);
  detail += '\n';
  detail.append(type_name);
  Save(DecodeError::Type::WrongType, expected, std::move(detail), offset);
}

void Reader::Invalid(std::string detail, int64_t offset) {
  Save(DecodeError::Type::InvalidValue, Kind::Other, std::move(detail), offset);
}

bool Reader::UnknownField(std::string_view key, int64_t offset) {
  if (strict_ && !saved_)
    saved_ = std::make_shared<DecodeError>(DecodeError::Type::UnknownField, std::string(key),
                                           Kind::Other, offset, 0, "");
  return SkipValue();
}

base::Error Reader::Finish(bool ok, bool trailing_ok) {
  if (syntax_) return base::Error(syntax_);
  if (!ok)
    return base::Error(std::make_shared<DecodeError>(DecodeError::Type::Syntax, "", Kind::Other,
                                                     Offset(), 0, "json: invalid input"));
  if (saved_) return base::Error(saved_);
  if (trailing_ok) return {};
  Peek();
  if (p_ < end_) {
    std::string detail = "invalid character " + QuoteChar(*p_) + " after top-level value";
    return base::Error(std::make_shared<DecodeError>(DecodeError::Type::TrailingData, "",
                                                     Kind::Other, Offset(), 0, std::move(detail)));
  }
  return {};
}

}  // namespace detail

base::Result<Value> Parse(std::string_view text, DecodeOptions o) {
  Value v;
  if (base::Error e = detail::DecodeImpl(text, v, o, true)) return base::Fail(std::move(e));
  return v;
}

}  // namespace tolv::json
