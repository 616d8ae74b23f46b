// The Yes/No approval question on the user's desktop, and the approval scope.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"

namespace tolv::tools::approvalprompt {

// How far an approval reaches.
enum class Scope { Deny = 0, Once = 1, Always = 2 };

struct Answer {
  Scope scope = Scope::Deny;
  bool answered = false;
};

// How the question finds its dialog program and reads this process's
// environment; replaceable for tests.
struct Prompter {
  // The path of a program, or empty when there is none.
  std::function<std::string(std::string_view name)> look_path;
  // A variable of this process's environment, or empty when unset.
  std::function<std::string(std::string_view name)> lookup_env;
};

// Looks programs up in PATH and reads the real environment.
Prompter SystemPrompter();

// Shows a warning question with Yes and No, No being the default, and waits
// for the answer or for ctx to end. Yes gives Once and answered; No, or ctx
// ending (the dialog is then closed), gives Deny and answered; anything else
// (no desktop, no dialog program, a dialog that failed or was dismissed
// otherwise) gives Deny and not answered. It never fails.
//
// The dialog is zenity, else kdialog, and only when a desktop session is
// there (DISPLAY or WAYLAND_DISPLAY). The title and text reach the dialog's
// small shell wrapper through its environment (ASK_TITLE, ASK_TEXT), never
// through our command line. zenity reports a window closed by its frame as
// No; such a close therefore counts as answered.
Answer AskScope(const base::Context& ctx, std::string_view title, std::string_view text);
Answer AskScopeWith(const Prompter& prompter, const base::Context& ctx, std::string_view title,
                    std::string_view text);

}  // namespace tolv::tools::approvalprompt
