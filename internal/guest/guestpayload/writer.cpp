#include "internal/guest/guestpayload/writer.h"

#include <algorithm>
#include <map>

namespace tolv::guest::guestpayload {

namespace {

bool SafePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return path.find("/../") == std::string_view::npos && !path.ends_with("/..");
}

bool SafeMarker(std::string_view marker) {
  if (marker.empty()) return false;
  for (char c : marker) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool SafeMode(std::string_view mode) {
  if (mode.size() != 4 || mode[0] != '0') return false;
  for (char c : mode) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

// The lines of a text; a last line without a line break counts too.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string SingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

void ScriptWriter::Shell(std::string_view text) {
  text_ += text;
  if (!text.empty() && text.back() != '\n') text_.push_back('\n');
}

base::Error ScriptWriter::Claim(std::string_view path) {
  if (!SafePath(path)) return base::Error::New("guest path not allowed: " + std::string(path));
  if (!written_.emplace(path).second) {
    return base::Error::New("guest path written twice: " + std::string(path));
  }
  return {};
}

void ScriptWriter::Mode(std::string_view path, std::optional<std::string_view> mode) {
  if (mode) text_ += "sudo chmod " + std::string(*mode) + " " + std::string(path) + "\n";
}

base::Error ScriptWriter::Dir(std::string_view dir) {
  if (!SafePath(dir)) return base::Error::New("guest folder not allowed: " + std::string(dir));
  text_ += "sudo install -d -m 0755 " + std::string(dir) + "\n";
  return {};
}

base::Error ScriptWriter::File(std::string_view path, std::string_view marker,
                               std::string_view content, std::optional<std::string_view> mode) {
  if (!SafeMarker(marker)) return base::Error::New("invalid end marker: " + std::string(marker));
  if (mode && !SafeMode(*mode)) return base::Error::New("invalid mode: " + std::string(*mode));
  if (content.empty() || content.back() != '\n') {
    return base::Error::New("guest file does not end with a line break: " + std::string(path));
  }
  for (std::string_view line : SplitLines(content)) {
    if (line == marker) {
      return base::Error::New("end marker " + std::string(marker) + " is a line of " +
                              std::string(path));
    }
  }
  if (base::Error err = Claim(path)) return err;
  text_ += "sudo tee " + std::string(path) + " >/dev/null <<'" + std::string(marker) + "'\n";
  text_ += content;
  text_ += std::string(marker) + "\n";
  Mode(path, mode);
  return {};
}

base::Error ScriptWriter::FileAgain(std::string_view path, std::string_view marker,
                                    std::string_view content, std::optional<std::string_view> mode) {
  if (path != kWrittenTwice || !written_.contains(path) || again_) {
    return base::Error::New("guest path written twice: " + std::string(path));
  }
  written_.erase(written_.find(path));
  again_ = true;
  return File(path, marker, content, mode);
}

base::Error ScriptWriter::FileVia(std::string_view path, std::string_view temp,
                                  std::string_view marker, std::string_view content,
                                  std::optional<std::string_view> mode) {
  if (!SafePath(path)) return base::Error::New("guest path not allowed: " + std::string(path));
  if (written_.contains(path)) {
    return base::Error::New("guest path written twice: " + std::string(path));
  }
  if (base::Error err = File(temp, marker, content, mode)) return err;
  written_.emplace(path);
  text_ += "sudo mv -f " + std::string(temp) + " " + std::string(path) + "\n";
  return {};
}

base::Error ScriptWriter::Lines(std::string_view path, std::string_view content,
                                std::optional<std::string_view> mode) {
  if (mode && !SafeMode(*mode)) return base::Error::New("invalid mode: " + std::string(*mode));
  if (content.empty() || content.back() != '\n') {
    return base::Error::New("printed file does not end with a line break: " + std::string(path));
  }
  if (base::Error err = Claim(path)) return err;
  text_ += "printf '%s\\n'";
  for (std::string_view line : SplitLines(content)) text_ += " " + SingleQuote(line);
  text_ += " | sudo tee " + std::string(path) + " >/dev/null\n";
  Mode(path, mode);
  return {};
}

std::optional<std::string> UnquotePrintedLines(std::string_view words) {
  // Single-quoted words separated by spaces; '\'' inside stands for a quote.
  std::string out;
  size_t i = 0;
  bool any = false;
  while (i < words.size()) {
    if (words[i] == ' ') {
      ++i;
      continue;
    }
    if (words[i] != '\'') return std::nullopt;
    std::string word;
    ++i;
    while (true) {
      const size_t end = words.find('\'', i);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(words.substr(i, end - i));
      i = end + 1;
      if (words.substr(i).starts_with("\\''")) {
        word.push_back('\'');
        i += 3;
        continue;
      }
      break;
    }
    if (i < words.size() && words[i] != ' ') return std::nullopt;
    out += word + "\n";
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

base::Error CheckScript(std::string_view script, const ProgramLookup& lookup) {
  const std::vector<std::string_view> lines = SplitLines(script);
  std::map<std::string, int, std::less<>> writes;
  auto record = [&](std::string_view path, std::string_view content) -> base::Error {
    if (++writes[std::string(path)] > (path == kWrittenTwice ? 2 : 1)) {
      return base::Error::New("guest path written twice: " + std::string(path));
    }
    // A temporary name stands for the path it is moved to.
    std::optional<std::string> want = lookup(path);
    if (!want) return base::Error::New("unknown guest path written: " + std::string(path));
    if (*want != content) {
      return base::Error::New("content written to " + std::string(path) +
                              " differs from the program (an end marker inside it?)");
    }
    return {};
  };
  constexpr std::string_view kTee = "sudo tee ";
  constexpr std::string_view kPrintf = "printf '%s\\n' ";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const size_t op = line.find("<<");
    std::string_view tee_path;
    if (size_t t = line.find(kTee); t != std::string_view::npos) {
      std::string_view rest = line.substr(t + kTee.size());
      tee_path = rest.substr(0, rest.find(' '));
    }
    if (line.starts_with(kPrintf) && !tee_path.empty()) {
      const size_t bar = line.rfind(" | sudo tee ");
      std::optional<std::string> content =
          UnquotePrintedLines(line.substr(kPrintf.size(), bar - kPrintf.size()));
      if (!content) return base::Error::New("printed lines not understood: " + std::string(line));
      if (base::Error err = record(tee_path, *content)) return err;
      continue;
    }
    if (op == std::string_view::npos || line.substr(op).starts_with("<<<")) {
      if (!tee_path.empty()) {
        return base::Error::New("privileged tee without a here-document: " + std::string(line));
      }
      continue;
    }
    std::string_view spec = line.substr(op + 2);
    if (spec.starts_with("-")) spec.remove_prefix(1);
    while (spec.starts_with(" ")) spec.remove_prefix(1);
    std::string marker;
    if (!spec.empty() && (spec.front() == '\'' || spec.front() == '"')) {
      const size_t end = spec.find(spec.front(), 1);
      if (end == std::string_view::npos) {
        return base::Error::New("unterminated here-document marker: " + std::string(line));
      }
      marker = std::string(spec.substr(1, end - 1));
    } else {
      return base::Error::New("unquoted here-document marker: " + std::string(line));
    }
    std::string content;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != marker; ++j) {
      content.append(lines[j]);
      content.push_back('\n');
    }
    if (j == lines.size()) {
      return base::Error::New("here-document " + marker + " never ends");
    }
    if (!tee_path.empty()) {
      if (base::Error err = record(tee_path, content)) return err;
    }
    i = j;
  }
  return {};
}

namespace {

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The marker of a here-document that begins on the line, or empty.
std::string HereMarker(std::string_view line) {
  const size_t op = line.find("<<");
  if (op == std::string_view::npos || line.substr(op).starts_with("<<<")) return {};
  std::string_view spec = line.substr(op + 2);
  if (spec.starts_with("-")) spec.remove_prefix(1);
  while (spec.starts_with(" ")) spec.remove_prefix(1);
  if (!spec.empty() && (spec.front() == '\'' || spec.front() == '"')) {
    const size_t end = spec.find(spec.front(), 1);
    if (end == std::string_view::npos) return {};
    return std::string(spec.substr(1, end - 1));
  }
  size_t n = 0;
  while (n < spec.size() && WordChar(spec[n])) ++n;
  return std::string(spec.substr(0, n));
}

// The first words of the commands on a shell line: after the line's start,
// a separator (; & | ( { ` and $( ) or a keyword that begins a command.
void CommandWords(std::string_view text, std::vector<std::string>& out) {
  // A command substitution begins a command wherever it stands.
  std::string spaced(text);
  for (size_t at = spaced.find("$("); at != std::string::npos; at = spaced.find("$(", at)) {
    spaced.replace(at, 2, "; ");
  }
  const std::string_view line = spaced;
  static constexpr std::string_view kKeywords[] = {"then", "do", "else", "if", "elif", "while",
                                                   "until", "!", "time", "exec", "command"};
  bool at_command = true;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '#' && (i == 0 || line[i - 1] == ' ')) return;
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == ';' || c == '&' || c == '|' || c == '(' || c == '{' || c == '`') {
      at_command = true;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
      at_command = true;
      i += 2;
      continue;
    }
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return;
      at_command = false;
      i = end + 1;
      continue;
    }
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != ';' &&
           line[end] != '|' && line[end] != '&' && line[end] != ')' && line[end] != '`') {
      ++end;
    }
    if (end == i) {
      ++i;
      at_command = false;
      continue;
    }
    const std::string_view word = line.substr(i, end - i);
    bool keyword = false;
    for (std::string_view k : kKeywords) keyword = keyword || word == k;
    const size_t eq = word.find('=');
    const bool assignment = eq != std::string_view::npos && eq > 0 &&
                            std::all_of(word.begin(), word.begin() + static_cast<long>(eq), WordChar);
    if (at_command && assignment) {
      // An assignment in front of a command leaves the command to come.
    } else if (at_command && !keyword) {
      out.emplace_back(word);
      at_command = false;
    } else if (!keyword) {
      at_command = false;
    }
    i = end;
  }
}

}  // namespace

base::Error CheckToolCalls(std::string_view script) {
  std::set<std::string, std::less<>> defined;
  std::vector<std::string> called;
  const std::vector<std::string_view> lines = SplitLines(script);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = line;
    while (trimmed.starts_with(" ")) trimmed.remove_prefix(1);
    // A definition: NAME() {
    if (trimmed.starts_with("tolv_")) {
      size_t n = 0;
      while (n < trimmed.size() && WordChar(trimmed[n])) ++n;
      if (trimmed.substr(n).starts_with("()")) {
        defined.emplace(trimmed.substr(0, n));
        continue;
      }
    }
    std::vector<std::string> words;
    CommandWords(line, words);
    for (std::string& w : words) {
      if (w.starts_with("tolv_") && w.find('=') == std::string::npos) called.push_back(std::move(w));
    }
    const std::string marker = HereMarker(line);
    if (!marker.empty()) {
      size_t j = i + 1;
      while (j < lines.size() && lines[j] != marker) ++j;
      i = j;
    }
  }
  for (const std::string& name : called) {
    if (!defined.contains(name)) {
      return base::Error::New("the script runs " + name + " but does not define it");
    }
  }
  return {};
}

}  // namespace tolv::guest::guestpayload
