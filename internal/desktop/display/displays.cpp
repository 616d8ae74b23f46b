#include "internal/desktop/display/displays.h"

#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::display {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

constexpr std::string_view kNotReady = "环境尚未就绪";
constexpr std::string_view kContainerNotReady = "容器画面连接尚未就绪";
constexpr std::string_view kContainerUnreachable = "画面连接暂时不可用";
constexpr std::string_view kVisibilitySource = "desktop-visibility";
constexpr std::string_view kVisibilityFailed = "应用窗口显示状态未能同步：";

}  // namespace

std::string_view GuestFile(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

std::string_view WindowVisibilityProgram() { return GuestFile("window_visibility.py"); }

std::string DesktopVisibilityCommand(bool shown) {
  std::string cmd = "/usr/bin/python3 - ";
  cmd += shown ? "true" : "false";
  cmd += " <<'TOLV_WINDOW_VISIBILITY_PY'\n";
  cmd += WindowVisibilityProgram();
  if (!cmd.ends_with('\n')) cmd += '\n';
  cmd += "TOLV_WINDOW_VISIBILITY_PY\n";
  return cmd;
}

Displays::Displays(Core core, std::shared_ptr<Scheduler> scheduler)
    : core_(std::move(core)),
      own_scheduler_(scheduler ? nullptr
                               : std::make_shared<LifetimeScheduler>(
                                     core_.lifetime ? core_.lifetime() : base::Context::Background())),
      scheduler_(scheduler ? std::move(scheduler) : own_scheduler_),
      desktop_views_(scheduler_),
      browser_views_(scheduler_) {}

Displays::~Displays() { Close(); }

void Displays::Close() {
  if (own_scheduler_) own_scheduler_->Close();
}

void Displays::Log(std::string_view level, std::string_view source, std::string_view message) {
  if (core_.stream.log) return core_.stream.log(level, source, message);
  eventlog::Log(level, source, message);
}

void Displays::StreamVNC(web::ResponseWriter& w, web::Request& r, GuestSide guest) {
  display::StreamVNC(core_.stream, w, r, std::move(guest));
}

void Displays::StreamVNCOverSSH(web::ResponseWriter& w, web::Request& r,
                                const std::vector<std::string>& ssh_args) {
  display::StreamVNCOverSSH(core_.stream, w, r, ssh_args);
}

Visibility Displays::DesktopVisibility() {
  return [this](bool shown) { return ChangeDesktopVisibility(shown); };
}

Visibility Displays::BrowserVisibility() {
  return [this](bool shown) { return ChangeBrowserVisibility(shown); };
}

base::Error Displays::ChangeDesktopVisibility(bool shown) { return UpdateDesktopVisibility(shown); }

base::Error Displays::UpdateDesktopVisibility(bool shown) {
  if (!shown && core_.is_managed_host && core_.is_managed_host()) return {};
  const base::Context life = core_.lifetime ? core_.lifetime() : base::Context::Background();
  if (!core_.vm_running || !core_.vm_running(life)) return {};
  auto [ctx, cancel] = base::WithTimeout(life, kVisibilityLimit);
  if (ctx.done()) {
    cancel();
    return ctx.err();
  }
  std::string command = DesktopVisibilityCommand(shown);
  if (core_.wrap_as_work_user) command = core_.wrap_as_work_user(command);
  base::Error err;
  if (!core_.guest_quick) {
    err = base::Error::New("environment is not running");
  } else if (auto out = core_.guest_quick(ctx, command); !out) {
    err = out.error();
  }
  if (err && !ctx.done()) {
    Log("warn", kVisibilitySource, std::string(kVisibilityFailed) + err.message());
  }
  cancel();
  return err;
}

base::Error Displays::ChangeBrowserVisibility(bool shown) {
  std::string token;
  bool ready = false;
  if (core_.mu) {
    std::lock_guard lock(*core_.mu);
    ready = core_.ready_locked && core_.ready_locked();
    if (ready && core_.token_locked) token = core_.token_locked();
  }
  if (!ready) return {};
  if (!core_.guest_api) return base::Error::New(std::string(kNotReady));
  const base::Context life = core_.lifetime ? core_.lifetime() : base::Context::Background();
  auto [ctx, cancel] = base::WithTimeout(life, kVisibilityLimit);
  base::Error err = core_.guest_api(ctx, token, "POST", "/visibility",
                                    shown ? R"({"visible":true})" : R"({"visible":false})");
  cancel();
  return err;
}

void Displays::BackgroundViews() {
  desktop_views_.Background(DesktopVisibility());
  browser_views_.Background(BrowserVisibility());
}

void Displays::ResetViews() {
  desktop_views_.Reset();
  browser_views_.Reset();
}

void Displays::VNC(web::ResponseWriter& w, web::Request& r) {
  bool ready = false;
  if (core_.mu) {
    std::lock_guard lock(*core_.mu);
    ready = core_.ready_locked && core_.ready_locked();
  }
  if (!ready) return web::Error(w, kNotReady, 409);
  auto release = browser_views_.Acquire(BrowserVisibility());
  if (!release) return webjson::RequestError(w, release.error());
  ViewRelease view = std::move(*release);
  struct Releaser {
    ViewRelease& v;
    ~Releaser() { v(); }
  } releaser{view};

  if (core_.container_configured && core_.container_configured()) {
    if (!core_.container_vnc) return web::Error(w, kContainerNotReady, 409);
    auto address = core_.container_vnc(r.ctx);
    if (!address) return webjson::RequestError(w, address.error());
    if (!*address || (*address)->empty()) return web::Error(w, kContainerNotReady, 409);
    auto [dial, cancel] = base::WithTimeout(r.ctx, kContainerDialLimit);
    auto conn = web::DialTCP(dial, **address);
    cancel();
    if (!conn) return web::Error(w, kContainerUnreachable, 502);
    std::shared_ptr<web::Conn> c = std::move(*conn);
    StreamVNC(w, r, ConnGuestSide(c));
    (void)c->Close();
    return;
  }
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(base::Fail(std::string(kNotReady)));
  if (!target) return web::Error(w, "无法连接应用画面", 502);
  StreamVNCOverSSH(w, r, {"-T", "-W", std::string(kBrowserVNCAddress), *target});
}

void Displays::ClaudeDesktopResize(web::ResponseWriter& w, web::Request& r) {
  DisplaySize size;
  if (!ReadDisplaySize(w, r, size)) return;
  std::string script = DesktopResizeScript(size.width, size.height, size.scale_text);
  if (core_.wrap_as_work_user) script = core_.wrap_as_work_user(script);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kResizeLimit);
  auto out = core_.guest_quick ? core_.guest_quick(ctx, script)
                               : base::Result<std::string>(base::Fail(std::string(kNotReady)));
  cancel();
  if (!out) return web::Error(w, "Claude Desktop 画面尺寸未能调整", 502);
  DisplayResizeReply(w, size.scale_text, *out, size.scale);
}

}  // namespace tolv::desktop::display
