// The phone request gate and the loopback bridge: a phone request passes a
// fixed allow-list and the size rules, then goes as a fresh HTTP request to
// the service's own loopback listener with the session cookie of a launch
// ticket, so it meets the same guard, account lock and routes as any other
// request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::browser::phonerelay {

inline constexpr size_t kPhoneBodyLimit = 73728;
inline constexpr size_t kPhoneReplyLimit = 4194304;
inline constexpr std::string_view kPhoneRoomHeader = "X-Tolv-Phone-Room";

// Whether the phone may call method on target (a path with an optional
// query, as the request carried it).
bool Allowed(std::string_view method, std::string_view target);

// The outcome of one forwarded operation.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Forwards one operation through rt to origin: "mobile operation refused"
// for a target the allow-list refuses, a body over 72 KiB or a GET with a
// body; at most 40 s within ctx; no redirect followed, no header of the
// phone passed on, and only the reply's status, body and JSON-or-text type
// come back.
base::Result<Reply> Forward(const base::Context& ctx, web::RoundTripper& rt,
                            std::string_view origin, std::string_view method,
                            std::string_view target, bool add_origin, std::string_view body);

using ForwardFunc =
    std::function<base::Result<Reply>(const base::Context& ctx, std::string_view method,
                                      std::string_view target, std::string_view body)>;

// The phone request gate: the handler that ServeHost puts behind its
// authority check.
web::HandlerFunc Operations(ForwardFunc forward);

// The loopback client of one phone session.
class Workbench {
 public:
  ~Workbench();
  // Sets the room proof sent in X-Tolv-Phone-Room with /api/mobile/
  // requests; set before serving starts.
  void SetPhoneRoom(std::string proof);
  // Drops idle connections.
  void Close();
  // The forwarding function bound to this client.
  ForwardFunc Handler();
  const std::string& origin() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Workbench>> OpenWorkbench(const base::Context&,
                                                                std::string_view, std::string_view);
  explicit Workbench(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Exchanges a fresh launch ticket for the service's session cookie at
// origin (http, a loopback host and an explicit port).
base::Result<std::unique_ptr<Workbench>> OpenWorkbench(const base::Context& ctx,
                                                       std::string_view origin,
                                                       std::string_view ticket);

}  // namespace tolv::browser::phonerelay
