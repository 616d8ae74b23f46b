// The reading half of the record codec; included by codec.h, not on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/foundation/json/codec.h"

namespace tolv::json {

// The kind of a C++ type: optional and pointer types give their element's,
// unsigned integers are numbers, Value and Raw are Other.
template <class T>
constexpr Kind KindOf() {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    return Kind::Bool;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Kind::Number;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Kind::String;
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return KindOf<typename detail::ElementOf<T>::type>();
  } else if constexpr (IsVector<T>::value) {
    return Kind::Array;
  } else if constexpr (IsStringMap<T>::value || Record<T>) {
    return Kind::Object;
  } else {
    return Kind::Other;
  }
}

namespace detail {

// A short name of the target type for error texts.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 1   ? "int8"
             : sizeof(T) == 2 ? "int16"
             : sizeof(T) == 4 ? "int32"
                              : "int64";
    } else {
      return sizeof(T) == 1   ? "uint8"
             : sizeof(T) == 2 ? "uint16"
             : sizeof(T) == 4 ? "uint32"
                              : "uint64";
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return TypeName<typename ElementOf<T>::type>();
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsStringMap<T>::value) {
    return "map";
  } else if constexpr (Record<T>) {
    return "object";
  } else {
    return "value";
  }
}

// Number conversions; false when the text does not fit the target.
bool ParseInt64(std::string_view tok, int64_t& v);
bool ParseUint64(std::string_view tok, uint64_t& v);
bool ParseDouble(std::string_view tok, double& v);
bool ParseFloat(std::string_view tok, float& v);

// Index of the field named by key among names: the exact name first, then
// the first name equal when letter case is ignored; -1 for none.
int FindField(const std::string_view* names, size_t n, std::string_view key);

// The input cursor of one decode call. Scalar and structure readers return
// false after a syntax error, which ends the call; type errors and unknown
// keys are remembered (the first one wins) and reading goes on, so that a
// later syntax error still takes precedence.
class Reader {
 public:
  Reader(std::string_view text, bool strict)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), strict_(strict) {}

  // False (with the error recorded) when the input is longer than max_bytes.
  bool CheckSize(int64_t max_bytes);

  // Moves past white space and returns the next byte, '\0' at the end.
  char Peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  int64_t Offset() const { return p_ - begin_; }

  bool ReadNull();
  bool ReadBool(bool& v);
  bool ReadNumber(std::string_view& tok);
  // The string's decoded text: a view of the input when it needs no
  // decoding, else of scratch.
  bool ReadString(std::string& scratch, std::string_view& out);
  bool ReadStringInto(std::string& out);
  bool BeginObject();
  // 1: a key was read and the cursor is at its value; 0: end of object;
  // -1: syntax error.
  int NextKey(bool first, std::string& scratch, std::string_view& key);
  // Where the key that NextKey read begins.
  int64_t KeyOffset() const { return key_offset_; }
  bool BeginArray();
  // 1: an item follows; 0: end of array; -1: syntax error.
  int NextItem(bool first);
  bool SkipValue();
  bool ReadRaw(std::string& out);
  bool ReadGeneric(Value& out);

  // A value of the wrong JSON type at the cursor: remembered, then skipped.
  bool Mismatch(Kind expected, std::string_view type_name);
  // A number (already read, starting at offset) that does not fit.
  void BadNumber(Kind expected, std::string_view type_name, std::string_view tok, int64_t offset);
  // A value of the right type with unusable content.
  void Invalid(std::string detail, int64_t offset);
  // A key no field declares, at offset; remembered when strict, then the
  // value is skipped.
  bool UnknownField(std::string_view key, int64_t offset);

  // The field path for error texts; levels past kMaxPath are not named.
  void Push(std::string_view name) {
    if (path_len_ < kMaxPath) path_[path_len_] = name;
    ++path_len_;
  }
  void Pop() { --path_len_; }

  // The result of the call: the syntax error, else the first remembered
  // error, else a complaint about anything but white space after the value.
  // trailing_ok: what follows the value is not examined.
  base::Error Finish(bool ok, bool trailing_ok = false);

 private:
  bool Syntax(std::string_view context);
  bool Expect(const char* lit, size_t n);
  void Save(DecodeError::Type type, Kind expected, std::string detail, int64_t offset);
  std::string Path() const;

  const char* begin_;
  const char* p_;
  const char* end_;
  bool strict_;
  int depth_ = 0;
  int64_t key_offset_ = 0;
  static constexpr size_t kMaxPath = 32;
  std::array<std::string_view, kMaxPath> path_;
  size_t path_len_ = 0;
  std::shared_ptr<const DecodeError> syntax_;
  std::shared_ptr<const DecodeError> saved_;
};

template <class T>
bool DecodeInto(Reader& r, T& v);

template <Record T>
bool DecodeRecord(Reader& r, T& v) {
  constexpr auto& fields = kFieldsOf<T>;
  constexpr size_t kN = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr std::array<std::string_view, kN> kNames = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kN>{f.name...}; }, fields);
  if (!r.BeginObject()) return false;
  std::string scratch;
  std::string_view key;
  for (bool first = true;; first = false) {
    int k = r.NextKey(first, scratch, key);
    if (k < 0) return false;
    if (k == 0) return true;
    int idx = FindField(kNames.data(), kN, key);
    if (idx < 0) {
      if (!r.UnknownField(key, r.KeyOffset())) return false;
      continue;
    }
    bool ok = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto one = [&](const auto& fd) {
        r.Push(fd.name);
        ok = DecodeInto(r, v.*(fd.member));
        r.Pop();
      };
      ((static_cast<size_t>(idx) == I ? (one(std::get<I>(fields)), 0) : 0), ...);
    }
    (std::make_index_sequence<kN>{});
    if (!ok) return false;
  }
}

template <class T>
bool DecodeInto(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return r.ReadGeneric(v);
  } else if constexpr (std::is_same_v<T, json::Raw>) {
    return r.ReadRaw(v.text);
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    using E = typename ElementOf<T>::type;
    if (r.Peek() == 'n') {
      if (!r.ReadNull()) return false;
      v.reset();
      return true;
    }
    if (!v) {
      if constexpr (IsOptional<T>::value) {
        v.emplace();
      } else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
        v = std::make_shared<E>();
      } else {
        v = std::make_unique<E>();
      }
    }
    return DecodeInto(r, *v);
  } else {
    char c = r.Peek();
    if (c == 'n') {
      // null leaves scalars and records as they are and empties containers.
      if (!r.ReadNull()) return false;
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (c == 't' || c == 'f') return r.ReadBool(v);
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        int64_t at = r.Offset();
        std::string_view tok;
        if (!r.ReadNumber(tok)) return false;
        bool fits;
        if constexpr (std::is_floating_point_v<T>) {
          if constexpr (sizeof(T) == sizeof(float)) {
            float f;
            fits = ParseFloat(tok, f);
            if (fits) v = f;
          } else {
            double d;
            fits = ParseDouble(tok, d);
            if (fits) v = static_cast<T>(d);
          }
        } else if constexpr (std::is_signed_v<T>) {
          int64_t x;
          fits = ParseInt64(tok, x) && std::in_range<T>(x);
          if (fits) v = static_cast<T>(x);
        } else {
          uint64_t x;
          fits = ParseUint64(tok, x) && std::in_range<T>(x);
          if (fits) v = static_cast<T>(x);
        }
        if (!fits) r.BadNumber(Kind::Number, TypeName<T>(), tok, at);
        return true;
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c == '"') return r.ReadStringInto(v);
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<T, Bytes>) {
        if (c == '"') {
          int64_t at = r.Offset();
          std::string scratch;
          std::string_view s;
          if (!r.ReadString(scratch, s)) return false;
          auto bytes = Base64Decode(s);
          if (bytes)
            v = std::move(*bytes);
          else
            r.Invalid(bytes.error().message(), at);
          return true;
        }
      }
      if (c == '[') {
        if (!r.BeginArray()) return false;
        v.clear();
        for (bool first = true;; first = false) {
          int k = r.NextItem(first);
          if (k < 0) return false;
          if (k == 0) return true;
          if constexpr (std::is_same_v<E, bool>) {
            bool b = false;
            if (!DecodeInto(r, b)) return false;
            v.push_back(b);
          } else {
            v.emplace_back();
            if (!DecodeInto(r, v.back())) return false;
          }
        }
      }
    } else if constexpr (IsStringMap<T>::value) {
      using E = typename T::mapped_type;
      if (c == '{') {
        if (!r.BeginObject()) return false;
        std::string scratch;
        std::string_view key;
        for (bool first = true;; first = false) {
          int k = r.NextKey(first, scratch, key);
          if (k < 0) return false;
          if (k == 0) return true;
          E e{};
          if (!DecodeInto(r, e)) return false;
          v.insert_or_assign(std::string(key), std::move(e));
        }
      }
    } else if constexpr (Record<T>) {
      if (c == '{') return DecodeRecord(r, v);
    } else {
      static_assert(kAlwaysFalse<T>, "type has no JSON form: declare JsonFields for it");
    }
    return r.Mismatch(KindOf<T>(), TypeName<T>());
  }
}

template <class T>
base::Error DecodeImpl(std::string_view text, T& out, DecodeOptions o, bool strict) {
  Reader r(text, strict);
  if (!r.CheckSize(o.max_bytes)) return r.Finish(false);
  bool ok = DecodeInto(r, out);
  return r.Finish(ok, o.first_value_only);
}

}  // namespace detail

// Strict reading: exactly one value then only white space; unknown keys
// refused; keys matched ignoring letter case with an exact match preferred;
// the last of duplicate keys wins. Fields absent from the document keep their
// values; JSON null leaves scalars and records as they are, empties vectors
// and maps and resets optionals. On failure out may be partly filled.
template <class T>
base::Error DecodeStrict(std::string_view text, T& out, DecodeOptions o = {}) {
  return detail::DecodeImpl(text, out, o, true);
}

// As DecodeStrict, with unknown keys ignored.
template <class T>
base::Error DecodeLenient(std::string_view text, T& out, DecodeOptions o = {}) {
  return detail::DecodeImpl(text, out, o, false);
}

}  // namespace tolv::json
