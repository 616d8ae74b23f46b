// The remote approval channel, client end: keeps one channel open to a
// remote workbench for a remote session, checks every question that comes,
// shows it in the trusted web window or else as a native dialog, and sends
// the answer back. It refuses only what it may not show.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/tools/approvals/decision.h"
#include "internal/tools/approvals/remote_hub.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/web/conn.h"

namespace tolv::tools::approvals {

// The reply to the upgrade request: its status, its Upgrade header and, for
// a 101, the upgraded connection.
struct ChannelReply {
  int status = 0;
  std::string upgrade;
  std::unique_ptr<web::Conn> conn;
};

// What the client needs of the remote session: sending the upgrade request
// (POST <origin>/api/host-tools/approvals/channel with Connection: Upgrade
// and Upgrade: tolv-approval-v1) through its transport, and the session's
// own context.
struct RemoteChannelSession {
  std::function<base::Result<ChannelReply>(const base::Context& ctx)> open;
  base::Context context;
};

using NativePrompt = std::function<Answer(const base::Context&, const std::string& title, const std::string& message)>;
using WebPrompt = std::function<Answer(const base::Context&, const WebRequest&)>;

// Nothing when the question may be shown; otherwise the checker's text.
base::Error ValidateRemoteApprovalPrompt(const RemotePrompt& p);
// The native dialog's title and message.
std::pair<std::string, std::string> FormatRemoteApprovalDialog(const std::string& host_name, const RemotePrompt& p);
// The question for the web window (target "remote").
WebRequest RemoteApprovalUIRequest(const std::string& host_name, const RemotePrompt& p);

// Opens one channel and serves it until it ends; no error for a clean end.
base::Error ServeRemoteApprovalOnce(const base::Context& ctx, const RemoteChannelSession& session,
                                    const std::string& host_name, const NativePrompt& native, const WebPrompt& web);

// The waits between channels: 0.5 s doubling to 8 s; replaceable in tests.
using PauseFunc = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds pause)>;
// Keeps a channel open until ctx or the session's context ends; a channel
// that ends with an error is logged "remote approval channel ended: ...".
// No native prompt means the desktop's AskScope.
void RunRemoteApprovalClientWithUI(const base::Context& ctx, const RemoteChannelSession& session,
                                   const std::string& host_name, NativePrompt native, WebPrompt web,
                                   const PauseFunc& pause = nullptr,
                                   const std::function<void(const std::string&)>& log = nullptr);

}  // namespace tolv::tools::approvals
