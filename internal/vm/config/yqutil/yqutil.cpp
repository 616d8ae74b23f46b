/*
 * Turns one path assignment into an edited YAML text and refuses the edit unless it reads back as
 * intended. Parse splits the expression into path steps and a value, and CheckLiteral vets the
 * right side before the YAML reader sees it. EvaluateLocked then makes the edit twice, once on the
 * Document that keeps the layout and once with Apply on the bare values, and compares the two.
 * Records gathers what went wrong and reaches the log only on failure. Evaluations run one at a
 * time under g_mu; Format works on the finished text after the lock is released.
 */
#include "internal/vm/config/yqutil/yqutil.h"

#include <mutex>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"

namespace tolv::vm::config::yqutil {
namespace {

constexpr std::string_view kModule = "yq";

// Held for a whole evaluation and for a whole ValidateContent call. A std::mutex is not recursive,
// so nothing that runs under it, EvaluateLocked included, may call back into those functions.
std::mutex g_mu;

// The records the expression parser keeps during one evaluation.
class Records {
 public:
  void Add(base::log::Level level, std::string message) {
    // The time is taken here and not in Flush, so each entry shows when the problem was found.
    entries_.push_back({std::chrono::system_clock::now(), level, std::move(message), {}});
  }
  // Passes every record to the program log, in order, with its own time
  // and the module prefix.
  void Flush() {
    for (auto& e : entries_) {
      e.message = "[" + std::string(kModule) + "] " + e.message;
      base::log::Write(std::move(e));
    }
    // The loop has moved the entries out, so they must go; a second Flush then writes nothing.
    entries_.clear();
  }

 private:
  std::vector<base::log::Entry> entries_;
};

// Operators of the expression language that read the environment or files.
bool ReadsOutside(std::string_view word) {
  // Whole words are compared, case included: `env` matches, `envelope` does not.
  for (std::string_view op : {"env", "strenv", "envsubst", "load", "load_str", "load_yaml", "load_xml", "load_props",
                              "load_base64", "load_toml", "load_csv", "load_tsv", "file", "filename",
                              "file_index"}) {
    if (word == op) return true;
  }
  return false;
}

// `$` counts as a letter so that `$x` is scanned as one word and refused by CheckLiteral as a bare
// word.
bool WordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool WordChar(char c) { return WordStart(c) || (c >= '0' && c <= '9'); }
// Path keys may also hold a dash and may start with a digit, so `.8080` is a text key here; only
// brackets make an index.
bool KeyChar(char c) { return WordChar(c) || c == '-'; }

// Checks the right side of an assignment outside its quoted texts: bare
// words may only be true, false or null, and nothing may be called.
base::Error CheckLiteral(std::string_view s, Records& records) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      for (; j < s.size(); ++j) {
        // A backslash hides the next character, so `"a\"b"` ends at its last quote. If the
        // backslash is the final character, j runs past the end and the text counts as
        // unterminated.
        if (c == '"' && s[j] == '\\') {
          ++j;
        } else if (s[j] == c) {
          // In single quotes a doubled quote stands for one quote, so 'it''s' is one text.
          if (c == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
            ++j;
          } else {
            break;
          }
        }
      }
      if (j >= s.size()) {
        records.Add(base::log::Level::kError, "unterminated text in " + base::QuoteBackquoted(s));
        return base::Error::New("invalid expression value " + base::QuoteBackquoted(s) + ": unterminated text");
      }
      i = j + 1;
      continue;
    }
    // A number is skipped whole. Otherwise the point and the `e` in `1.5e-3` would be refused
    // below as an operator and a bare word.
    if ((c >= '0' && c <= '9') || ((c == '-' || c == '+' || c == '.') && i + 1 < s.size() && s[i + 1] >= '0' &&
                                   s[i + 1] <= '9')) {
      ++i;
      while (i < s.size() && (WordChar(s[i]) || s[i] == '.' || s[i] == '+' || s[i] == '-')) ++i;
      continue;
    }
    if (WordStart(c)) {
      size_t j = i;
      while (j < s.size() && WordChar(s[j])) ++j;
      std::string_view word = s.substr(i, j - i);
      size_t k = j;
      while (k < s.size() && s[k] == ' ') ++k;
      // Tested before the call check, so that `env(HOME)` gets the message about the environment
      // and not the general one. The word is refused with or without a parenthesis after it.
      if (ReadsOutside(word)) {
        records.Add(base::log::Level::kError, "operator " + std::string(word) + " is switched off");
        return base::Error::New("operator " + base::QuoteBackquoted(word) +
                                " is not allowed: an edit may not read the environment or files");
      }
      if (k < s.size() && s[k] == '(') {
        records.Add(base::log::Level::kError, "unknown operator " + std::string(word));
        return base::Error::New("operator " + base::QuoteBackquoted(word) + " is not supported");
      }
      if (word != "true" && word != "false" && word != "null") {
        records.Add(base::log::Level::kError, "bare word " + std::string(word) + " in value");
        return base::Error::New("invalid expression value " + base::QuoteBackquoted(s) +
                                ": write texts in double quotes");
      }
      i = j;
      continue;
    }
    // Outside quotes and numbers these characters mean another path, a pipe or a call: `.a = .b`
    // stops at the second dot.
    if (c == '.' || c == '|' || c == '(' || c == ')') {
      records.Add(base::log::Level::kError, "unsupported operator near " + std::string(s.substr(i, 1)));
      return base::Error::New("unsupported expression value " + base::QuoteBackquoted(s) +
                              ": only literal values may be assigned");
    }
    // Brackets, braces, commas, colons and spaces pass; whether they form a proper value is left
    // to yaml::Read.
    ++i;
  }
  return {};
}

// Reads the path from left to right with i as the position, then needs a single `=` and a literal.
// `.mounts[0].writable = true` gives the steps "mounts", index 0 and "writable", and the value
// true. Every refusal is both recorded and returned.
base::Result<Assignment> Parse(std::string_view expression, Records& records) {
  std::string_view s = base::Trim(expression, " \t\n\r");
  auto unsupported = [&](std::string why) -> base::Result<Assignment> {
    records.Add(base::log::Level::kError, "cannot parse " + std::string(s) + ": " + why);
    return base::Fail("unsupported expression " + base::QuoteBackquoted(s) + ": " + why +
                      " (only path assignments such as `.a.b = value` are supported)");
  };
  if (s.empty() || s[0] != '.') {
    size_t j = 0;
    while (j < s.size() && WordChar(s[j])) ++j;
    if (j > 0 && ReadsOutside(s.substr(0, j))) {
      records.Add(base::log::Level::kError, "operator " + std::string(s.substr(0, j)) + " is switched off");
      return base::Fail("operator " + base::QuoteBackquoted(s.substr(0, j)) +
                        " is not allowed: an edit may not read the environment or files");
    }
    return unsupported("it does not start with a path");
  }
  Assignment a;
  size_t i = 1;
  // True only before the first step, which is what lets `. = value` stand for the whole document.
  bool first = true;
  while (i < s.size()) {
    if (s[i] == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\') ++j;
      }
      if (j >= s.size()) return unsupported("unterminated key");
      // The slice keeps both quotes, so the YAML reader resolves the escapes in the key.
      auto key = yaml::Read(s.substr(i, j + 1 - i));
      if (!key || !key->is_string()) return unsupported("bad quoted key");
      a.path.emplace_back(key->as_string());
      i = j + 1;
    } else if (KeyChar(s[i])) {
      size_t j = i;
      while (j < s.size() && KeyChar(s[j])) ++j;
      a.path.emplace_back(std::string(s.substr(i, j - i)));
      i = j;
    } else if (s[i] == '[') {
      size_t j = s.find(']', i);
      if (j == std::string_view::npos) return unsupported("unterminated index");
      std::string_view inner = base::Trim(s.substr(i + 1, j - i - 1), " ");
      if (!inner.empty() && inner[0] == '"') {
        auto key = yaml::Read(inner);
        if (!key || !key->is_string()) return unsupported("bad quoted key");
        a.path.emplace_back(key->as_string());
      } else {
        // Nine digits give at most 999999999, which fits even a 32-bit size_t, so the sum below
        // needs no overflow check.
        if (inner.empty() || inner.size() > 9) return unsupported("bad index");
        size_t n = 0;
        for (char c : inner) {
          if (c < '0' || c > '9') return unsupported("bad index");
          n = n * 10 + static_cast<size_t>(c - '0');
        }
        a.path.emplace_back(n);
      }
      i = j + 1;
    } else if (first && (s[i] == ' ' || s[i] == '=')) {
      break;  // "." alone: the whole document
    } else {
      return unsupported("unexpected " + base::QuoteBackquoted(s.substr(i, 1)) + " in the path");
    }
    first = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // `.a.[0]` is taken the same way as `.a[0]`. After a dot anything but a key or a bracket is
      // an empty step, as in `.a. = 1`.
      if (i < s.size() && s[i] == '[') continue;
      if (i >= s.size() || !(KeyChar(s[i]) || s[i] == '"')) return unsupported("empty path step");
      continue;
    }
    if (i < s.size() && s[i] == '[') continue;
    break;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  // The second test keeps `==` from being read as an assignment of `= 1`; `|=` fails on its first
  // character.
  if (i >= s.size() || s[i] != '=' || (i + 1 < s.size() && s[i + 1] == '=')) {
    return unsupported("no assignment");
  }
  std::string_view rhs = base::Trim(s.substr(i + 1), " \t");
  if (rhs.empty()) return unsupported("nothing to assign");
  // Must come before yaml::Read, because in YAML `env(HOME)` is a valid plain text and would be
  // assigned as such.
  if (base::Error err = CheckLiteral(rhs, records)) return base::Fail(err);
  auto value = yaml::Read(rhs);
  if (!value) {
    records.Add(base::log::Level::kError, "cannot read value: " + value.error().message());
    return base::Fail(base::WithCause(
        "invalid expression value " + base::QuoteBackquoted(rhs) + ": " + value.error().message(), value.error()));
  }
  a.value = std::move(*value);
  return a;
}

// The value with the assignment applied the way Document::Set applies it.
base::Error Apply(yaml::Value& root, const Assignment& a) {
  // cur walks down to the place to assign and creates what is missing. With `.a.b = 1` on a null
  // root, the root becomes a mapping, `a` is added as null, then turned into a mapping in its
  // turn, and `b` gets the value.
  yaml::Value* cur = &root;
  for (const PathStep& step : a.path) {
    if (const std::string* key = std::get_if<std::string>(&step)) {
      if (cur->is_null()) *cur = yaml::Value::EmptyMapping();
      if (!cur->is_mapping()) return base::Error::New("not a mapping");
      yaml::Value* next = cur->find(*key);
      if (next == nullptr) {
        // A path key is text, but the document may hold the key as a number or a boolean. `.8080`
        // must find the key 8080 instead of adding a second, textual one.
        auto scalar = yaml::Read(*key);
        if (scalar && scalar->is_scalar() && !scalar->is_string()) next = cur->find_key(*scalar);
      }
      cur = next != nullptr ? next : &cur->set(*key, nullptr);
    } else {
      size_t index = std::get<size_t>(step);
      if (cur->is_null()) *cur = yaml::Value::EmptySequence();
      if (!cur->is_sequence() || index > cur->size()) return base::Error::New("not a sequence");
      // An index equal to the length appends one item; a larger one was refused above, so no gaps
      // arise.
      if (index == cur->size()) cur->push_back(nullptr);
      cur = &(*cur->get_sequence())[index];
    }
  }
  *cur = a.value;
  return {};
}

// The caller must hold g_mu. The document is read as plain values and as a Document, and both
// readings must succeed before anything is edited.
base::Result<std::string> EvaluateLocked(std::string_view expression, std::string_view document, const Encoder& encoder,
                                         Records& records) {
  auto a = Parse(expression, records);
  if (!a) return base::Fail(a.error());
  auto original = yaml::Read(document);
  if (!original) {
    records.Add(base::log::Level::kError, "cannot read the document: " + original.error().message());
    return base::Fail(original.error());
  }
  auto doc = Document::Parse(document);
  if (!doc) {
    records.Add(base::log::Level::kError, doc.error().message());
    return base::Fail(doc.error());
  }
  if (base::Error err = doc->Set(a->path, a->value)) {
    records.Add(base::log::Level::kError, err.message());
    return base::Fail(err);
  }
  std::string out = doc->Write();
  yaml::Value expected = std::move(*original);
  base::Error applied = Apply(expected, *a);
  auto back = yaml::Read(out);
  // An error from Apply counts as a mismatch too: then Document::Set accepted an edit that the
  // plain values do not allow.
  if (applied || !back || !(*back == expected)) {
    records.Add(base::log::Level::kError, "the edited document does not read back as the edit intends");
    return base::Fail("cannot apply " + base::QuoteBackquoted(expression) +
                      ": the document's layout cannot be kept for this edit");
  }
  // Colour is added only after the check, which needs text that still reads as YAML.
  if (encoder.color) return doc->Write(true);
  return out;
}

// The formatter: the edited text in the normal form of Document, refused
// when the normal form would read back as other values than the text.
base::Result<std::string> Format(std::string_view text) {
  auto doc = Document::Parse(text);
  if (!doc) return base::Fail(doc.error());
  std::string out = doc->Format();
  // Both texts are compared as values, so layout may differ but a changed value is caught.
  auto before = yaml::Read(text);
  auto after = yaml::Read(out);
  if (!before || !after || !(*before == *after)) {
    return base::Fail("cannot format the edited document: its values would change");
  }
  return out;
}

}  // namespace

base::Result<Assignment> ParseExpression(std::string_view expression) {
  // These records are dropped unflushed: a caller that only parses gets the error but no log
  // lines.
  Records records;
  return Parse(expression, records);
}

base::Result<std::string> EvaluateExpressionWithEncoder(std::string_view expression, std::string_view document,
                                                        const Encoder& encoder) {
  // Comes before colour is considered, so an empty expression gives the exact input even with
  // colour on.
  if (expression.empty()) return std::string(document);
  std::lock_guard lock(g_mu);
  base::log::Debug("Evaluating yq expression: " + base::QuoteBackquoted(expression));
  Records records;
  auto out = EvaluateLocked(expression, document, encoder, records);
  // Still under the lock, so the records of two evaluations do not mix in the log. A log sink must
  // therefore not evaluate expressions itself.
  if (!out) records.Flush();
  return out;
}

base::Result<std::string> EvaluateExpressionPlain(std::string_view expression, std::string_view document,
                                                  bool color) {
  return EvaluateExpressionWithEncoder(expression, document, Encoder{.color = color});
}

base::Result<std::string> EvaluateExpression(const base::Context& ctx, std::string_view expression,
                                             std::string_view document) {
  if (base::Error err = ctx.err()) return base::Fail(err);
  // Needed although the inner function has the same test: without it the untouched document would
  // go on to Format and be rewritten.
  if (expression.empty()) return std::string(document);
  auto edited = EvaluateExpressionPlain(expression, document, /*color=*/false);
  if (!edited) return edited;
  return Format(*edited);
}

base::Error ValidateContent(std::string_view document) {
  std::lock_guard lock(g_mu);
  auto v = yaml::Read(document);
  if (!v) return v.error();
  return {};
}

}  // namespace tolv::vm::config::yqutil
