// vm-driver: runs one operation of the VM drivers layer and prints its
// result, for the driver tests and the benchmarks; not a product command.
// Success exits 0 with the result on standard output; failure exits 1 with
// the error's text and a newline on standard error. Log lines and progress
// lines go to standard error.
//
//   vm-driver img-info PATH            qemu-img's description as JSON
//   vm-driver img-detect PATH          the image type from the header
//   vm-driver img-iso PATH             "yes" or "no"
//   vm-driver img-convert [--native|--qemu-img|--proxy] [--allow-backing] SRC DST [SIZE]
//   vm-driver img-create PATH SIZE     creates a disk (an existing file is kept)
//   vm-driver img-resize PATH SIZE
//   vm-driver download URL DEST [--digest D] [--decompress] [--cache DIR]
//   vm-driver cmdline INSTANCE-DIR [--version X.Y.Z] [--accel tcg|kvm]
//                                      the emulator's arguments, one a line
//   vm-driver start INSTANCE-DIR       starts QEMU behind a stand-in network;
//                                      prints "started", stays until QEMU ends
//   vm-driver stop INSTANCE-DIR [--limit S]
//   vm-driver snapshot INSTANCE-DIR create|apply|delete|list [TAG]
//   vm-driver screenshot INSTANCE-DIR png|bmp OUT
//   vm-driver plugins                  "<name>\t<description>" per plugin
//   vm-driver plugins run NAME [ARGS]  runs a plugin; exits with its status
//   vm-driver autostart register|unregister
//   vm-driver sudoers                  the sudoers text for networks.yaml
//   vm-driver wsl-list INSTANCE        the WSL2 driver's inspection of the
//                                      instance as JSON: status, SSH port and
//                                      address, errors
//   vm-driver wsl-ports SEED [--range LOW HIGH] [USED...]
//                                      a free vsock port drawn with a seeded
//                                      source, the USED ports registered as
//                                      guest communication services (range
//                                      by default 0 to 2147483647)
//
// TOLV_DOWNLOAD_IDLE_SECONDS shortens the idle limit of downloads; TOLV_QEMU_ACCEL
// (tcg or kvm) replaces the host's accelerator. TOLV_FAKE_WSL names the
// program that stands in for wsl.exe.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/config/downloader/downloader.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/versionutil.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/autostart/autostart.h"
#include "internal/vm/drivers/iso9660/iso9660.h"
#include "internal/vm/drivers/network_daemon/network_daemon.h"
#include "internal/vm/drivers/plugins/plugins.h"
#include "internal/vm/drivers/qemu/config.h"
#include "internal/vm/drivers/qemu/driver.h"
#include "internal/vm/drivers/qemu/qemu.h"
#include "internal/foundation/platform/registry.h"
#include "internal/vm/drivers/wsl2/hostquery.h"
#include "internal/vm/drivers/wsl2/status.h"
#include "internal/vm/network/networks/networks.h"

namespace {

using namespace tolv;
namespace imgutil = vm::drivers::imgutil;
namespace downloader = vm::config::downloader;

// Returns 1 so that a caller can write "return Fail(...)" and hand the exit status straight up.
// The newline is joined on first so that text and newline leave in one write call, with no stdio
// buffer to flush. A failed or short write is ignored on purpose, as there is nowhere left to
// report it.
int Fail(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

// Adds no newline, unlike Fail: callers append their own, or pass on text that is to be printed as
// it stands. Writing to the descriptor directly matters for "started", which a waiting test must
// see while this process keeps running.
int Out(const std::string& text) {
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

// A usage error is an ordinary failure here: the text goes to standard error and the status is 1,
// with no separate code for bad arguments.
int Usage() {
  return Fail("usage: vm-driver img-info|img-detect|img-iso|img-convert|img-create|img-resize|download ...");
}

// WslList fills this by position, so the order of the members must match the initializer there.
struct WslInspectJSON {
  std::string status;
  int64_t ssh_local_port = 0;
  std::string ssh_address;
  std::vector<std::string> errors;
};
// Maps members to their JSON names for json::Encode. The pointer parameter is unnamed and not
// read; its type alone picks the overload, so each printed struct has a JsonFields of its own.
constexpr auto JsonFields(const WslInspectJSON*) {
  using json::Field;
  return json::Fields(Field("status", &WslInspectJSON::status),
                      Field("sshLocalPort", &WslInspectJSON::ssh_local_port),
                      Field("sshAddress", &WslInspectJSON::ssh_address), Field("errors", &WslInspectJSON::errors));
}

// Inspection problems are data, not failures: the messages collected in inst.errors go into the
// JSON and the exit status is still 0. Status 1 is left for a wrong argument count or a failed
// encoding.
int WslList(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  vm::drivers::wsl2::Wsl wsl;
  // An empty variable counts as unset, so the default program stays in place.
  if (const char* fake = std::getenv("TOLV_FAKE_WSL"); fake != nullptr && *fake != '\0') wsl.program = fake;
  vm::config::doradize::Instance inst;
  inst.name = args[0];
  vm::drivers::wsl2::InspectStatus(base::Context::Background(), wsl, inst);
  WslInspectJSON out{inst.status, inst.ssh_local_port, inst.ssh_address, {}};
  for (const base::Error& e : inst.errors) out.errors.push_back(e.message());
  auto text = json::Encode(out);
  if (!text) return Fail(text.error().message());
  return Out(*text + "\n");
}

// Builds a registry in memory, so the port search runs without a Windows host, and draws from a
// seeded generator so that a run can be repeated. Each argument after the seed is either a --range
// with its two values or a used port, in any order.
int WslPorts(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  auto number = [](const std::string& s) -> std::optional<uint64_t> {
    // Ten digits at most keep the sum far below the 64-bit limit, so the loop needs no overflow
    // check. The largest value let through, 9999999999, is still above 32 bits, which is why ports
    // and range ends are checked again by the caller.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // Shifts the digits read so far and adds the new one: "42" gives 4, then 4 * 10 + 2 = 42.
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  auto seed = number(args[0]);
  if (!seed) return Fail("bad seed " + base::Quote(args[0]));
  uint64_t low = 0, high = 2147483647;
  platform::MemoryRegistry registry;
  // The parent key is added even when no used port follows, so the search meets an existing key
  // with no services under it.
  registry.AddKey(platform::RegistryRoot::kLocalMachine, vm::drivers::wsl2::kGuestCommunicationServicesKey);
  for (size_t i = 1; i < args.size(); ++i) {
    // Two values must follow. With fewer, "--range" falls through to the port parser and is
    // reported as a bad port.
    if (args[i] == "--range" && i + 2 < args.size()) {
      auto lo = number(args[i + 1]), hi = number(args[i + 2]);
      // Since low may not exceed high and high must fit 32 bits, both ends fit, and the casts to
      // uint32_t further down lose nothing.
      if (!lo || !hi || *lo > *hi || *hi > 0xffffffffu) return Fail("bad range");
      low = *lo;
      high = *hi;
      // Skips the two values; the loop's own increment then steps past the flag.
      i += 2;
      continue;
    }
    auto port = number(args[i]);
    if (!port || *port > 0xffffffffu) return Fail("bad port " + base::Quote(args[i]));
    char guid[64];
    // A vsock port is registered under a GUID whose first eight hex digits are the port and whose
    // rest is fixed. Port 2222 is 0x8ae, so its key is 000008ae-facb-11e6-bd58-64006a7986d3. The
    // 32-bit check above keeps the first group at eight digits.
    std::snprintf(guid, sizeof guid, "%08llx-facb-11e6-bd58-64006a7986d3", static_cast<unsigned long long>(*port));
    registry.AddKey(platform::RegistryRoot::kLocalMachine,
                    std::string(vm::drivers::wsl2::kGuestCommunicationServicesKey) + "\\" + guid);
  }
  // q below holds a pointer to registry and a reference to rng, so both must outlive the search
  // call.
  std::mt19937_64 rng(*seed);
  vm::drivers::wsl2::HostQueries q;
  q.registry = &registry;
  // The bound n is itself a possible result, as the distribution is closed at both ends. The
  // generator's sequence is fixed by the C++ standard but the distribution's mapping is not, so
  // one seed may give different ports with different standard libraries.
  q.random = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  auto port = vm::drivers::wsl2::GetRandomFreeVSockPort(q, static_cast<uint32_t>(low), static_cast<uint32_t>(high));
  if (!port) return Fail(port.error().message());
  return Out(std::to_string(*port) + "\n");
}

// Download fills this by position; a member added or moved here changes what the initializer there
// means.
struct DownloadJSON {
  std::string status, cache_path, last_modified, content_type;
  bool validated_digest = false;
};
constexpr auto JsonFields(const DownloadJSON*) {
  using json::Field;
  return json::Fields(Field("status", &DownloadJSON::status), Field("cachePath", &DownloadJSON::cache_path),
                      Field("lastModified", &DownloadJSON::last_modified),
                      Field("contentType", &DownloadJSON::content_type),
                      Field("validatedDigest", &DownloadJSON::validated_digest));
}

// Flags may stand before, between or after URL and DEST. A flag that lacks its value is taken as a
// positional argument, which makes the count wrong and ends in the usage text.
int Download(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  std::vector<downloader::Opt> opts;
  bool cache_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--digest" && i + 1 < args.size()) {
      opts.push_back(downloader::WithExpectedDigest(args[++i]));
    } else if (a == "--decompress") {
      opts.push_back(downloader::WithDecompress(true));
    } else if (a == "--cache" && i + 1 < args.size()) {
      opts.push_back(downloader::WithCacheDir(args[++i]));
      cache_given = true;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) return Usage();
  // Without --cache the default cache is used. Its option goes to the front, ahead of those
  // collected from the arguments.
  if (!cache_given) opts.insert(opts.begin(), downloader::WithCache());
  opts.push_back(downloader::WithDescription(pos[0]));
  if (const char* idle = std::getenv("TOLV_DOWNLOAD_IDLE_SECONDS")) {
    double secs = std::atof(idle);
    // atof gives 0 for text that is not a number, so such a value, like zero or a negative one,
    // leaves the downloader's own limit in force. Fractions count: "0.5" becomes 500000000 ns.
    if (secs > 0) {
      opts.push_back(downloader::WithIdleTimeout(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs))));
    }
  }
  // The destination comes before the URL in this call, the reverse of the command line.
  auto r = downloader::Download(base::Context::Background(), pos[1], pos[0], opts);
  if (!r) return Fail(r.error().message());
  DownloadJSON j{r->status, r->cache_path, "", r->content_type, r->validated_digest};
  // A default-constructed time point means that no modification time is known. It is printed as
  // the first instant of year 1, so that it can't be mistaken for a real date at the clock's
  // epoch.
  j.last_modified = r->last_modified == base::Clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                                 : base::FormatRFC3339Nano(r->last_modified);
  auto text = json::Encode(j);
  if (!text) return Fail(text.error().message());
  return Out(*text + "\n");
}

// The instance of a directory: its vuvu.yaml loaded with defaults and the
// QEMU driver's own, in the launch record the driver's start builds.
struct LoadedInstance {
  // launch.config points at this member, so the two must stay together at one address.
  vm::config::doradize::ZeviZEZI config;
  vm::drivers::qemu::LaunchConfig launch;
};

base::Result<std::unique_ptr<LoadedInstance>> LoadInstance(const std::string& dir) {
  std::string file = dir + "/vuvu.yaml";
  auto doc = vm::config::fileutil::ReadFile(file);
  if (!doc) return base::Fail(doc.error());
  auto y = vm::config::zevizezi::LoadWithWarnings(base::Context::Background(), *doc, file);
  if (!y) return base::Fail(y.error());
  auto inst = std::make_unique<LoadedInstance>();
  inst->config = std::move(*y);
  // Must come after the loaded config has been moved into the record, as it fills in that copy,
  // the one the launch record refers to.
  if (base::Error e = vm::drivers::qemu::FillConfig(&inst->config, dir)) return base::Fail(e);
  auto& l = inst->launch;
  // Takes what follows the last slash: "/tmp/vms/a" gives "a". Without a slash rfind returns npos,
  // npos + 1 wraps to 0, and the whole string is the name. The directory is expected without a
  // trailing slash, which would give an empty name.
  l.name = dir.substr(dir.rfind('/') + 1);
  l.instance_dir = dir;
  l.config = &inst->config;
  l.ssh_address = "127.0.0.1";
  l.ssh_local_port = static_cast<int>(inst->config.ssh.local_port.value_or(0));
  l.virtio_guest_agent = true;
  // Looks for a network in the config that is itself a user-mode network. The instance gets its
  // own default stream socket when none is found.
  bool named_usernet = false;
  for (const auto& n : inst->config.networks) {
    named_usernet = named_usernet || (!n.vuvu.empty() && vm::network::networks::IsUsernet(n.vuvu));
  }
  if (!named_usernet) l.usernet_stream = vm::drivers::qemu::SocketDir(dir) + "/default_qemu.sock";
  return inst;
}

// Builds the arguments without starting anything. They are printed after the whole build
// succeeded, so a failure leaves standard output empty.
int Cmdline(const std::vector<std::string>& args) {
  std::string dir;
  std::optional<vm::config::versionutil::Version> version;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version" && i + 1 < args.size()) {
      auto v = vm::config::versionutil::ParseSemver(args[++i]);
      if (!v) return Fail(v.error().message());
      version = *v;
    } else if (args[i] == "--accel" && i + 1 < args.size()) {
      // Run has already applied TOLV_QEMU_ACCEL by now, so this flag overrides the variable.
      vm::drivers::qemu::SetHostAccelerator(args[++i]);
    } else {
      dir = args[i];
    }
  }
  if (dir.empty()) return Usage();
  auto inst = LoadInstance(dir);
  if (!inst) return Fail(inst.error().message());
  // An absent --version is passed on as an empty optional, not as some default version.
  auto cl = vm::drivers::qemu::BuildCmdline(base::Context::Background(), (*inst)->launch, version);
  if (!cl) return Fail(cl.error().message());
  std::string out;
  for (const auto& a : cl->args) out += a + "\n";
  return Out(out);
}

// The stand-in for the instance's own user-mode network: it accepts QEMU's
// stream connection and drains what the guest sends, and its control side
// hands out the guest's lease at once.
class StubNetworkClient : public vm::drivers::qemu::UsernetClient {
 public:
  // An empty Error means success, so the driver goes on as if the guest had been set up at once.
  base::Error ConfigureDriver(const base::Context&, int) override { return {}; }
  base::Error UnExposeSSH(int) override { return {}; }
};

// Has the signature that SetStartUsernet takes, so StartVM can install it in place of the real
// network. The socket must be listening before this returns, as QEMU connects to it afterwards.
// SOCK_CLOEXEC keeps the listener from being inherited by programs the driver executes.
base::Result<vm::drivers::qemu::UsernetHandle> StartStubNetwork(const base::Context& ctx,
                                                              const vm::drivers::qemu::UsernetOptions& o) {
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, o.qemu_socket.c_str(), std::min(o.qemu_socket.size() + 1, sizeof addr.sun_path));
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) {
    ::close(l);
    return base::Fail(base::SysErr("listen", errno));
  }
  // The thread is detached, so it captures the descriptor and the context by value: this
  // function's locals are gone while it runs. The context is looked at between connections; a
  // thread blocked in accept is woken by h.stop instead.
  std::thread([l, ctx] {
    while (!ctx.done()) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) break;
      // Each connection gets a thread of its own, so the loop can return to accept. Reading and
      // discarding keeps the socket buffer from filling up, which would block QEMU's sends. The
      // thread ends when the peer closes or a read fails.
      std::thread([c] {
        char buf[65536];
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  vm::drivers::qemu::UsernetHandle h;
  h.client = std::make_shared<StubNetworkClient>();
  // Shutting the listener down makes a pending accept return an error, which ends the accept loop.
  h.stop = [l] { ::shutdown(l, SHUT_RDWR); };
  return h;
}

// Builds a driver from the files in the directory alone, so stop, snapshot and screenshot can act
// on a VM that another vm-driver process started. Unlike LoadInstance it hands the config to
// Configure as loaded, without calling FillConfig.
base::Result<std::shared_ptr<vm::drivers::qemu::VuvuQemuDriver>> DriverFor(const std::string& dir,
                                                                           vm::drivers::qemu::DriverOptions o = {}) {
  std::string file = dir + "/vuvu.yaml";
  auto doc = vm::config::fileutil::ReadFile(file);
  if (!doc) return base::Fail(doc.error());
  auto y = vm::config::zevizezi::LoadWithWarnings(base::Context::Background(), *doc, file);
  if (!y) return base::Fail(y.error());
  auto inst = std::make_shared<vm::config::doradize::Instance>();
  inst->name = dir.substr(dir.rfind('/') + 1);
  inst->dir = dir;
  inst->config = std::make_shared<vm::config::doradize::ZeviZEZI>(std::move(*y));
  inst->ssh_address = "127.0.0.1";
  // Running while the pid file names a live process: snapshots then go
  // through the monitor.
  if (FILE* f = std::fopen((dir + "/qemu.pid").c_str(), "r")) {
    int pid = 0;
    // Signal 0 delivers nothing and just tests whether the process exists and may be signalled.
    // The pid > 0 test is needed because kill treats 0 and negative numbers as process groups:
    // kill(0, 0) would succeed for our own group and report a VM that isn't there.
    if (std::fscanf(f, "%d", &pid) == 1 && pid > 0 && ::kill(pid, 0) == 0) inst->status = "Running";
    std::fclose(f);
  }
  auto d = std::make_shared<vm::drivers::qemu::VuvuQemuDriver>(o);
  auto configured = d->Configure(base::Context::Background(), inst);
  if (!configured) return base::Fail(configured.error());
  return d;
}

int StartVM(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  vm::drivers::qemu::SetStartUsernet(StartStubNetwork);
  auto d = DriverFor(args[0]);
  if (!d) return Fail(d.error().message());
  if (base::Error e = (*d)->Start(base::Context::Background(), nullptr)) return Fail(e.message());
  Out("started\n");
  base::Error last;
  while (auto v = (*d)->wait_channel()->Recv()) {
    if (*v) last = *v;
  }
  if (last) return Fail(last.message());
  return 0;
}

int StopVM(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  vm::drivers::qemu::DriverOptions o;
  // Stops one short of the end so that args[i + 1] exists; a --limit without a value is therefore
  // ignored. Seconds may be fractional: "2.5" becomes 2500000000 ns. The limit has to be known
  // before DriverFor, which passes the options to the driver's constructor.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--limit") o.stop_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(std::atof(args[i + 1].c_str())));
  }
  auto d = DriverFor(args[0], o);
  if (!d) return Fail(d.error().message());
  if (base::Error e = (*d)->Stop(base::Context::Background())) return Fail(e.message());
  return 0;
}

int Snapshot(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  auto d = DriverFor(args[0]);
  if (!d) return Fail(d.error().message());
  // A missing tag is passed on as an empty string; this tool does not reject it itself.
  std::string tag = args.size() > 2 ? args[2] : "";
  auto ctx = base::Context::Background();
  // Handled apart from the others because it returns text to print, where they return just an
  // Error.
  if (args[1] == "list") {
    auto r = (*d)->ListSnapshots(ctx);
    if (!r) return Fail(r.error().message());
    return Out(*r);
  }
  // One branch of the chain is evaluated, so a single operation runs. An unknown word becomes an
  // Error and shares the failure path below, but not before the driver was configured: a bad
  // directory is reported first.
  base::Error e = args[1] == "create"   ? (*d)->CreateSnapshot(ctx, tag)
                  : args[1] == "apply"  ? (*d)->ApplySnapshot(ctx, tag)
                  : args[1] == "delete" ? (*d)->DeleteSnapshot(ctx, tag)
                                        : base::Error::New("unknown snapshot operation " + args[1]);
  if (e) return Fail(e.message());
  return 0;
}

int Screenshot(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage();
  auto d = DriverFor(args[0]);
  if (!d) return Fail(d.error().message());
  auto img = (*d)->CaptureScreenshot(args[1]);
  if (!img) return Fail(img.error().message());
  // Opened after the capture succeeded, so a failed capture leaves an existing output file
  // untouched. Binary mode because the image is raw bytes.
  FILE* f = std::fopen(args[2].c_str(), "wb");
  if (f == nullptr) return Fail("cannot write " + args[2]);
  std::fwrite(img->data(), 1, img->size(), f);
  std::fclose(f);
  return 0;
}

// Gives img-convert, img-create and img-resize one size syntax and one error text.
base::Result<int64_t> Size(const std::string& s) { return vm::config::units::RAMInBytes(s); }

// Dispatches on the first argument. Operations with a fixed argument count test it in their
// condition, so a wrong count matches nothing and reaches the usage text at the end, just as an
// unknown operation does. The others check their own arguments.
int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  // The host probe's answer, for tests on hosts whose KVM is unusable.
  if (const char* accel = std::getenv("TOLV_QEMU_ACCEL"); accel != nullptr && *accel != '\0') {
    vm::drivers::qemu::SetHostAccelerator(std::string(accel));
  }
  std::string_view op = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  auto ctx = base::Context::Background();
  if (op == "img-info" && args.size() == 1) {
    auto info = imgutil::GetInfo(ctx, args[0]);
    if (!info) return Fail(info.error().message());
    auto text = json::Encode(*info);
    if (!text) return Fail(text.error().message());
    return Out(*text + "\n");
  }
  if (op == "img-detect" && args.size() == 1) {
    auto t = imgutil::DetectFormat(args[0]);
    if (!t) return Fail(t.error().message());
    return Out(*t + "\n");
  }
  if (op == "img-iso" && args.size() == 1) {
    auto yes = vm::drivers::iso9660::IsISO9660(args[0]);
    if (!yes) return Fail(yes.error().message());
    // "no" is an answer and exits 0; a file that could not be examined took the failure path
    // above.
    return Out(*yes ? "yes\n" : "no\n");
  }
  if (op == "img-convert") {
    std::string tool = "native";
    bool allow_backing = false;
    std::vector<std::string> pos;
    for (const auto& a : args) {
      if (a == "--native" || a == "--qemu-img" || a == "--proxy") {
        // Dropping the two dashes gives the tool's name: "--qemu-img" becomes "qemu-img". If
        // several tools are named, the last one wins.
        tool = a.substr(2);
      } else if (a == "--allow-backing") {
        allow_backing = true;
      } else {
        pos.push_back(a);
      }
    }
    if (pos.size() != 2 && pos.size() != 3) return Usage();
    // Stays empty without a third argument, so the converter can tell "no size given" from a size
    // of 0.
    std::optional<int64_t> size;
    if (pos.size() == 3) {
      auto s = Size(pos[2]);
      if (!s) return Fail(s.error().message());
      size = *s;
    }
    // The three tools share one interface, so the same Convert call serves them all and tests can
    // compare their results for the same input.
    std::unique_ptr<imgutil::ImageDiskManager> mgr;
    if (tool == "native") {
      mgr = std::make_unique<imgutil::NativeImageUtil>();
    } else if (tool == "qemu-img") {
      mgr = std::make_unique<imgutil::QemuImageUtil>("qcow2");
    } else {
      mgr = imgutil::ProxyImageDiskManager::Default();
    }
    if (base::Error e = mgr->Convert(ctx, "raw", pos[0], pos[1], size, allow_backing)) return Fail(e.message());
    return 0;
  }
  if ((op == "img-create" || op == "img-resize") && args.size() == 2) {
    auto s = Size(args[1]);
    if (!s) return Fail(s.error().message());
    // Create and resize go through the proxy manager, with no choice of tool as img-convert has.
    auto mgr = imgutil::ProxyImageDiskManager::Default();
    base::Error e = op == "img-create" ? mgr->CreateDisk(ctx, args[0], *s) : mgr->ResizeDisk(ctx, args[0], *s);
    if (e) return Fail(e.message());
    return 0;
  }
  if (op == "download") return Download(args);
  if (op == "cmdline") return Cmdline(args);
  if (op == "plugins") {
    auto found = vm::drivers::plugins::FindPlugins();
    if (!found) return Fail(found.error().message());
    if (args.size() >= 2 && args[0] == "run") {
      for (const auto& p : *found) {
        // The first two words are "run" and the name, so "plugins run hello -x" passes just "-x"
        // on. A name that matches no plugin leaves the loop for the error below.
        if (p.name == args[1]) p.Run(ctx, std::vector<std::string>(args.begin() + 2, args.end()));
      }
      return Fail("no plugin named " + args[1]);
    }
    std::string out;
    for (const auto& p : *found) out += p.name + "\t" + p.description + "\n";
    return Out(out);
  }
  if (op == "sudoers") {
    auto text = vm::drivers::network_daemon::Sudoers();
    if (!text) return Fail(text.error().message());
    return Out(*text);
  }
  if (op == "autostart" && args.size() == 1) {
    vm::config::doradize::Instance inst;
    auto& m = vm::drivers::autostart::Manager();
    base::Error e = args[0] == "register"     ? m.RegisterToStartAtLogin(ctx, inst)
                    : args[0] == "unregister" ? m.UnregisterFromStartAtLogin(ctx, inst)
                                              : base::Error::New("usage: vm-driver autostart register|unregister");
    if (e) return Fail(e.message());
    return 0;
  }
  // The handlers from here on get the arguments unchecked and return the exit status themselves.
  if (op == "wsl-list") return WslList(args);
  if (op == "wsl-ports") return WslPorts(args);
  if (op == "start") return StartVM(args);
  if (op == "stop") return StopVM(args);
  if (op == "snapshot") return Snapshot(args);
  if (op == "screenshot") return Screenshot(args);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
