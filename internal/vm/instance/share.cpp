/*
 * Shares host folders with the guest through sshfs, from the vuvu.yaml entry to the running
 * mounts. WithShare and SharedConfig put the entry into the config text, and ReverseSSHFSMounts
 * reads such entries back as ShareSpecs. GuestShares then runs one thread per share: it starts
 * sshfs in the guest over SSH, serves the folder on that process's pipes, proves the mount with a
 * probe file and mounts again when it ends. The threads, WaitMounted and Close share one State,
 * whose mutex guards the mount results and the live processes.
 */
#include "internal/vm/instance/share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/zevizezi/validate.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/instance/guest.h"
#include "internal/sharing/folders/guest_mount.h"
#include "internal/sharing/folders/share.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::vm::instance {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReverseSSHFS = "reverse-sshfs";

nlohmann::ordered_json MountsOf(const ShareSpec& share) {
  nlohmann::ordered_json sshfs = {{"sftpDriver", "builtin"}};
  // Left out when empty, so that a config without the key compares equal to a share without such
  // names.
  if (!share.readonly_names.empty()) sshfs["readonlyNames"] = share.readonly_names;
  nlohmann::ordered_json m = {{"location", share.location},
                              {"mountPoint", share.mount_point},
                              {"writable", share.writable},
                              {"sshfs", sshfs}};
  return nlohmann::ordered_json::array({m});
}

}  // namespace

ShareSpec EnvironmentShare(const std::string& environment_dir) {
  ShareSpec s;
  s.location = environment_dir;
  s.mount_point = guest::environment::GuestPath(environment_dir);
  s.writable = true;
  return s;
}

ShareSpec EnvironmentShareOf(const Layout& layout) {
  return EnvironmentShare(guest::environment::EnvironmentDir(layout.config_dir));
}

// An empty optional means that the text already holds exactly this share and need not be
// rewritten. Otherwise the result is the whole new text, with any other mounts replaced by this
// one.
base::Result<std::optional<std::string>> WithShare(std::string_view config_text, const ShareSpec& share) {
  auto doc = yaml::Read(config_text);
  if (!doc) return base::Fail(doc.error());
  auto j = yaml::ToJson(*doc);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("vuvu.yaml is not a mapping");
  const nlohmann::ordered_json mounts = MountsOf(share);
  auto mt = j->find("mountType");
  auto ms = j->find("mounts");
  if (mt != j->end() && *mt == kReverseSSHFS && ms != j->end() && *ms == mounts) return std::nullopt;
  (*j)["mountType"] = std::string(kReverseSSHFS);
  (*j)["mounts"] = mounts;
  // JSON is also valid YAML, so the dump can stand as vuvu.yaml; comments and layout of the old
  // text are not carried over.
  return j->dump(2) + "\n";
}

base::Error ValidateConfigText(const base::Context& ctx, std::string_view config_text, const std::string& path) {
  auto loaded = config::zevizezi::Load(ctx, config_text, path);
  if (!loaded) return loaded.error();
  return config::zevizezi::Validate(*loaded, false);
}

base::Result<std::optional<std::string>> SharedConfig(const base::Context& ctx, std::string_view config_text,
                                                      const ShareSpec& share, const std::string& path) {
  auto shared = WithShare(config_text, share);
  if (!shared) return shared;
  // Text that needs no change is validated as well, so success means a valid config in both cases.
  if (base::Error err = ValidateConfigText(ctx, shared->has_value() ? std::string_view(**shared) : config_text, path))
    return base::Fail(err);
  return shared;
}

base::Result<std::vector<ShareSpec>> ReverseSSHFSMounts(const base::Context& ctx, std::string_view config_text,
                                                        const std::string& path) {
  auto loaded = config::zevizezi::Load(ctx, config_text, path);
  if (!loaded) return base::Fail(loaded.error());
  std::vector<ShareSpec> out;
  // A config that names no mount type counts as reverse-sshfs; with any other type there is
  // nothing to serve, and the list is empty.
  if (loaded->mount_type.value_or(std::string(kReverseSSHFS)) != kReverseSSHFS) return out;
  for (const auto& m : loaded->mounts) {
    ShareSpec s;
    s.location = m.location;
    // Without a mount point the folder appears in the guest under its host path, and without an
    // explicit setting it is read-only.
    s.mount_point = m.mount_point.value_or(m.location);
    s.writable = m.writable.value_or(false);
    if (m.sshfs.readonly_names) s.readonly_names = *m.sshfs.readonly_names;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- The mounts in the guest ----------------------------------------------------

struct GuestShares::State {
  Guest guest;
  Options opts;
  // Cancelled by Close. It ends the pause between two attempts and bounds the commands run in the
  // guest.
  base::Context ctx;
  base::CancelFunc cancel;

  // One share and the thread that keeps it mounted. The spec is set before the thread starts and
  // not changed afterwards, so it is read without the lock.
  struct Mount {
    ShareSpec spec;
    std::thread task;
    int count = 0;        // guarded by mu
    bool decided = false;  // the first mount made or given up; guarded by mu
    base::Error first;     // guarded by mu
    // The serving thread uses the process and the stream through raw pointers, so both may be
    // reset only after that thread has been joined.
    std::unique_ptr<proc::Child> child;  // the live SSH process; guarded by mu
    std::unique_ptr<web::Conn> conn;     // its stream; guarded by mu
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Mount>> mounts;
  bool closed = false;  // guarded by mu

  void Log(std::string_view line) const {
    if (opts.log) {
      opts.log(line);
    } else {
      base::log::Info(std::string(line));
    }
  }

  // The first result stands and later calls change nothing, so a share that was mounted once stays
  // a success for WaitMounted even if it drops later.
  void Decide(Mount& m, base::Error err) {
    {
      std::lock_guard lock(mu);
      if (m.decided) return;
      m.decided = true;
      m.first = std::move(err);
    }
    cv.notify_all();
  }

  // Ends the SSH process and the stream of a mount (any thread).
  void StopLocked(Mount& m) {
    // The caller holds mu. The objects are stopped but not freed, because the serving thread may
    // still be using them; the stop is what makes that thread finish.
    if (m.child) (void)m.child->Kill();
    if (m.conn) (void)m.conn->Close();
  }

  // One mount: prepared in the guest, its SSH process started and served,
  // and the probe read back through it. On success the serving runs on a
  // thread whose end is waited for by Serve.
  base::Error MountOnce(Mount& m, std::thread* serving) {
    const ShareSpec& spec = m.spec;
    // The budget covers preparing and verifying only. The SSH process is started on ctx instead,
    // since it has to outlive this call.
    auto [limited, cancel_budget] = base::WithTimeout(ctx, opts.mount_budget);
    base::ScopeExit end_budget([&] { cancel_budget(); });
    std::error_code ec;
    if (!std::filesystem::is_directory(spec.location, ec)) {
      if (base::Error err = platform::EnsurePrivateDir(spec.location)) return err;
    }
    const std::string q = base::ShellQuote(spec.mount_point);
    auto prepared = guest.run(limited, sharing::folders::PrepareMountScript(q, opts.owner_user));
    if (!prepared) return base::WithCause("无法在 Linux 环境中准备挂载点 " + spec.mount_point, prepared.error());
    const auto owner = sharing::folders::ParseGuestOwner(*prepared);

    auto probe = sharing::folders::WriteMountProbe(spec.location);
    if (!probe) return probe.error();
    // The probe file is needed only until the mount is verified; it goes on every way out of this
    // function.
    base::ScopeExit remove_probe([&] { ::unlink(probe->path.c_str()); });

    // sshfs runs as root so that every account of the guest (the guest
    // browser's among them) reaches the folder; the files show as the work
    // user's.
    std::string options = sharing::folders::ShareOptions(owner, false, "");
    if (!spec.writable) options += ",ro";
    // exec puts sudo in the shell's place, and -n makes sudo fail at once instead of waiting for a
    // password on the pipe that carries the file traffic.
    const std::string command =
        "exec sudo -n sshfs " + base::ShellQuote(":" + spec.location) + " " + q + " -o " + options;
    auto cmd = guest.ssh_command(command);
    if (!cmd) return cmd.error();
    // Input and output are the two directions of the file protocol. Stderr is kept apart so that
    // no message mixes into the stream.
    cmd->in = proc::Input::Pipe();
    cmd->out = proc::Sink::Pipe();
    cmd->err = proc::Sink::Null();
    auto child = proc::Start(ctx, std::move(*cmd));
    if (!child) return child.error();
    // Release takes the descriptors out of the child's pipe objects, since the connection built
    // from them uses them from here on.
    const int read_fd = (*child)->out().Release();
    const int write_fd = (*child)->in().Release();
    auto conn = web::NewFdConn(read_fd, write_fd);
    if (!conn) {
      (void)(*child)->Kill();
      (void)(*child)->Wait();
      return conn.error();
    }
    web::Conn* raw_conn = conn->get();
    proc::Child* raw_child = child->get();
    // Shared by this function and the serving thread, so the signal remains valid for whichever
    // finishes last.
    auto ended = std::make_shared<base::Signal>();
    {
      std::lock_guard lock(mu);
      m.child = std::move(*child);
      m.conn = std::move(*conn);
      // Close may have stopped the mounts before this process was stored, and so missed it.
      // Checking under the same lock closes that gap: either Close sees the child or this line
      // sees closed.
      if (closed) StopLocked(m);
    }
    // Serves until the stream ends, then closes it and reaps the SSH process before signalling.
    // With a known guest owner the files are served as that user and group.
    std::thread task([this, raw_conn, raw_child, ended, spec, owner] {
      if (owner) {
        (void)sharing::folders::ServeConfinedAs(*raw_conn, spec.location, owner->first, owner->second, !spec.writable,
                                       spec.readonly_names);
      } else {
        (void)sharing::folders::ServeConfined(*raw_conn, spec.location, !spec.writable, spec.readonly_names);
      }
      (void)raw_conn->Close();
      (void)raw_child->Kill();
      (void)raw_child->Wait();
      ended->notify();
    });
    // Undoes a started mount: stop, join, then free. The join runs without mu so that other
    // threads are not held up, and it comes before the resets because the thread still uses both
    // objects.
    auto give_up = [&](base::Error err) {
      {
        std::lock_guard lock(mu);
        StopLocked(m);
      }
      task.join();
      std::lock_guard lock(mu);
      m.child.reset();
      m.conn.reset();
      return err;
    };
    // The probe's path is carried over to the mount point: with location /c/env, mount point /m
    // and probe /c/env/p, the guest looks for /m/p. Finding the token there shows that the mount
    // really reaches this folder.
    const std::string verify = sharing::folders::MountVerifyCommand(
        q, base::ShellQuote(spec.mount_point + probe->path.substr(spec.location.size())), probe->token);
    // The check fails until sshfs has finished mounting, so it is repeated. The 200 ms wait
    // doubles as the pause between checks and as the test for an SSH process that has already
    // ended.
    for (;;) {
      if (guest.run(limited, verify)) break;
      if (ended->wait_for(200ms)) return give_up(base::Error::New("sshfs 在挂载完成前退出"));
      if (limited.done()) return give_up(base::Error::New("挂载在限定时间内未完成"));
    }
    *serving = std::move(task);
    return {};
  }

  // The life of one share: mount, wait until it ends, pause, mount again, until Close. Failures
  // before the first success are counted.
  void Run(Mount& m) {
    int failures = 0;
    while (true) {
      {
        std::lock_guard lock(mu);
        if (closed) break;
      }
      std::thread serving;
      base::Error err = MountOnce(m, &serving);
      if (err) {
        Log("the share of " + m.spec.location + " at " + m.spec.mount_point + " failed: " + err.message());
        bool decided;
        {
          std::lock_guard lock(mu);
          decided = m.decided;
        }
        if (!decided && ++failures >= opts.first_attempts) {
          // This only releases WaitMounted with the error; the loop goes on trying.
          Decide(m, base::WithCause("无法把 " + m.spec.location + " 共享进 Linux 环境：" + err.message(), err));
        }
      } else {
        failures = 0;
        {
          std::lock_guard lock(mu);
          // Counted before Decide, so a caller released by WaitMounted already sees a count of at
          // least 1.
          ++m.count;
        }
        Log("the share of " + m.spec.location + " is mounted at " + m.spec.mount_point);
        Decide(m, {});
        // Blocks for as long as the mount lives; the serving thread returns when the stream ends
        // or Close stops it.
        serving.join();
        std::lock_guard lock(mu);
        m.child.reset();
        m.conn.reset();
        if (closed) break;
        Log("the share of " + m.spec.location + " ended; it is mounted again");
      }
      // A mount that keeps failing is tried less and less often.
      auto pause = opts.remount_pause * (1 << std::min(failures, 5));
      if (ctx.wait_for(std::min<std::chrono::milliseconds>(pause, 30s))) break;
    }
    // Releases waiters when the loop stops before any result; after a result it has no effect.
    Decide(m, base::Error::New("无法把 " + m.spec.location + " 共享进 Linux 环境：已停止"));
  }
};

std::unique_ptr<GuestShares> GuestShares::Start(Guest guest, std::vector<ShareSpec> shares, Options opts) {
  auto s = std::make_shared<State>();
  s->guest = std::move(guest);
  s->opts = std::move(opts);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  // The list is complete before the first thread starts and does not change later. Each mount is
  // allocated on its own, so its address stays fixed for its thread.
  for (ShareSpec& spec : shares) {
    auto m = std::make_unique<State::Mount>();
    m->spec = std::move(spec);
    s->mounts.push_back(std::move(m));
  }
  for (auto& m : s->mounts) {
    State::Mount* raw = m.get();
    // The thread holds a plain pointer to the state, which is valid because the destructor calls
    // Close, and Close joins the thread.
    m->task = std::thread([s = s.get(), raw] { s->Run(*raw); });
  }
  return std::unique_ptr<GuestShares>(new GuestShares(std::move(s)));
}

std::unique_ptr<GuestShares> GuestShares::Start(const Layout& layout, std::vector<ShareSpec> shares,
                                                Options opts) {
  Guest g;
  // Both functions keep their own copy of the layout, since the threads call them long after this
  // function has returned.
  g.run = [layout](const base::Context& ctx, const std::string& command) -> base::Result<std::string> {
    auto cmd = GuestSSHCommand(layout, command, SSHShare::kUse);
    auto ran = proc::Run(ctx, std::move(cmd));
    if (!ran) return base::Fail(ran.error());
    return ran->out;
  };
  g.ssh_command = [layout](const std::string& command) -> base::Result<proc::Command> {
    return GuestSSHCommand(layout, command, SSHShare::kUse);
  };
  return Start(std::move(g), std::move(shares), std::move(opts));
}

GuestShares::~GuestShares() { Close(); }

// Waits for the shares in order and returns the first error found in that order. A wait for an
// already decided share ends at once.
base::Error GuestShares::WaitMounted(const base::Context& ctx) {
  std::unique_lock lock(s_->mu);
  for (auto& m : s_->mounts) {
    while (!m->decided) {
      if (ctx.done()) return ctx.err();
      // Cancelling the caller's context does not notify cv, so the wait is cut into 200 ms slices
      // to notice it.
      s_->cv.wait_for(lock, 200ms);
    }
    if (m->first) return m->first;
  }
  return {};
}

// One number per share in the order given to Start: how often it was mounted, so 2 means that it
// was mounted again once.
std::vector<int> GuestShares::MountCounts() const {
  std::lock_guard lock(s_->mu);
  std::vector<int> out;
  for (auto& m : s_->mounts) out.push_back(m->count);
  return out;
}

// Shares without a live process are left out, so the result can be shorter than the list of shares
// and its positions do not identify them.
std::vector<int> GuestShares::SSHPids() const {
  std::lock_guard lock(s_->mu);
  std::vector<int> out;
  for (auto& m : s_->mounts)
    if (m->child) out.push_back(m->child->pid());
  return out;
}

void GuestShares::Close() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    // Set under the same lock as the stops, so a mount that is just being stored sees it and stops
    // itself.
    s_->closed = true;
    for (auto& m : s_->mounts) s_->StopLocked(*m);
  }
  // Wakes threads that are pausing between attempts. The joins follow without mu, because the
  // threads need it to finish.
  s_->cancel();
  for (auto& m : s_->mounts)
    if (m->task.joinable()) m->task.join();
}

}  // namespace tolv::vm::instance
