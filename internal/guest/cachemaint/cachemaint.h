// Cache maintenance: the user frees space taken by regenerable caches in
// the guest (Claude Code's per account, the isolated browser's and Claude
// Desktop's web caches) without any login, session, project or setting
// being touched.
//
//   POST /api/environment/cache/inventory   lists what can be cleaned
//   POST /api/environment/cache/clean       moves selected caches into a
//                                           recovery batch
//   POST /api/environment/cache/restore     moves a batch back
//
// The file system work is done in the guest by one embedded program (the
// cache maintenance program), run as root with a JSON request on standard
// input. The service keeps the last inventory in memory as a plan: a clean
// may name only items of that plan, within 600 s and the same environment
// run, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::cachemaint {

struct cacheItem {
  std::string id;
  std::string title;
  std::string location;
  int64_t bytes = 0;
  int64_t files = 0;
  std::string state;  // "absent", "ready" or "blocked"
  std::string reason;
  std::string fingerprint;
};

constexpr auto JsonFields(const cacheItem*) {
  using I = cacheItem;
  return json::Fields(json::Field("id", &I::id), json::Field("title", &I::title),
                      json::Field("location", &I::location), json::Field("bytes", &I::bytes),
                      json::Field("files", &I::files), json::Field("state", &I::state),
                      json::Field("reason", &I::reason),
                      json::Field("fingerprint", &I::fingerprint, json::OmitEmpty));
}

struct cacheBatch {
  std::string id;
  int64_t created_at = 0;
  int64_t count = 0;
};

constexpr auto JsonFields(const cacheBatch*) {
  using B = cacheBatch;
  return json::Fields(json::Field("id", &B::id), json::Field("created_at", &B::created_at),
                      json::Field("count", &B::count));
}

// The inventory reply, with the plan id the service gives it.
struct cacheInventory {
  int64_t version = 0;
  std::string scope;
  std::string platform;
  std::vector<cacheItem> items;
  json::Value protected_;  // passed through
  std::vector<cacheBatch> batches;
  std::string notice;
  std::string plan_id;
};

constexpr auto JsonFields(const cacheInventory*) {
  using C = cacheInventory;
  return json::Fields(json::Field("version", &C::version), json::Field("scope", &C::scope),
                      json::Field("platform", &C::platform), json::Field("items", &C::items),
                      json::Field("protected", &C::protected_), json::Field("batches", &C::batches),
                      json::Field("notice", &C::notice), json::Field("plan_id", &C::plan_id));
}

// The body of the three routes.
struct cacheRequest {
  std::string plan_id;
  std::vector<std::string> items;
  std::string batch;
};

constexpr auto JsonFields(const cacheRequest*) {
  using R = cacheRequest;
  return json::Fields(json::Field("plan_id", &R::plan_id), json::Field("items", &R::items),
                      json::Field("batch", &R::batch));
}

// One selected item of a clean.
struct SelectedItem {
  std::string id;
  std::string fingerprint;
  friend bool operator==(const SelectedItem&, const SelectedItem&) = default;
};

// What the program is asked: action, and scope and items (clean) or batch
// (restore).
struct ProgramRequest {
  std::string action;
  std::string scope;
  std::vector<SelectedItem> items;
  std::string batch;
  friend bool operator==(const ProgramRequest&, const ProgramRequest&) = default;
};

// The request as the program reads it: compact JSON with sorted keys,
// carrying only the members the action uses.
std::string EncodeProgramRequest(const ProgramRequest& request);

// The largest body of the three routes.
inline constexpr int64_t kMaxBody = 16 * 1024;
// How long a plan serves a clean.
inline constexpr std::chrono::seconds kPlanLife{600};
// The time limit of one program run.
inline constexpr std::chrono::seconds kRunLimit{120};
// The most items an inventory may list.
inline constexpr size_t kMaxItems = 110;

// What the routes ask of the service.
struct Env {
  // Tries the service's operation lock without waiting; the lock it gives
  // owns the mutex when it was free.
  std::function<std::unique_lock<std::mutex>()> try_operation;
  // The environment run key, and whether cache work may run now (the
  // service is ready and not closing).
  std::function<std::pair<std::string, bool>()> run;
  // Runs the cache maintenance program (runCacheMaintenance in the service).
  std::function<base::Result<std::string>(const base::Context&, const ProgramRequest&)> execute;
  // The current time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class cacheMaintenance {
 public:
  explicit cacheMaintenance(Env env);

  // One of the three routes: "inspect", "clean" or "restore".
  void cacheMaintenanceAction(web::ResponseWriter& w, web::Request& r, std::string_view action);

  // The program request for a clean of these ids from the stored plan, or
  // the rejection text.
  base::Result<ProgramRequest> selection(std::string_view plan_id,
                                         const std::vector<std::string>& ids,
                                         std::string_view run,
                                         std::chrono::system_clock::time_point now);

  // The plan store, for tests and the inventory step.
  void StorePlan(cacheInventory plan, std::string run, std::chrono::system_clock::time_point at);

 private:
  std::chrono::system_clock::time_point Now() const;

  Env env_;
  std::mutex mu_;          // held for the whole of one request; only ever tried
  std::mutex plan_mu_;     // guards the plan below (inside mu_ in the routes)
  cacheInventory plan_;
  std::chrono::system_clock::time_point created_{};
  std::string run_;
};

// The cache maintenance program as carried.
std::string_view ProgramText();

// The guest script that runs the (profile-rewritten) program as root with
// the encoded request in a quoted here-document.
std::string ProgramScript(std::string_view program, std::string_view encoded_request);

// Runs the program in the guest: the program rewritten for the guest
// profile of config_dir, then the one-shot guest script runner.
base::Result<std::string> runCacheMaintenance(
    const base::Context& ctx, const ProgramRequest& request, const std::string& config_dir,
    const std::function<base::Result<std::string>(const base::Context&, const std::string&)>&
        guest);

// The three routes in their order, each running cacheMaintenanceAction.
std::vector<std::pair<std::string, web::HandlerFunc>> Routes(
    std::shared_ptr<cacheMaintenance> maintenance);

}  // namespace tolv::guest::cachemaint
