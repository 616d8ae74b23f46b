// The reader: libfyaml's event parser feeds a builder that resolves scalars
// with the core schema and expands aliases and merge keys itself, so that
// every node it makes is counted against the caps before it is made. A
// document in JSON form is read by the JSON reader instead, which needs no
// look-ahead and so no limit on the length of its lines.

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/yaml/detail.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {

std::string ReadError::message() const {
  if (line_ == 0) return "yaml: " + reason_;
  return "yaml: line " + std::to_string(line_) + ", column " + std::to_string(column_) + ": " + reason_;
}

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

base::Error Fault(Mark at, std::string reason) {
  return base::Error(std::make_shared<ReadError>(at.line, at.column, std::move(reason)));
}

// The quoted form of a piece of the document for error texts, cut short.
std::string Shown(std::string_view text) {
  constexpr size_t kMax = 64;
  std::string out;
  if (text.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    detail::AppendQuoted(out, text.substr(0, cut));
    out.insert(out.size() - 1, "...");
  } else {
    detail::AppendQuoted(out, text);
  }
  return out;
}

// ---- The core schema ------------------------------------------------------

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = base::HexDigitValue(c);
    if (d < 0 || d >= base) return false;
  }
  return true;
}

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

enum class Number { kNo, kYes, kOutOfRange };

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
Number IntText(std::string_view s, int64_t* out) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  if (!IsDigits(digits, base)) return Number::kNo;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Number::kOutOfRange;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return Number::kOutOfRange;
    *out = magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return Number::kOutOfRange;
    *out = static_cast<int64_t>(magnitude);
  }
  return Number::kYes;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
Number FloatText(std::string_view s, double* out) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = std::nan("");
    return Number::kYes;
  }
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = negative ? -HUGE_VAL : HUGE_VAL;
    return Number::kYes;
  }
  // Check the form by hand: from_chars also takes "inf", "nan" and hex.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return Number::kNo;
  } else if (int_digits == 0) {
    return Number::kNo;
  }
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) negative_exponent = body[i++] == '-';
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return Number::kNo;
  }
  if (i != body.size()) return Number::kNo;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return Number::kOutOfRange;
    d = 0;  // too small to hold: zero
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return Number::kNo;
  }
  *out = negative ? -d : d;
  return Number::kYes;
}

// The core schema's reading of an untagged plain scalar.
Value ResolvePlain(std::string_view s) {
  if (s.empty()) return Value();
  char c = s[0];
  // Only these first characters can start a null, bool, int or float.
  bool maybe = c == '~' || c == 'n' || c == 'N' || c == 't' || c == 'T' || c == 'f' || c == 'F' || c == '-' ||
               c == '+' || c == '.' || (c >= '0' && c <= '9');
  if (!maybe) return Value(std::string(s));
  if (IsNullText(s)) return Value();
  if (auto b = BoolText(s)) return Value(*b);
  int64_t i = 0;
  Number n = IntText(s, &i);
  if (n == Number::kYes) return Value(i);
  // An int or float too large for its type stays the text it is.
  if (n == Number::kOutOfRange) return Value(std::string(s));
  double d = 0;
  if (FloatText(s, &d) == Number::kYes) return Value(d);
  return Value(std::string(s));
}

// ---- libfyaml handles -------------------------------------------------------

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

class EventGuard {
 public:
  EventGuard(fy_parser* p, fy_event* e) : p_(p), e_(e) {}
  ~EventGuard() {
    if (e_) fy_parser_event_free(p_, e_);
  }
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;

 private:
  fy_parser* p_;
  fy_event* e_;
};

std::string_view TokenText(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  if (!s) return {};
  return std::string_view(s, len);
}

Mark EventMark(fy_event* e) {
  const fy_mark* m = fy_event_start_mark(e);
  if (!m || m->line < 0 || m->column < 0) return {};
  return Mark{static_cast<uint32_t>(m->line) + 1, static_cast<uint32_t>(m->column) + 1};
}

// ---- The builder ----------------------------------------------------------

// A finished node with what the caps need to know of it.
struct Node {
  Value value;
  size_t count = 1;   // nodes in it, itself included
  size_t height = 0;  // nested collections in it, itself included
  bool merge_key = false;
};

struct Anchored {
  Value value;
  size_t count = 0;
  size_t height = 0;
};

// An open sequence or mapping.
struct Frame {
  Value value;  // Sequence or Mapping
  std::string anchor;
  size_t count = 1;
  size_t height = 1;
  // Mappings: the key waiting for its value, the explicit keys' index, and
  // the mappings of a `<<` key with the position it had.
  std::optional<Node> key;
  detail::KeyIndex keys;
  bool merged = false;
  size_t merge_pos = 0;
  Mark merge_mark;
  std::vector<Value> merge_sources;
};

class Builder {
 public:
  explicit Builder(const ReadOptions& options) : options_(options) {}

  bool done() const { return root_.has_value(); }
  Value take() { return std::move(root_->value); }

  base::Error Scalar(fy_event* e) {
    Mark at = EventMark(e);
    fy_token* value_token = e->scalar.value;
    std::string_view text = TokenText(value_token);
    fy_scalar_style style = value_token ? fy_token_scalar_style(value_token) : FYSS_PLAIN;
    // libfyaml marks a quoted scalar at its first character inside the quote.
    if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && at.column > 1) --at.column;
    std::string_view tag = TokenText(e->scalar.tag);
    Node node;
    if (base::Error err = Charge(1, at)) return err;
    auto resolved = ResolveScalar(text, style, tag, at, &node.merge_key);
    if (!resolved) return resolved.error();
    node.value = std::move(*resolved);
    node.value.set_mark(at);
    std::string_view anchor = TokenText(e->scalar.anchor);
    if (!anchor.empty()) {
      if (base::Error err = Charge(1, at)) return err;
      anchors_[std::string(anchor)] = Anchored{node.value, 1, 0};
    }
    return Add(std::move(node), at);
  }

  base::Error Alias(fy_event* e) {
    Mark at = EventMark(e);
    if (at.column > 1) --at.column;  // at the "*", not the name
    std::string name(TokenText(e->alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      if (open_anchors_.contains(name)) return Fault(at, "alias *" + name + " refers to a node that contains it");
      return Fault(at, "unknown anchor *" + name);
    }
    const Anchored& a = it->second;
    if (frames_.size() + a.height > options_.max_depth) {
      return Fault(at, "alias *" + name + " nests deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    if (base::Error err = Charge(a.count, at)) return err;
    return Add(Node{a.value, a.count, a.height}, at);
  }

  base::Error Start(fy_event* e, bool mapping) {
    Mark at = EventMark(e);
    if (frames_.size() >= options_.max_depth) {
      return Fault(at, "document nests deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    if (base::Error err = Charge(1, at)) return err;
    std::string_view tag = mapping ? TokenText(e->mapping_start.tag) : TokenText(e->sequence_start.tag);
    if (base::Error err = CheckCollectionTag(tag, mapping, at)) return err;
    Frame f;
    f.value = mapping ? Value::EmptyMapping() : Value::EmptySequence();
    f.value.set_mark(at);
    std::string_view anchor = mapping ? TokenText(e->mapping_start.anchor) : TokenText(e->sequence_start.anchor);
    if (!anchor.empty()) {
      f.anchor = std::string(anchor);
      // A later anchor of the same name stands for this node from here on;
      // an alias inside the node cannot refer to it.
      anchors_.erase(f.anchor);
      open_anchors_.insert(f.anchor);
    }
    frames_.push_back(std::move(f));
    return {};
  }

  base::Error End(fy_event* e) {
    Mark at = EventMark(e);
    if (frames_.empty()) return Fault(at, "unbalanced end of a collection");
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.key) return Fault(at, "mapping key without a value");
    if (f.merged) {
      if (base::Error err = ApplyMerge(f)) return err;
    }
    Node node{std::move(f.value), f.count, f.height};
    if (!f.anchor.empty()) {
      open_anchors_.erase(f.anchor);
      if (base::Error err = Charge(node.count, at)) return err;
      anchors_[f.anchor] = Anchored{node.value, node.count, node.height};
    }
    return Add(std::move(node), at);
  }

 private:
  // Counts n more nodes against the cap.
  base::Error Charge(size_t n, Mark at) {
    if (n > options_.max_nodes || used_ > options_.max_nodes - n) {
      return Fault(at, "document expands past " + std::to_string(options_.max_nodes) + " nodes");
    }
    used_ += n;
    return {};
  }

  base::Error Add(Node node, Mark at) {
    if (frames_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Frame& f = frames_.back();
    f.count += node.count;
    f.height = std::max(f.height, node.height + 1);
    if (Sequence* seq = f.value.get_sequence()) {
      seq->push_back(std::move(node.value));
      return {};
    }
    if (!f.key) {
      f.key = std::move(node);
      return {};
    }
    Node key = std::move(*f.key);
    f.key.reset();
    Mapping& m = *f.value.get_mapping();
    if (key.merge_key) {
      if (f.merged) return Fault(key.value.mark(), "duplicate key \"<<\"");
      return Merge(f, std::move(node.value), key.value.mark());
    }
    size_t hash = detail::Hash(key.value);
    if (f.keys.Find(m, key.value, hash) >= 0) {
      return Fault(key.value.mark().line ? key.value.mark() : at, "duplicate key " + Shown(Text(key.value)));
    }
    f.keys.Add(hash, m.size());
    m.push_back(Entry{std::move(key.value), std::move(node.value)});
    return {};
  }

  // Records the mappings of a `<<` key; they are mixed in when the mapping
  // ends, after every explicit key is known.
  base::Error Merge(Frame& f, Value source, Mark at) {
    f.merged = true;
    f.merge_pos = f.value.get_mapping()->size();
    f.merge_mark = at;
    constexpr std::string_view kNeed = "the merge key \"<<\" needs a mapping or a sequence of mappings";
    if (source.is_mapping()) {
      f.merge_sources.push_back(std::move(source));
      return {};
    }
    if (!source.is_sequence()) return Fault(source.mark().line ? source.mark() : at, std::string(kNeed));
    for (Value& item : *source.get_sequence()) {
      if (!item.is_mapping()) return Fault(item.mark().line ? item.mark() : at, std::string(kNeed));
      f.merge_sources.push_back(std::move(item));
    }
    return {};
  }

  // Explicit keys win over merged ones; of the merged mappings, the first
  // that has a key wins. Merged entries take the place of the `<<` key.
  base::Error ApplyMerge(Frame& f) {
    Mapping& own = *f.value.get_mapping();
    Mapping merged;
    detail::KeyIndex merged_keys;
    for (Value& source : f.merge_sources) {
      for (Entry& e : *source.get_mapping()) {
        size_t hash = detail::Hash(e.key);
        if (f.keys.Find(own, e.key, hash) >= 0 || merged_keys.Find(merged, e.key, hash) >= 0) continue;
        merged_keys.Add(hash, merged.size());
        merged.push_back(std::move(e));
      }
    }
    Mapping out;
    out.reserve(own.size() + merged.size());
    for (size_t i = 0; i < f.merge_pos; ++i) out.push_back(std::move(own[i]));
    for (Entry& e : merged) out.push_back(std::move(e));
    for (size_t i = f.merge_pos; i < own.size(); ++i) out.push_back(std::move(own[i]));
    Mark mark = f.value.mark();
    f.value = Value(std::move(out));
    f.value.set_mark(mark);
    return {};
  }

  base::Result<Value> ResolveScalar(std::string_view text, fy_scalar_style style, std::string_view tag, Mark at,
                                    bool* merge_key) {
    bool plain = style == FYSS_PLAIN || style == FYSS_ANY;
    if (tag.empty()) {
      if (!plain) return Value(std::string(text));
      if (text == "<<") *merge_key = true;
      return ResolvePlain(text);
    }
    if (tag == "!") return Value(std::string(text));
    if (!tag.starts_with(kCoreTagPrefix)) {
      // A tag of some other schema: read the scalar as if untagged.
      return plain ? ResolvePlain(text) : Value(std::string(text));
    }
    std::string_view name = tag.substr(kCoreTagPrefix.size());
    auto refuse = [&](std::string_view what) -> base::Result<Value> {
      return base::Fail(Fault(at, "cannot read " + Shown(text) + " as " + std::string(what)));
    };
    if (name == "str" || name == "timestamp" || name == "binary") return Value(std::string(text));
    if (name == "null") {
      if (!IsNullText(text)) return refuse("!!null");
      return Value();
    }
    if (name == "bool") {
      auto b = BoolText(text);
      if (!b) return refuse("!!bool");
      return Value(*b);
    }
    if (name == "int") {
      int64_t i = 0;
      Number n = IntText(text, &i);
      if (n == Number::kOutOfRange) return refuse("!!int (out of range)");
      if (n != Number::kYes) return refuse("!!int");
      return Value(i);
    }
    if (name == "float") {
      double d = 0;
      int64_t i = 0;
      Number n = FloatText(text, &d);
      if (n == Number::kYes) return Value(d);
      if (n == Number::kNo && IntText(text, &i) == Number::kYes) return Value(static_cast<double>(i));
      return refuse(n == Number::kOutOfRange ? "!!float (out of range)" : "!!float");
    }
    if (name == "merge") {
      if (text != "<<") return refuse("!!merge");
      *merge_key = true;
      return Value(std::string(text));
    }
    if (name == "seq" || name == "map" || name == "omap" || name == "set" || name == "pairs") {
      return base::Fail(Fault(at, "a scalar cannot have the tag !!" + std::string(name)));
    }
    return plain ? ResolvePlain(text) : Value(std::string(text));
  }

  base::Error CheckCollectionTag(std::string_view tag, bool mapping, Mark at) {
    if (!tag.starts_with(kCoreTagPrefix)) return {};
    std::string_view name = tag.substr(kCoreTagPrefix.size());
    bool ok = mapping ? (name == "map" || name == "set") : (name == "seq" || name == "omap" || name == "pairs");
    bool known_other = name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
                       name == "merge" || name == "timestamp" || name == "binary" || name == "map" ||
                       name == "seq" || name == "set" || name == "omap" || name == "pairs";
    if (!ok && known_other) {
      return Fault(at, std::string("a ") + (mapping ? "mapping" : "sequence") + " cannot have the tag !!" +
                           std::string(name));
    }
    return {};
  }

  const ReadOptions& options_;
  std::vector<Frame> frames_;
  std::optional<Node> root_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::unordered_set<std::string> open_anchors_;
  size_t used_ = 0;
};

// The first error libfyaml collected, as a ReadError.
base::Error ParserFault(fy_diag* diag) {
  void* iter = nullptr;
  while (fy_diag_error* de = fy_diag_errors_iterate(diag, &iter)) {
    if (de->type < FYET_ERROR) continue;
    uint32_t line = de->line > 0 ? static_cast<uint32_t>(de->line) : 0;
    uint32_t column = de->column > 0 ? static_cast<uint32_t>(de->column) : 0;
    std::string reason = de->msg && *de->msg ? de->msg : "unreadable document";
    return Fault(Mark{line, line ? std::max<uint32_t>(column, 1) : 0}, std::move(reason));
  }
  return Fault({}, "unreadable document");
}

// The line and column of a byte offset.
Mark MarkAt(std::string_view text, size_t offset) {
  Mark m{1, 1};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// Checks made before a parser sees the text. libfyaml looks ahead over a
// whole flow collection that could be a key (at the start of a line or
// sequence entry, or inside another flow collection), keeping some 200
// bytes per token for it, and over every open bracket: 8 MiB of "[" or
// of "- [x,x,..." on one line would take it gigabytes before the caps
// below could count a node. So, when the text goes to libfyaml
// (flow_lines), a line that holds a flow collection is limited in length;
// the JSON reader looks ahead over nothing and needs no such limit. The
// brackets are limited in depth for both. The depth is counted on every
// bracket, quoted or not, so it errs on the side of refusing; no real
// document has hundreds of unbalanced brackets. Also refused: bytes that
// are not UTF-8 (libfyaml would take some of them for UTF-16 or UTF-32; our
// documents are UTF-8).
base::Error Prescan(std::string_view text, const ReadOptions& options, bool flow_lines) {
  size_t line_start = 0;
  bool line_has_flow = false;
  size_t depth = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      line_start = i + 1;
      line_has_flow = false;
    } else if (c == '[' || c == '{') {
      line_has_flow = true;
      if (++depth > options.max_depth) {
        return Fault(MarkAt(text, i), "document nests deeper than " + std::to_string(options.max_depth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (flow_lines && line_has_flow && i - line_start >= options.max_flow_line_bytes) {
      return Fault(MarkAt(text, line_start), "a line with a flow collection is longer than " +
                                                 std::to_string(options.max_flow_line_bytes) + " bytes");
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (base::DecodeRune(text, i, &len) < 0) return Fault(MarkAt(text, i), "invalid UTF-8");
    i += len;
  }
  return {};
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A document in JSON form: past a byte order mark and white space, it opens
// an object or an array. (One line of JSON is how many subscriptions come.)
bool JsonForm(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (text[i] == '{' || text[i] == '[');
}

// A JSON-form document read by the JSON reader (whose rule for a repeated
// key is JSON's: the last one wins), with the node cap of the options; the
// depth was checked by the prescan. Nothing (the YAML parser reads the text
// then) when the text is not one JSON value alone, or holds an integer
// beyond the YAML range.
std::optional<base::Result<Value>> ReadJsonForm(std::string_view text,
                                                const ReadOptions& options) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  base::Result<json::Value> doc = json::Parse(text);
  if (!doc) return std::nullopt;
  size_t nodes = 0;
  std::vector<const json::Value*> pending{&*doc};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (++nodes > options.max_nodes)
      return base::Fail(
          Fault({}, "document expands past " + std::to_string(options.max_nodes) + " nodes"));
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        // The key counts as a node, as it does for the YAML parser.
        if (++nodes > options.max_nodes)
          return base::Fail(
              Fault({}, "document expands past " + std::to_string(options.max_nodes) + " nodes"));
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const json::Value& item : *v) pending.push_back(&item);
    }
  }
  base::Result<Value> out = FromJson(*doc);
  if (!out) return std::nullopt;
  return out;
}

}  // namespace

base::Result<Value> Read(std::string_view text, const ReadOptions& options) {
  if (JsonForm(text)) {
    if (base::Error err = Prescan(text, options, false)) return base::Fail(std::move(err));
    if (std::optional<base::Result<Value>> doc = ReadJsonForm(text, options)) return *doc;
  }
  if (base::Error err = Prescan(text, options, true)) return base::Fail(std::move(err));

  // An empty text is an empty stream (libfyaml refuses an empty input).
  if (text.empty()) return Value();

  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Fail(Fault({}, "cannot start the YAML parser"));
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                              FYPCF_DISABLE_MMAP_OPT);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return base::Fail(Fault({}, "cannot start the YAML parser"));
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return base::Fail(Fault({}, "cannot start the YAML parser"));
  }

  Builder builder(options);
  for (;;) {
    fy_event* e = fy_parser_parse(parser.get());
    if (!e) break;
    EventGuard guard(parser.get(), e);
    base::Error err;
    switch (e->type) {
      case FYET_DOCUMENT_START:
        break;
      case FYET_DOCUMENT_END:
        // Only the first document counts; what follows is not parsed.
        return builder.done() ? builder.take() : Value();
      case FYET_STREAM_END:
        return builder.done() ? builder.take() : Value();
      case FYET_SCALAR:
        err = builder.Scalar(e);
        break;
      case FYET_ALIAS:
        err = builder.Alias(e);
        break;
      case FYET_SEQUENCE_START:
        err = builder.Start(e, false);
        break;
      case FYET_MAPPING_START:
        err = builder.Start(e, true);
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        err = builder.End(e);
        break;
      default:
        break;
    }
    if (err) return base::Fail(std::move(err));
  }
  return base::Fail(ParserFault(diag.get()));
}

}  // namespace tolv::yaml
