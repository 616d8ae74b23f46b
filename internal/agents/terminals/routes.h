// The terminal routes: GET /api/terminals (the summaries in creation
// order), POST /api/terminals (creation), DELETE /api/terminals/{id} and
// GET /api/terminals/{id}/stream (the WebSocket of one terminal) and
// POST /api/terminals/{id}/login-link (a login terminal's sign-in link).
//
// Stream protocol. Service to page: binary messages are output bytes in
// order, each ending on a character boundary and at most 64 KiB, the replay
// of the history first; a text message {"type":"exit","code":N} follows the
// last output, then the close 1000 "terminal closed". A viewer that falls 64
// messages behind is closed with 1013 "terminal viewer fell behind" (or at
// once when its connection takes nothing). Page to service: binary messages
// are input bytes, written in order; a text message
// {"type":"resize","cols":C,"rows":R} (1 to 1000 each) sets the window
// size; any other text message closes the stream with 1003 "unsupported
// terminal message".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/session.h"

namespace tolv::web {
class ResponseWriter;
struct Request;
class WebSocket;
}  // namespace tolv::web

namespace tolv::agents::terminals {

// The refusal of a request whose sender may not act while the workbench
// is locked: "Tolv 已锁定，请重新解锁后操作", answered 423. Recognised by
// identity (base::Is), wherever it is wrapped.
const base::Error& ErrLocked();

// The body of POST /api/terminals.
struct TerminalRequest {
  bool background_login = false;
  std::string login_proxy_node;
  std::string workspace;
  std::string kind;
  std::string claude_account_id;
  // A Claude terminal's conversation may be handed over by itself (true:
  // "allow", false: "wait"); absent: the accounts' scheduling policy.
  std::optional<bool> auto_handoff;
};
constexpr auto JsonFields(const TerminalRequest*) {
  using R = TerminalRequest;
  return json::Fields(json::Field("background_login", &R::background_login),
                      json::Field("login_proxy_node", &R::login_proxy_node),
                      json::Field("workspace", &R::workspace), json::Field("kind", &R::kind),
                      json::Field("claude_account_id", &R::claude_account_id),
                      json::Field("auto_handoff", &R::auto_handoff));
}

// The account a Claude terminal runs with; all empty: the guest's default
// login.
struct Selection {
  std::string id;
  std::string guest_id;  // the login profile id
  std::string subject;
  std::string source;    // the account's source ("" without one)
  bool has_node = false;  // the account (or draft) has its own network node
};

// What the routes need of the service. Every member must be set, except
// route_account_command and set_login_draft_node, whose absent forms are
// given beside them.
struct Core {
  std::string origin;  // the service origin
  // The request carries the current account epoch with the account open.
  std::function<bool(const web::Request&)> authorized;
  // The environment is ready.
  std::function<bool()> ready;
  // The workbench's workspace and the project folders of this service.
  std::function<std::vector<std::string>()> workspaces;
  // The guest path of a host folder.
  std::function<std::string(const std::string&)> guest_path;
  // A word quoted for the guest's shell.
  std::function<std::string(std::string_view)> quote;
  std::function<std::string(const std::string&)> wrap_as_work_user;
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  // The Claude terminal command of the preferences.
  std::function<std::string()> claude_command;
  // Account selection: the named account ("" for automatic), the login flag
  // and the project; the error's text is the 409 reply.
  std::function<base::Result<Selection>(const std::string& account_id, bool login,
                                         const std::string& project)>
      select;
  std::function<void(const std::string& account_id, const std::string& project)> note_selection;
  // The end of a login terminal: confirms its login and gives the panel's
  // login notice for the account ("" for none). It runs on a thread of its
  // own, inside an activity begun for it (begin_activity) before that
  // thread starts.
  std::function<std::string(const std::string& account_id)> confirm_login;
  // Begins work that the service's close waits for: the function that ends
  // it (called exactly once), or the refusal once the service is closing
  // (the work is then not done).
  std::function<base::Result<std::function<void()>>()> begin_activity;
  // Wakes the notification hub once a terminal was added.
  std::function<void()> wake;
  // A shell terminal started (the shell login watch may start).
  std::function<void()> shell_started;
  // The service's lifetime context: terminals live on it.
  std::function<base::Context()> lifetime;
  // The line of a terminal for an account bound to its own node, wrapped to
  // run inside that node's network (its failure is the 409 text). Absent:
  // such a terminal is refused with the account-network failure.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& account_id,
                                          const std::string& line)>
      route_account_command;
  // Sets the node of the login draft a login terminal for a new account is
  // for (empty: clears it); its failure is the 409 text. Absent: a login terminal that
  // names a node is refused with the account-network failure.
  std::function<base::Error(const std::string& login_id, const std::string& node)>
      set_login_draft_node;
  // A "claude" terminal whose request passed the checks before any account
  // is chosen may start a conversation of its own: the id of the
  // conversation terminal it opened, its failure (ErrLocked, answered 423;
  // any other, 409), or nullopt when the request starts none (a plain
  // terminal then opens). Absent: none does.
  std::function<std::optional<base::Result<std::string>>(const base::Context& ctx,
                                                         const TerminalRequest& in)>
      open_conversation;
  // Opens a login terminal's sign-in link in the guest's browser, for the
  // login profile, the account's own network route (the account id of a
  // terminal that runs inside its node's network) and the account (any may
  // be ""): the failure's text is shown beside the link. Absent: the link
  // is only answered.
  std::function<base::Error(const base::Context& ctx, const std::string& link,
                            const std::string& login_id, const std::string& route,
                            const std::string& account_id)>
      open_login_link;
  // The host command line: waits for the operation lock (the caller ends
  // the hold with the function it gets; the failure's text is the 409
  // reply), and the table its uses join. Either absent: the host command
  // line is refused as not ready.
  std::function<base::Result<std::function<void()>>(const base::Context&)> lock_operation;
  std::shared_ptr<HostCLIUses> host_cli_uses;
};

// The last sign-in link in a terminal's output: an https link to the
// sign-in service's hosts (claude.ai, claude.com, anthropic.com and their
// subdomains), read past colours and cursor moves, a hyperlink's target
// taken as printed; nullopt when there is none.
std::optional<std::string> LoginLinkIn(std::string_view output);

// The remote command of a terminal, before the work-user wrapping.
// The line of a terminal before any wrapping.
std::string RemoteLine(const Core& core, const Spec& spec, const Selection& selection,
                       const std::string& terminal_id);
std::string RemoteCommand(const Core& core, const Spec& spec, const Selection& selection,
                          const std::string& terminal_id);

class Routes {
 public:
  Routes(Core core, std::shared_ptr<Manager> manager);

  // A conversation terminal's binding: the record it carries and Claude
  // Code's arguments for it.
  struct Conversation {
    std::string record_id;
    std::vector<std::string> claude_args;
    // The Claude command the conversation was started with ("" none yet):
    // a terminal for it opens only while the current Claude terminal
    // command is the same, word for word.
    std::string launcher;
  };
  // Why a terminal was not opened: the text and the reply status (0: a
  // failure answered through the request error).
  struct OpenError {
    base::Error error;
    int status = 0;
  };
  // Opens a terminal for a request (the checks and the start of
  // POST /api/terminals); authorized tells whether its sender may.
  std::expected<std::shared_ptr<Session>, OpenError> Open(
      TerminalRequest in, Conversation conversation, const std::function<bool()>& authorized);

  void List(web::ResponseWriter& w, web::Request& r);
  void Create(web::ResponseWriter& w, web::Request& r);
  void Delete(web::ResponseWriter& w, web::Request& r);
  void Stream(web::ResponseWriter& w, web::Request& r);
  // POST /api/terminals/{id}/login-link: the sign-in link the login
  // terminal printed, opened in the guest's browser ({"url", "opened",
  // "error" when it did not open}).
  void LoginLink(web::ResponseWriter& w, web::Request& r);
  // GET /api/host-cli?kind=shell|claude&workspace=FOLDER: a terminal of
  // the host's own command line in the guest, as a stream of the terminal
  // protocol. Once the operation lock is held and the environment is ready
  // it starts, joins the host command line's uses (which the environment's
  // stop ends) and upgrades; it ends with the stream. It is no terminal of
  // the table.
  void HostCLI(web::ResponseWriter& w, web::Request& r);

  Manager& manager() { return *manager_; }

 private:
  // The checks of a request before the creation slot's account choice:
  // the kind (set to "shell" when empty), the account, the environment
  // and the workspace.
  std::optional<OpenError> Precheck(TerminalRequest& in, const std::function<bool()>& authorized);
  // Carries one stream: the replay and output to the viewer, its input and
  // sizes to the terminal, the exit, the closes.
  void Pump(const std::shared_ptr<Session>& s, std::shared_ptr<web::WebSocket> ws,
            const base::Context& ctx);

  Core core_;
  std::shared_ptr<Manager> manager_;
  std::mutex create_;  // the creation slot: tried, never waited for
};

}  // namespace tolv::agents::terminals
