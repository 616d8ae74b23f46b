/*
 * Offers the compiled-in files as a list, as a file system and as a tree for the web server, all
 * drawn from the same generated table. The integrity check works on any FS: it reads the list,
 * demands both pages in it, then hashes each listed file and stops at the first failure.
 */
#include "internal/foundation/webassets/webassets.h"

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"

namespace tolv::webassets {

namespace embedded {
// Generated from assets/web by tolv_embed (cmake/Embed.cmake).
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace embedded

namespace {

// The defaults matter: a list without "version" keeps 0 and one without "files" stays empty, and
// both are then rejected.
struct IntegrityList {
  int64_t version = 0;
  std::map<std::string, std::string> files;
};

constexpr auto JsonFields(const IntegrityList*) {
  return json::Fields(json::Field("version", &IntegrityList::version),
                      json::Field("files", &IntegrityList::files));
}

// A page with an empty digest counts as absent, which makes the whole list invalid.
bool HasPage(const IntegrityList& list, const char* page) {
  auto it = list.files.find(page);
  return it != list.files.end() && !it->second.empty();
}

}  // namespace

// Built once, on the first call. The entries are views into the compiled-in bytes, so copies of
// them stay usable.
const std::vector<EmbeddedFile>& Files() {
  static const std::vector<EmbeddedFile> files = [] {
    std::vector<EmbeddedFile> out;
    for (const auto& [path, bytes] : embedded::EmbeddedFiles()) out.push_back({path, bytes});
    return out;
  }();
  return files;
}

const FS& EmbeddedFS() {
  static const StaticFS fs(embedded::EmbeddedFiles());
  return fs;
}

base::Result<web::EmbeddedFS> WebFileTree() {
  web::EmbeddedFS all;
  for (const EmbeddedFile& f : Files()) {
    if (base::Error err = all.Add(f.path, f.bytes)) return base::Fail(err);
  }
  return all.Sub("web");
}

// Returns "" when hashing fails, so callers must test for that before they compare.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Error VerifyWebAssets() {
  auto web = Sub(EmbeddedFS(), "web");
  if (!web) return web.error();
  return VerifyWebAssets(**web);
}

base::Error VerifyWebAssets(const FS& web) {
  auto data = web.Read(kIntegrityList);
  if (!data) {
    return base::WithCause("前端完整性清单缺失，请重新构建界面：" + data.error().message(),
                           data.error());
  }
  IntegrityList list;
  base::Error parse = json::DecodeLenient(*data, list);
  // The loop below sees only listed files, so a list without the pages would pass unnoticed if it
  // weren't refused here.
  if (parse || list.version != 1 || !HasPage(list, "index.html") || !HasPage(list, "mobile.html")) {
    return base::WithCause("前端完整性清单无效，请重新构建界面", parse);
  }
  // The map is ordered, so of several damaged files the first by path is reported.
  for (const auto& [path, digest] : list.files) {
    auto bytes = web.Read(path);
    if (!bytes) return base::WithCause("前端资源缺失：" + path, bytes.error());
    // An empty digest cannot match: Sha256Hex never returns one for a
    // successful hash, and a failed hash must not pass.
    std::string actual = Sha256Hex(*bytes);
    if (actual.empty() || actual != digest) {
      return base::Error::New("前端资源损坏：" + path + "，请重新构建界面");
    }
  }
  return {};
}

}  // namespace tolv::webassets
