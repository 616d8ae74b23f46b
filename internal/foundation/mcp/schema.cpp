/*
 * Builds object schemas from field tables and checks JSON values against schemas. ObjectSchema
 * turns each table row into a property; Validate starts Check at the root with an empty path, and
 * Check calls itself for properties and array items, lengthening the path as it goes. An empty
 * string means success, so each level hands the first non-empty text straight up and the walk
 * stops there.
 */
#include "internal/foundation/mcp/schema.h"

#include <cmath>

namespace tolv::mcp {

// Compact keeps insertion order, so the order of these assignments is the order of the emitted
// text; moving one changes the bytes tools/list sends.
Value ObjectSchema(const std::vector<SchemaField>& fields) {
  Value schema = Value::object();
  schema["type"] = "object";
  Value props = Value::object();
  Value required = Value::array();
  for (const auto& f : fields) {
    Value p = Value::object();
    p["type"] = f.type;
    if (!f.description.empty()) p["description"] = f.description;
    if (f.type == "array") {
      // item_schema wins over items when both are given; with neither, the array's items are left
      // unconstrained.
      if (!f.item_schema.is_null()) {
        p["items"] = f.item_schema;
      } else if (!f.items.empty()) {
        p["items"] = Value{{"type", f.items}};
      }
    }
    if (f.type == "object" && !f.values.empty()) p["additionalProperties"] = Value{{"type", f.values}};
    props[f.key] = std::move(p);
    if (f.required) required.push_back(f.key);
  }
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

namespace {

bool HasType(const Value& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  // A float with no fraction counts as an integer: 5.0 passes, 1.5 does not. The isfinite test is
  // needed because the floor of infinity equals infinity.
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return true;  // an unknown type word constrains nothing
}

std::string Where(const std::string& path) { return path.empty() ? std::string() : "property " + path + ": "; }

std::string Check(const Value& schema, const Value& v, const std::string& path) {
  if (schema.is_boolean()) return schema.get<bool>() ? "" : Where(path) + "not allowed";
  if (!schema.is_object()) return "";
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string want;
    if (t->is_string()) {
      want = t->get<std::string>();
      ok = HasType(v, want);
    } else if (t->is_array()) {
      for (const auto& one : *t) {
        if (!one.is_string()) continue;
        // One matching type is enough, and want collects the whole list for the message:
        // ["integer","null"] gives "want integer or null".
        if (!want.empty()) want += " or ";
        want += one.get<std::string>();
        ok = ok || HasType(v, one.get<std::string>());
      }
    } else {
      ok = true;
    }
    if (!ok) return Where(path) + "want " + want;
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    for (const auto& one : *e) found = found || one == v;
    if (!found) return Where(path) + "value is not one of the allowed values";
  }
  // Bounds are inclusive and apply to numbers alone, so a null let through by a type list is not
  // compared.
  if (v.is_number()) {
    double d = v.get<double>();
    if (auto m = schema.find("minimum"); m != schema.end() && m->is_number() && d < m->get<double>())
      return Where(path) + "value is below the minimum";
    if (auto m = schema.find("maximum"); m != schema.end() && m->is_number() && d > m->get<double>())
      return Where(path) + "value is above the maximum";
  }
  if (v.is_object()) {
    const Value* props = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      // Presence is what counts: a key holding null is not missing. This runs before the walk over
      // the properties, so a missing key is reported ahead of an unexpected one.
      for (const auto& key : *r) {
        if (key.is_string() && !v.contains(key.get<std::string>()))
          return Where(path) + "missing required property \"" + key.get<std::string>() + "\"";
      }
    }
    auto extra = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The top-level key is quoted and deeper ones follow after a dot: env, then A, reads
      // "env".A.
      std::string sub = path.empty() ? "\"" + it.key() + "\"" : path + "." + it.key();
      if (props != nullptr && props->contains(it.key())) {
        if (auto err = Check((*props)[it.key()], it.value(), sub); !err.empty()) return err;
        continue;
      }
      if (extra == schema.end()) continue;
      if (extra->is_boolean() && !extra->get<bool>())
        return Where(path) + "unexpected property \"" + it.key() + "\"";
      // With false handled above, a true value reaches Check as a boolean schema and accepts the
      // property; an object schema checks it.
      if (auto err = Check(*extra, it.value(), sub); !err.empty()) return err;
    }
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); i++) {
        if (auto err = Check(*items, v[i], path + "[" + std::to_string(i) + "]"); !err.empty()) return err;
      }
    }
  }
  return "";
}

}  // namespace

std::string Validate(const Value& schema, const Value& value) { return Check(schema, value, ""); }

}  // namespace tolv::mcp
