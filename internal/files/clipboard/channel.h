// The shared clipboard channel: one WebSocket per shown desktop between the
// page and the clipboard bridge, a program the service starts in the guest
// over SSH for the life of the channel. File bytes never travel on the
// channel: a guest file selection reaches the page as a selection id.
//
// No clipboard content is logged: texts, pictures and paths stay out of
// every log line and error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/files/clipboard/selections.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::files::clipboard {

// The largest page message and the largest bridge line.
inline constexpr int64_t kChannelReadLimit = 31457280;
// The first size of the bridge line buffer.
inline constexpr size_t kLineBuffer = 65536;
// How long a holder of the slot may take to let it go.
inline constexpr auto kSlotWait = std::chrono::seconds(4);
// The guard of one write to the bridge.
inline constexpr auto kBridgeWriteGuard = std::chrono::seconds(8);
// The limit of one message to the page.
inline constexpr auto kPageWriteLimit = std::chrono::seconds(15);
// How long the bridge may take to exit once its input closed.
inline constexpr auto kBridgeExitWait = std::chrono::seconds(2);
// The bridge's own role name: the source of the copies it makes itself.
inline constexpr std::string_view kBridgeRole = "tolv";

// The clipboard slot: which channel holds the service's one channel, and
// the latest bridge session. Fields of the service record, guarded by the
// service lock (Core::mu).
struct Slot {
  std::function<void()> cancel;        // the holder's cancel; empty while free
  std::shared_ptr<base::Signal> done;  // fired once the holder has let go
  std::string desktop;                 // the holder's desktop id; empty: the default desktops
  std::string guest_session;           // outlives channels
};

// What the channel needs of the service.
struct Core {
  std::mutex* mu = nullptr;  // the service lock
  Slot* slot = nullptr;      // guarded by *mu
  std::function<bool()> ready_locked;
  std::function<bool()> closing_locked;
  // The bridge program as the clipboard agent's text, and its adaptation to
  // the guest profile (an error when the profile does not load).
  std::function<std::string_view()> bridge_program;
  std::function<base::Result<std::string>(std::string_view script)> linux_template;
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  std::string origin;  // the service origin
  // For the file archives: whether the environment runs, and the user's
  // choice to let files that cannot be cleaned pass unchanged (under *mu).
  std::function<bool(const base::Context& ctx)> vm_running;
  std::function<bool()> allow_unclean_locked;
};

// The reply trailer of a file download: "ok" or "failed".
inline constexpr std::string_view kClipboardStatusTrailer = "X-Tolv-Clipboard-Status";
// The largest file archive an upload may send.
inline constexpr int64_t kArchiveUploadLimit = 215'822'106'624;
// The most an import may print.
inline constexpr size_t kImportReplyLimit = 65'536;
// How long one archive request may take.
inline constexpr auto kArchiveLimit = std::chrono::minutes(30);

// The one-line loader that runs the compressed bridge program.
std::string_view BridgeLoader();
// "exec sudo -n /usr/bin/python3 -c <loader> <zlib + base64 of program>".
base::Result<std::string> CompressedClipboardCommand(std::string_view program);
// Whether id is a desktop instance id: 24 lower-case hex digits.
bool ValidDesktopID(std::string_view id);

// A bridge command ready to start.
struct BridgeCommand {
  proc::Command cmd;
  std::string role;   // always kBridgeRole
  std::string input;  // export: the paths as one JSON array for its input
};

// The channel context of a slot holder.
struct SlotHold {
  base::Context ctx;
  std::function<void()> cancel;
  std::function<void()> release;
};

class Channels {
 public:
  explicit Channels(Core core);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The body of every clipboard route: GET /api/clipboard with an empty
  // desktop id, a desktop's clipboard action with its instance id.
  void Serve(web::ResponseWriter& w, web::Request& r, const std::string& desktop_id);

  // Takes the slot for desktop_id; fails when the service is not ready,
  // the same desktop holds it, or another holder did not let go in time.
  base::Result<SlotHold> AcquireSlot(const base::Context& ctx, const std::string& desktop_id);

  // The bridge in one mode ("stream", "import" or "export").
  base::Result<BridgeCommand> ClipboardCommand(const base::Context& ctx, std::string_view mode,
                                               std::string desktop_id, std::string session,
                                               const std::vector<std::string>& paths,
                                               const std::string& user);

  // POST /api/clipboard/files (an archive into the guest, answered with
  // its selection id), GET /api/clipboard/files/{id} (the selection's
  // files as a tar stream with the status trailer) and DELETE
  // /api/clipboard/files/{id} (the selection retired).
  void ServeFiles(web::ResponseWriter& w, web::Request& r);

  Selections& selections() { return selections_; }

 private:
  void Download(web::ResponseWriter& w, const base::Context& ctx, const std::string& id);
  void Upload(web::ResponseWriter& w, web::Request& r, const base::Context& ctx);

  struct Channel;
  void ReadBridge(const std::shared_ptr<Channel>& ch);

  Core core_;
  Selections selections_;
};

}  // namespace tolv::files::clipboard
