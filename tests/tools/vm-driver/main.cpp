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
//
// TOLV_DOWNLOAD_IDLE_SECONDS shortens the idle limit of downloads.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/codec.h"
#include "internal/vm/config/downloader/downloader.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/versionutil.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/iso9660/iso9660.h"
#include "internal/vm/drivers/qemu/config.h"
#include "internal/vm/drivers/qemu/qemu.h"
#include "internal/vm/network/networks/networks.h"

namespace {

using namespace tolv;
namespace imgutil = vm::drivers::imgutil;
namespace downloader = vm::config::downloader;

int Fail(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

int Out(const std::string& text) {
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

int Usage() {
  return Fail("usage: vm-driver img-info|img-detect|img-iso|img-convert|img-create|img-resize|download ...");
}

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
  if (!cache_given) opts.insert(opts.begin(), downloader::WithCache());
  opts.push_back(downloader::WithDescription(pos[0]));
  if (const char* idle = std::getenv("TOLV_DOWNLOAD_IDLE_SECONDS")) {
    double secs = std::atof(idle);
    if (secs > 0) {
      opts.push_back(downloader::WithIdleTimeout(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs))));
    }
  }
  auto r = downloader::Download(base::Context::Background(), pos[1], pos[0], opts);
  if (!r) return Fail(r.error().message());
  DownloadJSON j{r->status, r->cache_path, "", r->content_type, r->validated_digest};
  j.last_modified = r->last_modified == base::Clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                                 : base::FormatRFC3339Nano(r->last_modified);
  auto text = json::Encode(j);
  if (!text) return Fail(text.error().message());
  return Out(*text + "\n");
}

// The instance of a directory: its vuvu.yaml loaded with defaults and the
// QEMU driver's own, in the launch record the driver's start builds.
struct LoadedInstance {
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
  if (base::Error e = vm::drivers::qemu::FillConfig(&inst->config, dir)) return base::Fail(e);
  auto& l = inst->launch;
  l.name = dir.substr(dir.rfind('/') + 1);
  l.instance_dir = dir;
  l.config = &inst->config;
  l.ssh_address = "127.0.0.1";
  l.ssh_local_port = static_cast<int>(inst->config.ssh.local_port.value_or(0));
  l.virtio_guest_agent = true;
  bool named_usernet = false;
  for (const auto& n : inst->config.networks) {
    named_usernet = named_usernet || (!n.vuvu.empty() && vm::network::networks::IsUsernet(n.vuvu));
  }
  if (!named_usernet) l.usernet_stream = vm::drivers::qemu::SocketDir(dir) + "/default_qemu.sock";
  return inst;
}

int Cmdline(const std::vector<std::string>& args) {
  std::string dir;
  std::optional<vm::config::versionutil::Version> version;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version" && i + 1 < args.size()) {
      auto v = vm::config::versionutil::ParseSemver(args[++i]);
      if (!v) return Fail(v.error().message());
      version = *v;
    } else if (args[i] == "--accel" && i + 1 < args.size()) {
      vm::drivers::qemu::SetHostAccelerator(args[++i]);
    } else {
      dir = args[i];
    }
  }
  if (dir.empty()) return Usage();
  auto inst = LoadInstance(dir);
  if (!inst) return Fail(inst.error().message());
  auto cl = vm::drivers::qemu::BuildCmdline(base::Context::Background(), (*inst)->launch, version);
  if (!cl) return Fail(cl.error().message());
  std::string out;
  for (const auto& a : cl->args) out += a + "\n";
  return Out(out);
}

base::Result<int64_t> Size(const std::string& s) { return vm::config::units::RAMInBytes(s); }

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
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
    return Out(*yes ? "yes\n" : "no\n");
  }
  if (op == "img-convert") {
    std::string tool = "native";
    bool allow_backing = false;
    std::vector<std::string> pos;
    for (const auto& a : args) {
      if (a == "--native" || a == "--qemu-img" || a == "--proxy") {
        tool = a.substr(2);
      } else if (a == "--allow-backing") {
        allow_backing = true;
      } else {
        pos.push_back(a);
      }
    }
    if (pos.size() != 2 && pos.size() != 3) return Usage();
    std::optional<int64_t> size;
    if (pos.size() == 3) {
      auto s = Size(pos[2]);
      if (!s) return Fail(s.error().message());
      size = *s;
    }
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
    auto mgr = imgutil::ProxyImageDiskManager::Default();
    base::Error e = op == "img-create" ? mgr->CreateDisk(ctx, args[0], *s) : mgr->ResizeDisk(ctx, args[0], *s);
    if (e) return Fail(e.message());
    return 0;
  }
  if (op == "download") return Download(args);
  if (op == "cmdline") return Cmdline(args);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
