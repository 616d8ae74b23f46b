// The record codec: one JSON reader and writer with the semantics our stored
// files and our peers expect.
//
// A record type declares its fields once, with a constexpr function found by
// argument-dependent lookup, written after the struct at namespace scope:
//
//   struct Event { std::string time; std::string level; int64_t pid = 0; std::optional<int> x; };
//   constexpr auto JsonFields(const Event*) {
//     return tolv::json::Fields(tolv::json::Field("time", &Event::time),
//                               tolv::json::Field("level", &Event::level),
//                               tolv::json::Field("pid", &Event::pid),
//                               tolv::json::Field("x", &Event::x, tolv::json::OmitEmpty));
//   }
//
// From that table come the writer (fields in declared order, omit-when-empty)
// and the readers (strict: unknown keys refused; lenient: unknown keys
// ignored; keys matched ignoring letter case with an exact match preferred;
// the last of duplicate keys wins; fields absent from the document keep their
// values).
//
// Member types: bool, integers, float and double, std::string, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, std::unique_ptr<T>,
// std::shared_ptr<T> (null <-> empty), nested records, Bytes (padded standard
// Base64), Value (any JSON) and Raw (JSON text kept as written). Top-level
// Encode and Decode take the same types.
//
// Writing rules: compact output has no insignificant white space; indented
// output uses two spaces per level, "key": value, and writes empty arrays and
// objects as [] and {}. Strings escape '"', '\\', control characters (\n \r
// \t, others \u00XX), '<' '>' '&' U+2028 U+2029 (\u003c ...), and each byte
// that is not valid UTF-8 as \ufffd. Map keys (and the keys of a Value's
// objects) are written in byte order. Floating-point numbers take the shortest
// form that reads back to the same value, with no ".0" on whole numbers and
// exponent form (1e+21, 1e-7) below 1e-6 and from 1e21 on; NaN and infinities
// cannot be written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include "internal/foundation/json/nlohmann.h"
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::json {

// Any JSON value.
using Value = nlohmann::ordered_json;

// A byte string, written as padded standard Base64.
using Bytes = std::vector<uint8_t>;

// JSON text carried as it is. Reading keeps the bytes of the value exactly as
// they appear in the document; writing checks that the text is one valid JSON
// value and writes it compacted (or indented to fit the surrounding output),
// with the same escaping of '<' '>' '&' U+2028 U+2029 as other strings. An
// empty Raw is written as null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// What a C++ type reads as.
enum class Kind { Bool, Number, String, Array, Object, Other };

// Field options, combined with |.
enum FieldOption : unsigned {
  // Leave the field out when it holds false, 0, "", an empty vector, map,
  // Bytes or Raw, an empty optional or pointer, or a null Value.
  OmitEmpty = 1u,
};

template <class C, class M>
struct FieldDef {
  using member_type = M;
  std::string_view name;
  M C::*member;
  unsigned options;
  bool plain;  // the name needs no escaping when written
};

namespace detail {
constexpr bool PlainName(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}
}  // namespace detail

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view name, M C::*member, unsigned options = 0) {
  return FieldDef<C, M>{name, member, options, detail::PlainName(name)};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// A type with a field table.
template <class T>
concept Record = requires {
  JsonFields(static_cast<const T*>(nullptr));
};

namespace detail {
template <Record T>
inline constexpr auto kFieldsOf = JsonFields(static_cast<const T*>(nullptr));
}  // namespace detail

// Calls f(name, options, std::type_identity<M>{}) for each declared field of
// T, in declared order (for describing a record, e.g. as a schema).
template <Record T, class F>
constexpr void VisitFields(F&& f) {
  std::apply(
      [&](const auto&... fd) {
        (f(fd.name, fd.options,
           std::type_identity<typename std::remove_cvref_t<decltype(fd)>::member_type>{}),
         ...);
      },
      detail::kFieldsOf<T>);
}

// Calls f(name, member) for each declared field of v, in declared order,
// with the member's value (for checks that look at a record field by field).
template <Record T, class F>
constexpr void VisitFieldValues(const T& v, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd.name, v.*(fd.member)), ...); }, detail::kFieldsOf<T>);
}

// ---- Errors ---------------------------------------------------------------

// Every decode failure is, or wraps, this node: find it with
// base::As<json::DecodeError>(err).
class DecodeError : public base::ErrorNode {
 public:
  enum class Type {
    Syntax,         // not JSON
    UnexpectedEnd,  // empty input, or input ending inside a value
    WrongType,      // a value of the wrong JSON type (or out of range) for its target
    UnknownField,   // strict reading met a key no field declares
    TooLarge,       // input longer than the cap
    TrailingData,   // something other than white space after the value
    InvalidValue,   // right JSON type, unusable content (bad Base64)
  };

  DecodeError(Type type, std::string field, Kind expected, int64_t offset, int64_t limit,
              std::string detail);

  Type type() const { return type_; }
  // WrongType and InvalidValue: the dotted path of declared field names from
  // the top ("a.b", "list"); "" for the top-level value itself. UnknownField:
  // the key as written in the document.
  const std::string& field() const { return field_; }
  // WrongType: the kind of the target C++ type.
  Kind expected() const { return expected_; }
  // Byte offset where the failure was detected.
  int64_t offset() const { return offset_; }
  // TooLarge: the cap.
  int64_t limit() const { return limit_; }
  std::string message() const override;

 private:
  Type type_;
  std::string field_;
  Kind expected_;
  int64_t offset_;
  int64_t limit_;
  std::string detail_;
};

struct DecodeOptions {
  int64_t max_bytes = -1;  // -1: no cap
  // Read the first value only; whatever follows it is not examined.
  bool first_value_only = false;
};

// ---- Writer primitives ----------------------------------------------------

// One JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// A generic value with the same rules (object keys sorted).
base::Result<std::string> Write(const Value& v, bool indented = false);

// Parses one JSON value (strict: nothing but white space after it).
base::Result<Value> Parse(std::string_view text, DecodeOptions o = {});

// Standard padded Base64.
std::string Base64Encode(const uint8_t* data, size_t n);
base::Result<Bytes> Base64Decode(std::string_view s);

namespace detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct ElementOf {
  using type = typename T::element_type;
};
template <class T>
struct ElementOf<std::optional<T>> {
  using type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The output state of one Encode call.
class Out {
 public:
  Out(std::string& s, bool indent) : s_(s), indent_(indent) {}

  void Null() { s_.append("null", 4); }
  void Bool(bool b) {
    if (b)
      s_.append("true", 4);
    else
      s_.append("false", 5);
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v, bool single);
  void String(std::string_view v) { AppendQuoted(s_, v); }
  void Binary(const uint8_t* data, size_t n);
  void Raw(std::string_view text);
  void Generic(const Value& v);

  void BeginObject() {
    s_ += '{';
    ++depth_;
  }
  // Starts a member: separator, line break and the quoted key.
  void Key(std::string_view name, bool first, bool plain) {
    Item(first);
    if (plain && name.size() <= 60) {
      // One append for the whole "name": prefix.
      char buf[64];
      buf[0] = '"';
      name.copy(buf + 1, name.size());
      size_t n = name.size() + 1;
      buf[n++] = '"';
      buf[n++] = ':';
      if (indent_) buf[n++] = ' ';
      s_.append(buf, n);
      return;
    }
    AppendQuoted(s_, name);
    if (indent_)
      s_.append(": ", 2);
    else
      s_ += ':';
  }
  void EndObject(bool any) {
    --depth_;
    if (any && indent_) Newline();
    s_ += '}';
  }
  void BeginArray() {
    s_ += '[';
    ++depth_;
  }
  void Item(bool first) {
    if (!first) s_ += ',';
    if (indent_) Newline();
  }
  void EndArray(bool any) {
    --depth_;
    if (any && indent_) Newline();
    s_ += ']';
  }

  void Fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  const base::Error& err() const { return err_; }
  std::string& str() { return s_; }
  bool indented() const { return indent_; }
  int depth() const { return depth_; }

 private:
  void Newline() {
    s_ += '\n';
    s_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  std::string& s_;
  bool indent_;
  int depth_ = 0;
  base::Error err_;
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value || std::is_same_v<T, json::Raw>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void EncodeTo(Out& o, const T& v);

template <Record T>
void EncodeRecord(Out& o, const T& v) {
  constexpr auto& fields = kFieldsOf<T>;
  o.BeginObject();
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if ((fd.options & OmitEmpty) && IsEmptyValue(m)) return;
          o.Key(fd.name, first, fd.plain);
          first = false;
          EncodeTo(o, m);
        };
        (one(f), ...);
      },
      fields);
  o.EndObject(!first);
}

template <class T>
void EncodeTo(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    o.Bool(v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>)
      o.Int(static_cast<int64_t>(v));
    else
      o.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    o.Float(static_cast<double>(v), sizeof(T) == sizeof(float));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    o.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    o.Binary(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, Value>) {
    o.Generic(v);
  } else if constexpr (std::is_same_v<T, json::Raw>) {
    o.Raw(v.text);
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (!v)
      o.Null();
    else
      EncodeTo(o, *v);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    o.BeginArray();
    bool first = true;
    for (const auto& e : v) {
      o.Item(first);
      first = false;
      EncodeTo<E>(o, e);
    }
    o.EndArray(!first);
  } else if constexpr (IsStringMap<T>::value) {
    o.BeginObject();
    bool first = true;
    for (const auto& [k, e] : v) {
      o.Key(k, first, false);
      first = false;
      EncodeTo(o, e);
    }
    o.EndObject(!first);
  } else if constexpr (Record<T>) {
    EncodeRecord(o, v);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: declare JsonFields for it");
  }
}

template <class T>
base::Result<std::string> EncodeImpl(const T& v, bool indent) {
  std::string s;
  s.reserve(128);
  Out o(s, indent);
  EncodeTo(o, v);
  if (o.err()) return base::Fail(o.err());
  return s;
}

}  // namespace detail

// Compact JSON, no trailing newline.
template <class T>
base::Result<std::string> Encode(const T& v) {
  return detail::EncodeImpl(v, false);
}

// Compact JSON of v appended to out. Into a buffer reserved large enough
// beforehand the encoding never moves it, so encoding a secret leaves no
// partial copy of it behind in freed memory. A failure may leave part of
// the encoding in out.
template <class T>
base::Error EncodeAppend(std::string& out, const T& v) {
  detail::Out o(out, false);
  detail::EncodeTo(o, v);
  return o.err();
}

// The most bytes AppendQuoted writes for s: every byte as a six-byte
// escape, and the two quotes.
constexpr size_t QuotedBound(std::string_view s) { return 6 * s.size() + 2; }

// Two spaces per level, no trailing newline.
template <class T>
base::Result<std::string> EncodeIndented(const T& v) {
  return detail::EncodeImpl(v, true);
}

}  // namespace tolv::json

#include "internal/foundation/json/decode_impl.h"  // IWYU pragma: export
