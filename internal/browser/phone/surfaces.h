// The phone surfaces: a guest browser page per phone and the one Claude
// Desktop view, each a slot holding at most one session, and the photo
// uploads of a desktop session.
//
// Lock order: the pairing lock is released before a slot's op is taken; op
// is held across guest calls; nothing takes the pairing lock under op.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/json/codec.h"

namespace tolv::browser::phone {

enum class SurfaceKind { kBrowser, kDesktop };

// "browser" or "desktop".
std::string_view SurfaceWord(SurfaceKind kind);
// "远程浏览器" or "Claude Desktop".
std::string_view SurfaceName(SurfaceKind kind);

// The body of open, action and close from the phone, and what the guest
// receives for every step; every key is left out when empty.
struct SurfaceInput {
  std::string after;
  bool return_frame = false;
  std::string id;
  std::string profile;
  int64_t width = 0;
  int64_t height = 0;
  double pixel_ratio = 0;
  std::string quality;
  std::string url;
  std::string type;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> dx;
  std::optional<double> dy;
  std::string document;
  std::string focus;
  std::string text;
  std::string key;
};
constexpr auto JsonFields(const SurfaceInput*) {
  using I = SurfaceInput;
  constexpr unsigned O = json::OmitEmpty;
  return json::Fields(
      json::Field("after", &I::after, O), json::Field("return_frame", &I::return_frame, O),
      json::Field("id", &I::id, O), json::Field("profile", &I::profile, O),
      json::Field("width", &I::width, O), json::Field("height", &I::height, O),
      json::Field("pixel_ratio", &I::pixel_ratio, O), json::Field("quality", &I::quality, O),
      json::Field("url", &I::url, O), json::Field("type", &I::type, O), json::Field("x", &I::x, O),
      json::Field("y", &I::y, O), json::Field("dx", &I::dx, O), json::Field("dy", &I::dy, O),
      json::Field("document", &I::document, O), json::Field("focus", &I::focus, O),
      json::Field("text", &I::text, O), json::Field("key", &I::key, O));
}

// Whether the input is valid for this kind and operation ("open", "frame",
// "action" or "close").
bool ValidSurfaceInput(const SurfaceInput& in, SurfaceKind kind, std::string_view op);

// A canonical lower-case version-4 UUID: the session ids the phone picks.
bool IsMobileID(std::string_view id);

// One photo upload in progress: its temporary file and the file service's
// transfer.
struct DesktopUpload {
  std::string id;
  std::string transfer;
  std::string temp_path;
  int fd = -1;
  int64_t expected = 0;
  int64_t written = 0;
  // Closes the file and removes it; calls after the first do nothing.
  void CloseAndRemove();
  ~DesktopUpload() { CloseAndRemove(); }
};

// One live surface, owned by its slot.
struct SurfaceSession {
  std::function<void()> release_display;
  std::string id;
  std::string token;
  base::Context ctx;
  base::CancelFunc cancel;
  std::function<bool()> stop_epoch;
  std::function<bool()> stop_watch;
  std::string start_job;
  std::optional<SurfaceInput> open_input;
  // The start-up grace of a desktop surface; none once a frame came.
  std::optional<std::chrono::steady_clock::time_point> ready_until;
  std::map<std::string, std::unique_ptr<DesktopUpload>> uploads;
  ~SurfaceSession();
};

// A surface slot: op serialises its requests.
struct SurfaceState {
  std::mutex op;
  std::shared_ptr<SurfaceSession> session;
  // Set once the guest has heard the close of the last retired session: a
  // new open waits for it, or a late close of a re-used id would end the
  // session just opened.
  std::shared_ptr<base::Signal> closed;
};

}  // namespace tolv::browser::phone
