// The local browser extension import: scanning the profiles of the
// Chromium-family browsers of this computer and packing one extension.
#include "internal/browser/browser/extension_import.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <span>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/foundation/zip/zip.h"

namespace tolv::browser::browser {

namespace {

// Files the browsers keep are read up to 16 MiB, while a manifest that gets a key written into it
// is read with the smaller limit of 1 MiB.
constexpr int64_t kBrowserJSONLimit = int64_t{16} << 20;
constexpr int64_t kManifestRewriteLimit = int64_t{1} << 20;
// Three limits count what lies on disk before compression: the number of files, the sum of their
// sizes and the size of one file. kMaxImportArchive bounds the finished ZIP data instead, so an
// extension can pass the first three and still be refused.
constexpr size_t kMaxImportFiles = 3000;
constexpr int64_t kMaxImportBytes = int64_t{128} << 20;
constexpr int64_t kMaxImportFile = int64_t{32} << 20;
constexpr uint64_t kMaxImportArchive = uint64_t{32} << 20;

// These texts reach the user as they stand, and the tests compare several of them letter for
// letter, so a change of wording must be made in both places.
constexpr std::string_view kNotImportable = "此扩展不支持导入";
constexpr std::string_view kSpecialFile = "扩展包含无法导入的特殊文件";
constexpr std::string_view kTooManyFiles = "扩展文件超出导入限制";
constexpr std::string_view kManifestChanged = "扩展配置已变化，请刷新清单";
constexpr std::string_view kArchiveTooLarge = "扩展压缩包不能超过 32 MB";
constexpr std::string_view kExtensionGone = "所选本机扩展已不可用，请刷新清单";
constexpr std::string_view kExtensionUpdated = "本机扩展已更新，请刷新清单";

// The opened folder `name` in dirfd (dirfd -1: `name` is a path whose last
// element must not be a link), or nothing when it is no folder or a link.
platform::UniqueFd OpenFolder(int dirfd, const std::string& name) {
  // O_NOFOLLOW looks at the last path element alone. Walking down one folder at a time, with each
  // opened folder as the next dirfd, extends the check to every level below the root.
  int fd = ::openat(dirfd < 0 ? AT_FDCWD : dirfd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A failed open hands -1 to UniqueFd. Callers test the result and treat a missing folder, a link
  // and a denied one alike.
  return platform::UniqueFd(fd);
}

// Parses the first JSON value of text; what follows it is not read.
bool ParseFirstValue(std::string_view text, json::Value& out) {
  json::Value v;
  // The false tells the parser to record an error instead of throwing, so a broken browser file
  // ends as a plain false here.
  nlohmann::detail::json_sax_dom_parser<json::Value> sax(v, false);
  // The last argument turns strict mode off: parsing stops after the first complete value. The
  // text {"a":1} trailing text therefore gives the object.
  bool ok = json::Value::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, false);
  if (!ok || sax.is_errored()) return false;
  // The target is assigned after a full success, so a failed read leaves the caller's value as it
  // was.
  out = std::move(v);
  return true;
}

// A regular file of dirfd opened without following a link (never blocking
// on a pipe), with its status.
base::Result<platform::UniqueFd> OpenRegular(int dirfd, const std::string& name, struct stat& st) {
  // Opening a pipe for reading would otherwise wait until some writer appears. With O_NONBLOCK the
  // open returns at once and the S_ISREG test below turns the pipe away.
  platform::UniqueFd fd(
      ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::Fail(base::SysErr("open " + name, errno));
  // The status comes from the opened descriptor, not from the name, so the type and size belong to
  // the very file that is read later, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysErr("fstat " + name, errno));
  // EINVAL stands for "not a regular file". AddFile relies on this code, together with the ELOOP
  // that O_NOFOLLOW gives for a link, to choose its message.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::SysErr("open " + name, EINVAL));
  return fd;
}

// The JSON file `name` of dirfd, read from at most limit bytes.
bool ReadJSONFile(int dirfd, const std::string& name, int64_t limit, json::Value& target) {
  struct stat st {};
  auto fd = OpenRegular(dirfd, name, st);
  // A file of exactly limit bytes passes; one byte more is refused before anything is read.
  if (!fd || st.st_size > limit) return false;
  auto text = platform::ReadFull(fd->get(), limit, name);
  if (!text) return false;
  return ParseFirstValue(*text, target);
}

// The pointer leads into v and is valid as long as v lives unchanged. A value that is no object
// gives nullptr as well, so lookups can be chained through documents of unexpected shape.
const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An absent member, a member of another type and an empty string all come out as "". Callers treat
// the three alike, for example when a manifest has no usable name or version.
std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// A number with a fraction part, such as 3.0, is a floating-point value to the parser and gives
// nothing, as do strings and null.
std::optional<int64_t> IntegerOf(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return std::nullopt;
}

// Adds to what out already holds, which lets ReadExtension gather host permissions from several
// lists in turn. Items that are not strings are skipped, and duplicates are kept.
void AppendStrings(const json::Value* list, std::vector<std::string>& out) {
  if (list == nullptr || !list->is_array()) return;
  for (const json::Value& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
}

// One entry of a profile's extension settings.
struct ExtensionSetting {
  std::optional<int64_t> state;
  // Kept as raw JSON because it may be a list, a number or something else; ImportedExtensionState
  // decides what it means. An empty optional means the member was absent, which differs from a
  // member holding null.
  std::optional<json::Value> disable_reasons;
  std::string path;
  std::string manifest_key;
};
using ExtensionSettings = std::map<std::string, ExtensionSetting, std::less<>>;

// The object "settings" inside "extensions" of a preferences file.
const json::Value* SettingsObject(const json::Value& doc) {
  // A null result covers each way the path can fail: no "extensions", no "settings", or a
  // "settings" that is not an object.
  const json::Value* ext = Member(doc, "extensions");
  const json::Value* settings = ext != nullptr ? Member(*ext, "settings") : nullptr;
  return settings != nullptr && settings->is_object() ? settings : nullptr;
}

// Builds a fresh value from one entry alone. Nothing is carried over from an earlier entry of the
// same id, which is what makes an overlay in ReadExtensionSettings replace it whole.
ExtensionSetting SettingOf(const json::Value& entry) {
  ExtensionSetting s;
  s.state = IntegerOf(Member(entry, "state"));
  if (const json::Value* d = Member(entry, "disable_reasons")) s.disable_reasons = *d;
  s.path = StringMember(entry, "path");
  if (const json::Value* m = Member(entry, "manifest")) s.manifest_key = StringMember(*m, "key");
  return s;
}

// The settings of a profile: "Preferences" with the entries of "Secure
// Preferences" laid over it, each replacing its id's entry whole. None
// when neither file gave settings (an empty object of "Secure Preferences"
// alone counts as none).
std::optional<ExtensionSettings> ReadExtensionSettings(int profile_fd) {
  std::optional<ExtensionSettings> out;
  json::Value doc;
  if (ReadBrowserJSON(profile_fd, "Preferences", doc)) {
    if (const json::Value* settings = SettingsObject(doc)) {
      // The map is created even when the settings object is empty. That matters to ReadExtension:
      // an empty map lists no extension, while no map lists all of them with an unknown state.
      out.emplace();
      for (const auto& [id, entry] : settings->items()) (*out)[id] = SettingOf(entry);
    }
  }
  json::Value secure;
  if (ReadBrowserJSON(profile_fd, "Secure Preferences", secure)) {
    // The emptiness test keeps an empty object here from creating a map, which would hide every
    // extension of a profile whose "Preferences" gave no settings.
    if (const json::Value* settings = SettingsObject(secure); settings && !settings->empty()) {
      if (!out) out.emplace();
      for (const auto& [id, entry] : settings->items()) (*out)[id] = SettingOf(entry);
    }
  }
  return out;
}

// Sixteen letters, a to p, stand for the sixteen hexadecimal digits, so 32 of them spell 16 bytes.
// This filters out other folders lying beside the extensions.
bool IsExtensionID(std::string_view name) {
  return name.size() == 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// The extension id a public key gives: the first 16 bytes of its SHA-256
// digest, each hexadecimal digit d written as the letter 'a' + d.
std::string ExtensionIDOfKey(std::string_view key) {
  auto der = base::Base64Decode(key, base::Base64Alphabet::Std);
  // An undecodable key gives "", which cannot equal a 32-letter folder name, so ReadExtension
  // drops such a key without a separate check.
  if (!der) return "";
  auto digest = crypto::Sha256(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(der->data()), der->size()));
  std::string id;
  for (size_t i = 0; i < 16; ++i) {
    // The high half of the byte comes first. The byte 0x5f, for example, becomes "fp": 5 gives 'f'
    // and 15 gives 'p'.
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

// The profile id: the SHA-256 digest of the root path, one zero byte and
// the profile folder's name; its first 16 bytes in hexadecimal.
std::string ProfileID(const std::string& root, const std::string& folder) {
  std::string text = root;
  // The zero byte keeps the two parts apart, since neither can contain one. Without it root "/a"
  // with folder "bc" and root "/ab" with folder "c" would share an id. The id depends on both
  // strings exactly, so a renamed folder gets a new one.
  text.push_back('\0');
  text += folder;
  return crypto::Sha256Hex(text).substr(0, 32);
}

// "Profile 3" matches through the prefix with its blank; "Profile" and "System Profile" do not.
bool IsProfileFolderName(std::string_view name) {
  return name == "Default" || name.starts_with("Profile ");
}

// A plain name: its own last path element.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// The localised name of a "__MSG_<name>__" reference, or "" when none.
std::string LocalisedName(int version_fd, const std::string& name, const std::string& locale) {
  constexpr std::string_view kPrefix = "__MSG_";
  // The length test must come first. "__MSG__" has 7 characters and satisfies both the prefix and
  // the suffix test because they overlap, and the unsigned subtraction below would then wrap
  // around.
  if (name.size() < kPrefix.size() + 2 || !name.starts_with(kPrefix) || !name.ends_with("__")) {
    return "";
  }
  // The locale comes from the manifest and is used as a folder name. A value such as "../x" would
  // lead out of "_locales", as O_NOFOLLOW does not object to "..".
  if (!IsPlainName(locale)) return "";
  // For "__MSG_appName__", 15 characters long, this takes 15 - 6 - 2 = 7 characters from position
  // 6: "appName".
  const std::string message = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 2);
  platform::UniqueFd locales = OpenFolder(version_fd, "_locales");
  if (!locales) return "";
  platform::UniqueFd folder = OpenFolder(locales.get(), locale);
  if (!folder) return "";
  json::Value messages;
  if (!ReadBrowserJSON(folder.get(), "messages.json", messages)) return "";
  const json::Value* entry = Member(messages, message);
  return entry != nullptr ? StringMember(*entry, "message") : std::string();
}

// The version folders of an extension folder: newest modification time
// first (those whose time cannot be read last), the settings' folder
// moved to the front.
std::vector<std::string> VersionFolders(int ext_fd, const ExtensionSetting* setting) {
  auto names = platform::ListNamesAt(ext_fd);
  if (!names) return {};
  struct Candidate {
    std::string name;
    bool timed = false;
    struct timespec mtime {};
  };
  std::vector<Candidate> list;
  for (std::string& n : *names) {
    Candidate c{std::move(n)};
    struct stat st {};
    // The entry itself is examined, not a link's target. Plain files and links stay in the list;
    // ReadExtension passes over them when OpenFolder refuses them.
    if (::fstatat(ext_fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      c.timed = true;
      c.mtime = st.st_mtim;
    }
    list.push_back(std::move(c));
  }
  // Times are compared to the nanosecond, and the stable sort leaves entries with equal or
  // unreadable times in the order they were listed. The two checks on timed come first so that an
  // unread time is not compared as zero.
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.timed != b.timed) return a.timed;
    if (!a.timed) return false;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::vector<std::string> out;
  for (Candidate& c : list) out.push_back(std::move(c.name));
  if (setting != nullptr && !setting->path.empty()) {
    // The settings' path is reduced to its last element, so "<id>/1.0_0" and an absolute path
    // ending in "/1.0_0" both select "1.0_0".
    const std::string want = platform::BaseOf(paths::Clean(setting->path));
    auto it = std::find(out.begin(), out.end(), want);
    // The rotation moves one element and keeps the order of the others: [2.0, 1.5, 1.0] with 1.0
    // wanted becomes [1.0, 2.0, 1.5]. The rest stay as fallbacks if the wanted folder has no
    // usable manifest.
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

// The extension of one extension folder, or nothing when it is left out.
std::optional<LocalBrowserExtension> ReadExtension(
    int ext_root_fd, const std::string& root, const std::string& profile_folder,
    const std::string& id, const std::optional<ExtensionSettings>& settings) {
  const ExtensionSetting* setting = nullptr;
  if (settings) {
    auto it = settings->find(id);
    // Once the profile has settings, a folder they do not mention is left out, even if its files
    // are complete. Without settings this test is skipped and setting stays null.
    if (it == settings->end()) return std::nullopt;
    setting = &it->second;
    if (setting->state == 2) return std::nullopt;
  }
  platform::UniqueFd ext_fd = OpenFolder(ext_root_fd, id);
  if (!ext_fd) return std::nullopt;
  // The first version that opens, parses and has both a name and a version wins. Any failure moves
  // on to the next folder, and when none is left the extension is omitted.
  for (const std::string& version : VersionFolders(ext_fd.get(), setting)) {
    platform::UniqueFd version_fd = OpenFolder(ext_fd.get(), version);
    if (!version_fd) continue;
    json::Value manifest;
    if (!ReadBrowserJSON(version_fd.get(), "manifest.json", manifest)) continue;
    LocalBrowserExtension ext;
    ext.id = id;
    ext.name = StringMember(manifest, "name");
    ext.version = StringMember(manifest, "version");
    // The test uses the raw name, before localisation, so an unresolved "__MSG_...__" reference
    // does not disqualify the folder; it is then shown as it stands.
    if (ext.name.empty() || ext.version.empty()) continue;
    if (std::string local =
            LocalisedName(version_fd.get(), ext.name, StringMember(manifest, "default_locale"));
        !local.empty()) {
      ext.name = std::move(local);
    }
    std::string key = StringMember(manifest, "key");
    // The manifest's own key takes precedence. The settings' key fills in when the manifest has
    // none, but it does not replace a manifest key that fails the check below.
    if (key.empty() && setting != nullptr) key = setting->manifest_key;
    // A key is retained when it derives the id the extension already has. Any other key would give
    // the imported extension a different id, so ext.key stays empty and the manifest is packed
    // without change.
    if (!key.empty() && ExtensionIDOfKey(key) == id) {
      ext.key = std::move(key);
      ext.identity_preserved = true;
    }
    const json::Value* raw = nullptr;
    std::optional<int64_t> state;
    if (setting != nullptr) {
      state = setting->state;
      // raw points into settings, which the caller holds for the whole call. It stays null when
      // the member was absent.
      if (setting->disable_reasons) raw = &*setting->disable_reasons;
    }
    ExtensionState s = ImportedExtensionState(state, raw);
    ext.enabled = s.enabled;
    ext.state_known = s.known;
    // The optional compares unequal to 3 when the member is missing or not an integer, so such a
    // manifest counts as incompatible. It is still listed; PackageLocalExtension refuses it.
    ext.compatible = IntegerOf(Member(manifest, "manifest_version")) == 3;
    AppendStrings(Member(manifest, "permissions"), ext.permissions);
    AppendStrings(Member(manifest, "host_permissions"), ext.host_permissions);
    // The match patterns of the content scripts join the host permissions, because they too name
    // sites the extension reaches. A script entry without "matches" adds nothing.
    if (const json::Value* scripts = Member(manifest, "content_scripts");
        scripts != nullptr && scripts->is_array()) {
      for (const json::Value& script : *scripts) {
        AppendStrings(Member(script, "matches"), ext.host_permissions);
      }
    }
    ext.root = root;
    // The path is composed of the names that were opened one by one, and stays relative to the
    // root so that PackageLocalExtension can resolve it again beneath the root's descriptor.
    ext.relative = profile_folder + "/Extensions/" + id + "/" + version;
    ext.directory = root + "/" + ext.relative;
    return ext;
  }
  return std::nullopt;
}

// Gives nothing when the folder cannot be opened. Unreadable settings or a missing "Extensions"
// folder still give a profile, with an unknown state or an empty list.
std::optional<LocalBrowserProfile> ReadProfile(int root_fd, const LocalBrowserRoot& root,
                                               const std::string& folder,
                                               const json::Value& names) {
  platform::UniqueFd profile_fd = OpenFolder(root_fd, folder);
  if (!profile_fd) return std::nullopt;
  LocalBrowserProfile p;
  p.id = ProfileID(root.path, folder);
  p.browser = root.name;
  if (const json::Value* entry = Member(names, folder)) p.name = StringMember(*entry, "name");
  // An absent entry and an entry with an empty name both fall back to the folder's name.
  if (p.name.empty()) p.name = folder;
  const auto settings = ReadExtensionSettings(profile_fd.get());
  if (platform::UniqueFd ext_root = OpenFolder(profile_fd.get(), "Extensions")) {
    if (auto ids = platform::ListNamesAt(ext_root.get())) {
      for (const std::string& id : *ids) {
        if (!IsExtensionID(id)) continue;
        if (auto ext = ReadExtension(ext_root.get(), root.path, folder, id, settings)) {
          p.extensions.push_back(std::move(*ext));
        }
      }
    }
  }
  // The order is by bytes of the displayed name, after localisation. Extensions sharing a name
  // keep their listing order.
  std::stable_sort(p.extensions.begin(), p.extensions.end(),
                   [](const LocalBrowserExtension& a, const LocalBrowserExtension& b) {
                     return a.name < b.name;
                   });
  return p;
}

// ---- Packing --------------------------------------------------------------

struct Packing {
  // The pointers are borrowed: the writer, the archive and the key belong to PackageLocalExtension
  // and its caller, and outlive the packing.
  zip::Writer* zip = nullptr;
  const std::string* archive = nullptr;
  const std::string* key = nullptr;  // nullptr: no key retained
  size_t files = 0;
  // Counts the sizes found on disk, for a rewritten manifest too, not the compressed ones.
  int64_t bytes = 0;
};

// AddFile calls this after each file, so packing stops soon after the limit is passed.
// PackageLocalExtension calls it again after Close, since a ZIP archive ends with its directory of
// entries.
base::Error ArchiveBound(const Packing& p) {
  if (p.zip->Written() > kMaxImportArchive || p.archive->size() > kMaxImportArchive) {
    return base::Error::New(std::string(kArchiveTooLarge));
  }
  return {};
}

// Copies exactly size bytes of fd into the open entry; a file that shrank
// fails.
base::Error CopyExactly(int fd, int64_t size, zip::Writer& zip) {
  std::string buf(size_t{64} << 10, '\0');
  int64_t left = size;
  while (left > 0) {
    // No read asks for more than is left, so a file that grew after its fstat is cut at the size
    // that was counted against the limits. An empty file skips the loop and leaves an empty entry.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("read", errno);
    }
    // The end of the file before size bytes means that it shrank after its fstat.
    if (n == 0) return base::Error::New(std::string(kManifestChanged));
    if (base::Error err = zip.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
    left -= n;
  }
  return {};
}

base::Error AddFile(Packing& p, int dirfd, const std::string& name, const std::string& entry,
                    bool top_manifest) {
  struct stat st {};
  auto fd = OpenRegular(dirfd, name, st);
  if (!fd) {
    // A link or special file put in the regular file's place meanwhile.
    const auto* sys = base::As<base::SysError>(fd.error());
    // PackFolder saw a regular file under this name, so either code means it was replaced between
    // the two calls. Other failures keep their system error.
    if (sys != nullptr && (sys->code() == ELOOP || sys->code() == EINVAL)) {
      return base::Error::New(std::string(kSpecialFile));
    }
    return fd.error();
  }
  // With 2999 files counted the next one passes as number 3000, and the one after it fails. The
  // size of the single file is tested before the sum, so the addition works on a value of at most
  // 32 MiB and cannot overflow.
  if (p.files + 1 > kMaxImportFiles || st.st_size > kMaxImportFile ||
      p.bytes + st.st_size > kMaxImportBytes) {
    return base::Error::New(std::string(kTooManyFiles));
  }
  p.files++;
  p.bytes += st.st_size;
  if (top_manifest && p.key != nullptr) {
    auto text = platform::ReadFull(fd->get(), kManifestRewriteLimit, entry);
    if (!text) return text.error();
    json::Value manifest;
    if (!ParseFirstValue(*text, manifest) || !manifest.is_object()) {
      return base::Error::New(std::string(kManifestChanged));
    }
    // Sets the key or replaces the one present. The manifest goes through the parser and the
    // writer here, so its layout may change, unlike a file copied below.
    manifest["key"] = *p.key;
    auto written = json::Write(manifest);
    if (!written) return written.error();
    if (base::Error err = p.zip->Add(entry, *written)) return err;
  } else {
    if (base::Error err = p.zip->Begin(entry)) return err;
    if (base::Error err = CopyExactly(fd->get(), st.st_size, *p.zip)) return err;
  }
  return ArchiveBound(p);
}

base::Error PackFolder(Packing& p, int dirfd, const std::string& prefix) {
  auto names = platform::ListNamesAt(dirfd);
  if (!names) return names.error();
  // Folders are walked depth first, with one descriptor held open per level. The first error ends
  // the whole packing, and a folder without files leaves no trace in the archive.
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::SysErr("stat " + prefix + name, errno);
    }
    const std::string entry = prefix + name;
    if (S_ISDIR(st.st_mode)) {
      // The test applies at every depth and to folders alone. Their contents are not looked at, so
      // a link inside them is no ground for refusal, while a link that itself bears one of these
      // names is refused below.
      if (name == "_metadata" || name == ".git") continue;
      platform::UniqueFd sub = OpenFolder(dirfd, name);
      // The name was a folder a moment ago; an open that fails now is reported like a special
      // file.
      if (!sub) return base::Error::New(std::string(kSpecialFile));
      if (base::Error err = PackFolder(p, sub.get(), entry + "/")) return err;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return base::Error::New(std::string(kSpecialFile));
    // The empty prefix marks the top folder. A "js/manifest.json" deeper down is copied like any
    // other file.
    if (base::Error err = AddFile(p, dirfd, name, entry, prefix.empty() && name == "manifest.json")) {
      return err;
    }
  }
  return {};
}

// The version is the one the client saw in the listing; comparing it with a fresh scan reveals an
// update made in between.
struct ExtensionChoice {
  std::string profile;
  std::string id;
  std::string version;
};
constexpr auto JsonFields(const ExtensionChoice*) {
  using C = ExtensionChoice;
  return json::Fields(json::Field("profile", &C::profile), json::Field("id", &C::id),
                      json::Field("version", &C::version));
}

struct ProfilesReply {
  std::vector<LocalBrowserProfile> profiles;
};
constexpr auto JsonFields(const ProfilesReply*) {
  return json::Fields(json::Field("profiles", &ProfilesReply::profiles));
}

}  // namespace

std::vector<LocalBrowserRoot> LocalBrowserRoots() {
  std::string config;
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, as if it were unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    config = std::string(home) + "/.config";
  } else {
    return {};
  }
  static constexpr std::pair<std::string_view, std::string_view> kRoots[] = {
      {"Microsoft Edge", "microsoft-edge"},
      {"Google Chrome", "google-chrome"},
      {"Brave", "BraveSoftware/Brave-Browser"},
      {"Chromium", "chromium"},
  };
  std::vector<LocalBrowserRoot> out;
  for (const auto& [name, folder] : kRoots) {
    // Clean removes the doubled slash that a HOME with a trailing slash would leave. The cleaned
    // path also enters ProfileID, so its spelling must stay stable. Roots are returned whether or
    // not they exist.
    out.push_back({std::string(name), paths::Clean(config + "/" + std::string(folder))});
  }
  return out;
}

bool ReadBrowserJSON(int dirfd, const std::string& name, json::Value& target) {
  return ReadJSONFile(dirfd, name, kBrowserJSONLimit, target);
}

ExtensionState ImportedExtensionState(std::optional<int64_t> state, const json::Value* raw) {
  // An absent state does not stand in the way, so empty reasons alone are enough for "enabled".
  const bool state_allows = !state || *state == 1;
  if (raw != nullptr && !raw->is_null()) {
    // The reasons decide first and the state can only veto: state 1 with [1] is disabled, state 0
    // with [] is disabled, no state with [] is enabled.
    if (raw->is_array()) return {raw->empty() && state_allows, true};
    // A number counts as reasons too: 0 means none, and 4 disables. A string or other type falls
    // through to the state alone, as null does.
    if (auto reasons = IntegerOf(raw)) return {*reasons == 0 && state_allows, true};
  }
  if (state) return {*state == 1, true};
  return {false, false};
}

std::vector<LocalBrowserProfile> ScanLocalBrowserProfiles(const std::vector<LocalBrowserRoot>& roots) {
  std::vector<LocalBrowserProfile> out;
  for (const LocalBrowserRoot& root : roots) {
    platform::UniqueFd root_fd = OpenFolder(-1, root.path);
    // A browser that is not installed has no root folder and is simply passed over.
    if (!root_fd) continue;
    auto entries = platform::ListNamesAt(root_fd.get());
    if (!entries) continue;
    // Starting from an empty object makes ReadProfile fall back to folder names when "Local State"
    // is missing or has another shape.
    json::Value names = json::Value::object();
    json::Value state;
    if (ReadBrowserJSON(root_fd.get(), "Local State", state)) {
      if (const json::Value* profile = Member(state, "profile")) {
        if (const json::Value* cache = Member(*profile, "info_cache"); cache && cache->is_object()) {
          names = *cache;
        }
      }
    }
    for (const std::string& folder : *entries) {
      if (!IsProfileFolderName(folder)) continue;
      if (auto p = ReadProfile(root_fd.get(), root, folder, names)) out.push_back(std::move(*p));
    }
  }
  return out;
}

base::Result<std::string> PackageLocalExtension(const LocalBrowserExtension& ext) {
  if (!ext.compatible || ext.root.empty() || ext.relative.empty()) {
    return base::Fail(std::string(kNotImportable));
  }
  platform::UniqueFd root_fd = OpenFolder(-1, ext.root);
  if (!root_fd) return base::Fail(std::string(kNotImportable));
  // The scan's descriptors are closed by now, so the path is resolved anew. The two flags forbid a
  // link in any element and any step out of the root, which O_NOFOLLOW would check for the last
  // element alone.
  auto version_fd = platform::OpenAt2(root_fd.get(), ext.relative, O_RDONLY | O_DIRECTORY, 0,
                                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (!version_fd) return base::Fail(std::string(kNotImportable));
  std::string archive;
  // The writer appends to archive, which is declared before it and therefore outlives it.
  auto writer = zip::Writer::ToMemory(&archive);
  if (!writer) return base::Fail(writer.error());
  Packing p;
  p.zip = writer->get();
  p.archive = &archive;
  if (!ext.key.empty()) p.key = &ext.key;
  if (base::Error err = PackFolder(p, version_fd->get(), "")) return base::Fail(std::move(err));
  // The archive is complete only after Close; on any earlier failure its partial contents are
  // dropped with the local string.
  if (base::Error err = (*writer)->Close()) return base::Fail(std::move(err));
  if (base::Error err = ArchiveBound(p)) return base::Fail(std::move(err));
  return archive;
}

void LocalBrowserExtensions(web::ResponseWriter& w, web::Request& r) {
  if (r.method != "POST") {
    // Every method other than POST gets the listing.
    return webjson::JSONReply(w, ProfilesReply{ScanLocalBrowserProfiles(LocalBrowserRoots())});
  }
  ExtensionChoice choice;
  // On a false result the reply has already been written, so nothing more may be sent.
  if (!webjson::ReadJSON(w, r, choice)) return;
  const LocalBrowserExtension* found = nullptr;
  // found points into this vector, so it must stay unchanged until the archive is built.
  std::vector<LocalBrowserProfile> profiles = ScanLocalBrowserProfiles(LocalBrowserRoots());
  for (const LocalBrowserProfile& p : profiles) {
    if (p.id != choice.profile) continue;
    for (const LocalBrowserExtension& e : p.extensions) {
      if (e.id == choice.id) found = &e;
    }
  }
  if (found == nullptr) return web::Error(w, kExtensionGone, 404);
  // Tested after the extension was found: a vanished one answers 404, one whose version differs
  // gets the message to refresh.
  if (found->version != choice.version) {
    return webjson::RequestError(w, base::Error::New(std::string(kExtensionUpdated)));
  }
  // The whole archive is built before the first header is set, so a failure can still be answered
  // with an error status, and the length is known.
  auto archive = PackageLocalExtension(*found);
  if (!archive) return webjson::RequestError(w, archive.error());
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Length", std::to_string(archive->size()));
  w.WriteHeader(200);
  (void)w.Write(*archive);
}

}  // namespace tolv::browser::browser
