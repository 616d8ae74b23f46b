/*
 * Connects the page's human-verification commands to the session and view functions. The handlers
 * read their arguments on the calling thread, copy what they need into a job and hand it to the
 * blocking pool, since calls on the host may wait for the user-interface thread. The jobs share
 * the dispatcher's verification state through a shared pointer, which keeps it alive while one is
 * running.
 */
#include "shell/src/captcha/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/src/captcha/view.h"

namespace tolv::shell {

namespace {

// A missing key and a value that is not a string both give an empty string, so the called function
// has to deal with an empty id or provider.
std::string Text(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "not given" apart from "given but empty": {"id": ""} yields an empty string, while a
// missing, null or numeric id yields nullopt. The cancel command depends on the difference.
std::optional<std::string> OptionalText(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void InstallCaptcha(Dispatcher& dispatcher, CaptchaOptions options) {
  std::shared_ptr<VerificationState> slot = dispatcher.state().verification;
  // Without a verification state nothing is installed, so none of these commands gets a handler
  // here.
  if (!slot) return;
  InstallCaptchaState(*slot);
  // One constant copy serves both the start and the browser handler, and it outlives this function
  // because they hold it.
  auto opts = std::make_shared<const CaptchaOptions>(std::move(options));

  dispatcher.SetHandler("cloud_workspace_captcha_start",
                        [slot, opts](const CommandContext& ctx, const Json& args) {
                          std::string provider = Text(args, "provider");
                          std::optional<std::string> base = OptionalText(args, "verifyBaseUrl");
                          // The job holds a bare pointer to the host and nothing of ctx or args
                          // themselves, so the host must outlive the job.
                          WebViewHost* host = &ctx.host;
                          return ctx.runtime.Blocking<Json>([slot, opts, host, provider, base] {
                            std::optional<std::string_view> site;
                            // The view is made inside the job so that it points into the job's own
                            // copy of the string; one made in the handler would point at a local
                            // that is gone once the handler returns.
                            if (base) site = *base;
                            return StartCaptchaSession(*slot, *host, *opts, provider, site);
                          });
                        });

  dispatcher.SetHandler(
      "cloud_workspace_captcha_show", [slot](const CommandContext& ctx, const Json& args) {
        std::string id = Text(args, "id");
        auto bounds = ParseEmbeddedBounds(args.at("bounds"));
        // Bad bounds are answered at once, before a job is queued.
        if (!bounds)
          return base::Result<Json>(
              base::Fail(ArgumentError("cloud_workspace_captcha_show", "bounds")));
        WebViewHost* host = &ctx.host;
        EmbeddedBounds b = *bounds;
        return ctx.runtime.Blocking<Json>(
            [slot, host, id, b] { return ShowCaptchaView(*slot, *host, id, b); });
      });

  dispatcher.SetHandler("cloud_workspace_captcha_close",
                        [](const CommandContext& ctx, const Json& args) {
                          std::string id = Text(args, "id");
                          WebViewHost* host = &ctx.host;
                          return ctx.runtime.Blocking<Json>([host, id]() -> base::Result<Json> {
                            // The answer is the same whatever id was given, and the session itself
                            // is left alone; ending it is the cancel command's work.
                            CloseCaptchaView(*host, id);
                            return Json{{"closed", true}};
                          });
                        });

  dispatcher.SetHandler(
      "cloud_workspace_captcha_browser", [slot, opts](const CommandContext& ctx, const Json& args) {
        std::string id = Text(args, "id");
        WebViewHost* host = &ctx.host;
        return ctx.runtime.Blocking<Json>(
            [slot, opts, host, id] { return OpenCaptchaInBrowser(*slot, *host, *opts, id); });
      });

  dispatcher.SetHandler("cloud_workspace_captcha_status",
                        [slot](const CommandContext& ctx, const Json& args) {
                          std::string id = Text(args, "id");
                          WebViewHost* host = &ctx.host;
                          return ctx.runtime.Blocking<Json>(
                              [slot, host, id] { return PollCaptchaSession(*slot, *host, id); });
                        });

  dispatcher.SetHandler(
      "cloud_workspace_captcha_cancel", [slot](const CommandContext& ctx, const Json& args) {
        std::optional<std::string> id = OptionalText(args, "id");
        WebViewHost* host = &ctx.host;
        return ctx.runtime.Blocking<Json>([slot, host, id]() -> base::Result<Json> {
          // With an id, one view is closed; without one, all captcha views are. The views go first
          // and the session is cancelled after them.
          if (id) {
            CloseCaptchaView(*host, *id);
          } else {
            CloseAllCaptchaViews(*host);
          }
          std::optional<std::string_view> wanted;
          // An absent id stays absent here, so CancelCaptchaSession can tell "no particular
          // session" from an empty id.
          if (id) wanted = *id;
          return CancelCaptchaSession(*slot, wanted);
        });
      });
}

}  // namespace tolv::shell
