// The native-action queue: a coding agent asks the open desktop window for
// an action that only the desktop shell's native bridge can carry out. The
// agent (holding the trusted desktop view) submits a request for a
// connection and polls its item; the workbench page in the window claims the
// requests of its own connection with a window proof, has the shell carry
// them out and posts the result.
//
// One queue per service, in memory only. Expiry is lazy: an item changes
// state only when a submission, a claim scan, a read or an answer touches
// it, at the time the queue's clock gives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::agents::agentroutes {

using TimePoint = std::chrono::system_clock::time_point;

// What the queue asks of the service.
struct NativeEnv {
  // Whether the request carries the trusted desktop view.
  std::function<bool(const web::Request&)> trusted_view;
  // Consumes a one-time launch ticket; false when it is unknown or expired.
  std::function<bool(const std::string& ticket)> redeem_ticket;
  // The connection id of the service's current client context ("local"
  // while no remote host is selected).
  std::function<std::string()> current_connection;
  // The connection a request names (header, else query, else empty).
  std::function<std::string(const web::Request&)> request_connection;
  // The service's lifetime; a waiting claim ends with it. Empty: never ends.
  std::function<base::Context()> lifetime;
  // The queue's clock; empty: the system clock.
  std::function<TimePoint()> now;
};

// Limits.
inline constexpr size_t kMaxNativeItems = 32;
inline constexpr size_t kMaxWindowProofs = 64;
inline constexpr auto kWindowProofLife = std::chrono::hours(12);
inline constexpr auto kUnclaimedLife = std::chrono::seconds(120);
inline constexpr auto kClaimedLife = std::chrono::seconds(600);
inline constexpr auto kItemRetention = std::chrono::seconds(1800);
inline constexpr int kMaxClaimWaitSeconds = 25;
inline constexpr int64_t kMaxSubmitBytes = 12582912;
inline constexpr int64_t kMaxAnswerBytes = 31457280;

// The header that carries a window proof.
inline constexpr std::string_view kWindowHeader = "X-Tolv-Agent-Window";

class NativeQueue {
 public:
  explicit NativeQueue(NativeEnv env);
  NativeQueue(const NativeQueue&) = delete;
  NativeQueue& operator=(const NativeQueue&) = delete;

  // POST /api/agent/native
  void Submit(web::ResponseWriter& w, web::Request& r);
  // GET /api/agent/native?consumer=window[&wait=N]
  void Claim(web::ResponseWriter& w, web::Request& r);
  // POST /api/agent/native/window
  void RegisterWindow(web::ResponseWriter& w, web::Request& r);
  // GET /api/agent/native/{id}
  void Read(web::ResponseWriter& w, web::Request& r);
  // POST /api/agent/native/{id}/complete
  void Complete(web::ResponseWriter& w, web::Request& r);

 private:
  struct Item {
    std::string id;
    std::string connection_id;
    json::Raw request;
    std::string status;
    json::Raw result;
    std::string error;
    TimePoint created;
    TimePoint claimed;
  };
  friend constexpr auto JsonFields(const Item*);

  TimePoint Now() const;
  void ExpireLocked(Item& item, TimePoint now);
  bool ProofLiveLocked(const web::Request& r, TimePoint now) const;
  Item* FindLocked(const std::string& id);
  static void Reply(web::ResponseWriter& w, const Item& item, int status = 200);

  NativeEnv env_;
  // Guards everything below. Never held while a body is read or a reply
  // is written.
  std::mutex mu_;
  std::vector<Item> items_;  // oldest first: the claim order
  std::map<std::string, TimePoint> windows_;  // proof -> expiry
  // The broadcast wake-up of waiting claimers: a context that the next
  // submission cancels. Made by the first claimer that has to wait.
  std::shared_ptr<std::pair<base::Context, base::CancelFunc>> notify_;
};

}  // namespace tolv::agents::agentroutes
