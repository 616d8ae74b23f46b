// File helpers shared by the build-time generators (embedded assets, the
// shell page): whole-file reads and writes that leave an unchanged output
// untouched, so its dependents do not rebuild.
#pragma once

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

}  // namespace tolv_gen
