/*
 * Holds the YAML value tree's operations: typed reads, lookup, editing, equality, hashing and
 * printing. Most of them go by a value's kind, and a getter that returns null is how the code
 * learns that the kind does not match. Mappings keep their entries in insertion order and are
 * searched linearly; only equality of larger mappings builds a hash index. Equality and hashing
 * have to agree on what counts as the same value, since the index finds candidates by hash and
 * confirms them with ==. Printing recurses between Text and AppendFlow, with strings inside
 * containers going through the quoting code.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "internal/foundation/base/text.h"
#include "internal/foundation/yaml/detail.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {

namespace {

// The three shared empties let the as_ accessors return a reference even when the kind is wrong. A
// function-local static outlives the call, where a temporary would leave the caller with a
// dangling reference.
const std::string& EmptyString() {
  static const std::string s;
  return s;
}
const Sequence& EmptySeq() {
  static const Sequence s;
  return s;
}
const Mapping& EmptyMap() {
  static const Mapping m;
  return m;
}

// Plain == says NaN differs from itself, which would make a NaN key impossible to find and a
// document holding NaN unequal to its own copy.
bool FloatEqual(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The result depends on the order of mixing, so a sequence hash can tell [1, 2] from [2, 1].
size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Mappings small enough to compare entry by entry without an index.
constexpr size_t kLinearKeys = 16;

ptrdiff_t LinearFind(const Mapping& m, const Value& key) {
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// Non-string keys are skipped, so "2" does not match the int key 2. Comparing the text directly
// also avoids building a Value for the lookup.
ptrdiff_t LinearFindString(const Mapping& m, std::string_view key) {
  for (size_t i = 0; i < m.size(); ++i) {
    const std::string* s = m[i].key.get_string();
    if (s && *s == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// Entry order is ignored: each entry of a is looked up by key in b and the values are compared. Up
// to 16 entries this scans; beyond that b is indexed by hash first, because scanning two mappings
// of 1000 entries could take up to a million key comparisons.
bool MappingEqual(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= kLinearKeys) {
    for (const Entry& e : a) {
      ptrdiff_t i = LinearFind(b, e.key);
      if (i < 0 || !(b[i].value == e.value)) return false;
    }
    return true;
  }
  detail::KeyIndex index;
  for (size_t i = 0; i < b.size(); ++i) index.Add(detail::Hash(b[i].key), i);
  for (const Entry& e : a) {
    ptrdiff_t i = index.Find(b, e.key, detail::Hash(e.key));
    if (i < 0 || !(b[i].value == e.value)) return false;
  }
  return true;
}

// NaN and infinity are handled first because to_chars would spell them "nan" and "inf", without
// the leading dot YAML uses.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  // This to_chars overload writes the shortest text that reads back as the same double. That is at
  // most 24 characters, so the buffer has room to spare.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  // Keep a float a float for every reader: "1" becomes "1.0" and "1e+20"
  // becomes "1.0e+20" (YAML 1.1 readers want the dot).
  size_t e = text.find('e');
  if (text.find('.') != std::string_view::npos) {
    out += text;
  } else if (e != std::string_view::npos) {
    out += text.substr(0, e);
    out += ".0";
    out += text.substr(e);
  } else {
    out += text;
    out += ".0";
  }
}

// Strings are quoted here, so the string "1" prints differently from the int 1. Other scalars go
// to Text, which calls back only for sequences and mappings, so the recursion ends at the leaves.
void AppendFlow(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      detail::AppendQuoted(out, v.as_string());
      return;
    case Kind::kSequence: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        AppendFlow(out, item);
      }
      out += ']';
      return;
    }
    case Kind::kMapping: {
      out += '{';
      bool first = true;
      for (const Entry& e : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        AppendFlow(out, e.key);
        out += ": ";
        AppendFlow(out, e.value);
      }
      out += '}';
      return;
    }
    default:
      out += Text(v);
      return;
  }
}

void AppendHex(std::string& out, char kind, uint32_t r, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += kind;
  // Takes the highest hex digit first and pads with zeros: r = 0x7F with two digits shifts by 4
  // for '7', then by 0 for 'F', giving \x7F.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kSequence: return "sequence";
    case Kind::kMapping: return "mapping";
  }
  // Reached only if kind holds a number outside the enumerators.
  return "unknown";
}

Value::Value(Sequence items) : data_(std::move(items)) {}
Value::Value(Mapping entries) : data_(std::move(entries)) {}

Value Value::EmptySequence() { return Value(Sequence{}); }
Value Value::EmptyMapping() { return Value(Mapping{}); }

bool Value::as_bool(bool fallback) const {
  const bool* b = get_bool();
  return b ? *b : fallback;
}

int64_t Value::as_int(int64_t fallback) const {
  const int64_t* i = get_int();
  return i ? *i : fallback;
}

// An int is accepted as a float, but as_int does not accept a float. Ints beyond 2^53 in magnitude
// may be rounded by the conversion.
double Value::as_float(double fallback) const {
  if (const double* d = get_float()) return *d;
  if (const int64_t* i = get_int()) return static_cast<double>(*i);
  return fallback;
}

const std::string& Value::as_string() const {
  const std::string* s = get_string();
  return s ? *s : EmptyString();
}

const Sequence& Value::as_sequence() const {
  const Sequence* s = get_sequence();
  return s ? *s : EmptySeq();
}

const Mapping& Value::as_mapping() const {
  const Mapping* m = get_mapping();
  return m ? *m : EmptyMap();
}

// Counts items or entries. Scalars give 0, and so does a string whatever its length.
size_t Value::size() const {
  if (const Sequence* s = get_sequence()) return s->size();
  if (const Mapping* m = get_mapping()) return m->size();
  return 0;
}

const Value* Value::find(std::string_view key) const {
  const Mapping* m = get_mapping();
  if (!m) return nullptr;
  ptrdiff_t i = LinearFindString(*m, key);
  return i < 0 ? nullptr : &(*m)[i].value;
}

Value* Value::find(std::string_view key) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting const away is fine because the object was reached through a non-const this.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value* Value::find_key(const Value& key) const {
  const Mapping* m = get_mapping();
  if (!m) return nullptr;
  ptrdiff_t i = LinearFind(*m, key);
  return i < 0 ? nullptr : &(*m)[i].value;
}

Value* Value::find_key(const Value& key) {
  return const_cast<Value*>(std::as_const(*this).find_key(key));
}

// Anything that is not a mapping is replaced by an empty one, so its old content is lost and
// get_mapping cannot return null below. An existing key keeps its position and only its value
// changes; a new key goes last. The returned reference is to the stored value.
Value& Value::set(Value key, Value value) {
  if (!is_mapping()) data_ = Mapping{};
  Mapping& m = *get_mapping();
  ptrdiff_t i = LinearFind(m, key);
  if (i >= 0) {
    m[i].value = std::move(value);
    return m[i].value;
  }
  m.push_back(Entry{std::move(key), std::move(value)});
  return m.back().value;
}

// As with set, a value of another kind is discarded and becomes a sequence first.
Value& Value::push_back(Value item) {
  if (!is_sequence()) data_ = Sequence{};
  Sequence& s = *get_sequence();
  s.push_back(std::move(item));
  return s.back();
}

bool Value::erase(std::string_view key) {
  Mapping* m = get_mapping();
  if (!m) return false;
  ptrdiff_t i = LinearFindString(*m, key);
  if (i < 0) return false;
  m->erase(m->begin() + i);
  return true;
}

// Kinds must match before anything is compared, which is why the getters can be dereferenced
// unchecked and why 1 and 1.0 differ. Marks take no part.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return *a.get_bool() == *b.get_bool();
    case Kind::kInt: return *a.get_int() == *b.get_int();
    case Kind::kFloat: return FloatEqual(*a.get_float(), *b.get_float());
    case Kind::kString: return *a.get_string() == *b.get_string();
    case Kind::kSequence: return *a.get_sequence() == *b.get_sequence();
    case Kind::kMapping: return MappingEqual(*a.get_mapping(), *b.get_mapping());
  }
  return false;
}

// A string at the top level comes back raw, while the same string inside a sequence or mapping is
// quoted and escaped.
std::string Text(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return *v.get_bool() ? "true" : "false";
    case Kind::kInt: return std::to_string(*v.get_int());
    case Kind::kFloat: {
      std::string out;
      AppendFloat(out, *v.get_float());
      return out;
    }
    case Kind::kString: return *v.get_string();
    case Kind::kSequence:
    case Kind::kMapping: {
      std::string out;
      AppendFlow(out, v);
      return out;
    }
  }
  return {};
}

namespace detail {

// Values that compare equal must hash equal, or KeyIndex::Find would miss them. Hence NaNs share
// one hash, both zeros share another, and mapping entries are summed so their order has no effect.
// Starting from the kind separates, for example, null from an empty sequence.
size_t Hash(const Value& v) {
  size_t h = static_cast<size_t>(v.kind()) * 0x100000001b3ULL;
  switch (v.kind()) {
    case Kind::kNull: return h;
    case Kind::kBool: return Mix(h, *v.get_bool());
    case Kind::kInt: return Mix(h, std::hash<int64_t>{}(*v.get_int()));
    case Kind::kFloat: {
      double d = *v.get_float();
      if (std::isnan(d)) return Mix(h, 0x7ff8);
      if (d == 0) d = 0;  // -0.0 hashes as 0.0
      return Mix(h, std::hash<double>{}(d));
    }
    case Kind::kString: return Mix(h, std::hash<std::string_view>{}(*v.get_string()));
    case Kind::kSequence:
      for (const Value& item : *v.get_sequence()) h = Mix(h, Hash(item));
      return h;
    case Kind::kMapping: {
      // Order-free: a sum of the entries' hashes.
      size_t sum = 0;
      for (const Entry& e : *v.get_mapping()) sum += Mix(Hash(e.key), Hash(e.value));
      return Mix(h, sum);
    }
  }
  return h;
}

// Different keys can share a hash, so each candidate is checked with ==. The index stores
// positions, not keys: entries must be the mapping it was filled from, with its entries still in
// the same places.
ptrdiff_t KeyIndex::Find(const Mapping& entries, const Value& key, size_t hash) const {
  auto [lo, hi] = index_.equal_range(hash);
  for (auto it = lo; it != hi; ++it) {
    if (entries[it->second].key == key) return static_cast<ptrdiff_t>(it->second);
  }
  return -1;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // The loop header has no increment; i moves on by the number of bytes decoded. A negative result
  // from DecodeRune is written as U+FFFD.
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(text, i, &len);
    if (r < 0) r = 0xFFFD;
    i += len;
    switch (r) {
      // Inside this switch, continue moves to the next character, while the default's break leaves
      // only the switch and falls to the range checks below. Characters with a short escape
      // therefore never reach the hex forms.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    uint32_t u = static_cast<uint32_t>(r);
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) {
      AppendHex(out, 'x', u, 2);
    } else if (u == 0xFEFF || u == 0xFFFE || u == 0xFFFF) {
      AppendHex(out, 'u', u, 4);
    } else {
      base::AppendRune(out, static_cast<char32_t>(u));
    }
  }
  out += '"';
}

}  // namespace detail

}  // namespace tolv::yaml
