/*
 * Builds the commands that reach the remote service and runs the connection attempt. CloudEntry
 * first tries the plain entry command, and on a Linux host that does not answer it asks the
 * lifecycle script what is installed. Depending on the reply it starts the service, or opens and
 * installs a bundle through deploy.h, and then AwaitEntry asks until the service answers. Targets
 * pass through NormalizeEntryTarget first, since the command builders rely on its defaults and
 * path checks.
 */
#include "internal/hosts/remote/entry.h"

#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/process.h"
#include "internal/hosts/remote/deploy.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/manifest.h"

namespace tolv::hosts::remote {

namespace embedded {
// Declared here by hand, so the signature must stay the same as that of the definition. Each pair
// is a name and the file's bytes.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace embedded

namespace {

constexpr std::string_view kScriptName = "tolv-cloud.sh";

base::Error InvalidProfile(std::string message) {
  return Failure("invalid_profile", std::move(message));
}

// Any platform but "linux" is judged by Windows rules: "C:\x" and "C:/x" pass, while "C:x", a path
// that starts with two backslashes and one with a second colon do not.
bool IsRemoteAbsolute(std::string_view platform, std::string_view path) {
  if (platform == "linux") return path.starts_with('/');
  if (path.size() < 3) return false;
  char d = path[0];
  bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
  return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
         path.find(':', 2) == std::string_view::npos;
}

// The directory part of a slash-separated path, cleaned.
std::string SlashDir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash is kept in the part, so "/config.json" gives "/" and not an empty path.
  return paths::Clean(slash == std::string_view::npos ? std::string_view()
                                                      : p.substr(0, slash + 1));
}

std::string SlashJoin(std::string_view dir, std::string_view name) {
  return paths::Clean(std::string(dir) + "/" + std::string(name));
}

std::string LinuxEntry(const EntryTarget& t) {
  std::string cmd = "exec ";
  // The variable goes through env because exec would take an assignment as the name of the
  // program. An empty path leaves the choice to the server's own environment.
  if (!t.config_path.empty()) cmd += "env TOLV_CONFIG=" + base::ShellSingleQuote(t.config_path) + " ";
  cmd += base::ShellSingleQuote(t.executable) + " server-entry --json";
  return cmd;
}

std::string WindowsEntry(const EntryTarget& t) {
  // Output is UTF-8 without a byte order mark, so nothing precedes the JSON. The final exit hands
  // on the program's status, which PowerShell would not do reliably by itself.
  std::string script =
      "$ErrorActionPreference='Stop'; "
      "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); ";
  if (!t.config_path.empty()) script += "$env:TOLV_CONFIG=" + PowerShellQuote(t.config_path) + "; ";
  script += "& " + PowerShellQuote(t.executable) + " server-entry --json; exit $LASTEXITCODE";
  return PowerShellEncodedCommand(script);
}

// Runs one lifecycle action.
base::Result<std::string> RunAction(const base::Context& ctx, RemoteExec& exec,
                                    std::string_view action, const EntryTarget& target) {
  return exec.Run(ctx, LifecycleCommand(action, {}, target), nullptr);
}

void Report(const PhaseFunc& phase, std::string_view word) {
  if (phase) phase(word);
}

// Asks the entry until it answers, after a start or an installation.
base::Result<std::string> AwaitEntry(const base::Context& ctx, RemoteExec& exec,
                                     const PhaseFunc& phase, const EntryTarget& target,
                                     const CloudEntryOptions& options) {
  Report(phase, "server_handshake");
  // A failed entry counts as not ready yet, whatever its error. The wait also follows the last
  // try, and a context that ends during a wait gives its own error instead of the timeout.
  for (int i = 0; i < options.handshake_tries; ++i) {
    auto out = RunAction(ctx, exec, "entry", target);
    if (out) return out;
    if (!base::SleepFor(ctx, options.handshake_interval)) return base::Fail(ctx.err());
  }
  return base::Fail(Failure("server_start_timeout",
                            "云端服务已请求启动，但连接入口尚未就绪，请检查用户服务日志后重连"));
}

}  // namespace

base::Result<EntryTarget> NormalizeEntryTarget(EntryTarget t) {
  if (t.platform.empty()) t.platform = "linux";
  if (t.platform != "linux" && t.platform != "windows") {
    return base::Fail(InvalidProfile("远程主机系统需要选择 Linux 或 Windows"));
  }
  if (t.executable.empty()) t.executable = "tolv";
  // The bare name "tolv" is the one exception to absolute paths, so "bin/tolv" is refused. Lengths
  // up to and including 4096 bytes pass.
  if (t.executable != "tolv" && (!IsRemoteAbsolute(t.platform, t.executable) ||
                                 HasControl(t.executable) || t.executable.size() > 4096)) {
    return base::Fail(InvalidProfile("云端 Tolv 程序需要使用绝对路径或 tolv"));
  }
  // An empty configuration path is valid and stays empty.
  if (!t.config_path.empty() && (!IsRemoteAbsolute(t.platform, t.config_path) ||
                                 HasControl(t.config_path) || t.config_path.size() > 4096)) {
    return base::Fail(InvalidProfile("云端配置文件需要使用绝对路径"));
  }
  return t;
}

std::string PowerShellQuote(std::string_view s) {
  std::string out = "'";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    int32_t r = base::DecodeRune(s, i, &len);
    // PowerShell also accepts typographic single quotes as string delimiters. An extra quote
    // before each one makes it part of the text: it's becomes 'it''s'.
    if (r == 0x27 || r == 0x2018 || r == 0x2019 || r == 0x201A || r == 0x201B) out += '\'';
    out.append(s.substr(i, len));
    i += len;
  }
  out += '\'';
  return out;
}

std::string PowerShellEncodedCommand(std::string_view script) {
  std::vector<uint8_t> utf16;
  // Enough for the whole result, since a UTF-8 byte never needs more than two bytes in UTF-16.
  utf16.reserve(script.size() * 2);
  auto unit = [&](uint32_t u) {
    // Low byte first: -EncodedCommand expects UTF-16 in little-endian order.
    utf16.push_back(static_cast<uint8_t>(u & 0xff));
    utf16.push_back(static_cast<uint8_t>(u >> 8));
  };
  size_t i = 0;
  while (i < script.size()) {
    size_t len = 1;
    int32_t r = base::DecodeRune(script, i, &len);
    // Bytes that do not decode become the replacement character; a negative value must not reach
    // the cast below.
    if (r < 0) r = 0xFFFD;
    if (r >= 0x10000) {
      // Splits the value into a surrogate pair: for U+1F600, v is 0xF600, which gives 0xD83D and
      // 0xDE00.
      uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    } else {
      unit(static_cast<uint32_t>(r));
    }
    i += len;
  }
  return "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand " +
         json::Base64Encode(utf16.data(), utf16.size());
}

// Returns the plain entry command. The check for the control record is added by CloudEntry alone.
base::Result<std::string> ServerEntryCommand(const EntryTarget& target) {
  auto t = NormalizeEntryTarget(target);
  if (!t) return base::Fail(t.error());
  if (t->platform == "windows") return WindowsEntry(*t);
  return LinuxEntry(*t);
}

std::string_view LifecycleScript() {
  for (const auto& [path, bytes] : embedded::EmbeddedFiles()) {
    if (path == kScriptName) return bytes;
  }
  return {};
}

std::string LifecycleCommand(std::string_view action, const std::vector<std::string>& extra,
                             const EntryTarget& target) {
  // After bash -c and the script, "tolv-cloud" becomes $0, the action $1, the program $2, the
  // configuration $3 and the extras follow from $4. An empty configuration is still passed as ''
  // to keep these positions. With the script on the command line, standard input stays free for
  // the bundle.
  std::string cmd = "bash -c " + base::ShellSingleQuote(LifecycleScript()) + " " + base::ShellSingleQuote("tolv-cloud") +
                    " " + base::ShellSingleQuote(action) + " " + base::ShellSingleQuote(target.executable) + " " +
                    base::ShellSingleQuote(target.config_path);
  for (const std::string& arg : extra) cmd += " " + base::ShellSingleQuote(arg);
  return cmd;
}

base::Result<std::string> CloudEntry(const base::Context& ctx, RemoteExec& exec, bool deploy,
                                     const PhaseFunc& phase, const EntryTarget& target,
                                     const CloudEntryOptions& options) {
  auto normal = NormalizeEntryTarget(target);
  if (!normal) return base::Fail(normal.error());
  const EntryTarget& t = *normal;
  std::string command = t.platform == "windows" ? WindowsEntry(t) : LinuxEntry(t);
  const bool windows = t.platform == "windows";
  if (!windows && t.executable == "tolv") {
    // The default installation's entry runs only once its service has
    // published its control record.
    std::string control =
        t.config_path.empty()
            ? R"("$(dirname -- "${TOLV_CONFIG:-$HOME/.tolv/config.json}")/control.json")"
            : base::ShellSingleQuote(SlashJoin(SlashDir(paths::Clean(t.config_path)), "control.json"));
    // The finished command is quoted once more as a whole. Without the control record, sh ends
    // with a failure status, which counts as no answer.
    command = "exec sh -c " + base::ShellSingleQuote("[ -f " + control + " ] && " + command);
  }

  // The cause of a failure is not looked at. If the connection itself is broken, the probe fails
  // too and reports it.
  auto out = exec.Run(ctx, command, nullptr);
  if (out) return out;
  if (windows) {
    return base::Fail(Failure("windows_server_not_ready",
                              "Windows Tolv 服务尚未就绪，请检查已部署的服务和配置路径；"
                              "不能在此主机运行 Linux 部署包"));
  }

  Report(phase, "cloud_detect");
  auto probe = RunAction(ctx, exec, "probe", t);
  if (!probe) return base::Fail(DeploymentError(probe.error()));
  const std::string& said = *probe;

  // The words are compared exactly, so the script has to print them without a newline; otherwise
  // the output would be taken for a manifest.
  if (said == "managed" || said == "manual") {
    // Asked before the start, so a service that already answers is left alone.
    auto started = RunAction(ctx, exec, "entry", t);
    if (started) return started;
    Report(phase, "cloud_start");
    auto start = RunAction(ctx, exec, "start", t);
    if (!start) return base::Fail(DeploymentError(start.error()));
    return AwaitEntry(ctx, exec, phase, t, options);
  }

  if (said != "missing" && said != "missing:amd64" && said != "missing:arm64") {
    // The probe ran the entry itself: its output is the manifest.
    return probe;
  }
  // Comes before the search for a bundle, so the user is asked for permission even if no bundle is
  // at hand.
  if (!deploy) {
    return base::Fail(
        Failure("deployment_required",
                "此主机尚未部署 Tolv。部署将在 SSH 用户的目录中安装 Tolv 和独立容器环境。"));
  }
  const std::string arch = said == "missing:arm64" ? "arm64" : "amd64";
  std::string dir = options.bundle_dir;
  if (dir.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return base::Fail(self.error());
    dir = SlashDir(*self);
  }
  // The bundle is opened and checked before "install" is sent, so a bad one ends the attempt with
  // nothing changed by this step. It stays open until the upload is over.
  auto bundle = OpenServerBundle(dir, arch);
  if (!bundle) return base::Fail(bundle.error());
  if (base::Error err = InstallBundle(ctx, exec, phase, t, *bundle)) return base::Fail(err);
  return AwaitEntry(ctx, exec, phase, t, options);
}

}  // namespace tolv::hosts::remote
