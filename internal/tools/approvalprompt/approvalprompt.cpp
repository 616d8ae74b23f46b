#include "internal/tools/approvalprompt/approvalprompt.h"

#include <stdlib.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::approvalprompt {
namespace {

// $1 is the dialog program and $2 its kind. The dialog's own output is
// dropped so that only the answer line reaches the caller.
constexpr const char* kAskScript = R"(case "$2" in
zenity) "$1" --question --default-cancel --no-markup --title="$ASK_TITLE" --text="$ASK_TEXT" >/dev/null ;;
kdialog) "$1" --title "$ASK_TITLE" --warningyesno "$ASK_TEXT" >/dev/null ;;
*) exit 2 ;;
esac
s=$?
if [ "$s" -eq 0 ]; then echo Yes; elif [ "$s" -eq 1 ]; then echo No; else exit "$s"; fi
)";

}  // namespace

Prompter SystemPrompter() {
  return Prompter{
      .look_path =
          [](std::string_view name) {
            auto found = proc::LookPath(name);
            return found ? *found : std::string();
          },
      .lookup_env =
          [](std::string_view name) {
            const char* v = getenv(std::string(name).c_str());
            return std::string(v ? v : "");
          },
  };
}

Answer AskScope(const base::Context& ctx, std::string_view title, std::string_view text) {
  return AskScopeWith(SystemPrompter(), ctx, title, text);
}

Answer AskScopeWith(const Prompter& prompter, const base::Context& ctx, std::string_view title,
                    std::string_view text) {
  if (prompter.lookup_env("DISPLAY").empty() && prompter.lookup_env("WAYLAND_DISPLAY").empty()) {
    return {};
  }
  std::string program;
  std::string kind;
  for (const char* candidate : {"zenity", "kdialog"}) {
    program = prompter.look_path(candidate);
    if (!program.empty()) {
      kind = candidate;
      break;
    }
  }
  if (program.empty()) return {};

  proc::Command cmd{
      .name = "/bin/sh",
      .args = {"-c", kAskScript, "ask", program, kind},
      .env = {"ASK_TITLE=" + std::string(title), "ASK_TEXT=" + std::string(text)},
  };
  auto out = proc::Run(ctx, std::move(cmd), 4096);
  if (ctx.done()) return {Scope::Deny, true};
  if (!out) return {};
  std::string_view answer = base::TrimSpace(out->out);
  if (answer == "Yes") return {Scope::Once, true};
  if (answer == "No") return {Scope::Deny, true};
  return {};
}

}  // namespace tolv::tools::approvalprompt
