#include "internal/guest/environment/storage_routes.h"

#include <cstdio>
#include <memory>

#include "internal/guest/environment/rules.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_move.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {
namespace {

using Env = std::shared_ptr<const RoutesEnv>;

// A job failure whose text the job record keeps as it is.
base::Error UserFailure(const std::string& text, const base::Error& cause = {}) {
  return base::Error(std::make_shared<usererror::Failure>(text, "", cause));
}

// The failure's own text as a user failure.
base::Error Own(const base::Error& err) {
  if (!err || dynamic_cast<const usererror::Failure*>(err.node()) != nullptr) return err;
  return UserFailure(err.message(), err);
}

bool LocalVMStorage(const RoutesEnv& e) {
  return e.full_mode && !e.runtime().ContainerConfigured();
}

std::string StorageInitiator(const web::Request& r) {
  return jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
}

StorageRecoveryView RecoveryView(const RoutesEnv& e) {
  auto [pending, text] = e.storage_recovery();
  return StorageRecoveryView{pending, text, false};
}

// {"recovery": view}.
struct RecoveryReply {
  StorageRecoveryView recovery;
};

constexpr auto JsonFields(const RecoveryReply*) {
  return json::Fields(json::Field("recovery", &RecoveryReply::recovery));
}

void ReplyRecovery(web::ResponseWriter& w, const RoutesEnv& e) {
  webjson::JSONReply(w, RecoveryReply{RecoveryView(e)});
}

// The location's keys in their own order, then the error text of a deleted
// storage and the suggested first folder.
struct LocationReply {
  std::string directory;
  bool custom = false;
  bool has_environment = false;
  std::string backup;
  bool missing = false;
  std::string error;
  std::string suggested_directory;
};

constexpr auto JsonFields(const LocationReply*) {
  using R = LocationReply;
  return json::Fields(json::Field("directory", &R::directory), json::Field("custom", &R::custom),
                      json::Field("has_environment", &R::has_environment),
                      json::Field("backup", &R::backup, json::OmitEmpty),
                      json::Field("missing", &R::missing, json::OmitEmpty),
                      json::Field("error", &R::error, json::OmitEmpty),
                      json::Field("suggested_directory", &R::suggested_directory, json::OmitEmpty));
}

void ReplyLocation(web::ResponseWriter& w, const StorageLocation& loc, const base::Error& err,
                   const std::string& suggested = "") {
  webjson::JSONReply(w, LocationReply{loc.directory, loc.custom, loc.has_environment, loc.backup,
                                      loc.missing, err ? err.message() : "", suggested});
}

void GetStorage(const Env& env, web::ResponseWriter& w) {
  const RoutesEnv& e = *env;
  if (e.storage_recovery().first) {
    ReplyRecovery(w, e);
    return;
  }
  LocationRead read = GetStorageLocation(e.profile);
  e.note_deleted_storage(read.error);
  if (base::Is(read.error, ErrStorageDeleted())) {
    ReplyLocation(w, read.location, read.error);
    return;
  }
  if (base::Is(read.error, ErrStorageRuntimeRequired())) {
    (void)e.fail_storage_recovery(read.error);
    ReplyRecovery(w, e);
    return;
  }
  if (read.error) {
    webjson::RequestError(w, read.error);
    return;
  }
  std::string suggested;
  if (!read.location.custom && !read.location.has_environment) {
    // Only a Windows desktop installation has a folder to suggest; the
    // initialization state is asked only then.
    auto exe = platform::ExecutablePath();
    std::string candidate = exe ? InitialStorageDirectory(*exe) : "";
    if (!candidate.empty() && e.initialization_pending) {
      auto pending = e.initialization_pending();
      if (!pending) {
        webjson::RequestError(w, pending.error());
        return;
      }
      if (*pending) suggested = candidate;
    }
  }
  ReplyLocation(w, read.location, {}, suggested);
}

bool IsPermissionError(const base::Error& err) { return base::Is(err, base::ErrPermission()); }

// The body of the "storage" job.
base::Error MoveJob(const Env& env, const StorageChangeRequest& req) {
  const RoutesEnv& e = *env;
  const base::Context ctx = e.runner->OperationContext();
  if (base::Error err = RecoverStorage(ctx, e.profile)) return Own(e.fail_storage_recovery(err));
  LocationRead read = GetStorageLocation(e.profile);
  if (read.error && !(req.missing && base::Is(read.error, ErrStorageDeleted()))) {
    return Own(read.error);
  }
  const StorageLocation& seen = read.location;
  if (seen.directory != req.previous || seen.has_environment != req.migrate ||
      seen.missing != req.missing) {
    return UserFailure("环境或存储位置已改变，请重新打开设置后再选择");
  }
  if (base::Error err = ValidateStorageTarget(e.profile, req.directory)) {
    if (IsPermissionError(err)) {
      return UserFailure(
          "无法读取或写入所选存储目录，请在当前页面选择有权限的本地文件夹后重试，已有数据已保留",
          err);
    }
    return Own(err);
  }
  if (base::Error err = ValidateStoragePlacement(req.directory, e)) return Own(err);
  if (seen.has_environment) {
    if (base::Error err = e.runtime().StopEnvironment(ctx)) return err;
  }
  e.runner->SetMessage("正在检查环境存储…");
  MoveResult moved = MoveStorageWithRuntime(
      ctx, e.profile, req.directory, nullptr,
      [&e](uint64_t done, uint64_t total) {
        e.runner->SetMessage(StorageProgressText(done, total));
      },
      seen);
  if (moved.error) {
    if (base::Is(GetStorageLocation(e.profile).error, ErrStorageRuntimeRequired())) {
      return Own(e.fail_storage_recovery(moved.error));
    }
    if (base::Is(moved.error, base::ErrCanceled())) return moved.error;
    if (IsPermissionError(moved.error)) {
      return UserFailure(
          "无法写入所选存储目录。请在当前页面选择有写入权限的本地文件夹后重试，已有数据已保留",
          moved.error);
    }
    return Own(moved.error);
  }
  e.note_deleted_storage({});
  return {};
}

void PostStorage(const Env& env, web::ResponseWriter& w, web::Request& r) {
  auto req = std::make_shared<StorageChangeRequest>();
  if (!webjson::ReadJSON(w, r, *req)) return;
  AnswerSubmission(w, env->runner->Submit(StorageInitiator(r), "storage", "",
                                          [env, req] { return MoveJob(env, *req); }));
}

}  // namespace

std::string StorageProgressText(uint64_t done, uint64_t total) {
  char buf[96];
  const double gib = static_cast<double>(uint64_t{1} << 30);
  std::snprintf(buf, sizeof buf, "正在迁移环境数据 · %.1f / %.1f GiB",
                static_cast<double>(done) / gib, static_cast<double>(total) / gib);
  return buf;
}

base::Error ValidateStoragePlacement(const std::string& folder, const RoutesEnv& env) {
  auto physical = mounts::StoragePhysicalPath(folder);
  if (!physical) return physical.error();
  auto projects = env.project_paths();
  if (!projects) return projects.error();
  for (const std::string& project : *projects) {
    if (project.empty()) continue;
    auto p = mounts::StoragePhysicalPath(project);
    if (!p) return p.error();
    if (mounts::StoragePathsOverlap(*physical, *p)) {
      return base::Error::New("环境存储目录与已共享的项目重叠，请选择项目以外的专用文件夹");
    }
  }
  return {};
}

void HandleStorage(const Env& env, web::ResponseWriter& w, web::Request& r) {
  if (!LocalVMStorage(*env)) {
    web::Error(w, "仅本机虚拟机支持调整存储位置", 409);
    return;
  }
  if (r.method == "POST") {
    PostStorage(env, w, r);
  } else {
    GetStorage(env, w);
  }
}

void HandleRecoverStorage(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (!LocalVMStorage(e)) {
    web::Error(w, "请在虚拟机所在电脑上恢复环境存储", 409);
    return;
  }
  if (!e.storage_recovery().first) {
    web::Error(w, "当前环境存储无需恢复", 409);
    return;
  }
  StorageRecoverRequest body;
  if (!webjson::ReadJSON(w, r, body)) return;
  AnswerSubmission(
      w, e.runner->Submit(StorageInitiator(r), "storage-recovery", "", [env]() -> base::Error {
        const RoutesEnv& e = *env;
        const base::Context ctx = e.runner->OperationContext();
        e.runner->SetMessage("正在恢复环境存储并检查数据位置…");
        base::Error err = RecoverStorage(ctx, e.profile);
        if (!err) err = GetStorageLocation(e.profile).error;
        if (!err) err = e.runtime().PrepareEnvironment(ctx);
        if (err) return Own(e.fail_storage_recovery(err));
        e.clear_storage_recovery();
        e.runner->SetMessage("环境存储已恢复，可以启动环境");
        return {};
      }));
}

}  // namespace tolv::guest::environment
