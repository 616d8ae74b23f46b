// One live connection to a workbench service: what the remote host manager
// holds and lends out. Borrowers use a session for one request or stream and
// never close it; its owner closes it once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/foundation/web/client.h"

namespace tolv::hosts::remote {

// Which connection a session belongs to: the manager's connection id, the
// saved profile's id and the remote service's instance id.
struct ConnectionRef {
  std::string id;
  std::string host_id;
  std::string instance_id;

  friend bool operator==(const ConnectionRef&, const ConnectionRef&) = default;
};

constexpr auto JsonFields(const ConnectionRef*) {
  return json::Fields(json::Field("connection_id", &ConnectionRef::id),
                      json::Field("host_id", &ConnectionRef::host_id),
                      json::Field("instance_id", &ConnectionRef::instance_id));
}

class Session {
 public:
  // ctx ends when the session closes (close_action cancels it); close_action
  // runs at most once.
  Session(base::Context ctx, PublicManifest manifest, std::string origin,
          std::function<base::Error()> close_action);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session();

  // Runs the close action the first time; later calls return nothing more.
  base::Error Close();

  const base::Context& context() const { return ctx_; }
  const PublicManifest& manifest() const { return manifest_; }
  // The remote service's origin exactly as its manifest gave it.
  const std::string& origin() const { return origin_; }

  // Filled by the manager when it takes the session.
  ConnectionRef ref;

  // The session transport: every request goes to origin() only, with the
  // session's cookies; callers that send a request themselves (upgrades,
  // streams) use it directly. Set by whoever opens the session.
  std::shared_ptr<web::RoundTripper> transport;
  // A client over transport that refuses every redirect.
  std::shared_ptr<web::Client> client;

 private:
  base::Context ctx_;
  PublicManifest manifest_;
  std::string origin_;
  std::mutex close_mu_;  // guards close_action_
  std::function<base::Error()> close_action_;
};

}  // namespace tolv::hosts::remote
