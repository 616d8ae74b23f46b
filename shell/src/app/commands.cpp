/*
 * Runs page calls by name: the constructor fills a map from the command table, Dispatch finds the
 * entry and queues one task, and Run checks the arguments, asks the origin guard, calls the
 * handler and replies. The set of names is fixed after construction; SetHandler only swaps a
 * handler, and does so without a lock, so it has to be finished before tasks start reading the
 * map. Queued tasks hold a bare pointer to the dispatcher, which must therefore outlive them.
 */
#include "shell/src/app/commands.h"

#include <utility>

#include "shell/src/app/guard.h"
#include "shell/src/app/link_opener.h"

namespace tolv::shell {

const std::vector<CommandSpec>& CommandTable() {
  using enum ArgType;
  // Built once, on the first call. Dispatcher entries keep pointers to these elements, so the
  // vector must stay unchanged afterwards.
  static const std::vector<CommandSpec> table = {
      {"cloud_workspace_get_status",
       {{"refresh", Boolean, false}, {"autoConnect", Boolean, false}}},
      {"cloud_workspace_captcha_config", {}},
      {"cloud_workspace_captcha_start", {{"provider", Text, true}, {"verifyBaseUrl", Text, false}}},
      {"cloud_workspace_captcha_show", {{"id", Text, true}, {"bounds", Bounds, true}}},
      {"cloud_workspace_captcha_close", {{"id", Text, true}}},
      {"cloud_workspace_captcha_browser", {{"id", Text, true}}},
      {"cloud_workspace_captcha_status", {{"id", Text, true}}},
      {"cloud_workspace_captcha_cancel", {{"id", Text, false}}},
      {"cloud_workspace_lm_login",
       {{"email", Text, true},
        {"password", Text, true},
        {"totpCode", Text, false},
        {"tempToken", Text, false},
        {"turnstileToken", Text, false},
        {"tencentCaptchaTicket", Text, false},
        {"tencentCaptchaRandstr", Text, false}}},
      {"cloud_workspace_lm_logout", {}},
      {"cloud_workspace_login_recovery", {{"recoveryKey", Text, true}}},
      {"cloud_workspace_refresh_and_connect", {}},
      {"cloud_workspace_disconnect", {}},
      {"cloud_workspace_logout_workspace", {}},
      {"open_external_url", {{"url", Text, true}}},
      {"cloud_workspace_native_action", {{"action", Text, true}, {"payload", Any, false}}},
  };
  return table;
}

std::string ArgumentError(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 缺失或类型不正确。";
}

namespace {

bool TypeMatches(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Text:
      return v.is_string();
    case ArgType::Object:
      return v.is_object();
    case ArgType::Bounds: {
      if (!v.is_object()) return false;
      for (const char* key : {"x", "y", "width", "height"}) {
        auto it = v.find(key);
        // Integers and fractions both pass, and no range is checked: a width of -5 is accepted
        // here.
        if (it == v.end() || !it->is_number()) return false;
      }
      auto visible = v.find("visible");
      return visible != v.end() && visible->is_boolean();
    }
    case ArgType::Any:
      return true;
  }
  return false;
}

base::Result<Json> NotInThisBuild(const CommandContext&, const Json&) {
  return base::Fail(std::string(kNotInThisBuild));
}

base::Result<Json> OpenExternalUrl(const CommandContext& ctx, const Json& args) {
  // Run has already found url present and a string, so neither at() nor get() throws for a
  // dispatched call.
  std::string link = args.at("url").get<std::string>();
  return ctx.runtime.Blocking<Json>([link] { return OpenAllowedLink(link); });
}

}  // namespace

Dispatcher::Dispatcher(AppState state, WebViewHost& host, CommandRuntime& runtime)
    : state_(std::move(state)), host_(host), runtime_(runtime) {
  for (const CommandSpec& spec : CommandTable()) {
    entries_.emplace(std::string(spec.name), Entry{&spec, NotInThisBuild});
  }
  // Has to follow the loop: SetHandler replaces existing entries and would return false on an
  // empty map.
  SetHandler("open_external_url", OpenExternalUrl);
}

bool Dispatcher::SetHandler(std::string_view name, Handler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  it->second.handler = std::move(handler);
  return true;
}

bool Dispatcher::Dispatch(Call call) {
  auto it = entries_.find(call.command);
  if (it == entries_.end()) return false;
  // Map nodes do not move and none is erased, so the pointer is still good when the task runs.
  const Entry* entry = &it->second;
  // The task and the failure path below share this one Call, so reply is still at hand when Spawn
  // does not take the task.
  auto owned = std::make_shared<Call>(std::move(call));
  bool queued = runtime_.Spawn([this, entry, owned] { Run(*entry, *owned); });
  if (!queued && owned->reply) owned->reply(base::Fail(std::string(kTaskFailed)));
  return true;
}

void Dispatcher::Run(const Entry& entry, Call& call) {
  base::Result<Json> result;
  try {
    result = [&]() -> base::Result<Json> {
      if (!call.args.is_object()) return base::Fail(ArgumentError(call.command, "args"));
      for (const ArgSpec& arg : entry.spec->args) {
        auto v = call.args.find(arg.key);
        // Null counts as absent except for Any. {"id": null} fails cloud_workspace_captcha_status,
        // where id is required, but passes cloud_workspace_captcha_cancel, whose handler then
        // still sees the null. Keys the table does not list are ignored.
        if (v == call.args.end() || (v->is_null() && arg.type != ArgType::Any)) {
          if (arg.required) return base::Fail(ArgumentError(call.command, arg.key));
          continue;
        }
        if (!TypeMatches(arg.type, *v)) return base::Fail(ArgumentError(call.command, arg.key));
      }
      // The guard must stay off the user-interface thread, so it belongs in this task and not in
      // Dispatch.
      if (base::Error err = VerifyInvokeOrigin(host_, call.view, call.origin)) {
        return base::Fail(std::move(err));
      }
      CommandContext ctx{state_, host_, runtime_};
      return entry.handler(ctx, call.args);
    }();
  } catch (...) {
    result = base::Fail(std::string(kTaskFailed));
  }
  // Outside the try block, so an exception thrown by reply itself cannot lead to a second reply.
  if (call.reply) call.reply(std::move(result));
}

}  // namespace tolv::shell
