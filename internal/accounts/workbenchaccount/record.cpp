#include "internal/accounts/workbenchaccount/record.h"

#include <argon2.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"

namespace tolv::accounts::workbenchaccount {

base::Result<std::string> EncodeAccountRecord(const AccountRecord& record) {
  auto text = json::EncodeIndented(record);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

namespace {

constexpr std::string_view kUnreadable = "无法读取本地账户，请检查配置目录";
constexpr std::string_view kNotPrivate = "本地账户文件权限不安全，请恢复私有文件权限";
constexpr std::string_view kDamaged = "本地账户文件损坏，请从备份恢复；已有数据未修改";
constexpr std::string_view kTrustDamaged = "本机信任记录损坏，请从备份恢复";
constexpr std::string_view kRecoveryDamaged = "账户恢复记录损坏，请从备份恢复；已有数据未修改";
constexpr std::string_view kDevicesDamaged = "本地账户快捷登录记录损坏，请从备份恢复";

bool IsPrivateRuleFailure(const base::Error& err) {
  return base::Is(err, platform::ErrNotRealDir()) || base::Is(err, platform::ErrNotRegular()) ||
         base::Is(err, platform::ErrNotOwned()) ||
         base::Is(err, platform::ErrNoAccessRestriction()) ||
         base::Is(err, platform::ErrUnsupportedRule()) ||
         base::Is(err, platform::ErrAccessibleToOthers());
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Unicode code points of s, each invalid UTF-8 byte counting as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    base::DecodeRune(s, i, &len);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

bool ValidDevice(const AccountDevice& d, size_t id_size) {
  return d.id.size() == id_size && d.nonce.size() == crypto::kNonceSize &&
         d.sealed_key.size() == crypto::kKeySize + crypto::kTagSize;
}

base::Error Refuse(std::string_view text, base::Error cause = {}) {
  if (cause) return base::WithCause(std::string(text), cause);
  return base::Error::New(std::string(text));
}

}  // namespace

base::Result<AccountRecord> ReadAccountRecord(const std::string& path) {
  // The private-file rule first, so that a missing file and a file with the
  // wrong protection are told apart from other read failures.
  if (base::Error err = platform::CheckPrivateFile(path)) {
    if (base::Is(err, base::ErrNotExist())) return base::Fail(err);
    if (IsPrivateRuleFailure(err)) return base::Fail(Refuse(kNotPrivate, err));
    return base::Fail(Refuse(kUnreadable, err));
  }
  auto bytes = records::ReadPrivateBytes(path, kMaxAccountFileBytes + 1);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return base::Fail(bytes.error());
    if (IsPrivateRuleFailure(bytes.error())) return base::Fail(Refuse(kNotPrivate, bytes.error()));
    return base::Fail(Refuse(kUnreadable, bytes.error()));
  }
  if (static_cast<int64_t>(bytes->size()) > kMaxAccountFileBytes) {
    return base::Fail(Refuse(kDamaged));
  }

  AccountRecord rec;
  rec.version = 0;  // a file without "version" is not version 1
  if (base::Error err = json::DecodeLenient(*bytes, rec)) return base::Fail(Refuse(kDamaged, err));
  if (rec.version != 1) return base::Fail(Refuse(kDamaged));
  if (!rec.trusted_device.empty() &&
      (rec.trusted_device.size() != 64 || !IsHex(rec.trusted_device)))
    return base::Fail(Refuse(kDamaged));
  if (rec.salt.size() != kAccountSaltSize || rec.nonce.size() != crypto::kNonceSize ||
      rec.sealed_key.size() != crypto::kKeySize + crypto::kTagSize)
    return base::Fail(Refuse(kDamaged));
  if (ValidAccountName(rec.username)) return base::Fail(Refuse(kDamaged));

  if (rec.trusted_unlock) {
    if (!ValidDevice(*rec.trusted_unlock, 64) || !IsHex(rec.trusted_unlock->id) ||
        !rec.trusted_device.empty())
      return base::Fail(Refuse(kTrustDamaged));
  }
  if (rec.recovery) {
    if (rec.recovery->nonce.size() != crypto::kNonceSize ||
        rec.recovery->sealed_key.size() != crypto::kKeySize + crypto::kTagSize)
      return base::Fail(Refuse(kRecoveryDamaged));
  }
  for (const auto& [kind, device] : rec.devices) {
    if ((kind != kDeviceAutomatic && kind != kDeviceBiometric) || !ValidDevice(device, 32))
      return base::Fail(Refuse(kDevicesDamaged));
  }
  return rec;
}

base::Error ValidAccountName(std::string_view trimmed_name) {
  static const std::string kText = "用户名需要 1–40 个字符，不能包含换行";
  if (trimmed_name.empty() || CodePoints(trimmed_name) > 40 ||
      trimmed_name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::Error::New(kText);
  }
  return {};
}

base::Error ValidAccountPassword(std::string_view password) {
  static const std::string kText = "密码至少 8 个字符，最多 1024 字节";
  if (password.size() > kMaxPasswordBytes || CodePoints(password) < 8 ||
      password.find('\0') != std::string_view::npos) {
    return base::Error::New(kText);
  }
  return {};
}

// ---- Derivation memory ------------------------------------------------------
//
// Each derivation needs 64 MiB. Taken from malloc, that is a fresh mapping
// every time: 16,384 page faults that zero the pages while it runs, and an
// unmapping afterwards that holds the process's address-space lock for
// writing while it frees them, which stalls every other thread that faults
// or maps meanwhile (request threads included). One mapping is therefore
// kept for the derivations: back-to-back unlocks reuse its pages, and the
// delayed memory release hands them back to the system with
// MADV_DONTNEED, which needs that lock only for reading. A derivation that
// finds the mapping busy (another one is running) falls back to malloc.
// The library wipes the memory before it gives it back to us.

namespace {

struct DerivationArena {
  std::mutex mu;
  void* base = nullptr;
  size_t size = 0;
  bool busy = false;
};

DerivationArena& Arena() {
  static DerivationArena* arena = new DerivationArena;  // lives as long as the process
  return *arena;
}

int AllocateDerivationMemory(uint8_t** memory, size_t bytes) {
  DerivationArena& a = Arena();
  {
    std::lock_guard lock(a.mu);
    if (!a.busy && (a.base == nullptr || a.size == bytes)) {
      if (a.base == nullptr) {
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
          a.base = p;
          a.size = bytes;
        }
      }
      if (a.base != nullptr) {
        a.busy = true;
        *memory = static_cast<uint8_t*>(a.base);
        return ARGON2_OK;
      }
    }
  }
  *memory = static_cast<uint8_t*>(::malloc(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void FreeDerivationMemory(uint8_t* memory, size_t /*bytes*/) {
  DerivationArena& a = Arena();
  {
    std::lock_guard lock(a.mu);
    if (memory != nullptr && memory == a.base) {
      a.busy = false;
      return;
    }
  }
  ::free(memory);
}

// Hands the kept mapping's pages back to the system unless a derivation is
// using them; the mapping itself stays for the next one.
void ReleaseDerivationArena() {
  DerivationArena& a = Arena();
  std::lock_guard lock(a.mu);
  if (a.base != nullptr && !a.busy) ::madvise(a.base, a.size, MADV_DONTNEED);
}

}  // namespace

size_t DerivationArenaResidentBytesForTest() {
  DerivationArena& a = Arena();
  std::lock_guard lock(a.mu);
  if (a.base == nullptr) return 0;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((a.size + page - 1) / page);
  if (::mincore(a.base, a.size, pages.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

base::Result<crypto::SecureBytes> AccountWrappingKey(std::string_view password,
                                                     std::span<const uint8_t> salt) {
  crypto::SecureBytes out(crypto::kKeySize);
  argon2_context ctx{};
  ctx.allocate_cbk = AllocateDerivationMemory;
  ctx.free_cbk = FreeDerivationMemory;
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // The library only reads the password and the salt (the flag that would
  // make it clear the password is not set).
  ctx.pwd = password.empty()
                ? nullptr
                : const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = 3;
  ctx.m_cost = 65536;  // KiB
  ctx.lanes = 2;
  ctx.threads = 2;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    return base::Fail(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

// ---- Memory release --------------------------------------------------------

namespace {

std::atomic<bool> release_pending{false};

struct ReleaseHooks {
  std::mutex mu;
  std::function<void()> release;  // empty: malloc_trim(0)
  std::chrono::milliseconds delay{1000};
  MemoryReleaseTimer timer;  // empty: the deadline timer
  // The pending one-shot deadline, kept alive until it fires.
  std::optional<base::Context> pending;
};

ReleaseHooks& Hooks() {
  static ReleaseHooks* hooks = new ReleaseHooks;  // lives as long as the process
  return *hooks;
}

void ReleaseNow() {
  std::function<void()> release;
  {
    ReleaseHooks& h = Hooks();
    std::lock_guard lock(h.mu);
    release = h.release;
    h.pending.reset();
  }
  release_pending.store(false);
  if (release) {
    release();
  } else {
    ReleaseDerivationArena();
    ::malloc_trim(0);
  }
}

}  // namespace

void ScheduleMemoryRelease() {
  bool expected = false;
  if (!release_pending.compare_exchange_strong(expected, true)) return;
  ReleaseHooks& h = Hooks();
  std::unique_lock lock(h.mu);
  if (h.timer) {
    MemoryReleaseTimer timer = h.timer;
    auto delay = h.delay;
    lock.unlock();
    timer(delay, ReleaseNow);
    return;
  }
  // The process-wide deadline timer fires the context's end; the callback
  // runs on its thread and no thread of our own waits for the second.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), h.delay);
  h.pending = ctx;
  lock.unlock();
  base::AfterFunc(ctx, [] { ReleaseNow(); });
}

void SetMemoryReleaseForTest(std::function<void()> release, std::chrono::milliseconds delay,
                             MemoryReleaseTimer timer) {
  ReleaseHooks& h = Hooks();
  std::lock_guard lock(h.mu);
  h.release = std::move(release);
  h.delay = delay;
  h.timer = std::move(timer);
}

bool MemoryReleasePending() { return release_pending.load(); }

std::string FmtAccountBinding(std::string_view account_path) {
  return crypto::Sha256Hex(account_path);
}

}  // namespace tolv::accounts::workbenchaccount
