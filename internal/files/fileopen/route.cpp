// POST /api/input/files/desktop/open in the service that holds the guest.
#include <mutex>
#include <string>

#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/saved_download.h"
#include "internal/files/fileopen/desktop_file.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::fileopen {
namespace {

// One request to the file service of the guest desktop that owns the open
// request: the reply's JSON object text.
base::Result<std::string> GuestOpenCall(const RouteEnv& env, const base::Context& ctx,
                                        const DesktopOpenBody& body) {
  auto encoded = json::Encode(body);
  if (!encoded) return base::Fail(encoded.error());
  // The stage becomes part of the request path, "/open-claim" or "/open-complete", so it must be
  // checked against those two words before this call.
  return env.guest_files(ctx, env.owner(body.id), "desktop", "POST", "/open-" + body.stage,
                         *encoded);
}

// A member of the claim reply as text; another type counts as empty.
std::string TextOf(const nlohmann::json& reply, const char* key) {
  // The type is tested before get, which would throw on a number or an object.
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a JSON true counts: a missing member, the number 1 and the text "true" all read as false.
bool FlagOf(const nlohmann::json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// The host path and action of a claim the guest resolved.
base::Result<OpenTarget> ResolveClaim(const RouteEnv& env, const nlohmann::json& reply) {
  if (std::string err = TextOf(reply, "error"); !err.empty()) return base::Fail(std::move(err));
  const std::string action = TextOf(reply, "action");
  // The action is checked for downloads as well, although their resolvers choose an action of
  // their own.
  if (action != "open" && action != "reveal") return base::Fail(std::string(kBadOpenActionText));
  const std::string path = TextOf(reply, "path");
  const std::string environment_dir = env.environment_dir();
  if (std::string download = TextOf(reply, "download_id"); !download.empty()) {
    return ResolveDesktopDownloadOpen(env.profile, environment_dir, download, path,
                                      FlagOf(reply, "directory"));
  }
  // Downloads is tried before the project roots, so a path that lies in both is treated as a
  // download and a file there is revealed, not opened.
  RootMatch in_downloads = ResolveDownloadDirFilePath(path, environment_dir);
  if (in_downloads.err) return base::Fail(in_downloads.err);
  if (in_downloads.matched) return SafeDownloadOpenTarget(in_downloads.path);
  auto roots = env.project_paths();
  if (!roots) return base::Fail(roots.error());
  auto host = ResolveProjectFilePath(path, *roots);
  if (!host) return base::Fail(host.error());
  // Only a project file keeps the action named in the claim.
  return OpenTarget{std::move(*host), action};
}

}  // namespace

void HandleDesktopFileOpen(const RouteEnv& env, web::ResponseWriter& w, web::Request& r) {
  DesktopOpenBody body;
  if (!webjson::ReadJSON(w, r, body)) return;
  // This check comes first because the id then selects the owning desktop and the stage goes into
  // the request path.
  if (!browser::browser::IsDownloadID(body.id) || (body.stage != "claim" && body.stage != "complete")) {
    web::Error(w, std::string(kBadOpenBodyText), 400);
    return;
  }
  if (base::Error err = env.require_ready()) {
    web::Error(w, err.message(), 409);
    return;
  }
  // Declared outside the block so that the reply outlives the context, which is cancelled as soon
  // as the call returns.
  base::Result<std::string> reply_text;
  {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kGuestFileRequestLimit);
    reply_text = GuestOpenCall(env, ctx, body);
    cancel();
  }
  if (!reply_text) {
    webjson::RequestError(w, reply_text.error());
    return;
  }
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object,
  // so it fails the next test just as an array would.
  nlohmann::json reply = nlohmann::json::parse(*reply_text, nullptr, false);
  if (!reply.is_object()) {
    webjson::RequestError(w, base::Error::New(std::string(kBadFileReplyText)));
    return;
  }
  // These replies need no host path and go back to the caller unchanged; only an unhandled claim
  // is resolved below.
  if (body.stage == "complete" || FlagOf(reply, "handled")) {
    webjson::detail::WriteJSONReply(w, std::move(*reply_text));
    return;
  }
  auto target = ResolveClaim(env, reply);
  // A refused claim is closed on the guest with the "complete" stage, the same id and the refusal
  // text. The outcome of that call is dropped, so the caller receives the original error.
  if (!target) {
    // The guest hears of the refusal at once, even when the caller has gone.
    auto [ctx, cancel] = base::WithTimeout(env.lifetime(), kRefusalCompletionLimit);
    (void)GuestOpenCall(env, ctx, DesktopOpenBody{body.id, "complete", target.error().message()});
    cancel();
    webjson::RequestError(w, target.error());
    return;
  }
  // On success no "complete" call is made here; the caller gets the id together with the host path
  // and action.
  webjson::JSONReply(w, DesktopFileOpen{.id = body.id, .path = target->path, .action = target->action});
}

}  // namespace tolv::files::fileopen
