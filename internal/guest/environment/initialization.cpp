#include "internal/guest/environment/initialization.h"

#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/routes.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {

namespace {

using Env = std::shared_ptr<const RoutesEnv>;

constexpr int64_t kMaxInitRecordBytes = 64 * 1024;
constexpr std::string_view kUnreadable = "初始化记录无法读取，请保留现有数据并导出诊断包";
constexpr std::string_view kDesktopOnly = "请在本机 Tolv 窗口完成初始化";

std::string InitiatorOf(const web::Request& r) {
  return jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
}

struct View {
  bool required = false;
  bool started = false;
  bool tracked = false;
  bool prepared = false;
  bool desktop_active = false;
};
constexpr auto JsonFields(const View*) {
  using V = View;
  return json::Fields(json::Field("required", &V::required), json::Field("started", &V::started),
                      json::Field("tracked", &V::tracked), json::Field("prepared", &V::prepared),
                      json::Field("desktop_active", &V::desktop_active, json::OmitEmpty));
}

struct ActionRequest {
  std::string action;
};
constexpr auto JsonFields(const ActionRequest*) {
  return json::Fields(json::Field("action", &ActionRequest::action));
}

struct Completed {
  bool completed = false;
};
constexpr auto JsonFields(const Completed*) {
  return json::Fields(json::Field("completed", &Completed::completed));
}

InitializationState StateFor(const RoutesEnv& e, base::Error* error) {
  Runtime& rt = e.runtime();
  Host* host = rt.AttachedHost();
  if (host == nullptr) return {};
  // The lease counts only through the runtime's own view of it.
  return ReadInitializationStateOf(*host, rt, rt.DesktopOnboardingLeaseActive(), error);
}

bool DesktopWindow(const RoutesEnv& e, const web::Request& r) {
  return e.full_mode && !containerenv::Configured(e.profile) && e.trusted_view && e.trusted_view(r);
}

// Answers a "begin" from the setup window while an install job runs.
bool ObserveRunningInstall(const RoutesEnv& e, web::ResponseWriter& w, const web::Request& r,
                           std::string_view action) {
  if (action != "begin" || InitiatorOf(r) != "setup") return false;
  const jobs::Job job = e.jobs->Snapshot();
  if (!job.running || (job.kind != "start" && job.kind != "guest-install")) return false;
  base::Error err;
  const InitializationState state = StateFor(e, &err);
  if (err || (state.required && !state.started)) return false;
  webjson::JSONReply(w, Completed{!state.required});
  return true;
}

base::Error FinishInitialization(const RoutesEnv& e, const web::Request& r) {
  bool ready = false;
  {
    std::lock_guard lock(*e.mu);
    ready = e.ready();
  }
  Runtime& rt = e.runtime();
  if (!ready || !rt.VMRunning(r.ctx)) {
    return base::Error::New("客机尚未就绪，请继续安装并完成启动检查");
  }
  if (e.load_config) {
    if (auto config = e.load_config(e.config_path)) {
      if (!*config) return config->error();
    }
  }
  if (Host* host = rt.AttachedHost()) {
    if (auto config = host->LoadNetworkConfig(); config && *config) {
      if (base::Error err = host->RequireManagedProxy(**config)) return err;
    }
  }
  if (!e.network_verified || !e.network_verified()) {
    return base::Error::New("环境网络检查尚未通过，请在初始化界面重新检查");
  }
  InitializationRecord done;
  done.completed = true;
  return WriteInitialization(e, r, done);
}

void HandleGet(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (InitiatorOf(r) == "setup") e.runtime().TouchDesktopOnboarding();
  base::Error err;
  const InitializationState s = StateFor(e, &err);
  if (err) return webjson::RequestError(w, err);
  webjson::JSONReply(w, View{s.required, s.started, s.tracked, s.prepared, s.desktop_active});
}

void HandlePost(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (!DesktopWindow(e, r)) return web::Error(w, std::string(kDesktopOnly), 403);
  ActionRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;

  std::unique_lock<std::mutex> op;
  if (req.action == "complete") {
    if (base::Error err = e.runner->LockCompletion(r.ctx)) {
      return web::Error(w, err.message(), 409);
    }
    op = std::unique_lock<std::mutex>(*e.op, std::adopt_lock);
  } else {
    op = std::unique_lock<std::mutex>(*e.op, std::try_to_lock);
    if (!op.owns_lock()) {
      if (ObserveRunningInstall(e, w, r, req.action)) return;
      return web::Error(w, jobs::ErrOperationBusy().message(), 409);
    }
  }
  if (r.ctx.done()) return webjson::RequestError(w, r.ctx.err());
  if (!DesktopWindow(e, r)) return web::Error(w, std::string(kDesktopOnly), 403);
  if (e.require_storage_ready) {
    if (base::Error err = e.require_storage_ready()) return webjson::RequestError(w, err);
  }
  if (e.jobs->Busy()) {
    if (ObserveRunningInstall(e, w, r, req.action)) return;
    return web::Error(w, "环境操作仍在进行，请等待完成后继续", 409);
  }
  base::Error err;
  const InitializationState state = StateFor(e, &err);
  if (err) return webjson::RequestError(w, err);

  Runtime& rt = e.runtime();
  const bool desktop = InitiatorOf(r) != "agent";
  base::Error failed;
  if (req.action == "begin" || req.action == "install" || req.action == "release") {
    if (state.required) {
      InitializationRecord record;
      record.started = req.action == "install" ? true : state.started;
      failed = WriteInitialization(e, r, record);
      if (!failed) {
        if (req.action == "release") {
          rt.ReleaseDesktopOnboarding();
        } else if (desktop) {
          rt.ClaimDesktopOnboarding();
        }
      }
    }
  } else if (req.action == "complete") {
    failed = FinishInitialization(e, r);
    if (!failed) rt.ClearDesktopOnboarding();
  } else {
    failed = base::Error::New("未知的初始化操作");
  }
  if (failed) return webjson::RequestError(w, failed);
  webjson::JSONReply(w, Completed{req.action == "complete" ? true : !state.required});
}

}  // namespace

InitializationState ReadInitializationStateOf(Host& host, Runtime& rt, bool lease_active,
                                              base::Error* error) {
  *error = {};
  const std::string& profile = host.Profile();
  if (!host.FullMode() || containerenv::Configured(profile) || host.RequireStorageReady()) return {};
  auto bytes = ReadFileBytes(profile + "/" + std::string(kInitializationFile), kMaxInitRecordBytes);
  const bool missing = !bytes && base::Is(bytes.error(), base::ErrNotExist());
  if (!bytes && !missing) {
    *error = bytes.error();
    return {};
  }
  const std::optional<jobs::Job> job = host.RunningJob();
  const bool installing = job && job->running && (job->kind == "start" || job->kind == "guest-install");
  const bool progress = installing && job->setup_progress.has_value();
  InitializationState s;
  s.prepared = rt.EnvironmentPrepared();
  if (missing) {
    auto install = guestos::LoadInstallation(profile);
    if (!install) {
      *error = install.error();
      return {};
    }
    const bool recorded = install->has_value();
    s.required = recorded || !s.prepared || progress;
    s.started = recorded || (installing && s.required);
    s.tracked = false;
    s.desktop_active = s.required && lease_active;
    return s;
  }
  InitializationRecord record;
  record.version = 0;
  if (json::DecodeLenient(*bytes, record) || record.version != 1) {
    *error = base::Error::New(std::string(kUnreadable));
    return {};
  }
  if (auto install = guestos::LoadInstallation(profile); !install) {
    *error = install.error();
    return {};
  }
  s.required = !record.completed;
  if (record.started) {
    s.started = true;
  } else if (!record.completed && installing) {
    s.started = !s.prepared || progress;
  }
  s.tracked = true;
  s.desktop_active = !record.completed && lease_active;
  return s;
}

base::Result<bool> InitializationPending(Host& host, Runtime& rt) {
  base::Error err;
  const InitializationState s = ReadInitializationStateOf(host, rt, false, &err);
  if (err) return base::Fail(err);
  return s.required && !s.started && !s.prepared;
}

OnboardingLease::OnboardingLease(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point OnboardingLease::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void OnboardingLease::Touch() {
  std::lock_guard lock(mu_);
  if (!released_) until_ = Now() + kOnboardingLease;
}

void OnboardingLease::Claim() {
  std::lock_guard lock(mu_);
  released_ = false;
  until_ = Now() + kOnboardingLease;
}

void OnboardingLease::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  until_.reset();
}

void OnboardingLease::Clear() {
  std::lock_guard lock(mu_);
  released_ = false;
  until_.reset();
}

bool OnboardingLease::Active() {
  std::lock_guard lock(mu_);
  return until_ && *until_ > Now();
}

base::Error WriteInitialization(const RoutesEnv& e, const web::Request& r,
                                const InitializationRecord& record) {
  std::shared_ptr<InitializationAccount> account =
      e.initialization_account ? e.initialization_account() : nullptr;
  if (!account) return base::Error::New("Tolv 已锁定，请先登录");
  std::unique_lock<std::mutex> held = account->TryHold();
  if (!held.owns_lock()) return base::Error::New("账户状态正在更新，请稍后重新进入工作台");
  const std::optional<base::Context> admitted = e.request_epoch ? e.request_epoch(r) : std::nullopt;
  const std::optional<base::Context> current = account->Epoch();
  if (!admitted || !current || admitted->state() != current->state() || admitted->done() ||
      !account->HoldsKey()) {
    return base::Error::New("Tolv 登录状态已变化，请重新进入工作台");
  }
  if (r.ctx.done()) return r.ctx.err();
  if (Host* host = e.runtime().AttachedHost()) {
    if (base::Context life = host->LifetimeContext(); life.done()) return life.err();
  }
  auto text = json::EncodeIndented(record);
  if (!text) return text.error();
  return platform::WritePrivateFile(e.profile + "/" + std::string(kInitializationFile),
                                    *text + "\n");
}

std::vector<std::pair<std::string, web::HandlerFunc>> InitializationRoutes(const Env& env) {
  return {
      {"GET /api/environment/initialization",
       [env](web::ResponseWriter& w, web::Request& r) { HandleGet(env, w, r); }},
      {"POST /api/environment/initialization",
       [env](web::ResponseWriter& w, web::Request& r) { HandlePost(env, w, r); }},
  };
}

}  // namespace tolv::guest::environment
