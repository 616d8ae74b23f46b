// Fixture home trees of the discovery tests: files written below a temporary
// folder with their parent folders, and a record of the tree's names, modes,
// contents and modification times to prove that a scan changed nothing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::network::proxyimport::testing {

class HomeTest : public platform::testing::TempDirTest {
 protected:
  // Writes `rel` below the temporary folder, making its folders.
  std::string Put(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    MakeDirs(rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
    platform::testing::WriteFile(Path(rel), bytes, mode);
    return Path(rel);
  }
  std::string MakeDirs(const std::string& rel) {
    std::string at = dir_;
    size_t start = 0;
    while (start < rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      at += "/" + rel.substr(start, slash - start);
      ::mkdir(at.c_str(), 0755);
      start = slash + 1;
    }
    return at;
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
  }
  // Every entry with its mode, modification time and content.
  std::map<std::string, std::string> State() {
    std::map<std::string, std::string> out = platform::testing::Tree(dir_, {});
    for (auto& [rel, v] : out) {
      struct stat st {};
      ::lstat(Path(rel).c_str(), &st);
      v += " mode=" + std::to_string(st.st_mode) + " mtime=" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }
};

// A JSON value with its object keys unordered, for comparisons that ignore
// key order.
inline nlohmann::json U(const json::Value& v) { return nlohmann::json::parse(v.dump()); }
inline nlohmann::json U(const char* text) { return nlohmann::json::parse(text); }

// A Clash document with ss nodes of these names.
inline std::string ClashNodes(std::initializer_list<const char*> names, const std::string& extra = "") {
  std::string out = "proxies:\n";
  int port = 8300;
  for (const char* n : names)
    out += std::string("  - {name: \"") + n + "\", type: ss, server: 203.0.113.10, port: " +
           std::to_string(port++) + ", cipher: aes-128-gcm, password: pw}\n";
  return out + extra;
}

}  // namespace tolv::network::proxyimport::testing
