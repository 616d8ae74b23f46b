// Small helpers the proxy package's tests share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/netip/netip.h"
#include "internal/network/proxy/service.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy::test_util {

// An address or JSON value written as text in a test; the text is known good.
inline netip::IPAddr IP(const char* s) { return *netip::ParseIP(s, false); }
inline json::Value J(std::string_view text) { return json::Value::parse(text); }

// A SOCKS5 node of a source, named "node-" and the first four characters of
// its id unless a name is given.
inline Node SocksNode(std::string id, std::string server, int port, std::string name = "") {
  Node n;
  n.id = std::move(id);
  n.name = name.empty() ? "node-" + n.id.substr(0, 4) : std::move(name);
  n.type = "socks5";
  n.config = json::Value{{"name", n.id}, {"type", "socks5"}, {"server", server}, {"port", port}};
  return n;
}

// A store as an apply leaves it: its own password and revision, a fixed
// port, one pasted source with one SOCKS5 node, selected when asked.
inline Store OneNodeStore(bool selected = true) {
  Store s = DefaultStore();
  s.auth = Token();
  s.revision = Token();
  s.auto_port = false;
  Source src;
  src.id = "paste";
  src.name = "p";
  src.nodes = {SocksNode("aaaaaaaaaaaaaaaaaaaaaaaa", "192.0.2.10", 1080, "a")};
  s.sources = {src};
  if (selected) s.selected = src.nodes[0].id;
  return s;
}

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

}  // namespace tolv::network::proxy::test_util
