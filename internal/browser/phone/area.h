// The phone area: the paired phones with their room loops, keep-awake while
// any phone is paired, the pairing and device routes, and the phone's
// surfaces (surfaces.h).
//
// Lock order: the account lock (Core::hold_account), then the pairing lock
// (Area::mu_). The service's own lock is taken only inside Core members,
// which are never called with the pairing lock held across a call out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/task_group.h"
#include "internal/browser/phone/core.h"
#include "internal/browser/phone/favorites.h"
#include "internal/browser/phone/phone.h"
#include "internal/browser/phone/records.h"
#include "internal/browser/phone/surfaces.h"
#include "internal/foundation/web/http.h"

namespace tolv::browser::phone {

class Area : public Phone {
 public:
  explicit Area(Core core);
  ~Area() override;

  // Reads the paired-device file and attaches every phone; a version 2 or
  // legacy file is written back sealed.
  base::Error Restore() override;
  // Ends pairing, every room loop and keep-awake, waiting for them.
  void Stop() override;
  int Conversations() override { return 0; }
  void SetStatus(std::string_view text) override;
  // Whether at least one phone is paired.
  bool Paired() const;

  // The session context of the phone that sent r, for the phone paths
  // only; none for anything else.
  std::optional<base::Context> PairedPhoneRoom(const web::Request& r);

  // GET, POST and DELETE /api/mobile-pair, POST /api/mobile/device.
  void ServeStatus(web::ResponseWriter& w, web::Request& r);
  void ServePair(web::ResponseWriter& w, web::Request& r);
  void ServeRemove(web::ResponseWriter& w, web::Request& r);
  void ServeDevice(web::ResponseWriter& w, web::Request& r);
  // GET and POST /api/favorites and /api/mobile/browser/favorites.
  void ServeFavorites(web::ResponseWriter& w, web::Request& r);
  // GET and POST /api/mobile/browser/history: the phone's own browsing
  // history in the guest.
  void ServePhoneHistory(web::ResponseWriter& w, web::Request& r);
  // The phone surfaces: POST /api/mobile/{kind}/open, GET …/{id}/frame,
  // POST …/{id}/action and …/{id}/close.
  void ServeSurface(SurfaceKind kind, web::ResponseWriter& w, web::Request& r);
  // POST /api/mobile/desktop/{id}/upload: a photo into Claude Desktop's
  // focused input.
  void ServeDesktopUpload(web::ResponseWriter& w, web::Request& r);
  // The stable key of a phone for its guest browser profile: the SHA-256 of
  // its seed in hexadecimal; empty without a seed.
  static std::string Peer(const PhoneRecord& record);

  // The backoff of a room loop after a session of that length and result,
  // given the wait before it (1 s after a clean or long session, doubled
  // up to 30 s after quick failures).
  static std::chrono::seconds NextWait(std::chrono::seconds wait, bool failed,
                                       std::chrono::nanoseconds lasted);

  struct Slot;

 private:
  struct Views;
  Views ViewsLocked() const;
  base::Error SaveLocked(const std::vector<const PhoneRecord*>& records);
  void AttachLocked(PhoneRecord record);
  void StopSlotLocked(Slot& slot);
  std::shared_ptr<Slot> MatchLocked(const web::Request& r);
  void EnsurePowerLocked();
  void StopPowerLocked();
  void RoomLoop(std::shared_ptr<Slot> slot, base::Context ctx);
  base::Error PhoneRoom(const std::shared_ptr<Slot>& slot, const base::Context& ctx);
  void JoinRetired();
  void Log(std::string_view level, std::string_view message);
  // n bytes from the pairing's random source.
  base::Error Random(void* buf, size_t n) const;

  // The surfaces (surfaces.cpp, upload.cpp).
  struct GuestAnswer {
    int status = 0;
    std::string body;
    base::Error err;  // a transport or read failure
  };
  GuestAnswer SurfaceGuest(const base::Context& ctx, SurfaceKind kind, const std::string& token,
                           std::string_view op, const SurfaceInput& in);
  bool SurfaceNetwork(const base::Context& ctx);
  // Ends the session when it is still the slot's; called with its op held.
  void RetireSurface(const std::shared_ptr<SurfaceState>& state, SurfaceKind kind,
                     const std::shared_ptr<SurfaceSession>& session);
  void CleanupUploads(SurfaceSession& session);
  void CancelTransfer(const std::string& transfer);
  std::string PhoneFile() const;

  Core core_;
  FavoriteStore favorites_;
  mutable std::mutex mu_;  // the pairing lock
  std::vector<std::shared_ptr<Slot>> slots_;
  base::CancelFunc pending_;
  std::string status_;
  bool closed_ = false;
  std::shared_ptr<void> power_ctx_;  // the state of the current keep-awake context
  base::CancelFunc power_cancel_;
  std::thread power_thread_;
  bool power_active_ = false;
  std::string power_error_;
  // Tasks whose owner ended them, joined outside the lock.
  std::vector<std::thread> retired_;
  std::vector<std::thread> pairing_tasks_;
  // The one desktop slot of all phones.
  std::shared_ptr<SurfaceState> desktop_ = std::make_shared<SurfaceState>();
  // Retirements after a context end, the guest closes and the transfer
  // cancels, each on a task of its own.
  base::TaskGroup tasks_;
};

}  // namespace tolv::browser::phone
