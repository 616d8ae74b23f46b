// Build step of the shell page: reads the page's source files and writes one
// C++ source holding the served file table of shell/src/ui_assets.h.
//
//   quillbox_page_gen --out FILE.cpp --dir DIR --index index.html --icon ICON.png
//                     [--define NAME=VALUE ...] ASSET...
//
// Each ASSET (a path below DIR, a script module, a style sheet or an image)
// is served as /assets/<stem>-<hash>.<ext>, where <hash> is the first eight
// characters of the unpadded base64url SHA-256 of the served bytes. Modules
// and style sheets name each other (and the icon) by relative literals such
// as './ipc.js'; those are rewritten to the hashed names before the
// referring file is hashed itself, so a change anywhere renames every file
// that leads to it. The icon is served at /<name> and under /assets/ with a
// hash. index.html is served at /index.html with its './src/...' references
// turned into the /assets/ names and every @NAME@ replaced by its --define.
#include <openssl/evp.h>

#include "cmake/gen_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using tolv_gen::ReadFile;
using tolv_gen::AppendLiteral;
using tolv_gen::WriteFileIfChanged;

std::string ContentHash(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Eight characters take the first 48 bits: six bytes.
  for (int i = 0; i < 6; i += 3) {
    const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HashedName(const std::string& base, const std::string& hash) {
  const size_t dot = base.rfind('.');
  return base.substr(0, dot) + "-" + hash + base.substr(dot);
}

std::string ContentType(const std::string& name) {
  auto ends = [&](const char* ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

bool IsText(const std::string& name) {
  return name.ends_with(".js") || name.ends_with(".css") || name.ends_with(".html");
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "quillbox_page_gen: %s\n", text.c_str());
  return 1;
}

struct Source {
  std::string base;     // file name, the key used in references
  std::string content;  // as read, then with references rewritten
  std::string served;   // /assets/<hashed name>, once known
};

class Hasher {
 public:
  explicit Hasher(std::map<std::string, Source>& sources) : sources_(sources) {}

  // Rewrites the references of base's file (hashing what it names first)
  // and then names the file itself. Empty on success, else why not.
  std::string Resolve(const std::string& base) {
    Source& src = sources_.at(base);
    if (!src.served.empty()) return "";
    if (!visiting_.insert(base).second) return "reference cycle through " + base;
    if (IsText(base)) {
      for (auto& [other, _] : sources_) {
        if (other == base) continue;
        for (const char* quote : {"'", "\""}) {
          const std::string literal = std::string(quote) + "./" + other + quote;
          if (src.content.find(literal) == std::string::npos) continue;
          if (std::string err = Resolve(other); !err.empty()) return err;
          ReplaceAll(src.content, literal, std::string(quote) + "./" + Served(other) + quote);
        }
        // Style sheets name images in url(...) without quotes too.
        const std::string url = "url(./" + other + ")";
        if (src.content.find(url) != std::string::npos) {
          if (std::string err = Resolve(other); !err.empty()) return err;
          ReplaceAll(src.content, url, "url(./" + Served(other) + ")");
        }
      }
    }
    visiting_.erase(base);
    src.served = "/assets/" + HashedName(base, ContentHash(src.content));
    return "";
  }

 private:
  std::string Served(const std::string& base) { return BaseName(sources_.at(base).served); }

  std::map<std::string, Source>& sources_;
  std::set<std::string> visiting_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, dir, index_name, icon_name;
  std::map<std::string, std::string> defines;
  std::vector<std::string> assets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string define;
    if (arg == "--out") {
      if (!value(out_path)) return Fail("missing value after --out");
    } else if (arg == "--dir") {
      if (!value(dir)) return Fail("missing value after --dir");
    } else if (arg == "--index") {
      if (!value(index_name)) return Fail("missing value after --index");
    } else if (arg == "--icon") {
      if (!value(icon_name)) return Fail("missing value after --icon");
    } else if (arg == "--define") {
      if (!value(define) || define.find('=') == std::string::npos) {
        return Fail("--define needs NAME=VALUE");
      }
      defines[define.substr(0, define.find('='))] = define.substr(define.find('=') + 1);
    } else {
      assets.push_back(arg);
    }
  }
  if (out_path.empty() || dir.empty() || index_name.empty() || icon_name.empty()) {
    return Fail("--out, --dir, --index and --icon are required");
  }

  // Sources by file name; the icon is one of them, so modules can name it.
  std::map<std::string, Source> sources;
  std::map<std::string, std::string> relative;  // file name -> path below dir
  assets.push_back(icon_name);
  for (const std::string& path : assets) {
    const std::string base = BaseName(path);
    if (sources.contains(base)) return Fail("two page files named " + base);
    Source src{base, "", ""};
    if (!ReadFile(dir + "/" + path, src.content)) return Fail("cannot read " + dir + "/" + path);
    sources.emplace(base, std::move(src));
    relative[base] = path;
  }
  Hasher hasher(sources);
  for (auto& [base, _] : sources) {
    if (std::string err = hasher.Resolve(base); !err.empty()) return Fail(err);
  }

  std::string index;
  if (!ReadFile(dir + "/" + index_name, index)) return Fail("cannot read " + index_name);
  for (auto& [base, src] : sources) {
    for (const char* quote : {"\"", "'"}) {
      ReplaceAll(index, std::string(quote) + "./" + relative[base] + quote,
                 std::string(quote) + src.served + quote);
    }
  }
  for (auto& [name, v] : defines) ReplaceAll(index, "@" + name + "@", v);
  if (index.find("./") != std::string::npos) {
    return Fail(index_name + " names a relative file that is not a page asset");
  }

  // path -> bytes, sorted by path for the lookup's binary search.
  std::map<std::string, std::string> files;
  files["/" + index_name] = index;
  files["/" + BaseName(icon_name)] = sources.at(BaseName(icon_name)).content;
  for (auto& [base, src] : sources) files[src.served] = src.content;

  std::string cpp =
      "// Generated by quillbox_page_gen from shell/ui; do not edit.\n"
      "#include <algorithm>\n\n#include \"shell/src/ui_assets.h\"\n\n"
      "namespace tolv::shell::ui {\nnamespace {\n\n";
  size_t n = 0;
  for (auto& [path, bytes] : files) {
    cpp += "constexpr char kFile" + std::to_string(n++) + "[] =\n";
    AppendLiteral(cpp, bytes);
    cpp += ";\n\n";
  }
  cpp += "constexpr PageFile kFiles[] = {\n";
  n = 0;
  for (auto& [path, bytes] : files) {
    const std::string id = "kFile" + std::to_string(n++);
    cpp += "    {\"" + path + "\", \"" + ContentType(path) + "\", std::string_view(" + id + ", " +
           std::to_string(bytes.size()) + ")},\n";
  }
  cpp +=
      "};\n\n}  // namespace\n\n"
      "std::span<const PageFile> PageFiles() { return kFiles; }\n\n"
      "const PageFile* FindPageFile(std::string_view path) {\n"
      "  const PageFile* end = std::end(kFiles);\n"
      "  const PageFile* it = std::lower_bound(std::begin(kFiles), end, path,\n"
      "      [](const PageFile& f, std::string_view p) { return f.path < p; });\n"
      "  return it != end && it->path == path ? it : nullptr;\n"
      "}\n\n}  // namespace tolv::shell::ui\n";
  if (!WriteFileIfChanged(out_path, cpp)) return Fail("cannot write " + out_path);
  return 0;
}
