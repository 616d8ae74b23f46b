/*
 * Carries a chosen install from its saved record to a started environment in one pass.
 * beginGuestInstall checks the request against the record, fetches the image when the record has a
 * source, and hands the resulting plan to the template that the environment starts from. The
 * record is completed last, so a run that stopped earlier can be repeated and goes on from what is
 * on disk. AsIs and Refusal wrap errors whose text the user should read, while errors of the
 * environment hooks go back unwrapped.
 */
#include "internal/guest/guestos/guest_install.h"

#include <sys/stat.h>

#include <cstdio>

#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::guest::guestos {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kFreshEnvironmentGiB = 16;

// A user failure whose whole text is err's.
base::Error AsIs(const base::Error& err) {
  // No error stays no error, and a user failure is not wrapped twice; otherwise err is kept as the
  // cause.
  if (!err || dynamic_cast<const usererror::Failure*>(err.node()) != nullptr) return err;
  return base::Error(std::make_shared<usererror::Failure>(err.message(), "", err));
}

base::Error Refusal(const char* text) { return AsIs(base::Error::New(text)); }

// The deepest existing folder of path.
std::string Existing(std::string path) {
  struct stat st{};
  // With only /c present, /c/state/guest-media is cut to /c/state and then to /c.
  while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    path.resize(slash);
  }
  return path;
}

}  // namespace

base::Error beginGuestInstall(const base::Context& ctx, const GuestInstallRequest& req,
                              const GuestInstallHooks& h) {
  const std::string& config = req.config_dir;
  const std::string shown = h.display_name ? h.display_name(req.system) : req.system;
  jobs::SetupProgress start;
  start.phase = "image";
  start.system = req.system;
  start.label = "正在准备 " + shown + " 安装材料";
  if (h.progress) h.progress(start);

  if (h.configure) {
    // A refusal with a sentence for the user (no proxy node selected, the
    // node not applied) is shown as it is; the job runner words the rest.
    if (auto err = h.configure(ctx)) return usererror::ContainsHan(err.message()) ? AsIs(err) : err;
  }

  // This local holds the storage use until the function returns, so it spans the download and the
  // start.
  auto storage = h.acquire_storage();
  if (!storage) return storage.error();

  auto loaded = LoadInstallation(config);
  if (!loaded) return AsIs(loaded.error());
  if (!*loaded || (*loaded)->system != req.system)
    return Refusal("已有其他安装选择，请继续原安装");
  Installation rec = **loaded;
  if ((!req.media.empty() && req.media != rec.media) ||
      (!req.sha256.empty() && req.sha256 != rec.sha256))
    return Refusal("已有其他安装选择，请继续原安装");
  if (auto err = SaveInstallation(config, rec)) return AsIs(err);

  hostimage::Plan bound;
  if (rec.HasSource()) {
    auto unstarted = UnstartedInstallation(config, rec);
    if (!unstarted) return AsIs(unstarted.error());
    const std::string cache = config + "/state/guest-media/" + req.system;
    const int64_t remaining = rec.source->RemainingBytes(cache);
    // Rounds up to whole GiB: 2 MiB left counts as 1, and an unstarted environment adds 16, which
    // gives 17.
    const int64_t need = (remaining + kGiB - 1) / kGiB + (*unstarted ? kFreshEnvironmentGiB : 0);
    // The cache folder may not exist yet, so its deepest existing parent is measured. Without an
    // answer the check is skipped.
    if (std::optional<int64_t> free = h.free_gib(Existing(cache)); free && *free < need) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "磁盘可用空间不足：安装需要约 %lld GiB 可用空间，当前只有 %lld GiB。"
                    "请释放空间后继续安装；已下载的部分会保留。",
                    static_cast<long long>(need), static_cast<long long>(*free));
      return Refusal(text);
    }
    auto prepared = hostimage::Prepare(ctx, cache, h.out, h.transport, *rec.source);
    if (!prepared) return AsIs(prepared.error());
    if (auto err = RecordPreparedMedia(config, rec.id, *prepared)) return AsIs(err);
    bound = *prepared;
  }

  if (auto err = h.prepare_environment(ctx)) return err;
  if (auto err = WriteLinuxTemplate(config + "/state", bound)) return AsIs(err);
  if (auto err = h.start_environment_disk(ctx)) return err;
  if (auto err = FinishLinuxInstallation(config, rec.id)) return AsIs(err);
  return {};
}

}  // namespace tolv::guest::guestos
