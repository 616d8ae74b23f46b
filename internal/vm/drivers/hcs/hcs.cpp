/*
 * Runs an instance as a Hyper-V compute system. Configure binds the driver to an instance,
 * CreateDisk prepares the VHDX, and Start sets up network, endpoint and serial pipe before it
 * creates and starts the system from a JSON document. The structs at the top mirror the service's
 * JSON, and the names of all objects derive from the instance name, so later calls find them
 * again. The handle in system_ links Start to Stop and the destructor, while background tasks copy
 * the serial output and wait for the VM's end.
 */
#include "internal/vm/drivers/hcs/hcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/reflectutil.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/vm/drivers/registry/registry.h"

namespace tolv::vm::drivers::hcs {
namespace {

using base::QuoteBackquoted;
using platform::HcsOperation;
using platform::HcsSystem;

// ---- The documents ---------------------------------------------------------

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
};
// The JSON keys are the service's own spelling, so a member can be renamed freely but its key
// cannot.
constexpr auto JsonFields(const Version*) {
  return json::Fields(json::Field("Major", &Version::major), json::Field("Minor", &Version::minor));
}

// Points at a disk declared elsewhere in the same document: device_path is a key of Devices::scsi
// and disk_number a key of that controller's attachments. "Primary disk" with 0 means
// scsi["Primary disk"].attachments["0"].
struct BootThis {
  std::string device_path;
  int64_t disk_number = 0;
  std::string device_type;
};
constexpr auto JsonFields(const BootThis*) {
  return json::Fields(json::Field("DevicePath", &BootThis::device_path),
                      json::Field("DiskNumber", &BootThis::disk_number),
                      json::Field("DeviceType", &BootThis::device_type));
}
struct Uefi {
  std::string console;
  BootThis boot_this;
};
constexpr auto JsonFields(const Uefi*) {
  return json::Fields(json::Field("Console", &Uefi::console), json::Field("BootThis", &Uefi::boot_this));
}
struct Chipset {
  Uefi uefi;
};
constexpr auto JsonFields(const Chipset*) { return json::Fields(json::Field("Uefi", &Chipset::uefi)); }

// The size is in units of 1048576 bytes; Start converts from bytes before it fills this in.
struct Memory {
  std::string backing;
  int64_t size_in_mb = 0;
};
constexpr auto JsonFields(const Memory*) {
  return json::Fields(json::Field("Backing", &Memory::backing), json::Field("SizeInMB", &Memory::size_in_mb));
}
struct Processor {
  int64_t count = 0;
};
constexpr auto JsonFields(const Processor*) { return json::Fields(json::Field("Count", &Processor::count)); }
struct Topology {
  Memory memory;
  Processor processor;
};
constexpr auto JsonFields(const Topology*) {
  return json::Fields(json::Field("Memory", &Topology::memory), json::Field("Processor", &Topology::processor));
}

struct Attachment {
  std::string type;
  std::string path;
};
constexpr auto JsonFields(const Attachment*) {
  return json::Fields(json::Field("Type", &Attachment::type), json::Field("Path", &Attachment::path));
}
// Attachments are keyed by their number written as text, such as "0".
struct Controller {
  std::map<std::string, Attachment> attachments;
};
constexpr auto JsonFields(const Controller*) {
  return json::Fields(json::Field("Attachments", &Controller::attachments));
}
struct ComPort {
  std::string named_pipe;
};
constexpr auto JsonFields(const ComPort*) { return json::Fields(json::Field("NamedPipe", &ComPort::named_pipe)); }
struct NetworkAdapter {
  std::string endpoint_id;
  std::string mac_address;
};
constexpr auto JsonFields(const NetworkAdapter*) {
  return json::Fields(json::Field("EndpointId", &NetworkAdapter::endpoint_id),
                      json::Field("MacAddress", &NetworkAdapter::mac_address));
}
// The keys carry meaning: a SCSI controller's name is what BootThis refers to, and a network
// adapter is keyed by the same endpoint id that it holds.
struct Devices {
  std::map<std::string, Controller> scsi;
  std::map<std::string, ComPort> com_ports;
  std::map<std::string, NetworkAdapter> network_adapters;
};
constexpr auto JsonFields(const Devices*) {
  return json::Fields(json::Field("Scsi", &Devices::scsi), json::Field("ComPorts", &Devices::com_ports),
                      json::Field("NetworkAdapters", &Devices::network_adapters));
}
struct VirtualMachine {
  Chipset chipset;
  Topology compute_topology;
  Devices devices;
};
constexpr auto JsonFields(const VirtualMachine*) {
  return json::Fields(json::Field("Chipset", &VirtualMachine::chipset),
                      json::Field("ComputeTopology", &VirtualMachine::compute_topology),
                      json::Field("Devices", &VirtualMachine::devices));
}
// The whole document handed to CreateComputeSystem. With should_terminate_on_last_handle_closed
// set, the VM lives no longer than the open handles to it, which is why the driver keeps system_
// open after Start returns.
struct ComputeSystemDoc {
  Version schema_version;
  std::string owner;
  bool should_terminate_on_last_handle_closed = false;
  VirtualMachine virtual_machine;
};
constexpr auto JsonFields(const ComputeSystemDoc*) {
  using D = ComputeSystemDoc;
  return json::Fields(json::Field("SchemaVersion", &D::schema_version), json::Field("Owner", &D::owner),
                      json::Field("ShouldTerminateOnLastHandleClosed", &D::should_terminate_on_last_handle_closed),
                      json::Field("VirtualMachine", &D::virtual_machine));
}

struct Route {
  std::string next_hop;
  std::string destination_prefix;
};
constexpr auto JsonFields(const Route*) {
  return json::Fields(json::Field("NextHop", &Route::next_hop),
                      json::Field("DestinationPrefix", &Route::destination_prefix));
}
// An address range together with the routes that guests on it receive.
struct Subnet {
  std::string ip_address_prefix;
  std::vector<Route> routes;
};
constexpr auto JsonFields(const Subnet*) {
  return json::Fields(json::Field("IpAddressPrefix", &Subnet::ip_address_prefix),
                      json::Field("Routes", &Subnet::routes));
}
struct Ipam {
  std::string type;
  std::vector<Subnet> subnets;
};
constexpr auto JsonFields(const Ipam*) {
  return json::Fields(json::Field("Type", &Ipam::type), json::Field("Subnets", &Ipam::subnets));
}
struct NetworkDoc {
  std::string name;
  std::string type;
  int64_t flags = 0;
  std::vector<Ipam> ipams;
  Version schema_version;
};
constexpr auto JsonFields(const NetworkDoc*) {
  return json::Fields(json::Field("Name", &NetworkDoc::name), json::Field("Type", &NetworkDoc::type),
                      json::Field("Flags", &NetworkDoc::flags), json::Field("Ipams", &NetworkDoc::ipams),
                      json::Field("SchemaVersion", &NetworkDoc::schema_version));
}
// host_compute_network takes the network's id, not its name. EnsureEndpoint later compares that id
// to decide whether an existing endpoint can be used again.
struct EndpointDoc {
  std::string name;
  std::string host_compute_network;
  std::string mac_address;
  Version schema_version;
};
constexpr auto JsonFields(const EndpointDoc*) {
  return json::Fields(json::Field("Name", &EndpointDoc::name),
                      json::Field("HostComputeNetwork", &EndpointDoc::host_compute_network),
                      json::Field("MacAddress", &EndpointDoc::mac_address),
                      json::Field("SchemaVersion", &EndpointDoc::schema_version));
}

// The one property read from the service's answer; GetComputeSystemState returns it as it stands.
struct ComputeSystemProperties {
  std::string state;
};
constexpr auto JsonFields(const ComputeSystemProperties*) {
  return json::Fields(json::Field("State", &ComputeSystemProperties::state));
}

// A document that cannot be encoded comes out as an empty string, not as an error.
template <class T>
std::string EncodeDoc(const T& doc) {
  auto out = json::Encode(doc);
  return out ? *out : std::string();
}

// ---- Names -----------------------------------------------------------------

std::string SystemID(const std::string& name) { return "vuvu-" + name; }
// These names depend on the instance name alone, so Start, Delete and InspectStatus reach the same
// objects without storing any ids. For "dev" the system is "vuvu-dev", the network "vuvu-dev-net"
// and the endpoint "vuvu-dev-ep".
std::string NetworkName(const std::string& name) { return "vuvu-" + name + "-net"; }
std::string EndpointName(const std::string& name) { return "vuvu-" + name + "-ep"; }
std::string PipeName(const std::string& name) { return std::string(platform::kPipePrefix) + "vuvu-" + name + "-com1"; }

// ---- Calling the service ---------------------------------------------------

// A text handed to the service becomes a zero-terminated wide string; one
// that holds a zero cannot.
base::Error CheckText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::Errno(EINVAL);
  return {};
}

// A call that works through an operation: made, called, waited for, closed.
base::Result<std::string> CallWithOperation(platform::ComputeService& svc, const std::string& function,
                                            const std::function<base::Error(HcsOperation)>& call) {
  HcsOperation op = svc.CreateOperation();
  if (op == 0) {
    base::Error e = svc.LastError();
    return base::Fail(base::WithCause("HcsCreateOperation: " + e.message(), e));
  }
  base::Error err = call(op);
  if (err) {
    // The call was refused, so there is no result to wait for, but the operation still has to be
    // closed.
    svc.CloseOperation(op);
    return base::Fail(base::WithCause(function + ": " + err.message(), err));
  }
  std::string result;
  // The operation is closed after the wait and before the outcome is looked at, so both outcomes
  // release it. The result text goes into the error as well, since it can hold the service's own
  // details.
  err = svc.WaitForOperationResult(op, &result);
  svc.CloseOperation(op);
  if (err) return base::Fail(base::WithCause(function + ": " + err.message() + " (result: " + result + ")", err));
  return result;
}

// Runs a call on a task of its own and waits for it to return, however long
// that takes: the service may still use what the call was handed. The limit
// and the end of ctx only log.
base::Error Execute(const base::Context& ctx, std::chrono::nanoseconds limit, std::function<base::Error()> call) {
  std::promise<base::Error> slot;
  std::future<base::Error> result = slot.get_future();
  // The task refers to slot on this stack frame, which holds only because the join below comes
  // before every way out of the function.
  std::thread task([&slot, call = std::move(call)] { slot.set_value(call()); });
  const auto start = std::chrono::steady_clock::now();
  // A limit of zero or less starts out as already reported, which turns the timeout warning off.
  bool timed_out = limit <= std::chrono::nanoseconds::zero();
  bool cancelled = false;
  // Waking every 20 ms lets the loop notice the limit and the end of ctx while the call is still
  // running. The two flags keep each warning to a single line.
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (!timed_out && std::chrono::steady_clock::now() - start >= limit) {
      timed_out = true;
      base::log::Warn("HCS syscall exceeded timeout; still waiting to avoid use-after-free in computecore.dll",
                      {{"timeout", base::FormatDuration(limit)}});
    }
    if (!cancelled && ctx.done()) {
      cancelled = true;
      base::log::Warn("HCS syscall context canceled; still waiting to avoid use-after-free in computecore.dll",
                      {{"error", ctx.err().message()}});
    }
  }
  task.join();
  return result.get();
}

bool IsNotFound(const base::Error& e) { return base::Is(e, platform::ErrHcnNotFound()); }

// The first address of the endpoint, or empty.
std::string FirstAddress(const platform::HcnEndpoint& ep) {
  return ep.ip_configurations.empty() ? std::string() : ep.ip_configurations.front().ip_address;
}

}  // namespace

// A sentinel that InspectStatus looks for with base::Is, to tell a system that is not there from
// one that cannot be inspected.
const base::Error& ErrComputeSystemNotFound() {
  return base::Sentinel<ErrComputeSystemNotFound>("the compute system does not exist");
}

// Fills the compute system document for one VM: UEFI firmware that boots from the first SCSI disk,
// the cidata ISO on a second controller, one serial port on a named pipe and one adapter on the
// given endpoint. memory_mib is in MiB. The paths go in as given, so they must already be readable
// by the VM when it starts.
std::string BuildVMConfig(const std::string& disk_path, const std::string& iso_path, const std::string& endpoint_id,
                          const std::string& endpoint_mac, int64_t processors, const std::string& pipe_name,
                          int64_t memory_mib) {
  ComputeSystemDoc d;
  d.schema_version = {2, 1};
  d.owner = "Vuvu";
  d.should_terminate_on_last_handle_closed = true;
  // The nested braces follow member order: console first, then the boot entry's path, number and
  // type. Reordering the members of Uefi or BootThis would silently change the document.
  d.virtual_machine.chipset.uefi = {"ComPort1", {"Primary disk", 0, "ScsiDrive"}};
  d.virtual_machine.compute_topology = {{"Virtual", memory_mib}, {processors}};
  // This key has to match the device path in the boot entry above, or the firmware finds no disk
  // to boot from.
  d.virtual_machine.devices.scsi["Primary disk"].attachments["0"] = {"VirtualDisk", disk_path};
  d.virtual_machine.devices.scsi["cidata"].attachments["0"] = {"Iso", iso_path};
  d.virtual_machine.devices.com_ports["0"] = {pipe_name};
  d.virtual_machine.devices.network_adapters[endpoint_id] = {endpoint_id, endpoint_mac};
  return EncodeDoc(d);
}

// Describes a network with a single static subnet and a default route through its gateway. Only
// the name varies, so each instance's network is given the same address range.
std::string NetworkSettings(const std::string& name) {
  NetworkDoc n;
  n.name = name;
  n.type = "ICS";
  n.flags = 43;
  n.ipams = {{"Static", {{"192.168.10.0/24", {{"192.168.10.1", "0.0.0.0/0"}}}}}};
  n.schema_version = {2, 0};
  return EncodeDoc(n);
}

std::string EndpointSettings(const std::string& name, const std::string& network_id, const std::string& mac) {
  // The values follow the member order of EndpointDoc, where both name and network id are strings,
  // so swapping them would still compile.
  return EncodeDoc(EndpointDoc{name, network_id, mac, {2, 0}});
}

std::string HnsMACAddress(const std::string& instance_dir) {
  std::string mac = config::zevizezi::MACAddress(instance_dir);
  // Turns the colon form into upper case with dashes: "0a:bc" becomes "0A-BC". The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return mac;
}

// Refuses what the driver cannot run and only warns about settings it ignores. It runs from both
// Configure and Validate, and it may write to the configuration, since it fills in
// host_resolver.enabled.
base::Error ValidateConfig(config::doradize::ZeviZEZI* y) {
  using config::reflectutil::FieldList;
  using config::reflectutil::UnknownNonEmptyFields;
  if (y == nullptr) return base::Error::New("configuration is nil");
  const std::string vm_type = y->vm_type.value_or("");
  if (y->vm_type) {
    // The names listed are the fields that raise no warning here; any other field with a value is
    // logged as ignored. A newly handled field has to be added to this list.
    auto unknown = UnknownNonEmptyFields(
        *y, "AdditionalDisks", "Arch", "Audio", "CACertificates", "Containerd", "CopyToHost", "CPUs", "CPUType",
        "Disk", "DNS", "Env", "Firmware", "GuestInstallPrefix", "HostResolver", "Images", "Memory", "Message",
        "MinimumVuvuVersion", "Mounts", "MountType", "MountTypesUnsupported", "MountInotify", "NestedVirtualization",
        "Networks", "OS", "Param", "Plain", "PortForwards", "Probes", "PropagateProxyEnv", "Provision", "SSH",
        "TimeZone", "TPM", "UpgradePackages", "User", "Video", "VMType", "VMOpts");
    if (!unknown.empty()) base::log::Warn("Ignoring: vmType " + vm_type + ": " + FieldList(unknown));
  }
  if (y->os.value_or("") == "Windows") return base::Error::New("currently Windows guest OS is only supported on QEMU");
  // The defaults always fill the architecture; an unfilled one reads as
  // empty and is refused like any other.
  const std::string arch = y->arch.value_or("");
  if (arch != "x86_64") return base::Error::New("unsupported arch: " + QuoteBackquoted(arch));
  if (y->tpm.value_or(false)) return base::Error::New("field `tpm` is not supported on HCS driver");
  // The checks below name the vmType in their warnings and are skipped when it is unset. After
  // Configure it is set, because FillTypes has run first.
  if (!y->vm_type) return {};
  for (size_t i = 0; i < y->mounts.size(); ++i) {
    // No names are passed as known, so whatever a mount sets is reported as ignored. The networks
    // below are treated the same way.
    auto set = UnknownNonEmptyFields(y->mounts[i]);
    if (!set.empty()) {
      base::log::Warn("Ignoring: vmType " + vm_type + ": mounts[" + std::to_string(i) + "]: " + FieldList(set));
    }
  }
  for (size_t i = 0; i < y->networks.size(); ++i) {
    auto set = UnknownNonEmptyFields(y->networks[i]);
    if (!set.empty()) {
      base::log::Warn("Ignoring: vmType " + vm_type + ": networks[" + std::to_string(i) + "]: " + FieldList(set));
    }
  }
  if (!y->audio.device.value_or("").empty()) {
    base::log::Warn("Ignoring: vmType " + vm_type + ": `audio.device`: " + *y->audio.device);
  }
  // An unset value is pinned to false so that later readers see a definite answer, while an
  // explicit true is refused.
  if (!y->host_resolver.enabled) {
    y->host_resolver.enabled = false;
  } else if (*y->host_resolver.enabled) {
    return base::Error::New("the HCS driver does not support HostResolver.Enabled");
  }
  return {};
}

// Opens the system by id, asks for its properties through an operation and returns the State text
// from the JSON answer. It uses a handle of its own, separate from the driver's system_, and
// therefore works for an instance this process did not start.
base::Result<std::string> GetComputeSystemState(const base::Context& ctx, const Host& host, const std::string& id) {
  platform::ComputeService& svc = *host.compute;
  HcsSystem system = 0;
  // An Error counts as true when it holds a failure, so "!opened" means that nothing has gone
  // wrong so far.
  base::Error opened = CheckText(id);
  if (!opened) {
    opened = Execute(ctx, host.call_limit,
                     [&] { return svc.OpenComputeSystem(id, platform::kHcsGenericAll, &system); });
  }
  // Whatever made the open fail, the caller gets the not-found sentinel, which InspectStatus turns
  // into an empty status.
  if (opened) return base::Fail(base::WithCause(ErrComputeSystemNotFound().message(), ErrComputeSystemNotFound()));
  // The two guards release on every return below. They run in reverse order of declaration, so the
  // operation is closed before the system it was used on.
  struct CloseSystem {
    platform::ComputeService& svc;
    HcsSystem h;
    ~CloseSystem() { svc.CloseComputeSystem(h); }
  } close_system{svc, system};
  HcsOperation op = svc.CreateOperation();
  if (op == 0) {
    base::Error e = svc.LastError();
    return base::Fail(base::WithCause("failed to create an HCS operation: " + e.message(), e));
  }
  struct CloseOp {
    platform::ComputeService& svc;
    HcsOperation op;
    ~CloseOp() { svc.CloseOperation(op); }
  } close_op{svc, op};
  // This only submits the query; the answer arrives through WaitForOperationResult below.
  if (base::Error e = Execute(ctx, host.call_limit, [&] { return svc.GetComputeSystemProperties(system, op, "{}"); })) {
    return base::Fail(base::WithCause("failed to get compute system properties: " + e.message(), e));
  }
  std::string result;
  if (base::Error e = svc.WaitForOperationResult(op, &result)) {
    base::Error named = base::WithCause("hcsGetComputeSystemProperties: " + e.message(), e);
    return base::Fail(base::WithCause(
        "failed to get compute system properties: " + named.message() + " (result=" + result + ")", named));
  }
  ComputeSystemProperties props;
  if (base::Error e = json::DecodeLenient(result, props)) {
    return base::Fail(base::WithCause("failed to decode compute system properties: " + e.message(), e));
  }
  return props.state;
}

// ---- The driver ------------------------------------------------------------

VuvuHcsDriver::VuvuHcsDriver(Host host) : host_(std::move(host)) {}

// Closing the listener ends the serial task's accept loop, so this has to come before the joins,
// which would otherwise wait on it. Closing the system handle comes next, and the VM ends with it
// if no other handle is open. The joins are required because destroying a joinable std::thread
// ends the program.
VuvuHcsDriver::~VuvuHcsDriver() {
  if (serial_listener_) serial_listener_->Close();
  if (system_ != 0) host_.compute->CloseComputeSystem(system_);
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

base::Result<std::shared_ptr<driver::ConfiguredDriver>> VuvuHcsDriver::Configure(
    const base::Context&, std::shared_ptr<driver::Instance> instance) {
  auto y = driver::FillTypes(instance.get(), "hcs", "reverse-sshfs");
  if (!y) return base::Fail(y.error());
  // Checked before any member is set, so a refused configuration leaves the driver unbound.
  if (base::Error e = ValidateConfig(*y)) return base::Fail(e);
  // Both values are copied out before the move below, which leaves the local pointer empty.
  ssh_local_port_ = instance->ssh_local_port;
  ssh_address_ = instance->ssh_address;
  instance_ = std::move(instance);
  // shared_from_this needs a driver that a shared_ptr already owns, as the one from RegisterDriver
  // is. The wrapper then keeps the driver alive.
  return std::make_shared<driver::ConfiguredDriver>(shared_from_this());
}

base::Error VuvuHcsDriver::Validate(const base::Context&) {
  if (!instance_) return base::Error::New("configuration is nil");
  return ValidateConfig(instance_->config.get());
}

driver::Info VuvuHcsDriver::GetInfo(const base::Context&) {
  driver::Info info;
  info.name = "hcs";
  info.vsock_port = vsock_port_;
  info.virtio_port = virtio_port_;
  // Before Configure there is no instance, and the directory stays empty.
  if (instance_) info.instance_dir = instance_->dir;
  info.features.dynamic_ssh_address = true;
  info.features.static_ssh_port = true;
  info.features.skip_socket_forwarding = true;
  info.features.supported_image_formats = {"vhdx"};
  return info;
}

base::Error VuvuHcsDriver::RunGUI(const base::Context&) {
  std::string display;
  if (instance_ && instance_->config) display = instance_->config->video.display.value_or("");
  return driver::RunGUIUnsupported("hcs", display);
}

// The address comes from Configure, from the endpoint lookup in Start or from InspectStatus,
// whichever wrote it last.
base::Result<std::string> VuvuHcsDriver::SSHAddress(const base::Context&) {
  if (ssh_address_.empty()) return base::Fail("the SSH address is not known yet");
  return ssh_address_;
}

// Runs a program to its end, through host_.run when that is set and as a child process otherwise.
// The captured output is used only to explain a failure. argv must hold at least the program name.
base::Error VuvuHcsDriver::RunProgram(const base::Context& ctx, const std::vector<std::string>& argv) {
  std::string out, err;
  base::Error run;
  if (host_.run) {
    run = host_.run(ctx, argv, &out, &err);
  } else {
    proc::Command cmd;
    cmd.name = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.out = proc::Sink::To([&out](std::string_view s) {
      // The size is tested before the append, so the text can pass the limit by at most one chunk;
      // later chunks are dropped.
      if (out.size() < proc::kDefaultCaptureLimit) out.append(s);
    });
    cmd.err = proc::Sink::To([&err](std::string_view s) {
      if (err.size() < proc::kDefaultCaptureLimit) err.append(s);
    });
    auto child = proc::Start(ctx, std::move(cmd));
    run = child ? (*child)->Wait() : child.error();
  }
  if (!run) return {};
  std::string shown = "[";
  // Joins the arguments with spaces, for example "[fsutil sparse setflag f 0]".
  for (size_t i = 0; i < argv.size(); ++i) shown += (i ? " " : "") + argv[i];
  shown += "]";
  return base::WithCause("failed to run " + shown + ": stdout=" + QuoteBackquoted(out) +
                             ", stderr=" + QuoteBackquoted(err) + ": " + run.message(),
                         run);
}

// Produces "disk" from the downloaded "image" and then links it as "disk.vhdx", the name Start
// attaches. Each half is skipped when its file exists, so the call can be repeated and picks up
// after an earlier run that made the disk but not the link.
base::Error VuvuHcsDriver::CreateDisk(const base::Context& ctx) {
  if (!instance_) return base::Error::New("configuration is nil");
  const std::string dir = instance_->dir;
  const std::string disk = dir + "/disk", image = dir + "/image", link = dir + "/disk.vhdx";
  struct stat st {};
  // An existing "disk" counts as finished. Only a missing file leads to conversion; any other stat
  // error is returned, so that a disk that cannot be examined is not replaced.
  if (::stat(disk.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathErr("stat", disk, errno);
    auto format = imgutil::DetectFormat(image);
    if (!format) return format.error();
    if (*format == "vhdx") {
      base::log::Debug("disk is already .vhdx");
      // A VHDX image is moved, not copied, so "image" is gone afterwards.
      if (::rename(image.c_str(), disk.c_str()) != 0) {
        base::Error e = base::PathErr("rename", image + " " + disk, errno);
        return base::WithCause("failed to rename " + QuoteBackquoted(image) + " to " + QuoteBackquoted(disk) + ": " +
                                   e.message(),
                               e);
      }
      if (::chmod(disk.c_str(), 0644) != 0) {
        base::Error e = base::PathErr("chmod", disk, errno);
        return base::WithCause("failed to chmod " + QuoteBackquoted(disk) + ": " + e.message(), e);
      }
    } else if (*format == "raw" || *format == "qcow2") {
      // Converted under a temporary name, so a failed run leaves no disk
      // that a later call would take as converted.
      const std::string partial = dir + "/disk.converting";
      ::unlink(partial.c_str());
      if (base::Error e = RunProgram(ctx, {"qemu-img", "convert", "-O", "vhdx", image, partial})) {
        ::unlink(partial.c_str());
        return base::WithCause("failed to convert to vhdx: " + e.message(), e);
      }
      // Done while the file still has its temporary name, so a failure here leaves no "disk"
      // behind either.
      if (host_.clear_sparse_flag) {
        if (base::Error e = RunProgram(ctx, {"fsutil", "sparse", "setflag", partial, "0"})) {
          ::unlink(partial.c_str());
          return base::WithCause("failed to set disk flag: " + e.message(), e);
        }
      }
      // Both names are in the same directory, so the finished disk appears in one step.
      if (::rename(partial.c_str(), disk.c_str()) != 0) {
        base::Error e = base::PathErr("rename", partial + " " + disk, errno);
        ::unlink(partial.c_str());
        return base::WithCause("failed to convert to vhdx: " + e.message(), e);
      }
    } else {
      return base::Error::New("disk type " + *format + " is not supported");
    }
  }
  // lstat looks at the entry itself, and whatever already has this name is kept. The buffer from
  // the first stat is only reused.
  if (::lstat(link.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::PathErr("stat", link, errno);
  // A hard link gives the same data a second name with the .vhdx suffix and takes no further disk
  // space.
  if (::link(disk.c_str(), link.c_str()) != 0) return base::PathErr("link", disk + " " + link, errno);
  return {};
}

// Finds the instance's network or creates it. Only a definite not-found leads to creation; other
// lookup errors are returned, so a service that fails for a moment does not lead to a second
// network.
base::Result<platform::HcnNetwork> VuvuHcsDriver::EnsureNetwork() {
  const std::string name = NetworkName(instance_->name);
  auto found = host_.network->NetworkByName(name);
  if (found) return found;
  if (!IsNotFound(found.error())) {
    return base::Fail(base::WithCause(
        "failed to look up the HCN network " + QuoteBackquoted(name) + ": " + found.error().message(), found.error()));
  }
  return host_.network->CreateNetwork(NetworkSettings(name));
}

base::Result<platform::HcnEndpoint> VuvuHcsDriver::EnsureEndpoint(const platform::HcnNetwork& network) {
  const std::string name = EndpointName(instance_->name);
  auto found = host_.network->EndpointByName(name);
  if (found) {
    // An endpoint left from an earlier start is used again only on the network just ensured. On
    // another network it is refused rather than moved or deleted.
    if (found->network_id == network.id) return found;
    return base::Fail("endpoint " + QuoteBackquoted(name) + " already exists on a different network");
  }
  if (!IsNotFound(found.error())) return found;
  // The MAC address is derived from the instance directory, not from the instance name.
  return host_.network->CreateEndpoint(network, EndpointSettings(name, network.id, HnsMACAddress(instance_->dir)));
}

// Brings the VM up in an order where each step needs the one before: network, endpoint, serial
// pipe, file access, create, start. It then waits for the endpoint's address and only after that
// starts the task that reports the VM's end, so on_end is not called when Start itself returns an
// error.
base::Error VuvuHcsDriver::Start(const base::Context& ctx, std::function<void(base::Error)> on_end) {
  if (!instance_) return base::Error::New("configuration is nil");
  const std::string dir = instance_->dir, name = instance_->name;
  const std::string disk = dir + "/disk.vhdx", iso = dir + "/cidata.iso";
  const std::string id = SystemID(name);
  auto network = EnsureNetwork();
  if (!network) return network.error();
  auto endpoint = EnsureEndpoint(*network);
  if (!endpoint) return endpoint.error();

  const std::string pipe = PipeName(name);
  // The pipe has to be listening before the VM is created, because the document names it as the
  // guest's serial port.
  auto listener = platform::ListenPipe(pipe);
  if (!listener) {
    return base::WithCause("failed to listen on " + QuoteBackquoted(pipe) + ": " + listener.error().message(),
                           listener.error());
  }
  // A listener from an earlier Start is closed so that its task can finish; the task itself is
  // joined in the destructor.
  if (serial_listener_) serial_listener_->Close();
  serial_listener_ = std::move(*listener);
  // The task holds its own reference to the listener and a copy of the path, so it does not depend
  // on serial_listener_, which a later Start replaces. The log is opened for appending and keeps
  // the output of earlier runs.
  tasks_.emplace_back([l = serial_listener_, log_path = dir + "/serial.log"] {
    int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) {
      base::log::Err("failed to open the serial log " + QuoteBackquoted(log_path),
                     {{"error", base::PathErr("open", log_path, errno).message()}});
      return;
    }
    // Each pass serves one connection until it ends, then accepts the next, so the log goes on if
    // the serial port is opened again. A failed accept ends the task, and it is logged unless the
    // pipe was closed on purpose.
    while (true) {
      auto conn = l->Accept();
      if (!conn) {
        if (!base::Is(conn.error(), platform::ErrPipeClosed())) {
          base::log::Warn("failed to accept a serial connection", {{"error", conn.error().message()}});
        }
        break;
      }
      base::log::Debug("serial: the guest connected to " + l->name());
      char buf[16384];
      while (true) {
        ssize_t n = ::read(conn->get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          base::log::Debug("serial: copy finished with an error", {{"error", base::SysErr("read", errno).message()}});
          break;
        }
        // A write that takes fewer bytes than were read ends the copy for this connection, just as
        // an error does.
        if (::write(log, buf, static_cast<size_t>(n)) != n) {
          base::log::Debug("serial: copy finished with an error", {{"error", base::SysErr("write", errno).message()}});
          break;
        }
      }
    }
    ::close(log);
  });

  platform::ComputeService& svc = *host_.compute;
  // Access is granted per file to this VM's id, and it must be in place before the VM opens its
  // disk and ISO.
  for (const std::string& path : {disk, iso}) {
    base::Error e = CheckText(id);
    if (!e) e = CheckText(path);
    if (!e) e = svc.GrantVmAccess(id, path);
    if (e) return base::WithCause("failed to grant VM access to " + QuoteBackquoted(path) + ": " + e.message(), e);
  }
  const config::doradize::ZeviZEZI& y = *instance_->config;
  auto memory = config::units::RAMInBytes(y.memory.value_or(""));
  if (!memory) return memory.error();
  // The service takes MiB while the setting is parsed to bytes: 4294967296 / 1048576 = 4096. The
  // division drops any remainder.
  const std::string doc = BuildVMConfig(disk, iso, endpoint->id, endpoint->mac_address, y.cpus.value_or(0), pipe,
                                        *memory / 1048576);
  base::log::Debug("HCS compute system config: " + doc);
  HcsSystem system = 0;
  base::Error created = CheckText(id);
  if (!created) created = CheckText(doc);
  if (!created) {
    auto r = CallWithOperation(svc, "HcsCreateComputeSystem",
                               [&](HcsOperation op) { return svc.CreateComputeSystem(id, doc, op, &system); });
    if (!r) created = r.error();
  }
  if (created) return base::WithCause("create compute system error: " + created.message(), created);
  // Stored before the start is attempted, so that Stop and the destructor can still reach a system
  // that was created but did not start.
  system_ = system;
  auto started = CallWithOperation(svc, "HcsStartComputeSystem",
                                   [&](HcsOperation op) { return svc.StartComputeSystem(system, op); });
  if (!started) return started.error();

  const std::string ep_name = EndpointName(name);
  bool addressed = false;
  // The first lookup happens at once and the interval is waited only before later ones, so three
  // attempts sleep twice. A failed lookup uses up an attempt like a missing address does, and the
  // end of ctx stops the waiting early.
  for (int attempt = 0; attempt < host_.address_attempts; ++attempt) {
    if (attempt > 0 && !base::SleepFor(ctx, host_.address_interval)) return ctx.err();
    auto ep = host_.network->EndpointByName(ep_name);
    if (!ep) {
      base::log::Warn("failed to look up the HCN endpoint " + QuoteBackquoted(ep_name) + ": " + ep.error().message());
      continue;
    }
    if (std::string ip = FirstAddress(*ep); !ip.empty()) {
      ssh_address_ = ip;
      base::log::Info("HCS: the guest is expected to get " + ip + " (MAC " + ep->mac_address + ")");
      addressed = true;
      break;
    }
  }
  if (!addressed) {
    return base::Error::New("HNS did not assign an IP address to the endpoint " + QuoteBackquoted(ep_name));
  }

  // Each Start gets a new queue. It has room for one entry, and the task below sends exactly one.
  exit_ = std::make_shared<ExitQueue>(1);
  // The task works on copies of the host and the handle and waits under a background context, so
  // the end of Start's ctx has no effect on it. An exit without a failure is reported as an empty
  // error. on_end runs on this task, which the destructor joins, so the callback must not release
  // the last reference to the driver.
  tasks_.emplace_back([host = host_, system, q = exit_, on_end] {
    std::string result;
    base::Error e = Execute(base::Context::Background(), host.call_limit,
                            [&] { return host.compute->WaitForComputeSystemExit(system, &result); });
    base::Error reported;
    if (e) reported = base::WithCause("HCS compute system exited: " + e.message() + " (result=" + result + ")", e);
    (void)q->TrySend(reported);
    q->Close();
    if (on_end) on_end(reported);
  });
  return {};
}

// The endpoint goes first because it belongs to the network. A lookup that yields nothing skips
// that deletion, so calling this again after the objects are gone succeeds. The callers pass the
// start of the network error, since their wording differs.
base::Error VuvuHcsDriver::DeleteNetworkObjects(const char* network_message) {
  if (auto ep = host_.network->EndpointByName(EndpointName(instance_->name))) {
    if (base::Error e = host_.network->DeleteEndpoint(*ep)) {
      return base::WithCause("failed to delete the HCN endpoint: " + e.message(), e);
    }
  }
  if (auto net = host_.network->NetworkByName(NetworkName(instance_->name))) {
    if (base::Error e = host_.network->DeleteNetwork(*net)) {
      return base::WithCause(network_message + e.message(), e);
    }
  }
  return {};
}

// Terminates the VM first, then closes the serial listener, then removes the network objects. If
// termination fails, the listener and network are left in place. Without a created system there is
// nothing to do.
base::Error VuvuHcsDriver::Stop(const base::Context&) {
  if (system_ == 0) return {};
  platform::ComputeService& svc = *host_.compute;
  // The handle stays in system_ after this, and the destructor closes it.
  HcsSystem system = system_;
  auto r = CallWithOperation(svc, "HcsTerminateComputeSystem",
                             [&](HcsOperation op) { return svc.TerminateComputeSystem(system, op); });
  if (!r) return r.error();
  if (serial_listener_) serial_listener_->Close();
  return DeleteNetworkObjects("failed to delete the HCN network ");
}

// Removes only the network and endpoint; the compute system and the files in the instance
// directory are not touched here.
base::Error VuvuHcsDriver::Delete(const base::Context&) {
  if (!instance_) return base::Error::New("configuration is nil");
  return DeleteNetworkObjects("failed to delete the HCN network: ");
}

// Works out the status from the service's state and, for a running VM, from the endpoint's
// address. It writes the result to the given instance, which need not be the configured one.
std::string VuvuHcsDriver::InspectStatus(const base::Context& ctx, driver::Instance& instance) {
  // Set whatever the status turns out to be: the guest is reached at its own address, on the
  // standard SSH port.
  instance.ssh_local_port = 22;
  auto state = GetComputeSystemState(ctx, host_, SystemID(instance.name));
  if (!state) {
    if (base::Is(state.error(), ErrComputeSystemNotFound())) {
      instance.status.clear();
      return instance.status;
    }
    // A system that exists but cannot be queried is marked broken, and the cause is kept in the
    // instance's errors.
    instance.status = std::string(config::doradize::kStatusBroken);
    instance.errors.push_back(
        base::WithCause("failed to inspect HCS sompute system: " + state.error().message(), state.error()));
    return instance.status;
  }
  // Only an exact match with the running state counts; every other state is shown as stopped.
  if (*state != config::doradize::kStatusRunning) {
    instance.status = std::string(config::doradize::kStatusStopped);
    return instance.status;
  }
  instance.status = std::string(config::doradize::kStatusRunning);
  auto ep = host_.network->EndpointByName(EndpointName(instance.name));
  if (!ep) {
    base::log::Err("failed to get HCN endpoint: " + ep.error().message());
    instance.status = std::string(config::doradize::kStatusBroken);
    return instance.status;
  }
  std::string ip = FirstAddress(*ep);
  // A VM that runs without an address cannot be reached over SSH, so it is reported as broken.
  // This also holds for a short while after a start, until the address is assigned.
  if (ip.empty()) {
    base::log::Err("the HCN endpoint for instance " + QuoteBackquoted(instance.name) +
                   " does not have an IP address yet");
    instance.status = std::string(config::doradize::kStatusBroken);
    return instance.status;
  }
  // Also kept in the driver, so that SSHAddress can answer when this object did not start the VM.
  ssh_address_ = ip;
  instance.ssh_address = ip;
  return instance.status;
}

void RegisterDriver() {
  // The factory makes a new driver on each call, owned by a shared_ptr as Configure requires.
  registry::Register(base::Context::Background(), [] { return std::make_shared<VuvuHcsDriver>(); });
}

}  // namespace tolv::vm::drivers::hcs
