// The Hyper-V driver: an instance runs as a virtual machine of the Windows
// Host Compute Service, with a network and an endpoint of the Host Compute
// Network service. The image becomes a VHDX boot disk, the machine boots
// it by UEFI with the instance's cloud-init ISO and one serial port (a
// named pipe whose output goes to serial.log), and SSH reaches the guest at
// the address the endpoint was given. On this host both services are
// absent, so the operations fail with the platform layers' "not supported
// on this host" errors; tests run the same code against fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/compute_system.h"
#include "internal/foundation/platform/host_network.h"
#include "internal/foundation/platform/named_pipe.h"
#include "internal/vm/config/doradize/config.h"
#include "internal/vm/drivers/driver/driver.h"

namespace tolv::vm::drivers::hcs {

// Whether converted disks carry a sparse flag that fsutil must clear. Files
// here have no such flag, so the step is left out.
inline constexpr bool kClearSparseFlag = false;

// Runs a program with its standard output and error captured.
using RunFunc = std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& argv,
                                          std::string* out, std::string* err)>;

struct Host {
  platform::ComputeService* compute = &platform::HostComputeService();
  platform::HostNetworkService* network = &platform::HostNetworks();
  RunFunc run;  // empty: the process layer
  bool clear_sparse_flag = kClearSparseFlag;
  // A background service call longer than this logs a warning and is
  // waited for still.
  std::chrono::nanoseconds call_limit = std::chrono::seconds(240);
  int address_attempts = 50;
  std::chrono::nanoseconds address_interval = std::chrono::seconds(2);
};

// The machine's exit, sent once.
using ExitQueue = base::BlockingQueue<base::Error>;

// The compute-system document (schema 2.1) without indentation.
std::string BuildVMConfig(const std::string& disk_path, const std::string& iso_path, const std::string& endpoint_id,
                          const std::string& endpoint_mac, int64_t processors, const std::string& pipe_name,
                          int64_t memory_mib);
// The settings of the instance's network and of its endpoint.
std::string NetworkSettings(const std::string& name);
std::string EndpointSettings(const std::string& name, const std::string& network_id, const std::string& mac);

// The instance's derived MAC address as the network service writes it:
// "52-55-55-XX-XX-XX".
std::string HnsMACAddress(const std::string& instance_dir);

// Fails on what the driver cannot run, warns about what it ignores, and
// sets an absent hostResolver.enabled to false.
base::Error ValidateConfig(config::doradize::ZeviZEZI* y);

// "the compute system does not exist": the open failed.
const base::Error& ErrComputeSystemNotFound();

// The state of the compute system ("Running", ...).
base::Result<std::string> GetComputeSystemState(const base::Context& ctx, const Host& host, const std::string& id);

class VuvuHcsDriver : public driver::Driver, public std::enable_shared_from_this<VuvuHcsDriver> {
 public:
  explicit VuvuHcsDriver(Host host = {});
  // Closes the machine's handle (a machine made to end with its last handle
  // then ends) and joins the serial pump and the exit watcher.
  ~VuvuHcsDriver() override;

  base::Error AdditionalSetupForSSH(const base::Context&) override { return {}; }
  base::Error ApplySnapshot(const base::Context&, const std::string&) override { return driver::ErrUnimplemented(); }
  base::Result<std::map<std::string, std::string>> BootScripts(const base::Context&) override {
    return std::map<std::string, std::string>{};
  }
  base::Error ChangeDisplayPassword(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::shared_ptr<driver::ConfiguredDriver>> Configure(const base::Context& ctx,
                                                                    std::shared_ptr<driver::Instance> instance) override;
  base::Error Create(const base::Context&) override { return {}; }
  // Converts the image to the VHDX boot disk (disk, with disk.vhdx a hard
  // link to it).
  base::Error CreateDisk(const base::Context& ctx) override;
  base::Error CreateSnapshot(const base::Context&, const std::string&) override { return driver::ErrUnimplemented(); }
  base::Error Delete(const base::Context& ctx) override;
  base::Error DeleteSnapshot(const base::Context&, const std::string&) override { return driver::ErrUnimplemented(); }
  base::Result<std::string> DisplayConnection(const base::Context&) override { return std::string(); }
  bool ForwardGuestAgent(const base::Context&) override { return vsock_port_ == 0 && virtio_port_.empty(); }
  base::Result<driver::GuestAgentConnection> GuestAgentConn(const base::Context&) override {
    return driver::GuestAgentConnection{};
  }
  driver::Info GetInfo(const base::Context& ctx) override;
  std::string InspectStatus(const base::Context& ctx, driver::Instance& instance) override;
  base::Result<std::string> ListSnapshots(const base::Context&) override {
    return base::Fail(driver::ErrUnimplemented());
  }
  base::Error RunGUI(const base::Context&) override;
  base::Result<std::string> SSHAddress(const base::Context&) override;
  // Makes the network objects, the serial pipe and the machine, starts it
  // and waits for its address; on_end gets the machine's exit.
  base::Error Start(const base::Context& ctx, std::function<void(base::Error)> on_end) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error Validate(const base::Context& ctx) override;

  std::shared_ptr<ExitQueue> exit_queue() const { return exit_; }
  std::shared_ptr<driver::Instance> instance() const { return instance_; }

 private:
  base::Result<platform::HcnNetwork> EnsureNetwork();
  base::Result<platform::HcnEndpoint> EnsureEndpoint(const platform::HcnNetwork& network);
  base::Error DeleteNetworkObjects(const char* network_message);
  base::Error RunProgram(const base::Context& ctx, const std::vector<std::string>& argv);

  Host host_;
  std::shared_ptr<driver::Instance> instance_;
  int64_t ssh_local_port_ = 0;
  int64_t vsock_port_ = 0;
  std::string virtio_port_;
  platform::HcsSystem system_ = 0;
  std::shared_ptr<platform::PipeListener> serial_listener_;
  std::string ssh_address_;
  std::shared_ptr<ExitQueue> exit_;
  std::vector<std::thread> tasks_;
};

// Registers the driver under "hcs" with the driver registry.
void RegisterDriver();

}  // namespace tolv::vm::drivers::hcs
