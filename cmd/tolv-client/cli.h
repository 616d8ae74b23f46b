// The client's command line: resolving the configuration file and the event
// store, selecting the command by its first word, checking the words that
// follow, and writing results as one JSON value and a newline.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolv-client/commands.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/cmdline/cmdline.h"

namespace tolv::client {

using cmdline::AbsPath;
using cmdline::CleanPath;
using cmdline::FailureLine;
using cmdline::ProcessIO;

// "Tolv remote client <version>\nCommands: ...\n".
std::string HelpText();

// The refusal for words the lightweight client has no command for.
inline constexpr std::string_view kRefusal = "轻量客户端只负责连接；请在远程工作台管理运行环境";

// The configuration file: $TOLV_CONFIG when non-empty, otherwise
// ~/.tolv/client/config.json; made absolute either way.
base::Result<std::string> ResolveConfigPath();

// Carries out the command line `words` (without the program name). Results
// go to io.out; failures come back as the error and are not written here.
// From the configuration step on, the process's default event store is set.
base::Error Run(const std::vector<std::string>& words, const Commands& commands, const IO& io);

// The program entry: `agent` goes to the agent command line, everything else
// to Run; failures are logged (once a default store exists) and written as
// the failure object. Gives the process exit code.
int Main(const std::vector<std::string>& words, const Commands& commands, const IO& io);

}  // namespace tolv::client
