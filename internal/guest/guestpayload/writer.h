// The one writer of guest provisioning scripts, and the check every
// assembled script passes.
//
// A provisioning script installs guest programs as root: each program is
// written by a privileged tee from a here-document whose end marker is
// quoted, so that nothing inside is expanded, and is then given its mode.
// Short files (sudo rules, desktop entries) are printed line by line. The
// writer is the only place that spells these forms, so that every script
// uses the same ones and the profile rewriting (guestprofile::Linux) finds
// them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::guest::guestpayload {

// The one guest path a script may write twice: the download publisher is
// written with the desktop programs and again beside its sudo rule.
inline constexpr std::string_view kWrittenTwice = "/usr/local/libexec/save-download";

class ScriptWriter {
 public:
  // Plain shell text, written as it is; a line break is added when missing.
  void Shell(std::string_view text);
  // sudo install -d -m 0755 DIR
  base::Error Dir(std::string_view dir);
  // sudo tee PATH >/dev/null <<'MARKER' ... MARKER, then sudo chmod MODE
  // PATH when a mode is given. The content must not hold the marker as a
  // line of its own.
  base::Error File(std::string_view path, std::string_view marker, std::string_view content,
                   std::optional<std::string_view> mode = std::nullopt);
  // The same, written to TEMP and then moved over PATH, so that PATH is
  // never seen half written.
  base::Error FileVia(std::string_view path, std::string_view temp, std::string_view marker,
                      std::string_view content, std::optional<std::string_view> mode);
  // The same as File for a path this script wrote before with another
  // marker: only kWrittenTwice may be written again.
  base::Error FileAgain(std::string_view path, std::string_view marker, std::string_view content,
                        std::optional<std::string_view> mode);
  // printf '%s\n' 'line'... | sudo tee PATH >/dev/null, then the mode. The
  // content is one or more lines, each ending with a line break.
  base::Error Lines(std::string_view path, std::string_view content,
                    std::optional<std::string_view> mode);

  const std::string& text() const { return text_; }

 private:
  base::Error Claim(std::string_view path);
  void Mode(std::string_view path, std::optional<std::string_view> mode);

  std::string text_;
  std::set<std::string, std::less<>> written_;
  bool again_ = false;
};

// What a guest path holds as the scripts write it; nullopt for a path no
// script writes.
using ProgramLookup = std::function<std::optional<std::string>(std::string_view)>;

// Checks an assembled script: every here-document's end marker is quoted;
// every privileged tee is followed by a here-document (or fed by printed
// lines) whose content is exactly what the lookup gives for its path, so a
// marker that also appears inside the content (which would cut it short)
// is caught; and no path is written twice (kWrittenTwice at most twice).
base::Error CheckScript(std::string_view script, const ProgramLookup& lookup);

// Checks that every tolv_ shell function the script runs as a command is
// defined in the script itself (a script that runs a library function must
// carry the library); the error names the first function missing.
// Here-document contents are data and are not looked at.
base::Error CheckToolCalls(std::string_view script);

// The lines of a printed-lines block (printf '%s\n' ... | sudo tee),
// unquoted; nullopt when the text is not in that form.
std::optional<std::string> UnquotePrintedLines(std::string_view words);

}  // namespace tolv::guest::guestpayload
