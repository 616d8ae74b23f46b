#include "internal/agents/conversations/channel.h"

#include <cstring>
#include <mutex>

#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/text.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/startup.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/zip/gzip.h"

namespace tolv::agents::conversations {

namespace {

constexpr std::string_view kDigestMark = "{{DIGEST}}";

// "exec 3>&1 1>&2; exec /bin/bash -lc '...' tolv-cli-channel ARGS": the
// login shell's own output goes to standard error, the command's to the
// real standard output.
std::string ThroughLoginShell(const std::vector<std::string>& argv) {
  std::string line = "exec 3>&1 1>&2; exec /bin/bash -lc " +
                     base::ShellQuote("exec 1>&3 3>&-; exec \"$@\"") + " tolv-cli-channel";
  for (const std::string& a : argv) line += " " + base::ShellQuote(a);
  return line;
}

}  // namespace

const std::string& CLIChannelDigest() {
  static const std::string digest = [] {
    std::string joined;
    for (std::string_view part : {ChannelCoreProgram(), ChannelTerminalProgram(),
                                  ChannelRuntimeProgram(), ResumeText(), AccountResumeText()})
      joined += part;
    return crypto::Sha256Hex(joined);
  }();
  return digest;
}

const std::string& ChannelPayload() {
  static const std::string payload = [] {
    json::Value programs = json::Value::array();
    programs.push_back(std::string(ChannelCoreProgram()));
    programs.push_back(std::string(ChannelTerminalProgram()));
    programs.push_back(std::string(ChannelRuntimeProgram()));
    auto gz = zip::Gzip(programs.dump(), 9);
    return gz ? *gz : std::string();
  }();
  return payload;
}

const std::string& ChannelPayloadSum() {
  static const std::string sum = crypto::Sha256Hex(ChannelPayload());
  return sum;
}

std::string ChannelLoader() {
  std::string text(ChannelLoaderTemplate());
  const size_t at = text.find(kDigestMark);
  if (at != std::string::npos) text.replace(at, kDigestMark.size(), CLIChannelDigest());
  return text;
}

std::string ChannelActionCommand(std::string_view action) {
  return ThroughLoginShell({"/usr/bin/python3", "-I", "-c", ChannelLoader(), std::string(action), "-"});
}

std::string ChannelInstallCommand() {
  return ThroughLoginShell({"/usr/bin/python3", "-I", "-c", std::string(ChannelInstallerProgram()),
                            CLIChannelDigest(), ChannelPayloadSum()});
}

std::vector<std::string> TerminalChannelArgs(std::string_view connection,
                                             std::string_view job_json) {
  const std::string program =
      "exec /usr/bin/python3 -I \"$HOME/.local/share/workbench/cli-channel/" + CLIChannelDigest() +
      ".terminal.py\" \"$0\" \"$1\"";
  json::Value server = json::Value::object();
  server["type"] = "stdio";
  server["command"] = "/bin/sh";
  server["args"] = json::Value::array({"-c", program, std::string(connection), std::string(job_json)});
  json::Value config = json::Value::object();
  config["mcpServers"] = json::Value::object();
  config["mcpServers"][std::string(connection)] = server;
  return {"--mcp-config", config.dump(), "--dangerously-load-development-channels",
          "server:" + std::string(connection)};
}

ChannelAttempt RunChannelProcess(const base::Context& ctx, proc::Command cmd, std::string input) {
  constexpr size_t kLimit = size_t{4} << 20;
  cmd.in = proc::Input::Data(std::move(input));
  ChannelAttempt a;
  auto out = proc::Run(ctx, std::move(cmd), kLimit);
  if (out) {
    if (out->out_truncated) {
      a.error = base::Error::New("guest channel output exceeded its limit");
      return a;
    }
    a.out = std::move(out->out);
    return a;
  }
  const base::ExitStatusError* exit = base::As<base::ExitStatusError>(out.error());
  if (exit == nullptr || exit->exit_code() < 0 || ctx.done()) {
    a.error = out.error();
    return a;
  }
  a.exit_code = exit->exit_code();
  a.ssh_failed = a.exit_code == 255;
  if (a.ssh_failed) a.error = out.error();
  return a;
}

}  // namespace tolv::agents::conversations
