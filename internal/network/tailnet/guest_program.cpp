// The install of the guest program into the running guest, and its refresh
// during an environment update.
#include <chrono>
#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/network/tailnet/tailnet.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/zip/gzip.h"

namespace tolv::network::tailnet {

namespace payload_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace payload_files

namespace {

using namespace std::chrono_literals;

// The largest guest program a payload may unpack to.
constexpr size_t kMaxProgramBytes = size_t{512} << 20;

// Run as "/bin/bash -c <script>" with the program on standard input; the
// account names are the built-in ones, which the guest profile rewrites.
constexpr std::string_view kInstallScript = R"SH(set -eu
tmp="$(mktemp /tmp/tailnet.XXXXXX)"
stage=""
cleanup() {
  rm -f "$tmp"
  if [ -n "$stage" ]; then sudo rm -f "$stage"; fi
}
trap cleanup EXIT
cat >"$tmp"
stage="$(sudo mktemp /usr/local/bin/.tailnet.XXXXXX)"
sudo install -m 0755 "$tmp" "$stage"
sudo mv -f "$stage" /usr/local/bin/tailnet
stage=""
printf '%s\n' 'tolv-browser ALL=(tolv) NOPASSWD: /usr/local/bin/tailnet' | sudo tee /etc/sudoers.d/tailnet >/dev/null
sudo chmod 0440 /etc/sudoers.d/tailnet
sudo rm -f /usr/local/bin/tolv-tailnet /etc/sudoers.d/tolv-tailnet
)SH";

constexpr std::string_view kInstalledProbe =
    "if [ -x /usr/local/bin/tailnet ] || [ -x /usr/local/bin/tolv-tailnet ]; then echo installed; fi\n";

}  // namespace

base::Result<std::string> BuiltInPayload(std::string_view arch) {
  const std::string name = "tolv-tailnet-linux-" + std::string(arch) + ".gz";
  for (const auto& [path, bytes] : payload_files::EmbeddedFiles()) {
    if (path == name) return std::string(bytes);
  }
  return base::Fail(base::ErrNotExist());
}

base::Error Tailnet::InstallNow() {
  if (base::Error err = Install()) return err;
  auto [ready, busy] = env_.readiness ? env_.readiness() : std::pair{false, false};
  (void)busy;
  if (ready && env_.ensure_host_tools) env_.ensure_host_tools();
  return {};
}

base::Error Tailnet::Install() {
  base::Context base = env_.operation_context ? env_.operation_context() : base::Context::Background();
  if (!env_.vm_running || !env_.vm_running(base)) return usererror::Text("请先启动 Tolv 环境", {});
  auto [ctx, cancel] = base::WithTimeout(base, 120s);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  if (!env_.guest) return usererror::Text("请先启动 Tolv 环境", {});
  auto machine = env_.guest(ctx, "uname -m\n");
  if (!machine) return machine.error();
  const std::string_view m = base::TrimSpace(*machine);
  std::string arch;
  if (m == "aarch64") arch = "arm64";
  else if (m == "x86_64") arch = "amd64";
  else return usererror::Text("当前客机架构尚不支持 Tailscale", {});

  auto packed = env_.payload ? env_.payload(arch) : BuiltInPayload(arch);
  if (!packed) {
    if (base::Is(packed.error(), base::ErrNotExist()))
      return usererror::Text("此构建缺少 Tailscale 客机组件，请安装完整的 Tolv 构建", {});
    return packed.error();
  }
  auto program = zip::Gunzip(*packed, kMaxProgramBytes, base::Error::New("the guest program is too large"));
  if (!program) return program.error();

  std::string script(kInstallScript);
  if (env_.linux_template) {
    auto rewritten = env_.linux_template(script);
    if (!rewritten) return rewritten.error();
    script = std::move(*rewritten);
  }
  if (env_.set_message) env_.set_message("正在安装 Tailscale，已有终端和浏览器保持运行…");

  const std::string failed = "Tailscale 安装未完成，请检查客机连接后重试";
  if (!env_.ssh_target || !env_.ssh_command) return usererror::Text(failed, {});
  auto target = env_.ssh_target();
  if (!target) return usererror::Text(failed, target.error());
  auto cmd = env_.ssh_command({"-T", *target, "--", "/bin/bash -c " + base::ShellQuote(script)});
  if (!cmd) return usererror::Text(failed, cmd.error());
  cmd->in = proc::Input::Data(std::move(*program));
  cmd->out = proc::Sink::Null();
  cmd->err = proc::Sink::Null();
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) return usererror::Text(failed, child.error());
  if (base::Error err = (*child)->Wait()) return usererror::Text(failed, err);

  if (env_.close_host_tools) env_.close_host_tools();
  auto registered = EnsurePlugin();
  if (!registered) return usererror::Text("Tailscale 已安装，但未能登记为插件：" + registered.error().message(), registered.error());
  return {};
}

base::Error Tailnet::RefreshInstalled() {
  base::Context base = env_.operation_context ? env_.operation_context() : base::Context::Background();
  if (!env_.guest) return usererror::Text("请先启动 Tolv 环境", {});
  std::string answer;
  {
    auto [ctx, cancel] = base::WithTimeout(base, 15s);
    auto probe = env_.guest(ctx, std::string(kInstalledProbe));
    cancel();
    if (!probe) return probe.error();
    answer = *probe;
  }
  if (base::TrimSpace(answer) != "installed") return {};
  return Install();
}

}  // namespace tolv::network::tailnet
