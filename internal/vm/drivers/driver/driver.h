// The hypervisor driver interface of the VM layer: every back end (QEMU,
// the Hyper-V compute system, WSL2, external driver programs) offers these
// operations, and a driver is bound to one instance by Configure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/config/doradize/instance.h"

namespace tolv::vm::drivers::driver {

using config::doradize::Instance;

struct DriverFeatures {
  bool can_run_gui = false;
  bool dynamic_ssh_address = false;
  bool static_ssh_port = false;
  bool skip_socket_forwarding = false;
  bool no_cloud_init = false;
  bool rosetta_enabled = false;
  bool rosetta_bin_fmt = false;
  std::vector<std::string> supported_image_formats;
};
constexpr auto JsonFields(const DriverFeatures*) {
  using F = DriverFeatures;
  return json::Fields(json::Field("canRunGui", &F::can_run_gui, json::OmitEmpty),
                      json::Field("dynamicSSHAddress", &F::dynamic_ssh_address),
                      json::Field("staticSSHPort", &F::static_ssh_port),
                      json::Field("skipSocketForwarding", &F::skip_socket_forwarding),
                      json::Field("noCloudInit", &F::no_cloud_init), json::Field("rosettaEnabled", &F::rosetta_enabled),
                      json::Field("rosettaBinFmt", &F::rosetta_bin_fmt),
                      json::Field("supportedImageFormats", &F::supported_image_formats, json::OmitEmpty));
}

struct Info {
  std::string name;
  int64_t vsock_port = 0;
  std::string virtio_port;
  std::string instance_dir;
  DriverFeatures features;
};
constexpr auto JsonFields(const Info*) {
  return json::Fields(json::Field("name", &Info::name), json::Field("vsockPort", &Info::vsock_port),
                      json::Field("virtioPort", &Info::virtio_port),
                      json::Field("instanceDir", &Info::instance_dir, json::OmitEmpty),
                      json::Field("features", &Info::features));
}

class ConfiguredDriver;

// "unimplemented": the one error of operations a driver does not offer
// (snapshots of the Windows drivers).
const base::Error& ErrUnimplemented();

// The configuration of an instance being configured, a missing vmType and
// mountType filled with the driver's own; "configuration is nil" when the
// instance has none.
base::Result<config::doradize::ZeviZEZI*> FillTypes(Instance* instance, const std::string& vm_type,
                                                    const std::string& mount_type);

// "RunGUI is not supported for the given driver '<driver>' and display
// '<display>'".
base::Error RunGUIUnsupported(const std::string& driver, const std::string& display);

// A connection to the guest agent, as a driver hands it out.
struct GuestAgentConnection {
  int fd = -1;
  std::string kind;  // "unix", "vsock", ...
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Error AdditionalSetupForSSH(const base::Context& ctx) = 0;
  virtual base::Error ApplySnapshot(const base::Context& ctx, const std::string& tag) = 0;
  virtual base::Result<std::map<std::string, std::string>> BootScripts(const base::Context& ctx) = 0;
  virtual base::Error ChangeDisplayPassword(const base::Context& ctx, const std::string& password) = 0;
  virtual base::Result<std::shared_ptr<ConfiguredDriver>> Configure(const base::Context& ctx,
                                                                    std::shared_ptr<Instance> instance) = 0;
  virtual base::Error Create(const base::Context& ctx) = 0;
  virtual base::Error CreateDisk(const base::Context& ctx) = 0;
  virtual base::Error CreateSnapshot(const base::Context& ctx, const std::string& tag) = 0;
  virtual base::Error Delete(const base::Context& ctx) = 0;
  virtual base::Error DeleteSnapshot(const base::Context& ctx, const std::string& tag) = 0;
  virtual base::Result<std::string> DisplayConnection(const base::Context& ctx) = 0;
  virtual bool ForwardGuestAgent(const base::Context& ctx) = 0;
  virtual base::Result<GuestAgentConnection> GuestAgentConn(const base::Context& ctx) = 0;
  virtual Info GetInfo(const base::Context& ctx) = 0;
  // The instance's status as this driver sees it; empty leaves the decision
  // to the process-id files. The driver may fill fields of the instance.
  virtual std::string InspectStatus(const base::Context& ctx, Instance& instance) = 0;
  virtual base::Result<std::string> ListSnapshots(const base::Context& ctx) = 0;
  virtual base::Error RunGUI(const base::Context& ctx) = 0;
  virtual base::Result<std::string> SSHAddress(const base::Context& ctx) = 0;
  // Starts the VM; the callback reports the VM's end.
  virtual base::Error Start(const base::Context& ctx, std::function<void(base::Error)> on_end) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual base::Error Validate(const base::Context& ctx) = 0;
};

// Holds one driver and forwards every operation to it unchanged.
class ConfiguredDriver : public Driver {
 public:
  explicit ConfiguredDriver(std::shared_ptr<Driver> driver) : d_(std::move(driver)) {}
  base::Error AdditionalSetupForSSH(const base::Context& c) override { return d_->AdditionalSetupForSSH(c); }
  base::Error ApplySnapshot(const base::Context& c, const std::string& t) override { return d_->ApplySnapshot(c, t); }
  base::Result<std::map<std::string, std::string>> BootScripts(const base::Context& c) override {
    return d_->BootScripts(c);
  }
  base::Error ChangeDisplayPassword(const base::Context& c, const std::string& p) override {
    return d_->ChangeDisplayPassword(c, p);
  }
  base::Result<std::shared_ptr<ConfiguredDriver>> Configure(const base::Context& c,
                                                            std::shared_ptr<Instance> i) override {
    return d_->Configure(c, std::move(i));
  }
  base::Error Create(const base::Context& c) override { return d_->Create(c); }
  base::Error CreateDisk(const base::Context& c) override { return d_->CreateDisk(c); }
  base::Error CreateSnapshot(const base::Context& c, const std::string& t) override {
    return d_->CreateSnapshot(c, t);
  }
  base::Error Delete(const base::Context& c) override { return d_->Delete(c); }
  base::Error DeleteSnapshot(const base::Context& c, const std::string& t) override {
    return d_->DeleteSnapshot(c, t);
  }
  base::Result<std::string> DisplayConnection(const base::Context& c) override { return d_->DisplayConnection(c); }
  bool ForwardGuestAgent(const base::Context& c) override { return d_->ForwardGuestAgent(c); }
  base::Result<GuestAgentConnection> GuestAgentConn(const base::Context& c) override { return d_->GuestAgentConn(c); }
  Info GetInfo(const base::Context& c) override { return d_->GetInfo(c); }
  std::string InspectStatus(const base::Context& c, Instance& i) override { return d_->InspectStatus(c, i); }
  base::Result<std::string> ListSnapshots(const base::Context& c) override { return d_->ListSnapshots(c); }
  base::Error RunGUI(const base::Context& c) override { return d_->RunGUI(c); }
  base::Result<std::string> SSHAddress(const base::Context& c) override { return d_->SSHAddress(c); }
  base::Error Start(const base::Context& c, std::function<void(base::Error)> on_end) override {
    return d_->Start(c, std::move(on_end));
  }
  base::Error Stop(const base::Context& c) override { return d_->Stop(c); }
  base::Error Validate(const base::Context& c) override { return d_->Validate(c); }
  Driver& driver() { return *d_; }

 private:
  std::shared_ptr<Driver> d_;
};

}  // namespace tolv::vm::drivers::driver
