#include "internal/vm/config/yqutil/document.h"

#include <algorithm>
#include <utility>

#include "internal/foundation/base/text.h"

namespace tolv::vm::config::yqutil {
namespace {

struct Line {
  int indent = 0;
  std::string text;  // after the indentation, as written (trailing white space kept)
  int number = 0;    // 1-based
};

// A continuation line of a scalar: its indentation relative to the column
// of the scalar's owner (the key, or the "-" of an item); an empty text is
// a blank line.
struct Cont {
  int rel = 0;
  std::string text;
};

std::string_view RTrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string_view LTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool Blank(const Line& l) { return RTrim(l.text).empty(); }
bool CommentLine(const Line& l) { return !l.text.empty() && l.text[0] == '#'; }
bool Trivia(const Line& l) { return Blank(l) || CommentLine(l); }

bool SeqLine(std::string_view t) {
  t = RTrim(t);
  return t == "-" || t.starts_with("- ") || t.starts_with("-\t");
}

// The position just past the quote q that closes a quoted text, scanning
// s from position from; npos when it does not close in s.
size_t CloseOf(char q, std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) {
      if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end (one past the closing quote) of a quoted text that starts at
// s[0] and closes on this line, or npos.
size_t QuotedEnd(std::string_view s) { return CloseOf(s[0], s, 1); }

// The position of the ":" that ends a block mapping key on this line, or
// npos when the line is not a key line. Complex keys ("? "), flow keys and
// keys with properties are not key lines.
size_t KeyColon(std::string_view t) {
  t = RTrim(t);
  if (t.empty() || SeqLine(t)) return std::string_view::npos;
  if (std::string_view("#[]{},?|>&*!%@`").find(t[0]) != std::string_view::npos) return std::string_view::npos;
  size_t i = 0;
  if (t[0] == '"' || t[0] == '\'') {
    size_t end = QuotedEnd(t);
    if (end == std::string_view::npos) return std::string_view::npos;
    i = end;
    while (i < t.size() && t[i] == ' ') ++i;
    if (i < t.size() && t[i] == ':' && (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\t')) return i;
    return std::string_view::npos;
  }
  for (; i < t.size(); ++i) {
    if (t[i] == ':' && (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\t')) return i;
    if (t[i] == '#' && i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// A plain value's text and its inline comment.
std::pair<std::string, std::string> SplitPlainComment(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return {std::string(RTrim(s.substr(0, i))), std::string(RTrim(s.substr(i)))};
    }
  }
  return {std::string(RTrim(s)), ""};
}

// Tracks the nesting of a flow collection over one or more lines.
struct FlowScan {
  int depth = 0;
  char quote = 0;
  // Scans s; answers the position just past the point where the depth
  // returns to 0, or npos when the collection is still open.
  size_t Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (quote) {
        if (quote == '"' && c == '\\') {
          ++i;
        } else if (c == quote) {
          if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            ++i;
          } else {
            quote = 0;
          }
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      } else if (c == '#' && (i == 0 || s[i - 1] == ' ')) {
        return std::string_view::npos;  // a comment ends the line
      }
    }
    return std::string_view::npos;
  }
};

// Properties alone: anchors and tags, nothing else.
bool PropsOnly(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&' && s[i] != '!') return false;
    while (i < s.size() && s[i] != ' ') ++i;
    while (i < s.size() && s[i] == ' ') ++i;
  }
  return true;
}

bool NullText(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

}  // namespace

struct Member;

// What a source line holds, for painting it in the coloured kept-layout
// form.
enum class Role { kCont, kTrivia, kKey, kItem };

// A source line as read: its text and its own line end ("\r\n", "\n" or,
// for a last line without one, "").
struct RawLine {
  std::string text;
  std::string eol;
  Role role = Role::kCont;
};

constexpr size_t kNone = std::string::npos;

struct Document::Node {
  enum class Kind { kScalar, kMapping, kSequence };
  Kind kind = Kind::kScalar;
  // A scalar's first line (empty for null); a collection's properties.
  std::string text;
  std::vector<Cont> more;
  std::vector<Member> members;
};

struct Member {
  std::vector<std::string> before;  // "" for a blank line, else a comment
  std::string key;                  // mapping entries: the key as written
  std::string comment;              // the inline comment of the key or item line
  Document::Node value;
  // Where the member was read: its first trivia line, its key or item line
  // and the line after its value (kNone for a member an edit made), and the
  // column of its key or "-".
  size_t src_begin = kNone;
  size_t key_line = kNone;
  size_t src_end = kNone;
  int column = 0;
};

// Where the last Set changed the document, for writing it back with the
// rest of the source as read.
struct Change {
  enum class Kind { kNone, kWhole, kReplace, kInsert, kMany };
  Kind kind = Kind::kNone;
  const Member* member = nullptr;  // kReplace: the member rewritten; kInsert: the member added
  bool in_mapping = true;          // whether that member is a mapping entry
  size_t at = 0;                   // kInsert: the source line it goes before
  int column = 0;                  // kInsert: the column of its siblings
};

struct Document::Impl {
  std::vector<std::string> pre_marker;
  std::string marker;  // the "---" line as written, or empty
  std::vector<std::string> root_before;
  Node root;
  std::vector<std::string> tail;
  std::vector<RawLine> source;
  size_t root_begin = 0;  // the source lines of the root node
  size_t root_end = 0;
  Change change;
};

namespace {

using Node = Document::Node;
using Kind = Document::Node::Kind;

class Parser {
 public:
  explicit Parser(std::string_view text, std::vector<RawLine>& source) : source_(source) {
    size_t start = 0;
    int number = 1;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      RawLine rl;
      if (end == std::string::npos) {
        end = text.size();
      } else {
        rl.eol = "\n";
      }
      std::string_view raw(text.data() + start, end - start);
      if (!rl.eol.empty() && !raw.empty() && raw.back() == '\r') {
        raw.remove_suffix(1);
        rl.eol = "\r\n";
      }
      rl.text = std::string(raw);
      source_.push_back(std::move(rl));
      Line l;
      while (static_cast<size_t>(l.indent) < raw.size() && raw[static_cast<size_t>(l.indent)] == ' ') ++l.indent;
      l.text = std::string(raw.substr(static_cast<size_t>(l.indent)));
      l.number = number++;
      lines_.push_back(std::move(l));
      start = end + 1;
    }
  }

  base::Error Run(Document::Impl& doc) {
    doc.pre_marker = TakeTrivia();
    if (pos_ < lines_.size()) {
      std::string_view t = RTrim(lines_[pos_].text);
      if (!t.empty() && t[0] == '%') return Refuse(lines_[pos_], "directives are not supported");
      if (lines_[pos_].indent == 0 && (t == "---" || t.starts_with("--- ") || t.starts_with("---\t"))) {
        std::string_view rest = LTrim(t.substr(3));
        if (!rest.empty() && rest[0] != '#') return Refuse(lines_[pos_], "content on the document start line");
        doc.marker = std::string(t);
        ++pos_;
      }
    }
    size_t before_begin = pos_;
    std::vector<std::string> before = TakeTrivia();
    doc.root_begin = pos_;
    if (pos_ < lines_.size()) {
      const Line& l = lines_[pos_];
      if (SeqLine(l.text)) {
        ParseSequence(l.indent, doc.root);
      } else if (KeyColon(l.text) != std::string_view::npos) {
        ParseMapping(l.indent, doc.root);
      } else {
        Member holder;
        ++pos_;
        ParseValue(std::string(LTrim(l.text)), l.indent - 1, holder, false);
        doc.root = std::move(holder.value);
        if (!holder.comment.empty()) doc.tail.insert(doc.tail.begin(), holder.comment);
      }
    }
    if (err_) return err_;
    doc.root_end = pos_;
    if (doc.root.kind == Kind::kScalar || doc.root.members.empty()) {
      doc.root_before = std::move(before);
    } else {
      auto& first = doc.root.members.front();
      first.before.insert(first.before.begin(), before.begin(), before.end());
      first.src_begin = before_begin;
    }
    std::vector<std::string> tail = TakeTrivia();
    doc.tail.insert(doc.tail.end(), tail.begin(), tail.end());
    if (pos_ < lines_.size()) return Refuse(lines_[pos_], "this line does not fit the document's block structure");
    return {};
  }

 private:
  base::Error Refuse(const Line& l, std::string_view why) {
    return base::Error::New("cannot edit this document at line " + std::to_string(l.number) + ": " +
                            std::string(why));
  }

  std::vector<std::string> TakeTrivia() {
    std::vector<std::string> out;
    while (pos_ < lines_.size() && Trivia(lines_[pos_])) {
      source_[pos_].role = Role::kTrivia;
      out.push_back(Blank(lines_[pos_]) ? std::string() : std::string(RTrim(lines_[pos_].text)));
      ++pos_;
    }
    return out;
  }

  void ParseMapping(int n, Node& out) {
    out.kind = Kind::kMapping;
    while (!err_) {
      size_t save = pos_;
      std::vector<std::string> before = TakeTrivia();
      if (pos_ >= lines_.size() || lines_[pos_].indent != n) {
        pos_ = save;
        return;
      }
      std::string_view t = RTrim(lines_[pos_].text);
      size_t colon = KeyColon(t);
      if (colon == std::string_view::npos) {
        pos_ = save;
        return;
      }
      Member m;
      m.before = std::move(before);
      m.src_begin = save;
      m.key_line = pos_;
      m.column = n;
      source_[pos_].role = Role::kKey;
      m.key = std::string(RTrim(t.substr(0, colon)));
      std::string rest(LTrim(t.substr(colon + 1)));
      ++pos_;
      ParseValue(std::move(rest), n, m, true);
      m.src_end = pos_;
      out.members.push_back(std::move(m));
    }
  }

  void ParseSequence(int n, Node& out) {
    out.kind = Kind::kSequence;
    while (!err_) {
      size_t save = pos_;
      std::vector<std::string> before = TakeTrivia();
      if (pos_ >= lines_.size() || lines_[pos_].indent != n || !SeqLine(lines_[pos_].text)) {
        pos_ = save;
        return;
      }
      Member m;
      m.before = std::move(before);
      m.src_begin = save;
      m.key_line = pos_;
      m.column = n;
      if (source_[pos_].role != Role::kKey) source_[pos_].role = Role::kItem;
      Line& l = lines_[pos_];
      std::string_view after(l.text);
      after.remove_prefix(1);
      size_t spaces = 0;
      while (spaces < after.size() && after[spaces] == ' ') ++spaces;
      std::string rest(RTrim(after.substr(spaces)));
      if (!rest.empty() && (SeqLine(rest) || KeyColon(rest) != std::string_view::npos)) {
        // "- key: v" or "- - v": the item's collection starts on this line,
        // in the column after the "-".
        int col = n + 1 + static_cast<int>(spaces);
        l.indent = col;
        l.text = rest;
        if (SeqLine(rest)) {
          ParseSequence(col, m.value);
        } else {
          ParseMapping(col, m.value);
        }
      } else {
        ++pos_;
        ParseValue(std::move(rest), n, m, false);
      }
      m.src_end = pos_;
      out.members.push_back(std::move(m));
    }
  }

  // The value written after "key:" or "-" (rest, with its comment), and
  // whatever of it follows on later lines. owner is the column of the key
  // or the "-".
  void ParseValue(std::string rest, int owner, Member& m, bool in_mapping) {
    Node& node = m.value;
    std::string_view r = RTrim(rest);
    if (r.empty() || r[0] == '#' || PropsOnly(SplitPlainComment(r).first)) {
      auto [props, comment] = SplitPlainComment(r);
      m.comment = comment;
      size_t save = pos_;
      std::vector<std::string> trivia = TakeTrivia();
      if (pos_ < lines_.size()) {
        const Line& l = lines_[pos_];
        bool child = l.indent > owner;
        bool indentless = in_mapping && l.indent == owner && SeqLine(l.text);
        if (indentless || (child && SeqLine(l.text))) {
          ParseSequence(l.indent, node);
        } else if (child && KeyColon(l.text) != std::string_view::npos) {
          ParseMapping(l.indent, node);
        } else if (child) {
          // A scalar that starts on the next line.
          pos_ = save;
          node.text.clear();
          if (!props.empty()) node.text = props;
          GatherPlain(owner, node);
          return;
        }
        if (node.kind != Kind::kScalar) {
          node.text = props;
          auto& first = node.members.front();
          first.before.insert(first.before.begin(), trivia.begin(), trivia.end());
          first.src_begin = save;
          return;
        }
      }
      pos_ = save;
      node.text = props;
      return;
    }
    char c = r[0];
    if (c == '|' || c == '>') {
      auto [header, comment] = SplitPlainComment(r);
      node.text = header;
      m.comment = comment;
      while (pos_ < lines_.size() && (Blank(lines_[pos_]) || lines_[pos_].indent > owner)) {
        const Line& l = lines_[pos_++];
        if (Blank(l)) {
          node.more.push_back({0, ""});
        } else {
          node.more.push_back({l.indent - owner, l.text});
        }
      }
      if (header.find('+') == std::string::npos) {
        while (!node.more.empty() && node.more.back().text.empty()) {
          node.more.pop_back();
          --pos_;
        }
      }
      return;
    }
    if (c == '"' || c == '\'') {
      size_t end = QuotedEnd(r);
      if (end != std::string_view::npos) {
        std::string_view after = LTrim(r.substr(end));
        node.text = std::string(r.substr(0, end));
        if (!after.empty() && after[0] == '#') {
          m.comment = std::string(after);
        } else if (!after.empty()) {
          node.text = std::string(r);  // not a plain quoted scalar; keep the line
        }
        return;
      }
      node.text = std::string(r);
      while (pos_ < lines_.size()) {
        const Line& l = lines_[pos_++];
        node.more.push_back({Blank(l) ? 0 : l.indent - owner, Blank(l) ? "" : l.text});
        if (!Blank(l) && CloseOf(c, l.text, 0) != std::string_view::npos) return;
      }
      return;
    }
    if (c == '[' || c == '{') {
      FlowScan scan;
      size_t end = scan.Feed(r);
      if (end != std::string_view::npos) {
        node.text = std::string(RTrim(r.substr(0, end)));
        std::string_view after = LTrim(r.substr(end));
        if (!after.empty() && after[0] == '#') {
          m.comment = std::string(after);
        } else if (!after.empty()) {
          node.text = std::string(r);
        }
        return;
      }
      node.text = std::string(r);
      while (pos_ < lines_.size()) {
        const Line& l = lines_[pos_++];
        node.more.push_back({Blank(l) ? 0 : l.indent - owner, Blank(l) ? "" : l.text});
        if (!Blank(l) && scan.Feed(l.text) != std::string_view::npos) return;
      }
      return;
    }
    auto [text, comment] = SplitPlainComment(r);
    node.text = text;
    m.comment = comment;
    if (comment.empty()) GatherPlain(owner, node);
  }

  // The continuation lines of a plain scalar: more indented than the owner,
  // not comments, with the blank lines between them.
  void GatherPlain(int owner, Node& node) {
    while (true) {
      size_t save = pos_;
      size_t blanks = 0;
      while (pos_ < lines_.size() && Blank(lines_[pos_])) {
        ++pos_;
        ++blanks;
      }
      if (pos_ < lines_.size() && lines_[pos_].indent > owner && !CommentLine(lines_[pos_])) {
        for (size_t i = 0; i < blanks; ++i) node.more.push_back({0, ""});
        node.more.push_back({lines_[pos_].indent - owner, std::string(RTrim(lines_[pos_].text))});
        ++pos_;
        continue;
      }
      pos_ = save;
      return;
    }
  }

  std::vector<Line> lines_;
  std::vector<RawLine>& source_;
  size_t pos_ = 0;
  base::Error err_;
};

// ---- Writing ----------------------------------------------------------------

// Terminal colours of the coloured form: keys bold blue, scalar values
// green, comments grey; the marks "-" and ":" stay plain.
constexpr std::string_view kKeyColor = "\x1b[34;1m";
constexpr std::string_view kValueColor = "\x1b[32m";
constexpr std::string_view kCommentColor = "\x1b[90m";
constexpr std::string_view kResetColor = "\x1b[0m";

void Paint(std::string& out, std::string_view text, std::string_view code, bool color) {
  if (color) out += code;
  out += text;
  if (color) out += kResetColor;
}

void Spaces(std::string& out, int n) { out.append(static_cast<size_t>(n < 0 ? 0 : n), ' '); }

void WriteTrivia(std::string& out, const std::vector<std::string>& lines, int indent, bool color) {
  for (const std::string& l : lines) {
    if (!l.empty()) {
      Spaces(out, indent);
      Paint(out, l, kCommentColor, color);
    }
    out += '\n';
  }
}

void WriteMapping(std::string& out, const Node& node, int indent, bool first_inline, bool color);
void WriteSequence(std::string& out, const Node& node, int indent, bool first_inline, bool color);

void WriteScalarRest(std::string& out, const Node& node, const std::string& comment, int owner, bool color) {
  if (!node.text.empty()) {
    out += ' ';
    Paint(out, node.text, kValueColor, color);
  }
  if (!comment.empty()) {
    out += node.text.empty() ? " " : "  ";
    Paint(out, comment, kCommentColor, color);
  }
  out += '\n';
  for (const Cont& c : node.more) {
    if (!c.text.empty()) {
      Spaces(out, owner + c.rel);
      Paint(out, c.text, kValueColor, color);
    }
    out += '\n';
  }
}

// Writes what follows "key:" or "-" of a member at column indent.
void WriteValue(std::string& out, const Member& m, int indent, bool in_mapping, bool color) {
  const Node& v = m.value;
  if (v.kind == Kind::kScalar) {
    WriteScalarRest(out, v, m.comment, indent, color);
    return;
  }
  if (!v.text.empty()) {
    out += ' ';
    Paint(out, v.text, kValueColor, color);
  }
  if (!m.comment.empty()) {
    out += v.text.empty() ? " " : "  ";
    Paint(out, m.comment, kCommentColor, color);
  }
  out += '\n';
  if (v.kind == Kind::kMapping) {
    WriteMapping(out, v, indent + 2, false, color);
  } else {
    WriteSequence(out, v, in_mapping ? indent : indent + 2, false, color);
  }
}

void WriteMapping(std::string& out, const Node& node, int indent, bool first_inline, bool color) {
  for (size_t i = 0; i < node.members.size(); ++i) {
    const Member& m = node.members[i];
    if (!(i == 0 && first_inline)) {
      WriteTrivia(out, m.before, indent, color);
      Spaces(out, indent);
    }
    Paint(out, m.key, kKeyColor, color);
    out += ':';
    WriteValue(out, m, indent, true, color);
  }
}

bool Compact(const Member& m) {
  const Node& v = m.value;
  return v.kind != Kind::kScalar && v.text.empty() && m.comment.empty() && !v.members.empty() &&
         v.members.front().before.empty();
}

void WriteSequence(std::string& out, const Node& node, int indent, bool first_inline, bool color) {
  for (size_t i = 0; i < node.members.size(); ++i) {
    const Member& m = node.members[i];
    if (!(i == 0 && first_inline)) {
      WriteTrivia(out, m.before, indent, color);
      Spaces(out, indent);
    }
    out += '-';
    if (Compact(m)) {
      out += ' ';
      if (m.value.kind == Kind::kMapping) {
        WriteMapping(out, m.value, indent + 2, true, color);
      } else {
        WriteSequence(out, m.value, indent + 2, true, color);
      }
      continue;
    }
    WriteValue(out, m, indent, false, color);
  }
}

// The value part of a key or item line and its inline comment, split at
// the comment (a quoted text is taken whole first).
std::pair<std::string_view, std::string_view> SplitValue(std::string_view s) {
  size_t from = 0;
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) {
    size_t end = QuotedEnd(s);
    from = end == std::string_view::npos ? s.size() : end;
  }
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return {RTrim(s.substr(0, i)), s.substr(i)};
    }
  }
  return {s, {}};
}

// Writes a source line as read; with color, painted the way the normal
// form paints keys, values and comments, the white space kept as it is.
void WriteSourceLine(std::string& out, const RawLine& line, bool color) {
  if (!color) {
    out += line.text;
    return;
  }
  std::string_view t = line.text;
  std::string_view body = RTrim(t);
  std::string_view trailing = t.substr(body.size());
  size_t i = 0;
  while (i < body.size() && body[i] == ' ') ++i;
  out += body.substr(0, i);
  std::string_view rest = body.substr(i);
  if (!rest.empty()) {
    if (line.role == Role::kTrivia) {
      Paint(out, rest, kCommentColor, true);
    } else if (line.role == Role::kCont) {
      Paint(out, rest, kValueColor, true);
    } else {
      while (SeqLine(rest)) {
        out += '-';
        rest.remove_prefix(1);
        size_t n = rest.size() - LTrim(rest).size();
        out += rest.substr(0, n);
        rest.remove_prefix(n);
      }
      size_t colon = line.role == Role::kKey ? KeyColon(rest) : std::string_view::npos;
      if (colon != std::string_view::npos) {
        Paint(out, rest.substr(0, colon), kKeyColor, true);
        out += ':';
        rest.remove_prefix(colon + 1);
        size_t n = rest.size() - LTrim(rest).size();
        out += rest.substr(0, n);
        rest.remove_prefix(n);
      }
      auto [value, comment] = SplitValue(rest);
      if (!value.empty()) Paint(out, value, kValueColor, true);
      out += rest.substr(value.size(), rest.size() - value.size() - comment.size());
      if (!comment.empty()) Paint(out, comment, kCommentColor, true);
    }
  }
  out += trailing;
}

// ---- Building nodes from values ----------------------------------------------

bool PlainChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '/' || c == '-' || c == ' ';
}

std::string ScalarText(const std::string& s) {
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' && s.front() != '-';
  for (char c : s) plain = plain && PlainChar(c);
  if (plain) {
    auto back = yaml::Read(s);
    plain = back && back->is_string() && back->as_string() == s;
  }
  return plain ? s : base::Quote(s);
}

std::string ScalarText(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kString:
      return ScalarText(v.as_string());
    case yaml::Kind::kNull:
      return "null";
    default:
      return yaml::Text(v);
  }
}

Node FromValue(const yaml::Value& v) {
  Node n;
  if (v.is_mapping() && v.size() > 0) {
    n.kind = Kind::kMapping;
    for (const yaml::Entry& e : v.as_mapping()) {
      Member m;
      m.key = e.key.is_scalar() ? ScalarText(e.key) : base::Quote(yaml::Text(e.key));
      m.value = FromValue(e.value);
      n.members.push_back(std::move(m));
    }
  } else if (v.is_sequence() && v.size() > 0) {
    n.kind = Kind::kSequence;
    for (const yaml::Value& item : v.as_sequence()) {
      Member m;
      m.value = FromValue(item);
      n.members.push_back(std::move(m));
    }
  } else if (v.is_mapping()) {
    n.text = "{}";
  } else if (v.is_sequence()) {
    n.text = "[]";
  } else {
    n.text = ScalarText(v);
  }
  return n;
}

// The key's text as a string: quoted keys read, plain keys as written.
std::string KeyText(const std::string& raw) {
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    auto v = yaml::Read(raw);
    if (v && v->is_string()) return v->as_string();
  }
  return raw;
}

bool NullScalar(const Node& n) { return n.kind == Kind::kScalar && n.more.empty() && NullText(n.text); }

// A flow collection ("{...}" or "[...]", kept as its source text) opened
// into the block form, so that a path can step into it. False when the
// node holds no flow collection.
bool OpenFlow(Node& n) {
  if (n.kind != Kind::kScalar || n.text.empty() || (n.text[0] != '{' && n.text[0] != '[')) return false;
  std::string source = n.text;
  for (const Cont& c : n.more) source += "\n " + c.text;
  auto v = yaml::Read(source);
  if (!v || !(v->is_mapping() || v->is_sequence())) return false;
  Node open = FromValue(*v);
  if (open.kind == Kind::kScalar) {  // empty: the block form holds no members yet
    open = Node();
    open.kind = v->is_mapping() ? Kind::kMapping : Kind::kSequence;
  }
  n = std::move(open);
  return true;
}

}  // namespace

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

base::Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  Parser parser(text, doc.impl_->source);
  if (base::Error err = parser.Run(*doc.impl_)) return base::Fail(err);
  return doc;
}

base::Error Document::Set(const std::vector<PathStep>& path, const yaml::Value& value) {
  Node* cur = &impl_->root;
  std::string where = ".";
  // The change as the kept-layout form writes it: the deepest member read
  // from the source that the path reaches is rewritten, or a member is
  // added after the last one of a collection read from the source.
  Change change;
  const Member* anchor = nullptr;
  bool decided = false;
  bool anchor_in_mapping = true;
  auto rewrite = [&] {
    if (decided) return;
    decided = true;
    if (anchor == nullptr) {
      change.kind = Change::Kind::kWhole;
    } else {
      change.kind = Change::Kind::kReplace;
      change.member = anchor;
      change.in_mapping = anchor_in_mapping;
    }
  };
  auto insert = [&](const Node& collection, bool in_mapping) {
    if (decided) return;
    decided = true;
    const Member& last = collection.members[collection.members.size() - 2];
    change.kind = Change::Kind::kInsert;
    change.member = &collection.members.back();
    change.in_mapping = in_mapping;
    change.at = last.src_end;
    change.column = last.column;
  };
  for (const PathStep& step : path) {
    if (const std::string* key = std::get_if<std::string>(&step)) {
      if (NullScalar(*cur)) {
        rewrite();
        *cur = Node();
        cur->kind = Kind::kMapping;
      }
      if (OpenFlow(*cur)) rewrite();
      if (cur->kind != Kind::kMapping) {
        return base::Error::New("cannot set key " + base::QuoteBackquoted(*key) + ": the value at " +
                                base::QuoteBackquoted(where) + " is not a mapping");
      }
      Member* found = nullptr;
      for (Member& m : cur->members) {
        if (KeyText(m.key) == *key) found = &m;
      }
      if (found == nullptr) {
        Member m;
        m.key = ScalarText(*key);
        cur->members.push_back(std::move(m));
        found = &cur->members.back();
        insert(*cur, true);
      } else if (!decided) {
        anchor = found;
        anchor_in_mapping = true;
      }
      cur = &found->value;
      where += (where == "." ? "" : ".") + *key;
    } else {
      size_t index = std::get<size_t>(step);
      if (NullScalar(*cur)) {
        rewrite();
        *cur = Node();
        cur->kind = Kind::kSequence;
      }
      if (OpenFlow(*cur)) rewrite();
      if (cur->kind != Kind::kSequence) {
        return base::Error::New("cannot set index " + std::to_string(index) + ": the value at " +
                                base::QuoteBackquoted(where) + " is not a sequence");
      }
      if (index > cur->members.size()) {
        return base::Error::New("cannot set index " + std::to_string(index) + " of a sequence of " +
                                std::to_string(cur->members.size()) + " items");
      }
      if (index == cur->members.size()) {
        cur->members.emplace_back();
        insert(*cur, false);
      } else if (!decided) {
        anchor = &cur->members[index];
        anchor_in_mapping = false;
      }
      cur = &cur->members[index].value;
      where += "[" + std::to_string(index) + "]";
    }
  }
  Node fresh = FromValue(value);
  if (cur == &impl_->root && fresh.kind != Kind::kScalar && !impl_->root_before.empty()) {
    auto& first = fresh.members.front().before;
    first.insert(first.begin(), impl_->root_before.begin(), impl_->root_before.end());
    impl_->root_before.clear();
  }
  *cur = std::move(fresh);
  rewrite();
  impl_->change = impl_->change.kind == Change::Kind::kNone ? change : Change{.kind = Change::Kind::kMany};
  return {};
}

std::string Document::Write(bool color) const {
  const Impl& d = *impl_;
  if (d.change.kind == Change::Kind::kNone) {
    std::string out;
    for (const RawLine& l : d.source) {
      WriteSourceLine(out, l, color);
      out += l.eol;
    }
    return out;
  }
  if (d.change.kind == Change::Kind::kMany) return Format(color);
  // The source lines kept before and after the change, and the new text
  // of the change written by the normal form's writer.
  size_t keep_to = 0, resume_at = 0;
  std::string prefix, fresh;
  switch (d.change.kind) {
    case Change::Kind::kWhole: {
      keep_to = d.root_begin;
      resume_at = d.root_end;
      Node root = d.root;
      if (root.kind != Kind::kScalar && !root.members.empty()) {
        root.members.front().before.clear();  // kept as the source lines before the root
      }
      if (root.kind == Kind::kMapping) {
        WriteMapping(fresh, root, 0, false, color);
      } else if (root.kind == Kind::kSequence) {
        WriteSequence(fresh, root, 0, false, color);
      } else if (!root.text.empty()) {
        Paint(fresh, root.text, kValueColor, color);
        fresh += '\n';
      }
      break;
    }
    case Change::Kind::kReplace: {
      const Member& m = *d.change.member;
      keep_to = m.key_line;
      resume_at = m.src_end;
      const std::string& line = d.source[m.key_line].text;
      prefix = line.substr(0, std::min(line.size(), static_cast<size_t>(m.column)));
      Node holder;
      holder.kind = d.change.in_mapping ? Kind::kMapping : Kind::kSequence;
      holder.members.push_back(m);
      if (d.change.in_mapping) {
        WriteMapping(fresh, holder, m.column, true, color);
      } else {
        WriteSequence(fresh, holder, m.column, true, color);
      }
      break;
    }
    case Change::Kind::kInsert: {
      keep_to = resume_at = d.change.at;
      Node holder;
      holder.kind = d.change.in_mapping ? Kind::kMapping : Kind::kSequence;
      holder.members.push_back(*d.change.member);
      if (d.change.in_mapping) {
        WriteMapping(fresh, holder, d.change.column, false, color);
      } else {
        WriteSequence(fresh, holder, d.change.column, false, color);
      }
      break;
    }
    default:
      break;
  }
  // The new lines take the document's own line end.
  std::string eol = !d.source.empty() && d.source.front().eol == "\r\n" ? "\r\n" : "\n";
  std::string out;
  for (size_t i = 0; i < keep_to && i < d.source.size(); ++i) {
    WriteSourceLine(out, d.source[i], color);
    out += d.source[i].eol;
  }
  if (!out.empty() && out.back() != '\n') out += eol;
  out += prefix;
  for (char c : fresh) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  for (size_t i = resume_at; i < d.source.size(); ++i) {
    WriteSourceLine(out, d.source[i], color);
    out += d.source[i].eol;
  }
  return out;
}

std::string Document::Format(bool color) const {
  std::string out;
  const Impl& d = *impl_;
  WriteTrivia(out, d.pre_marker, 0, color);
  if (!d.marker.empty()) {
    out += d.marker;
    out += "\n";
  }
  WriteTrivia(out, d.root_before, 0, color);
  switch (d.root.kind) {
    case Kind::kMapping:
      WriteMapping(out, d.root, 0, false, color);
      break;
    case Kind::kSequence:
      WriteSequence(out, d.root, 0, false, color);
      break;
    case Kind::kScalar:
      if (!d.root.text.empty()) {
        Paint(out, d.root.text, kValueColor, color);
        out += "\n";
      }
      for (const Cont& c : d.root.more) {
        if (!c.text.empty()) {
          Spaces(out, c.rel - 1);
          Paint(out, c.text, kValueColor, color);
        }
        out += '\n';
      }
      break;
  }
  WriteTrivia(out, d.tail, 0, color);
  return out;
}

}  // namespace tolv::vm::config::yqutil
