// The embedded page table: what the shell serves and under which names.
#include "shell/src/ui_assets.h"

#include <openssl/evp.h>

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tolv::shell::ui {
namespace {

std::string Base64UrlSha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  std::string b64(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

// The /assets/ files named in text by an attribute or a module literal.
std::set<std::string> AssetReferences(std::string_view text, const std::string& from_dir) {
  std::set<std::string> refs;
  const std::string s(text);
  static const std::regex kRef(R"re(["'(](/assets/|\./)([A-Za-z0-9._-]+\.(js|css|png))["')])re");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kRef); it != std::sregex_iterator();
       ++it) {
    const std::string dir = (*it)[1] == "./" ? from_dir : "/assets/";
    refs.insert(dir + (*it)[2].str());
  }
  return refs;
}

TEST(PageFiles, TableHoldsThePageUnderHashedNames) {
  const PageFile* index = FindPageFile("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string html(index->bytes);
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<title>QuillBox · QuillBox</title>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/quillbox-icon.png\""), std::string::npos);
  // Build-time settings are filled in and no source path is left.
  EXPECT_EQ(html.find('@'), std::string::npos);
  EXPECT_EQ(html.find("src/"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the policy allows no inline script";

  const PageFile* icon = FindPageFile("/quillbox-icon.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_TRUE(icon->bytes.starts_with("\x89PNG\r\n\x1a\n"));

  // Every other file sits under /assets/ as <stem>-<8 hash chars>.<ext>,
  // the hash taken from its served bytes.
  static const std::regex kHashed(R"(/assets/([a-z-]+)-([A-Za-z0-9_-]{8})\.(js|css|png))");
  std::set<std::string> stems;
  std::string previous;
  bool icon_copy = false;
  for (const PageFile& f : PageFiles()) {
    EXPECT_LT(previous, f.path) << "the table must be sorted for the lookup";
    previous = std::string(f.path);
    EXPECT_EQ(FindPageFile(f.path), &f);
    if (f.path == "/index.html" || f.path == "/quillbox-icon.png") continue;
    std::cmatch m;
    const std::string path(f.path);
    ASSERT_TRUE(std::regex_match(path.c_str(), m, kHashed)) << path;
    EXPECT_EQ(m[2].str(), Base64UrlSha256(f.bytes).substr(0, 8)) << path;
    stems.insert(m[1].str() + "." + m[3].str());
    if (m[1] == "quillbox-icon") {
      icon_copy = true;
      EXPECT_EQ(f.bytes, icon->bytes);
    }
    if (m[3] == "js") {
      EXPECT_EQ(f.content_type, "text/javascript; charset=utf-8");
    } else if (m[3] == "css") {
      EXPECT_EQ(f.content_type, "text/css; charset=utf-8");
    }
  }
  EXPECT_TRUE(icon_copy);
  EXPECT_TRUE(stems.contains("index.js"));
  EXPECT_TRUE(stems.contains("index.css"));
}

TEST(PageFiles, EveryReferenceResolvesInTheTable) {
  // index.html names the entry script and style sheet; modules name each
  // other and the icon relative to /assets/. A reference left at its source
  // name, or to a file that was not embedded, would break the page.
  std::set<std::string> reached;
  for (const PageFile& f : PageFiles()) {
    if (f.content_type.starts_with("image/")) continue;
    const std::string dir = f.path.starts_with("/assets/") ? "/assets/" : "/";
    for (const std::string& ref : AssetReferences(f.bytes, dir)) {
      EXPECT_NE(FindPageFile(ref), nullptr) << f.path << " names " << ref;
      reached.insert(ref);
    }
  }
  // Nothing is embedded that nothing loads.
  for (const PageFile& f : PageFiles()) {
    if (f.path == "/index.html" || f.path == "/quillbox-icon.png") continue;
    EXPECT_TRUE(reached.contains(std::string(f.path))) << f.path << " is never loaded";
  }
}

TEST(PageFiles, LookupMissesUnknownPaths) {
  for (const char* path : {"", "/", "index.html", "/index.html/", "/assets/index.js",
                           "/src/index.js", "/quillbox-icon.png?x", "/INDEX.HTML"}) {
    EXPECT_EQ(FindPageFile(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace tolv::shell::ui
