#include "internal/agents/agentops/schema.h"

namespace tolv::agents::agentops {

json::Value TypeSchema(std::string_view word) {
  json::Value s = json::Value::object();
  s["type"] = std::string(word);
  return s;
}

json::Value EmptyObjectSchema() {
  json::Value s = TypeSchema("object");
  s["properties"] = json::Value::object();
  s["additionalProperties"] = false;
  return s;
}

json::Value FieldListSchema(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  json::Value s = EmptyObjectSchema();
  for (const auto& [name, word] : fields) {
    json::Value prop = TypeSchema(word);
    if (word == "array") prop["items"] = TypeSchema("string");
    s["properties"][std::string(name)] = std::move(prop);
  }
  return s;
}

}  // namespace tolv::agents::agentops
