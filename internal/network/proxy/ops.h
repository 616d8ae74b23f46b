// The replaceable operations of the proxy core: one struct of functions set
// at start to the real operations and read without locks afterwards. The
// workbench reaches the core through them; tests replace single members
// (and put the old ones back), never subclass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/uplink.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// A temporary second core for probing a candidate store: its SOCKS5
// endpoint and the stop-and-remove function, run at most once by Close.
class PreflightProxy {
 public:
  PreflightProxy() = default;
  PreflightProxy(std::string endpoint, std::function<void()> cleanup);
  const std::string& Endpoint() const { return endpoint_; }
  // Stops the core and removes its folder; later calls do nothing.
  void Close();

 private:
  struct Once {
    std::once_flag flag;
    std::function<void()> f;
  };
  std::string endpoint_;
  std::shared_ptr<Once> cleanup_;
};

struct CoreOps {
  std::function<base::Error(const base::Context&, const std::string& config_dir, const Store&)>
      validate;
  std::function<base::Error(const base::Context&, const std::string& config_dir, const Store&)>
      start;
  std::function<base::Error(const std::string& config_dir)> stop;
  std::function<base::Result<std::string>()> core_path;
  std::function<bool(const base::Context&, const std::string& config_dir, const Store&)> running;
  std::function<base::Result<PreflightProxy>(const base::Context&, const std::string& config_dir,
                                             const Store&)>
      start_preflight;
  std::function<base::Result<std::string>(const base::Context&)> physical_interface;
  // The interfaces with their flags, and the "address/bits" texts of one.
  std::function<base::Result<std::vector<platform::NetLink>>()> interfaces;
  std::function<base::Result<std::vector<std::string>>(const platform::NetLink&)> addresses;
  // Stops a recorded preflight core when it is provably that core.
  std::function<base::Error(int pid, int64_t started, const std::string& boot_id,
                            const std::string& executable)>
      stop_preflight_process;
};

// The operations in force.
CoreOps& Ops();
// The real operations.
CoreOps RealOps();

}  // namespace tolv::network::proxy
