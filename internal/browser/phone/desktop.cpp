/*
 * Connects a Core's desktop functions to the service's areas. FillDesktopCore stores closures that
 * hold plain pointers to the service's registry, job manager and job runner. The ones that need an
 * area call Find at each use, so an area missing at fill time can still be found later. A missing
 * area becomes an error, except for the view demand, which then succeeds with nothing to release.
 */
#include "internal/browser/phone/desktop.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/display/displays.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::phone {
namespace {

// The desktops area as the phone asks it to start Claude Desktop; the area
// is looked up at each start.
class DesktopStarter final : public ClaudeDesktopStarter {
 public:
  explicit DesktopStarter(const serviceapi::Registry& hood) : hood_(hood) {}
  base::Error StartClaudeDesktop() override {
    std::shared_ptr<desktop::claudedesktop::Desktops> area =
        hood_.Find<desktop::claudedesktop::Desktops>();
    if (!area) return base::Error::New(webjson::NotBuiltText("环境桌面与音频"));
    return area->StartClaudeDesktop();
  }

 private:
  const serviceapi::Registry& hood_;
};

}  // namespace

void FillDesktopCore(serviceapi::Service& s, Core& c) {
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Manager* jobs = &s.jobs;
  jobs::Runner* runner = &s.job_runner;
  c.claude_desktop = std::make_shared<DesktopStarter>(s.neighbours);
  // Has three outcomes: without displays, success with an empty function; when Acquire fails, its
  // error; otherwise a function that calls the acquired release. A caller must therefore test the
  // function before calling it, since invoking an empty std::function throws.
  c.acquire_desktop_view = [hood]() -> base::Result<std::function<void()>> {
    std::shared_ptr<desktop::display::Displays> displays = hood->Find<desktop::display::Displays>();
    if (!displays) return std::function<void()>();
    auto release = displays->DesktopViews().Acquire(displays->DesktopVisibility());
    if (!release) return base::Fail(release.error());
    return std::function<void()>([r = *release] { r(); });
  };
  c.current_job = [jobs]() -> std::optional<Core::JobView> {
    jobs::Job j = jobs->Snapshot();
    // An empty id in the snapshot stands for no job at all, so callers get nullopt instead of a
    // view with blank fields.
    if (j.id.empty()) return std::nullopt;
    return Core::JobView{j.id, j.kind, j.running, j.error};
  };
  c.submit_job = [runner](std::string_view kind,
                          std::function<base::Error()> body) -> base::Result<std::string> {
    auto job = runner->Submit(kind, std::move(body));
    if (!job) return base::Fail(job.error());
    return job->id;
  };
  c.desktop_files = [hood](const base::Context& ctx, std::string_view method,
                           std::string_view route, std::string body) -> base::Result<std::string> {
    std::shared_ptr<files::fileinput::Area> area = hood->Find<files::fileinput::Area>();
    if (!area) return base::Fail(std::string("桌面文件传递尚未就绪"));
    // body is the closure's own by-value parameter, so the source built on it and passed by
    // pointer stays usable for the whole call.
    base::BytesSource source(body);
    auto answer = area->GuestFilesForDesktop(ctx, "", "desktop", method, route, &source, "");
    if (!answer) return base::Fail(answer.error());
    return json::Write(*answer);
  };
  c.validate_image = [](std::string_view png) { return files::fileinput::ValidateInputImage(png); };
}

}  // namespace tolv::browser::phone
