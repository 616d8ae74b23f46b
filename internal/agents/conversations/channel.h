// The guest channel programs: the core program (the actions the service
// asks of the conversations in the guest, and the "ROOT = " line of the
// channel state folder), the terminal job program (the channel server of a
// conversation terminal) and the runtime they share; their install payload
// and digest, the loader that runs an action, the installer, and the guest
// commands of both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolv::agents::conversations {

// The texts of the three programs, the loader and the installer, compiled in.
std::string_view ChannelCoreProgram();
std::string_view ChannelTerminalProgram();
std::string_view ChannelRuntimeProgram();
std::string_view ChannelLoaderTemplate();
std::string_view ChannelInstallerProgram();

// The hex SHA-256 of the three program texts and the two continuation
// texts, joined: it names the installed files.
const std::string& CLIChannelDigest();
// The payload: the three program texts as one JSON array (core, job,
// runtime), gzip level 9; computed once.
const std::string& ChannelPayload();
// The hex SHA-256 of the payload.
const std::string& ChannelPayloadSum();
// The loader with this build's digest.
std::string ChannelLoader();

// The guest command (before the work-user wrapping) that runs the loader
// for an action with the request on standard input, through a login bash
// whose own output stays off standard output.
std::string ChannelActionCommand(std::string_view action);
// The guest command that installs the payload given on standard input.
std::string ChannelInstallCommand();

// Claude Code's arguments that load the channel of a conversation terminal:
// its MCP configuration (the terminal job program for the connection, with
// the job request) and the development channel of that server.
std::vector<std::string> TerminalChannelArgs(std::string_view connection,
                                             std::string_view job_json);

}  // namespace tolv::agents::conversations
