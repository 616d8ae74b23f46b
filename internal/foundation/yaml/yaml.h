// YAML documents as values: the one YAML reader and writer of the project.
//
// A Value is null, a bool, a 64-bit int, a float, a string, a sequence or a
// mapping whose entries keep document order. Mapping keys are values too, so
// `1: a` and `"1": b` are two different keys.
//
// Read parses the first document of a text with the YAML 1.2 core schema
// (anchors, aliases and `<<` merge keys resolved, duplicate keys refused, the
// expansion of aliases capped) and answers the value or a ReadError with the
// line and column of the fault. Emit writes a value back in block style with
// two-space indentation, mapping keys sorted by their text and every string
// double-quoted, so that reading the output gives an equal value.
//
//   auto doc = yaml::Read(text);
//   if (!doc) return base::Fail(base::Wrap(doc.error(), path));
//   if (const yaml::Value* port = doc->find("port"); port && port->is_int()) ...
//   for (const yaml::Entry& e : doc->as_mapping()) ...
//
// The JSON bridge is in json_bridge.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::yaml {

class Value;
struct Entry;

// The items of a sequence, in order.
using Sequence = std::vector<Value>;
// The entries of a mapping, in document order; keys are unique.
using Mapping = std::vector<Entry>;

enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kSequence, kMapping };

// "null", "bool", "int", "float", "string", "sequence" or "mapping".
std::string_view KindName(Kind kind);

// Where a value starts in the text it was read from: line and column count
// from 1; both are 0 for a value that was not read from a document.
struct Mark {
  uint32_t line = 0;
  uint32_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

class Value {
 public:
  // Null.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Every integer type whose values fit in int64_t (not uint64_t or size_t,
  // whose values may not: convert those on purpose).
  template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)))
  Value(T i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Sequence items);
  Value(Mapping entries);

  static Value EmptySequence();
  static Value EmptyMapping();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_sequence() const { return kind() == Kind::kSequence; }
  bool is_mapping() const { return kind() == Kind::kMapping; }
  // Null, bool, int, float or string.
  bool is_scalar() const { return kind() < Kind::kSequence; }

  // The value when it has that kind, else nullptr.
  const bool* get_bool() const { return std::get_if<bool>(&data_); }
  const int64_t* get_int() const { return std::get_if<int64_t>(&data_); }
  const double* get_float() const { return std::get_if<double>(&data_); }
  const std::string* get_string() const { return std::get_if<std::string>(&data_); }
  const Sequence* get_sequence() const { return std::get_if<Sequence>(&data_); }
  Sequence* get_sequence() { return std::get_if<Sequence>(&data_); }
  const Mapping* get_mapping() const { return std::get_if<Mapping>(&data_); }
  Mapping* get_mapping() { return std::get_if<Mapping>(&data_); }

  // The value when it has that kind, else the fallback (an empty string,
  // sequence or mapping for the references). Never throws.
  bool as_bool(bool fallback = false) const;
  int64_t as_int(int64_t fallback = 0) const;
  // An int is widened to a float here; other kinds give the fallback.
  double as_float(double fallback = 0) const;
  const std::string& as_string() const;
  const Sequence& as_sequence() const;
  const Mapping& as_mapping() const;

  // The number of items of a sequence or entries of a mapping; 0 otherwise.
  size_t size() const;

  // The value of a mapping's string key (a key of another kind never
  // matches); nullptr when absent or when this is not a mapping.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value of a key of any kind (compared as operator== does).
  const Value* find_key(const Value& key) const;
  Value* find_key(const Value& key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Building. set() replaces the value of an existing equal key or appends
  // a new entry, and answers the stored value; push_back() appends an item.
  // A null value turns into an empty mapping or sequence first; on a value
  // of another kind, set() and push_back() replace it.
  Value& set(Value key, Value value);
  Value& push_back(Value item);
  // Removes a string key; false when it was absent.
  bool erase(std::string_view key);

  Mark mark() const { return mark_; }
  void set_mark(Mark mark) { mark_ = mark; }
  // Shorthands for mark().line and mark().column.
  uint32_t line() const { return mark_.line; }
  uint32_t column() const { return mark_.column; }

  // Equal kinds and contents; marks are ignored. Mappings are equal when
  // they hold equal keys with equal values in any order (YAML mappings are
  // unordered); sequences compare item by item. A NaN float equals a NaN,
  // so that a value equals itself and its round trip.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Sequence, Mapping> data_;
  Mark mark_;
};

struct Entry {
  Value key;
  Value value;
};

// The text of a value as the emitter writes it outside quotes: a string is
// itself, null "null", a bool "true" or "false", an int its decimal digits,
// a float its float form ("1.0", "2.5e-07", ".inf", "-.inf", ".nan"), a
// collection its flow form (["a", 1], {"k": "v"}). Emit sorts mapping keys
// by this text; the JSON bridge names non-string keys with it.
std::string Text(const Value& v);

// ---- Reading ------------------------------------------------------------

struct ReadOptions {
  // The most nodes a document may hold, counting every copy that an alias
  // makes and the nodes kept for anchors; past it the read fails.
  size_t max_nodes = 1'000'000;
  // The deepest nesting of sequences and mappings, aliases expanded.
  size_t max_depth = 256;
  // The longest line that may hold a flow collection ([...] or {...}). The
  // YAML parser looks ahead over such a line at a cost of about a hundred
  // times its length in memory; block-style lines and scalars are not
  // limited, nor is a document in JSON form (one object or array alone),
  // which the JSON reader reads.
  size_t max_flow_line_bytes = 1 << 20;
};

// A document that cannot be read: "yaml: line 3, column 5: <reason>" (or
// "yaml: <reason>" when the fault has no position).
class ReadError : public base::ErrorNode {
 public:
  ReadError(uint32_t line, uint32_t column, std::string reason)
      : line_(line), column_(column), reason_(std::move(reason)) {}
  std::string message() const override;
  // 1-based; 0 when unknown.
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }
  const std::string& reason() const { return reason_; }

 private:
  uint32_t line_;
  uint32_t column_;
  std::string reason_;
};

// Reads the first document of the text; what follows it is not parsed. An
// empty document, or a text with no document at all, is null. Refused with
// a ReadError: text that is not UTF-8, a syntax error, an unknown anchor, a
// duplicate key, a tag its scalar does not fit, and a document past the caps
// of the options (counted before the nodes are made). A document in JSON
// form (one object or array alone, as JSON) is read by the JSON reader under
// the same caps, and a repeated key there follows JSON's rule: the last one
// wins. Never throws.
base::Result<Value> Read(std::string_view text, const ReadOptions& options = {});

// ---- Writing ------------------------------------------------------------

// The value as a YAML document: block style, two-space indentation, mapping
// keys sorted by Text(), strings double-quoted (invalid UTF-8 written as
// U+FFFD), floats always in float form, a final newline. A key that is a
// non-empty collection, or longer than an implicit key may be, is written
// as an explicit key ("? [1, 2]") in flow form on one line.
std::string Emit(const Value& v);

}  // namespace tolv::yaml
