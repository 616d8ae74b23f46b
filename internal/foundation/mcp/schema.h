// Tool schemas: the object schema of a typed record, built from a field
// table, and the check of arguments against a schema before a handler runs.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/mcp/jsonrpc.h"

namespace tolv::mcp {

// One key of a typed record. type is a JSON Schema type ("string",
// "integer", "boolean", "number", "object", "array"); for an "array" item is
// the items' type (or an object schema in item_schema), for an "object" of
// plain values (a name -> value table) values is their type.
struct SchemaField {
  std::string key;
  std::string type;
  std::string description;
  // Required unless the record leaves the key out when it is empty.
  bool required = false;
  std::string items;
  std::string values;
  Value item_schema;  // an object schema for the items of an array; null when items says the type
};

// {"type":"object","properties":{...},"required":[...],"additionalProperties":false};
// "required" is left out when no key is required.
Value ObjectSchema(const std::vector<SchemaField>& fields);

// Empty when the value satisfies the schema, else the first violation
// ("missing required property \"command\"", "property \"env\": want object").
// It understands type (one or a list), properties, required,
// additionalProperties (false or a schema), items, enum, minimum and
// maximum, and ignores the other keywords.
std::string Validate(const Value& schema, const Value& value);

}  // namespace tolv::mcp
