// The checks of a guest plugin's desktop applications ("desktopApps"):
// the sources (an apt repository, or a .deb or release archive found by the
// plugin's own resolver), the command, the schemes and the extra packages.
#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::plugins {

namespace {

// CheckApp refuses these even when validScheme accepts them. The match is on the exact string.
constexpr std::string_view kReservedAppSchemes[] = {
    "http", "https", "file", "ftp", "mailto", "data", "javascript", "blob", "about", "chrome", "ws", "wss",
    "claude", "tailscale", "x-scheme-handler"};

base::Error AppFail(std::string text) { return base::Error::New(std::move(text)); }

// Compares whole strings, case included. checkDesktopApps uses it for ids and CheckApp for schemes
// taken earlier.
bool HasText(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Tests the ASCII ranges directly, so the locale has no effect and a byte of a UTF-8 multi-byte
// character fails, whether char is signed or not.
bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9+.-]{1,62}$
bool DebianPackage(std::string_view s) {
  // The length test comes first, so s[0] below exists. The limits are the pattern's first
  // character plus 1 to 62 more.
  if (s.size() < 2 || s.size() > 63) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return ok(c) || c == '+' || c == '.' || c == '-'; });
}

// ^[A-Za-z0-9][A-Za-z0-9._/-]{0,62}$
bool Suite(std::string_view s) {
  // The empty test must stand before s[0]. A slash passes here, as in "stable/updates";
  // CheckSource refuses it again for components.
  if (s.empty() || s.size() > 63 || !Alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return Alnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; });
}

// ^[0-9A-F]{40}$
bool Fingerprint(std::string_view s) {
  // Lower-case digits and spaces both fail, so a fingerprint written in groups of four must be
  // joined and upper-cased first.
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// 1 to 200 bytes with no NUL, CR or LF.
bool Argument(std::string_view s) { return !s.empty() && s.size() <= 200 && singleLine(s); }

// The first broken rule decides the message, and an empty error means the source is good. Each
// type also refuses the fields of the other types, so a source cannot mix a repository with a
// resolver.
base::Error CheckSource(const std::string& id, const AppSource& s) {
  const std::string p = "desktopApps " + id + ": ";
  if (s.type == "apt") {
    if (!validHTTPS(s.repository)) return AppFail(p + "source.repository must be an https address");
    if (!Suite(s.suite)) return AppFail(p + "source.suite is missing or not valid");
    if (s.components.empty() || s.components.size() > 4) {
      return AppFail(p + "source.components must list one to four components");
    }
    if (!validHTTPS(s.key)) return AppFail(p + "source.key must be an https address");
    if (!Fingerprint(s.fingerprint)) return AppFail(p + "source.fingerprint must be 40 uppercase hexadecimal digits");
    if (!DebianPackage(s.package)) return AppFail(p + "source.package is not a Debian package name");
    if (!s.resolve.empty() || !s.hosts.empty()) return AppFail(p + "resolve and hosts are for deb and archive sources");
    // Components share the suite's characters and length but may hold no slash: "main" passes,
    // "main/debug" does not.
    for (const auto& c : s.components) {
      if (!Suite(c) || c.find('/') != std::string::npos) {
        return AppFail(p + "source component " + base::Quote(c) + " is not valid");
      }
    }
    return {};
  }
  if (s.type == "deb" || s.type == "archive") {
    if (!s.repository.empty() || !s.suite.empty() || !s.components.empty() || !s.key.empty() ||
        !s.fingerprint.empty() || !s.package.empty()) {
      return AppFail(p + "repository fields are for apt sources");
    }
    // The empty test guards resolve[0]. That element is a file of the plugin, not a program name
    // to look up.
    if (s.resolve.empty() || !validFile(s.resolve[0], {".py", ".sh"})) {
      return AppFail(p + "source.resolve must start with a self-contained .py or .sh file inside the plugin");
    }
    // The count includes the script itself, which leaves at most seven arguments.
    if (s.resolve.size() > 8) return AppFail(p + "source.resolve has too many arguments");
    if (s.hosts.empty() || s.hosts.size() > 8) return AppFail(p + "source.hosts must list one to eight download hosts");
    // Starts at 1 because element 0 was checked as a file above.
    for (size_t i = 1; i < s.resolve.size(); ++i) {
      if (!Argument(s.resolve[i])) return AppFail(p + "source.resolve argument is not valid");
    }
    for (const auto& h : s.hosts) {
      if (!validHostName(h)) return AppFail(p + "source host " + base::Quote(h) + " must be a full host name");
    }
    return {};
  }
  // Reached for every other type, the empty string included.
  return AppFail(p + "source.type must be apt, deb or archive");
}

// A system program: under /usr/ or /opt/, no "/../", not ending in "/".
bool SystemProgram(std::string_view s) {
  // The slash that ends each prefix matters: "/usrx/app" fails. "/usr/../bin/sh" has a good prefix
  // but fails the "/../" search.
  return (s.starts_with("/usr/") || s.starts_with("/opt/")) && s.find("/../") == std::string_view::npos &&
         !s.ends_with("/") && s.size() <= 200 && singleLine(s);
}

// taken holds the schemes of the URI handlers and of the apps before this one, not this app's own.
// The id is checked first because every later message is built from it.
base::Error CheckApp(const std::vector<std::string>& taken, const DesktopApp& a) {
  if (!validID(a.id)) return AppFail("desktopApps: id " + base::Quote(a.id) + " is not valid");
  const std::string p = "desktopApps " + a.id + ": ";
  // Trimming only serves to find a blank title. The limit of 80 counts the bytes of the untrimmed
  // title, so accented letters use up more than one.
  if (base::TrimSpace(a.title).empty() || a.title.size() > 80) return AppFail(p + "title is missing or too long");
  if (!a.icon.empty() && !validFile(a.icon, {".png", ".svg"})) {
    return AppFail(p + "icon must be a PNG or SVG file inside the plugin");
  }
  // The empty test also makes command[0] below valid.
  if (a.command.empty() || a.command.size() > 16) return AppFail(p + "command is missing or too long");
  if (a.schemes.size() > 4) return AppFail(p + "at most four schemes");
  if (a.packages.size() > 40) return AppFail(p + "at most forty packages");
  if (auto err = CheckSource(a.id, a.source)) return err;
  const std::string& program = a.command[0];
  // CheckSource has passed, so the type is apt, deb or archive, and the else branch covers apt and
  // deb. An archive's program is a relative path; the others need an absolute one.
  if (a.source.type == "archive") {
    if (!validRelative(program)) return AppFail(p + "command must start with a program inside the release");
  } else if (!SystemProgram(program)) {
    return AppFail(p + "command must start with an absolute path under /usr or /opt");
  }
  for (size_t i = 1; i < a.command.size(); ++i) {
    if (!Argument(a.command[i])) return AppFail(p + "command argument is not valid");
  }
  for (size_t i = 0; i < a.schemes.size(); ++i) {
    const std::string& s = a.schemes[i];
    if (!validScheme(s) || std::find(std::begin(kReservedAppSchemes), std::end(kReservedAppSchemes), s) !=
                               std::end(kReservedAppSchemes)) {
      return AppFail(p + "scheme " + base::Quote(s) + " is not valid or is reserved");
    }
    // Searches only the entries before i. At i = 0 the range is empty, so nothing is found; for
    // "a", "b", "a" the search at i = 2 finds index 0 and the scheme counts as repeated.
    bool earlier = std::find(a.schemes.begin(), a.schemes.begin() + static_cast<std::ptrdiff_t>(i), s) !=
                   a.schemes.begin() + static_cast<std::ptrdiff_t>(i);
    if (earlier || HasText(taken, s)) return AppFail(p + "scheme " + base::Quote(s) + " is repeated");
  }
  for (const auto& pkg : a.packages) {
    if (!DebianPackage(pkg)) return AppFail(p + "package " + base::Quote(pkg) + " is not a Debian package name");
  }
  return {};
}

}  // namespace

bool validHTTPS(std::string_view s) {
  if (!s.starts_with("https://") || s.size() > 400) return false;
  std::string_view rest = s.substr(8);
  // Refusing these keeps out user names, queries, fragments, blanks and backslashes, so the text
  // up to the first slash is the host alone.
  if (rest.find_first_of(" \t\r\n?#@\\") != std::string_view::npos) return false;
  return validHostName(rest.substr(0, rest.find('/')));
}

base::Error checkDesktopApps(const Manifest& m, const std::vector<std::string>& uri_schemes) {
  const auto& apps = m.contribution().desktop_apps;
  if (apps.empty()) return {};
  if (m.kind != "guest") return AppFail("desktopApps are for guest plugins");
  if (apps.size() > 4) return AppFail("at most four desktopApps");
  constexpr std::array<int64_t, 3> kFloor{0, 2, 1};
  auto floor = m.engines ? engineFloor(m.engines->tolv) : std::nullopt;
  // Arrays compare element by element from the left: 0.2.0 is below the floor, 0.3.0 is not. A
  // manifest without engines, or one that yields no floor, fails as well.
  if (!floor || *floor < kFloor) return AppFail("desktopApps need engines.tolv of at least 0.2.1");
  // A copy, since it grows with each app while the caller's list must stay as it is.
  std::vector<std::string> taken = uri_schemes;
  std::vector<std::string> ids;
  for (const auto& a : apps) {
    if (HasText(ids, a.id)) return AppFail("desktopApps: id " + base::Quote(a.id) + " is repeated");
    if (auto err = CheckApp(taken, a)) return err;
    ids.push_back(a.id);
    // Added only after CheckApp has run; any earlier, the app's own schemes would be reported as
    // repeated.
    taken.insert(taken.end(), a.schemes.begin(), a.schemes.end());
  }
  return {};
}

}  // namespace tolv::tools::plugins
