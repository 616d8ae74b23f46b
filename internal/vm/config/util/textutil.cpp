/*
 * Parses texts with "{{.Name}}" references and fills them from a map, and puts prefixes before
 * lines. Parse cuts the text into pieces, each a literal followed by one reference, and keeps what
 * follows the last reference as the tail. Execute walks the pieces in order and adds the tail,
 * changing nothing in the template, so one parsed template can run on many data sets.
 */
#include "internal/vm/config/util/textutil.h"

#include <vector>

namespace tolv::vm::config::textutil {
namespace {

// A name may start with a digit, but "-" is not part of one: "{{.my-key}}" is refused as an
// unsupported action.
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Where(size_t line) { return "template: :" + std::to_string(line) + ": "; }

}  // namespace

base::Result<std::string> ExecuteTemplate(std::string_view text, const TemplateData& data) {
  auto t = Template::Parse(text);
  if (!t) return base::Fail(t.error());
  return t->Execute(data);
}

base::Result<Template> Template::Parse(std::string_view text) {
  Template t;
  auto& pieces = t.pieces_;
  size_t line = 1;
  size_t i = 0;
  std::string literal;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      literal.append(text.substr(i));
      break;
    }
    literal.append(text.substr(i, open - i));
    // Counted before any trimming, so errors name the line of the opening "{{" even when a "-"
    // removes the line feeds before it.
    for (size_t k = i; k < open; ++k) line += text[k] == '\n';
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return base::Fail(Where(line) + "unclosed action");
    std::string_view action = text.substr(open + 2, close - open - 2);
    // The "-" needs a space on its inner side to count as a trim mark. An action of "-" alone sets
    // both flags and is empty after the first removal, hence the guard on the second.
    bool trim_left = action.starts_with("- ") || action == "-";
    bool trim_right = action.ends_with(" -") || (action == "-");
    if (trim_left) action.remove_prefix(1);
    if (trim_right && !action.empty()) action.remove_suffix(1);
    while (!action.empty() && (action.front() == ' ' || action.front() == '\t')) action.remove_prefix(1);
    while (!action.empty() && (action.back() == ' ' || action.back() == '\t')) action.remove_suffix(1);
    if (trim_left) {
      // literal holds only text since the previous reference, so trimming cannot reach into that
      // reference's value.
      while (!literal.empty() && (literal.back() == ' ' || literal.back() == '\t' || literal.back() == '\n' ||
                                  literal.back() == '\r')) {
        literal.pop_back();
      }
    }
    std::vector<std::string> path;
    if (action.empty() || action[0] != '.') {
      return base::Fail(Where(line) + "unsupported action {{" + std::string(action) + "}}");
    }
    size_t p = 1;
    // Each round takes one name and the dot after it: ".Param.name" yields "Param", then "name". A
    // doubled dot gives an empty name and fails, and so does a dot at the end.
    while (p < action.size()) {
      size_t q = p;
      while (q < action.size() && NameChar(action[q])) ++q;
      if (q == p) return base::Fail(Where(line) + "bad reference {{" + std::string(action) + "}}");
      path.emplace_back(action.substr(p, q - p));
      p = q;
      if (p < action.size()) {
        if (action[p] != '.') return base::Fail(Where(line) + "unsupported action {{" + std::string(action) + "}}");
        ++p;
        if (p == action.size()) return base::Fail(Where(line) + "bad reference {{" + std::string(action) + "}}");
      }
    }
    // Every stored piece therefore has at least one name, which lets Execute read path[0]
    // unchecked.
    if (path.empty()) return base::Fail(Where(line) + "unsupported action {{.}}");
    pieces.push_back({std::move(literal), std::move(path), line});
    literal.clear();
    // Line feeds inside the action are added only after the piece has stored its line.
    for (size_t k = open; k < close; ++k) line += text[k] == '\n';
    i = close + 2;
    if (trim_right) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        line += text[i] == '\n';
        ++i;
      }
    }
  }
  t.tail_ = std::move(literal);
  return t;
}

// The first name must be in the data. A text ends the path there; a map takes at most one more
// name, its key.
base::Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    out += piece.literal;
    auto it = data.find(piece.path[0]);
    std::string ref = "<." + piece.path[0] + ">";
    if (it == data.end()) {
      return base::Fail(Where(piece.line) + "executing \"\" at " + ref + ": can't evaluate field " + piece.path[0]);
    }
    if (const std::string* s = std::get_if<std::string>(&it->second)) {
      if (piece.path.size() > 1) {
        return base::Fail(Where(piece.line) + "executing \"\" at " + ref + ": can't evaluate field " +
                          piece.path[1] + " in type string");
      }
      out += *s;
      continue;
    }
    // The variant has two alternatives and the text was handled above, so this get finds the map.
    const auto& map = std::get<std::map<std::string, std::string>>(it->second);
    if (piece.path.size() == 1) {
      // A reference to a whole map prints its entries in key order, such as "map[a:1 b:2]".
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : map) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
      }
      out += "]";
      continue;
    }
    // Checked before the key is looked up, so a path of three names fails even when the key is
    // missing.
    if (piece.path.size() > 2) {
      return base::Fail(Where(piece.line) + "executing \"\" at <." + piece.path[0] + "." + piece.path[1] +
                        ">: can't evaluate field " + piece.path[2] + " in type string");
    }
    auto v = map.find(piece.path[1]);
    out += v == map.end() ? "<no value>" : v->second;
  }
  out += tail_;
  return out;
}

// Splits at line feeds and copies them unchanged: with the prefix "> ", "a\n\nb\n" becomes ">
// a\n\n> b\n". A line holding only a carriage return counts as non-empty and gets the prefix.
std::string PrefixString(std::string_view prefix, std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      out += prefix;
      out += piece;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string IndentString(size_t count, std::string_view text) { return PrefixString(std::string(count, ' '), text); }

}  // namespace tolv::vm::config::textutil
