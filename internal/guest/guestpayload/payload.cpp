#include "internal/guest/guestpayload/payload.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <utility>

#include "internal/foundation/crypto/crypto.h"
#include "internal/service/diagnostics/export.h"
#include "internal/guest/guestpayload/settings.h"
#include "internal/guest/guestpayload/writer.h"

namespace tolv::guest::guestpayload {

namespace files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}
namespace frames {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}
namespace toollib {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

constexpr std::string_view kServiceLogPath = "/usr/local/libexec/service-log";

struct ScriptName {
  std::string_view name;
  std::string_view frame;
};

constexpr std::array<ScriptName, 4> kScripts = {{
    {"claude-desktop-provision", "claude-desktop-provision.sh"},
    {"desktop-app-support", "desktop-app-support.sh"},
    {"phone-desktop-provision", "phone-desktop-provision.sh"},
    {"browser-services", "browser-services.sh"},
}};

std::optional<std::string_view> Embedded(
    std::span<const std::pair<std::string_view, std::string_view>> files, std::string_view name) {
  for (const auto& [path, bytes] : files) {
    if (path == name) return bytes;
  }
  return std::nullopt;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

base::Result<std::string> SkippedWhenUnchanged(const std::string& text,
                                               const std::vector<std::string>& targets,
                                               std::string_view stamp,
                                               std::string_view also_when);

// A frame is shell text with directive lines (leading "@") that the writer
// expands:
//   @include FRAME            the lines of another frame
//   @dir DIR                  a folder, mode 0755
//   @file PATH MARKER [MODE]  the program of PATH from a quoted here-document
//   @via PATH TEMP MARKER [MODE]
//                             the same through a temporary name moved over PATH
//   @lines PATH [MODE]        the file of PATH as printed lines
//   @again PATH MARKER [MODE] PATH once more (only kWrittenTwice)
//   @toollib                  the tool library, all five pieces
//   @unchanged FRAME STAMP    the lines of FRAME, skipped while STAMP shows
//                             they ran to the end for the same text and
//                             work user and their files are all there
base::Error Expand(ScriptWriter& w, std::string_view frame_name, int depth,
                   std::vector<std::string>& targets) {
  if (depth > 4) return base::Error::New("frames include each other: " + std::string(frame_name));
  std::optional<std::string_view> frame = Embedded(frames::EmbeddedFiles(), frame_name);
  if (!frame) return base::Error::New("no frame " + std::string(frame_name));
  std::string_view text = *frame;
  std::string shell;
  auto flush = [&] {
    if (!shell.empty()) w.Shell(shell);
    shell.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("@")) {
      shell.append(line);
      shell.push_back('\n');
      continue;
    }
    flush();
    const std::vector<std::string_view> words = Words(line);
    const std::string_view verb = words[0];
    auto program = [&](std::string_view path) -> base::Result<std::string_view> {
      std::optional<std::string_view> bytes = Program(path);
      if (!bytes) return base::Fail("no guest program " + std::string(path));
      return *bytes;
    };
    auto mode_at = [&](size_t i) -> std::optional<std::string_view> {
      if (words.size() > i) return words[i];
      return std::nullopt;
    };
    base::Error err;
    if (verb == "@file" || verb == "@via" || verb == "@lines") targets.emplace_back(words.at(1));
    if (verb == "@include" && words.size() == 2) {
      err = Expand(w, std::string(words[1]) + ".sh", depth + 1, targets);
    } else if (verb == "@dir" && words.size() == 2) {
      err = w.Dir(words[1]);
    } else if (verb == "@file" && (words.size() == 3 || words.size() == 4)) {
      auto bytes = program(words[1]);
      err = bytes ? w.File(words[1], words[2], *bytes, mode_at(3)) : bytes.error();
    } else if (verb == "@again" && (words.size() == 3 || words.size() == 4)) {
      auto bytes = program(words[1]);
      err = bytes ? w.FileAgain(words[1], words[2], *bytes, mode_at(3)) : bytes.error();
    } else if (verb == "@unchanged" && words.size() == 3) {
      ScriptWriter inner;
      std::vector<std::string> written;
      err = Expand(inner, std::string(words[1]) + ".sh", depth + 1, written);
      if (!err) {
        auto text = SkippedWhenUnchanged(inner.text(), written, words[2], {});
        if (text) {
          w.Shell(*text);
        } else {
          err = text.error();
        }
      }
      targets.insert(targets.end(), written.begin(), written.end());
    } else if (verb == "@toollib" && words.size() == 1) {
      w.Shell(ToolLibrary());
    } else if (verb == "@via" && (words.size() == 4 || words.size() == 5)) {
      auto bytes = program(words[1]);
      err = bytes ? w.FileVia(words[1], words[2], words[3], *bytes, mode_at(4)) : bytes.error();
    } else if (verb == "@lines" && (words.size() == 2 || words.size() == 3)) {
      auto bytes = program(words[1]);
      err = bytes ? w.Lines(words[1], *bytes, mode_at(2)) : bytes.error();
    } else {
      err = base::Error::New("frame " + std::string(frame_name) + ": bad directive: " +
                             std::string(line));
    }
    if (err) return err;
  }
  flush();
  return {};
}

const std::string& Built(std::string_view name) {
  // A payload that cannot be assembled is a build fault the tests catch;
  // the script then fails at once instead of installing part of it.
  static const std::array<std::string, kScripts.size()> scripts = [] {
    std::array<std::string, kScripts.size()> out;
    for (size_t i = 0; i < kScripts.size(); ++i) {
      auto text = Assemble(kScripts[i].name);
      out[i] = text ? std::move(*text)
                    : "echo 'guest payload unavailable' >&2\nexit 1\n";
    }
    return out;
  }();
  for (size_t i = 0; i < kScripts.size(); ++i) {
    if (kScripts[i].name == name) return scripts[i];
  }
  static const std::string none;
  return none;
}

}  // namespace

const std::string& ClaudeDesktopProvisionScript() { return Built("claude-desktop-provision"); }
const std::string& DesktopAppSupportScript() { return Built("desktop-app-support"); }
const std::string& PhoneDesktopProvisionScript() { return Built("phone-desktop-provision"); }
const std::string& BrowserServices() { return Built("browser-services"); }

namespace {

// The library's pieces in the order of their file names.
std::vector<std::string_view> ToolPieces() {
  std::vector<std::string_view> pieces;
  for (const auto& [name, bytes] : toollib::EmbeddedFiles()) pieces.push_back(bytes);
  return pieces;
}

constexpr std::string_view kToolLibraryName = "tool-library";

}  // namespace

const std::string& ToolLibrary() {
  static const std::string text = [] {
    std::string out;
    for (std::string_view piece : ToolPieces()) out.append(piece);
    return out;
  }();
  return text;
}

const std::string& PinnedReleaseList() {
  static const std::string text(ToolPieces().front());
  return text;
}

const std::string& ToolFunctions() {
  static const std::string text = ToolLibrary().substr(PinnedReleaseList().size());
  return text;
}

const std::string* ScriptByName(std::string_view name) {
  if (name == kToolLibraryName) return &ToolLibrary();
  for (const ScriptName& s : kScripts) {
    if (s.name == name) return &Built(name);
  }
  return nullptr;
}

std::vector<std::string_view> ScriptNames() {
  std::vector<std::string_view> names;
  for (const ScriptName& s : kScripts) names.push_back(s.name);
  return names;
}

namespace {

// The programs as written: embedded text with the settings filled in.
const std::map<std::string, std::string, std::less<>>& Programs() {
  static const std::map<std::string, std::string, std::less<>> programs = [] {
    std::map<std::string, std::string, std::less<>> out;
    const std::string python_settings = "GUEST_SETTINGS = " + SettingsJson() + "\n";
    const std::string node_settings = "const SETTINGS = " + SettingsJson() + ";\n";
    for (const auto& [path, bytes] : files::EmbeddedFiles()) {
      std::string text(bytes);
      if (size_t at = text.find(kPythonSettingsLine); at != std::string::npos) {
        text.replace(at, kPythonSettingsLine.size(), python_settings);
      }
      if (size_t at = text.find(kNodeSettingsLine); at != std::string::npos) {
        text.replace(at, kNodeSettingsLine.size(), node_settings);
      }
      out.emplace("/" + std::string(path), std::move(text));
    }
    // The log runner is the diagnostics package's program.
    out.emplace(std::string(kServiceLogPath), service::diagnostics::GuestRunner());
    return out;
  }();
  return programs;
}

}  // namespace

std::optional<std::string_view> Program(std::string_view guest_path) {
  const auto& programs = Programs();
  auto it = programs.find(guest_path);
  if (it == programs.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> ContentWrittenAt(std::string_view written_path) {
  // The temporary names of the files that must never be seen half written.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kTemporary = {{
      {"/etc/systemd/system/.desktop-session.tmp", "/etc/systemd/system/desktop-session.service"},
      {"/usr/local/bin/.xdg-open.new", "/usr/local/bin/xdg-open"},
  }};
  for (const auto& [temp, path] : kTemporary) {
    if (temp == written_path) return Program(path);
  }
  return Program(written_path);
}

std::vector<std::string> ProgramPaths() {
  std::vector<std::string> paths;
  for (const auto& [path, text] : Programs()) paths.push_back(path);
  return paths;
}

namespace {

constexpr std::string_view kStrict = "set -euo pipefail\n";
constexpr std::string_view kDesktopDownloads = "/etc/workbench/desktop-downloads.json";
constexpr std::string_view kBrowserControl = "/etc/workbench/browser-control.json";

constexpr std::string_view kAsRoot = "TOLV_PROVISION_AS_ROOT";

// The Claude Desktop provisioning runs before every start, within the
// start's short bound, and the phone desktop view's files are written by
// every environment start: on a slow guest writing every file each time
// does not fit. Such a body runs only when the text or the work user
// changed since the last run that finished (the stamp holds the digest of
// the text and the user), when one of its files is missing or replaced by
// a link, or when ALSO_WHEN (a shell condition, may be empty) holds. The
// check uses shell built-ins only. When it runs, the body runs in one root
// shell, where a plain sudo is the command itself (each sudo costs a
// noticeable part of a second on a slow guest); sudo with options, such as
// running a command as the work user, stays sudo. The text is a section
// for a script under set -euo pipefail.
base::Result<std::string> SkippedWhenUnchanged(const std::string& text,
                                               const std::vector<std::string>& targets,
                                               std::string_view stamp_path,
                                               std::string_view also_when) {
  std::string body = text.starts_with(kStrict) ? text.substr(kStrict.size()) : text;
  if (body.starts_with(std::string(kAsRoot) + "\n") ||
      body.find("\n" + std::string(kAsRoot) + "\n") != std::string::npos) {
    return base::Fail("the provisioning holds the line " + std::string(kAsRoot));
  }
  if (targets.empty()) return base::Fail("a stamped provisioning writes no file");
  const std::string stamp(stamp_path);
  std::string out;
  out += "tolv_provision_want='" + crypto::Sha256Hex(body) + "'\" ${USER:-}\"\n";
  out += "tolv_provision_have=\n";
  out += "if [ -r " + stamp + " ]; then\n";
  out += "  IFS= read -r tolv_provision_have <" + stamp + " || true\n";
  out += "fi\n";
  out += "if [ \"$tolv_provision_have\" != \"$tolv_provision_want\" ] ||\n  ! {";
  for (size_t i = 0; i < targets.size(); ++i) {
    out += i == 0 ? " " : " &&\n    ";
    out += "[ -f " + targets[i] + " ] && [ ! -L " + targets[i] + " ]";
  }
  out += "; }";
  if (!also_when.empty()) out += " ||\n  " + std::string(also_when);
  out += "; then\n";
  out += "sudo /bin/bash -se <<'" + std::string(kAsRoot) + "'\n";
  out += kStrict;
  out += "sudo() { case \"${1-}\" in -*) command sudo \"$@\" ;; *) \"$@\" ;; esac; }\n";
  out += body;
  if (!out.ends_with('\n')) out += '\n';
  out += std::string(kAsRoot) + "\n";
  out += "printf '%s\\n' \"$tolv_provision_want\" | sudo install -D -m 0644 /dev/stdin " + stamp +
         "\n";
  out += "fi\n";
  return out;
}

}  // namespace

base::Result<std::string> WhenChanged(const std::string& text,
                                      const std::vector<std::string>& targets,
                                      std::string_view stamp, std::string_view also_when) {
  return SkippedWhenUnchanged(text, targets, stamp, also_when);
}

std::string DownloadSettingsStale() {
  return "{ [ -e " + std::string(kBrowserControl) + " ] && ! [ " + std::string(kDesktopDownloads) +
         " -nt " + std::string(kBrowserControl) + " ]; }";
}

base::Result<std::string> Assemble(std::string_view name) {
  if (name == kToolLibraryName) return ToolLibrary();
  for (const ScriptName& s : kScripts) {
    if (s.name != name) continue;
    ScriptWriter w;
    std::vector<std::string> targets;
    if (base::Error err = Expand(w, s.frame, 0, targets)) return base::Fail(err);
    if (name == "claude-desktop-provision") {
      // Download settings older than their source are derived again.
      auto text = SkippedWhenUnchanged(w.text(), targets, kProvisionStamp, DownloadSettingsStale());
      if (!text) return text;
      return std::string(kStrict) + *text;
    }
    return w.text();
  }
  return base::Fail("unknown guest script " + std::string(name));
}

}  // namespace tolv::guest::guestpayload
