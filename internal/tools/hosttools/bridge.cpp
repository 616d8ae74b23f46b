#include "internal/tools/hosttools/bridge.h"

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/wording.h"
#include "internal/foundation/mcp/http_transport.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/server.h"

namespace tolv::tools::hosttools {

namespace {

constexpr const char* kInstructions =
    "Use run_command for ordinary shell commands on the user's computer, including retries, and use the "
    "local file tools for files on that computer. For background work, use run_command with background and "
    "follow it with command_job. Open a visible terminal only when the user explicitly asks for one.";

}  // namespace

base::Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (auto err = platform::RandomBytes(bytes, sizeof bytes)) return base::Fail(err);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool Authorized(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return false;
  return crypto::ConstantTimeEqual(authorization.substr(kPrefix.size()), token);
}

Bridge::Bridge(std::string token, PluginList base) : token_(std::move(token)), base_(std::move(base)) {
  for (const auto& p : base_) {
    if (auto* c = dynamic_cast<const Command*>(p.get()); c != nullptr && c->allow_any_dir) {
      instructions_ = kInstructions;
      break;
    }
  }
}

Bridge::~Bridge() { (void)Close(); }

base::Result<std::shared_ptr<Bridge>> Bridge::Start(std::string token, PluginList base) {
  if (token.size() < 32) return base::Fail("token is too short");
  std::shared_ptr<Bridge> b(new Bridge(std::move(token), std::move(base)));
  // The server is the Bridge's last member to go: it waits for every
  // request thread, so the handlers may hold the Bridge by address.
  const Bridge* self = b.get();
  auto mcp_handler = mcp::StreamableHTTPHandler([self](const web::Request&) { return self->NewServer(); });
  web::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(10);
  o.stall_timeout = std::chrono::nanoseconds(0);
  const std::string* token_ref = &b->token_;
  o.handler = [token_ref, mcp_handler](web::ResponseWriter& w, web::Request& r) {
    if (!Authorized(r.header.Get("Authorization"), *token_ref)) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("Content-Length", "12");
      w.WriteHeader(401);
      (void)w.Write("unauthorized");
      return;
    }
    mcp_handler(w, r);
  };
  auto server = web::Server::Listen("127.0.0.1:0", std::move(o));
  if (!server) return base::Fail(server.error());
  b->server_ = std::move(*server);
  if (auto err = b->server_->Start()) return base::Fail(err);
  return b;
}

std::string Bridge::Addr() const { return server_ ? server_->addr() : std::string(); }

std::set<std::string> Bridge::BaseToolNames() const {
  std::set<std::string> names;
  for (const auto& p : base_) {
    if (auto* named = dynamic_cast<const NamedPlugin*>(p.get())) {
      for (auto& n : named->Tools()) names.insert(std::move(n));
    }
  }
  return names;
}

std::set<std::string> Bridge::BasePromptNames() const {
  std::set<std::string> names;
  for (const auto& p : base_) {
    if (auto* named = dynamic_cast<const NamedPromptPlugin*>(p.get())) {
      for (auto& n : named->Prompts()) names.insert(std::move(n));
    }
  }
  return names;
}

void Bridge::SetEphemeral(PluginList plugins) {
  std::unique_lock lock(ephemeral_mu_);
  ephemeral_ = std::move(plugins);
}

std::unique_ptr<mcp::Server> Bridge::NewServer() const {
  auto s = std::make_unique<mcp::Server>(mcp::Implementation{"computer", "1"}, instructions_);
  for (const auto& p : base_) p->Register(*s);
  PluginList ephemeral;
  {
    std::shared_lock lock(ephemeral_mu_);
    ephemeral = ephemeral_;
  }
  for (const auto& p : ephemeral) p->Register(*s);
  return s;
}

base::Error Bridge::Close() {
  base::Error result;
  std::call_once(once_, [&] {
    if (!server_) return;
    auto err = server_->Close();
    if (err && !base::Is(err, web::ErrServerClosed())) result = err;
  });
  return result;
}

std::optional<PluginPrompt> BuildPluginPrompt(std::string_view name_in, std::string_view title,
                                              std::string_view description,
                                              const std::vector<std::string>& tools) {
  std::string name(base::TrimSpace(name_in));
  if (name.empty() || tools.empty() || CheckTextWording(name)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& t : tools) {
    std::string n(base::TrimSpace(t));
    if (n.empty() || std::find(names.begin(), names.end(), n) != names.end() || CheckTextWording(n)) continue;
    names.push_back(std::move(n));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  std::string t(base::TrimSpace(title));
  if (t.empty() || CheckTextWording(t)) t = name;
  std::string d = base::CollapseSpace(description);
  if (d.empty() || CheckTextWording(d)) d = "Use the " + name + " tools.";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  PluginPrompt p;
  p.definition = mcp::Value{{"name", name},
                            {"title", t},
                            {"description", d},
                            {"arguments", mcp::Value::array({mcp::Value{
                                              {"name", "request"}, {"description", "What to do with these tools."}}})}};
  p.handler = [d, joined](const base::Context&, const mcp::Value& args) -> base::Result<mcp::Value> {
    std::string request;
    if (args.is_object() && args.contains("request") && args["request"].is_string())
      request = std::string(base::TrimSpace(args["request"].get<std::string>()));
    std::string text =
        request.empty()
            ? "Use the available tools (" + joined +
                  ") to help with the user's request, or briefly list what you can do with them if no task was given."
            : "Use the available tools (" + joined + ") to handle this request:\n\n" + request;
    return mcp::Value{{"description", d},
                      {"messages", mcp::Value::array({mcp::Value{
                                       {"role", "user"}, {"content", mcp::Value{{"type", "text"}, {"text", text}}}}})}};
  };
  return p;
}

}  // namespace tolv::tools::hosttools
