// The emulator's command line for one instance, and the preparation of what
// it refers to: firmware, the locks of additional disks, stale sockets and
// logs, the host folders of 9p and virtiofs mounts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/host.h"
#include "internal/vm/config/downloader/fileutils.h"
#include "internal/vm/config/store/store.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/qemu/qemu.h"
#include "internal/vm/network/networks/networks.h"

namespace tolv::vm::drivers::qemu {
namespace {

using base::QuoteBackquoted;
namespace doradize = config::doradize;

std::string JoinUnder(const std::string& a, const std::string& b) { return a.back() == '/' ? a + b : a + "/" + b; }

bool PathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

base::Error RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return base::PathErr("remove", p, base::Errno(ec.value()));
  return {};
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// "{{ fd_connect "<path>" }}": the path written with Go-style %q quoting.
std::string FdConnect(const std::string& path) { return "{{ fd_connect " + base::Quote(path) + " }}"; }

std::string NetworkRecord(const doradize::Network& n) {
  return "{Vuvu:" + n.vuvu + " Socket:" + n.socket + " VZNAT:" + (n.vz_nat ? (*n.vz_nat ? "true" : "false") : "<nil>") +
         " MACAddress:" + n.mac_address + " Interface:" + n.interface + " Metric:" +
         (n.metric ? std::to_string(*n.metric) : "<nil>") + "}";
}

bool PulseAudioAvailable() {
  if (const char* s = std::getenv("PULSE_SERVER"); s != nullptr && *s != '\0') return true;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = xdg != nullptr && *xdg != '\0' ? xdg : "/run/user/" + std::to_string(::getuid());
  return PathExists(dir + "/pulse/native");
}

}  // namespace

std::vector<std::string> GuestIdentityArgs(const std::optional<config::guestidentity::Identity>& id) {
  if (!id) return {};
  std::vector<std::string> a = {"-uuid", id->uuid};
  if (!id->system_serial.empty()) {
    a.insert(a.end(), {"-smbios", "type=1,uuid=" + id->uuid + ",serial=" + id->system_serial});
  }
  if (!id->board_serial.empty()) a.insert(a.end(), {"-smbios", "type=2,serial=" + id->board_serial});
  if (!id->chassis_serial.empty()) a.insert(a.end(), {"-smbios", "type=3,serial=" + id->chassis_serial});
  return a;
}

base::Result<Cmdline> BuildCmdline(const base::Context& ctx, const LaunchConfig& cfg,
                                   std::optional<Version> version_override) {
  ZeviZEZI& y = *cfg.config;
  const std::string arch = y.arch.value_or("");
  const std::string os = y.os.value_or("");
  const std::string& dir = cfg.instance_dir;
  const std::string sock_dir = SocketDir(dir);
  Cmdline out;

  auto exe = Exe(arch);
  if (!exe) return base::Fail(exe.error());
  out.program = exe->path;
  std::vector<std::string> args = exe->args;

  const std::string machine = arch == "x86_64" ? "q35" : "virt";
  auto features = InspectFeatures(ctx, exe->path, machine);
  if (!features) return base::Fail(features.error());

  std::optional<Version> version;
  if (version_override) {
    version = version_override;
  } else {
    auto v = GetQemuVersion(ctx, exe->path);
    if (v) {
      version = *v;
    } else {
      base::log::Warn("Failed to detect QEMU version", {{"error", v.error().message()}});
    }
  }
  if (version) {
    base::log::Debug("QEMU version " + VersionString(*version) + " detected");
    auto [hard, soft] = MinimumQemuVersion();
    if (CompareVersion(*version, hard) < 0) {
      base::log::Fatal("QEMU " + VersionString(*version) + " is too old, " +
                                                     VersionString(hard) + " or later required");
    }
    if (CompareVersion(*version, soft) < 0) {
      base::log::Warn("QEMU " + VersionString(*version) + " is too old, " + VersionString(soft) +
                      " or later is recommended");
    }
    doradize::QEMUOpts opts;
    if (auto it = y.vm_opts.find("qemu"); it != y.vm_opts.end()) {
      if (base::Error e = config::zevizezi::Convert(it->second, opts, "vmOpts.qemu")) {
        auto raw = json::Write(it->second);
        base::log::Warn("Couldn't convert " + QuoteBackquoted(raw ? *raw : ""), {{"error", e.message()}});
      }
    }
    if (opts.minimum_version) {
      auto min = config::versionutil::ParseSemver(*opts.minimum_version);
      if (min && CompareVersion(*version, *min) < 0) {
        base::log::Fatal("QEMU " + VersionString(*version) +
                                                       " is too old, template requires " +
                                                       QuoteBackquoted(*opts.minimum_version) + " or later");
      }
    }
  }
  const Version v0 = version.value_or(Version{});
  auto at_least = [&](uint64_t a, uint64_t b, uint64_t c) { return CompareVersion(v0, Version{a, b, c, "", ""}) >= 0; };

  const std::string accel = Accel(arch);
  if (features->accel_help.find(accel) == std::string::npos) {
    return base::Fail("accelerator " + QuoteBackquoted(accel) + " is not supported by " + exe->path);
  }
  auto mem = config::units::RAMInBytes(y.memory.value_or(""));
  if (!mem) return base::Fail(mem.error());

  args = AppendArgsIfNoConflict(args, "-m", std::to_string(*mem / 1048576));
  if (os == "Linux") args.insert(args.end(), {"-device", "virtio-balloon,free-page-reporting=on,deflate-on-oom=on"});
  const std::string mount_type = y.mount_type.value_or("");
  if (mount_type == "virtiofs") {
    args = AppendArgsIfNoConflict(
        args, "-object", "memory-backend-file,id=virtiofs-shm,size=" + std::to_string(*mem) + ",mem-path=/dev/shm,share=on");
    args = AppendArgsIfNoConflict(args, "-numa", "node,memdev=virtiofs-shm");
  }
  const std::string cpu = ResolveCPUType(y, version);
  if (cpu != "max" && features->cpu_help.find(cpu.substr(0, cpu.find(','))) == std::string::npos) {
    return base::Fail("cpu " + QuoteBackquoted(cpu) + " is not supported by " + exe->path);
  }
  args = AppendArgsIfNoConflict(args, "-cpu", cpu);
  if (y.nested_virtualization.value_or(false)) {
    base::log::Warn("field `nestedVirtualization` is not supported on this platform, ignoring");
  }
  if (arch == "x86_64" && accel == "tcg") {
    args = AppendArgsIfNoConflict(args, "-machine", "q35,vmport=off");
    args = AppendArgsIfNoConflict(args, "-accel", "tcg,thread=multi,tb-size=512");
    args.insert(args.end(), {"-global", "ICH9-LPC.disable_s3=1", "-global", "ICH9-LPC.disable_s4=1"});
  } else if (arch == "x86_64") {
    args = AppendArgsIfNoConflict(args, "-machine", "q35,accel=" + accel);
  } else if (arch == "aarch64" || arch == "armv7l") {
    args = AppendArgsIfNoConflict(args, "-machine", "virt,accel=" + accel);
  } else if (arch == "riscv64") {
    args = AppendArgsIfNoConflict(args, "-machine", "virt,acpi=off,accel=" + accel);
  } else if (arch == "ppc64le") {
    args = AppendArgsIfNoConflict(args, "-machine", "pseries,accel=" + accel);
  } else if (arch == "s390x") {
    args = AppendArgsIfNoConflict(args, "-machine", "s390-ccw-virtio,accel=" + accel);
  }
  const int64_t cpus = y.cpus.value_or(1);
  args = AppendArgsIfNoConflict(args, "-smp",
                                std::to_string(cpus) + ",sockets=1,cores=" + std::to_string(cpus) + ",threads=1");

  // Firmware.
  bool legacy_bios = y.firmware.legacy_bios.value_or(false);
  if (legacy_bios && arch != "x86_64" && arch != "armv7l") {
    base::log::Warn("field `firmware.legacyBIOS` is not supported for architecture " + QuoteBackquoted(arch) +
                    ", ignoring");
    legacy_bios = false;
  }
  if (arch != "ppc64le" && arch != "s390x" && !legacy_bios) {
    std::string chosen;
    std::string f = JoinUnder(dir, "qemu-efi-code.fd");
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0 && errno == ENOENT) {
      for (const auto& img : y.firmware.images) {
        if (!img.vm_type.empty() && img.vm_type != "qemu") continue;
        if (img.arch != arch) continue;
        doradize::File file{img.location, img.arch, img.digest};
        auto got = config::downloader::DownloadFile(ctx, f, file, true, "UEFI code " + img.location, arch, {});
        if (got) {
          base::log::Info("Using firmware " + QuoteBackquoted(f) + " (downloaded from " +
                          QuoteBackquoted(img.location) + ")");
          chosen = f;
          break;
        }
        base::log::Warn("failed to download " + QuoteBackquoted(img.location), {{"error", got.error().message()}});
      }
    } else {
      base::log::Info("Using existing firmware (" + QuoteBackquoted(f) + ")");
      chosen = f;
    }
    if (chosen.empty()) {
      auto fw = GetFirmware(exe->path, arch);
      if (!fw) return base::Fail(fw.error());
      base::log::Info("Using system firmware (" + QuoteBackquoted(*fw) + ")");
      chosen = *fw;
    }
    FirmwareArgument fa = WindowsFirmwareArgument(chosen);
    out.working_dir = fa.working_dir;
    args.insert(args.end(), {"-drive", "if=pflash,format=raw,readonly=on,file=" + Replace(fa.argument, ",", ",,")});
  }

  // Additional disks.
  std::vector<std::string> data_disks;
  for (const auto& d : y.additional_disks) {
    auto disk = config::store::InspectDisk(d.name, d.fs_type);
    if (!disk) {
      base::log::Err("could not load disk " + QuoteBackquoted(d.name) + ": " + QuoteBackquoted(disk.error().message()));
      return base::Fail(disk.error());
    }
    base::log::Info("Mounting disk " + QuoteBackquoted(d.name) + " on " + QuoteBackquoted(disk->mount_point));
    if (base::Error e = disk->LockForInstance(dir)) {
      base::log::Err("could not attach disk " + QuoteBackquoted(d.name) + ": " + e.message());
      return base::Fail(e);
    }
    data_disks.push_back(JoinUnder(disk->dir, "datadisk"));
  }
  const bool win_done = os == "Windows" && IsWindowsBootDone(cfg);

  args.insert(args.end(), {"-device", "qemu-xhci,id=usb-bus"});
  const std::string disk = JoinUnder(dir, "disk"), iso = JoinUnder(dir, "iso");
  const bool have_disk = PathExists(disk), have_iso = PathExists(iso);
  if (have_disk && have_iso) {
    args.insert(args.end(), {"-drive", "file=" + disk + ",if=virtio,discard=unmap,detect-zeroes=unmap"});
  } else if (have_disk) {
    args.insert(args.end(), {"-drive", "file=" + disk + ",if=none,discard=unmap,detect-zeroes=unmap,id=boot-disk",
                             "-device",
                             std::string(arch == "s390x" ? "virtio-blk-ccw" : "virtio-blk-pci") +
                                 ",drive=boot-disk,bootindex=1"});
  }
  if (have_iso) {
    args = AppendArgsIfNoConflict(args, "-boot", "order=d,splash-time=0,menu=on");
    if (os == "Windows" && !win_done && arch == "aarch64") {
      args.insert(args.end(), {"-device", "usb-kbd", "-drive",
                               "file=" + iso + ",if=none,id=cd0,format=raw,media=cdrom,readonly=on", "-device",
                               "usb-storage,drive=cd0"});
    } else if (os != "Windows" || (!win_done && arch != "aarch64")) {
      args.insert(args.end(), {"-drive", "file=" + iso + ",format=raw,media=cdrom,readonly=on"});
    }
  } else {
    args = AppendArgsIfNoConflict(args, "-boot", "order=c,splash-time=0,menu=on");
  }
  if (os == "Windows" && !win_done) {
    bool virtio_win = false;
    if (auto it = y.os_opts.find("Windows"); it != y.os_opts.end()) {
      doradize::WindowsOpts wo;
      if (!config::zevizezi::Convert(it->second, wo, "osOpts.Windows")) virtio_win = !wo.virtio_win.empty();
    }
    if (virtio_win) {
      std::string vw = JoinUnder(dir, "virtio-win");
      if (arch == "aarch64") {
        args.insert(args.end(), {"-drive", "file=" + vw + ",if=none,id=cd1,format=raw,media=cdrom,readonly=on",
                                 "-device", "usb-storage,drive=cd1"});
      } else {
        args.insert(args.end(), {"-drive", "file=" + vw + ",format=raw,media=cdrom,readonly=on"});
      }
    }
  }
  for (const auto& d : data_disks) args.insert(args.end(), {"-drive", "file=" + d + ",if=virtio,discard=on"});
  const std::string cidata = JoinUnder(dir, "cidata.iso");
  if (os == "Windows" && !win_done) {
    if (arch == "aarch64") {
      args.insert(args.end(), {"-drive", "file=" + cidata + ",if=none,id=cd2,format=raw,media=cdrom,readonly=on",
                               "-device", "usb-storage,drive=cd2"});
    } else {
      args.insert(args.end(), {"-drive", "file=" + cidata + ",format=raw,media=cdrom,readonly=on"});
    }
  }
  if (os != "Windows") {
    args.insert(args.end(), {"-drive", "id=cdrom0,if=none,format=raw,readonly=on,file=" + cidata, "-device",
                             "virtio-scsi,id=scsi0", "-device", "scsi-cd,bus=scsi0.0,drive=cdrom0"});
  }
  if (PathExists(JoinUnder(dir, "kernel"))) args = AppendArgsIfNoConflict(args, "-kernel", JoinUnder(dir, "kernel"));
  {
    std::string p = JoinUnder(dir, "kernel.cmdline");
    FILE* f = std::fopen(p.c_str(), "rb");
    if (f != nullptr) {
      std::string text;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
      args = AppendArgsIfNoConflict(args, "-append", text);
    }
  }
  if (PathExists(JoinUnder(dir, "initrd"))) args = AppendArgsIfNoConflict(args, "-initrd", JoinUnder(dir, "initrd"));
  if (y.tpm.value_or(false)) {
    std::string model;
    if (arch == "x86_64") {
      model = "tpm-crb";
    } else if (arch == "aarch64" || arch == "armv7l" || arch == "riscv64") {
      model = "tpm-tis-device";
    } else {
      return base::Fail("TPM is not supported for architecture " + QuoteBackquoted(arch));
    }
    args.insert(args.end(), {"-chardev", "socket,id=chrtpm,path=" + JoinUnder(dir, "swtpm.sock"), "-tpmdev",
                             "emulator,id=tpm0,chardev=chrtpm", "-device", model + ",tpmdev=tpm0"});
  }

  // Networks.
  const std::string net_device = arch == "s390x" ? "virtio-net-ccw" : "virtio-net-pci";
  int first_usernet = -1;
  for (size_t i = 0; i < y.networks.size(); ++i) {
    if (!y.networks[i].vuvu.empty() && network::networks::IsUsernet(y.networks[i].vuvu)) {
      first_usernet = static_cast<int>(i);
      break;
    }
  }
  if (first_usernet >= 0) {
    auto sock = network::networks::Sock(y.networks[first_usernet].vuvu, "qemu");
    if (!sock) return base::Fail(sock.error());
    args.insert(args.end(), {"-netdev", "socket,id=net0,fd=" + FdConnect(*sock)});
  } else if (!cfg.usernet_stream.empty()) {
    if (features->netdev_help.find("stream") == std::string::npos) {
      return base::Fail("QEMU 7.2 or later is needed (its stream netdev)");
    }
    std::string v = "stream,id=net0,server=off,addr.type=unix,addr.path=" + cfg.usernet_stream;
    if (at_least(9, 2, 0)) {
      v += ",reconnect-ms=500";
    } else if (at_least(8, 0, 0)) {
      v += ",reconnect=1";
    }
    args.insert(args.end(), {"-netdev", v});
  } else if (cfg.usernet_datagram >= 0 && features->netdev_help.find("dgram") != std::string::npos) {
    args.insert(args.end(), {"-netdev", "dgram,id=net0,local.type=fd,local.str={{ fd_dgram }}"});
  } else {
    args.insert(args.end(), {"-netdev", "user,id=net0,net=192.168.5.0/24,dhcpstart=192.168.5.15,hostfwd=tcp:" +
                                            cfg.ssh_address + ":" + std::to_string(cfg.ssh_local_port) + "-:22"});
  }
  std::string mac = y.guest_identity ? y.guest_identity->mac_address : config::zevizezi::MACAddress(dir);
  args.insert(args.end(), {"-device", net_device + ",netdev=net0,mac=" + mac});
  for (size_t i = 0; i < y.networks.size(); ++i) {
    const auto& n = y.networks[i];
    const std::string id = std::to_string(i + 1);
    bool added = false;
    if (n.vuvu.empty()) {
      if (n.socket.empty()) return base::Fail("invalid network spec " + NetworkRecord(n));
      args.insert(args.end(), {"-netdev", "socket,id=net" + id + ",fd=" + FdConnect(n.socket)});
      added = true;
    } else {
      const auto& nc = network::networks::LoadCache();
      if (!nc) return base::Fail(nc.error());
      auto is_user = nc->Usernet(n.vuvu);
      if (!is_user) return base::Fail(is_user.error());
      if (!*is_user) {
        return base::Fail("networks.yaml '" + n.vuvu + "' configuration is only supported on macOS right now");
      }
      if (static_cast<int>(i) != first_usernet) {
        auto sock = network::networks::Sock(n.vuvu, "qemu");
        if (!sock) return base::Fail(sock.error());
        args.insert(args.end(), {"-netdev", "socket,id=net" + id + ",fd=" + FdConnect(*sock)});
        added = true;
      }
    }
    if (added) args.insert(args.end(), {"-device", net_device + ",netdev=net" + id + ",mac=" + n.mac_address});
  }
  args.insert(args.end(), {"-device", "virtio-rng-pci"});

  // Audio.
  if (y.audio.device && y.audio.interface) {
    const std::string device = *y.audio.device;
    if (device.empty() || device == "none") {
      args.insert(args.end(), {"-audiodev", "none,id=snd0"});
    } else {
      std::string backend = device;
      if (backend == "default") backend = PulseAudioAvailable() ? "pa" : "none";
      args.insert(args.end(), {"-audiodev", backend + ",id=snd0"});
      std::string iface = y.audio.interface->empty() ? "hda" : *y.audio.interface;
      auto hda = [&] { args.insert(args.end(), {"-device", "ich9-intel-hda", "-device", "hda-output,audiodev=snd0"}); };
      if (iface == "hda") {
        hda();
      } else if (iface == "virtio") {
        if (at_least(8, 2, 0)) {
          args.insert(args.end(), {"-device", "virtio-sound-pci,audiodev=snd0"});
        } else {
          base::log::Warn("virtio-sound requires QEMU 8.2.0 or newer. Falling back to intel-hda.");
          hda();
        }
      } else {
        return base::Fail("unknown audio.interface " + base::Quote(iface));
      }
    }
  }

  // Display.
  const std::string display = y.video.display.value_or("");
  if (display == "egl-headless") return base::Fail("egl-headless VirGL requires a Linux host and Linux guest");
  if (!display.empty()) {
    std::string value = display == "vnc" ? "vnc=" + y.video.vnc.display.value_or("") + ",password=on" : display;
    args = AppendArgsIfNoConflict(args, "-display", value);
  }
  if (display == "none") {
    args.insert(args.end(), {"-vga", "none"});
  } else {
    std::string video = (arch == "x86_64" || arch == "riscv64") ? "virtio-vga" : os == "Windows" ? "ramfb" : "virtio-gpu";
    args.insert(args.end(), {"-device", video, "-device", "virtio-keyboard-pci", "-device",
                             std::string("virtio-") + (display == "vnc" ? "tablet" : "mouse") + "-pci"});
  }
  args.insert(args.end(), {"-parallel", "none"});

  // Serial consoles, mounts, the monitor and the guest agent.
  auto serial = [&](const std::string& id, const std::string& name) -> base::Result<std::string> {
    std::string sock = JoinUnder(sock_dir, name + ".sock"), log = JoinUnder(dir, name + ".log");
    if (base::Error e = RemoveAll(sock)) return base::Fail(e);
    if (base::Error e = RemoveAll(log)) return base::Fail(e);
    return "socket,id=" + id + ",path=" + sock + ",server=on,wait=off,logfile=" + log;
  };
  auto s0 = serial("char-serial", "serial");
  if (!s0) return base::Fail(s0.error());
  args.insert(args.end(), {"-chardev", *s0, "-serial", "chardev:char-serial"});
  if (arch == "aarch64" || arch == "armv7l") {
    auto sp = serial("char-serial-pci", "serialp");
    if (!sp) return base::Fail(sp.error());
    args.insert(args.end(), {"-chardev", *sp, "-device", "pci-serial,chardev=char-serial-pci"});
  }
  if (os != "Windows") {
    auto sv = serial("char-serial-virtio", "serialv");
    if (!sv) return base::Fail(sv.error());
    args.insert(args.end(), {"-chardev", *sv, "-device",
                             "virtio-serial-pci,id=virtio-serial0,max_ports=" + std::string(arch == "s390x" ? "2" : "1"),
                             "-device", "virtconsole,chardev=char-serial-virtio,id=console0"});
  }
  if (mount_type == "9p" || mount_type == "virtiofs") {
    for (size_t i = 0; i < y.mounts.size(); ++i) {
      const auto& m = y.mounts[i];
      std::error_code ec;
      std::filesystem::create_directories(m.location, ec);
      if (ec) return base::Fail(base::PathErr("mkdir", m.location, base::Errno(ec.value())));
      ::chmod(m.location.c_str(), 0755);
      std::string tag = config::zevizezi::MountTag(m.location, m.mount_point.value_or(""));
      if (mount_type == "9p") {
        std::string v = "local,mount_tag=" + tag + ",path=" + m.location +
                        ",security_model=" + m.nine_p.security_model.value_or("");
        if (!m.writable.value_or(false)) v += ",readonly=on";
        args.insert(args.end(), {"-virtfs", v});
      } else {
        std::string id = "char-virtiofs-" + std::to_string(i);
        args.insert(args.end(),
                    {"-chardev", "socket,id=" + id + ",path=" + JoinUnder(dir, "virtiofsd-" + std::to_string(i) + ".sock"),
                     "-device",
                     "vhost-user-fs-pci,queue-size=" + std::to_string(m.virtiofs.queue_size.value_or(0)) +
                         ",chardev=" + id + ",tag=" + tag});
      }
    }
  }
  std::string qmp = JoinUnder(sock_dir, "qmp.sock");
  if (base::Error e = RemoveAll(qmp)) return base::Fail(e);
  args.insert(args.end(), {"-chardev", "socket,id=char-qmp,path=" + qmp + ",server=on,wait=off", "-qmp",
                           "chardev:char-qmp"});
  if (cfg.virtio_guest_agent) {
    args.insert(args.end(), {"-chardev", "socket,path=" + JoinUnder(sock_dir, "ga.sock") + ",server=on,wait=off,id=qga0",
                             "-device", "virtio-serial", "-device",
                             "virtserialport,chardev=qga0,name=io.deru-vo.guest_agent.0"});
  }
  auto id_args = GuestIdentityArgs(y.guest_identity);
  args.insert(args.end(), id_args.begin(), id_args.end());
  args.insert(args.end(), {"-name", "vuvu-" + cfg.name, "-pidfile", JoinUnder(dir, y.vm_type.value_or("qemu") + ".pid")});
  out.args = std::move(args);
  return out;
}

}  // namespace tolv::vm::drivers::qemu
