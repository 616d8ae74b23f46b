// The generator behind tolv_js_bundle (cmake/JsBundle.cmake): turns a tree
// of CommonJS modules (a Node package's compiled lib/ folder) into one
// browser ES module.
//
//   tolv_js_bundle_gen --root DIR --out FILE.js --export NAME=PATH [--export ...]
//
// Starting from each exported module (PATH relative to DIR), every
// require("./x") or require("../x") with a string literal is followed and its
// module taken in, once. Each module's text becomes the body of a function
// (module, exports, require) and the bundle ends with one
// `export const NAME = ...` per --export, the exports of that module. A
// require of anything else (a package name, a computed name) or of a file
// outside DIR fails the build, so a bundle never holds a require that cannot
// be answered in the browser. Source map comments are left out: the maps are
// not shipped. The output is sorted by module path, so the same tree always
// gives the same bytes.
#include "gen_files.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolv_gen::ReadFile;
using tolv_gen::WriteFileIfChanged;

int Fail(const std::string& text) {
  std::fprintf(stderr, "tolv_js_bundle_gen: %s\n", text.c_str());
  return 1;
}

// A JavaScript string literal (double quotes) for a module path or name.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '.';
}

struct Require {
  std::string spec;  // as written
  std::string error;
};

// The require calls of a module's text, in order. A call whose argument is
// not one string literal is returned with its error.
std::vector<Require> Requires(const std::string& text) {
  std::vector<Require> out;
  const std::string word = "require";
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    if (at > 0 && IdentChar(text[at - 1])) continue;  // foo.require, myrequire
    size_t i = at + word.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '(') continue;  // the word, not a call
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
      out.push_back({"", "a require without a string literal"});
      continue;
    }
    const char quote = text[i++];
    const size_t start = i;
    while (i < text.size() && text[i] != quote && text[i] != '\\' && text[i] != '\n') ++i;
    if (i >= text.size() || text[i] != quote) {
      out.push_back({"", "a require with an escaped or unended string"});
      continue;
    }
    out.push_back({text.substr(start, i - start), ""});
  }
  return out;
}

// The text with its source map comments taken out.
std::string WithoutSourceMaps(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, next - pos);
    if (!line.starts_with("//# sourceMappingURL=")) out.append(line);
    pos = next;
  }
  return out;
}

// The module a relative require of from names: the path relative to root,
// "" when there is none inside root.
std::string Resolve(const fs::path& root, const std::string& from, const std::string& spec) {
  const fs::path base = (root / from).parent_path();
  const fs::path joined = (base / spec).lexically_normal();
  for (const fs::path& candidate :
       {fs::path(joined.string() + ".js"), joined, joined / "index.js"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    const fs::path rel = candidate.lexically_relative(root);
    if (rel.empty() || rel.begin()->string() == "..") return "";
    return rel.generic_string();
  }
  return "";
}

struct Module {
  std::string text;
  std::map<std::string, std::string> requires_;  // spec -> module path
};

}  // namespace

int main(int argc, char** argv) {
  std::string root_arg, out;
  std::vector<std::pair<std::string, std::string>> exports;  // name, path
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Fail(std::string("missing value after ") + argv[i]);
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--root") {
      root_arg = value;
    } else if (key == "--out") {
      out = value;
    } else if (key == "--export") {
      const size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos) return Fail("--export needs NAME=PATH: " + value);
      const std::string name = value.substr(0, eq);
      bool ident = !(name[0] >= '0' && name[0] <= '9');
      for (char c : name) ident = ident && c != '.' && IdentChar(c);
      if (!ident) return Fail("not a JavaScript name: " + name);
      exports.emplace_back(name, value.substr(eq + 1));
    } else {
      return Fail("unknown option " + key);
    }
  }
  if (root_arg.empty() || out.empty() || exports.empty()) {
    return Fail("usage: --root DIR --out FILE --export NAME=PATH...");
  }
  const fs::path root = fs::path(root_arg).lexically_normal();

  std::map<std::string, Module> modules;
  std::deque<std::string> queue;
  std::set<std::string> seen;
  for (auto& [name, path] : exports) {
    const std::string rel = Resolve(root, "", "./" + path);
    if (rel.empty()) return Fail("no module " + path + " in " + root.string());
    path = rel;
    if (seen.insert(rel).second) queue.push_back(rel);
  }
  while (!queue.empty()) {
    const std::string path = queue.front();
    queue.pop_front();
    Module m;
    if (!ReadFile((root / path).string(), m.text)) return Fail("cannot read " + path);
    m.text = WithoutSourceMaps(m.text);
    for (const Require& r : Requires(m.text)) {
      if (!r.error.empty()) return Fail(path + ": " + r.error);
      if (!r.spec.starts_with("./") && !r.spec.starts_with("../")) {
        return Fail(path + ": require(\"" + r.spec + "\") names no file of the tree");
      }
      const std::string target = Resolve(root, path, r.spec);
      if (target.empty()) return Fail(path + ": require(\"" + r.spec + "\") finds no module");
      m.requires_[r.spec] = target;
      if (seen.insert(target).second) queue.push_back(target);
    }
    modules[path] = std::move(m);
  }

  std::string js;
  js += "// Generated by tolv_js_bundle from " + root.string() + ". Do not edit.\n";
  js += "// " + std::to_string(modules.size()) + " CommonJS modules as one ES module.\n";
  js += "const definitions = {\n";
  for (const auto& [path, m] : modules) {
    js += Quote(path) + ": [{";
    bool first = true;
    for (const auto& [spec, target] : m.requires_) {
      js += (first ? "" : ", ") + Quote(spec) + ": " + Quote(target);
      first = false;
    }
    js += "}, function (module, exports, require) {\n";
    js += m.text;
    if (!m.text.empty() && m.text.back() != '\n') js += "\n";
    js += "}],\n";
  }
  js += "};\n";
  js += R"(const loaded = new Map();
function load(path) {
  const done = loaded.get(path);
  if (done) return done.exports;
  const [requires, body] = definitions[path];
  const module = { exports: {} };
  loaded.set(path, module);
  body.call(module.exports, module, module.exports, (spec) => {
    if (!Object.prototype.hasOwnProperty.call(requires, spec)) {
      throw new Error('module not in the bundle: ' + spec);
    }
    return load(requires[spec]);
  });
  return module.exports;
}
)";
  for (const auto& [name, path] : exports) {
    js += "export const " + name + " = load(" + Quote(path) + ");\n";
  }
  if (!WriteFileIfChanged(out, js)) return Fail("cannot write " + out);
  return 0;
}
