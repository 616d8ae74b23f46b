// The desktop-file command: the claim and the completion through the local
// service, and the open or reveal on this computer in between.
#include "internal/files/fileopen/desktop_file_command.h"

#include "internal/foundation/base/text.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/files/fileopen/desktop_file.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/instance.h"

namespace tolv::files::fileopen {
namespace {

using hosts::controller::ConnectController;
using hosts::controller::ControllerClient;

// Takes one open request from claim to completion: the id is checked, a session is opened with the
// local service, the connection is bound, the request is claimed, the file is opened or revealed
// here, and the outcome is posted back. Both posts go through the same helper, which turns
// transport faults, bad replies and refusals into texts for the user. After a claim that still
// needs work, a failure is kept in a variable instead of being returned, so that the completion is
// sent first.
constexpr std::string_view kOpenPath = "/api/input/files/desktop/open";

base::Error Text(std::string_view text) { return base::Error::New(std::string(text)); }

// One request to the route through the local service; a 200 reply is
// decoded into reply when one is given.
base::Error DesktopOpenCall(ControllerClient& c, const base::Context& ctx,
                            const files::fileopen::DesktopOpenBody& body,
                            files::fileopen::DesktopFileOpen* reply) {
  auto encoded = json::Encode(body);
  if (!encoded) return encoded.error();
  auto req = NewControllerRequest(c, ctx, "POST", kOpenPath, *encoded);
  if (!req) return Text(files::fileopen::kFileLinkBrokenText);
  auto resp = c.http().Do(std::move(*req));
  if (!resp) return Text(files::fileopen::kFileLinkBrokenText);
  std::string bytes;
  bool read_failed = false;
  char buf[8192];
  // The loop goes on at exactly the limit to learn whether more follows: 65536 bytes are accepted,
  // 65537 are not. At most one buffer beyond the limit is ever held.
  while (bytes.size() <= files::fileopen::kDesktopOpenReplyLimit) {
    auto n = resp->body->Read(buf, sizeof buf);
    if (!n) {
      read_failed = true;
      break;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  (void)resp->body->Close();
  // This comes before the status check, so an oversized refusal is not shown to the user as text.
  if (read_failed || bytes.size() > files::fileopen::kDesktopOpenReplyLimit) {
    return Text(files::fileopen::kBadFileReplyText);
  }
  if (resp->status == 200) {
    // A completion passes no reply, so its 200 counts as success whatever the body holds.
    if (reply != nullptr && json::DecodeLenient(bytes, *reply)) {
      return Text(files::fileopen::kBadFileReplyText);
    }
    return {};
  }
  // A refusal's body is the message itself; a blank one such as " \n" gets the general text.
  std::string_view text = base::TrimSpace(bytes);
  return Text(text.empty() ? files::fileopen::kOpenRequestGoneText : text);
}

}  // namespace

base::Result<std::string> DesktopFileForConnection(const DesktopFileOptions& options) {
  // A malformed id ends here, before anything is sent.
  if (!browser::browser::IsDownloadID(options.request_id)) {
    return base::Fail(Text(files::fileopen::kBadRequestIDText));
  }
  auto connected = ConnectController(platform::DirOf(options.config_path));
  if (!connected) return base::Fail(connected.error());
  ControllerClient& c = **connected;
  // Destroying the client closes its idle connections on every way out.
  const base::Context ctx = base::Context::Background();

  auto session = OpenSession(c, ctx);
  if (!session || session->status != 200) return base::Fail(Text(files::fileopen::kNoFileSessionText));
  auto bound = BindConnection(c, ctx, options.connection_id);
  // The bind error keeps its own text, since it tells the user that the connection has changed.
  if (!bound) return base::Fail(bound.error());

  files::fileopen::DesktopFileOpen claim;
  if (base::Error err = DesktopOpenCall(
          c, ctx, files::fileopen::DesktopOpenBody{options.request_id, "claim", ""}, &claim)) {
    return base::Fail(err);
  }
  // The request is already finished on the service's side, so no completion follows.
  if (claim.handled) return std::string(R"({"handled":true})");

  base::Error outcome;
  // The mode is tested before the path, because a remote path could also name an unrelated file on
  // this computer.
  if (bound->mode == "remote") {
    outcome = Text(files::fileopen::kRemoteFileText);
  } else if (claim.id == options.request_id && !claim.path.empty() && claim.path.front() == '/' &&
             (claim.action == "open" || claim.action == "reveal")) {
    base::TaskGroup group;
    // Only the open member is tested and the shell is then taken whole, so a caller who sets it
    // must supply the revealing call too.
    const files::fileopen::DesktopShell shell =
        options.shell.open ? options.shell : files::fileopen::SystemDesktopShell();
    outcome = files::fileopen::OpenHostFile(ctx, group, shell, claim.path, claim.action);
    group.Close();
  } else {
    outcome = Text(files::fileopen::kBadOpenReplyText);
  }
  // An empty error text reports success.
  base::Error completed =
      DesktopOpenCall(c, ctx,
                      files::fileopen::DesktopOpenBody{options.request_id, "complete",
                                                    outcome ? outcome.message() : ""},
                      nullptr);
  // The local failure wins over a failed completion, as it is what the user needs to know.
  if (outcome) return base::Fail(outcome);
  if (completed) return base::Fail(completed);
  return std::string(R"({"ok":true})");
}

}  // namespace tolv::files::fileopen
