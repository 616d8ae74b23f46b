// The phone's Claude Desktop seams: the desktops area starts the default
// session, the display's desktop view demand shows it, the jobs run the
// start, and the file-input area reaches the session's file service.

#include "internal/foundation/base/stream.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/display/displays.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/json/codec.h"
#include "internal/service/workbench/phone_wiring.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {

// The desktops area as the phone asks it to start Claude Desktop; the area
// is looked up at each start.
class DesktopStarter final : public browser::phone::ClaudeDesktopStarter {
 public:
  explicit DesktopStarter(Server& s) : s_(s) {}
  base::Error StartClaudeDesktop() override {
    std::shared_ptr<desktop::claudedesktop::Desktops> area = s_.desktop_area;
    if (!area) return base::Error::New(NotBuiltText("环境桌面与音频"));
    return area->StartClaudeDesktop();
  }

 private:
  Server& s_;
};

}  // namespace

void FillPhoneDesktopCore(Server& s, browser::phone::Core& c) {
  Server* sp = &s;
  c.claude_desktop = std::make_shared<DesktopStarter>(s);
  c.acquire_desktop_view = [sp]() -> base::Result<std::function<void()>> {
    std::shared_ptr<desktop::display::Displays> displays = sp->displays;
    if (!displays) return std::function<void()>();
    auto release = displays->DesktopViews().Acquire(displays->DesktopVisibility());
    if (!release) return base::Fail(release.error());
    return std::function<void()>([r = *release] { r(); });
  };
  c.current_job = [sp]() -> std::optional<browser::phone::Core::JobView> {
    jobs::Job j = sp->Jobs().Snapshot();
    if (j.id.empty()) return std::nullopt;
    return browser::phone::Core::JobView{j.id, j.kind, j.running, j.error};
  };
  c.submit_job = [sp](std::string_view kind,
                      std::function<base::Error()> body) -> base::Result<std::string> {
    auto job = sp->JobRunner().Submit(kind, std::move(body));
    if (!job) return base::Fail(job.error());
    return job->id;
  };
  c.desktop_files = [sp](const base::Context& ctx, std::string_view method, std::string_view route,
                         std::string body) -> base::Result<std::string> {
    std::shared_ptr<files::fileinput::Area> area = sp->fileinput_area;
    if (!area) return base::Fail(std::string("桌面文件传递尚未就绪"));
    base::BytesSource source(body);
    auto answer = area->GuestFilesForDesktop(ctx, "", "desktop", method, route, &source, "");
    if (!answer) return base::Fail(answer.error());
    return json::Write(*answer);
  };
  c.validate_image = [](std::string_view png) { return files::fileinput::ValidateInputImage(png); };
}

}  // namespace tolv::service::workbench
