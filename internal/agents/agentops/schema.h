// Input schemas of agent operations, derived from the records' JSON field
// tables, so that a schema follows its record when the record changes.
//
// The vocabulary is small on purpose: "type", "properties",
// "additionalProperties", "items", "required", "anyOf", "oneOf" and
// "examples"; no enumerations, bounds, formats, defaults or descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::agents::agentops {

// {"type": word}.
json::Value TypeSchema(std::string_view word);

// A closed object with no properties: admits only {}.
json::Value EmptyObjectSchema();

// A closed object whose properties are the given (name, type word) pairs; the
// word "array" is a list of texts, any other word W is {"type": W} ("object"
// is an open object).
json::Value FieldListSchema(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using element = T;
};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {
  using mapped = V;
};

template <class T>
struct Pointee {
  using type = T;
};
template <class T>
struct Pointee<std::optional<T>> {
  using type = typename Pointee<T>::type;
};
template <class T>
struct Pointee<std::unique_ptr<T>> {
  using type = typename Pointee<T>::type;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = typename Pointee<T>::type;
};

}  // namespace detail

template <class T>
json::Value AgentSchema();

// The schema of a member type: optional and pointer members count as what
// they hold; bool is "boolean", every integer "integer", floating point
// "number"; lists are arrays of their elements, maps keyed by text are
// dictionaries of their values, records closed objects; text and anything
// else (any-JSON values, raw JSON, byte strings) is "string".
template <class M>
json::Value MemberSchema() {
  using T = typename detail::Pointee<std::remove_cvref_t<M>>::type;
  if constexpr (std::is_same_v<T, bool>) {
    return TypeSchema("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return TypeSchema("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return TypeSchema("number");
  } else if constexpr (std::is_same_v<T, json::Bytes>) {
    return TypeSchema("string");
  } else if constexpr (detail::IsVector<T>::value) {
    json::Value s = TypeSchema("array");
    s["items"] = MemberSchema<typename detail::IsVector<T>::element>();
    return s;
  } else if constexpr (detail::IsStringMap<T>::value) {
    json::Value s = TypeSchema("object");
    s["additionalProperties"] = MemberSchema<typename detail::IsStringMap<T>::mapped>();
    return s;
  } else if constexpr (json::Record<T>) {
    return AgentSchema<T>();
  } else {
    return TypeSchema("string");
  }
}

// The closed-object schema of a record: its fields in declared order under
// their JSON names (the field tables lift embedded records already), no
// "required" list.
template <class T>
json::Value AgentSchema() {
  json::Value props = json::Value::object();
  json::VisitFields<T>([&](std::string_view name, unsigned, auto type) {
    if (name.empty() || name == "-") return;
    props[std::string(name)] = MemberSchema<typename decltype(type)::type>();
  });
  json::Value s = TypeSchema("object");
  s["properties"] = std::move(props);
  s["additionalProperties"] = false;
  return s;
}

}  // namespace tolv::agents::agentops
