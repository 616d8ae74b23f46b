/*
 * Answers cache requests by checking them, handing a JSON request to a program in the guest and
 * judging its reply. cacheMaintenanceAction takes each request through a fixed order: body,
 * operation lock, cache lock, run state, the checks of the action itself, then the run. An
 * accepted inventory is stored as the plan under a new random id, and selection later resolves a
 * clean against it, so the scope and fingerprints sent to the guest come from the plan and not
 * from the client. runCacheMaintenance turns a request into a shell script and passes it to the
 * runner it is given.
 */
#include "internal/guest/cachemaint/cachemaint.h"

#include <span>

#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::cachemaint {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

constexpr std::string_view kBadRequest = "缓存操作请求无效";
constexpr std::string_view kOperationBusy = "环境正在执行其他操作，请稍后重试";
constexpr std::string_view kCacheBusy = "缓存维护正在进行，请稍后重试";
constexpr std::string_view kNotReady = "请先启动当前环境；缓存维护只处理该环境内的数据";
constexpr std::string_view kBadBatch = "恢复批次无效";
constexpr std::string_view kIncomplete = "缓存操作未返回完整结果，请重新盘点；原数据与恢复副本均保留";
constexpr std::string_view kRefused = "缓存状态已变化或无法完整核对，请重新盘点；已有数据与恢复副本均保留";
constexpr std::string_view kBadInventory = "缓存盘点返回无效结果";
constexpr std::string_view kStalePlan = "清理预览已失效，请重新盘点并选择缓存";
constexpr std::string_view kNotSelectable = "缓存选择不属于当前可清理清单，请重新盘点";

// What the service reads of every reply.
struct ReplyHead {
  // Stays 0 when the reply has no version, so such a reply fails the test for version 1.
  int64_t version = 0;
  std::string error;
};

constexpr auto JsonFields(const ReplyHead*) {
  return json::Fields(json::Field("version", &ReplyHead::version),
                      json::Field("error", &ReplyHead::error));
}

// Upper-case hex digits are refused too, and the length test already rules out an empty text.
bool ValidBatch(std::string_view batch) {
  return batch.size() == 32 && batch.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The body: at most kMaxBody bytes, exactly one JSON value, unknown keys
// refused. Every failure is the one text.
bool ReadBody(web::ResponseWriter& w, web::Request& r, cacheRequest& out) {
  auto body = web::ReadAllLimited(r.body, static_cast<size_t>(kMaxBody));
  if (!body) {
    web::Error(w, kBadRequest, 400);
    return false;
  }
  // Parsed once to learn the shape, as "[1]" is valid JSON but no object, then decoded strictly
  // into the struct.
  auto value = json::Parse(*body);
  if (!value || !value->is_object() || json::DecodeStrict(*body, out)) {
    web::Error(w, kBadRequest, 400);
    return false;
  }
  return true;
}

void AppendKey(std::string& out, std::string_view key) {
  json::AppendQuoted(out, key);
  out.push_back(':');
}

}  // namespace

// Sorting is done by the order of the code: action, then batch or items, then scope, and
// fingerprint before id. A new key has to be added at its sorted place.
std::string EncodeProgramRequest(const ProgramRequest& request) {
  std::string out = "{";
  AppendKey(out, "action");
  json::AppendQuoted(out, request.action);
  if (request.action == "restore") {
    out.push_back(',');
    AppendKey(out, "batch");
    json::AppendQuoted(out, request.batch);
  }
  if (request.action == "clean") {
    out.push_back(',');
    AppendKey(out, "items");
    out.push_back('[');
    for (size_t i = 0; i < request.items.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('{');
      AppendKey(out, "fingerprint");
      json::AppendQuoted(out, request.items[i].fingerprint);
      out.push_back(',');
      AppendKey(out, "id");
      json::AppendQuoted(out, request.items[i].id);
      out.push_back('}');
    }
    out += "],";
    AppendKey(out, "scope");
    json::AppendQuoted(out, request.scope);
  }
  out.push_back('}');
  return out;
}

cacheMaintenance::cacheMaintenance(Env env) : env_(std::move(env)) {}

std::chrono::system_clock::time_point cacheMaintenance::Now() const {
  return env_.now ? env_.now() : std::chrono::system_clock::now();
}

void cacheMaintenance::StorePlan(cacheInventory plan, std::string run,
                                 std::chrono::system_clock::time_point at) {
  // The plan, its run and its time change under one lock, so selection cannot pair a new plan with
  // an old run or time.
  std::lock_guard lock(plan_mu_);
  plan_ = std::move(plan);
  run_ = std::move(run);
  created_ = at;
}

base::Result<ProgramRequest> cacheMaintenance::selection(
    std::string_view plan_id, const std::vector<std::string>& ids, std::string_view run,
    std::chrono::system_clock::time_point now) {
  std::lock_guard lock(plan_mu_);
  // The empty id is tested by itself because a forgotten plan also has an empty id and would match
  // it. An age of exactly 600 s still passes, 601 s does not, and a clock set back before created_
  // makes the plan stale.
  const bool fresh = !plan_id.empty() && plan_id == plan_.plan_id && run == run_ &&
                     now - created_ <= kPlanLife && now >= created_;
  // More ids than items must include a repeated or unknown one, so they are refused before the
  // nested loops.
  if (!fresh || ids.empty() || ids.size() > plan_.items.size()) {
    return base::Fail(std::string(kStalePlan));
  }
  ProgramRequest request{.action = "clean", .scope = plan_.scope};
  for (const std::string& id : ids) {
    const cacheItem* found = nullptr;
    for (const cacheItem& item : plan_.items) {
      if (item.id == id) {
        found = &item;
        break;
      }
    }
    bool repeated = false;
    // One bad or repeated id refuses the whole selection. Accepted items keep the order of the
    // ids, not that of the plan.
    for (const SelectedItem& s : request.items) repeated = repeated || s.id == id;
    if (found == nullptr || found->state != "ready" || found->fingerprint.empty() || repeated) {
      return base::Fail(std::string(kNotSelectable));
    }
    request.items.push_back({found->id, found->fingerprint});
  }
  return request;
}

void cacheMaintenance::cacheMaintenanceAction(web::ResponseWriter& w, web::Request& r,
                                              std::string_view action) {
  cacheRequest body;
  if (!ReadBody(w, r, body)) return;
  // Both locks live until the function returns, so they cover the guest run and the reply. They
  // are only tried: a second request gets a 409 at once instead of waiting for a run of up to 120
  // s.
  std::unique_lock<std::mutex> op = env_.try_operation();
  if (!op.owns_lock()) return web::Error(w, kOperationBusy, 409);
  std::unique_lock busy(mu_, std::try_to_lock);
  if (!busy.owns_lock()) return web::Error(w, kCacheBusy, 409);
  // The run key is read once and used for the stored plan as well, so an inventory stays tied to
  // the run it was asked for even if the key changes meanwhile.
  auto [run, may_run] = env_.run();
  if (!may_run) return web::Error(w, kNotReady, 409);

  ProgramRequest request{.action = std::string(action)};
  // Clearing the id is enough, as selection treats an empty id as stale. The lambda takes plan_mu_
  // itself and must not be called with it held.
  auto forget_plan = [this] {
    std::lock_guard lock(plan_mu_);
    plan_.plan_id.clear();
  };
  if (action == "inspect") {
    forget_plan();
  } else if (action == "clean") {
    auto selected = selection(body.plan_id, body.items, run, Now());
    if (!selected) return web::Error(w, selected.error().message(), 409);
    // Forgotten only after selection accepted, so a refused clean keeps the plan. It is gone
    // before the run starts, so a clean that fails in the guest needs a new inventory.
    forget_plan();
    request = std::move(*selected);
  } else {
    // Checked before the plan is forgotten, so a malformed batch leaves the plan usable.
    if (!ValidBatch(body.batch)) return web::Error(w, kBadBatch, 400);
    request.batch = body.batch;
    forget_plan();
  }

  auto [ctx, cancel] = base::WithTimeout(r.ctx, kRunLimit);
  auto reply = env_.execute(ctx, request);
  // Called before the first branch, so no return path below can miss it.
  cancel();
  if (!reply) {
    return webjson::RequestError(w, base::WithCause(std::string(kIncomplete), reply.error()));
  }
  ReplyHead head;
  if (json::DecodeLenient(*reply, head) || head.version != 1 || !head.error.empty()) {
    return web::Error(w, kRefused, 409);
  }
  // Replies to clean and restore go out byte for byte; only an inventory is decoded and written
  // anew, to carry its plan id.
  if (action != "inspect") {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(*reply);
    return;
  }
  cacheInventory inventory;
  if (json::DecodeLenient(*reply, inventory) || inventory.scope.empty() ||
      inventory.items.size() > kMaxItems) {
    return web::Error(w, kBadInventory, 400);
  }
  inventory.plan_id = platform::RandomToken();
  // The time is taken after the run, so the plan's 600 s do not include the time the guest needed.
  StorePlan(inventory, run, Now());
  webjson::JSONReply(w, inventory);
}

std::string_view ProgramText() {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == "cache_maintenance.py") return bytes;
  }
  return {};
}

// exec lets the program replace the shell, and sudo's -n fails instead of asking for a password.
// Python's -I ignores PYTHON variables and the user's own packages. The program travels as the
// argument of -c, which leaves standard input free for the request.
std::string ProgramScript(std::string_view program, std::string_view encoded_request) {
  std::string out = "exec";
  for (std::string_view word : {std::string_view("sudo"), std::string_view("-n"),
                                std::string_view("/usr/bin/python3"), std::string_view("-I"),
                                std::string_view("-c"), program}) {
    out += " " + guestlink::ShellQuote(word);
  }
  // The marker is quoted: nothing in the request is ever expanded by the
  // guest's shell.
  out += " <<'MAINTENANCE_INPUT'\n";
  // JSON writes a newline inside a string as an escape, so an encoded request is one line starting
  // with a brace and cannot end the here-document early.
  out += encoded_request;
  out += "\nMAINTENANCE_INPUT\n";
  return out;
}

base::Result<std::string> runCacheMaintenance(
    const base::Context& ctx, const ProgramRequest& request, const std::string& config_dir,
    const std::function<base::Result<std::string>(const base::Context&, const std::string&)>&
        guest) {
  const std::string encoded = EncodeProgramRequest(request);
  auto program = guestprofile::LinuxTemplate(config_dir, ProgramText());
  // A failed rewrite ends here, before the guest is called.
  if (!program) return base::Fail(program.error());
  return guest(ctx, ProgramScript(*program, encoded));
}

std::vector<std::pair<std::string, web::HandlerFunc>> Routes(
    std::shared_ptr<cacheMaintenance> maintenance) {
  std::vector<std::pair<std::string, web::HandlerFunc>> out;
  for (const auto& [pattern, action] :
       {std::pair<const char*, const char*>{"POST /api/environment/cache/inventory", "inspect"},
        {"POST /api/environment/cache/clean", "clean"},
        {"POST /api/environment/cache/restore", "restore"}}) {
    // Each handler shares ownership of the service and holds its own copy of the action, so both
    // outlive this loop.
    out.emplace_back(pattern, [maintenance, action = std::string(action)](web::ResponseWriter& w,
                                                                          web::Request& r) {
      maintenance->cacheMaintenanceAction(w, r, action);
    });
  }
  return out;
}

}  // namespace tolv::guest::cachemaint
