// The proxy change jobs: the body of every change the proxy API starts
// (kind "proxy") and of the automatic subscription refresh (kind
// "proxy-update"), with the two-phase refresh that lets a route go only
// after the user confirmed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/input.h"
#include "internal/network/proxy/local_config.h"
#include "internal/network/proxy/service.h"
#include "internal/foundation/web/client.h"

namespace tolv::network::proxy {

// The first phase of a refresh that would remove the current route.
struct PendingProxyRefresh {
  std::string job_id;
  std::string source_id;
  std::string source_url;
  std::string revision;
  std::string updated;
  std::string data;
  std::string usage;
};

// The discovery of local proxy-client configurations, keyed by the
// service's controller token; the import side sets it. Empty: nothing is
// found.
using DiscoverFunc = std::function<base::Result<std::vector<LocalConfig>>(const std::string& key)>;
DiscoverFunc& LocalDiscover();

// The proxy settings' own state: touched only by proxy jobs.
class ProxyChanges {
 public:
  // The client of subscription downloads (host_download: the host's own
  // network). The wiring sets it; empty: no download is possible.
  using ClientFactory =
      std::function<base::Result<std::shared_ptr<web::Client>>(Service&, bool host_download)>;

  explicit ProxyChanges(Service& service) : s_(service) {}
  void SetClientFactory(ClientFactory f) { client_factory_ = std::move(f); }
  // The key Discover takes.
  void SetDiscoveryKey(std::string key) { discovery_key_ = std::move(key); }

  // The body of a change job. pause_version: present for request changes.
  base::Error ChangeProxy(std::string_view action, std::optional<uint64_t> pause_version,
                          Input in, const std::string& job_id);
  // One tick of the automatic refresh: submits "proxy-update" for the first
  // due subscription, reading the store through the service's cached
  // reader. now: the present.
  void RefreshProxySubscriptions(StoreReader& reader, std::chrono::system_clock::time_point now);
  // Records a source failure in the store on disk.
  void ProxySourceFailure(const std::string& source_id, const base::Error& err);

  const std::optional<PendingProxyRefresh>& Pending() const { return pending_; }

 private:
  base::Error Finish(Store& store, const guest::environment::Config& before, bool local_route,
                     std::optional<uint64_t> pause_version, int pruned);

  Service& s_;
  ClientFactory client_factory_;
  std::string discovery_key_;
  std::optional<PendingProxyRefresh> pending_;
};

// A change's failure as its job shows it: the change's own text (a user
// failure already, or a cancellation, stays as it is).
base::Error JobFailure(const base::Error& err);

// The local configuration the import-local action imports: its source id,
// name, URL and material in an input; the failure texts of the lookup.
base::Result<Input> LocalProxyConfig(const std::string& key, const std::string& id);

}  // namespace tolv::network::proxy
