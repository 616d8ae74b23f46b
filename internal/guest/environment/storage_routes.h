// The storage routes: where the environment's storage lives
// (GET /api/environment/storage), moving it as a "storage" job
// (POST /api/environment/storage), and recovering an interrupted or broken
// storage as a "storage-recovery" job (POST /api/environment/storage/recover).
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/routes.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// The body of a move: the folder chosen and the location the user saw.
struct StorageChangeRequest {
  std::string directory;
  std::string previous;
  bool migrate = false;
  bool missing = false;
};

constexpr auto JsonFields(const StorageChangeRequest*) {
  using R = StorageChangeRequest;
  return json::Fields(json::Field("directory", &R::directory), json::Field("previous", &R::previous),
                      json::Field("migrate", &R::migrate), json::Field("missing", &R::missing));
}

// The body of a recovery; repair carries no behaviour.
struct StorageRecoverRequest {
  bool repair = false;
};

constexpr auto JsonFields(const StorageRecoverRequest*) {
  return json::Fields(json::Field("repair", &StorageRecoverRequest::repair, json::OmitEmpty));
}

// Refuses a storage folder that overlaps a shared project folder.
base::Error ValidateStoragePlacement(const std::string& folder, const RoutesEnv& env);

// "正在迁移环境数据 · 1.5 / 3.0 GiB"
std::string StorageProgressText(uint64_t done, uint64_t total);

void HandleStorage(const std::shared_ptr<const RoutesEnv>& env, web::ResponseWriter& w,
                   web::Request& r);
void HandleRecoverStorage(const std::shared_ptr<const RoutesEnv>& env, web::ResponseWriter& w,
                          web::Request& r);

}  // namespace tolv::guest::environment
