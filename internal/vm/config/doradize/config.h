// The instance configuration record: the content of an instance's
// vuvu.yaml (and of the VM home's _config/default.yaml and override.yaml)
// in memory. The same keys serve YAML and JSON.
//
// Optional scalars are std::optional: absent means that the file does not
// set the field, so that a lower file or a default may fill it; a present
// empty text counts as set. When written, a key is left out when its
// optional value is absent or its text, list or map is empty; a present
// optional is written even when false, zero or empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"
#include "internal/vm/config/guestidentity/guestidentity.h"

namespace tolv::vm::config::doradize {

using json::Field;
using json::Fields;
using json::OmitEmpty;
using OptString = std::optional<std::string>;
using OptBool = std::optional<bool>;
using OptInt = std::optional<int64_t>;

// A file to fetch, named by where it lies. Only the location is written unconditionally, so a
// default File gives {"location":""}; arch and digest are plain texts, for which empty and unset
// are the same.
struct File {
  std::string location;
  std::string arch;
  std::string digest;
};
// The pointer has no name and is never read: its type alone picks the overload for a record. The
// order of the Field entries is the order in which the keys are written.
constexpr auto JsonFields(const File*) {
  return Fields(Field("location", &File::location), Field("arch", &File::arch, OmitEmpty),
                Field("digest", &File::digest, OmitEmpty));
}

// The same three members as File plus the command line, so an Image can carry a kernel with its
// own arch and digest.
struct Kernel {
  std::string location;
  std::string arch;
  std::string digest;
  std::string cmdline;
};
constexpr auto JsonFields(const Kernel*) {
  return Fields(Field("location", &Kernel::location), Field("arch", &Kernel::arch, OmitEmpty),
                Field("digest", &Kernel::digest, OmitEmpty), Field("cmdline", &Kernel::cmdline, OmitEmpty));
}

// Kernel and initrd are optional as whole objects: when absent their keys are left out, while a
// present one is written at least with its location.
struct Image {
  std::string location;
  std::string arch;
  std::string digest;
  std::optional<Kernel> kernel;
  std::optional<File> initrd;
  std::string variant;
  std::string arch_variant;
};
// A C++ member name and its key can differ, as in arch_variant and archVariant; the key is what
// files contain, so renaming the member alone changes no file.
constexpr auto JsonFields(const Image*) {
  return Fields(Field("location", &Image::location), Field("arch", &Image::arch, OmitEmpty),
                Field("digest", &Image::digest, OmitEmpty), Field("kernel", &Image::kernel, OmitEmpty),
                Field("initrd", &Image::initrd, OmitEmpty), Field("variant", &Image::variant, OmitEmpty),
                Field("archVariant", &Image::arch_variant, OmitEmpty));
}

// A File with a VM type beside it; Firmware holds a list of these. An empty vm_type is left out
// when written.
struct FileWithVMType {
  std::string location;
  std::string arch;
  std::string digest;
  std::string vm_type;
};
constexpr auto JsonFields(const FileWithVMType*) {
  return Fields(Field("location", &FileWithVMType::location), Field("arch", &FileWithVMType::arch, OmitEmpty),
                Field("digest", &FileWithVMType::digest, OmitEmpty),
                Field("vmType", &FileWithVMType::vm_type, OmitEmpty));
}

// Unlike File, the digest here is optional rather than plain text. A present empty digest is
// therefore written as "digest":"", where File would drop the key.
struct LocatorWithDigest {
  std::string url;
  OptString digest;
};
constexpr auto JsonFields(const LocatorWithDigest*) {
  return Fields(Field("url", &LocatorWithDigest::url), Field("digest", &LocatorWithDigest::digest, OmitEmpty));
}

// The name is the one key written without condition: a disk with nothing else set gives
// {"name":"data"}. Setting format to false adds "format":false, which is not the same as leaving
// it unset.
struct Disk {
  std::string name;
  OptBool format;
  OptString fs_type;
  // A plain list, so an empty list and an unset one cannot be told apart, and neither is written.
  std::vector<std::string> fs_args;
};
constexpr auto JsonFields(const Disk*) {
  return Fields(Field("name", &Disk::name), Field("format", &Disk::format, OmitEmpty),
                Field("fsType", &Disk::fs_type, OmitEmpty), Field("fsArgs", &Disk::fs_args, OmitEmpty));
}

// Settings of one mount's sshfs key. Each is optional, so a default SSHFS holds no values of its
// own and writes an empty object.
struct SSHFS {
  OptBool cache;
  OptBool follow_symlinks;
  OptString sftp_driver;
  // An optional list, unlike Disk::fs_args: a present empty list counts as set and is written as
  // [], while an absent one leaves the key out.
  std::optional<std::vector<std::string>> readonly_names;
};
constexpr auto JsonFields(const SSHFS*) {
  return Fields(Field("cache", &SSHFS::cache, OmitEmpty), Field("followSymlinks", &SSHFS::follow_symlinks, OmitEmpty),
                Field("sftpDriver", &SSHFS::sftp_driver, OmitEmpty),
                Field("readonlyNames", &SSHFS::readonly_names, OmitEmpty));
}

// Settings of one mount's 9p key, all texts that may be absent.
struct NineP {
  OptString security_model;
  OptString protocol_version;
  // Kept as the text given, not as a number; whoever needs a byte count has to parse it.
  OptString msize;
  OptString cache;
};
constexpr auto JsonFields(const NineP*) {
  return Fields(Field("securityModel", &NineP::security_model, OmitEmpty),
                Field("protocolVersion", &NineP::protocol_version, OmitEmpty),
                Field("msize", &NineP::msize, OmitEmpty), Field("cache", &NineP::cache, OmitEmpty));
}

// A present queue size of 0 is written as "queueSize":0, so it stays distinct from no setting.
struct Virtiofs {
  OptInt queue_size;
};
constexpr auto JsonFields(const Virtiofs*) { return Fields(Field("queueSize", &Virtiofs::queue_size, OmitEmpty)); }

// The three groups at the end are held by value and stand side by side whatever mount type is in
// use; the type itself is chosen for the whole configuration, in mount_type.
struct Mount {
  std::string location;
  OptString mount_point;
  OptBool writable;
  SSHFS sshfs;
  NineP nine_p;
  Virtiofs virtiofs;
};
// The groups sshfs, 9p and virtiofs have no OmitEmpty, so a mount with only a location still
// writes all three, each as {}.
constexpr auto JsonFields(const Mount*) {
  return Fields(Field("location", &Mount::location), Field("mountPoint", &Mount::mount_point, OmitEmpty),
                Field("writable", &Mount::writable, OmitEmpty), Field("sshfs", &Mount::sshfs),
                Field("9p", &Mount::nine_p), Field("virtiofs", &Mount::virtiofs));
}

// All members are optional, so false and 0 are real settings here. That differs from
// Instance::ssh_local_port, a plain integer where 0 doubles as unset.
struct SSH {
  OptInt local_port;
  OptBool load_dot_ssh_pub_keys;
  OptBool forward_agent;
  OptBool forward_x11;
  OptBool forward_x11_trusted;
  OptBool over_vsock;
};
constexpr auto JsonFields(const SSH*) {
  return Fields(Field("localPort", &SSH::local_port, OmitEmpty),
                Field("loadDotSSHPubKeys", &SSH::load_dot_ssh_pub_keys, OmitEmpty),
                Field("forwardAgent", &SSH::forward_agent, OmitEmpty), Field("forwardX11", &SSH::forward_x11, OmitEmpty),
                Field("forwardX11Trusted", &SSH::forward_x11_trusted, OmitEmpty),
                Field("overVsock", &SSH::over_vsock, OmitEmpty));
}

// The images carry a VM type each, which lets one list serve several VM types; an empty list is
// left out.
struct Firmware {
  OptBool legacy_bios;
  std::vector<FileWithVMType> images;
};
constexpr auto JsonFields(const Firmware*) {
  return Fields(Field("legacyBIOS", &Firmware::legacy_bios, OmitEmpty), Field("images", &Firmware::images, OmitEmpty));
}

// A default Audio writes as {}, and ZeviZEZI writes its audio key even then.
struct Audio {
  OptString device;
  OptString interface;
  OptBool microphone;
};
constexpr auto JsonFields(const Audio*) {
  return Fields(Field("device", &Audio::device, OmitEmpty), Field("interface", &Audio::interface, OmitEmpty),
                Field("microphone", &Audio::microphone, OmitEmpty));
}

struct VNCOptions {
  OptString display;
};
constexpr auto JsonFields(const VNCOptions*) { return Fields(Field("display", &VNCOptions::display, OmitEmpty)); }

// The display here and the one inside vnc are separate settings under separate keys: display and
// vnc.display.
struct Video {
  OptString display;
  VNCOptions vnc;
};
// The vnc group is written without condition, so a default Video gives {"vnc":{}} and not {}.
constexpr auto JsonFields(const Video*) {
  return Fields(Field("display", &Video::display, OmitEmpty), Field("vnc", &Video::vnc));
}

// One record serves every mode: the members of all modes share it, and nothing in the type ties a
// member to a mode. Code that reads it has to look at mode first. Mode and playbook are plain
// texts where empty means unset; a present empty script, content or path counts as set.
struct Provision {
  std::string mode;
  OptBool skip_default_dependency_resolution;
  OptString script;
  // Either a locator with its own digest or absent; the record does not keep file and script from
  // both being set.
  std::optional<LocatorWithDigest> file;
  std::string playbook;
  OptString content;
  OptBool overwrite;
  OptString owner;
  OptString path;
  OptString permissions;
  OptString expression;
  OptString format;
};
constexpr auto JsonFields(const Provision*) {
  return Fields(Field("mode", &Provision::mode, OmitEmpty),
                Field("skipDefaultDependencyResolution", &Provision::skip_default_dependency_resolution, OmitEmpty),
                Field("script", &Provision::script, OmitEmpty), Field("file", &Provision::file, OmitEmpty),
                Field("playbook", &Provision::playbook, OmitEmpty), Field("content", &Provision::content, OmitEmpty),
                Field("overwrite", &Provision::overwrite, OmitEmpty), Field("owner", &Provision::owner, OmitEmpty),
                Field("path", &Provision::path, OmitEmpty), Field("permissions", &Provision::permissions, OmitEmpty),
                Field("expression", &Provision::expression, OmitEmpty), Field("format", &Provision::format, OmitEmpty));
}

// Script and file follow the same pattern as in Provision: both optional and both allowed by the
// type. Mode, description and hint are plain texts, left out when empty.
struct Probe {
  std::string mode;
  std::string description;
  OptString script;
  std::optional<LocatorWithDigest> file;
  std::string hint;
};
constexpr auto JsonFields(const Probe*) {
  return Fields(Field("mode", &Probe::mode, OmitEmpty), Field("description", &Probe::description, OmitEmpty),
                Field("script", &Probe::script, OmitEmpty), Field("file", &Probe::file, OmitEmpty),
                Field("hint", &Probe::hint, OmitEmpty));
}

// Apart from guest_ip_must_be_zero the members are plain values, so a rule cannot say whether a
// port of 0, an empty address or a false flag was given or just not set.
struct PortForward {
  OptBool guest_ip_must_be_zero;
  std::string guest_ip;
  // 0 stands for no single port and is left out when written, so a written rule never shows
  // "guestPort":0.
  int64_t guest_port = 0;
  std::vector<int64_t> guest_port_range;  // two integers; empty counts as [0, 0]
  std::string guest_socket;
  std::string host_ip;
  int64_t host_port = 0;
  // Empty by default like guest_port_range, so check the size before taking item 0 or 1.
  std::vector<int64_t> host_port_range;
  std::string host_socket;
  std::string proto;
  bool reverse = false;
  bool ignore = false;
  // The key is static, a reserved word in C++, hence the longer member name.
  bool is_static = false;
};
constexpr auto JsonFields(const PortForward*) {
  return Fields(Field("guestIPMustBeZero", &PortForward::guest_ip_must_be_zero, OmitEmpty),
                Field("guestIP", &PortForward::guest_ip, OmitEmpty),
                Field("guestPort", &PortForward::guest_port, OmitEmpty),
                Field("guestPortRange", &PortForward::guest_port_range, OmitEmpty),
                Field("guestSocket", &PortForward::guest_socket, OmitEmpty),
                Field("hostIP", &PortForward::host_ip, OmitEmpty), Field("hostPort", &PortForward::host_port, OmitEmpty),
                Field("hostPortRange", &PortForward::host_port_range, OmitEmpty),
                Field("hostSocket", &PortForward::host_socket, OmitEmpty),
                Field("proto", &PortForward::proto, OmitEmpty), Field("reverse", &PortForward::reverse, OmitEmpty),
                Field("ignore", &PortForward::ignore, OmitEmpty), Field("static", &PortForward::is_static, OmitEmpty));
}

// Both flags default to false, which is also what an entry without those keys means; the paths are
// plain texts and are left out when empty.
struct CopyToHost {
  std::string guest;
  std::string host;
  bool skip_if_missing = false;
  bool delete_on_stop = false;
};
constexpr auto JsonFields(const CopyToHost*) {
  return Fields(Field("guest", &CopyToHost::guest, OmitEmpty), Field("host", &CopyToHost::host, OmitEmpty),
                Field("skipIfMissing", &CopyToHost::skip_if_missing, OmitEmpty),
                Field("deleteOnStop", &CopyToHost::delete_on_stop, OmitEmpty));
}

// The texts are plain, so an empty vuvu, socket or interface means that it is not set. Instance
// holds a list of these records too and writes it under the key network.
struct Network {
  std::string vuvu;
  std::string socket;
  OptBool vz_nat;
  std::string mac_address;
  std::string interface;
  // Optional so that a metric of 0 can be told from none; the unsigned 32-bit type leaves no room
  // for a negative marker.
  std::optional<uint32_t> metric;
};
constexpr auto JsonFields(const Network*) {
  return Fields(Field("vuvu", &Network::vuvu, OmitEmpty), Field("socket", &Network::socket, OmitEmpty),
                Field("vzNAT", &Network::vz_nat, OmitEmpty), Field("macAddress", &Network::mac_address, OmitEmpty),
                Field("interface", &Network::interface, OmitEmpty), Field("metric", &Network::metric, OmitEmpty));
}

// Record names of the fields whose name is not the key with its first
// letter raised (reported by the drivers' checks of unsupported fields).
constexpr std::optional<std::string_view> RecordFieldName(const Network*, std::string_view key) {
  // Raising only the first letter would give VzNAT, and MacAddress for the next key.
  if (key == "vzNAT") return "VZNAT";
  if (key == "macAddress") return "MACAddress";
  // No entry means that the general rule holds: interface becomes Interface. A new key needs a
  // line above only when that rule gives the wrong name.
  return std::nullopt;
}

struct HostResolver {
  OptBool enabled;
  OptBool ipv6;
  // The map keeps one value per name and orders entries by name, so the order in the source file
  // is not kept.
  std::map<std::string, std::string> hosts;
};
constexpr auto JsonFields(const HostResolver*) {
  return Fields(Field("enabled", &HostResolver::enabled, OmitEmpty), Field("ipv6", &HostResolver::ipv6, OmitEmpty),
                Field("hosts", &HostResolver::hosts, OmitEmpty));
}

// Certificates come in two lists, files and certs, each left out when empty; remove_defaults is
// optional, so an explicit false can override a lower file.
struct CACertificates {
  OptBool remove_defaults;
  std::vector<std::string> files;
  std::vector<std::string> certs;
};
constexpr auto JsonFields(const CACertificates*) {
  return Fields(Field("removeDefaults", &CACertificates::remove_defaults, OmitEmpty),
                Field("files", &CACertificates::files, OmitEmpty), Field("certs", &CACertificates::certs, OmitEmpty));
}

// Two independent switches; the type allows binfmt to be set while enabled is absent or false.
struct Rosetta {
  OptBool enabled;
  OptBool binfmt;
};
constexpr auto JsonFields(const Rosetta*) {
  return Fields(Field("enabled", &Rosetta::enabled, OmitEmpty), Field("binfmt", &Rosetta::binfmt, OmitEmpty));
}

// The system and user switches are separate and each may be absent. The archives are File records,
// so each one is written with its location even when that is empty.
struct Containerd {
  OptBool system;
  OptBool user;
  std::vector<File> archives;
};
constexpr auto JsonFields(const Containerd*) {
  return Fields(Field("system", &Containerd::system, OmitEmpty), Field("user", &Containerd::user, OmitEmpty),
                Field("archives", &Containerd::archives, OmitEmpty));
}

struct User {
  OptString name;
  OptString comment;
  OptString home;
  OptString shell;
  // A present uid of 0 is a real value and is written; only an absent one leaves the key out.
  std::optional<uint32_t> uid;
  OptBool passwordless_sudo;
};
constexpr auto JsonFields(const User*) {
  return Fields(Field("name", &User::name, OmitEmpty), Field("comment", &User::comment, OmitEmpty),
                Field("home", &User::home, OmitEmpty), Field("shell", &User::shell, OmitEmpty),
                Field("uid", &User::uid, OmitEmpty), Field("passwordlessSudo", &User::passwordless_sudo, OmitEmpty));
}

// The value of vmOpts.qemu.
struct QEMUOpts {
  OptString minimum_version;
  std::map<std::string, std::string> cpu_type;
};
// ZeviZEZI's field list does not lead here: its vm_opts keeps each value as raw JSON, so the qemu
// entry has to be decoded into this type separately.
constexpr auto JsonFields(const QEMUOpts*) {
  return Fields(Field("minimumVersion", &QEMUOpts::minimum_version, OmitEmpty),
                Field("cpuType", &QEMUOpts::cpu_type, OmitEmpty));
}

// The value of osOpts.Windows.
struct WindowsOpts {
  std::vector<File> virtio_win;
};
// As with QEMUOpts, the value sits as raw JSON in ZeviZEZI::os_opts until it is decoded into this
// type.
constexpr auto JsonFields(const WindowsOpts*) { return Fields(Field("virtioWin", &WindowsOpts::virtio_win, OmitEmpty)); }

// The whole configuration. Scalars are mostly optional so that files can be layered, while lists
// and maps use empty for unset. Groups such as ssh, firmware and user are held by value: they
// exist even when nothing in them is set, so code can read config.ssh.local_port without testing
// the group first.
struct ZeviZEZI {
  std::vector<LocatorWithDigest> base;
  OptString minimum_vuvu_version;
  OptString vm_type;
  // Values stay undecoded JSON, keyed by name, so an entry can be carried through without this
  // record knowing its shape; os_opts works the same way.
  std::map<std::string, json::Value> vm_opts;
  OptString os;
  OptString arch;
  std::vector<Image> images;
  std::map<std::string, std::string> cpu_type;
  OptInt cpus;
  // Memory and disk are texts here but 64-bit integers in Instance, so going from one to the other
  // takes parsing.
  OptString memory;
  OptString disk;
  std::vector<Disk> additional_disks;
  std::vector<Mount> mounts;
  std::vector<std::string> mount_types_unsupported;
  OptString mount_type;
  OptBool mount_inotify;
  SSH ssh;
  Firmware firmware;
  Audio audio;
  Video video;
  std::vector<Provision> provision;
  OptBool upgrade_packages;
  Containerd containerd;
  OptString guest_install_prefix;
  std::vector<Probe> probes;
  std::vector<PortForward> port_forwards;
  std::vector<CopyToHost> copy_to_host;
  // Plain text, so unlike most scalars here an empty message cannot be told from an unset one.
  std::string message;
  std::vector<Network> networks;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> param;
  std::vector<std::string> dns;
  HostResolver host_resolver;
  OptBool propagate_proxy_env;
  CACertificates ca_certs;
  Rosetta rosetta;
  OptBool plain;
  OptString timezone;
  OptBool nested_virtualization;
  User user;
  OptBool tpm;
  std::map<std::string, json::Value> os_opts;
  // Absent as a whole when not set, unlike the groups held by value, and then its key is not
  // written.
  std::optional<guestidentity::Identity> guest_identity;
};
// The record names of the fields whose key does not spell them (the names
// the drivers' warnings list).
constexpr std::optional<std::string_view> RecordFieldName(const ZeviZEZI*, std::string_view key) {
  // The general rule would give VmType here, Os for os and Cpus for cpus.
  if (key == "vmType") return "VMType";
  if (key == "vmOpts") return "VMOpts";
  if (key == "os") return "OS";
  if (key == "cpuType") return "CPUType";
  if (key == "cpus") return "CPUs";
  if (key == "ssh") return "SSH";
  if (key == "dns") return "DNS";
  // This name differs in wording and not only in letter case: the rule would give CaCerts.
  if (key == "caCerts") return "CACertificates";
  if (key == "tpm") return "TPM";
  if (key == "osOpts") return "OSOpts";
  return std::nullopt;
}

// Ties each member to its key. A member added to the record needs an entry here as well, or it has
// no key in YAML or JSON.
constexpr auto JsonFields(const ZeviZEZI*) {
  using Z = ZeviZEZI;
  // The nine groups without OmitEmpty (ssh, firmware, audio, video, containerd, hostResolver,
  // caCerts, rosetta, user) are written even when nothing in them is set. With only cpus set to 2,
  // the text starts {"cpus":2,"ssh":{}, and goes on with the other groups.
  return Fields(
      Field("base", &Z::base, OmitEmpty), Field("minimumVuvuVersion", &Z::minimum_vuvu_version, OmitEmpty),
      Field("vmType", &Z::vm_type, OmitEmpty), Field("vmOpts", &Z::vm_opts, OmitEmpty), Field("os", &Z::os, OmitEmpty),
      Field("arch", &Z::arch, OmitEmpty), Field("images", &Z::images, OmitEmpty),
      Field("cpuType", &Z::cpu_type, OmitEmpty), Field("cpus", &Z::cpus, OmitEmpty),
      Field("memory", &Z::memory, OmitEmpty), Field("disk", &Z::disk, OmitEmpty),
      Field("additionalDisks", &Z::additional_disks, OmitEmpty), Field("mounts", &Z::mounts, OmitEmpty),
      Field("mountTypesUnsupported", &Z::mount_types_unsupported, OmitEmpty),
      Field("mountType", &Z::mount_type, OmitEmpty), Field("mountInotify", &Z::mount_inotify, OmitEmpty),
      Field("ssh", &Z::ssh), Field("firmware", &Z::firmware), Field("audio", &Z::audio), Field("video", &Z::video),
      Field("provision", &Z::provision, OmitEmpty), Field("upgradePackages", &Z::upgrade_packages, OmitEmpty),
      Field("containerd", &Z::containerd), Field("guestInstallPrefix", &Z::guest_install_prefix, OmitEmpty),
      Field("probes", &Z::probes, OmitEmpty), Field("portForwards", &Z::port_forwards, OmitEmpty),
      Field("copyToHost", &Z::copy_to_host, OmitEmpty), Field("message", &Z::message, OmitEmpty),
      Field("networks", &Z::networks, OmitEmpty), Field("env", &Z::env, OmitEmpty),
      Field("param", &Z::param, OmitEmpty), Field("dns", &Z::dns, OmitEmpty),
      Field("hostResolver", &Z::host_resolver), Field("propagateProxyEnv", &Z::propagate_proxy_env, OmitEmpty),
      Field("caCerts", &Z::ca_certs), Field("rosetta", &Z::rosetta), Field("plain", &Z::plain, OmitEmpty),
      Field("timezone", &Z::timezone, OmitEmpty), Field("nestedVirtualization", &Z::nested_virtualization, OmitEmpty),
      Field("user", &Z::user), Field("tpm", &Z::tpm, OmitEmpty), Field("osOpts", &Z::os_opts, OmitEmpty),
      Field("guestIdentity", &Z::guest_identity, OmitEmpty));
}

}  // namespace tolv::vm::config::doradize
