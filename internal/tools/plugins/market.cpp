/*
 * Reads a plugin catalogue over HTTPS and turns it into a list that can be shown and installed
 * from. Market::At derives the download locations from one base, and Usable gates each operation
 * on them. Fetch runs an entry through valid, which drops it whole, then shown, which only blanks
 * its doubtful optional fields, and folds entries sharing a name into one. Install applies valid
 * again to the entry it is given and moves a plugin into place only after the archive's digest and
 * the unpacked manifest agree with that entry.
 */
#include "internal/tools/plugins/market.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/foundation/platform/fd.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::plugins {

namespace {

// The market this build reads: none is published yet.
constexpr std::string_view kBuiltinMarket = "";
// Also the output order of mergePlatforms. These are system names, with "windows" where the target
// words that TargetWord accepts say "win32".
constexpr std::string_view kAllPlatforms[] = {"darwin", "windows", "linux"};
constexpr std::string_view kKnownCategories[] = {"desktop", "developer", "system", "network",
                                                 "files", "productivity", "example"};
constexpr std::string_view kEntryPermissions[] = {"files", "commands", "screen", "input", "network"};

struct MarketIndex {
  int64_t version = 0;
  std::vector<MarketEntry> plugins;
};
// The pointer only selects this overload by type; it is unnamed and never read.
constexpr auto JsonFields(const MarketIndex*) {
  return json::Fields(json::Field("version", &MarketIndex::version), json::Field("plugins", &MarketIndex::plugins));
}

// Control means code points 0 to 31 and 127, so tabs and line breaks inside a text fail too. A
// negative decode result does not count as a control character.
bool NoControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(s, i, &len);
    if (r >= 0 && (r < 32 || r == 127)) return false;
    i += len;
  }
  return true;
}

// ^[A-Za-z0-9.+-]+( (AND|OR|WITH) [A-Za-z0-9.+-]+)*$
bool LicenceExpression(std::string_view s) {
  auto word = [](std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
             c == '-';
    });
  };
  // Splitting on single spaces keeps empty parts, so a doubled or trailing space shows up as an
  // empty word or a wrong count instead of being skipped over.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    parts.push_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  // Words sit at even positions and operators at odd ones, so a well-formed expression has an odd
  // number of parts: "MIT OR Apache-2.0" gives 3, "MIT OR" gives 2 and fails. The odd count also
  // keeps parts[i + 1] in range below.
  if (parts.size() % 2 == 0 || !word(parts[0])) return false;
  for (size_t i = 1; i < parts.size(); i += 2) {
    if (parts[i] != "AND" && parts[i] != "OR" && parts[i] != "WITH") return false;
    if (!word(parts[i + 1])) return false;
  }
  return true;
}

// ^[a-z]{2,3}(?:-[A-Za-z0-9]{2,8})*$, at most 20 bytes.
bool LanguageTag(std::string_view s) {
  if (s.size() > 20) return false;
  size_t dash = s.find('-');
  // Without a dash, find gives npos and substr takes the whole tag, so "en" is all head and the
  // loop is skipped.
  std::string_view head = s.substr(0, dash);
  if (head.size() < 2 || head.size() > 3 || !std::all_of(head.begin(), head.end(), [](char c) {
        return c >= 'a' && c <= 'z';
      })) {
    return false;
  }
  while (dash != std::string_view::npos) {
    // Each round cuts off what was already checked, so dash is relative to the shortened view.
    // "pt-BR" leaves "BR"; "en-" leaves an empty subtag, which the length test refuses.
    s.remove_prefix(dash + 1);
    dash = s.find('-');
    std::string_view sub = s.substr(0, dash);
    if (sub.size() < 2 || sub.size() > 8 || !std::all_of(sub.begin(), sub.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      return false;
    }
  }
  return true;
}

// ^(darwin|linux|win32)-(x64|arm64)$
bool TargetWord(std::string_view s) {
  // Splits at the first dash only; a second one ends up in cpu and matches neither allowed value.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view os = s.substr(0, dash), cpu = s.substr(dash + 1);
  return (os == "darwin" || os == "linux" || os == "win32") && (cpu == "x64" || cpu == "arm64");
}

// ^[a-z0-9][a-z0-9._-]{0,31}$
bool RuntimeLabel(std::string_view s) {
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 32 || !ok(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return ok(c) || c == '.' || c == '_' || c == '-'; });
}

// Accepts both letter cases, which is why Install lowers the entry's digest before comparing.
bool HexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

base::Error Problem(std::string text) { return base::Error::New(std::move(text)); }

}  // namespace

const base::Error& ErrMarketNotConfigured() {
  static const base::Error e = base::Error::New("the plugin market is not configured");
  return e;
}

const base::Error& ErrMarketNotHTTPS() {
  static const base::Error e = base::Error::New("the plugin market location must be an https address");
  return e;
}

// ---- Locations ----------------------------------------------------------------------

Market Market::At(std::string_view base) {
  Market m;
  // All locations stay empty here, which Usable reports as not configured.
  if (base.empty()) return m;
  std::string b(base);
  // Without the slash, a base ending in "m" would give "mindex.json" instead of "m/index.json".
  // valid and shown also compare prefixes against these bases, so the closing slash keeps a match
  // from ending in the middle of a folder name.
  if (!b.ends_with('/')) b += '/';
  m.index = b + "index.json";
  m.archive_base = b + "dist/";
  m.files_base = b + "plugins/";
  m.source = b;
  return m;
}

Market Market::Configured() {
  const char* over = std::getenv("TOLV_PLUGIN_MARKET_URL");
  // A variable that is set but empty counts as unset.
  return At(over != nullptr && *over != '\0' ? std::string_view(over) : kBuiltinMarket);
}

base::Error Market::Usable() const {
  if (index.empty()) return ErrMarketNotConfigured();
  // All three are tested because Market's fields are public and can be filled without At. The
  // comparison is case-sensitive, so the scheme must be in lower case.
  for (const std::string* loc : {&index, &archive_base, &files_base}) {
    if (!loc->starts_with("https://")) return ErrMarketNotHTTPS();
  }
  return {};
}

// Refusing returns the redirect response itself as the answer, and its status then fails the 200
// test in fetchLimited. fetchLimited sets no redirect rule, so this one must come with the client
// the caller passes in.
base::Error MarketRedirects(const web::ClientRequest& next, const std::vector<web::ClientRequest>& via) {
  if (next.url.scheme != "https" || via.size() > 5) return web::ErrUseLastResponse();
  return {};
}

// The limit is cast to an unsigned size, so it must not be negative. Install meets this because
// valid has already required bytes to be at least 1.
base::Result<std::string> fetchLimited(const base::Context& ctx, web::Client& client, std::string_view url,
                                       int64_t limit) {
  auto req = web::NewRequest(ctx, "GET", url);
  if (!req) return base::Fail(req.error());
  auto resp = client.Do(std::move(*req));
  if (!resp) return base::Fail(resp.error());
  // Closes the body on every return below. It is declared after resp and so destroyed before it,
  // while the body still exists.
  struct CloseBody {
    web::ResponseBody* body;
    ~CloseBody() {
      if (body != nullptr) body->Close();
    }
  } close{resp->body.get()};
  if (resp->status != 200) {
    return base::Fail(resp->request_url.Host() + " answered " + std::to_string(resp->status) + " " +
                      std::string(web::StatusText(resp->status)));
  }
  auto body = web::ReadAllLimited(resp->body.get(), static_cast<size_t>(limit));
  if (!body) {
    if (base::As<web::BodyTooLargeError>(body.error()) != nullptr) {
      return base::Fail(std::string("the download is larger than expected"));
    }
    return base::Fail(body.error());
  }
  return std::move(*body);
}

// ---- Entry rules and cleaning ------------------------------------------------------------

bool MarketSource::valid() const {
  // Trimming is only for the emptiness test; the project is kept as written. The lengths here are
  // in bytes, whereas plainText counts code points.
  if (base::TrimSpace(project).empty() || project.size() > 100 || !NoControl(project)) return false;
  if (version.size() > 40 || !NoControl(version)) return false;
  if (license.size() > 60 || (!license.empty() && !LicenceExpression(license))) return false;
  if (!url.empty()) {
    auto u = url::Parse(url);
    // The address must be a plain https host with no port or login. The search for '@' covers the
    // whole text, so it also refuses an empty login part and an '@' in the path.
    if (!u || url.size() > 300 || u->scheme != "https" || !validHostName(u->host) || !u->user.empty() ||
        !u->password.empty() || !u->port.empty() || url.find('@') != std::string::npos) {
      return false;
    }
  }
  return true;
}

bool Market::valid(const MarketEntry& e) const {
  if (!validID(e.name)) return false;
  if (e.version.empty() || e.version.size() > 40) return false;
  if (!HexDigest(e.sha256)) return false;
  // This size later serves as the download limit in Install, so the upper bound also caps how much
  // is fetched for one archive.
  if (e.bytes < 1 || e.bytes > kMaxArchiveBytes) return false;
  if (archive_base.empty() || !e.archive.starts_with(archive_base)) return false;
  // What follows the base must be a single file name directly in the archive folder. "x.zip"
  // passes; "../x.zip" fails on its slash, and '%' is refused so that no separator can be written
  // in encoded form.
  std::string_view rest = std::string_view(e.archive).substr(archive_base.size());
  if (rest.find_first_of("/?#%\\") != std::string_view::npos) return false;
  if (e.permissions) {
    for (const auto& p : *e.permissions) {
      if (std::find(std::begin(kEntryPermissions), std::end(kEntryPermissions), p) == std::end(kEntryPermissions)) {
        return false;
      }
    }
  }
  if (!e.kind.empty() && e.kind != "host" && e.kind != "guest") return false;
  if (e.display_name.size() > 80) return false;
  // A declared engine constraint must be one engineFloor can read. Whether this application meets
  // it is left to EngineSatisfied.
  if (e.engines && !engineFloor(e.engines->tolv)) return false;
  if (!e.target.empty() && !TargetWord(e.target)) return false;
  return true;
}

std::optional<std::string> plainText(std::string_view s, size_t limit) {
  std::string_view t = base::TrimSpace(s);
  // Trimming comes first, so surrounding space neither uses up the limit nor makes the result
  // differ from the text that was tested.
  if (t.empty() || base::RuneCount(t) > limit || !NoControl(t)) return std::nullopt;
  return std::string(t);
}

I18n sanitizeI18n(const I18n& in) {
  I18n out;
  for (const auto& [tag, text] : in) {
    if (!LanguageTag(tag)) continue;
    auto name = plainText(text.display_name, 80);
    auto desc = plainText(text.description, 600);
    // One usable text is enough to keep a language; the other becomes empty. A language with
    // neither is dropped.
    if (!name && !desc) continue;
    out[tag] = {name.value_or(""), desc.value_or("")};
  }
  return out;
}

// Works on its own copy and never rejects the entry: an optional field that breaks its rule is
// removed and the rest stays.
MarketEntry Market::shown(MarketEntry e) const {
  // After this a missing list reads as an empty one. Install treats the two alike as well.
  if (!e.permissions) e.permissions.emplace();
  if (e.source && !e.source->valid()) e.source.reset();
  if (!RuntimeLabel(e.runtime)) e.runtime.clear();
  if (e.author) {
    auto name = plainText(e.author->name, 80);
    if (name) {
      e.author = MarketAuthor{*name, e.author->official};
    } else {
      e.author.reset();
    }
  }
  e.i18n = sanitizeI18n(e.i18n);
  // The icon must lie in the plugin's own folder, so an entry cannot show a file of another
  // plugin.
  const std::string prefix = files_base + e.name + "/";
  std::string_view rest = std::string_view(e.icon);
  // With an empty files_base the prefix would be just the name and a slash, which a relative icon
  // path could match, hence the separate test.
  bool keep = !files_base.empty() && e.icon.starts_with(prefix);
  if (keep) {
    rest.remove_prefix(prefix.size());
    keep = validFile(rest, {".png", ".svg"}) && rest.find_first_of("?#%") == std::string_view::npos;
  }
  if (!keep) e.icon.clear();
  return e;
}

std::vector<std::string> mergePlatforms(const std::vector<std::string>& so_far, const std::vector<std::string>& add,
                                        bool& all) {
  std::vector<std::string> out;
  // An entry without platforms runs everywhere, and once a name counts for every system it stays
  // so whatever is added later.
  if (all || add.empty()) {
    all = true;
    return {std::begin(kAllPlatforms), std::end(kAllPlatforms)};
  }
  // Walking the fixed list gives a stable order, removes duplicates and drops unknown names.
  // Merging {"linux"} with {"darwin"} gives {"darwin", "linux"} and leaves all false.
  for (std::string_view p : kAllPlatforms) {
    bool present = std::find(so_far.begin(), so_far.end(), p) != so_far.end() ||
                   std::find(add.begin(), add.end(), p) != add.end();
    if (present) out.emplace_back(p);
  }
  all = out.size() == std::size(kAllPlatforms);
  return out;
}

bool MarketEntry::Supported(const Platform& p) const {
  if (!platforms.empty() && std::find(platforms.begin(), platforms.end(), p.os) == platforms.end()) return false;
  if (!target.empty()) {
    std::string local = p.target;
    // A guest build is matched against Linux on the local processor: "darwin-arm64" becomes
    // "linux-arm64". A local target without a dash is taken as x64.
    if (kind == "guest") {
      size_t dash = p.target.find('-');
      local = "linux" + (dash == std::string::npos ? std::string("-x64") : p.target.substr(dash));
    }
    if (target != local) return false;
  }
  return true;
}

bool MarketEntry::EngineSatisfied(std::string_view version) const {
  // Fills only the two manifest fields the rule needs, so an entry is judged by the same code as a
  // manifest.
  Manifest m;
  m.engines = engines;
  m.contributes = contributes;
  return m.EngineSatisfied(version);
}

// ---- The operations ----------------------------------------------------------------------

base::Result<std::vector<MarketEntry>> Market::Fetch(const base::Context& ctx, web::Client& client) const {
  if (auto err = Usable()) return base::Fail(err);
  auto body = fetchLimited(ctx, client, index, kMaxIndexBytes);
  if (!body) return base::Fail(body.error());
  MarketIndex idx;
  if (auto err = json::DecodeLenient(*body, idx)) return base::Fail(base::WithCause("plugin list: " + err.message(), err));
  // Tested before any entry is looked at. A list without a version keeps the default 0 and fails
  // here.
  if (idx.version != 1) {
    return base::Fail("plugin list has version " + std::to_string(idx.version) + "; this application reads version 1");
  }
  std::vector<MarketEntry> out;
  std::map<std::string, std::pair<size_t, bool>> kept;  // name -> index in out, "all" flag
  for (auto& e : idx.plugins) {
    // The default is set before anything else so that the folding below and Install's manifest
    // comparison see a definite kind.
    if (e.kind.empty()) e.kind = "host";
    // A bad entry is left out silently; it does not fail the whole list.
    if (!valid(e)) continue;
    auto it = kept.find(e.name);
    if (it == kept.end()) {
      bool all = e.kind == "guest";
      MarketEntry s = shown(std::move(e));
      s.all_platforms = mergePlatforms({}, s.platforms, all);
      // Must come before the push_back: out.size() is then the index the entry will get, and s
      // still holds its name.
      kept[s.name] = {out.size(), all};
      out.push_back(std::move(s));
      continue;
    }
    // Bound by reference, so the flag mergePlatforms updates is stored in the map for the name's
    // next entry.
    auto& [pos, all] = it->second;
    // Computed before the replacement below, which would overwrite the platforms gathered so far.
    std::vector<std::string> merged = mergePlatforms(out[pos].all_platforms, e.platforms, all);
    // The first build that fits this platform wins and takes over the name's place in the list. On
    // Linux, a darwin entry followed by a linux one yields the linux entry, with all_platforms
    // naming both.
    if (!out[pos].Supported(platform) && e.Supported(platform)) out[pos] = shown(std::move(e));
    out[pos].all_platforms = std::move(merged);
  }
  return out;
}

base::Result<Market::Icon> Market::FetchIcon(const base::Context& ctx, web::Client& client,
                                             const MarketEntry& entry) const {
  // The icon address is used as it stands. The folder rule is applied in shown, so the entry
  // should be one that Fetch returned.
  if (entry.icon.empty()) return base::Fail(base::ErrNotExist());
  if (auto err = Usable()) return base::Fail(err);
  auto body = fetchLimited(ctx, client, entry.icon, kMaxIconBytes);
  if (!body) return base::Fail(body.error());
  return Icon{std::move(*body), IconType(entry.icon)};
}

base::Error Market::Install(const base::Context& ctx, web::Client& client, const MarketEntry& entry,
                            const std::string& plugins_dir) const {
  if (!valid(entry)) return Problem("the plugin list entry is not valid");
  if (auto err = Usable()) return err;
  const std::string target = plugins_dir + "/" + entry.name;
  struct stat st {};
  // lstat does not follow links, so even a dangling link under this name counts as installed.
  // Looking before the download avoids fetching an archive that cannot be placed.
  if (::lstat(target.c_str(), &st) == 0) return Problem("plugin " + entry.name + " is already installed");
  if (errno != ENOENT) return base::PathErr("lstat", target, errno);
  auto bytes = fetchLimited(ctx, client, entry.archive, entry.bytes);
  if (!bytes) return bytes.error();
  if (crypto::Sha256Hex(*bytes) != base::AsciiLower(entry.sha256)) {
    return Problem("the downloaded plugin does not match the digest in the plugin list");
  }
  // Staging inside the plugins folder lets the final rename stay within one file system, and an
  // archive that fails a check never appears under the plugin's name.
  auto stage = StageDir::Make(plugins_dir, ".installing-");
  if (!stage) return stage.error();
  if (auto err = UnpackPlugin(*bytes, entry.name, stage->path())) return err;
  const std::string unpacked = stage->path() + "/" + entry.name;
  auto manifest = LoadManifest(unpacked);
  if (!manifest) return manifest.error();
  // The digest proves the bytes, not what they contain; this ties the unpacked plugin to the name,
  // version and kind that were listed.
  if (manifest->name != entry.name || manifest->version != entry.version ||
      (!entry.kind.empty() && manifest->kind != entry.kind)) {
    return Problem("the plugin's own manifest does not match the plugin list");
  }
  std::vector<std::string> want = entry.permissions.value_or(std::vector<std::string>{});
  std::vector<std::string> have = manifest->permission_list();
  // Sorted copies make the order irrelevant, but a repeated permission still counts as a
  // difference.
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  if (want != have) return Problem("the plugin declares other permissions than the plugin list shows");
  // The plugin appears complete in one step. If a non-empty folder of that name has turned up
  // since the lstat, rename fails instead of mixing the two.
  if (::rename(unpacked.c_str(), target.c_str()) != 0) return base::PathErr("rename", unpacked, errno);
  return {};
}

// ---- Installed plugins' files ---------------------------------------------------------------

I18n LoadI18n(const std::string& plugin_dir) {
  const std::string path = plugin_dir + "/i18n.json";
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a link as the
  // last path component. The fstat below then examines the very file that was opened.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxI18nBytes) return {};
  auto bytes = platform::ReadFull(fd.get(), kMaxI18nBytes, path);
  if (!bytes || bytes->empty()) return {};
  I18n raw;
  // A true value here is an error; translations are optional, so it gives an empty result.
  if (json::DecodeLenient(*bytes, raw)) return {};
  return sanitizeI18n(raw);
}

const std::vector<std::string>& KnownCategories() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> all(std::begin(kKnownCategories), std::end(kKnownCategories));
  return all;
}

std::vector<std::string> ShownCategories(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    bool known = std::find(std::begin(kKnownCategories), std::end(kKnownCategories), n) != std::end(kKnownCategories);
    // Searching the output so far removes repeats: "files", "other", "files", "system" gives
    // "files", "system".
    if (known && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

}  // namespace tolv::tools::plugins
