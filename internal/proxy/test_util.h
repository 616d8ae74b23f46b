// Small helpers the proxy package's tests share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/codec.h"
#include "internal/netip/netip.h"
#include "internal/proxy/service.h"

namespace tolv::proxy::test_util {

// An address or JSON value written as text in a test; the text is known good.
inline netip::IPAddr IP(const char* s) { return *netip::ParseIP(s, false); }
inline json::Value J(std::string_view text) { return json::Value::parse(text); }

// The service around the proxy settings in a test: a configuration folder,
// an environment that runs while vm_running is set, and records of the gate
// closes, the submitted jobs and the interface watch's fields.
class FakeService : public Service {
 public:
  explicit FakeService(std::string dir) : dir_(std::move(dir)) {}
  std::string ConfigDir() override { return dir_; }
  std::string ConfigPath() override { return dir_ + "/config.json"; }
  bool VMRunning() override { return vm_running; }
  base::Error RevokeNetworkNow(std::string_view reason) override {
    closes.emplace_back(reason);
    return {};
  }
  base::Error SubmitJob(std::string_view kind, std::function<base::Error()>) override {
    jobs.emplace_back(kind);
    return {};
  }
  jobs::Job JobSnapshot() override {
    jobs::Job j;
    j.id = last_job;
    j.running = job_running;
    return j;
  }
  void UpdateProxyLoss(const std::function<void(ProxyLoss&)>& f) override { f(loss); }

  bool vm_running = false;
  bool job_running = false;
  std::string last_job;
  std::vector<std::string> closes, jobs;
  ProxyLoss loss;

 private:
  std::string dir_;
};

}  // namespace tolv::proxy::test_util
