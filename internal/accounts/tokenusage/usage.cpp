/*
 * Keeps one State in a file and serves it through a read route, a route that changes it and a
 * periodic background pass. Each entry point loads the file afresh under mu_, so between calls
 * nothing but the made guest command stays in memory. Mutate and WatchPass hold mu_ from load to
 * store, across the guest run. Collect replaces the snapshot only after the reply has decoded and
 * passed CheckSnapshot, so a failed collection leaves the stored statistics as they were.
 */
#include "internal/accounts/tokenusage/usage.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "internal/foundation/base/base85.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/foundation/zip/gzip.h"

namespace tolv::accounts::tokenusage {

using namespace std::chrono_literals;

namespace {

// The stored file: a snapshot of at most 4 MiB and the two other keys.
constexpr int64_t kMaxStateBytes = 8 << 20;
constexpr int64_t kReplyLimit = 4194304;
constexpr auto kCollectLimit = 15s;

// Get and Mutate send these texts as the body of a 400 answer; WatchPass drops them.
constexpr char kUnreadable[] = "无法读取本地用量统计";
constexpr char kDamaged[] = "本地用量统计格式无效，原文件已保留";
constexpr char kUnavailable[] = "请先启动环境并完成组件更新，再刷新统计";
constexpr char kGuestFailed[] = "暂时无法读取 Claude Code 用量，已保存的统计仍然保留";
constexpr char kUnsupported[] = "用量记录格式暂不支持，已保存的统计仍然保留";
constexpr char kBadClient[] = "运行入口记录校验失败，已保存的统计仍然保留";
constexpr char kBadDay[] = "用量记录校验失败，已保存的统计仍然保留";

base::Result<std::string> GzipBest(std::string_view data) {
  return zip::Gzip(data, Z_BEST_COMPRESSION, 9);
}

// The digits are checked before std::stoi, which would throw on other text. The shape alone is not
// enough: "2026-02-30" has ten well-placed characters, but ok() refuses it because February has no
// 30th.
bool CalendarDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const int m = std::stoi(std::string(d.substr(5, 2)));
  const int day = std::stoi(std::string(d.substr(8, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(day)};
  return ymd.ok();
}

bool AccountSource(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The empty client is accepted because the key may be absent from a day, which leaves the field
// empty.
bool KnownClient(std::string_view c) {
  static const std::set<std::string, std::less<>> kClients = {
      "terminal", "desktop_code", "cowork", "ide", "automation", "remote", "other", "unknown", ""};
  return kClients.contains(c);
}

void NoStore(web::ResponseWriter& w) { w.header().Set("Cache-Control", "no-store"); }

}  // namespace

base::Result<std::string> CollectorCommand(
    std::string_view program, const std::function<std::string(std::string_view)>& quote) {
  auto packed = GzipBest(program);
  if (!packed) return base::Fail(packed.error());
  std::string bootstrap(kBootstrap);
  // The Base85 text lands inside a single-quoted Python literal. The alphabet that b85decode reads
  // has no quote and no backslash, so the text cannot end or alter that literal.
  bootstrap.replace(bootstrap.find("%s"), 2, base::CliTransport85(*packed));
  // exec lets python3 take the shell's place and inherit its standard input, where the request
  // arrives. -I makes Python ignore PYTHON* variables and the user's site directory.
  return "exec " + quote("python3") + " " + quote("-I") + " " + quote("-c") + " " +
         quote(bootstrap);
}

std::map<std::string, std::string> Sources(const std::map<std::string, std::string>& names,
                                           const Snapshot& snapshot) {
  // emplace keeps an entry that already exists, so the order of the three steps sets the priority:
  // fixed labels, then account names, then the label for removed accounts.
  std::map<std::string, std::string> out = {{"default", "默认配置（归属未核验）"},
                                            {"unknown", "来源不明（重复历史）"}};
  for (const auto& [id, label] : names) out.emplace(id, label);
  if (snapshot.days)
    for (const Day& d : *snapshot.days) out.emplace(d.source, "已移除的账号配置");
  return out;
}

base::Error CheckSnapshot(const Snapshot& snapshot) {
  // A default Snapshot has version 0 and null days, so a reply of {} decodes but is refused here.
  if (snapshot.version != 1 || !snapshot.days) return base::Error::New(kUnsupported);
  for (const Day& d : *snapshot.days) {
    if (!KnownClient(d.client)) return base::Error::New(kBadClient);
    const bool negative = d.input_tokens < 0 || d.output_tokens < 0 ||
                          d.cache_read_input_tokens < 0 || d.cache_creation_input_tokens < 0 ||
                          d.requests < 0;
    const bool source_ok = d.source == "unknown" || d.source == "default" || AccountSource(d.source);
    if (!CalendarDate(d.date) || negative || d.model.size() > 128 || !source_ok)
      return base::Error::New(kBadDay);
  }
  return {};
}

Service::Service(Core core, std::function<base::Result<std::string>()> command)
    : core_(std::move(core)), make_command_(std::move(command)) {}

const base::Result<std::string>& Service::Command() {
  // A failure is kept like a success: later calls return the same error and do not try again.
  std::call_once(command_once_, [this] {
    if (!make_command_) {
      command_ = base::Fail(std::string("token usage: no collector command"));
      return;
    }
    base::Result<std::string> made = make_command_();
    if (made) {
      command_ = core_.wrap_as_work_user(*made);
    } else {
      command_ = base::Fail(made.error());
    }
  });
  return command_;
}

base::Error Service::Load(State& state) const {
  state = State{};
  auto bytes = records::ReadPrivateBytes(core_.path, kMaxStateBytes + 1);
  if (!bytes) {
    // A missing file is no error: the caller gets the defaults, enabled with cutoff 0.
    if (base::Is(bytes.error(), base::ErrNotExist())) return {};
    return base::Error::New(kUnreadable);
  }
  // Decoding goes into a separate object, so a file that fails halfway leaves the caller with
  // plain defaults.
  State loaded;
  if (base::Error err = json::DecodeLenient(*bytes, loaded, json::DecodeOptions{kMaxStateBytes}))
    return base::Error::New(kDamaged);
  state = std::move(loaded);
  return {};
}

base::Error Service::Store(const State& state) const {
  return records::WritePrivate(core_.path, state);
}

View Service::ViewOf(const State& state) const {
  View v;
  v.enabled = state.enabled;
  v.cutoff = state.cutoff;
  v.snapshot = state.snapshot;
  v.available = core_.available();
  v.sources = Sources(core_.account_names(), state.snapshot);
  return v;
}

base::Error Service::Collect(const base::Context& ctx, State& state, bool scan) {
  if (!core_.available()) return base::Error::New(kUnavailable);
  const base::Result<std::string>& command = Command();
  if (!command) return base::Error::New(kGuestFailed);
  json::Value request = json::Value::object();
  request["cutoff"] = state.cutoff;
  request["scan"] = scan;
  auto [c, cancel] = base::WithTimeout(ctx, kCollectLimit);
  GuestReply reply = core_.guest_input(c, *command, request.dump(), kReplyLimit);
  cancel();
  if (reply.error) return base::Error::New(kGuestFailed);
  Snapshot snapshot;
  if (json::DecodeLenient(reply.out, snapshot)) return base::Error::New(kGuestFailed);
  if (base::Error err = CheckSnapshot(snapshot)) return err;
  // The cutoff never moves back: with 5 stored and 1 in the reply, 5 stays.
  const double cutoff = snapshot.cutoff > state.cutoff ? snapshot.cutoff : state.cutoff;
  state.snapshot = std::move(snapshot);
  state.cutoff = cutoff;
  return {};
}

void Service::Get(web::ResponseWriter& w, web::Request&) {
  NoStore(w);
  State state;
  base::Error err;
  {
    // The lock covers the load alone, but a Get still waits while a collection holds mu_.
    std::lock_guard lock(mu_);
    err = Load(state);
  }
  if (err) return web::Error(w, err.message(), 400);
  webjson::JSONReply(w, ViewOf(state));
}

void Service::Mutate(web::ResponseWriter& w, web::Request& r) {
  NoStore(w);
  Input in;
  if (!webjson::ReadJSON(w, r, in)) return;
  std::lock_guard lock(mu_);
  State state;
  // Loading comes before the action is looked at, so a damaged file stops even "clear" from
  // overwriting it.
  if (base::Error err = Load(state)) return web::Error(w, err.message(), 400);
  base::Error failed;
  if (in.action == "refresh") {
    if (!state.enabled) return web::Error(w, "本地用量统计已暂停", 400);
    failed = Collect(r.ctx, state, true);
  } else if (in.action == "configure") {
    if (!in.enabled) return web::Error(w, "请选择是否启用本地统计", 400);
    state.enabled = *in.enabled;
  } else if (in.action == "clear") {
    // Milliseconds become seconds with a fraction: 1772625600123 gives 1772625600.123.
    state.cutoff = static_cast<double>(core_.now_ms()) / 1000.0;
    state.snapshot = Snapshot{};
    state.snapshot.version = 1;
    state.snapshot.days.emplace();
    // The cutoff is stored before the collection, so a clear lasts even if the guest cannot be
    // reached.
    if (Store(state)) return web::Error(w, "清除起点未保存，请重试", 400);
    failed = Collect(r.ctx, state, false);
  } else {
    return web::Error(w, "未知用量统计操作", 400);
  }
  if (failed) return web::Error(w, failed.message(), 400);
  if (Store(state)) return web::Error(w, "用量统计尚未保存，请重试", 400);
  webjson::JSONReply(w, ViewOf(state));
}

void Service::WatchPass(const base::Context& lifetime, const std::function<bool()>& busy) {
  if (!core_.available() || (busy && busy())) return;
  std::optional<base::Context> epoch = core_.access();
  if (!epoch || epoch->done()) return;
  // The pass gives up at once if a request or another pass holds mu_.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  State state;
  if (Load(state) || !state.enabled) return;
  auto [ctx, cancel] = base::WithCancel(lifetime);
  // ctx now ends with either the lifetime or the account's unlocked period.
  std::function<bool()> stop = base::AfterFunc(*epoch, cancel);
  const base::Error err = Collect(ctx, state, true);
  // This must be read before cancel(), which would itself make ctx done.
  const bool alive = !ctx.done();
  stop();
  cancel();
  if (!err && alive) (void)Store(state);
}

}  // namespace tolv::accounts::tokenusage
