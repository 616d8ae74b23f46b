/*
 * Converts between YAML values and nlohmann JSON by walking the tree recursively, one function for
 * each direction. Whatever the other side cannot hold is an error, not a silent change, and the
 * first error ends the whole conversion. Going to JSON turns every mapping key into a string, so a
 * key such as the int 1 comes back from JSON as the string "1".
 */
#include "internal/foundation/yaml/json_bridge.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace tolv::yaml {

namespace {

std::string At(const Value& v) {
  if (v.line() == 0) return "yaml: ";
  return "yaml: line " + std::to_string(v.line()) + ": ";
}

// An empty Error means success. After a failure *out may be partly filled, so callers must not use
// it.
base::Error Convert(const Value& v, nlohmann::ordered_json* out) {
  switch (v.kind()) {
    case Kind::kNull:
      *out = nullptr;
      return {};
    case Kind::kBool:
      *out = *v.get_bool();
      return {};
    case Kind::kInt:
      *out = *v.get_int();
      return {};
    case Kind::kFloat: {
      double d = *v.get_float();
      // The JSON library would write NaN and infinities as null, losing the value without notice.
      if (std::isnan(d)) return base::Error::New(At(v) + "NaN has no JSON form");
      if (std::isinf(d)) return base::Error::New(At(v) + "an infinite number has no JSON form");
      *out = d;
      return {};
    }
    case Kind::kString:
      *out = *v.get_string();
      return {};
    case Kind::kSequence: {
      *out = nlohmann::ordered_json::array();
      // The array is created before the loop so that an empty sequence gives [] and not null;
      // mappings do the same with {}.
      for (const Value& item : *v.get_sequence()) {
        nlohmann::ordered_json j;
        if (base::Error err = Convert(item, &j)) return err;
        out->push_back(std::move(j));
      }
      return {};
    }
    case Kind::kMapping: {
      *out = nlohmann::ordered_json::object();
      for (const Entry& e : *v.get_mapping()) {
        std::string name = Text(e.key);
        // Different YAML keys can share a text: 1 and "1" both give the name "1". Without this
        // check the second entry would overwrite the first.
        if (out->contains(name)) {
          return base::Error::New(At(e.key) + "two keys have the JSON name \"" + name + "\"");
        }
        nlohmann::ordered_json j;
        if (base::Error err = Convert(e.value, &j)) return err;
        (*out)[name] = std::move(j);
      }
      return {};
    }
  }
  return base::Error::New("yaml: unknown value kind");
}

// A template because json and ordered_json are separate types. Entries follow the iteration order
// of the source: sorted by key for json, insertion order for ordered_json.
template <class Json>
base::Result<Value> ConvertFrom(const Json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      // Parsed non-negative integers arrive as unsigned, so ordinary numbers pass here too.
      // 9223372036854775807 still fits; one more would turn negative in the cast.
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        return base::Fail("yaml: the number " + std::to_string(u) + " is beyond the range of a YAML int");
      }
      return Value(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Sequence items;
      items.reserve(j.size());
      for (const auto& item : j) {
        auto v = ConvertFrom(item);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Mapping entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = ConvertFrom(it.value());
        if (!v) return v;
        entries.push_back(Entry{Value(it.key()), std::move(*v)});
      }
      return Value(std::move(entries));
    }
    case nlohmann::json::value_t::binary:
      return base::Fail("yaml: a JSON binary value has no YAML form");
    case nlohmann::json::value_t::discarded:
      return base::Fail("yaml: a discarded JSON value has no YAML form");
  }
  return base::Fail("yaml: unknown JSON type");
}

}  // namespace

base::Result<nlohmann::ordered_json> ToJson(const Value& v) {
  nlohmann::ordered_json out;
  // The partly built JSON is dropped and only the error goes back.
  if (base::Error err = Convert(v, &out)) return base::Fail(std::move(err));
  return out;
}

base::Result<Value> FromJson(const nlohmann::ordered_json& j) { return ConvertFrom(j); }
base::Result<Value> FromJson(const nlohmann::json& j) { return ConvertFrom(j); }

}  // namespace tolv::yaml
