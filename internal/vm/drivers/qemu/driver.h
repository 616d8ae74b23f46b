// The QEMU driver: one QEMU process per instance, with the instance's own
// user-mode network, its monitor socket and its serial consoles. Start
// builds the command line, starts the network behind a seam (the network
// package installs its implementation there), hands the descriptors named
// by the argument templates to QEMU and watches the process; Stop presses
// the power button and kills QEMU only when the guest does not power off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/driver/driver.h"
#include "internal/vm/drivers/qemu/monitor.h"
#include "internal/vm/drivers/qemu/process.h"
#include "internal/vm/drivers/qemu/qemu.h"

namespace tolv::vm::drivers::qemu {

// ---- The instance's own user-mode network (seam) --------------------------

struct UsernetOptions {
  int mtu = 1500;
  std::string endpoint;     // the control socket (default_ep.sock)
  std::string qemu_socket;  // the stream socket QEMU connects to (default_qemu.sock)
  bool async = true;
  std::map<std::string, std::string> default_leases;  // IP -> MAC
  std::string subnet = "192.168.5.0/24";
  std::string gateway_mac;
  // The instance whose guest MAC, host name and host table the client
  // configures once the guest has booted.
  std::shared_ptr<driver::Instance> instance;
};

// The control side of a running network.
class UsernetClient {
 public:
  virtual ~UsernetClient() = default;
  // Waits for the guest's lease, forwards host loopback port to guest 22.
  virtual base::Error ConfigureDriver(const base::Context& ctx, int ssh_local_port) = 0;
  virtual base::Error UnExposeSSH(int ssh_local_port) = 0;
};

struct UsernetHandle {
  std::shared_ptr<UsernetClient> client;
  std::function<void()> stop;
};

using StartUsernetFunc = std::function<base::Result<UsernetHandle>(const base::Context&, const UsernetOptions&)>;
// Installs the network implementation; an empty function removes it.
void SetStartUsernet(StartUsernetFunc f);

// ---- Options ---------------------------------------------------------------

struct DriverOptions {
  std::chrono::nanoseconds stop_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds press_interval = std::chrono::seconds(5);
  MonitorOptions monitor;
};

// A channel of error values with room for two; a report after it is closed
// is dropped.
using WaitChannel = base::BlockingQueue<base::Error>;

class VuvuQemuDriver : public driver::Driver, public std::enable_shared_from_this<VuvuQemuDriver> {
 public:
  explicit VuvuQemuDriver(DriverOptions options = {});
  ~VuvuQemuDriver() override;

  base::Error AdditionalSetupForSSH(const base::Context&) override { return {}; }
  base::Error ApplySnapshot(const base::Context& ctx, const std::string& tag) override;
  base::Result<std::map<std::string, std::string>> BootScripts(const base::Context&) override {
    return std::map<std::string, std::string>{};
  }
  base::Error ChangeDisplayPassword(const base::Context& ctx, const std::string& password) override;
  base::Result<std::shared_ptr<driver::ConfiguredDriver>> Configure(const base::Context& ctx,
                                                                    std::shared_ptr<driver::Instance> instance) override;
  base::Error Create(const base::Context&) override { return {}; }
  base::Error CreateDisk(const base::Context& ctx) override;
  base::Error CreateSnapshot(const base::Context& ctx, const std::string& tag) override;
  base::Error Delete(const base::Context&) override { return {}; }
  base::Error DeleteSnapshot(const base::Context& ctx, const std::string& tag) override;
  base::Result<std::string> DisplayConnection(const base::Context& ctx) override;
  bool ForwardGuestAgent(const base::Context&) override { return vsock_port_ == 0 && virtio_port_.empty(); }
  base::Result<driver::GuestAgentConnection> GuestAgentConn(const base::Context& ctx) override;
  driver::Info GetInfo(const base::Context& ctx) override;
  std::string InspectStatus(const base::Context&, driver::Instance&) override { return ""; }
  base::Result<std::string> ListSnapshots(const base::Context& ctx) override;
  base::Error RunGUI(const base::Context&) override { return {}; }
  base::Result<std::string> SSHAddress(const base::Context&) override { return std::string("127.0.0.1"); }
  base::Error Start(const base::Context& ctx, std::function<void(base::Error)> on_end) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error Validate(const base::Context& ctx) override;

  // Start's wait channel: QEMU's exit result and any network configuration
  // failure; closed once both are in.
  std::shared_ptr<WaitChannel> wait_channel() const { return wait_ch_; }
  base::Result<std::vector<uint8_t>> CaptureScreenshot(const std::string& format);
  base::Error SetMemoryTarget(const base::Context& ctx, uint64_t target);

  // Binds an instance without the configuration defaults (for callers that
  // have filled the configuration already).
  void Bind(std::shared_ptr<driver::Instance> instance);

 private:
  LaunchConfig BaseLaunch() const;
  bool QemuExited() const;
  base::Error ShutdownQEMU(const base::Context& ctx, std::chrono::nanoseconds limit);
  base::Error KillQEMU();
  base::Error KillVhosts();
  void RemoveVNCFiles();
  std::shared_ptr<UsernetClient> NetworkClient() const;
  bool Running() const;

  DriverOptions options_;
  std::shared_ptr<driver::Instance> instance_;
  int ssh_local_port_ = 0;
  int vsock_port_ = 0;
  std::string virtio_port_ = "io.deru-vo.guest_agent.0";
  std::unique_ptr<proc::Child> qemu_;
  std::vector<std::unique_ptr<proc::Child>> vhosts_;
  std::shared_ptr<WaitChannel> wait_ch_;
  mutable std::mutex mu_;
  bool exited_ = false;
  std::unique_ptr<InstanceQEMU> foreign_;  // the instance's QEMU that another process started
  std::shared_ptr<UsernetClient> usernet_client_;
  std::function<void()> usernet_stop_;
  std::vector<std::thread> tasks_;
  base::CancelFunc cancel_;
};

// Registers the driver under "qemu" with the driver registry.
void RegisterDriver();

// The argument templates: "{{ fd_connect "<path>" }}" and "{{ fd_dgram }}".
// Connections and the datagram end are appended to files; the argument gets
// the descriptor number QEMU will see (3 for the first file).
base::Result<std::string> ApplyTemplate(const std::string& arg, std::vector<int>& files, int dgram);

}  // namespace tolv::vm::drivers::qemu
