// Between YAML values and the project's JSON values (nlohmann ordered_json,
// which is tolv::json::Value).
//
// ToJson keeps the order of mapping entries, names a non-string key by its
// Text() (1 -> "1", true -> "true", [1, 2] -> "[1, 2]") and refuses a key
// whose name is already taken by another key, and refuses NaN and infinite
// floats, which JSON has no form for; errors name the line of the value.
// FromJson maps each JSON type to its YAML kind; an unsigned number above
// the int64 range and binary values are refused.
#pragma once

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {

base::Result<nlohmann::ordered_json> ToJson(const Value& v);

base::Result<Value> FromJson(const nlohmann::ordered_json& j);
base::Result<Value> FromJson(const nlohmann::json& j);

}  // namespace tolv::yaml
