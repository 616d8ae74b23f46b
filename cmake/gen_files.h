// File helpers shared by the build-time generators (embedded assets, the
// shell page): whole-file reads and writes that leave an unchanged output
// untouched, so its dependents do not rebuild.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace tolv_gen {

inline bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes the file only when its content differs.
inline bool WriteFileIfChanged(const std::string& path, const std::string& content) {
  std::string old;
  if (ReadFile(path, old) && old == content) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

// Appends data as a C++ string literal, broken into lines. Bytes outside
// printable ASCII are written as three-digit octal escapes, which cannot run
// into the next byte.
inline void AppendLiteral(std::string& out, const std::string& data) {
  constexpr size_t kLine = 100;
  size_t line = 0;
  out += "    \"";
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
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

}  // namespace tolv_gen
