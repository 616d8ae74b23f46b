/*
 * Carries a light or dark variant to the guest by two routes: a JSON call to the browser
 * controller and a shell script that feeds a Python program to the guest. Saved settings are
 * applied in the background, a report from the page within its own request. theme_mu_ is taken
 * before the service lock, which is held just long enough to copy readiness and token, so callers
 * must not already hold the service lock. Both paths run inside a service activity, which has to
 * be ended, and under the kGuestThemeLimit timeout.
 */
#include "internal/desktop/appearance/guest_theme.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/desktop/appearance/settings.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::appearance {

namespace {

constexpr std::string_view kBadVariant = "主题模式无效，仅支持 light 或 dark";

bool ValidVariant(std::string_view v) { return v == "light" || v == "dark"; }

struct SyncReply {
  bool ok = true;
  std::string variant;
  bool synced = false;
};
constexpr auto JsonFields(const SyncReply*) {
  return json::Fields(json::Field("ok", &SyncReply::ok), json::Field("variant", &SyncReply::variant),
                      json::Field("synced", &SyncReply::synced));
}

std::string VariantBody(std::string_view variant) {
  auto body = json::Encode(GuestThemeState{std::string(variant)});
  return body ? *body : std::string("{\"variant\":\"\"}");
}

}  // namespace

// The variant is returned as stored, so callers check it with ValidVariant. A missing file counts
// as an empty variant; another stat failure goes on to the read.
base::Result<std::string> LoadGuestThemeState(const std::string& config_dir) {
  const std::string path = config_dir + "/" + std::string(kGuestThemeFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  GuestThemeState state;
  if (base::Error err = records::ReadPrivate(path, state, 65536)) return base::Fail(err);
  return state.variant;
}

base::Error SaveGuestThemeState(const std::string& config_dir, const std::string& variant) {
  return records::WritePrivate(config_dir + "/" + std::string(kGuestThemeFile),
                               GuestThemeState{variant});
}

std::string ResolvedGuestTheme(const std::string& config_dir) {
  Loaded loaded = LoadSavedAppearance(config_dir);
  if (loaded.err) return "";
  auto reported = [&config_dir]() -> std::string {
    auto v = LoadGuestThemeState(config_dir);
    return v && ValidVariant(*v) ? *v : "";
  };
  // With nothing saved, the page's report decides whatever the sync default is; once a record
  // exists, its sync switch is asked first. With sync on, mode "system" and a stored "light" give
  // "light".
  if (!loaded.saved) return reported();
  if (!loaded.record.syncGuestTheme) return "";
  if (ValidVariant(loaded.record.mode)) return loaded.record.mode;
  return reported();
}

// The quoted heredoc delimiter keeps the shell from expanding $ or backticks in the program, and
// "-" makes Python read it from standard input. Without python3 the "if" runs nothing and exits 0,
// so such a guest counts as no failure.
std::string ApplyThemeScript(std::string_view program, const std::string& variant) {
  std::string text = "if command -v python3 >/dev/null 2>&1; then /usr/bin/python3 -I - " +
                     base::ShellQuote(variant) + " <<'TOLV_THEME_PY'\n";
  text += program;
  // The closing delimiter must stand on a line of its own, so a program without a final newline
  // gets one.
  if (!text.ends_with('\n')) text += '\n';
  text += "TOLV_THEME_PY\nfi";
  return text;
}

GuestTheme::GuestTheme(GuestThemeCore core)
    : core_(std::move(core)),
      tasks_(core_.lifetime ? core_.lifetime() : base::Context::Background()) {}

GuestTheme::~GuestTheme() { Close(); }

// Also called by the destructor: the tasks hold this pointer and must be joined while the members
// still exist.
void GuestTheme::Close() { tasks_.Close(); }

// Takes the service lock for the two _locked callbacks and returns a copy of the token, so that no
// slow guest call runs under that lock.
std::pair<bool, std::string> GuestTheme::IsReady() {
  if (!core_.mu) return {false, ""};
  std::lock_guard lock(*core_.mu);
  const bool ready = core_.ready_locked && core_.ready_locked();
  return {ready, ready && core_.token_locked ? core_.token_locked() : ""};
}

void GuestTheme::LogFailure(const base::Error& err) {
  if (core_.log) core_.log("warn", "appearance", err.message());
}

base::Error GuestTheme::ApplyGuestTheme(const base::Context& ctx, const std::string& variant) {
  if (!ValidVariant(variant)) return base::Error::New(std::string(kBadVariant));
  std::lock_guard lock(theme_mu_);
  auto [ready, token] = IsReady();
  if (!ready) return {};
  // Failures are collected rather than returned at once, so a refusing controller does not keep
  // the script from running.
  std::vector<base::Error> failures;
  if (!core_.guest_api) {
    failures.push_back(base::Error::New("browser controller is unreachable"));
  } else if (base::Error err = core_.guest_api(ctx, token, "POST", "/theme", VariantBody(variant))) {
    failures.push_back(err);
  }
  if (core_.should_sync_files && core_.should_sync_files() && core_.guest) {
    std::string script =
        ApplyThemeScript(core_.apply_theme_program ? core_.apply_theme_program() : "", variant);
    if (core_.wrap_as_work_user) script = core_.wrap_as_work_user(script);
    if (base::Error err = core_.guest(ctx, script)) failures.push_back(err);
  }
  return base::Join(failures);
}

base::Error GuestTheme::ClearGuestBrowserTheme(const base::Context& ctx) {
  std::lock_guard lock(theme_mu_);
  auto [ready, token] = IsReady();
  if (!ready || !core_.guest_api) return {};
  return core_.guest_api(ctx, token, "POST", "/theme", VariantBody(""));
}

void GuestTheme::RunGuestThemeTask(std::function<base::Error(const base::Context&)> work) {
  if (!IsReady().first || !core_.begin_activity) return;
  const base::Context life = core_.lifetime ? core_.lifetime() : base::Context::Background();
  auto activity = core_.begin_activity(life);
  if (!activity) return;
  // Shared because either side may have to call the end callback: the task after its work, or the
  // last line of this method when the group does not start the task.
  auto shared = std::make_shared<std::pair<base::Context, std::function<void()>>>(std::move(*activity));
  base::Error started = tasks_.Go([this, shared, work = std::move(work)] {
    auto [ctx, cancel] = base::WithTimeout(shared->first, kGuestThemeLimit);
    if (base::Error err = work(ctx)) LogFailure(err);
    cancel();
    shared->second();
  });
  if (started) shared->second();
}

void GuestTheme::ApplyGuestThemeAsync(const std::string& variant) {
  RunGuestThemeTask(
      [this, variant](const base::Context& ctx) { return ApplyGuestTheme(ctx, variant); });
}

void GuestTheme::OnAppearanceSaved(const Appearance& a) {
  if (!a.syncGuestTheme) {
    RunGuestThemeTask([this](const base::Context& ctx) { return ClearGuestBrowserTheme(ctx); });
    return;
  }
  // An explicit mode is stored as if the page had reported it, so a later switch to "system"
  // starts from it. In mode "system" itself the stored variant is applied, and without a valid one
  // the guest is left as it is.
  if (ValidVariant(a.mode)) {
    (void)SaveGuestThemeState(core_.config_dir, a.mode);
    ApplyGuestThemeAsync(a.mode);
    return;
  }
  auto reported = LoadGuestThemeState(core_.config_dir);
  if (reported && ValidVariant(*reported)) ApplyGuestThemeAsync(*reported);
}

void GuestTheme::SyncGuestAppearance(web::ResponseWriter& w, web::Request& r) {
  GuestThemeState state;
  if (!webjson::ReadJSON(w, r, state, kGuestThemeBodyLimit)) return;
  if (!ValidVariant(state.variant)) {
    return webjson::RequestError(w, base::Error::New(std::string(kBadVariant)));
  }
  // Stored before sync and readiness are looked at, so a report made while the guest is down is
  // there for ResolvedGuestTheme later.
  if (SaveGuestThemeState(core_.config_dir, state.variant)) {
    return webjson::RequestError(w, base::Error::New("主题同步状态未能保存，请重试"));
  }
  Loaded loaded = LoadSavedAppearance(core_.config_dir);
  if (loaded.err) return webjson::RequestError(w, loaded.err);
  SyncReply reply;
  reply.variant = state.variant;
  if (loaded.record.syncGuestTheme && IsReady().first && core_.begin_activity) {
    if (auto activity = core_.begin_activity(r.ctx)) {
      auto [ctx, cancel] = base::WithTimeout(activity->first, kGuestThemeLimit);
      base::Error err = ApplyGuestTheme(ctx, state.variant);
      cancel();
      activity->second();
      if (err) LogFailure(err);
      // A failed application is logged and shows up as synced false; the reply stays ok because
      // the report itself was stored.
      reply.synced = !err;
    }
  }
  webjson::JSONReply(w, reply);
}

}  // namespace tolv::desktop::appearance
