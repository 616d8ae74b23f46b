/*
 * Runs an instance as a WSL distribution by calling the WSL program and keeps it up with two
 * background tasks. Configure has to succeed first, because starting, stopping, deleting and
 * connecting need the instance it stores. Start imports the distribution if WSL does not list it,
 * boots it, then calls Provision and KeepAlive, which launch one task each. The tasks share a
 * Reporter that passes errors to the queue and the callback; the second task to finish closes the
 * queue. The tasks work on copies, not on the driver, and the destructor cancels and joins them.
 */
#include "internal/vm/drivers/wsl2/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/downloader/fileutils.h"
#include "internal/vm/drivers/osutil/osutil.h"
#include "internal/vm/drivers/registry/registry.h"
#include "internal/vm/drivers/wsl2/boot.h"
#include "internal/vm/drivers/wsl2/config.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using base::QuoteBackquoted;

constexpr uint32_t kHighestVSockPort = std::numeric_limits<int32_t>::max();

// The VM id as a GUID: 8-4-4-4-12 hexadecimal digits, lower-cased.
base::Result<std::string> ParseGUID(const std::string& text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  std::string out;
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      // A missing dash leaves the loop with a short result, which the length check below turns
      // into the error. Eight digits alone give 8 characters instead of 36.
      if (pos >= text.size() || text[pos] != '-') break;
      out += '-';
      ++pos;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size() || base::HexDigitValue(text[pos]) < 0) return base::Fail("invalid GUID " + base::Quote(text));
      out += base::AsciiLower(std::string_view(&text[pos], 1));
    }
  }
  // Catches what the loop let through: text after the last group, or a result cut short at a dash.
  if (pos != text.size() || out.size() != 36) return base::Fail("invalid GUID " + base::Quote(text));
  return out;
}

std::string TempDir(const Host& host) {
  if (!host.temp_dir.empty()) return host.temp_dir;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Writes the boot script to a new file "vuvu-wsl2-boot-*.sh" there.
base::Result<std::string> WriteTempScript(const std::string& dir, const std::string& script) {
  std::string path = dir + "/vuvu-wsl2-boot-XXXXXX.sh";
  // mkstemps replaces the X characters inside path itself, so path holds the real name afterwards.
  // The 3 is the length of the ".sh" suffix that has to stay.
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  size_t off = 0;
  while (off < script.size()) {
    ssize_t n = ::write(fd, script.data() + off, script.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before the file is closed, because close may overwrite errno.
      base::Error e = base::PathErr("write", path, errno);
      ::close(fd);
      return base::Fail(e);
    }
    // A write may take only part of the data; the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return base::Fail(base::PathErr("close", path, errno));
  return path;
}

// Shared by the two background tasks of one start: reports while the start
// context lasts go to the queue and (the first) to the caller's callback.
struct Reporter {
  base::Context ctx;
  std::shared_ptr<ErrorQueue> queue;
  std::function<void(base::Error)> on_end;
  std::mutex mu;
  bool ended = false;  // guarded by mu
  // Has to equal the number of background tasks, each of which calls TaskDone exactly once. With a
  // higher count the queue would stay open; with a lower one it would close while a task could
  // still report.
  std::atomic<int> running{2};

  void Report(base::Error err) {
    // Once the start context has ended, a dying keep-alive command is expected and must not look
    // like a failure of the VM.
    if (ctx.done()) {
      base::log::Debug("dropping a report of a stopped WSL2 VM", {{"error", err.message()}});
      return;
    }
    (void)queue->TrySend(err);
    // The error is in the queue before the callback runs. A second report still reaches the queue,
    // but End lets only the first one through to the callback.
    End(std::move(err));
  }
  void TaskDone() {
    // fetch_sub returns the value before the subtraction: the first task sees 2 and returns, the
    // second sees 1 and goes on to close the queue.
    if (running.fetch_sub(1) != 1) return;
    queue->Close();
    // Does nothing if an error was reported before; otherwise the callback learns of a clean end
    // through an empty error.
    End({});
  }
  void End(base::Error err) {
    std::function<void(base::Error)> f;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      // The callback is moved out under the lock and called after it is released, so it may take
      // its time or use locks of its own without holding up the other task.
      f = std::move(on_end);
    }
    if (f) f(std::move(err));
  }
};

}  // namespace

std::string VSockServiceID(uint32_t port) {
  // Eight hexadecimal digits and the terminating null. Port 4242 is 0x1092 and gives "00001092" as
  // the first group.
  char head[9];
  std::snprintf(head, sizeof head, "%08x", port);
  return std::string(head) + "-facb-11e6-bd58-64006a7986d3";
}

VuvuWslDriver::VuvuWslDriver(Host host) : host_(std::move(host)) {
  auto port = GetRandomFreeVSockPort(host_.queries, 0, kHighestVSockPort);
  if (port) {
    vsock_port_ = *port;
  } else if (base::Is(port.error(), platform::ErrNoRegistry())) {
    // A host without a registry (this one) has no Hyper-V sockets either:
    // port 0 is the only answer, and not a fault worth an error line.
    base::log::Debug("failed to get free VSock port", {{"error", port.error().message()}});
  } else {
    base::log::Err("failed to get free VSock port", {{"error", port.error().message()}});
  }
}

VuvuWslDriver::~VuvuWslDriver() {
  // Cancelling has to come before joining: the provisioning task waits for its context to end, and
  // join would otherwise block for as long as the caller's context lives.
  if (cancel_) cancel_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

base::Error VuvuWslDriver::ApplySnapshot(const base::Context&, const std::string&) {
  return driver::ErrUnimplemented();
}
base::Error VuvuWslDriver::CreateSnapshot(const base::Context&, const std::string&) {
  return driver::ErrUnimplemented();
}
base::Error VuvuWslDriver::DeleteSnapshot(const base::Context&, const std::string&) {
  return driver::ErrUnimplemented();
}
base::Result<std::string> VuvuWslDriver::ListSnapshots(const base::Context&) {
  return base::Fail(driver::ErrUnimplemented());
}

base::Result<std::map<std::string, std::string>> VuvuWslDriver::BootScripts(const base::Context&) {
  return wsl2::BootScripts();
}

base::Result<std::shared_ptr<driver::ConfiguredDriver>> VuvuWslDriver::Configure(
    const base::Context&, std::shared_ptr<driver::Instance> instance) {
  auto y = driver::FillTypes(instance.get(), "wsl2", "wsl2");
  if (!y) return base::Fail(y.error());
  if (base::Error e = ValidateConfig(*y)) return base::Fail(e);
  // Read before the move below, which leaves the parameter empty. Both members are set only after
  // validation, so a refused instance does not replace an earlier one.
  ssh_local_port_ = instance->ssh_local_port;
  instance_ = std::move(instance);
  // shared_from_this needs the driver to be owned by a shared_ptr, as New provides.
  return std::make_shared<driver::ConfiguredDriver>(shared_from_this());
}

base::Error VuvuWslDriver::Validate(const base::Context&) {
  if (!instance_) return base::Error::New("configuration is nil");
  return ValidateConfig(instance_->config.get());
}

driver::Info VuvuWslDriver::GetInfo(const base::Context&) {
  driver::Info info;
  info.name = "wsl2";
  info.vsock_port = vsock_port_;
  info.virtio_port = virtio_port_;
  if (instance_) info.instance_dir = instance_->dir;
  info.features.dynamic_ssh_address = true;
  info.features.static_ssh_port = true;
  info.features.skip_socket_forwarding = true;
  info.features.no_cloud_init = true;
  return info;
}

std::string VuvuWslDriver::InspectStatus(const base::Context& ctx, driver::Instance& instance) {
  return wsl2::InspectStatus(ctx, host_.wsl, instance);
}

base::Error VuvuWslDriver::RunGUI(const base::Context&) {
  std::string display;
  if (instance_ && instance_->config) display = instance_->config->video.display.value_or("");
  return driver::RunGUIUnsupported("wsl", display);
}

base::Error VuvuWslDriver::Stop(const base::Context& ctx) {
  // Stopping does not touch cancel_, so the background tasks of a start go on until their context
  // ends.
  if (!instance_) return base::Error::New("the WSL2 driver has no instance");
  return StopVM(ctx, host_.wsl, instance_->name);
}

base::Error VuvuWslDriver::Delete(const base::Context& ctx) {
  if (!instance_) return base::Error::New("the WSL2 driver has no instance");
  return DeleteVM(ctx, host_.wsl, instance_->name);
}

// Needs a configured instance, which Start checks before calling. Images are tried in their
// configured order until one download succeeds.
base::Error VuvuWslDriver::EnsureFs(const base::Context& ctx) {
  const std::string basedisk = instance_->dir + "/basedisk";
  struct stat st {};
  // Only ENOENT means absent. After any other stat failure the file counts as present and nothing
  // is downloaded.
  bool present = ::stat(basedisk.c_str(), &st) == 0 || errno != ENOENT;
  if (!present) {
    const config::doradize::ZeviZEZI& y = *instance_->config;
    // Without images this succeeds with no basedisk and no log line.
    if (y.images.empty()) return {};
    DownloadFunc download = host_.download;
    if (!download) {
      download = [](const base::Context& c, const std::string& dest, const config::doradize::File& f, bool decompress,
                    const std::string& description, const std::string& arch) {
        return config::downloader::DownloadFile(c, dest, f, decompress, description, arch, {});
      };
    }
    std::vector<base::Error> errs;
    bool done = false;
    for (const auto& image : y.images) {
      config::doradize::File f{image.location, image.arch, image.digest};
      auto got = download(ctx, basedisk, f, true, "the image", y.arch.value_or(""));
      if (got) {
        done = true;
        break;
      }
      errs.push_back(got.error());
    }
    // The collected errors matter only when no image worked; a later success discards those of
    // earlier images.
    if (!done) return config::downloader::Errors(errs);
  }
  base::log::Info("Download succeeded");
  return {};
}

// Writes the boot script on the host, asks the guest for its path there and launches the task that
// runs it. Errors are returned only before the task exists; later ones go through report.
base::Error VuvuWslDriver::Provision(const base::Context& ctx, const std::function<void(base::Error)>& report,
                                     const std::function<void()>& done) {
  const std::string distro = DistroName(instance_->name);
  auto script = WslBootScript(instance_->dir + "/cidata");
  if (!script) return script.error();
  auto path = WriteTempScript(TempDir(host_), *script);
  if (!path) return path.error();
  const std::string quoted = base::ShellQuote(*path);
  // bash -c takes the argument after the command string as $0, so the second copy of the path does
  // not change what wslpath is given.
  DistroOutput guest = RunInDistro(ctx, host_.wsl, distro, {"bash", "-c", "wslpath -u " + quoted, quoted}, false);
  if (guest.err) {
    ::unlink(path->c_str());
    return base::WithCause("failed to run wslpath command: " + guest.err.message(), guest.err);
  }
  // Drops the line end that wslpath prints, which would otherwise become part of the quoted path.
  const std::string guest_path(base::TrimSpace(guest.out));
  Wsl wsl = host_.wsl;
  std::string host_path = *path;
  // From here on the task owns the temporary script and removes it after the run, because the
  // guest reads the host's file while it executes.
  tasks_.emplace_back([ctx, wsl, distro, guest_path, host_path, report, done, name = instance_->name] {
    std::vector<std::string> args = {"bash", "-c", base::ShellQuote(guest_path)};
    DistroOutput run = RunInDistro(ctx, wsl, distro, args);
    ::unlink(host_path.c_str());
    std::string shown = "[" + wsl.program + " -d " + distro;
    for (const auto& a : args) shown += " " + a;
    shown += "]";
    base::log::Debug(shown + ": " + QuoteBackquoted(run.out));
    if (run.err) {
      report(base::WithCause("error running wslCommand that executes boot.sh (" + shown + "): " + run.err.message() +
                                 ", check /var/log/vuvu-init.log for more details (out=" +
                                 QuoteBackquoted(run.out) + ")",
                             run.err));
    }
    // The task outlives the script whether it failed or not, since it is also the one that shuts
    // the distribution down when the context ends.
    ctx.wait();
    base::log::Info("Context closed, stopping vm");
    // Not cut short by the ended start context; failures are ignored.
    const base::Context bg = base::Context::Background();
    // A distribution that has already stopped, or whose status cannot be read, is left alone.
    State s = GetWslStatus(bg, wsl, name);
    if (!s.err && s.state == config::doradize::kStatusRunning) (void)TerminateDistro(bg, wsl, name);
    // Comes last, so the queue does not close before the attempt to terminate is over.
    done();
  });
  return {};
}

void VuvuWslDriver::KeepAlive(const base::Context& ctx, const std::function<void(base::Error)>& report,
                              const std::function<void()>& done) {
  proc::Command cmd;
  cmd.name = host_.wsl.program;
  // WSL may shut down a distribution it finds idle; a sleeping process in the guest prevents that.
  cmd.args = {"-d", DistroName(instance_->name), "bash", "-c", "nohup sleep 2147483647d >/dev/null 2>&1"};
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    base::Error e = child.error();
    // A command that could not be started is reported from a task too. Start still succeeds, and
    // done is still called, which the count in Reporter relies on.
    tasks_.emplace_back([report, done, e] {
      report(base::WithCause("error running wsl keepAlive command: " + e.message(), e));
      done();
    });
    return;
  }
  std::shared_ptr<proc::Child> running(std::move(*child));
  tasks_.emplace_back([running, report, done] {
    if (base::Error e = running->Wait()) {
      report(base::WithCause("error running wsl keepAlive command: " + e.message(), e));
    }
    done();
  });
}

// Every error return lies before the first background task is launched, so on_end is not called
// when Start itself fails.
base::Error VuvuWslDriver::Start(const base::Context& ctx, std::function<void(base::Error)> on_end) {
  if (!instance_) return base::Error::New("the WSL2 driver has no instance");
  const config::doradize::ZeviZEZI& y = *instance_->config;
  if (y.ssh.over_vsock.value_or(false)) base::log::Warn(".ssh.overVsock is not supported for WSL2 driver");
  base::log::Info("Starting WSL VM");
  const std::string distro = DistroName(instance_->name);
  State s = GetWslStatus(ctx, host_.wsl, instance_->name);
  if (s.err) return s.err;
  // Only a distribution WSL does not list is imported; an existing one keeps its file system.
  if (s.state == kStatusUninitialized) {
    if (base::Error e = EnsureFs(ctx)) return e;
    const std::string basedisk = instance_->dir + "/basedisk";
    base::log::Info("Importing distro from " + QuoteBackquoted(basedisk) + " to " + QuoteBackquoted(instance_->dir));
    osutil::UTF16Output out =
        osutil::RunUTF16leCommand(ctx, {host_.wsl.program, "--import", distro, instance_->dir, basedisk});
    if (out.err) {
      return base::WithCause("failed to run `wsl.exe --import " + distro + " " + instance_->dir + " " + basedisk +
                                 "`: " + out.err.message() + " (out=" + QuoteBackquoted(out.text) + ")",
                             out.err);
    }
  }
  // The child context lets the driver end its tasks without the caller's help. cancel_ is set only
  // at the end, so the failure paths in between call cancel themselves.
  auto [c, cancel] = base::WithCancel(ctx);
  auto reporter = std::make_shared<Reporter>();
  reporter->ctx = c;
  reporter->queue = std::make_shared<ErrorQueue>(2);
  reporter->on_end = std::move(on_end);
  osutil::UTF16Output boot = osutil::RunUTF16leCommand(c, {host_.wsl.program, "--distribution", distro});
  if (boot.err) {
    cancel();
    return base::WithCause("failed to run `wsl.exe --distribution " + distro + "`: " + boot.err.message() +
                               " (out=" + QuoteBackquoted(boot.text) + ")",
                           boot.err);
  }
  // Each task says when it is over; the queue closes after the second.
  auto report = [reporter](base::Error e) { reporter->Report(std::move(e)); };
  auto done = [reporter] { reporter->TaskDone(); };
  if (base::Error e = Provision(c, report, done)) {
    cancel();
    return e;
  }
  KeepAlive(c, report, done);
  // Set only after a successful launch, so a failed start leaves the previous queue in place. The
  // tasks may already have put errors in it.
  errors_ = reporter->queue;
  if (cancel_) {
    // A second start replaces the first one's lifetime.
    base::CancelFunc previous = cancel_;
    // Calling the combined function ends the contexts of both starts, so the destructor can join
    // the tasks of each.
    cancel_ = [previous, cancel] {
      previous();
      cancel();
    };
  } else {
    cancel_ = cancel;
  }
  return {};
}

// Finds the VM by the distribution's name, then dials the service derived from the port chosen at
// construction. The lookup runs anew on each call.
base::Result<driver::GuestAgentConnection> VuvuWslDriver::GuestAgentConn(const base::Context& ctx) {
  if (!instance_) return base::Fail("the WSL2 driver has no instance");
  auto vm_id = GetInstanceVMID(ctx, host_.queries, DistroName(instance_->name));
  if (!vm_id) return base::Fail(vm_id.error());
  auto guid = ParseGUID(*vm_id);
  if (!guid) return base::Fail(guid.error());
  auto fd = host_.hvsock->Dial(ctx, *guid, VSockServiceID(vsock_port_));
  if (!fd) return base::Fail(fd.error());
  // release gives up ownership of the descriptor, so closing it becomes the receiver's duty.
  return driver::GuestAgentConnection{fd->release(), "vsock"};
}

std::shared_ptr<VuvuWslDriver> New() { return std::make_shared<VuvuWslDriver>(); }

void RegisterDriver() {
  // The registry gets a factory, not a driver; each call of it makes a new driver with the default
  // host.
  registry::Register(base::Context::Background(), [] { return New(); });
}

}  // namespace tolv::vm::drivers::wsl2
