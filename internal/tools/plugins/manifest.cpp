/*
 * Turns the bytes of plugin.json into a checked Manifest and answers whether such a plugin can run
 * on a given version and platform. LoadManifest reads the file and passes the bytes to
 * ParseManifest, which decodes them and runs CheckManifest. The checks stop at the first failure
 * and return it as an error; the older command-only form is rewritten on success, so later code
 * finds its server in the same place as for newer manifests. Versions are compared as arrays of
 * three numbers, both while a manifest is checked and when its availability is asked.
 */
#include "internal/tools/plugins/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/foundation/platform/fd.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/decode_impl.h"

namespace tolv::tools::plugins {

namespace {

using Floor = std::array<int64_t, 3>;

constexpr std::string_view kPermissions[] = {"files", "commands", "screen", "input", "network"};
constexpr std::string_view kSettingTypes[] = {"string", "secret", "boolean", "choice"};
// Names a plugin setting may not take as its env; CheckSetting compares them exactly.
constexpr std::string_view kAppEnvNames[] = {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "TZ"};
constexpr std::string_view kReservedSchemes[] = {"http", "https", "file", "ftp",   "mailto", "data",
                                                 "javascript", "blob", "about", "chrome", "ws", "wss"};
constexpr std::string_view kPlatforms[] = {"darwin", "linux", "windows"};

// The lowest engine version for each feature. Arrays compare from the left, number by number, so
// {0, 10, 0} is above {0, 2, 1}, which a comparison of the texts would get wrong.
constexpr Floor kSettingsFloor{0, 2, 0};
constexpr Floor kViewFloor{0, 2, 1};
constexpr Floor kDesktopAppsFloor{0, 2, 1};

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string FloorText(const Floor& f) {
  return std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]);
}

// An error made here tests true, which is why callers write "if (auto err = ...) return err"; a
// default {} means the check passed.
base::Error Fail(std::string text) { return base::Error::New(std::move(text)); }

// The env pattern ^[A-Z][A-Z0-9_]{0,63}$.
bool EnvName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsUpper(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsUpper(c) || IsDigit(c) || c == '_'; });
}

// ^(\*|\d{1,5})$
bool PortPattern(std::string_view s) {
  if (s == "*") return true;
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), IsDigit);
}

// A decimal number of at most 18 digits.
bool ReadNumber(std::string_view s, int64_t& out) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum cannot overflow. On
  // failure out may hold a part of the number: "12x" returns false and leaves 12.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Needs the complete list of server ids. The view's own id joins ids only after every test has
// passed; URI handlers and onView events are later looked up in that list.
base::Error CheckView(const View& v, const std::vector<std::string>& servers, std::vector<std::string>& ids,
                      const Floor& floor) {
  if (!validID(v.id) || Contains(ids, v.id)) return Fail("views: id " + base::Quote(v.id) + " is not valid or is repeated");
  const std::string& id = v.id;
  if (v.title.empty() || v.title.size() > 80) return Fail("views " + id + ": title is missing or too long");
  if (!validFile(v.entry, {".html"})) return Fail("views " + id + ": entry must be an HTML file inside the plugin");
  if (!v.icon.empty() && !validFile(v.icon, {".png", ".svg"})) {
    return Fail("views " + id + ": icon must be a PNG or SVG file inside the plugin");
  }
  // The server is optional for a view, but once named it must be declared.
  if (!v.server.empty() && !Contains(servers, v.server)) {
    return Fail("views " + id + ": server " + base::Quote(v.server) + " is not one of mcpServers");
  }
  if (!v.presentation.empty() && v.presentation != "page" && v.presentation != "floating") {
    return Fail("views " + id + ": presentation must be page or floating");
  }
  // Zero stands for unset, so a written 0 counts as absent. A width of 300 is refused with "page"
  // and also with no presentation at all.
  if ((v.width != 0 || v.height != 0) && v.presentation != "floating") {
    return Fail("views " + id + ": width and height are only for floating views");
  }
  if (v.width != 0 && (v.width < 220 || v.width > 720)) return Fail("views " + id + ": width must be between 220 and 720");
  if (v.height != 0 && (v.height < 100 || v.height > 720)) {
    return Fail("views " + id + ": height must be between 100 and 720");
  }
  // With ">=0.2.0" a view that sets presentation "page" is refused, as {0, 2, 0} is below {0, 2,
  // 1}. A view that sets none of the three fields passes with any floor.
  if ((!v.presentation.empty() || v.width != 0 || v.height != 0) && floor < kViewFloor) {
    return Fail("views " + id + ": presentation needs engines.tolv of at least " + FloorText(kViewFloor));
  }
  for (const auto& u : v.open_urls) {
    if (!validOpenURL(u)) {
      return Fail("views " + id + ": openUrls " + base::Quote(u) +
                  " must be https to a named host, or http to 127.0.0.1 or localhost, with a path that may end in *");
    }
  }
  ids.push_back(v.id);
  return {};
}

base::Error CheckURIHandler(const URIHandler& h, const std::vector<std::string>& servers,
                            const std::vector<std::string>& views, std::vector<std::string>& schemes) {
  // validScheme admits no capitals, so the exact comparison with the reserved list is enough:
  // "HTTP" already fails the first test.
  if (!validScheme(h.scheme) || OneOf(h.scheme, kReservedSchemes)) {
    return Fail("uriHandlers: scheme " + base::Quote(h.scheme) + " is not valid or is reserved");
  }
  if (Contains(schemes, h.scheme)) return Fail("uriHandlers: scheme " + base::Quote(h.scheme) + " is repeated");
  // Unlike a view, a handler must name a server: declared ids are never empty, so an empty name is
  // not found here.
  if (!Contains(servers, h.server)) {
    return Fail("uriHandlers " + h.scheme + ": server " + base::Quote(h.server) + " is not one of mcpServers");
  }
  if (h.tool.empty()) return Fail("uriHandlers " + h.scheme + ": tool is missing");
  if (!h.reveal.empty() && !Contains(views, h.reveal)) {
    return Fail("uriHandlers " + h.scheme + ": reveal " + base::Quote(h.reveal) + " is not one of views");
  }
  schemes.push_back(h.scheme);
  return {};
}

// Step 11: a manifest with "contributes".
base::Error CheckContributes(const Manifest& m) {
  // The caller must have made sure that contributes is set; CheckManifest calls this only then.
  const Contributes& c = *m.contributes;
  if (!m.command.empty()) return Fail("command belongs in contributes.mcpServers");
  // Stays empty both when engines is absent and when its text does not parse, so one test below
  // covers both. Later steps dereference it freely.
  std::optional<Floor> floor;
  if (m.engines) floor = engineFloor(m.engines->tolv);
  if (!floor) return Fail("engines.tolv must be >=X.Y.Z or ^X.Y.Z");
  if (m.kind != "host" && m.kind != "guest") return Fail("kind must be host or guest");
  if (m.kind == "guest" && !m.platforms.empty()) return Fail("platforms is for host plugins");

  std::vector<std::string> servers;
  for (const auto& s : c.mcp_servers) {
    if (!validID(s.id) || Contains(servers, s.id)) {
      return Fail("mcpServers: id " + base::Quote(s.id) + " is not valid or is repeated");
    }
    // The order matters: command[0] may be read only once the list is known not to be empty.
    if (s.command.empty() || s.command[0].empty()) return Fail("mcpServers " + s.id + ": command is missing");
    servers.push_back(s.id);
  }
  std::vector<std::string> views;
  for (const auto& v : c.views) {
    if (auto err = CheckView(v, servers, views, *floor)) return err;
  }
  std::vector<std::string> schemes;
  for (const auto& h : c.uri_handlers) {
    if (auto err = CheckURIHandler(h, servers, views, schemes)) return err;
  }
  if (auto err = checkDesktopApps(m, schemes)) return err;
  if (!c.settings.empty()) {
    // The floor is demanded only when settings are present; a manifest without them may name a
    // lower engine.
    if (*floor < kSettingsFloor) return Fail("settings need engines.tolv of at least " + FloorText(kSettingsFloor));
    if (c.settings.size() > 20) return Fail("at most twenty settings");
    for (size_t i = 0; i < c.settings.size(); ++i) {
      const Setting& s = c.settings[i];
      if (auto err = CheckSetting(s)) return err;
      // Compares with the earlier settings only, at most 190 pairs for twenty settings. A shared
      // id or a shared env is each enough to refuse.
      for (size_t j = 0; j < i; ++j) {
        if (c.settings[j].id == s.id || c.settings[j].env == s.env) {
          return Fail("settings " + s.id + ": id or env is repeated");
        }
      }
    }
  }
  for (const auto& ev : m.activation_events) {
    if (ev == "onStartupFinished") continue;
    // "onView:main" splits at the first colon into "onView" and "main", and "main" must be the id
    // of a declared view. An event without a colon, other than onStartupFinished, stays not ok.
    size_t colon = ev.find(':');
    bool ok = false;
    if (colon != std::string::npos) {
      std::string_view kind = std::string_view(ev).substr(0, colon);
      std::string_view rest = std::string_view(ev).substr(colon + 1);
      // schemes holds the uriHandlers schemes alone, since checkDesktopApps takes the list as
      // const; a scheme that only a desktop application declares does not satisfy onUri.
      ok = (kind == "onView" && Contains(views, rest)) || (kind == "onUri" && Contains(schemes, rest));
    }
    if (!ok) return Fail("unknown activation event " + base::Quote(ev));
  }
  return {};
}

Floor Max(const Floor& a, const Floor& b) { return a < b ? b : a; }

}  // namespace

// The reference points into this Manifest or to a shared empty record, so callers need no null
// test but must not keep it longer than the manifest.
const Contributes& Manifest::contribution() const {
  static const Contributes kNone;
  return contributes ? *contributes : kNone;
}

// An undeclared list and an empty one look the same here; CheckManifest tells them apart by
// looking at the optional itself.
const std::vector<std::string>& Manifest::permission_list() const {
  static const std::vector<std::string> kNone;
  return permissions ? *permissions : kNone;
}

// ---- Shared checks ------------------------------------------------------------------

bool validID(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  // A hyphen is accepted only right after a letter or digit, and it ends the group. So "-a" fails
  // at its first character and "a--b" at the second hyphen.
  bool group = false;  // inside a group of letters and digits
  for (char c : s) {
    if (IsLower(c) || IsDigit(c)) {
      group = true;
    } else if (c == '-' && group) {
      group = false;
    } else {
      return false;
    }
  }
  // False after a closing hyphen, which is what refuses "kit-".
  return group;
}

// The length 3 must be given: built from the bare literal, the view would end at the leading NUL,
// the set would be empty and every text would pass.
bool singleLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

bool validScheme(std::string_view s) {
  if (s.empty() || s.size() > 40 || !IsLower(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '+' || c == '.' || c == '-'; });
}

// Takes one label per round. "example.com" gives two and passes; "localhost" gives one and fails;
// "a..b" and "example.com." fail on an empty label.
bool validHostName(std::string_view s) {
  int labels = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsLower(c) || IsDigit(c) || c == '-'; })) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

bool validRelative(std::string_view p) {
  if (p.empty() || p.size() > 200 || p.front() == '/') return false;
  // The length 4 keeps the NUL and the characters after it in the set; without it only the
  // backslash would be looked for.
  if (p.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) return false;
  if (p == ".") return true;  // its own clean form
  // Looks at each element between slashes. An empty one covers "a//b" and "pages/", while "." and
  // ".." are refused wherever they stand in a longer path.
  std::string_view rest = p;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool validFile(std::string_view p, std::initializer_list<std::string_view> exts) {
  if (!validRelative(p)) return false;
  // The extension is taken from the last element only, so a dot in a folder name does not count:
  // "a.html/readme" has none. "pages/Index.HTML" gives ".html", so exts must hold lower-case
  // entries with their dot.
  std::string_view last = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::AsciiLower(last.substr(dot));
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

bool validOpenURL(std::string_view pattern) {
  // Refused before the split, as these would blur where the host and path end: text before an "@"
  // would be user information, with the real host after it.
  if (pattern.find_first_of(" \t\r\n?#@\\") != std::string_view::npos) return false;
  size_t sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  // The port is checked and cut off first, so that "localhost:8080" and "localhost:*" are compared
  // as plain "localhost".
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!PortPattern(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (scheme == "http") {
    if (host != "127.0.0.1" && host != "localhost") return false;
  } else if (scheme == "https") {
    if (!validHostName(host)) return false;
  } else {
    return false;
  }
  size_t star = path.find('*');
  return star == std::string_view::npos || star == path.size() - 1;
}

std::optional<Floor> engineFloor(std::string_view c) {
  if (c.starts_with(">=")) {
    c.remove_prefix(2);
  } else if (c.starts_with("^")) {
    c.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  Floor f{};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? c.find('.') : c.size();
    if (dot == std::string_view::npos || !ReadNumber(c.substr(0, dot), f[i])) return std::nullopt;
    c.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return f;
}

bool engineSatisfied(std::string_view constraint, std::string_view version) {
  auto floor = engineFloor(constraint);
  if (!floor) return false;
  // front() is valid here, because a constraint that gave a floor cannot be empty.
  const bool caret = constraint.front() == '^';
  Floor v{};
  // Cuts off a suffix, so "0.3.0-rc1" is compared as 0.3.0.
  version = version.substr(0, version.find('-'));
  // The version is read more loosely than the constraint: missing parts stay 0, so "1.2" counts as
  // 1.2.0.
  for (int i = 0; i < 3 && !version.empty(); ++i) {
    size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    // Set back to 0 because a failed ReadNumber may leave the leading digits in v[i].
    if (!ReadNumber(version.substr(0, dot), v[i])) v[i] = 0;
    version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
  }
  if (v < *floor) return false;
  if (!caret) return true;
  // For a caret, the parts up to and including the first non-zero one of the floor must be equal.
  // ^1.2.0 admits 1.9.0 but not 2.0.0; ^0.2.1 admits 0.2.5 but not 0.3.0; ^0.0.3 admits 0.0.3
  // alone.
  for (int i = 0; i < 3; ++i) {
    if (v[i] != (*floor)[i]) return false;
    if ((*floor)[i] != 0) break;
  }
  return true;
}

// ---- The manifest ---------------------------------------------------------------------

Floor requiredEngineFloor(const Manifest& m) {
  // All zeros means that no feature asks for a version; each feature found can only raise it.
  Floor f{};
  if (!m.contributes) return f;
  const Contributes& c = *m.contributes;
  if (!c.settings.empty()) f = Max(f, kSettingsFloor);
  for (const auto& v : c.views) {
    // The same condition as the floor test in CheckView; the two must change together.
    if (!v.presentation.empty() || v.width != 0 || v.height != 0) f = Max(f, kViewFloor);
  }
  if (!c.desktop_apps.empty()) f = Max(f, kDesktopAppsFloor);
  return f;
}

bool Manifest::EngineSatisfied(std::string_view version) const {
  // An empty version skips both the constraint and the feature floor.
  if (version.empty()) return true;
  if (engines && !engineSatisfied(engines->tolv, version)) return false;
  // The features may ask for more than engines.tolv does: with desktop applications, version 0.2.0
  // meets ">=0.2.0" but not the ">=0.2.1" built here.
  Floor floor = requiredEngineFloor(*this);
  if (floor != Floor{}) return engineSatisfied(">=" + FloorText(floor), version);
  return true;
}

// The first reason found is the one returned, so a guest plugin that also needs a newer engine
// reports "engine". An empty text means it can run, which is what HostViewManifest tests for.
std::string Manifest::Unavailable(std::string_view version, bool guest_plugins_run) const {
  if (!EngineSatisfied(version)) return "engine";
  if (kind == "guest" && !guest_plugins_run) return "guest";
  // CheckContributes accepts several servers, so such a manifest loads without error and is held
  // back only here.
  if (contribution().mcp_servers.size() > 1) return "servers";
  return {};
}

bool Manifest::Supported(const Platform& p) const { return platforms.empty() || Contains(platforms, p.os); }

std::vector<std::string> Manifest::Schemes() const {
  std::vector<std::string> out;
  for (const auto& h : contribution().uri_handlers) out.push_back(h.scheme);
  return out;
}

std::vector<std::string> Manifest::AppSchemes() const {
  std::vector<std::string> out;
  for (const auto& a : contribution().desktop_apps) out.insert(out.end(), a.schemes.begin(), a.schemes.end());
  return out;
}

// Works for the older command-only form too, as CheckManifest has copied its command into the
// first server.
std::vector<std::string> Manifest::ServerCommand() const {
  const auto& servers = contribution().mcp_servers;
  return servers.empty() ? std::vector<std::string>{} : servers.front().command;
}

// Judges one setting by itself; CheckContributes compares settings with each other.
base::Error CheckSetting(const Setting& s) {
  if (!validID(s.id)) return Fail("settings: id " + base::Quote(s.id) + " is not valid");
  const std::string& id = s.id;
  if (s.title.empty() || s.title.size() > 80) return Fail("settings " + id + ": title is missing or too long");
  if (s.description.size() > 500) return Fail("settings " + id + ": description is too long");
  if (!OneOf(s.type, kSettingTypes)) return Fail("settings " + id + ": type must be string, secret, boolean or choice");
  // EnvName comes first and admits capitals only, so the exact list comparison needs no case
  // folding. Variables beginning with LD_ or DYLD_ steer the dynamic loader on Linux and macOS.
  if (!EnvName(s.env) || OneOf(s.env, kAppEnvNames) || s.env.starts_with("LD_") || s.env.starts_with("DYLD_")) {
    return Fail("settings " + id + ": env " + base::Quote(s.env) +
                " must be uppercase letters, digits and underscores, and not one the application sets");
  }
  if (s.default_value.size() > 8192 || !singleLine(s.default_value)) {
    return Fail("settings " + id + ": default is too long or has a line break");
  }
  // An empty default means none was given, so the tests by type below skip it: a boolean or a
  // choice may leave it out, and a secret must.
  if (s.type == "secret" && !s.default_value.empty()) return Fail("settings " + id + ": a secret has no default");
  if (s.type == "boolean" && !s.default_value.empty() && s.default_value != "true" && s.default_value != "false") {
    return Fail("settings " + id + ": the default of a boolean is true or false");
  }
  if (s.type != "choice" && !s.choices.empty()) return Fail("settings " + id + ": choices are for type choice");
  if (s.type == "choice" && (s.choices.empty() || s.choices.size() > 20)) {
    return Fail("settings " + id + ": a choice needs one to twenty choices");
  }
  if (s.type == "choice" && !s.default_value.empty() && !Contains(s.choices, s.default_value)) {
    return Fail("settings " + id + ": default is not one of choices");
  }
  // Searches only the choices before i; find returns the end of that range when there is no match,
  // so any other result is a repeat. For i = 0 the range is empty.
  for (size_t i = 0; i < s.choices.size(); ++i) {
    const std::string& c = s.choices[i];
    if (c.empty() || c.size() > 80 || !singleLine(c) ||
        std::find(s.choices.begin(), s.choices.begin() + static_cast<std::ptrdiff_t>(i), c) !=
            s.choices.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail("settings " + id + ": choice " + base::Quote(c) + " is empty, too long or repeated");
    }
  }
  return {};
}

// Takes the manifest by reference because the older form is changed in place, and only after all
// its tests have passed.
base::Error CheckManifest(Manifest& m) {
  if (!validID(m.name)) return Fail("name must be lowercase letters, digits and hyphens");
  if (m.version.empty()) return Fail("version is missing");
  // Trimmed first, so a description of blanks counts as missing.
  if (base::TrimSpace(m.description).empty()) return Fail("description is missing");
  // Must come before the loop below, which dereferences permissions.
  if (!m.permissions) return Fail("permissions must be declared, as an empty list if there are none");
  if (m.display_name.size() > 80) return Fail("displayName is too long");
  for (const auto& p : *m.permissions) {
    if (!OneOf(p, kPermissions)) return Fail("unknown permission " + base::Quote(p));
  }
  if (m.categories.size() > 3) return Fail("at most three categories");
  for (size_t i = 0; i < m.categories.size(); ++i) {
    const std::string& c = m.categories[i];
    if (!validID(c) || std::find(m.categories.begin(), m.categories.begin() + static_cast<std::ptrdiff_t>(i), c) !=
                           m.categories.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail("category " + base::Quote(c) + " must be lowercase letters, digits and hyphens, and named once");
    }
  }
  if (!m.icon.empty() && !validFile(m.icon, {".png", ".svg"})) {
    return Fail("icon must be a PNG or SVG file inside the plugin");
  }
  for (const auto& p : m.platforms) {
    if (!OneOf(p, kPlatforms)) return Fail("unknown platform " + base::Quote(p));
  }
  if (m.contributes) return CheckContributes(m);

  // The older command-only form.
  if (m.command.empty() || m.command[0].empty()) return Fail("command is missing");
  // An empty kind is allowed in the older form and becomes "host"; "guest" is refused, since it
  // needs contributes.
  if (!m.kind.empty() && m.kind != "host") return Fail("kind " + base::Quote(m.kind) + " needs contributes");
  if (m.engines || !m.activation_events.empty()) return Fail("engines and activationEvents need contributes");
  // A plugin "notes" gets one server with the id "notes" and the same command. command itself
  // stays filled, so a second CheckManifest on the result would fail in CheckContributes.
  m.kind = "host";
  m.contributes = Contributes{};
  m.contributes->mcp_servers.push_back({m.name, m.command});
  return {};
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  // Puts the file name before the message and keeps the original error attached as the cause.
  auto prefixed = [](const base::Error& cause) { return base::WithCause("plugin.json: " + cause.message(), cause); };
  Manifest m;
  json::DecodeOptions o;
  o.first_value_only = true;
  if (auto err = json::DecodeStrict(bytes, m, o)) return base::Fail(prefixed(err));
  if (auto err = CheckManifest(m)) return base::Fail(prefixed(err));
  return m;
}

base::Result<Manifest> LoadManifest(const std::string& dir) {
  const std::string path = dir + "/plugin.json";
  // Not blocking: a pipe named plugin.json must not hold up a listing.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // errno is read straight after the failed open, before another call can change it.
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the type belongs to the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  // A read-only open succeeds on a directory, so folders are turned away here with EISDIR; pipes
  // and other special files get EINVAL.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathErr("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  auto bytes = platform::ReadFull(fd.get(), -1, path);
  if (!bytes) return base::Fail(bytes.error());
  return ParseManifest(*bytes);
}

}  // namespace tolv::tools::plugins
