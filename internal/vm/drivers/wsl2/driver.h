// The WSL2 driver: an instance runs as the WSL 2 distribution "vuvu-<name>".
// Every action on the distribution goes through the WSL program; the guest
// agent is reached over a Hyper-V socket to WSL's utility VM. On this host
// WSL, the registry and Hyper-V sockets are absent, so the operations fail
// with the platform layers' "not supported on this host" errors; tests run
// the same code against fakes of all three.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/hvsock.h"
#include "internal/vm/config/doradize/config.h"
#include "internal/vm/drivers/driver/driver.h"
#include "internal/vm/drivers/wsl2/hostquery.h"
#include "internal/vm/drivers/wsl2/status.h"

namespace tolv::vm::drivers::wsl2 {

// Fetches one image file into dest (decompressing), as the download cache
// does; the cache path of the copy.
using DownloadFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& dest, const config::doradize::File& file, bool decompress,
    const std::string& description, const std::string& expected_arch)>;

// What the driver reaches on the host; each member has this host's form by
// default.
struct Host {
  Wsl wsl;
  HostQueries queries;
  platform::HvSocketDialer* hvsock = &platform::HostHvSocketDialer();
  DownloadFunc download;  // empty: the download cache
  // The folder of the temporary boot script ($TMPDIR, else /tmp, when empty).
  std::string temp_dir;
};

// The errors of a started VM: the boot script's failure and the end of the
// keep-alive command. Room for both, so no task ever waits on it; reports
// after the start context has ended are dropped, and it is closed once both
// tasks are over.
using ErrorQueue = base::BlockingQueue<base::Error>;

// The Linux vsock template of Hyper-V socket services: the port in the
// first group of "%08x-facb-11e6-bd58-64006a7986d3".
std::string VSockServiceID(uint32_t port);

class VuvuWslDriver : public driver::Driver, public std::enable_shared_from_this<VuvuWslDriver> {
 public:
  // Chooses the guest agent's vsock port among those the host has not
  // registered; when that fails the failure is logged and the port is 0
  // (at debug level on a host without a registry, such as this one).
  explicit VuvuWslDriver(Host host = {});
  ~VuvuWslDriver() override;

  base::Error AdditionalSetupForSSH(const base::Context&) override { return {}; }
  base::Error ApplySnapshot(const base::Context&, const std::string&) override;
  base::Result<std::map<std::string, std::string>> BootScripts(const base::Context&) override;
  base::Error ChangeDisplayPassword(const base::Context&, const std::string&) override { return {}; }
  // Fills a missing vmType and mountType with "wsl2" and checks the
  // configuration; on a failure nothing else changes.
  base::Result<std::shared_ptr<driver::ConfiguredDriver>> Configure(const base::Context& ctx,
                                                                    std::shared_ptr<driver::Instance> instance) override;
  base::Error Create(const base::Context&) override { return {}; }
  base::Error CreateDisk(const base::Context&) override { return {}; }
  base::Error CreateSnapshot(const base::Context&, const std::string&) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Error DeleteSnapshot(const base::Context&, const std::string&) override;
  base::Result<std::string> DisplayConnection(const base::Context&) override { return std::string(); }
  bool ForwardGuestAgent(const base::Context&) override { return vsock_port_ == 0 && virtio_port_.empty(); }
  // A stream to the guest agent on the vsock port of the VM that runs the
  // distribution, kind "vsock".
  base::Result<driver::GuestAgentConnection> GuestAgentConn(const base::Context& ctx) override;
  driver::Info GetInfo(const base::Context& ctx) override;
  std::string InspectStatus(const base::Context& ctx, driver::Instance& instance) override;
  base::Result<std::string> ListSnapshots(const base::Context&) override;
  base::Error RunGUI(const base::Context&) override;
  base::Result<std::string> SSHAddress(const base::Context&) override { return std::string("127.0.0.1"); }
  // Imports the distribution when WSL does not list it (downloading the root
  // filesystem first when basedisk is missing), boots it, runs the start-up
  // data's boot script and keeps the distribution up while ctx lasts. Both
  // background tasks end with ctx; on_end is called once, with the first
  // error they report while ctx lasts, or with none when they are over.
  base::Error Start(const base::Context& ctx, std::function<void(base::Error)> on_end) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error Validate(const base::Context& ctx) override;

  // The error queue of the last Start.
  std::shared_ptr<ErrorQueue> error_queue() const { return errors_; }
  uint32_t vsock_port() const { return vsock_port_; }
  std::shared_ptr<driver::Instance> instance() const { return instance_; }

  // Downloads the root filesystem to basedisk unless it is there.
  base::Error EnsureFs(const base::Context& ctx);

 private:
  base::Error Provision(const base::Context& ctx, const std::function<void(base::Error)>& report,
                        const std::function<void()>& done);
  void KeepAlive(const base::Context& ctx, const std::function<void(base::Error)>& report,
                 const std::function<void()>& done);

  Host host_;
  std::shared_ptr<driver::Instance> instance_;
  int64_t ssh_local_port_ = 0;
  uint32_t vsock_port_ = 0;
  std::string virtio_port_;
  std::shared_ptr<ErrorQueue> errors_;
  base::CancelFunc cancel_;
  std::vector<std::thread> tasks_;
};

// A new, unconfigured driver on this host.
std::shared_ptr<VuvuWslDriver> New();

// Registers the driver under "wsl2" with the driver registry.
void RegisterDriver();

}  // namespace tolv::vm::drivers::wsl2
