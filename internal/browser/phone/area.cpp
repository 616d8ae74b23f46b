/*
 * Pairs phones through a relay, keeps a room open for each and answers the phone and pairing
 * routes. ServePair creates a code and starts a task that waits for the phone; on success the
 * record is saved and attached as a slot, whose thread repeats PhoneRoom. That publishes a random
 * proof, by which MatchLocked ties a request to its slot. mu_ guards the slots, status and power
 * state, and methods ending in Locked expect it held; the account lock, where used, is taken
 * before it. Stopped threads move to retired_ and are joined without mu_.
 */
#include "internal/browser/phone/area.h"

#include <unistd.h>

#include <cerrno>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/browser/browser/area.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phonerelay/gate.h"
#include "internal/browser/phonerelay/paircode.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"
#include "internal/browser/phonetls/phonetls.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::phone {

// What a reply tells about a phone. The record's seed, admin token, pin and lookup value are left
// out, so a view can be sent and encoded without wiping.
struct PhoneView {
  std::string id;
  std::optional<DeviceInfo> device;
  std::string relay;
  std::string paired_at;
};
constexpr auto JsonFields(const PhoneView*) {
  return json::Fields(json::Field("id", &PhoneView::id), json::Field("device", &PhoneView::device),
                      json::Field("relay", &PhoneView::relay, json::OmitEmpty),
                      json::Field("paired_at", &PhoneView::paired_at));
}
// device repeats the first phone's entry beside the full list. The two mobile_access members are
// optional and drop out of the JSON unless a blocking message exists.
struct StatusReply {
  std::optional<DeviceInfo> device;
  std::vector<PhoneView> devices;
  keepawake::State keep_awake;
  std::string keep_awake_mode = "always";
  int max_devices = static_cast<int>(kMaxPhones);
  std::optional<bool> mobile_access_blocked;
  std::optional<std::string> mobile_access_reason;
  bool paired = false;
  std::string status;
};
constexpr auto JsonFields(const StatusReply*) {
  return json::Fields(
      json::Field("device", &StatusReply::device), json::Field("devices", &StatusReply::devices),
      json::Field("keep_awake", &StatusReply::keep_awake),
      json::Field("keep_awake_mode", &StatusReply::keep_awake_mode),
      json::Field("max_devices", &StatusReply::max_devices),
      json::Field("mobile_access_blocked", &StatusReply::mobile_access_blocked, json::OmitEmpty),
      json::Field("mobile_access_reason", &StatusReply::mobile_access_reason, json::OmitEmpty),
      json::Field("paired", &StatusReply::paired), json::Field("status", &StatusReply::status));
}

struct PairRequest {
  std::string admin;
  std::string relay;
  // Covers each return of ServePair. A copy of the token, such as the one in the pairing task, has
  // to be wiped separately.
  ~PairRequest() { crypto::Wipe(admin); }
};
constexpr auto JsonFields(const PairRequest*) {
  return json::Fields(json::Field("admin", &PairRequest::admin),
                      json::Field("relay", &PairRequest::relay));
}

struct PairReply {
  std::vector<PhoneView> devices;
  std::string expires;
  std::string image;
  std::string manual;
  // The QR image encodes the code as much as its manual form does.
  ~PairReply() {
    crypto::Wipe(image);
    crypto::Wipe(manual);
  }
};
constexpr auto JsonFields(const PairReply*) {
  return json::Fields(
      json::Field("devices", &PairReply::devices), json::Field("expires", &PairReply::expires),
      json::Field("image", &PairReply::image), json::Field("manual", &PairReply::manual));
}

struct RemoveBody {
  std::string id;
};
constexpr auto JsonFields(const RemoveBody*) {
  return json::Fields(json::Field("id", &RemoveBody::id));
}

struct RemoveReply {
  std::vector<PhoneView> devices;
  bool paired = false;
};
constexpr auto JsonFields(const RemoveReply*) {
  return json::Fields(json::Field("devices", &RemoveReply::devices),
                      json::Field("paired", &RemoveReply::paired));
}

// One paired phone and the thread serving it. The thread holds a shared pointer, so a slot erased
// from slots_ lives on until RoomLoop returns. StopSlotLocked must move loop out first: destroying
// a joinable std::thread ends the program.
struct Area::Slot {
  PhoneRecord record;
  base::CancelFunc serving;
  // room_proof and room_ctx are set and cleared together under mu_; without both, no request
  // matches this slot.
  std::string room_proof;
  std::optional<base::Context> room_ctx;
  std::thread loop;
  // This phone's own browser slot.
  std::shared_ptr<SurfaceState> browser = std::make_shared<SurfaceState>();
};

struct Area::Views {
  std::vector<PhoneView> list;
};

namespace {

constexpr std::string_view kSource = "mobile-remote";
constexpr std::string_view kWaiting = "等待扫码";
constexpr std::string_view kPairFailed = "配对未完成，请重新生成二维码";
constexpr std::string_view kPaired = "手机已配对";
constexpr std::string_view kTooMany = "最多可同时配对 8 台设备，请先移除不需要的设备";
constexpr std::string_view kRelayFailed = "中继未能创建连接。请检查网络、自建地址和管理令牌。";
constexpr auto kPairLimit = std::chrono::seconds(120);

std::string NowRFC3339() {
  std::time_t secs = base::Clock::to_time_t(base::Clock::now());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The 64-byte key of a seed (the public half is derived by the key).
crypto::SecureBytes KeyOfSeed(const crypto::SecureBytes& seed) {
  crypto::SecureBytes key(64);
  // The min bounds the copy on both sides: a 40-byte seed gives its first 32 bytes, a 20-byte one
  // gives its 20.
  std::copy_n(seed.data(), std::min<size_t>(32, seed.size()), key.data());
  return key;
}

bool PhonePath(std::string_view path) {
  // The device path must match exactly; the others are prefixes ending in a slash, so
  // "/api/mobile/cli" alone is not a phone path.
  return path == "/api/mobile/device" || path.starts_with("/api/mobile/cli/") ||
         path.starts_with("/api/mobile/browser/") || path.starts_with("/api/mobile/desktop/");
}

bool ValidModel(std::string_view model) {
  // The limit counts bytes, not characters: 53 Chinese characters of three bytes each make 159 and
  // pass, 54 make 162 and fail.
  if (model.empty() || model.size() > 160 || !base::ValidUTF8(model)) return false;
  for (size_t i = 0; i < model.size(); ++i) {
    auto c = static_cast<unsigned char>(model[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls: U+0080..U+009F, written 0xC2 0x80..0x9F.
    if (c == 0xc2 && i + 1 < model.size()) {
      auto n = static_cast<unsigned char>(model[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

// favorites_ takes its path from core_, so core_ has to be declared before it. The lambda supplies
// random identifiers of at most 24 characters.
Area::Area(Core core)
    : core_(std::move(core)), favorites_(core_.config_dir + "/favorites.json", [this] {
        std::string token = core_.random_token ? core_.random_token() : platform::RandomToken();
        return token.substr(0, 24);
      }) {}

Area::~Area() { Stop(); }

base::Error Area::Random(void* buf, size_t n) const {
  return core_.random_bytes ? core_.random_bytes(buf, n) : platform::RandomBytes(buf, n);
}

void Area::Log(std::string_view level, std::string_view message) {
  if (core_.log) core_.log(level, kSource, message);
}

std::string Area::PhoneFile() const { return core_.config_dir + "/" + std::string(kPhoneFile); }

// Doubles the pause after a room that failed within 60 seconds: from 1 it goes 2, 4, 8, 16 and
// then 30, since 32 is capped. A room that lasted longer, or ended without an error, brings the
// pause back to 1 second.
std::chrono::seconds Area::NextWait(std::chrono::seconds wait, bool failed,
                                    std::chrono::nanoseconds lasted) {
  if (failed && lasted <= std::chrono::seconds(60))
    return std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(30));
  return std::chrono::seconds(1);
}

bool Area::Paired() const {
  std::lock_guard lock(mu_);
  return !slots_.empty();
}

void Area::SetStatus(std::string_view text) {
  // Takes mu_ itself; code that already holds the lock assigns status_ directly.
  std::lock_guard lock(mu_);
  status_ = std::string(text);
}

Area::Views Area::ViewsLocked() const {
  Views v;
  for (const auto& s : slots_) {
    v.list.push_back({s->record.id, s->record.device, s->record.relay, s->record.paired_at});
  }
  return v;
}

// Writes the complete list, not a difference, so a caller passes each record that is to remain. An
// empty list deletes the file, and a file already absent counts as success. Callers save before
// they change slots_, so a failed save leaves the phones in memory as they were.
base::Error Area::SaveLocked(const std::vector<const PhoneRecord*>& records) {
  if (records.empty()) {
    if (::unlink(PhoneFile().c_str()) != 0 && errno != ENOENT)
      return base::Error::New("无法删除手机配对记录");
    return {};
  }
  std::vector<PhoneRecord> copies;
  for (const PhoneRecord* r : records) copies.push_back(r->Clone());
  auto text = EncodePhoneRecords(copies, core_.protect);
  if (!text) return text.error();
  // The encoded text is wiped on return, whether or not the write succeeds.
  crypto::WipeOnExit wipe{*text};
  return platform::WritePrivateFile(PhoneFile(), *text, {});
}

void Area::AttachLocked(PhoneRecord record) {
  auto slot = std::make_shared<Slot>();
  slot->record = std::move(record);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  slot->serving = cancel;
  // The slot joins the list before its thread starts, because PhoneRoom gives up on a slot it
  // can't find there. EnsurePowerLocked also needs it listed, as it does nothing while slots_ is
  // empty.
  slots_.push_back(slot);
  EnsurePowerLocked();
  slot->loop = std::thread([this, slot, c = ctx] { RoomLoop(slot, c); });
}

// Withdraws the proof, so requests stop matching at once, then cancels the room. The thread is set
// aside, not joined, because it may need mu_ to finish. A second call finds nothing left to do,
// and removing the slot from slots_ is up to the caller.
void Area::StopSlotLocked(Slot& slot) {
  slot.room_proof.clear();
  slot.room_ctx.reset();
  if (slot.serving) slot.serving();
  slot.serving = nullptr;
  if (slot.loop.joinable()) retired_.push_back(std::move(slot.loop));
}

// The list is swapped out under the lock and joined after it, since a retiring thread may still be
// waiting for mu_. Callers must not hold that lock.
void Area::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

// Finds the slot whose live room a request came through. An empty header is refused before the
// loop and slots without a proof are skipped, so two empty values never match. The comparison
// takes constant time, so its duration doesn't tell how much of a guess was right.
std::shared_ptr<Area::Slot> Area::MatchLocked(const web::Request& r) {
  if (closed_) return nullptr;
  const std::string proof = r.header.Get(std::string(phonerelay::kPhoneRoomHeader));
  if (proof.empty()) return nullptr;
  for (const auto& s : slots_) {
    if (!s->room_ctx || s->room_ctx->done() || s->room_proof.empty()) continue;
    if (crypto::ConstantTimeEqual(s->room_proof, proof)) return s;
  }
  return nullptr;
}

std::optional<base::Context> Area::PairedPhoneRoom(const web::Request& r) {
  if (!PhonePath(r.path)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto slot = MatchLocked(r);
  if (!slot) return std::nullopt;
  // The returned context ends with the room, so the caller can tie its work to the phone's
  // connection.
  return slot->room_ctx;
}

void Area::EnsurePowerLocked() {
  // One keep-awake thread serves all slots: a non-null power_cancel_ means that it was already
  // started.
  if (closed_ || power_cancel_ || slots_.empty()) return;
  auto [ctx, cancel] =
      base::WithCancel(core_.lifetime ? core_.lifetime() : base::Context::Background());
  power_cancel_ = cancel;
  power_ctx_ = ctx.state();
  if (power_thread_.joinable()) retired_.push_back(std::move(power_thread_));
  power_thread_ = std::thread([this, c = ctx] {
    if (!core_.keep_awake) return;
    core_.keep_awake(c, [this, c](const keepawake::State& state) {
      std::lock_guard lock(mu_);
      // The context's state identifies the current run. A late report from a run that
      // StopPowerLocked ended, or that a newer one replaced, is dropped here and can't overwrite
      // the present values.
      if (power_ctx_ != c.state()) return;
      power_active_ = state.Active;
      power_error_ = state.Error;
      if (!state.Error.empty()) Log("warn", "keep-awake request failed: " + state.Error);
    });
  });
}

// The thread is retired instead of joined because its callback takes mu_, which the caller holds.
void Area::StopPowerLocked() {
  if (power_cancel_) power_cancel_();
  power_cancel_ = nullptr;
  power_ctx_.reset();
  power_active_ = false;
  power_error_.clear();
  if (power_thread_.joinable()) retired_.push_back(std::move(power_thread_));
}

base::Error Area::Restore() {
  auto bytes = records::ReadPrivateBytes(PhoneFile(), 1 << 20);
  if (!bytes) {
    // No file means that no phone was paired yet, which is a success; other read failures go to
    // the caller.
    if (base::Is(bytes.error(), base::ErrNotExist())) return {};
    return bytes.error();
  }
  crypto::WipeOnExit wipe{*bytes};
  bool clear = false;
  auto parsed = ParsePhoneRecords(*bytes, core_.unprotect, &clear);
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  if (closed_) return {};
  for (PhoneRecord& r : *parsed) AttachLocked(std::move(r));
  // The parser's clear flag asks for the records to be saved again through core_.protect. A
  // failure is just logged, since the phones are already attached and usable.
  if (clear && !slots_.empty()) {
    std::vector<const PhoneRecord*> all;
    for (const auto& s : slots_) all.push_back(&s->record);
    if (base::Error err = SaveLocked(all))
      Log("warn", "paired phones not sealed yet: " + err.message());
  }
  return {};
}

void Area::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    // Set before the cancels and under the lock, so nothing that checks closed_ afterwards can
    // attach a slot or start a pairing task. The joins below run without mu_, which the tasks and
    // room loops take on their way out.
    closed_ = true;
    if (pending_) pending_();
    for (auto& s : slots_) StopSlotLocked(*s);
    StopPowerLocked();
    tasks.swap(pairing_tasks_);
  }
  for (auto& t : tasks) t.join();
  JoinRetired();
  tasks_.Close();
}

void Area::RoomLoop(std::shared_ptr<Slot> slot, base::Context ctx) {
  std::chrono::seconds wait{1};
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    base::Error err = PhoneRoom(slot, ctx);
    // Checked before the pause is worked out, so a removed phone's thread leaves at once. A sleep
    // that reports false was cut short by the same context.
    if (ctx.done()) return;
    wait = NextWait(wait, static_cast<bool>(err), std::chrono::steady_clock::now() - start);
    bool more = core_.sleep ? core_.sleep(ctx, wait) : base::SleepFor(ctx, wait);
    if (!more) return;
  }
}

// One life of a phone's room, from opening the workbench session to the end of serving. The result
// steers NextWait in RoomLoop, which then calls this again.
base::Error Area::PhoneRoom(const std::shared_ptr<Slot>& slot, const base::Context& ctx) {
  crypto::SecureBytes seed;
  std::string relay, admin, lookup, pin;
  // Bound before the strings are filled, so each early return wipes them too.
  crypto::WipeOnExit wipe{admin, lookup};
  // Reads slots_ and closed_, so mu_ must be held. It looks for this very slot object: after a
  // phone pairs again, its old slot counts as gone although the pin is listed.
  auto gone = [&]() {
    if (ctx.done() || closed_) return true;
    return std::find(slots_.begin(), slots_.end(), slot) == slots_.end();
  };
  {
    std::lock_guard lock(mu_);
    if (gone()) return base::ErrCanceled();
    // Copies are taken so that the slow relay and workbench calls below run without the lock.
    seed = slot->record.seed.Clone();
    relay = slot->record.relay;
    admin = slot->record.admin;
    lookup = slot->record.lookup;
    pin = slot->record.pin;
  }
  crypto::SecureBytes key = KeyOfSeed(seed);
  auto identity = phonetls::IdentityFromKey(key.span());
  if (!identity) return identity.error();
  if (!core_.issue_ticket || !core_.service_origin)
    return base::Error::New("local workbench session required");
  std::string ticket = core_.issue_ticket();
  crypto::WipeOnExit wipe_ticket{ticket};
  auto wb = phonerelay::OpenWorkbench(ctx, core_.service_origin(), ticket);
  if (!wb) return wb.error();
  auto inv = phonerelay::CreateDiscoverableRoom(ctx, relay, admin, lookup);
  if (!inv) return inv.error();
  // A new proof for each room, so one kept from an earlier room no longer matches.
  std::string proof = core_.random_token ? core_.random_token() : platform::RandomToken();
  base::Context session;
  base::CancelFunc end_session;
  {
    std::lock_guard lock(mu_);
    // Asked again because the phone may have been removed during the network calls; otherwise this
    // would publish a proof that StopSlotLocked had just cleared.
    if (gone()) return base::ErrCanceled();
    auto [c, cancel] = base::WithCancel(ctx);
    session = c;
    end_session = cancel;
    slot->room_proof = proof;
    slot->room_ctx = c;
  }
  (*wb)->SetPhoneRoom(proof);
  base::Error served = phonerelay::ServeHost(session, relay, inv->id, inv->host_token, *identity,
                                             pin, phonerelay::Operations((*wb)->Handler()));
  // Ends the contexts handed out for this room, so work started by the phone stops with it.
  end_session();
  {
    std::lock_guard lock(mu_);
    // Clears the values only if they are still this room's own; StopSlotLocked may have emptied
    // them already.
    if (slot->room_proof == proof) {
      slot->room_proof.clear();
      slot->room_ctx.reset();
    }
  }
  (*wb)->Close();
  return served;
}

// ---- Routes ---------------------------------------------------------------------

void Area::ServeStatus(web::ResponseWriter& w, web::Request&) {
  StatusReply reply;
  {
    // The lock covers just the copying; the callback and the reply run after it.
    std::lock_guard lock(mu_);
    reply.devices = ViewsLocked().list;
    reply.status = status_;
    reply.keep_awake = {power_active_, power_error_};
  }
  reply.paired = !reply.devices.empty();
  // The first phone may not have reported its model yet, in which case this stays empty while
  // paired is true.
  if (!reply.devices.empty()) reply.device = reply.devices.front().device;
  if (core_.desktop_only_message) {
    if (auto message = core_.desktop_only_message()) {
      reply.mobile_access_blocked = true;
      reply.mobile_access_reason = *message;
    }
  }
  webjson::JSONReply(w, reply);
}

// Replies with a code for the phone to scan and leaves the exchange to a background task. A new
// attempt replaces the pending one, so at most one code is waited for.
void Area::ServePair(web::ResponseWriter& w, web::Request& r) {
  JoinRetired();
  PairRequest req;
  if (!webjson::ReadSecretJSON(w, r, req, 8192)) return;
  std::optional<base::Context> epoch = core_.access ? core_.access() : std::nullopt;
  if (!epoch) {
    web::Error(w, "请先解锁 Tolv", 423);
    return;
  }
  std::string saved = core_.mobile_relay ? core_.mobile_relay() : std::string();
  const std::string relay = saved.empty() ? std::string(phonerelay::DefaultRelayOrigin()) : saved;
  // An admin token is accepted only for a saved relay that differs from the default and equals the
  // one in the request. With nothing saved, relay is the default origin and a request with a token
  // gets 400.
  if (!req.admin.empty() && (relay == phonerelay::DefaultRelayOrigin() || relay != req.relay)) {
    web::Error(w, "请先保存自建中继地址", 400);
    return;
  }
  base::Context attempt;
  base::CancelFunc cancel_attempt;
  PairReply reply;
  std::vector<std::thread> earlier;  // the tasks of cancelled attempts
  // The refusal is noted under the lock and answered after it, so a slow client can't hold up mu_.
  int refused = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = 503;
    } else if (slots_.size() >= kMaxPhones) {
      refused = 409;
    } else {
      if (pending_) pending_();
      earlier.swap(pairing_tasks_);
      // The attempt ends with the access epoch or after 120 seconds, whichever comes first.
      auto [c, cancel] = base::WithTimeout(*epoch, kPairLimit);
      attempt = c;
      cancel_attempt = cancel;
      pending_ = cancel;
      status_ = std::string(kWaiting);
      reply.devices = ViewsLocked().list;
    }
  }
  if (refused == 503) {
    web::Error(w, "服务正在关闭", 503);
    return;
  }
  if (refused == 409) {
    web::Error(w, kTooMany, 409);
    return;
  }
  // A cancelled attempt ends at once; its task takes the locks only briefly.
  for (auto& t : earlier) t.join();
  bool started = false;
  // Cancels the attempt on each return before the task starts. It refers to started, so setting
  // that flag disarms it; from then on the task cancels for itself.
  struct CancelUnlessStarted {
    bool& started;
    base::CancelFunc& cancel;
    ~CancelUnlessStarted() {
      if (!started) cancel();
    }
  } guard{started, cancel_attempt};

  auto inv = phonerelay::CreateRoom(attempt, relay, req.admin, "");
  if (!inv) {
    webjson::RequestError(w, base::Error::New(std::string(kRelayFailed)));
    return;
  }
  crypto::SecureBytes seed(32);
  if (base::Error err = Random(seed.data(), seed.size())) {
    webjson::RequestError(w, err);
    return;
  }
  auto identity = phonetls::IdentityFromKey(KeyOfSeed(seed).span());
  if (!identity) {
    webjson::RequestError(w, identity.error());
    return;
  }
  auto code = phonerelay::NewPairCode(relay, identity->pin, *inv);
  if (!code) {
    webjson::RequestError(w, code.error());
    return;
  }
  auto image = phonerelay::PairCodeImage(code->text);
  if (!image) {
    webjson::RequestError(w, base::Error::New("无法生成二维码"));
    return;
  }
  reply.expires = inv->expires_at;
  reply.image = std::move(*image);
  reply.manual = phonerelay::PairCodeManual(code->text);

  // The pairing task owns what the exchange needs.
  struct Task {
    base::Context attempt;
    base::CancelFunc cancel;
    phonerelay::PairCode code;
    std::string host_token;
    phonetls::Identity identity;
    crypto::SecureBytes seed;
    std::string relay;
    std::string admin;
    // Runs when the last holder lets go, be it the handler or the task's thread. The admin token
    // is the task's own copy because the request's is wiped when the handler returns.
    ~Task() {
      crypto::Wipe(host_token);
      crypto::Wipe(admin);
    }
  };
  auto task = std::make_shared<Task>();
  task->attempt = attempt;
  task->cancel = cancel_attempt;
  task->code = code->code;
  task->host_token = inv->host_token;
  task->identity = std::move(*identity);
  task->seed = std::move(seed);
  task->relay = relay;
  task->admin = req.admin;
  bool closing = false;
  {
    // Checking and starting under one hold of the lock: Stop joins every
    // task it finds, and none starts after it.
    std::lock_guard lock(mu_);
    closing = closed_;
    if (!closing) {
      started = true;
      pairing_tasks_.emplace_back([this, task] {
        auto callback = [this,
                         task](std::string_view phone_pin) -> base::Result<phonerelay::PairedHost> {
          // The account lock comes before mu_, as in ServeDevice and ServeFavorites; the opposite
          // order in one place could deadlock.
          std::unique_lock<std::mutex> account;
          if (core_.hold_account) account = core_.hold_account();
          std::lock_guard lock(mu_);
          // Asked again under the lock, since a newer attempt, a removal of all phones or Stop may
          // have ended this one while the phone was connecting.
          if (task->attempt.done() || closed_) return base::Fail("配对已结束");
          std::shared_ptr<Slot> again;
          // A known pin means the same phone is pairing again and will replace its slot. It
          // therefore needs no free place: with kMaxPhones slots taken it still succeeds, while an
          // unknown phone is refused.
          for (const auto& s : slots_) {
            if (crypto::ConstantTimeEqual(s->record.pin, phone_pin)) {
              again = s;
              break;
            }
          }
          if (!again && slots_.size() >= kMaxPhones) return base::Fail(std::string(kTooMany));
          uint8_t raw[32];
          if (base::Error err = Random(raw, sizeof raw)) return base::Fail(err);
          PhoneRecord rec;
          rec.lookup =
              base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw),
                                 base::Base64Alphabet::RawURL);
          crypto::Wipe(raw, sizeof raw);
          auto id = NewPhoneID(core_.random_bytes);
          if (!id) return base::Fail(id.error());
          rec.id = std::move(*id);
          // PhoneRoom derives its identity from this seed, so the room later presents the pin that
          // the phone learned from the code.
          rec.seed = task->seed.Clone();
          rec.pin = std::string(phone_pin);
          rec.relay = task->relay;
          rec.admin = task->admin;
          rec.paired_at = NowRFC3339();
          if (again) rec.device = again->record.device;
          std::vector<const PhoneRecord*> list;
          for (const auto& s : slots_)
            if (s != again) list.push_back(&s->record);
          list.push_back(&rec);
          // Saved before the old slot is stopped: if the write fails, the phone keeps its earlier
          // pairing.
          if (base::Error err = SaveLocked(list)) return base::Fail(err);
          if (again) {
            StopSlotLocked(*again);
            slots_.erase(std::find(slots_.begin(), slots_.end(), again));
          }
          // Built before the record is moved into its slot, because rec can't be read afterwards.
          phonerelay::PairedHost host{1, rec.relay, task->identity.pin, rec.lookup};
          AttachLocked(std::move(rec));
          status_ = std::string(kPaired);
          return host;
        };
        base::Error err = phonerelay::AcceptPair(task->attempt, task->host_token, task->identity,
                                                 callback, task->code);
        {
          std::lock_guard lock(mu_);
          // A cancelled attempt stays silent: a newer one may already have set the waiting text,
          // and this task must not replace it with a failure.
          if (err && !task->attempt.done() && status_ == kWaiting)
            status_ = std::string(kPairFailed);
        }
        task->cancel();
      });
    }
  }
  if (closing) {
    web::Error(w, "服务正在关闭", 503);
    return;
  }
  w.header().Set("Cache-Control", "no-store");
  // Room for the whole reply: the views as they encode (they hold no
  // secret) and every other string escaped at worst.
  auto views = json::Encode(reply.devices);
  // The 64 covers what surrounds the values: braces, member names, colons and commas come to 42
  // bytes in compact form.
  const size_t bound = (views ? views->size() : 0) + json::QuotedBound(reply.expires) +
                       json::QuotedBound(reply.image) + json::QuotedBound(reply.manual) + 64;
  webjson::SecretJSONReply(w, reply, bound);
}

void Area::ServeRemove(web::ResponseWriter& w, web::Request& r) {
  JoinRetired();
  // An id in the query wins over one in the body. If both are empty, the request means all phones,
  // and a pending pairing is cancelled as well.
  std::string id(base::Trim(url::QueryValue(r.raw_query, "id"), " \t\r\n"));
  auto body = phonerelay::Limited(r.body, 4096);
  if (!body) {
    web::Error(w, "请求无效", 400);
    return;
  }
  std::string_view trimmed = base::Trim(*body, " \t\r\n");
  if (!trimmed.empty()) {
    RemoveBody rb;
    auto parsed = json::Parse(trimmed);
    // An empty body was let through above, but one that is present must be a JSON object; "[]"
    // parses and is still refused.
    if (!parsed || !parsed->is_object() || json::DecodeLenient(trimmed, rb)) {
      web::Error(w, "请求无效", 400);
      return;
    }
    if (id.empty()) id = std::string(base::Trim(rb.id, " \t\r\n"));
  }
  RemoveReply reply;
  base::Error failed;
  bool missing = false;
  {
    std::lock_guard lock(mu_);
    if (id.empty()) {
      if (pending_) pending_();
      // The file goes first. If it can't be deleted, the slots stay attached and the error is
      // returned.
      failed = SaveLocked({});
    }
    if (id.empty() && !failed) {
      for (auto& s : slots_) StopSlotLocked(*s);
      slots_.clear();
      StopPowerLocked();
      status_.clear();
    } else if (!id.empty()) {
      auto it = std::find_if(slots_.begin(), slots_.end(),
                             [&](const auto& s) { return s->record.id == id; });
      if (it == slots_.end()) {
        missing = true;
      } else {
        std::vector<const PhoneRecord*> rest;
        for (const auto& s : slots_)
          if (s != *it) rest.push_back(&s->record);
        // For the last phone the rest is empty, so this call deletes the file; the power request
        // and status are then cleared below.
        failed = SaveLocked(rest);
        if (!failed) {
          StopSlotLocked(**it);
          slots_.erase(it);
          if (slots_.empty()) {
            StopPowerLocked();
            status_.clear();
          }
        }
      }
    }
    reply.devices = ViewsLocked().list;
    reply.paired = !reply.devices.empty();
  }
  if (missing) {
    web::Error(w, "未找到已配对的设备", 404);
    return;
  }
  if (failed) {
    webjson::RequestError(w, failed);
    return;
  }
  // Waits for the loops stopped above, so the removed phone's room has ended before the reply is
  // sent.
  JoinRetired();
  webjson::JSONReply(w, reply);
}

void Area::ServeDevice(web::ResponseWriter& w, web::Request& r) {
  DeviceInfo info;
  if (!webjson::ReadJSON(w, r, info, 1024)) return;
  info.model = std::string(base::Trim(info.model, " \t\r\n\v\f"));
  if ((info.platform != "android" && info.platform != "ios") || !ValidModel(info.model)) {
    web::Error(w, "手机型号无效", 400);
    return;
  }
  // The result is carried out of the locked block and answered below, after both locks are
  // released.
  enum class Outcome { kOk, kLocked, kNotPhone, kSaveFailed } outcome = Outcome::kOk;
  base::Error failed;
  {
    std::unique_lock<std::mutex> account;
    if (core_.hold_account) account = core_.hold_account();
    if (!core_.mobile_authorized || !core_.mobile_authorized(r.ctx)) {
      outcome = Outcome::kLocked;
    } else {
      std::lock_guard lock(mu_);
      auto slot = MatchLocked(r);
      if (!slot) {
        outcome = Outcome::kNotPhone;
      } else if (!slot->record.device || *slot->record.device != info) {
        // The new model is saved through a changed copy and enters the slot only once the write
        // succeeded. A phone reporting the same model again causes no write.
        PhoneRecord changed = slot->record.Clone();
        changed.device = info;
        std::vector<const PhoneRecord*> list;
        for (const auto& s : slots_) list.push_back(s == slot ? &changed : &s->record);
        failed = SaveLocked(list);
        if (failed) {
          outcome = Outcome::kSaveFailed;
        } else {
          slot->record.device = info;
        }
      }
    }
  }
  switch (outcome) {
    case Outcome::kLocked:
      web::Error(w, "请先解锁 Tolv", 423);
      return;
    case Outcome::kNotPhone:
      web::Error(w, "请通过已配对的手机连接", 403);
      return;
    case Outcome::kSaveFailed:
      webjson::RequestError(w, failed);
      return;
    case Outcome::kOk:
      break;
  }
  webjson::JSONReply(w, webjson::OkReply{});
}

// One handler for two paths. A request on the phone path must be authorized and come through a
// live room; the other path goes straight to the collection. An empty change asks for the document
// as it is.
void Area::ServeFavorites(web::ResponseWriter& w, web::Request& r) {
  std::optional<FavoriteChange> change;
  if (r.method == "POST") {
    FavoriteChange c;
    if (!webjson::ReadJSON(w, r, c)) return;
    change = std::move(c);
  }
  base::Result<Favorites> doc = base::Fail("");
  if (r.path == "/api/mobile/browser/favorites") {
    bool refused = false;
    {
      std::unique_lock<std::mutex> account;
      if (core_.hold_account) account = core_.hold_account();
      std::lock_guard lock(mu_);
      if (!core_.mobile_authorized || !core_.mobile_authorized(r.ctx) || !MatchLocked(r)) {
        refused = true;
      } else {
        // Runs under both locks, so the phone can't be removed between the check and the change.
        doc = favorites_.Change(change);
      }
    }
    if (refused) {
      web::Error(w, "请用电脑的配对码或二维码连接后打开收藏夹。", 403);
      return;
    }
  } else {
    doc = favorites_.Change(change);
  }
  if (!doc) {
    webjson::RequestError(w, doc.error());
    return;
  }
  webjson::JSONReply(w, *doc);
}

// ---- The phone's browsing history -----------------------------------------------

struct PhoneHistoryRequest {
  // The body sent to the guest. The profile is written even when empty; the other members drop out
  // when empty or 0, so a limit of 0 is not sent.
  std::string profile;
  std::string mode;
  std::string query;
  int64_t limit = 0;
  std::string url;
  std::string range;
  double startTime = 0;
  double endTime = 0;
};
constexpr auto JsonFields(const PhoneHistoryRequest*) {
  using H = PhoneHistoryRequest;
  constexpr unsigned O = json::OmitEmpty;
  return json::Fields(json::Field("profile", &H::profile), json::Field("mode", &H::mode, O),
                      json::Field("query", &H::query, O), json::Field("limit", &H::limit, O),
                      json::Field("url", &H::url, O), json::Field("range", &H::range, O),
                      json::Field("startTime", &H::startTime, O),
                      json::Field("endTime", &H::endTime, O));
}

// A stable name for the phone's profile: the SHA-256 of its seed as 64 hex digits. It survives
// reconnects and restarts but changes with a new pairing, which brings a new seed. An empty result
// makes ServePhoneHistory refuse the request.
std::string Area::Peer(const PhoneRecord& record) {
  if (record.seed.empty()) return {};
  auto digest = crypto::Sha256(record.seed.span());
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

void Area::ServePhoneHistory(web::ResponseWriter& w, web::Request& r) {
  constexpr std::string_view kUnavailable = "浏览历史暂时不可用，请检查电脑上的环境";
  constexpr std::string_view kInvalidReply = "客机返回的浏览历史无效";
  std::optional<base::Context> room;
  std::string peer;
  {
    // Context and peer are copied out, so the guest call, which may take 15 seconds, doesn't hold
    // mu_.
    std::lock_guard lock(mu_);
    if (auto slot = MatchLocked(r)) {
      room = slot->room_ctx;
      peer = Peer(slot->record);
    }
  }
  if (!room || peer.empty()) {
    web::Error(w, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再查看浏览历史。", 403);
    return;
  }
  if (!core_.mobile_authorized || !core_.mobile_authorized(r.ctx)) {
    web::Error(w, "请先解锁 Tolv", 423);
    return;
  }
  browser::Input in;
  // A request that isn't a POST has no body read and goes on with the initial values of Input.
  if (r.method == "POST" && !webjson::ReadJSON(w, r, in, 32768)) return;
  if (base::Error err = browser::ValidBrowserHistory(&in)) {
    web::Error(w, err.message(), 400);
    return;
  }
  Core::GuestState state = core_.guest_state ? core_.guest_state() : Core::GuestState{};
  crypto::WipeOnExit wipe{state.token};
  if (!state.ready || state.closing) {
    web::Error(w, "请在电脑启动 Tolv 后查看浏览历史。", 409);
    return;
  }
  PhoneHistoryRequest req{peer,   in.mode,  in.query,     in.limit,
                          in.url, in.range, in.startTime, in.endTime};
  auto body = json::Encode(req);
  if (!body) {
    web::Error(w, "浏览历史请求无效", 400);
    return;
  }
  // The call ends with the request, the phone's room or the account epoch.
  auto [work, cancel] = base::WithCancel(r.ctx);
  auto stop_room = base::AfterFunc(*room, cancel);
  // Runs on each return below. The room's callback is detached first, then the call's own context
  // is cancelled.
  base::ScopeExit end([&] {
    stop_room();
    cancel();
  });
  if (!core_.guest_post) {
    web::Error(w, kUnavailable, 502);
    return;
  }
  auto reply = core_.guest_post(work, state.token, "/phone-browser/history", std::move(*body),
                                std::chrono::seconds(15));
  if (!reply) {
    web::Error(w, kUnavailable, 502);
    return;
  }
  // Declared after the scope exit and so destroyed before it: the body is closed while its context
  // is still live.
  struct CloseBody {
    std::unique_ptr<web::ResponseBody>& body;
    ~CloseBody() {
      if (body) body->Close();
    }
  } closing{reply->body};
  if (reply->status == 200) {
    auto bytes = phonerelay::Limited(reply->body.get(), 1 << 20);
    // The reply must fit the limit and parse as JSON, but the guest's bytes are passed on
    // unchanged.
    if (!bytes || !json::Parse(*bytes)) {
      web::Error(w, kInvalidReply, 502);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*bytes);
    return;
  }
  // The guest's 400 and 404 keep their status with a text for the user; any other status, such as
  // 500, becomes 502.
  if (reply->status == 400) {
    web::Error(w, "浏览历史请求无效，请检查参数后重试。", 400);
  } else if (reply->status == 404) {
    web::Error(w, "当前客机暂不支持浏览历史，请在电脑上更新环境。", 404);
  } else {
    web::Error(w, "浏览历史暂时不可用，请检查电脑上的环境。", 502);
  }
}

}  // namespace tolv::browser::phone
