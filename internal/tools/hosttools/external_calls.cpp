// The calls of a plugin server: who is offered which tool, the lists, the
// default prompt, registration on the endpoint, and the call path with its
// approval, project check, time limit and session recovery.
#include <utility>

#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/wording.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mcp/stdio_client.h"

namespace tolv::tools::hosttools {

namespace {

// The visibility array, when the definition has one.
const mcp::Value* Visibility(const mcp::Value& tool) {
  // A missing or wrongly typed step on the way to the array gives null, which VisibleTo reads as
  // no restriction. A visibility written as the plain string "app" instead of an array therefore
  // restricts nothing.
  if (!tool.is_object()) return nullptr;
  auto meta = tool.find("_meta");
  if (meta == tool.end() || !meta->is_object()) return nullptr;
  auto ui = meta->find("ui");
  if (ui == meta->end() || !ui->is_object()) return nullptr;
  auto vis = ui->find("visibility");
  if (vis == ui->end() || !vis->is_array()) return nullptr;
  // Points into the caller's tool, so it is valid only while that value lives unchanged.
  return &*vis;
}

// No array means visible to everyone, but an empty array means visible to no one. With ["app"],
// "model" gives false and "app" gives true.
bool VisibleTo(const mcp::Value& tool, std::string_view audience) {
  const mcp::Value* vis = Visibility(tool);
  if (vis == nullptr) return true;
  for (const auto& v : *vis)
    if (v.is_string() && v.get_ref<const std::string&>() == audience) return true;
  return false;
}

// An absent key, a value that is not a string and an empty string all come back as "", so callers
// cannot tell them apart.
std::string Text(const mcp::Value& def, const char* key) {
  if (!def.is_object()) return "";
  auto it = def.find(key);
  return it != def.end() && it->is_string() ? it->get<std::string>() : "";
}

// Compares position by position, so the same entries in another order count as a change. Only
// names and descriptions are compared; a difference in the schema or visibility alone still gives
// true.
bool SameList(const std::vector<mcp::Value>& a, const std::vector<mcp::Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Text(a[i], "name") != Text(b[i], "name") || Text(a[i], "description") != Text(b[i], "description"))
      return false;
  }
  return true;
}

}  // namespace

// Fields that are absent or of the wrong type keep the defaults of CallResult. Structured content
// is the exception: it is taken over whatever its JSON type.
mcp::CallResult ToolResultOf(const mcp::Value& result) {
  mcp::CallResult r;
  if (!result.is_object()) return r;
  if (auto c = result.find("content"); c != result.end() && c->is_array()) r.content = *c;
  if (auto s = result.find("structuredContent"); s != result.end()) r.structured = *s;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) r.is_error = e->get<bool>();
  return r;
}

bool OfferedToModel(const mcp::Value& tool) { return VisibleTo(tool, "model"); }
bool OfferedToPages(const mcp::Value& tool) { return VisibleTo(tool, "app"); }

// ---- The lists ------------------------------------------------------------------

std::vector<mcp::Value> External::ModelTools() const { return ToolsOfferedTo("model"); }

// ToolsOfferedTo returns copies and has released mu_ by the time the loop runs. A tool without a
// schema gets an empty object.
std::vector<ExternalPlugin::PageTool> External::PageTools() const {
  std::vector<PageTool> out;
  for (const auto& t : ToolsOfferedTo("app")) {
    PageTool p{Text(t, "name"), Text(t, "description"), mcp::Value::object()};
    if (auto s = t.find("inputSchema"); s != t.end()) p.input_schema = *s;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<mcp::Value> External::ToolsOfferedTo(std::string_view audience) const {
  std::lock_guard lock(mu_);
  std::vector<mcp::Value> out;
  for (const auto& t : tools_)
    if (VisibleTo(t, audience)) out.push_back(t);
  return out;
}

std::vector<std::string> External::Tools() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& t : tools_)
    if (OfferedToModel(t)) out.push_back(Text(t, "name"));
  return out;
}

std::vector<ToolInfo> External::ToolList() const {
  std::lock_guard lock(mu_);
  std::vector<ToolInfo> out;
  // Hidden tools are listed too; the last field marks them. It is true for a tool with visibility
  // ["app"] and false for one without the array.
  for (const auto& t : tools_) out.push_back({Text(t, "name"), Text(t, "description"), !OfferedToModel(t)});
  return out;
}

// The caller holds mu_. The outer optional says whether the answer has been built, the inner one
// whether there is a default prompt, so "none" is cached as well. Code that changes tools_ or
// prompts_ must reset the cache.
std::optional<PluginPrompt> External::defaultPromptLocked() const {
  // Built once per change of the lists: Register asks for it on every request.
  if (!default_prompt_) default_prompt_ = buildDefaultPromptLocked();
  return *default_prompt_;
}

// There is no default prompt when the model is offered no tool, or when the server announces a
// prompt with the plugin's own name, which then takes its place.
std::optional<PluginPrompt> External::buildDefaultPromptLocked() const {
  std::vector<std::string> model;
  for (const auto& t : tools_)
    if (OfferedToModel(t)) model.push_back(Text(t, "name"));
  if (model.empty()) return std::nullopt;
  for (const auto& p : prompts_)
    if (Text(p, "name") == manifest_.name) return std::nullopt;
  return BuildPluginPrompt(manifest_.name, manifest_.display_name, manifest_.description, model);
}

std::vector<std::string> External::Prompts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : prompts_) out.push_back(Text(p, "name"));
  if (auto d = defaultPromptLocked()) out.push_back(Text(d->definition, "name"));
  return out;
}

std::vector<PromptInfo> External::PromptList() const {
  std::lock_guard lock(mu_);
  std::vector<PromptInfo> out;
  for (const auto& p : prompts_) out.push_back({Text(p, "name"), Text(p, "description")});
  if (auto d = defaultPromptLocked()) out.push_back({Text(d->definition, "name"), Text(d->definition, "description")});
  return out;
}

// ---- Registration ---------------------------------------------------------------

void External::Register(mcp::Server& server) const {
  std::vector<mcp::Value> tools;
  std::vector<mcp::Value> prompts;
  std::optional<PluginPrompt> fallback;
  {
    // The copies are taken under one lock, so tools, prompts and default prompt belong to the same
    // state. Registration then works on them without holding mu_.
    std::lock_guard lock(mu_);
    tools = tools_;
    prompts = prompts_;
    fallback = defaultPromptLocked();
  }
  // The handlers keep the record alive for as long as the request's server.
  std::shared_ptr<const External> self = weak_from_this().lock();
  // When no shared_ptr owns the object, self is empty and keeps nothing alive. The handlers
  // therefore call through raw, which is valid in both cases as long as the object exists.
  const External* raw = this;
  for (const mcp::Value& t : tools) {
    if (!OfferedToModel(t)) continue;
    const std::string name = Text(t, "name");
    // A schema the endpoint refuses leaves only this tool out (logged at start).
    (void)server.AddTool(t, [self, raw, name](const base::Context& ctx, const mcp::Value& arguments) {
      // The text is only for the approval; the call sends the value itself.
      std::string text;
      if (raw->approve && !arguments.is_null()) text = arguments.dump();
      const mcp::Value args = arguments.is_null() ? mcp::Value::object() : arguments;
      // A limit of zero means no time limit beyond the one ctx carries. Only tools offered to the
      // model get a handler, so the visibility is not looked up again here.
      auto r = raw->callWithin(ctx, name, text, args, false, std::chrono::nanoseconds(0));
      // A failed call is answered with a tool result holding the error's message, so the handler
      // itself still returns a normal result.
      if (!r) return mcp::CallResult::Text(r.error().message(), true);
      return ToolResultOf(*r);
    });
  }
  for (const mcp::Value& p : prompts) {
    const std::string name = Text(p, "name");
    (void)server.AddPrompt(p, [self, raw, name](const base::Context& ctx, const mcp::Value& arguments) {
      return raw->GetPrompt(ctx, name, arguments);
    });
  }
  if (fallback && fallback->handler) (void)server.AddPrompt(fallback->definition, fallback->handler);
}

// ---- Calls ------------------------------------------------------------------------

base::Result<mcp::Value> External::CallForModel(const base::Context& ctx, const std::string& name,
                                                const std::string& arguments) const {
  bool offered = false;
  {
    // The lock ends with this block because run takes mu_ again further down, and the mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    for (const auto& t : tools_)
      if (Text(t, "name") == name && OfferedToModel(t)) offered = true;
  }
  if (!offered) return base::Fail(Refused(base::Error::New("tool " + name + " is not offered")));
  return callText(ctx, name, arguments, false, std::chrono::nanoseconds(0));
}

base::Result<mcp::CallResult> External::CallFromView(const base::Context& ctx, const std::string& tool,
                                                     const json::Value& arguments, std::chrono::milliseconds limit) {
  // Null becomes blank text, which callText turns into an empty argument object.
  auto r = CallFromViewText(ctx, tool, arguments.is_null() ? "" : mcp::Compact(arguments), limit);
  if (!r) return base::Fail(r.error());
  return ToolResultOf(*r);
}

base::Result<mcp::Value> External::CallFromViewText(const base::Context& ctx, const std::string& name,
                                                    const std::string& arguments, std::chrono::nanoseconds limit) const {
  bool offered = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tools_)
      if (Text(t, "name") == name && OfferedToPages(t)) offered = true;
  }
  if (!offered) {
    return base::Fail(Refused(base::WithCause(
        "plugin " + manifest_.name + ", tool " + name + ": " + ErrNotOfferedToPages().message(), ErrNotOfferedToPages())));
  }
  return callText(ctx, name, arguments, true, limit);
}

base::Result<mcp::Value> External::callText(const base::Context& ctx, const std::string& tool,
                                            const std::string& arguments, bool from_page,
                                            std::chrono::nanoseconds limit) const {
  // Blank text and the JSON text null both end up as {}. Other valid JSON is passed on as parsed,
  // and text that does not parse fails before the approval is asked.
  mcp::Value args = mcp::Value::object();
  if (!base::TrimSpace(arguments).empty()) {
    auto parsed = json::Parse(arguments);
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid arguments"));
    if (!parsed->is_null()) args = std::move(*parsed);
  }
  // The approval gets the text exactly as the caller wrote it, while the server gets the decoded
  // value.
  return callWithin(ctx, tool, arguments, args, from_page, limit);
}

base::Result<mcp::Value> External::callWithin(const base::Context& ctx, const std::string& tool,
                                              const std::string& arguments, const mcp::Value& args, bool from_page,
                                              std::chrono::nanoseconds limit) const {
  // Asked once per call, before run and without mu_ held. If run repeats the request on a new
  // session, the approval is not asked again.
  if (approve) {
    if (base::Error err = approve(ctx, ToolRequest{manifest_.name, tool, arguments, from_page}))
      return base::Fail(Refused(err));
  }
  auto request = [&](mcp::StdioClient& s) { return s.CallTool(ctx, tool, args); };
  if (limit <= std::chrono::nanoseconds(0)) return run(ctx, from_page, request);

  // One limit covers the whole of run. With 30 seconds, a first try that breaks after 10 leaves 20
  // for the restart and the second try together.
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto timed = [&](mcp::StdioClient& s) { return s.CallTool(limited, tool, args); };
  auto r = run(limited, from_page, timed);
  // Must be read before cancel(), which ends limited as well. If the caller's own ctx is done too,
  // this is not a timeout and the original error is kept.
  const bool expired = limited.done() && !ctx.done();
  cancel();
  // An answer that arrived is returned even if the limit ran out just afterwards.
  if (!r && expired) return base::Fail(ErrToolTimeout());
  return r;
}

base::Error External::checkModelProject(const std::string& folder, bool from_page) const {
  // Calls from pages skip the check, as do plugins that do not use the project folder. With spawn
  // set, the check is given an empty folder instead of the stored one.
  if (from_page || !check_project || !UsesProjectDir()) return {};
  if (base::Error err = check_project(spawn ? std::string() : folder)) return Refused(err);
  return {};
}

base::Result<mcp::Value> External::run(
    const base::Context& ctx, bool from_page,
    const std::function<base::Result<mcp::Value>(mcp::StdioClient&)>& request) const {
  std::shared_ptr<mcp::StdioClient> session;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps this session alive while the request runs outside mu_, even if
    // another call replaces session_ meanwhile.
    session = session_;
    folder = project_dir_;
  }
  if (!session) return base::Fail(ErrExtensionNotRunning());
  if (base::Error err = checkModelProject(folder, from_page)) return base::Fail(err);
  auto first = request(*session);
  // An error reply is the server's answer to this call, which may have acted
  // before it answered: only a broken transport is worth a restart and a
  // second try.
  if (first || ctx.done() || base::As<mcp::RPCErrorNode>(first.error()) != nullptr) return first;

  // The session broke: one restart, unless another call already made one.
  std::shared_ptr<mcp::StdioClient> broken;
  std::shared_ptr<mcp::StdioClient> changed;
  base::Error failure;
  {
    std::lock_guard lock(mu_);
    // If two calls fail on the same session, the first to get the lock restarts it. The second
    // finds a different pointer here, skips the restart and goes on with whatever session is now
    // stored.
    if (session_ == session) {
      broken = std::move(session_);
      session_.reset();
      // Copied before startLocked, so the lists from before the restart can be compared with the
      // new ones and put back.
      std::vector<mcp::Value> kept_tools = tools_;
      std::vector<mcp::Value> kept_prompts = prompts_;
      if (base::Error err = startLocked(ctx)) {
        failure = base::Join({first.error(), err});
      } else if (!SameList(tools_, kept_tools) || !SameList(prompts_, kept_prompts)) {
        // The new session is dropped and the old lists return, so what was announced stays as it
        // was. No session is left, and later calls get ErrExtensionNotRunning until a new start
        // succeeds.
        changed = std::move(session_);
        session_.reset();
        tools_ = std::move(kept_tools);
        prompts_ = std::move(kept_prompts);
        // The cache may have been built from the lists just replaced.
        default_prompt_.reset();
        failure = ErrExtensionChangedTools();
      }
    }
    // Read again under the same lock, because this call or another may have replaced the session,
    // and the project folder may have changed with it.
    session = session_;
    folder = project_dir_;
  }
  // Closed only after mu_ is released, so a slow shutdown does not hold up other calls.
  if (broken) broken->Close();
  if (changed) changed->Close();
  if (failure) return base::Fail(failure);
  // Another call had already taken the broken session away and no new one is stored, so this call
  // reports its own first error.
  if (!session) return base::Fail(first.error());
  // Repeated because the second try may run against a different folder than the first check saw.
  if (base::Error err = checkModelProject(folder, from_page)) return base::Fail(err);
  // The last attempt: its result is returned as it is, even if this session breaks too.
  return request(*session);
}

base::Result<mcp::Value> External::GetPrompt(const base::Context& ctx, const std::string& name,
                                             const mcp::Value& arguments) const {
  mcp::Value args = arguments.is_null() ? mcp::Value::object() : arguments;
  // Prompts use the same recovery as tool calls, and the project check applies because from_page
  // is false. No approval is asked.
  auto r = run(ctx, false, [&](mcp::StdioClient& s) { return s.GetPrompt(ctx, name, args); });
  if (!r) return r;
  // A result that fails the wording check is withheld whole, and the caller gets only the prompt's
  // name in the error.
  if (CheckPromptResultWording(*r)) return base::Fail("prompt " + name + " returned wording that cannot be shown");
  return r;
}

}  // namespace tolv::tools::hosttools
