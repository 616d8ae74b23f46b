/*
 * Writes JSON by walking a value recursively and reads it through nlohmann's SAX interface. Dump
 * lets DumpInto append to one string; a false from any level travels up and the partial text is
 * dropped. Parse feeds events to StrictBuilder, which grows the tree under the caller's root and
 * stops the parser by returning false. The builder's stack of open containers and its stack of
 * name sets must move together for objects, while arrays use the first alone.
 */
#include "shell/src/cloud_workspace/shell_json.h"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "internal/foundation/base/text.h"

namespace tolv::shell::shell_json {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending plain bytes in one go, then restarts the run after the byte being
    // escaped.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  std::string digits(text);
  // to_chars writes a plus sign in positive exponents, so 1e+21 becomes 1e21. A negative exponent
  // such as 1.5e-07 keeps its sign.
  if (auto e = digits.find("e+"); e != std::string::npos) digits.erase(e + 1, 1);
  // Without this, 12.0 would be written as 12 and read back as an integer.
  if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
  out += digits;
}

void Newline(std::string& out, int indent, int depth) {
  // Callers must check indent >= 0 first, since a negative one would turn into a huge size_t.
  // Indent 2 at depth 3 gives six spaces.
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// On false, out may already hold part of the text, so a caller must discard it, as Dump does.
bool DumpInto(std::string& out, const Json& value, int indent, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return true;
    case Json::value_t::number_float:
      AppendFloat(out, value.get<double>());
      return true;
    case Json::value_t::string:
      return AppendString(out, value.get_ref<const std::string&>());
    case Json::value_t::binary:
      return false;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        if (!DumpInto(out, item, indent, depth + 1)) return false;
      }
      // The closing bracket goes back to the container's own depth. An empty container skips the
      // line break and stays [] even when indented.
      if (indent >= 0 && !value.empty()) Newline(out, indent, depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        if (!AppendString(out, key)) return false;
        out += indent >= 0 ? ": " : ":";
        if (!DumpInto(out, item, indent, depth + 1)) return false;
      }
      if (indent >= 0 && !value.empty()) Newline(out, indent, depth);
      out.push_back('}');
      return true;
    }
  }
  return false;
}

// Builds the value like nlohmann's own DOM parser, and keeps one set of names
// per open object to refuse a repeated member.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t&) override { return Refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!Open(Json::object())) return false;
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // names_.back() belongs to the innermost open object, so sibling and nested objects may reuse
    // a name. insert copies the name, which leaves it intact for the message and for the move
    // below.
    if (!names_.back().insert(name).second) return Refuse("duplicate member \"" + name + "\"");
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    names_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The first reason recorded is the one reported.
    if (error_.empty())
      error_ = "invalid JSON at byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename V>
  Json* Place(V&& v) {
    // With no open container this is the top-level value, which goes straight into root_.
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(Json(std::forward<V>(v)));
      return &parent.back();
    }
    // key() has already refused repeats, so this lookup creates a new member and does not
    // overwrite one.
    Json& slot = parent[pending_key_];
    slot = Json(std::forward<V>(v));
    return &slot;
  }
  template <typename V>
  bool Put(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(Json empty) {
    // With 511 containers open, the 512th is accepted; with 512 open, the next is refused. This
    // also bounds the recursion when a parsed value is dumped.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Refuse("nesting too deep");
    stack_.push_back(Place(std::move(empty)));
    return true;
  }
  bool Refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Json& root_;
  // Points at the open containers, outermost first. Adding to a container can move its elements,
  // but a parent gains nothing while a child is open, so these pointers hold until they are
  // popped.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> names_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

bool AppendString(std::string& out, std::string_view text) {
  // The check comes before the first append, which keeps out unchanged on refusal.
  if (!base::ValidUTF8(text)) return false;
  AppendEscaped(out, text);
  return true;
}

std::optional<std::string> Dump(const Json& value, int indent) {
  std::string out;
  if (!DumpInto(out, value, indent, 0)) return std::nullopt;
  return out;
}

base::Result<Json> Parse(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  bool ok = false;
  // Malformed text comes back as ok == false with a reason in the builder. The catch turns an
  // exception thrown while parsing or building into an ordinary failure.
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return base::Fail(std::string("invalid JSON: ") + ex.what());
  }
  if (!ok) return base::Fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

}  // namespace tolv::shell::shell_json
