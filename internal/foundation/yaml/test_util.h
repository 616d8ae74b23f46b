// Builders the YAML package's tests share for writing expected documents.
#pragma once

#include <utility>
#include <vector>

#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml::test_util {

inline Value Seq(std::vector<Value> items) { return Value(Sequence(std::move(items))); }

inline Value Map(std::vector<std::pair<Value, Value>> entries) {
  Mapping m;
  for (auto& [k, v] : entries) m.push_back(Entry{std::move(k), std::move(v)});
  return Value(std::move(m));
}

}  // namespace tolv::yaml::test_util
