/*
 * Turns a draft folder into plugin.json text and a checked manifest. ValidateDraftDir leads: it
 * walks the whole folder for file kinds and limits, reads extension.json, has it parsed and
 * translated, and then walks the folder of each view's entry under the stricter page rules. The
 * translation writes the new manifest as text and parses that text again, so a draft must meet the
 * rules of ParseManifest too. Both walks share one recursive visitor, which hands lstat results to
 * a callback and stops at the first error.
 */
#include "internal/tools/plugins/drafts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/foundation/platform/fd.h"
#include "internal/tools/plugins/archive.h"

namespace tolv::tools::plugins {

namespace {

// 20,971,520 bytes. A page file of exactly this size passes, since the check below uses ">".
constexpr int64_t kMaxPageFile = 20LL << 20;

base::Error DraftFail(std::string text) { return base::Error::New(std::move(text)); }

// The names in a folder, sorted; "." and ".." left out.
base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::PathErr("open", dir, errno));
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Keeping "." would make the walk enter the same folder again and again, and ".." would lead
    // it out of the draft.
    if (n != "." && n != "..") out.emplace_back(n);
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathErr("readdir", dir, err));
  // readdir promises no order. Sorting makes the walk, and so the first error reported, the same
  // on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// SortedNames closes each folder before its entries are visited, so deep nesting does not pile up
// open descriptors.
base::Error WalkDraftFolder(const std::string& dir, const std::string& rel,
                            const std::function<base::Error(const std::string&, const struct stat&)>& fn) {
  auto names = SortedNames(rel.empty() ? dir : dir + "/" + rel);
  if (!names) return names.error();
  for (const auto& n : *names) {
    // Keeps paths relative and without a leading slash: "img" under "view" becomes "view/img", and
    // at the top it stays "img".
    const std::string child = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat((dir + "/" + child).c_str(), &st) != 0) return base::PathErr("lstat", dir + "/" + child, errno);
    // fn sees a folder before its content is read, so an error from it keeps the walk out of that
    // folder.
    if (base::Error err = fn(child, st)) return err;
    // st comes from lstat, so a link to a folder is not a folder here and is not entered.
    if (S_ISDIR(st.st_mode)) {
      if (base::Error err = WalkDraftFolder(dir, child, fn)) return err;
    }
  }
  return {};
}

const std::vector<std::string_view>& PageFileTypes() {
  // Built at the first call and shared from then on. Entries must be lower-case with the dot,
  // because they are compared with what FileExtension returns.
  static const std::vector<std::string_view> types = {".html", ".htm",  ".js",   ".mjs",  ".css",  ".json", ".txt",
                                                      ".svg",  ".png",  ".jpg",  ".jpeg", ".gif",  ".webp", ".ico",
                                                      ".woff", ".woff2", ".ttf", ".otf",  ".wasm"};
  return types;
}

std::string FileExtension(std::string_view path) {
  // Only the last element counts, so the dot of a folder is ignored: "a.d/b" has no extension, and
  // "a/x.tar.gz" gives ".gz".
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::AsciiLower(last.substr(dot));
}

base::Result<DraftManifest> ParseDraftManifest(std::string_view bytes) {
  DraftManifest d;
  // Two readings tell two faults apart. The first stops after one JSON value and reports what is
  // wrong in it; the second reads all the bytes, so once the first has passed, its failure is put
  // down to trailing content. Blanks after the value are accepted.
  json::DecodeOptions first;
  first.first_value_only = true;
  if (base::Error err = json::DecodeStrict(bytes, d, first)) {
    return base::Fail(base::WithCause("invalid extension.json: " + err.message(), err));
  }
  DraftManifest whole;
  if (base::Error err = json::DecodeStrict(bytes, whole)) {
    return base::Fail(std::string("invalid extension.json: trailing content"));
  }
  if (!ValidPluginName(d.name)) return base::Fail("invalid extension name " + base::Quote(d.name));
  if (d.target != "workspace" && d.target != "local") return base::Fail(std::string(R"(target must be "workspace" or "local")"));
  // A missing field and a JSON null both leave the optional empty; this must be tested before it
  // is dereferenced below.
  if (!d.contributes) return base::Fail(std::string("contributes is required"));
  const Contributes& c = *d.contributes;
  if (!c.uri_handlers.empty()) return base::Fail(std::string("uriHandlers are not supported in drafts"));
  if (c.mcp_servers.empty() && c.views.empty()) {
    return base::Fail(std::string("contributes must declare at least one mcpServer or view"));
  }
  if (c.mcp_servers.size() > 1) return base::Fail(std::string("at most one MCP server is supported"));
  // An empty platforms list passes for either target.
  if (d.target == "workspace" && !d.platforms.empty()) {
    return base::Fail(std::string("platforms is only allowed when target is local"));
  }
  return d;
}

base::Result<TranslatedDraft> TranslateDraftManifest(std::string_view kind, const DraftManifest& d) {
  std::string k(kind);
  // A kind that is given wins over the target, so a "local" draft can still be translated as
  // "guest".
  if (k.empty()) {
    k = d.target == "local" ? "host" : "guest";
  } else if (k != "guest" && k != "host") {
    return base::Fail("unsupported plugin kind " + base::Quote(kind));
  }
  bool presentation = false;
  if (d.contributes) {
    for (const auto& v : d.contributes->views) {
      // One view with a presentation, a width or a height is enough to raise the engine floor
      // below.
      presentation = presentation || !v.presentation.empty() || v.width != 0 || v.height != 0;
    }
  }
  Manifest m;
  m.name = d.name;
  m.display_name = d.display_name;
  m.version = d.version;
  m.description = d.description;
  m.icon = d.icon;
  m.categories = d.categories;
  m.contributes = d.contributes;
  m.kind = k;
  // Only those view fields raise the floor. Desktop apps do not, so a guest draft that has them
  // without such a view fails in ParseManifest.
  m.engines = Engines{presentation ? ">=0.2.1" : ">=0.2.0"};
  if (k != "guest") m.platforms = d.platforms;
  // Absent permissions become an empty list, which is written out as "permissions": [].
  m.permissions = d.permissions.value_or(std::vector<std::string>{});
  auto text = json::EncodeIndented(m);
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  // The manifest returned is the one read from this very text, so the two halves of
  // TranslatedDraft agree.
  auto parsed = ParseManifest(*text);
  if (!parsed) return base::Fail(parsed.error());
  return TranslatedDraft{std::move(*text), std::move(*parsed)};
}

base::Result<TranslatedDraft> ValidateDraftDir(const std::string& dir, std::string_view name, std::string_view kind) {
  if (!ValidPluginName(name)) return base::Fail(std::string("invalid plugin name"));
  struct stat top {};
  // lstat, so a link to a folder is refused as well.
  if (::lstat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
    return base::Fail(std::string("draft directory is not a plain folder"));
  }
  int files = 0;
  int64_t total = 0;
  base::Error walked = WalkDraftFolder(dir, "", [&](const std::string& rel, const struct stat& st) -> base::Error {
    bool bad = rel.find('\\') != std::string::npos;
    // Looks at each part between slashes: "a/../b" is bad because of its middle part, while "a..b"
    // is an ordinary name.
    for (size_t start = 0; !bad;) {
      size_t slash = rel.find('/', start);
      bad = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..";
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (bad) return DraftFail("unexpected path " + base::Quote(rel));
    // Folders count neither as files nor towards the size.
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISREG(st.st_mode)) return DraftFail(rel + " is not a plain file or folder");
    ++files;
    total += st.st_size;
    // Both totals run over the whole draft, so the walk ends at the file that goes over a limit.
    if (files > kMaxFiles || st.st_size < 0 || total > kMaxContentBytes) {
      return DraftFail("draft exceeds file count or size limit");
    }
    return {};
  });
  if (walked) return base::Fail(walked);
  const std::string manifest_path = dir + "/extension.json";
  // The walk saw a plain file, but it could have been replaced since; O_NOFOLLOW makes the open
  // fail if the last element is now a link.
  platform::UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    base::Error cause = base::PathErr("open", manifest_path, errno);
    return base::Fail(base::WithCause("missing extension.json: " + cause.message(), cause));
  }
  auto bytes = platform::ReadFull(fd.get(), kMaxContentBytes, manifest_path);
  if (!bytes) return base::Fail(base::WithCause("missing extension.json: " + bytes.error().message(), bytes.error()));
  auto draft = ParseDraftManifest(*bytes);
  if (!draft) return base::Fail(draft.error());
  if (draft->name != name) {
    return base::Fail("draft name " + base::Quote(draft->name) + " does not match " + base::Quote(name));
  }
  auto translated = TranslateDraftManifest(kind, *draft);
  if (!translated) return base::Fail(translated.error());
  for (const auto& v : translated->manifest.contribution().views) {
    struct stat st {};
    if (::lstat((dir + "/" + v.entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Fail("view " + v.id + " entry " + base::Quote(v.entry) + " is missing");
    }
    // "view/index.html" gives "view"; "index.html" gives an empty folder, which makes the walk
    // below cover the whole draft, extension.json included.
    const size_t slash = v.entry.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : v.entry.substr(0, slash);
    base::Error err = WalkDraftFolder(dir, folder, [&](const std::string& rel, const struct stat& e) -> base::Error {
      if (S_ISDIR(e.st_mode)) return {};
      if (!S_ISREG(e.st_mode)) return DraftFail("view " + v.id + " contains non-regular file");
      if (e.st_size > kMaxPageFile) return DraftFail("view " + v.id + " file exceeds 20 MiB limit");
      const std::string ext = FileExtension(rel);
      const auto& types = PageFileTypes();
      // A file without an extension gives "", which is not in the list, so it is refused too.
      if (std::find(types.begin(), types.end(), ext) == types.end()) {
        return DraftFail("view " + v.id + " contains disallowed file type " + base::Quote(ext));
      }
      return {};
    });
    if (err) return base::Fail(err);
  }
  return std::move(*translated);
}

}  // namespace tolv::tools::plugins
