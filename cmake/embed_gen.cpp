// The generator behind tolv_embed (cmake/Embed.cmake): reads a folder's files
// and writes one C++ source that holds them as string literals, plus, when
// asked, the folder's build-integrity list (which is embedded too).
//
//   tolv_embed_gen --out FILE.cpp --namespace NS --dir DIR --list NAMES.txt
//                  [--prefix PATH] [--integrity NAME --integrity-out FILE]
//
// NAMES.txt holds one path relative to DIR per line ("/" separators).
#include <openssl/evp.h>

#include "gen_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using tolv_gen::ReadFile;
using tolv_gen::WriteFileIfChanged;

bool Sha256Hex(const std::string& data, std::string& hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return false;
  static const char kDigits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return true;
}

// A JSON string with the escapes our JSON writer uses (<, >, & as \u003c...).
std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// A C++ string literal, broken into lines. Bytes outside printable ASCII are
// written as three-digit octal escapes, which cannot run into the next byte.
void AppendLiteral(std::string& out, const std::string& data) {
  constexpr size_t kLine = 100;
  size_t line = 0;
  out += "    \"";
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c == '?') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      line += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++line;
    } else {
      const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                             static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      out.append(octal, 4);
      line += 4;
    }
    if ((c == '\n' || line >= kLine) && i + 1 < data.size()) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  out += "\"";
}

std::string IntegrityList(const std::map<std::string, std::string>& digests) {
  std::string out = "{\n  \"files\": ";
  if (digests.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& [path, hex] : digests) {
      if (!first) out += ",\n";
      first = false;
      out += "    " + JsonQuote(path) + ": \"" + hex + "\"";
    }
    out += "\n  }";
  }
  out += ",\n  \"version\": 1\n}\n";
  return out;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "tolv_embed_gen: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Fail(std::string("missing value after ") + argv[i]);
    opt[argv[i]] = argv[i + 1];
  }
  for (const char* need : {"--out", "--namespace", "--dir", "--list"}) {
    if (opt[need].empty()) return Fail(std::string("missing ") + need);
  }
  const std::string dir = opt["--dir"];
  const std::string prefix = opt["--prefix"].empty() ? "" : opt["--prefix"] + "/";
  const std::string integrity = opt["--integrity"];
  if (!integrity.empty() && opt["--integrity-out"].empty()) {
    return Fail("--integrity needs --integrity-out");
  }

  std::string list_text;
  if (!ReadFile(opt["--list"], list_text)) return Fail("cannot read " + opt["--list"]);
  std::vector<std::string> names;
  std::istringstream lines(list_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line != integrity) names.push_back(line);
  }

  // path inside the embedded tree -> bytes, sorted by path.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> digests;
  for (const std::string& name : names) {
    std::string data;
    if (!ReadFile(dir + "/" + name, data)) return Fail("cannot read " + dir + "/" + name);
    if (!integrity.empty()) {
      std::string hex;
      if (!Sha256Hex(data, hex)) return Fail("cannot hash " + name);
      digests[name] = hex;
    }
    files[prefix + name] = std::move(data);
  }
  if (!integrity.empty()) {
    std::string list = IntegrityList(digests);
    if (!WriteFileIfChanged(opt["--integrity-out"], list)) {
      return Fail("cannot write " + opt["--integrity-out"]);
    }
    files[prefix + integrity] = std::move(list);
  }

  size_t total = 0;
  for (const auto& entry : files) total += entry.second.size();
  std::string out;
  out.reserve(total * 4 + files.size() * 256 + 1024);
  out += "// Generated by tolv_embed from " + dir + ". Do not edit.\n";
  out += "#include <span>\n#include <string_view>\n#include <utility>\n\n";
  out += "namespace " + opt["--namespace"] + " {\nnamespace {\n\n";
  size_t index = 0;
  for (const auto& [path, data] : files) {
    out += "// " + path + "\nconstexpr char kFile" + std::to_string(index++) + "[] =\n";
    AppendLiteral(out, data);
    out += ";\n\n";
  }
  if (!files.empty()) {
    out += "constexpr std::pair<std::string_view, std::string_view> kFiles[] = {\n";
    index = 0;
    for (const auto& entry : files) {
      std::string var = "kFile" + std::to_string(index++);
      std::string quoted;
      AppendLiteral(quoted, entry.first);
      out += "    {" + quoted.substr(4) + ", std::string_view(" + var + ", sizeof(" + var +
             ") - 1)},\n";
    }
    out += "};\n\n";
  }
  out += "}  // namespace\n\n";
  out += "std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles() {\n";
  out += files.empty() ? "  return {};\n" : "  return kFiles;\n";
  out += "}\n\n}  // namespace " + opt["--namespace"] + "\n";
  if (!WriteFileIfChanged(opt["--out"], out)) return Fail("cannot write " + opt["--out"]);
  return 0;
}
