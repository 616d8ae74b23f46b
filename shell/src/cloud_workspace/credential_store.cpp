/*
 * Guards one sealed credential file with two locks, each made of an in-process mutex and one byte
 * of a lock file. Read and Update go through Take, which yields a Hold that frees both halves when
 * it is destroyed; LockRefresh hands such a Hold to the caller. The free functions at the end
 * build on Read and Update, so they need no locking of their own. Failure to get a lock and an
 * exception under the credential lock give the same state text, but only the exception breaks the
 * lock for the rest of the store's life.
 */
#include "shell/src/cloud_workspace/credential_store.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/file_lock.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/private_files.h"
#include "shell/src/cloud_workspace/credential_file.h"

namespace tolv::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The in-process half of a lock: a mutex with a bounded wait that stays
// broken once a holder ended abnormally (an exception escaped while it held
// the lock), like PoisonableMutex. A broken lock is never repaired.
class ProcessLock {
 public:
  bool Lock(std::chrono::milliseconds wait) {
    if (!mu_.try_lock_for(wait)) return false;
    // Checked only after the mutex is taken, so a waiter also sees a break made by the holder it
    // waited for.
    if (broken_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return false;
    }
    return true;
  }
  void Unlock(bool broken) {
    // The flag is set before the mutex is released; the other way round, the next holder could
    // slip in and see an unbroken lock.
    if (broken) broken_.store(true, std::memory_order_release);
    mu_.unlock();
  }

 private:
  std::timed_mutex mu_;
  std::atomic<bool> broken_{false};
};

// Processes sharing the lock file must agree on these offsets. Being different bytes, the two
// locks never block each other.
constexpr int64_t kCredentialByte = 0;
constexpr int64_t kRefreshByte = 1;

}  // namespace

struct CredentialStore::Impl {
  std::string data_root;
  std::string path;
  std::string lock_path;
  std::shared_ptr<platform::DataProtector> protector;
  std::chrono::milliseconds credential_wait;
  std::chrono::milliseconds refresh_wait;

  // Lock order: refresh, then credential. Each is its process lock, then its
  // byte of the lock file.
  ProcessLock credential;
  ProcessLock refresh;

  std::mutex file_mu;  // guards lock_file while it is opened
  platform::FileLock lock_file;

  // The lock file, opened once (its folder made private first).
  int LockFd() {
    // A credential taker and a refresh taker hold different process locks, so both can arrive here
    // at once. A failed open leaves lock_file as it was, and the next call tries again.
    std::lock_guard guard(file_mu);
    if (lock_file.fd() >= 0) return lock_file.fd();
    if (!ensure_private_dir(data_root)) return -1;
    if (!refuse_symlink_path(lock_path)) return -1;
    auto opened = platform::FileLock::Open(lock_path);
    if (!opened) return -1;
    lock_file = std::move(*opened);
    return lock_file.fd();
  }

  // One byte of the lock file, polled until the deadline: an OFD lock wait
  // cannot be bounded otherwise.
  bool LockByteUntil(int fd, int64_t byte, Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(50);
    for (;;) {
      base::Error err = platform::LockByte(fd, byte, /*exclusive=*/true, /*wait=*/false);
      if (!err) return true;
      // Only a busy byte is worth retrying; other errors end the wait at once.
      if (!base::Is(err, platform::ErrLockBusy())) return false;
      // Tested after the attempt, so a byte that is free is still taken when the mutex wait used
      // up the whole time.
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      // Pauses run 50, 100, 200 and so on to 3200 microseconds, then stay at 5000, which keeps
      // short waits quick and long ones cheap.
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
  }
};

namespace {

// One held lock: the process lock and its byte. Released when destroyed; an
// exception unwinding through it, or Break(), leaves the process lock broken.
class Hold : public CredentialStore::RefreshHold {
 public:
  Hold(ProcessLock& lock, int fd, int64_t byte)
      : lock_(lock), fd_(fd), byte_(byte), exceptions_(std::uncaught_exceptions()) {}
  ~Hold() override {
    (void)platform::UnlockByte(fd_, byte_);
    lock_.Unlock(broken_ || std::uncaught_exceptions() > exceptions_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Break() { broken_ = true; }

 private:
  ProcessLock& lock_;
  int fd_;
  int64_t byte_;
  // The count when the hold was made. Comparing against it keeps an exception already in flight at
  // that time from counting as this holder's failure.
  int exceptions_;
  bool broken_ = false;
};

std::unique_ptr<Hold> Take(CredentialStore::Impl& impl, ProcessLock& lock, int64_t byte,
                           std::chrono::milliseconds wait) {
  // One deadline covers both halves: with a 10 s wait, a mutex got after 4 s leaves 6 s for
  // polling the byte.
  const auto deadline = Clock::now() + wait;
  if (!lock.Lock(wait)) return nullptr;
  int fd = impl.LockFd();
  if (fd < 0 || !impl.LockByteUntil(fd, byte, deadline)) {
    // Not getting the byte is an ordinary failure, so the process lock is given back unbroken.
    lock.Unlock(false);
    return nullptr;
  }
  return std::make_unique<Hold>(lock, fd, byte);
}

std::unique_ptr<Hold> TakeCredential(CredentialStore::Impl& impl) {
  return Take(impl, impl.credential, kCredentialByte, impl.credential_wait);
}

}  // namespace

CredentialStore::CredentialStore(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->data_root = std::move(options.data_root);
  impl_->path = impl_->data_root + "/secrets.dpapi";
  impl_->lock_path = impl_->data_root + "/secrets.dpapi.lock";
  impl_->protector =
      options.protector
          ? std::move(options.protector)
          : std::make_shared<platform::DataProtector>(platform::DataProtector::Options{});
  impl_->credential_wait = options.credential_wait;
  impl_->refresh_wait = options.refresh_wait;
}

CredentialStore::CredentialStore(std::string data_root)
    : CredentialStore(Options{.data_root = std::move(data_root)}) {}

CredentialStore::~CredentialStore() = default;

const std::string& CredentialStore::path() const { return impl_->path; }

TextResult<SecretBundle> CredentialStore::Read() {
  auto hold = TakeCredential(*impl_);
  if (!hold) return TextError(std::string(kCredentialStateText));
  try {
    return read_secret_bundle(impl_->path, *impl_->protector);
  } catch (...) {
    // The exception is caught here and never unwinds through the hold, so the break must be marked
    // by hand.
    hold->Break();
    return TextError(std::string(kCredentialStateText));
  }
}

// change runs with the credential lock held and must not call Read or Update on the same store:
// the mutex is not recursive.
TextResult<SecretBundle> CredentialStore::Update(
    const std::function<TextResult<bool>(SecretBundle& bundle)>& change) {
  auto hold = TakeCredential(*impl_);
  if (!hold) return TextError(std::string(kCredentialStateText));
  try {
    auto read = read_secret_bundle(impl_->path, *impl_->protector);
    // A file that cannot be read ends the update here, so it is never overwritten.
    if (!read) return read;
    // change edits a copy. When it answers false, its edits are dropped and the bundle as read is
    // returned.
    SecretBundle bundle = *read;
    auto changed = change(bundle);
    if (!changed) return TextError(changed.error());
    if (!*changed) return read;
    if (auto written = write_secret_bundle(impl_->path, bundle, *impl_->protector); !written) {
      return TextError(written.error());
    }
    return bundle;
  } catch (...) {
    // The change may have stopped half way; nothing was written, but the
    // holder ended abnormally and the lock stays broken.
    hold->Break();
    return TextError(std::string(kCredentialStateText));
  }
}

// The hold refers to a lock inside this store, so it must be destroyed before the store, and on
// the thread that took it, as a mutex requires.
TextResult<std::unique_ptr<CredentialStore::RefreshHold>> CredentialStore::LockRefresh() {
  auto hold = Take(*impl_, impl_->refresh, kRefreshByte, impl_->refresh_wait);
  if (!hold) return TextError(std::string(kCredentialStateText));
  return std::unique_ptr<RefreshHold>(std::move(hold));
}

TextResult<std::optional<CloudWorkspaceSession>> LoadCloudSession(CredentialStore& store) {
  auto bundle = store.Read();
  if (!bundle) return TextError(bundle.error());
  if (bundle->cloud_workspace && IsUsable(*bundle->cloud_workspace)) {
    return std::move(bundle->cloud_workspace);
  }
  return std::optional<CloudWorkspaceSession>();
}

TextResult<CloudWorkspaceSession> SaveSshCredentials(CredentialStore& store,
                                                     uint64_t expected_generation,
                                                     const SshCredentials& in) {
  auto bundle = store.Update([&](SecretBundle& b) -> TextResult<bool> {
    if (!b.cloud_workspace || !IsUsable(*b.cloud_workspace)) {
      return TextError(std::string(kNotSignedInText));
    }
    CloudWorkspaceSession& s = *b.cloud_workspace;
    // Checked inside the update, so no other commit can come between this test and the write.
    if (s.session_generation != expected_generation) {
      return TextError("QuillBox会话已切换，未保存过期的 SSH 证书。");
    }
    s.ssh_private_key_pem = in.ssh_private_key_pem;
    s.ssh_public_key = in.ssh_public_key;
    s.ssh_certificate = in.ssh_certificate;
    s.ssh_cert_valid_before = in.ssh_cert_valid_before;
    const auto set_text = [](std::string& field, const std::string& value) {
      if (NotBlank(value)) field = value;
    };
    set_text(s.ssh_ca_public_key, in.ssh_ca_public_key);
    set_text(s.ssh_host_ca_public_key, in.ssh_host_ca_public_key);
    set_text(s.ssh_host, in.ssh_host);
    set_text(s.ssh_user, in.ssh_user);
    set_text(s.ssh_host_key_algorithm, in.ssh_host_key_algorithm);
    set_text(s.ssh_host_key_fingerprint, in.ssh_host_key_fingerprint);
    if (in.ssh_port != 0) s.ssh_port = in.ssh_port;
    if (in.ssh_tolv_port != 0) s.ssh_tolv_port = in.ssh_tolv_port;
    return true;
  });
  if (!bundle) return TextError(bundle.error());
  // The optional is filled here, because the change answers true only after finding a session in
  // it.
  return std::move(*bundle->cloud_workspace);
}

// state.core must exist and its data_root be set beforehand, since the paths are fixed when the
// store is made.
void InstallCredentialStore(AppState& state, std::shared_ptr<platform::DataProtector> protector) {
  state.core->credential_store = std::make_shared<CredentialStore>(CredentialStore::Options{
      .data_root = state.core->data_root, .protector = std::move(protector)});
}

}  // namespace tolv::shell
