#include "internal/vm/provision/provision.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/components/components.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/network/egress/egress.h"
#include "internal/guest/environment/settings.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/vm/provision/runner.h"
#include "internal/foundation/web/server.h"

namespace tolv::vm::provision {

namespace {

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The last line of a failed script's output that says something: not
// blank, not a progress marker ("TOLV_..."), without a leading "Error: ",
// control characters dropped and at most 300 bytes (cut where a character
// begins). Empty when no line qualifies.
std::string LastMeaningfulLine(std::string_view output) {
  constexpr size_t kMax = 300;
  std::string found;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string line;
    for (char c : output.substr(start, end - start)) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u == '\t') line.push_back(' ');
      else if (u >= 0x20 && u != 0x7f) line.push_back(c);
    }
    start = end + 1;
    // Terminal colour sequences lose their escape above; what is left of
    // them ("[0m") is dropped too.
    std::string clean;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '[') {
        size_t j = i + 1;
        while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == ';')) ++j;
        if (j < line.size() && j > i + 1 && line[j] == 'm') {
          i = j;
          continue;
        }
      }
      clean.push_back(line[i]);
    }
    std::string_view text = base::TrimSpace(clean);
    if (text.starts_with("Error: ")) text = base::TrimSpace(text.substr(7));
    if (text.empty() || text.starts_with("TOLV_")) continue;
    found = std::string(text);
  }
  if (found.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(found[cut]) & 0xC0) == 0x80) --cut;
    found = found.substr(0, cut) + "…";
  }
  return found;
}

std::string WithNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

// The operation word of a run's failure, as the service names the commands.
std::string_view OperationOf(Kind kind) {
  switch (kind) {
    case Kind::kSetup:
      return "准备 Linux 环境";
    case Kind::kStart:
      return "启动环境";
    case Kind::kUpdateTools:
      return "更新环境工具";
  }
  return "执行环境操作";
}

// The tools of the library that setup and update-tools install, in order.
constexpr std::string_view kToolStep = R"SH(# The guest's tools. Chromium and the browser controller's runtime come
# from the distribution; the other tools from their own releases, each on
# its own: a tool that cannot be installed is reported and the rest go on.
tolv_tools_failed=""
tolv_desktop_apt update
tolv_install_chromium
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  tolv_desktop_apt install -y --no-install-recommends nodejs npm
fi
for tolv_tool in claude code-server gh mise; do
  # In the background so that the tool's own steps stop at their first
  # failure (set -e does not reach into a command whose status is tested).
  tolv_install_tool "$tolv_tool" &
  tolv_tool_status=0
  wait "$!" || tolv_tool_status=$?
  if [ "$tolv_tool_status" -ne 0 ]; then
    echo "Tool $tolv_tool was not installed (exit $tolv_tool_status)." >&2
    tolv_tools_failed="$tolv_tools_failed $tolv_tool"
  fi
done
)SH";

// The steps of a start that the components being in place do not spare:
// the audio server's runtime folder (it lives in /run), the editor's and
// the web viewer's sockets, the browser's display, window manager and
// session started again (none of them starts with the boot), the theme,
// and the wait for the browser services, as the start script does them.
constexpr std::string_view kQuickStart = R"SH(export TZ="$TOLV_TZ" LANG="$TOLV_LOCALE" LC_ALL="$TOLV_LOCALE" BROWSER=/usr/local/bin/xdg-open
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY FTP_PROXY NO_PROXY
unset http_proxy https_proxy all_proxy ftp_proxy no_proxy
sudo sh -se <<'TOLV_QUICK_START'
if getent group pulse-access >/dev/null; then
  install -d -m 0750 -o tolv -g pulse-access /run/audio-output
fi
systemctl reset-failed browser-display.service browser-window-manager.service browser-session.service   browser-web-viewer.service display-governor.service code-editor.service code-editor.socket   browser-web-viewer.socket 2>/dev/null || true
systemctl start code-editor.socket browser-web-viewer.socket
if [ -e @@EARLY@@ ]; then
  rm -f @@EARLY@@
  systemctl start browser-display.service browser-window-manager.service browser-session.service
else
  systemctl restart browser-display.service browser-window-manager.service browser-session.service
fi
TOLV_QUICK_START
if [ "${GUEST_THEME:-}" = light ] || [ "${GUEST_THEME:-}" = dark ]; then
  @@AS_WORK@@/usr/local/libexec/apply-theme "$GUEST_THEME" || echo "theme: some preferences not updated"
fi
sudo python3 /usr/local/lib/wait-services.py
printf 'Services ready. Timezone=%s Locale=%s Browser=%s
' "$TOLV_TZ" "$TOLV_LOCALE" "$BROWSER_LANG"
)SH";

// A path or pattern for the guest's shell: as it is when it holds only
// characters that need no quoting (a pattern then expands), else quoted.
std::string ShellPattern(const std::string& p) {
  for (char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '*' || c == '+' || c == '@';
    if (!plain) return guest::guestlink::ShellQuote(p);
  }
  return p;
}

// The profile's work account, made by the base image's login. Its values
// are put in as they are: the step itself must not be rewritten (it reads
// the login's own keys).
constexpr std::string_view kWorkAccountStep = R"SH(if ! id -u "$tolv_work_user" >/dev/null 2>&1; then
  sudo -n useradd --create-home --home-dir "$tolv_work_home" --shell /bin/bash "$tolv_work_user"
fi
tolv_work_group="$(id -gn "$tolv_work_user")"
sudo -n install -d -m 0700 -o "$tolv_work_user" -g "$tolv_work_group" "$tolv_work_home/.ssh"
if [ -f "$HOME/.ssh/authorized_keys" ]; then
  sudo -n install -m 0600 -o "$tolv_work_user" -g "$tolv_work_group" "$HOME/.ssh/authorized_keys" \
    "$tolv_work_home/.ssh/authorized_keys"
fi
printf '%s ALL=(ALL) NOPASSWD:ALL\n' "$tolv_work_user" | sudo -n tee /etc/sudoers.d/workbench-user >/dev/null
sudo -n chmod 0440 /etc/sudoers.d/workbench-user
if [ -d /etc/ssh/sshd_config.d ]; then
  printf 'AllowUsers %s\n' "$tolv_work_user" | sudo -n tee /etc/ssh/sshd_config.d/20-workbench-user.conf >/dev/null
  tolv_sshd_reload
fi
echo "Work account: $tolv_work_user ($tolv_work_home)"
)SH";

// Makes sshd read its configuration again. sshd starts itself again on a
// reload and listens again a moment later: the next login waits for that
// (at most 10 s).
constexpr std::string_view kSshdReload = R"SH(tolv_sshd_reload() {
  local since
  since="$(date +%s)"
  if sudo -n systemctl reload ssh >/dev/null 2>&1; then
    for _ in $(seq 100); do
      if sudo -n journalctl -q -u ssh --since "@$since" 2>/dev/null | grep -q 'Server listening'; then
        break
      fi
      sleep 0.1
    done
  fi
}
)SH";

// Cheaper SSH connections into the guest (the service opens one for every
// one-shot script and every forwarded connection). The SSH login keeps its
// user manager between connections: without that, each connection after a
// pause of the login's sessions starts the manager again, seconds under
// emulation. The SSH session no longer runs the message of the day's
// scripts and the mail check, which no session of ours shows. sshd lets
// more connections wait for their login at once: by default it drops some
// of the connections beyond 10 that have not logged in yet ("beginning
// MaxStartups throttling"), and on a busy guest under emulation each login
// takes seconds while the service opens many (one-shot scripts, the browser
// controller's forwarded connections, terminals, display streams), so a
// dropped one ended its SSH client with status 255. sshd is reached only
// through the host's own forward; the limit stays, far above what the
// service opens. Only a booted virtual machine's own files are changed, and
// once all three are in place the step runs no program at all (under
// emulation every program run counts).
constexpr std::string_view kConnectionStep = R"SH(tolv_conn_user="${USER:-}"
[ -n "$tolv_conn_user" ] || tolv_conn_user="$(id -un)"
tolv_conn_linger=0
[ -e "/var/lib/systemd/linger/$tolv_conn_user" ] || tolv_conn_linger=1
tolv_conn_pam=0
tolv_conn_pattern='^[[:space:]]*session[[:space:]]+optional[[:space:]]+pam_(motd|mail)\.so'
if [ -r /etc/pam.d/sshd ]; then
  while IFS= read -r tolv_conn_line || [ -n "$tolv_conn_line" ]; do
    if [[ "$tolv_conn_line" =~ $tolv_conn_pattern ]]; then tolv_conn_pam=1; fi
  done </etc/pam.d/sshd
fi
if [ "$tolv_conn_linger$tolv_conn_pam" != 00 ] && [ -d /run/systemd/system ] &&
  systemd-detect-virt -q --vm 2>/dev/null; then
  if [ "$tolv_conn_pam" = 1 ] &&
    ! sudo -n sed -i -E "s/($tolv_conn_pattern)/#\\1/" /etc/pam.d/sshd; then
    echo "SSH sessions: the message of the day stays on (/etc/pam.d/sshd not changed)" >&2
  fi
  if [ "$tolv_conn_linger" = 1 ] && ! sudo -n loginctl enable-linger "$tolv_conn_user"; then
    echo "SSH sessions: the user manager of $tolv_conn_user is not kept between connections" >&2
  fi
fi
tolv_conn_sshd=/etc/ssh/sshd_config.d/08-workbench-connections.conf
tolv_conn_startups='MaxStartups 100:30:200'
tolv_conn_now=
if [ -r "$tolv_conn_sshd" ]; then
  IFS= read -r tolv_conn_now <"$tolv_conn_sshd" || true
fi
if [ "$tolv_conn_now" != "$tolv_conn_startups" ] && [ -d /etc/ssh/sshd_config.d ] &&
  [ -d /run/systemd/system ] && systemd-detect-virt -q --vm 2>/dev/null; then
  if printf '%s\n' "$tolv_conn_startups" | sudo -n tee "$tolv_conn_sshd" >/dev/null &&
    sudo -n /usr/sbin/sshd -t; then
    tolv_sshd_reload
  else
    sudo -n rm -f "$tolv_conn_sshd" || true
    echo "SSH sessions: sshd keeps its own limit of connections waiting for their login" >&2
  fi
fi
)SH";

// What the guest's login shell runs: the script arrives on standard input
// into a private file, then runs as a transient unit of the SSH login (so
// that a stop ends everything it started), from /dev/null.
std::string RemoteCommand() {
  const std::string unit(kUnit);
  const std::string text =
      "set -e\n"
      "tolv_script=\"$(mktemp)\"\n"
      "trap 'rm -f \"$tolv_script\"' EXIT\n"
      "cat >\"$tolv_script\"\n"
      // A unit of an earlier run that is still there goes first (asking
      // needs no sudo; under emulation every program run counts).
      "case \"$(systemctl is-active " + unit + ".service 2>/dev/null || true)\" in\n"
      "  inactive | unknown | '') ;;\n"
      "  *) sudo -n systemctl stop " + unit + ".service >/dev/null 2>&1 || true ;;\n"
      "esac\n"
      "sudo -n systemd-run --quiet --pipe --wait --collect --unit=" + unit +
      " --property=User=\"$(id -un)\" --property=RuntimeMaxSec=infinity"
      " --property=KillMode=control-group --setenv=HOME=\"$HOME\""
      " --working-directory=\"$HOME\" /bin/bash \"$tolv_script\" </dev/null\n";
  return "exec /bin/bash --noprofile --norc -c " + guest::guestlink::ShellQuote(text);
}

// The guest link's SSH process for this guest: its fixed options, this
// ssh.config and alias.
class GuestPlace : public guest::guestlink::Place {
 public:
  explicit GuestPlace(const Guest& guest) : guest_(guest) {}
  std::string InstanceDir() override { return platform::DirOf(guest_.ssh_config); }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::string SSHTarget() override { return guest_.alias; }

 private:
  const Guest& guest_;
};

}  // namespace

proc::Command SSHCommand(const Guest& guest, const Seams& seams, bool forwarding,
                         const std::vector<std::string>& extra, const std::string& shared) {
  GuestPlace place(guest);
  guest::guestlink::Link link(place, "");
  const std::string program = seams.ssh_program.empty() ? ssh::SshExecutable() : seams.ssh_program;
  proc::Command cmd = link.SSHProgram(program, "-q", forwarding, extra);
  // The link names <instance>/ssh.config; the caller's file is the one.
  for (size_t i = 0; i + 1 < cmd.args.size(); ++i) {
    if (cmd.args[i] == "-F") {
      cmd.args[i + 1] = guest.ssh_config;
      break;
    }
  }
  // Through the shared connection (never made here), in the link's place
  // for none.
  if (!shared.empty()) {
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i) {
      if (cmd.args[i] == "-o" && cmd.args[i + 1] == "ControlPath=none") {
        cmd.args[i + 1] = "ControlPath=" + shared;
        cmd.args.insert(cmd.args.begin() + static_cast<std::ptrdiff_t>(i), {"-o", "ControlMaster=no"});
        break;
      }
    }
  }
  return cmd;
}

std::string ConfigUser(const std::string& ssh_config) {
  std::ifstream in(ssh_config);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::TrimSpace(line);
    if (l.starts_with("User ")) return std::string(base::TrimSpace(l.substr(5)));
  }
  return {};
}

namespace {

// Asks the shared connection to forward (or, with cancel, to stop
// forwarding) a port of the guest; true when it did.
bool SharedForward(const base::Context& ctx, const Guest& guest, const Seams& seams, const std::string& forward,
                   bool cancel) {
  const std::string program = seams.ssh_program.empty() ? ssh::SshExecutable() : seams.ssh_program;
  proc::Command cmd;
  cmd.name = program;
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = ssh::SshEnvironment(program);
  cmd.args = {"-q", "-F", guest.ssh_config, "-o", "ControlPath=" + guest.shared_connection,
              "-O", cancel ? "cancel" : "forward", "-R", forward, guest.alias};
  auto [limited, stop] = base::WithTimeout(ctx, std::chrono::seconds(10));
  const bool done = static_cast<bool>(proc::Run(limited, std::move(cmd)));
  stop();
  return done;
}

// Passes output on whole lines at a time (a line longer than the buffer in
// pieces), the two streams' lines never mixed inside one call.
class LineRelay {
 public:
  explicit LineRelay(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

  struct Stream {
    std::string pending;
  };

  void Write(Stream& s, std::string_view data) {
    std::lock_guard lock(mu_);
    s.pending.append(data);
    size_t start = 0;
    for (;;) {
      const size_t nl = s.pending.find('\n', start);
      if (nl == std::string::npos) break;
      Emit(std::string_view(s.pending).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    s.pending.erase(0, start);
    if (s.pending.size() >= kMaxLine) {
      Emit(s.pending);
      s.pending.clear();
    }
  }

  void Flush(Stream& s) {
    std::lock_guard lock(mu_);
    if (!s.pending.empty()) Emit(s.pending);
    s.pending.clear();
  }

  void Line(std::string_view line) {
    std::lock_guard lock(mu_);
    Emit(line);
  }

 private:
  static constexpr size_t kMaxLine = 65536;
  void Emit(std::string_view text) {
    if (out_) out_(text);
  }
  std::mutex mu_;
  std::function<void(std::string_view)> out_;
};

}  // namespace

std::string ToolStep() { return std::string(kToolStep); }

std::string ConnectionStep() { return std::string(kSshdReload) + std::string(kConnectionStep); }

std::string StartStamp(std::string_view head, std::string_view full) {
  std::string joined(head);
  joined.push_back('\0');
  joined += full;
  return crypto::Sha256Hex(joined);
}

std::string QuickStartScript(const guest::components::ScriptSettings& settings, std::string_view early_marker) {
  // The preamble's variable lines, without its fixed part (that one's work
  // is in place).
  std::string vars = guest::components::EnvironmentScript(settings);
  vars.resize(vars.size() - guest::components::EnvironmentFixedPart().size());
  std::string steps(kQuickStart);
  const std::string as_work = settings.managed_host ? "sudo -n -u tolv -H " : "";
  const std::string token = "@@AS_WORK@@";
  steps.replace(steps.find(token), token.size(), as_work);
  const std::string early = "@@EARLY@@";
  for (size_t at; (at = steps.find(early)) != std::string::npos;) {
    steps.replace(at, early.size(), guest::guestlink::ShellQuote(early_marker));
  }
  return guest::guestprofile::Linux(settings.profile, "set -euo pipefail\n" + WithNewline(vars) + steps);
}

std::string StartRun(std::string_view head, std::string_view full, std::string_view quick,
                     std::string_view revision, const StartChecks& checks) {
  const std::string stamp = StartStamp(head, full);
  const std::string stamp_file = guest::guestlink::ShellQuote(checks.stamp);
  const std::string stamp_new = guest::guestlink::ShellQuote(checks.stamp + ".new");
  const std::string manifest = guest::guestlink::ShellQuote(checks.manifest);
  std::string out = WithNewline(std::string(head));
  // Everything the choice reads, with the shell's own commands only: a
  // start whose components are in place runs no program for it.
  out += "tolv_start_quick=1\n"
         "tolv_start_applied=\"\"\n"
         "if [ -r " + stamp_file + " ]; then\n"
         "  IFS= read -r tolv_start_applied <" + stamp_file + " || true\n"
         "fi\n"
         "[ \"$tolv_start_applied\" = " + stamp + " ] || tolv_start_quick=0\n"
         "tolv_start_manifest=\"\"\n"
         "if [ -r " + manifest + " ]; then\n"
         "  IFS= read -r -d '' tolv_start_manifest <" + manifest + " || true\n"
         "fi\n"
         "case \"$tolv_start_manifest\" in\n"
         "  *'\"protocol\":1,\"revision\":\"" + std::string(revision) + "\"'*) ;;\n"
         "  *) tolv_start_quick=0 ;;\n"
         "esac\n";
  for (const std::string& m : checks.markers) {
    out += "[ ! -e " + guest::guestlink::ShellQuote(m) + " ] || tolv_start_quick=0\n";
  }
  for (const std::string& p : checks.programs) {
    out += p.starts_with("/") ? "[ -x " + guest::guestlink::ShellQuote(p) + " ]"
                              : "type -P " + guest::guestlink::ShellQuote(p) + " >/dev/null";
    out += " || tolv_start_quick=0\n";
  }
  if (!checks.files.empty()) {
    out += "for tolv_start_file in";
    for (const std::string& f : checks.files) out += " " + ShellPattern(f);
    out += "; do\n  [ -e \"$tolv_start_file\" ] || tolv_start_quick=0\ndone\n";
  }
  out += "if [ \"$tolv_start_quick\" = 1 ]; then\n"
         "  echo \"The components are in place (revision " + std::string(revision.substr(0, 12)) +
         ", same settings): only the services start.\"\n"
         "  (\n" + WithNewline(std::string(quick)) + ") || exit $?\n"
         "else\n"
         "  sudo -n rm -f " + stamp_file + " " + guest::guestlink::ShellQuote(checks.early) + "\n"
         "  (\n" + WithNewline(std::string(full)) + ") || exit $?\n"
         // What the full start wrote reaches the disk before the stamp
         // that stands for it.
         "  sync\n"
         "  if ! { printf '%s\\n' " + stamp + " | sudo -n tee " + stamp_new + " >/dev/null &&\n"
         "    sudo -n chmod 0644 " + stamp_new + " && sudo -n mv -f " + stamp_new + " " + stamp_file + "; }; then\n"
         "    echo \"The start's stamp was not recorded; the next start applies the components again.\" >&2\n"
         "  fi\n"
         "fi\n";
  return out;
}

std::string EarlyServicesCommand(std::string_view marker, std::string_view linger_dir) {
  // The login's own user manager lingers: from the next boot on it is up
  // before the first login, which then need not wait for it. Asked only
  // once (the test is the shell's own).
  const std::string linger = guest::guestlink::ShellQuote(linger_dir) + "/\"$1\"";
  return "sudo -n sh -c " +
         guest::guestlink::ShellQuote("touch " + guest::guestlink::ShellQuote(marker) + " || exit 1\n"
                               "[ -e " + linger + " ] || loginctl enable-linger \"$1\" || true\n"
                               "exec systemctl --no-block start browser-display.service "
                               "browser-window-manager.service browser-session.service") +
         " sh \"$(id -un)\"";
}

std::string WorkAccountStep(const guest::guestprofile::Profile* profile) {
  if (profile == nullptr) return {};
  return "tolv_work_user=" + guest::guestlink::ShellQuote(guest::guestprofile::WorkUser(profile)) +
         "\ntolv_work_home=" + guest::guestlink::ShellQuote(guest::guestprofile::WorkHomePath(profile)) + "\n" +
         std::string(kSshdReload) + std::string(kWorkAccountStep);
}

std::string AssembleScript(Kind kind, const tolv::network::netconfig::Config& config,
                           const guest::guestprofile::Profile* profile, std::string_view guest_workdir) {
  // The settings the environment command received that the guest's steps
  // read.
  std::string head;
  if (ProcessEnv("TOLV_SETUP_PROGRESS") == "1") head += "export TOLV_SETUP_PROGRESS=1\n";
  if (ProcessEnv("TOLV_INSTALL_TLS12_COMPAT") == "1") head += "export TOLV_INSTALL_TLS12_COMPAT=1\n";
  // The working directory: the environment directory where the guest has
  // it, else the home.
  const std::string dir = guest::guestlink::ShellQuote(guest_workdir);
  if (!guest_workdir.empty()) {
    head += "if cd -- " + dir + " 2>/dev/null; then\n  echo \"Working directory: \"" + dir +
            "\nelse\n  cd -- \"$HOME\"\n  echo \"The environment directory \"" + dir +
            "\" is not in the guest; working in $HOME.\"\nfi\n";
  } else {
    head += "cd -- \"$HOME\"\necho \"Working directory: $HOME\"\n";
  }
  const std::string mirrors = guest::components::DebianMirrorStep(ProcessEnv("TOLV_DEBIAN_MIRROR_ORDER"),
                                                           guest::components::BuiltinDebianSources());

  guest::components::ScriptSettings settings;
  settings.timezone = config.timezone;
  settings.locale = config.locale;
  settings.browser_language = config.browser_language;
  settings.managed_host = config.IsManagedHost();
  settings.profile = profile;

  head = WithNewline(std::move(head));
  if (kind == Kind::kStart) {
    // Every start runs the start script; one whose components, settings
    // and packages are already in place takes the quick way.
    const std::string full = WithNewline(mirrors) + WithNewline(guest::components::StartScript(settings));
    // Before the choice of way and outside the start's stamp: an instance
    // prepared earlier gets it at its next start, whichever way that takes.
    return ConnectionStep() +
           StartRun(head, full, QuickStartScript(settings), guest::components::CurrentRevision());
  }
  std::string out = head + WithNewline(mirrors);
  switch (kind) {
    case Kind::kSetup:
      out += ConnectionStep();
      out += WithNewline(guest::components::SetupScript(profile));
      out += WithNewline(guest::guestprofile::Linux(profile, guest::guestpayload::ToolLibrary() + ToolStep()));
      out += "if [ -n \"$tolv_tools_failed\" ]; then\n"
             "  echo \"Setup goes on without these tools:$tolv_tools_failed. Update them from the "
             "settings or with tolv update-tools once their sources are reachable.\" >&2\n"
             "fi\n";
      break;
    case Kind::kStart:
      break;
    case Kind::kUpdateTools:
      // The tools change what a start checks: the next start applies the
      // components in full.
      out += "sudo -n rm -f " + guest::guestlink::ShellQuote(StartChecks{}.stamp) + "\n";
      out += WithNewline(guest::guestprofile::Linux(profile, guest::guestpayload::ToolLibrary() + ToolStep()));
      // Then the components, as a start applies them, so that the manifest
      // is current again.
      out += "(\n" + WithNewline(guest::components::StartScript(settings)) + ")\n";
      out += "if [ -n \"$tolv_tools_failed\" ]; then\n"
             "  echo \"These tools were not updated:$tolv_tools_failed.\" >&2\n"
             "  exit 1\n"
             "fi\n";
      break;
  }
  return out;
}

base::Error RunScript(const base::Context& ctx, const Guest& guest, const Options& opts,
                      const tolv::network::netconfig::Config& config, std::string_view script,
                      std::string_view operation, const Seams& seams, std::string_view login) {
  guest::maintenance::DialFunc dial = seams.dial;
  if (!dial) {
    auto egress = tolv::network::egress::Egress::New(config);
    if (!egress) return egress.error();
    std::shared_ptr<tolv::network::egress::Egress> dialer = *egress;
    dial = [dialer](const base::Context& c, std::string_view network, std::string_view address) {
      return dialer->DialContext(c, network, address);
    };
  }
  auto [run_ctx, cancel_run] = base::WithCancel(ctx);
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel_run};

  auto relay = std::make_shared<LineRelay>(opts.out);
  auto tail = std::make_shared<usererror::FailureOutput>();

  // The install proxy of this run.
  guest::maintenance::maintenanceProxy::Options po;
  po.token = platform::RandomToken();
  po.ctx = run_ctx;
  po.dial = dial;
  if (seams.tables) po.tables = *seams.tables;
  po.on_reject = [relay, tail](const std::string& destination) {
    base::log::Warn("blocked software source=" + destination, {{"source", "provision"}});
    const std::string line = "安装代理已拒绝未放行的下载源：" + destination + "\n";
    tail->Write(line);
    relay->Line(line);
  };
  const std::string token = po.token;
  // Closed on the way out, and as soon as the run is cancelled.
  auto served = guest::maintenance::ServedProxy::Start(std::move(po));
  if (!served) return served.error();

  const std::string forward = "127.0.0.1:" + std::to_string(guest::maintenance::kGuestProxyPort) +
                              ":127.0.0.1:" + std::to_string((*served)->port());
  // The shared connection carries the run when it is there and logged in
  // as this run's login: its forward first, taken away when the run ends.
  std::string shared;
  if (!guest.shared_connection.empty() && (login.empty() || login == ConfigUser(guest.ssh_config)) &&
      SharedForward(run_ctx, guest, seams, forward, false)) {
    shared = guest.shared_connection;
  }
  struct Unforward {
    std::function<void()> f;
    ~Unforward() {
      if (f) f();
    }
  } unforward{shared.empty() ? std::function<void()>()
                             : [&] { (void)SharedForward(base::Context::Background(), guest, seams, forward, true); }};
  std::vector<std::string> args;
  if (shared.empty()) args = {"-o", "ExitOnForwardFailure=yes", "-R", forward};
  args.push_back("-T");
  if (!login.empty()) args.insert(args.end(), {"-l", std::string(login)});
  args.insert(args.end(), {guest.alias, "--", RemoteCommand()});
  proc::Command cmd = SSHCommand(guest, seams, true, args, shared);
  cmd.in = proc::Input::Data(
      guest::maintenance::maintenanceScriptWithAPTScope(script, token, false, ""));
  auto out_stream = std::make_shared<LineRelay::Stream>();
  auto err_stream = std::make_shared<LineRelay::Stream>();
  cmd.out = proc::Sink::To([relay, tail, out_stream](std::string_view d) {
    tail->Write(d);
    relay->Write(*out_stream, d);
    return d.size();
  });
  cmd.err = proc::Sink::To([relay, tail, err_stream](std::string_view d) {
    tail->Write(d);
    relay->Write(*err_stream, d);
    return d.size();
  });
  auto child = proc::Start(run_ctx, std::move(cmd));
  base::Error err = child ? (*child)->Wait() : child.error();
  relay->Flush(*out_stream);
  relay->Flush(*err_stream);
  if (!err) return {};
  if (run_ctx.err()) {
    // The SSH process is gone; the unit in the guest is stopped as a whole,
    // on a context of its own.
    auto [stop_ctx, cancel_stop] =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    std::vector<std::string> stop_args = {"-T"};
    if (!login.empty()) stop_args.insert(stop_args.end(), {"-l", std::string(login)});
    stop_args.insert(stop_args.end(),
                     {guest.alias, "--",
                      "sudo -n systemctl stop " + std::string(kUnit) + ".service >/dev/null 2>&1 || true"});
    proc::Command stop = SSHCommand(guest, seams, false, stop_args);
    (void)proc::Run(stop_ctx, std::move(stop));
    cancel_stop();
    return ctx.err() ? ctx.err() : run_ctx.err();
  }
  const proc::ExitError* exit = base::As<proc::ExitError>(err);
  base::Error cause =
      exit ? base::WithCause(std::string(operation) + ": the guest script ended with " +
                                 exit->status().String(),
                             err)
           : err;
  base::log::Err("guest script error=" + cause.message(), {{"source", "provision"}});
  const std::string out_tail = tail->String();
  if (auto refusal = guest::maintenance::maintenanceProxyFailure(operation, cause,
                                                          (*served)->proxy().blockedDestinations(), "",
                                                          out_tail)) {
    return refusal;
  }
  if (auto apt = usererror::PackageInstallFailure(operation, cause, out_tail)) return apt;
  // A known marker in the output names the reason; otherwise the script's
  // own last words do, rather than its bare exit status.
  if (usererror::ExecutionFailure(operation, base::Error{}, out_tail))
    return usererror::ExecutionFailure(operation, cause, out_tail);
  if (std::string last = LastMeaningfulLine(out_tail); !last.empty())
    return usererror::New(operation, last, usererror::kExecutionFailureAdvice, cause);
  return usererror::ExecutionFailure(operation, cause, out_tail);
}

base::Error Run(const base::Context& ctx, Kind kind, const Guest& guest, const Options& opts,
                const Seams& seams) {
  std::optional<guest::guestprofile::Profile> profile;
  auto config = tolv::network::netconfig::Load(opts.config_path, &profile);
  if (!config) return config.error();
  const std::string workdir = opts.workdir.empty() ? "" : guest::environment::GuestPath(opts.workdir);
  const guest::guestprofile::Profile* p = profile ? &*profile : nullptr;
  // On an ordinary host the profile's work account is the login of every
  // script: the base image's account renamed before setup runs (the
  // environment commands do that). On a managed host the login is the
  // control account that the environment commands made, and the managed
  // scripts hand the work down to the work user.
  const std::string login = p && !config->IsManagedHost() ? guest::guestprofile::WorkUser(p) : "";
  const std::string script = AssembleScript(kind, *config, p, workdir);
  return RunScript(ctx, guest, opts, *config, script, OperationOf(kind), seams, login);
}

base::Error RunSetup(const base::Context& ctx, const Guest& guest, const Options& opts) {
  return Run(ctx, Kind::kSetup, guest, opts);
}

base::Error RunStart(const base::Context& ctx, const Guest& guest, const Options& opts) {
  return Run(ctx, Kind::kStart, guest, opts);
}

base::Error RunUpdateTools(const base::Context& ctx, const Guest& guest, const Options& opts) {
  return Run(ctx, Kind::kUpdateTools, guest, opts);
}

}  // namespace tolv::vm::provision
