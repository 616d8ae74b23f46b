// Which set fields of a configuration record a driver does not take: the
// drivers' checks warn about them ("Ignoring: vmType ...") instead of
// failing.
#pragma once

#include <cctype>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::config::reflectutil {

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool IsZero(const T& v);

template <json::Record T>
bool RecordIsZero(const T& v) {
  bool zero = true;
  json::VisitFieldValues(v, [&](std::string_view, const auto& m) { zero = zero && IsZero(m); });
  return zero;
}

// A field's zero value: false, 0, "", no entries, absent, null; a record
// whose every field is zero.
template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return v.is_null();
  } else if constexpr (json::Record<T>) {
    return RecordIsZero(v);
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) {
    return v.empty();
  } else if constexpr (requires { static_cast<bool>(v); }) {
    return !static_cast<bool>(v);  // smart pointers
  } else {
    static_assert(sizeof(T) == 0, "no zero value known for this field type");
  }
}

// The name of a field as the record declares it: the key with its first
// letter in upper case ("mountType" -> "MountType"), unless the record
// names the field itself through
//   std::optional<std::string_view> RecordFieldName(const R*, std::string_view key)
// (found beside the record; nullopt keeps the rule).
template <class T>
std::string RecordName(std::string_view key) {
  if constexpr (requires { RecordFieldName(static_cast<const T*>(nullptr), key); }) {
    if (std::optional<std::string_view> own = RecordFieldName(static_cast<const T*>(nullptr), key)) {
      return std::string(*own);
    }
  }
  std::string out(key);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

template <class T>
const auto& Deref(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) base::log::Fatal("expected pointer or struct, got invalid");
    return *v;
  } else {
    return v;
  }
}

}  // namespace detail

// The record names of v's fields, in declared order, that are set (not
// their zero value; a list or map with no entries counts as unset) and not
// among known. v is a record or a non-null pointer to one; a null pointer
// is a programming error and ends the process.
template <class R, class... Names>
std::vector<std::string> UnknownNonEmptyFields(const R& v, const Names&... known) {
  const auto& rec = detail::Deref(v);
  using T = std::remove_cvref_t<decltype(rec)>;
  static_assert(json::Record<T>, "expected a record or a pointer to one");
  const std::vector<std::string_view> names = {std::string_view(known)...};
  std::vector<std::string> out;
  json::VisitFieldValues(rec, [&](std::string_view key, const auto& m) {
    if (detail::IsZero(m)) return;
    std::string name = detail::RecordName<T>(key);
    for (std::string_view k : names) {
      if (k == name) return;
    }
    out.push_back(std::move(name));
  });
  return out;
}

// The names as the drivers' warnings list them: "[A B C]".
inline std::string FieldList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

}  // namespace tolv::vm::config::reflectutil
