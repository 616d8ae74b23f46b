// The human-verification commands of the shell's page: start, show, close,
// browser, status and cancel.
#pragma once

#include "shell/src/app/commands.h"
#include "shell/src/captcha/session.h"

namespace tolv::shell {

// Sets the six handlers on the dispatcher and the cancel step of the main
// window's close hook in its state. Each handler runs its work on the
// runtime's blocking pool.
void InstallCaptcha(Dispatcher& dispatcher, CaptchaOptions options = {});

}  // namespace tolv::shell
