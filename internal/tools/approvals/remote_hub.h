// The remote approval channel, remote end: a client on the user's computer
// upgrades one HTTP connection to "tolv-approval-v1"; this workbench then
// sends its approval questions over it as JSON lines ("ask", "cancel",
// "ping") and reads the answers ("answer"). The hub holds the one active
// connection; a newer one replaces it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/tools/approvals/decision.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/line_reader.h"

namespace tolv::tools::approvals {

inline constexpr const char* kApprovalProtocol = "tolv-approval-v1";
inline constexpr size_t kMaxFrame = 65536;

// One frame: type, then id, prompt, timeout_sec, scope, answered (empty ones left out).
struct ApprovalFrame {
  std::string type;
  std::string id;
  std::optional<RemotePrompt> prompt;
  int64_t timeout_sec = 0;
  std::string scope;
  bool answered = false;
};

json::Value RemotePromptJSON(const RemotePrompt& p);
RemotePrompt RemotePromptFrom(const json::Value& v);
// The frame's JSON line (with its line feed); "approval frame too large"
// past 65536 bytes.
base::Result<std::string> EncodeFrame(const ApprovalFrame& f);
base::Result<ApprovalFrame> DecodeFrame(std::string_view line);
// The seconds an "ask" announces: whole seconds to the deadline when 1..119, else 120.
int64_t AskTimeoutSeconds(const base::Context& ctx);

// Reads the frames of a channel, one JSON line each into a buffer of 4 KiB
// growing to 64 KiB: a line that does not fit, a line that does not decode
// or a read error is an error; the end of the stream is nothing.
class FrameReader {
 public:
  explicit FrameReader(web::Conn& conn);
  base::Result<std::optional<ApprovalFrame>> Next();

 private:
  web::LineReader lines_;
};

class RemoteApprovalHub;

// One upgraded connection.
class RemoteApprovalConn : public std::enable_shared_from_this<RemoteApprovalConn> {
 public:
  explicit RemoteApprovalConn(std::unique_ptr<web::Conn> stream) : stream_(std::move(stream)) {}
  ~RemoteApprovalConn();

  base::Error Send(const ApprovalFrame& f);
  // Makes this the hub's connection and writes the upgrade reply before any
  // frame can go out, so that a client that has read the reply is sure to
  // get every question asked from then on.
  base::Error AttachAndReply(RemoteApprovalHub& hub, std::string_view reply);
  Answer Ask(const base::Context& ctx, const RemotePrompt& prompt);
  // Reads answers until the stream ends, a line does not decode or is over 64 KiB.
  void ReadLoop();
  // Sends a ping every interval until the connection closes or lifetime ends.
  void StartPing(base::Context lifetime, std::chrono::nanoseconds interval = std::chrono::seconds(20));
  void Close();
  bool closed() const;

 private:
  struct Slot {
    std::optional<Answer> reply;
    bool closed = false;
  };
  std::unique_ptr<web::Conn> stream_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  std::once_flag close_once_;
  std::thread ping_;
};

class RemoteApprovalHub {
 public:
  void Attach(std::shared_ptr<RemoteApprovalConn> c);
  void Detach(const std::shared_ptr<RemoteApprovalConn>& c);
  Answer Ask(const base::Context& ctx, const RemotePrompt& prompt);
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<RemoteApprovalConn> active_;
};

// POST /api/host-tools/approvals/channel: 403 "需要远程桌面客户端身份"
// without the remote-desktop proof, 426 "需要升级到审批通道" without the
// upgrade, else the exact 101 reply and the channel until it ends.
web::HandlerFunc RemoteApprovalChannelHandler(std::shared_ptr<RemoteApprovalHub> hub,
                                              std::function<bool(const web::Request&)> remote_desktop,
                                              base::Context lifetime);

}  // namespace tolv::tools::approvals
