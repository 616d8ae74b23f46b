#include "internal/guest/devicereset/devicereset.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <sstream>

#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/jobs/answer.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::devicereset {

namespace {

using Env = std::shared_ptr<const RoutesEnv>;
using vm::config::guestidentity::Identity;

constexpr auto kMachineLimit = std::chrono::seconds(10);
constexpr auto kCheckLimit = std::chrono::seconds(20);
constexpr auto kDiskLimit = std::chrono::seconds(90);
constexpr auto kArchiveLimit = std::chrono::seconds(60);

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

inline constexpr std::string_view kContainer =
    "容器环境的客机身份在创建容器时确定，这里不能修改或重置";
inline constexpr std::string_view kMachineWriteFailed = "写入虚拟机身份失败：";

// ---- Replies -----------------------------------------------------------------

struct MachineView {
  bool exists = false;
  std::string hostname;
  bool has_identity = false;
  std::string error;
};
constexpr auto JsonFields(const MachineView*) {
  return json::Fields(json::Field("exists", &MachineView::exists),
                      json::Field("hostname", &MachineView::hostname),
                      json::Field("has_identity", &MachineView::has_identity),
                      json::Field("error", &MachineView::error, json::OmitEmpty));
}

struct View {
  std::optional<guestprofile::Profile> identity;
  std::string identity_error;
  MachineView machine;
  bool container = false;
  bool running = false;
  bool can_reset = false;
  std::string blocked_by;
  bool can_rebuild = false;
  std::string rebuild_blocked_by;
  std::string storage_problem;
  std::vector<std::string> archives;
  bool archives_supported = false;
  std::string archives_message;
  std::optional<jobs::Job> job;
};
constexpr auto JsonFields(const View*) {
  return json::Fields(json::Field("identity", &View::identity),
                      json::Field("identity_error", &View::identity_error, json::OmitEmpty),
                      json::Field("machine", &View::machine),
                      json::Field("container", &View::container),
                      json::Field("running", &View::running),
                      json::Field("can_reset", &View::can_reset),
                      json::Field("blocked_by", &View::blocked_by, json::OmitEmpty),
                      json::Field("can_rebuild", &View::can_rebuild),
                      json::Field("rebuild_blocked_by", &View::rebuild_blocked_by, json::OmitEmpty),
                      json::Field("storage_problem", &View::storage_problem, json::OmitEmpty),
                      json::Field("archives", &View::archives),
                      json::Field("archives_supported", &View::archives_supported),
                      json::Field("archives_message", &View::archives_message, json::OmitEmpty),
                      json::Field("job", &View::job));
}

struct Preview {
  guestprofile::Options identity;
};
constexpr auto JsonFields(const Preview*) {
  return json::Fields(json::Field("identity", &Preview::identity));
}

struct HostnameRequest {
  std::string hostname;
};
constexpr auto JsonFields(const HostnameRequest*) {
  return json::Fields(json::Field("hostname", &HostnameRequest::hostname));
}

struct EmptyRequest {};
constexpr auto JsonFields(const EmptyRequest*) { return json::Fields(); }

// The body of the execute route: the quick reset, or the rebuild.
struct ExecuteRequest {
  bool rebuild = false;
};
constexpr auto JsonFields(const ExecuteRequest*) {
  return json::Fields(json::Field("rebuild", &ExecuteRequest::rebuild, json::OmitEmpty));
}

struct ArchiveRequest {
  std::string archive_id;
};
constexpr auto JsonFields(const ArchiveRequest*) {
  return json::Fields(json::Field("archive_id", &ArchiveRequest::archive_id));
}

struct Deleted {
  bool deleted = true;
};
constexpr auto JsonFields(const Deleted*) { return json::Fields(json::Field("deleted", &Deleted::deleted)); }

struct DiskRequest {
  bool clean = false;
};
constexpr auto JsonFields(const DiskRequest*) {
  return json::Fields(json::Field("clean", &DiskRequest::clean));
}

}  // namespace

constexpr auto JsonFields(const CheckItem*) {
  return json::Fields(json::Field("id", &CheckItem::id), json::Field("status", &CheckItem::status),
                      json::Field("label", &CheckItem::label),
                      json::Field("detail", &CheckItem::detail, json::OmitEmpty),
                      json::Field("total_bytes", &CheckItem::total_bytes, json::OmitEmpty),
                      json::Field("available_bytes", &CheckItem::available_bytes, json::OmitEmpty));
}
constexpr auto JsonFields(const CheckReport*) {
  return json::Fields(json::Field("status", &CheckReport::status),
                      json::Field("items", &CheckReport::items));
}
constexpr auto JsonFields(const DiskItem*) {
  return json::Fields(json::Field("id", &DiskItem::id), json::Field("label", &DiskItem::label),
                      json::Field("bytes", &DiskItem::bytes));
}
constexpr auto JsonFields(const DiskReport*) {
  return json::Fields(json::Field("total_bytes", &DiskReport::total_bytes),
                      json::Field("available_bytes", &DiskReport::available_bytes),
                      json::Field("items", &DiskReport::items));
}

namespace {

struct DiskReply {
  bool cleaned = false;
  DiskReport before;
  std::optional<DiskReport> after;
  int64_t freed = 0;
};
constexpr auto JsonFields(const DiskReply*) {
  return json::Fields(json::Field("cleaned", &DiskReply::cleaned),
                      json::Field("before", &DiskReply::before),
                      json::Field("after", &DiskReply::after),
                      json::Field("freed", &DiskReply::freed));
}

// ---- Helpers -----------------------------------------------------------------

std::string Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// Two numbers separated by one space.
bool ParsePair(std::string_view s, int64_t& a, int64_t& b) {
  const size_t space = s.find(' ');
  if (space == std::string_view::npos) return false;
  return ParseInt(s.substr(0, space), a) && ParseInt(Trim(s.substr(space + 1)), b);
}

std::string Initiator(const web::Request& r) {
  return jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
}


bool Running(const RoutesEnv& e) { return e.running && e.running(); }
bool Container(const RoutesEnv& e) { return e.container && e.container(); }
bool JobBusy(const RoutesEnv& e) { return e.job_busy && e.job_busy(); }

// Takes the operation lock into lock without waiting; answers 409 and gives
// false when another operation holds it or a job runs.
bool HoldOperation(const RoutesEnv& e, web::ResponseWriter& w, std::unique_lock<std::mutex>& lock) {
  if (e.op != nullptr) {
    lock = std::unique_lock(*e.op, std::try_to_lock);
    if (!lock.owns_lock()) {
      web::Error(w, kBusy, 409);
      return false;
    }
  }
  if (JobBusy(e)) {
    lock = {};
    web::Error(w, kBusy, 409);
    return false;
  }
  return true;
}

std::shared_ptr<Machine> MachineOf(const RoutesEnv& e) {
  if (Container(e) || !e.machine) return nullptr;
  return e.machine();
}

// The stored profile, or the refusal to answer with (status and text).
struct Stored {
  std::optional<guestprofile::Profile> profile;
  base::Error err;
};
Stored LoadStored(const RoutesEnv& e) {
  Stored s;
  s.err = guestprofile::Load(e.profile, s.profile);
  return s;
}
// The stored profile for a route that needs one; without one (unreadable,
// or none stored) the route is answered 409 with why, and nothing returns.
std::optional<guestprofile::Profile> ProfileOrRefuse(const RoutesEnv& e, web::ResponseWriter& w) {
  Stored stored = LoadStored(e);
  if (stored.err) {
    web::Error(w, stored.err.message(), 409);
    return std::nullopt;
  }
  if (!stored.profile) web::Error(w, kNoProfile, 409);
  return std::move(stored.profile);
}

std::string StorageProblem(const RoutesEnv& e) {
  return e.storage_problem ? e.storage_problem() : "";
}

// Why a quick device reset cannot run now ("" when it can).
std::string ResetBlocker(const RoutesEnv& e, const Stored& stored) {
  if (Container(e)) return std::string(kContainer);
  if (Running(e)) return std::string(kRunning);
  if (stored.err) return stored.err.message();
  if (!stored.profile) return std::string(kNoProfile);
  if (JobBusy(e)) return std::string(kBusy);
  return "";
}

// Why the rebuild cannot run now ("" when it can): only a stopped VM
// environment whose storage is broken is rebuilt.
std::string RebuildBlocker(const RoutesEnv& e, const std::string& problem) {
  if (Container(e)) return std::string(kRebuildContainer);
  if (Running(e)) return std::string(kRunning);
  if (problem.empty()) return std::string(kStorageHealthy);
  if (!e.reset_storage) return std::string(kStorageHealthy);
  if (JobBusy(e)) return std::string(kBusy);
  return "";
}

View BuildView(const RoutesEnv& e, const base::Context& ctx) {
  View v;
  Stored stored = LoadStored(e);
  v.identity = stored.profile;
  if (stored.err) v.identity_error = stored.err.message();
  v.container = Container(e);
  v.running = Running(e);
  if (std::shared_ptr<Machine> m = MachineOf(e)) {
    auto [limited, cancel] = base::WithTimeout(ctx, kMachineLimit);
    auto current = m->Current(limited);
    cancel();
    if (current) {
      v.machine.exists = current->exists;
      v.machine.has_identity = current->identity.has_value();
      if (current->identity) v.machine.hostname = current->identity->hostname;
    } else {
      v.machine.error = current.error().message();
    }
  }
  v.blocked_by = ResetBlocker(e, stored);
  v.can_reset = v.blocked_by.empty();
  v.storage_problem = StorageProblem(e);
  v.rebuild_blocked_by = RebuildBlocker(e, v.storage_problem);
  v.can_rebuild = v.rebuild_blocked_by.empty();
  v.archives_supported = v.container;
  if (!v.container) v.archives_message = std::string(kNoArchives);
  if (e.running_job) {
    std::optional<jobs::Job> job = e.running_job();
    if (job && job->running && job->kind.starts_with("device-reset")) v.job = std::move(job);
  }
  return v;
}

// ---- Routes ------------------------------------------------------------------

void HandleView(const Env& env, web::ResponseWriter& w, web::Request& r) {
  webjson::JSONReply(w, BuildView(*env, r.ctx));
}

void HandleHostname(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  HostnameRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  const std::string hostname = Trim(req.hostname);
  if (hostname.empty()) {
    web::Error(w, kNoHostname, 400);
    return;
  }
  if (Container(e)) {
    web::Error(w, kContainer, 409);
    return;
  }
  if (e.require_storage_ready) {
    if (base::Error err = e.require_storage_ready()) {
      web::Error(w, err.message(), 409);
      return;
    }
  }
  if (Running(e)) {
    web::Error(w, kRunning, 409);
    return;
  }
  std::unique_lock<std::mutex> lock;
  if (!HoldOperation(e, w, lock)) return;
  std::optional<guestprofile::Profile> stored = ProfileOrRefuse(e, w);
  if (!stored) return;
  guestprofile::Profile changed = *stored;
  changed.hostname = hostname;
  if (base::Error err = guestprofile::Validate(changed)) {
    web::Error(w, err.message(), 400);
    return;
  }
  // The machine's own identity first: a refusal there leaves the profile
  // as it was; a failed profile write puts the machine's name back.
  std::shared_ptr<Machine> machine = MachineOf(e);
  std::string previous_machine_name;
  if (machine) {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kMachineLimit);
    auto current = machine->Current(ctx);
    if (!current) {
      cancel();
      web::Error(w, std::string(kMachineWriteFailed) + current.error().message(), 409);
      return;
    }
    if (current->exists && current->identity) {
      previous_machine_name = current->identity->hostname;
      if (base::Error err = machine->SetHostname(ctx, hostname)) {
        cancel();
        web::Error(w, std::string(kMachineWriteFailed) + err.message(), 409);
        return;
      }
    }
    cancel();
  }
  if (base::Error err = guestprofile::Replace(e.profile, changed)) {
    if (machine && !previous_machine_name.empty()) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMachineLimit);
      (void)machine->SetHostname(ctx, previous_machine_name);
      cancel();
    }
    web::Error(w, err.message(), 500);
    return;
  }
  lock = {};
  webjson::JSONReply(w, BuildView(e, r.ctx));
}

void HandlePreview(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  EmptyRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (Container(e)) {
    web::Error(w, kContainer, 409);
    return;
  }
  std::optional<guestprofile::Profile> stored = ProfileOrRefuse(e, w);
  if (!stored) return;
  auto drawn = guestprofile::RotateInPlace(&*stored, {});
  if (!drawn || !*drawn) {
    web::Error(w, std::string(kDrawFailed) + (drawn ? std::string(kNoProfile) : drawn.error().message()),
               500);
    return;
  }
  webjson::JSONReply(w, Preview{(*drawn)->options()});
}

// The body of the quick device reset.
// Its failures are texts of their own, shown as the job's error.
base::Error Failed(std::string text, const base::Error& cause = {}) {
  return usererror::Text(std::move(text), cause ? cause : base::Error::New("device reset"));
}

base::Error QuickReset(const RoutesEnv& e) {
  const auto say = [&e](std::string_view text) {
    if (e.progress) e.progress(text);
  };
  const base::Context ctx = e.job_context ? e.job_context() : base::Context::Background();
  if (Running(e)) return Failed(std::string(kRunning));
  say("正在生成新设备配置…");
  std::optional<guestprofile::Profile> current;
  if (base::Error err = guestprofile::Load(e.profile, current)) return Failed(err.message(), err);
  if (!current) return Failed(std::string(kNoProfile));
  auto drawn = guestprofile::RotateInPlace(&*current, {});
  if (!drawn) return Failed(std::string(kDrawFailed) + drawn.error().message(), drawn.error());
  if (!*drawn) return Failed(std::string(kDrawFailed) + std::string(kNoProfile));
  const guestprofile::Profile next = **drawn;

  std::shared_ptr<Machine> machine = MachineOf(e);
  std::optional<Identity> previous;
  bool rotated = false;
  if (machine) {
    auto [limited, cancel] = base::WithTimeout(ctx, kMachineLimit);
    auto info = machine->Current(limited);
    if (!info) {
      cancel();
      return Failed(std::string(kMachineWriteFailed) + info.error().message(), info.error());
    }
    if (info->exists) {
      say("正在写入新的硬件身份…");
      auto identity = vm::config::guestidentity::New();
      if (!identity) {
        cancel();
        return Failed(std::string(kDrawFailed) + identity.error().message(), identity.error());
      }
      identity->hostname = next.hostname;
      auto before = machine->Rotate(limited, *identity);
      if (!before) {
        cancel();
        return Failed(std::string(kMachineWriteFailed) + before.error().message(), before.error());
      }
      previous = *before;
      rotated = true;
    }
    cancel();
  }
  say("正在保存新的客机身份…");
  if (base::Error err = guestprofile::Replace(e.profile, next)) {
    // The machine keeps the identity the profile still describes.
    if (rotated && previous) {
      auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kMachineLimit);
      (void)machine->Rotate(limited, *previous);
      cancel();
    }
    return Failed("保存新的客机身份失败：" + err.message(), err);
  }
  return {};
}

// The body of the rebuild: the broken storage records set aside, the
// environment record reconciled, the storage recovery cleared. The next
// start then finds no environment and sets it up afresh.
base::Error Rebuild(const RoutesEnv& e) {
  const auto say = [&e](std::string_view text) {
    if (e.progress) e.progress(text);
  };
  const base::Context ctx = e.job_context ? e.job_context() : base::Context::Background();
  if (Running(e)) return Failed(std::string(kRunning));
  say("正在把损坏的存储记录移到归档文件夹…");
  if (base::Error err = e.reset_storage()) {
    return Failed(std::string(kRebuildFailed) + err.message(), err);
  }
  say("正在核对环境记录…");
  if (e.prepare_environment) {
    if (base::Error err = e.prepare_environment(ctx)) {
      return Failed(std::string(kRebuildFailed) + err.message(), err);
    }
  }
  if (e.clear_storage_recovery) e.clear_storage_recovery();
  say(kRebuildDone);
  return {};
}

void HandleRebuild(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  if (std::string blocker = RebuildBlocker(e, StorageProblem(e)); !blocker.empty()) {
    web::Error(w, blocker, 409);
    return;
  }
  if (!e.submit) {
    web::Error(w, kBusy, 409);
    return;
  }
  jobs::AnswerSubmission(w, e.submit(Initiator(r), "device-reset", [env] { return Rebuild(*env); }));
}

void HandleExecute(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  ExecuteRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (req.rebuild) {
    HandleRebuild(env, w, r);
    return;
  }
  Stored stored = LoadStored(e);
  if (std::string blocker = ResetBlocker(e, stored); !blocker.empty()) {
    web::Error(w, blocker, 409);
    return;
  }
  if (!e.submit) {
    web::Error(w, kBusy, 409);
    return;
  }
  jobs::AnswerSubmission(w, e.submit(Initiator(r), "device-reset", [env] { return QuickReset(*env); }));
}

std::shared_ptr<Archives> ArchivesOf(const RoutesEnv& e) {
  if (!Container(e) || !e.archives) return nullptr;
  return e.archives();
}

// The archives and the archive that a restore or a deletion names; without
// them the request is answered here and nothing returns.
struct ArchiveTarget {
  std::shared_ptr<Archives> archives;
  std::string id;
};
std::optional<ArchiveTarget> ReadArchiveTarget(const RoutesEnv& e, web::ResponseWriter& w, web::Request& r) {
  std::shared_ptr<Archives> archives = ArchivesOf(e);
  if (!archives) {
    web::Error(w, kNoArchives, 409);
    return std::nullopt;
  }
  ArchiveRequest req;
  if (!webjson::ReadJSON(w, r, req)) return std::nullopt;
  if (req.archive_id.empty()) {
    web::Error(w, kNoArchiveId, 400);
    return std::nullopt;
  }
  return ArchiveTarget{std::move(archives), std::move(req.archive_id)};
}

void HandleRestore(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  std::optional<ArchiveTarget> target = ReadArchiveTarget(e, w, r);
  if (!target) return;
  if (Running(e)) {
    web::Error(w, kRunning, 409);
    return;
  }
  jobs::AnswerSubmission(w, e.submit(Initiator(r), "device-reset-restore",
                                     [env, archives = target->archives, id = target->id] {
    const base::Context ctx = env->job_context ? env->job_context() : base::Context::Background();
    if (env->progress) env->progress("正在恢复旧环境…");
    if (base::Error err = archives->Restore(ctx, id)) return Failed(err.message(), err);
    return base::Error{};
  }));
}

void HandleDeleteArchive(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  std::optional<ArchiveTarget> target = ReadArchiveTarget(e, w, r);
  if (!target) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kArchiveLimit);
  base::Error err = target->archives->Delete(ctx, target->id);
  cancel();
  if (err) {
    web::Error(w, err.message(), 409);
    return;
  }
  webjson::JSONReply(w, Deleted{});
}

void HandleDeviceCheck(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  EmptyRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (!Running(e) || !e.guest) {
    web::Error(w, kNotRunning, 409);
    return;
  }
  Stored stored = LoadStored(e);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kCheckLimit);
  auto out = e.guest(ctx, DeviceCheckScript());
  cancel();
  if (!out) {
    web::Error(w, std::string(kCheckUnreadable), 503);
    return;
  }
  auto report = ParseDeviceCheck(*out, stored.profile ? stored.profile->hostname : "");
  if (!report) {
    web::Error(w, std::string(kCheckUnreadable), 503);
    return;
  }
  webjson::JSONReply(w, *report);
}

void HandleDiskSpace(const Env& env, web::ResponseWriter& w, web::Request& r) {
  const RoutesEnv& e = *env;
  DiskRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (!Running(e) || !e.guest) {
    web::Error(w, kNotRunning, 409);
    return;
  }
  // A clean-up writes in the guest: never beside another operation.
  std::unique_lock<std::mutex> lock;
  if (req.clean && !HoldOperation(e, w, lock)) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kDiskLimit);
  auto out = e.guest(ctx, DiskSpaceScript(req.clean));
  cancel();
  lock = {};
  if (!out) {
    web::Error(w, std::string(kDiskUnreadable), 503);
    return;
  }
  auto parsed = ParseDiskSpace(*out);
  if (!parsed || (req.clean && !parsed->second)) {
    web::Error(w, std::string(kDiskUnreadable), 503);
    return;
  }
  DiskReply reply;
  reply.cleaned = req.clean;
  reply.before = std::move(parsed->first);
  reply.after = std::move(parsed->second);
  if (reply.after) reply.freed = std::max<int64_t>(0, reply.after->available_bytes - reply.before.available_bytes);
  webjson::JSONReply(w, reply);
}

int Rank(const std::string& s) { return s == "error" ? 2 : s == "warning" ? 1 : 0; }

std::string Worse(const std::string& a, const std::string& b) { return Rank(a) >= Rank(b) ? a : b; }

// The longest value of a guest's line that is kept.
constexpr size_t kMaxValue = 400;

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string CutUTF8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// key=value lines between the begin and end markers.
base::Result<std::map<std::string, std::string>> Lines(std::string_view output, std::string_view begin,
                                                       std::string_view end) {
  std::map<std::string, std::string> out;
  bool inside = false, ended = false;
  std::istringstream in{std::string(output)};
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line == begin) {
      inside = true;
      continue;
    }
    if (line == end) {
      ended = inside;
      break;
    }
    if (!inside) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // What the guest says is shown, so each value is kept short.
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    if (value.size() > kMaxValue) value = CutUTF8(value, kMaxValue) + "…";
    out[line.substr(0, eq)] = std::move(value);
  }
  if (!ended) return base::Fail("the guest's answer is incomplete");
  return out;
}

}  // namespace

// ---- The device check ----------------------------------------------------------

std::string DeviceCheckScript() {
  return R"SH(set +e
printf 'TOLV_DEVICE_CHECK\n'
printf 'hostname=%s\n' "$(hostname 2>/dev/null || cat /etc/hostname 2>/dev/null)"
df -PB1 / 2>/dev/null | awk 'NR==2 {print "disk=" $2 " " $4}'
awk '/^MemTotal:/ {t=$2} /^MemAvailable:/ {a=$2} END {if (t > 0) printf "memory=%.0f %.0f\n", t*1024, a*1024}' /proc/meminfo 2>/dev/null
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  printf 'systemd=1\n'
  printf 'failed=%s\n' "$(systemctl --failed --no-legend --plain 2>/dev/null | awk '{print $1}' | head -n 20 | tr '\n' ' ')"
else
  printf 'systemd=0\n'
fi
printf 'TOLV_DEVICE_CHECK_END\n'
)SH";
}

base::Result<CheckReport> ParseDeviceCheck(std::string_view output, std::string_view stored_hostname) {
  auto lines = Lines(output, "TOLV_DEVICE_CHECK", "TOLV_DEVICE_CHECK_END");
  if (!lines) return base::Fail(lines.error());
  std::map<std::string, std::string>& v = *lines;
  CheckReport report;

  CheckItem disk{"disk", "ok", "系统磁盘", "", 0, 0};
  if (!ParsePair(v["disk"], disk.total_bytes, disk.available_bytes) || disk.total_bytes <= 0) {
    disk.status = "warning";
    disk.detail = "无法读取系统磁盘的用量";
  } else if (disk.available_bytes < kGiB) {
    disk.status = "error";
    disk.detail = "可用空间不足 1 GiB，程序可能无法写入；请清理磁盘空间";
  } else if (disk.available_bytes < 5 * kGiB || disk.available_bytes * 10 < disk.total_bytes) {
    disk.status = "warning";
    disk.detail = "可用空间偏少，建议清理磁盘空间";
  }
  report.items.push_back(disk);

  CheckItem memory{"memory", "ok", "内存", "", 0, 0};
  if (!ParsePair(v["memory"], memory.total_bytes, memory.available_bytes) || memory.total_bytes <= 0) {
    memory.status = "warning";
    memory.detail = "无法读取内存用量";
  } else if (memory.available_bytes < 256 * kMiB) {
    memory.status = "error";
    memory.detail = "可用内存不足 256 MiB，程序可能被系统结束；请关闭不用的程序或在资源设置中增加内存";
  } else if (memory.available_bytes < 512 * kMiB) {
    memory.status = "warning";
    memory.detail = "可用内存偏少";
  }
  report.items.push_back(memory);

  CheckItem services{"services", "ok", "客机服务", "", 0, 0};
  if (v["systemd"] != "1") {
    services.detail = "客机未由 systemd 管理，未检查服务";
  } else if (const std::string failed = Trim(v["failed"]); !failed.empty()) {
    services.status = "warning";
    services.detail = "未正常运行的服务：" + failed;
  }
  report.items.push_back(services);

  CheckItem host{"hostname", "ok", "主机名", v["hostname"], 0, 0};
  if (host.detail.empty()) {
    host.status = "warning";
    host.detail = "无法读取客机的主机名";
  } else if (!stored_hostname.empty() && host.detail != stored_hostname) {
    host.status = "warning";
    host.detail = "客机当前为 " + host.detail + "，保存的身份为 " + std::string(stored_hostname) +
                  "；下次启动环境时更新";
  }
  report.items.push_back(host);

  report.status = "ok";
  for (const CheckItem& item : report.items) report.status = Worse(report.status, item.status);
  return report;
}

// ---- The disk space --------------------------------------------------------------

std::string DiskSpaceScript(bool clean) {
  std::string s = R"SH(set +e
S=""
if sudo -n true >/dev/null 2>&1; then S="sudo -n"; fi
report() {
  printf 'TOLV_DISK_%s\n' "$1"
  df -PB1 / 2>/dev/null | awk 'NR==2 {print "disk=" $2 " " $4}'
  printf 'apt=%s\n' "$($S find /var/cache/apt/archives -maxdepth 1 -type f -name '*.deb' -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {printf "%.0f", s}')"
  printf 'journal=%s\n' "$($S find /var/log/journal -type f -name '*@*.journal*' -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {printf "%.0f", s}')"
  printf 'TOLV_DISK_%s_END\n' "$1"
}
report BEFORE
)SH";
  if (clean) {
    s += R"SH(if command -v apt-get >/dev/null 2>&1; then $S apt-get clean >/dev/null 2>&1
else $S find /var/cache/apt/archives -maxdepth 1 -type f -name '*.deb' -delete >/dev/null 2>&1; fi
if command -v journalctl >/dev/null 2>&1; then $S journalctl --vacuum-time=1s >/dev/null 2>&1; fi
report AFTER
)SH";
  }
  return s;
}

base::Result<std::pair<DiskReport, std::optional<DiskReport>>> ParseDiskSpace(std::string_view output) {
  const auto one = [&output](std::string_view name) -> base::Result<DiskReport> {
    auto lines = Lines(output, "TOLV_DISK_" + std::string(name), "TOLV_DISK_" + std::string(name) + "_END");
    if (!lines) return base::Fail(lines.error());
    DiskReport d;
    if (!ParsePair((*lines)["disk"], d.total_bytes, d.available_bytes) || d.total_bytes <= 0)
      return base::Fail("the guest did not report its disk");
    DiskItem apt{"apt", "软件包下载缓存", 0};
    DiskItem journal{"journal", "已归档的系统日志", 0};
    (void)ParseInt((*lines)["apt"], apt.bytes);
    (void)ParseInt((*lines)["journal"], journal.bytes);
    d.items = {apt, journal};
    return d;
  };
  auto before = one("BEFORE");
  if (!before) return base::Fail(before.error());
  std::optional<DiskReport> after;
  if (output.find("TOLV_DISK_AFTER\n") != std::string_view::npos) {
    auto got = one("AFTER");
    if (!got) return base::Fail(got.error());
    after = std::move(*got);
  }
  return std::make_pair(std::move(*before), std::move(after));
}

std::vector<std::pair<std::string, web::HandlerFunc>> Routes(std::shared_ptr<const RoutesEnv> env) {
  const auto bind = [&env](void (*h)(const Env&, web::ResponseWriter&, web::Request&)) {
    return [env, h](web::ResponseWriter& w, web::Request& r) { h(env, w, r); };
  };
  return {
      {"GET /api/environment/device-reset", bind(HandleView)},
      {"POST /api/environment/device-reset/hostname", bind(HandleHostname)},
      {"POST /api/environment/device-reset/preview", bind(HandlePreview)},
      {"POST /api/environment/device-reset/execute", bind(HandleExecute)},
      {"POST /api/environment/device-reset/restore", bind(HandleRestore)},
      {"POST /api/environment/device-reset/delete-archive", bind(HandleDeleteArchive)},
      {"POST /api/environment/device-check", bind(HandleDeviceCheck)},
      {"POST /api/environment/disk-space", bind(HandleDiskSpace)},
  };
}

}  // namespace tolv::guest::devicereset
