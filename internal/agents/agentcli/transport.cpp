/*
 * Carries one agent request to a controller on this machine and turns the reply into a Response or
 * an agent error. CallTarget builds a RequestSpec from a catalogue operation and goes through
 * Request, which runs CheckRequest before it connects. ConnectTarget then picks the controller by
 * scope. Controllers are looked up by the directory of a configuration file, so build, protocol,
 * kind and configuration path are compared before OpenSessionAndTrust opens a session.
 * StartService makes the same comparison as Connect but opens no session. A client that is refused
 * has its idle connections closed before the error is returned.
 */
#include "internal/agents/agentcli/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "internal/agents/agentops/rules.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/hosts/controller/launcher.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/hosts/desktopentry/import.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/client.h"

namespace tolv::agents::agentcli {

namespace {

using agentops::MakeError;

// Purely textual: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". The result is never empty,
// so it can go straight to stat or have a name appended.
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An unknown or empty build of our own never matches, so two programs without a build label do not
// count as the same.
bool SameBuild(const hosts::controller::ControllerClient& c) {
  auto own = hosts::controller::CurrentController();
  if (!own || own->build.empty()) return false;
  return own->build == c.launch.controller.build && own->protocol == c.launch.controller.protocol;
}

base::Error Unavailable(std::string message, std::string next) {
  return MakeError("service_unavailable", std::move(message), std::move(next));
}

// Opens the session and sets the trusted-view cookie; on failure the
// client's idle connections are closed and authentication_failed given.
base::Error OpenSessionAndTrust(const base::Context& ctx, hosts::controller::ControllerClient& c) {
  auto reply = hosts::controller::OpenSession(c, ctx);
  // A failed call and any status but 200 end in the same 401 error, so callers cannot tell them
  // apart.
  if (!reply || reply->status != 200) {
    c.CloseIdle();
    return agentops::HTTPError(401);
  }
  if (base::Error err = hosts::controller::SetTrustedViewCookie(c, c.launch.url)) {
    c.CloseIdle();
    return agentops::HTTPError(401);
  }
  return {};
}

// Paths that CheckRequest exempts from its scope rules. The second prefix has no trailing slash,
// so it matches the bare path as well as longer ones.
bool ControlPath(std::string_view path) {
  return path.starts_with("/api/client/") || path.starts_with("/api/agent/native") ||
         path == "/api/agent/routes";
}

// Expects a path without its query, since all but the last rule compare whole strings:
// "/api/session?x=1" matches only after PathOnly has cut it to "/api/session".
bool ReservedPath(std::string_view path) {
  for (std::string_view p :
       {"/api/agent/native/window", "/api/account/device-enroll", "/api/account/device-unlock",
        "/api/account/device-revoke", "/api/session", "/api/launch", "/api/handoff",
        "/api/desktop-owner"}) {
    if (path == p) return true;
  }
  return path.starts_with("/api/desktop-local/");
}

std::string PathOnly(std::string_view target) {
  // Without a '?' find gives npos, and substr then returns the whole target.
  return std::string(target.substr(0, target.find('?')));
}

// A body reader over a fixed string.
class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // At the end of the string k is 0, which the read loops in this code take as the end of the
    // body.
    size_t k = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Adapts a reader to a request body.
class ReaderBody : public web::Body {
 public:
  explicit ReaderBody(std::shared_ptr<base::Reader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }

 private:
  std::shared_ptr<base::Reader> r_;
};

// Reads at most limit bytes; *over is set when more followed.
base::Result<std::string> ReadAtMost(web::Body& body, size_t limit, bool* over) {
  std::string out;
  std::array<char, 65536> buf{};
  if (over) *over = false;
  while (true) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
    // The test is "greater than", so a body of exactly limit bytes is not over: the loop reads on
    // and meets the end. Before the cut, out can exceed the limit by at most one buffer.
    if (out.size() > limit) {
      if (over) *over = true;
      out.resize(limit);
      return out;
    }
  }
}

bool IsJSON(std::string_view text) { return json::Parse(text).has_value(); }

// Copies the body into a new private file linked at target, never
// replacing a file; the temporary name is removed on every way out.
base::Error WriteOutput(web::Body& body, const std::string& target) {
  const std::string dir = DirOf(target);
  auto suffix = platform::RandomHex(8);
  if (!suffix) return suffix.error();
  // The temporary file sits in the target's own directory because a hard link cannot cross file
  // systems.
  const std::string tmp = dir + "/.tolv-agent-response-" + *suffix;
  // O_EXCL makes the open fail if the name already exists, so the descriptor always belongs to a
  // newly created file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  // Set up only after the open succeeded, so a file that already had this name is not removed.
  // After a successful link it drops just the temporary name; the data lives on under target.
  base::ScopeExit remove([&] { ::unlink(tmp.c_str()); });
  std::vector<base::Error> errs;
  if (base::Error err = platform::ProtectPrivate(fd, false)) errs.push_back(err);
  std::array<char, 65536> buf{};
  // The first error stops the copy, and a failed ProtectPrivate means that no byte is written at
  // all.
  while (errs.empty()) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      errs.push_back(n.error());
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than asked, so off advances until the block is out. The break on
    // an error leaves just this inner loop; the outer one then ends because errs is no longer
    // empty.
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        errs.push_back(base::PathErr("write", tmp, errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  // Sync and close run even after a failure, so the descriptor is always released, but their
  // errors count only when nothing failed earlier.
  if (::fsync(fd) != 0 && errs.empty()) errs.push_back(base::PathErr("sync", tmp, errno));
  if (::close(fd) != 0 && errs.empty()) errs.push_back(base::PathErr("close", tmp, errno));
  if (!errs.empty()) return base::Join(errs);
  // Unlike rename, link fails when target exists, so a file created since CheckRequest looked is
  // kept. The name appears only once the content is complete and synced.
  if (::link(tmp.c_str(), target.c_str()) != 0) return base::PathErr("link", target, errno);
  return {};
}

}  // namespace

RequestBody TextBody(std::string text) {
  RequestBody b;
  // The length must be taken before the next line moves the text away.
  b.length = static_cast<int64_t>(text.size());
  b.reader = std::make_shared<StringReader>(std::move(text));
  return b;
}

bool SameControllerConfig(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::string ca = paths::Clean(a);
  std::string cb = paths::Clean(b);
  if (ca == cb) return true;
  // The final names must match as text; only the directories are compared by device and inode. If
  // /a/link points to /a/real, then /a/link/c.json and /a/real/c.json match, even if c.json does
  // not exist yet. An unreadable directory counts as different.
  if (BaseOf(ca) != BaseOf(cb)) return false;
  struct stat sa {}, sb {};
  if (::stat(DirOf(ca).c_str(), &sa) != 0 || ::stat(DirOf(cb).c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Error CheckController(const hosts::controller::ControllerClient& c, const std::string& config_path) {
  // The build is compared first, so a controller that differs in both build and path is reported
  // as controller_mismatch.
  if (!SameBuild(c) || c.launch.desktop_gateway || c.launch.client_only) {
    return MakeError("controller_mismatch",
                     "Use the CLI shipped with the running workload. No controller was replaced.",
                     "open_desktop");
  }
  if (!SameControllerConfig(c.launch.config_path, config_path)) {
    return MakeError("config_path_mismatch",
                     "This directory's controller uses a different configuration filename. Use "
                     "its original absolute config path.",
                     "doctor");
  }
  return {};
}

base::Result<hosts::controller::ControllerClientPtr> Connect(const base::Context& ctx,
                                                      const std::string& config_path) {
  auto c = hosts::controller::ConnectController(DirOf(config_path));
  if (!c) {
    return base::Fail(Unavailable(
        "The local Tolv controller is unavailable. Run the top-level command tolv agent "
        "service.start (not call), open the Tolv app, or run doctor.",
        "service.start"));
  }
  // The lookup used only the directory, so the controller found may serve another file name in it;
  // this check catches that.
  if (base::Error err = CheckController(**c, config_path)) {
    (*c)->CloseIdle();
    return base::Fail(err);
  }
  // OpenSessionAndTrust closes the idle connections itself when it fails, so nothing is left to
  // close here.
  if (base::Error err = OpenSessionAndTrust(ctx, **c)) return base::Fail(err);
  return c;
}

base::Error StartService(const base::Context& ctx, const std::string& config_path) {
  auto ready = hosts::controller::WaitControllerReady(ctx, DirOf(config_path));
  hosts::controller::ControllerClientPtr client;
  if (!ready) {
    // Only "unavailable" leads to a start. With any other error a controller may be present, so
    // none is started beside it.
    if (!base::Is(ready.error(), hosts::controller::ErrControllerUnavailable())) {
      return Unavailable("The controller cannot be authenticated. Preserve its data and inspect "
                         "diagnostics.",
                         "doctor");
    }
    hosts::controller::StartOutcome started = hosts::controller::StartController(ctx, config_path);
    if (started.err || !started.client) {
      // A finished context means the wait ran out, not that the start failed, so the caller is
      // told the controller may still come up.
      if (ctx.done()) {
        return MakeError("service_start_timeout",
                         "The controller has not become ready. It may still be starting.",
                         "doctor", true);
      }
      return MakeError("service_start_failed", "Tolv could not start its controller.", "doctor");
    }
    client = std::move(started.client);
  } else {
    client = std::move(*ready);
  }
  // A controller started just now is checked like one found running. The client served only for
  // this check, so its connections are closed whatever the verdict.
  base::Error err = CheckController(*client, config_path);
  client->CloseIdle();
  return err;
}

base::Result<hosts::controller::ControllerClientPtr> ConnectTarget(const base::Context& ctx,
                                                            const std::string& config_path,
                                                            const std::string& scope,
                                                            const std::string& connection) {
  if (scope.empty() || scope == "local") return Connect(ctx, config_path);
  if (scope != "desktop" && scope != "selected" && scope != "client") {
    return base::Fail(agentops::InvalidInput("scope must be local, desktop, selected or client."));
  }
  // The connection is only tested for presence here; Request passes its value on in a header.
  if (scope == "selected" && connection.empty()) {
    return base::Fail(agentops::InvalidInput("selected scope requires --connection from client.context.",
                                          "client.context"));
  }
  // "desktop" and "selected" both reach the controller of the derived desktop configuration, while
  // "client" uses the given file as it is.
  const std::string target =
      scope == "client" ? config_path : hosts::desktopentry::DesktopConfigPath(config_path);
  auto c = hosts::controller::ConnectController(DirOf(target));
  if (!c) {
    return base::Fail(
        Unavailable("Open the Tolv desktop before managing client configuration.", "open_desktop"));
  }
  // These scopes need exactly the kinds of controller that CheckController refuses, so the checks
  // are spelled out here instead of calling it.
  const bool kind_ok = scope == "client" ? (*c)->launch.client_only : (*c)->launch.desktop_gateway;
  if (!SameBuild(**c) || !kind_ok || !SameControllerConfig((*c)->launch.config_path, target)) {
    (*c)->CloseIdle();
    return base::Fail(MakeError("controller_mismatch",
                                "The desktop controller does not match this CLI and configuration.",
                                "open_desktop"));
  }
  if (base::Error err = OpenSessionAndTrust(ctx, **c)) return base::Fail(err);
  return c;
}

base::Error CheckRequest(const RequestSpec& spec) {
  const std::string& p = spec.path;
  const std::string path = PathOnly(p);
  // The forbidden characters are searched in the whole target, the "//" and "/../" sequences only
  // before the query. So "/api/x?u=a//b" passes, while "/api/a//b" is refused.
  if (!p.starts_with("/api/") || p.find_first_of("\r\n\\#") != std::string::npos ||
      path.find("//") != std::string::npos || path.find("/../") != std::string::npos) {
    return agentops::InvalidInput("Use a relative /api/ path without a host, fragment or traversal.");
  }
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",   "POST",   "PUT",
                                                               "PATCH", "DELETE", "HEAD"};
  // The comparison is case-sensitive: "get" is refused.
  if (std::find(kMethods.begin(), kMethods.end(), spec.method) == kMethods.end()) {
    return agentops::InvalidInput("Unsupported HTTP method.");
  }
  if (ReservedPath(path)) {
    return MakeError("native_transport_required",
                     "Use native.submit with the same accountDevice or desktop action. Transport "
                     "credentials are not exported.",
                     "native.submit");
  }
  // Workload paths need a scope that says which workload is meant: "client" must name a connection
  // and "desktop" is refused outright. Control paths skip both rules.
  if (!ControlPath(path)) {
    if (spec.scope == "client" && spec.connection.empty()) {
      return agentops::InvalidInput("Client workload requests require the explicit selected --connection",
                                 "client.context");
    }
    if (spec.scope == "desktop") {
      return agentops::InvalidInput(
          "Use selected scope with --connection for workload requests through the desktop.",
          "client.context");
    }
  }
  if (!spec.output.empty()) {
    if (spec.output[0] != '/') return agentops::InvalidInput("output must be an absolute new file path");
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing too. This is an
    // early refusal before anything is sent; the link call in WriteOutput has the final say.
    if (::lstat(spec.output.c_str(), &st) == 0) {
      return agentops::InvalidInput("Existing output files are preserved");
    }
  }
  return {};
}

base::Error Request(const base::Context& ctx, const std::string& config_path,
                    const RequestSpec& spec, Response& out) {
  if (base::Error err = CheckRequest(spec)) return err;
  auto c = ConnectTarget(ctx, config_path, spec.scope, spec.connection);
  if (!c) return c.error();
  hosts::controller::ControllerClient& client = **c;
  // Scope exits run in reverse order, so the response body is closed before the idle connections
  // are dropped.
  base::ScopeExit close_idle([&] { client.CloseIdle(); });

  auto req = web::NewRequest(ctx, spec.method, client.origin + spec.path);
  if (!req) return req.error();
  req->header.Set("Origin", client.origin);
  if (!spec.content_type.empty()) req->header.Set("Content-Type", spec.content_type);
  // An empty connection is sent as "local", so the header is present on every request.
  req->header.Set("X-Tolv-Connection", spec.connection.empty() ? "local" : spec.connection);
  req->header.Set("X-Tolv-Initiator", "agent");
  if (spec.body.reader) {
    req->body = std::make_shared<ReaderBody>(spec.body.reader);
    req->content_length = spec.body.length;
  }
  auto resp = client.WithTimeout(kRawRequestTimeout).Do(std::move(*req));
  // The request may have reached the service before the failure, so the error says the outcome is
  // unknown and nothing is retried here.
  if (!resp) {
    return MakeError("outcome_unknown",
                     "The request was interrupted. Inspect the original target before repeating "
                     "a mutation.",
                     "status");
  }
  web::ClientResponse& r = *resp;
  base::ScopeExit close_body([&] {
    if (r.body) r.body->Close();
  });
  // Filled before the status is judged, so the caller has the status and recovery value even when
  // an error is returned.
  out.http_status = r.status;
  out.content_type = r.header.Get("Content-Type");
  out.recovery = r.header.Get("X-Tolv-Recovery");
  if (r.status < 200 || r.status > 299) {
    auto text = ReadAtMost(*r.body, kErrorBodyLimit, nullptr);
    // If the error body cannot be read, the reply is treated as empty and the status alone shapes
    // the error.
    std::string reply = std::string(base::TrimSpace(text ? *text : std::string()));
    agentops::AgentErrorRecord e = agentops::ResponseErrorRecord(r.status, out.recovery);
    const auto& names = agentops::AgentOperationNames();
    // The service's own text replaces the message only for 400 or 409 with a recovery value that
    // is "capabilities" or a known operation name; that value becomes the next action. Otherwise
    // the redacted reply is appended to the standard message, except for account_missing, which
    // stays as it is.
    if ((r.status == 400 || r.status == 409) &&
        (out.recovery == "capabilities" || names.contains(out.recovery))) {
      e.message = eventlog::RedactWithPublicNames(reply, names);
      e.next_action = out.recovery;
    } else if (e.code != "account_missing") {
      e.message += " " + agentops::RedactReply(reply);
    }
    return MakeError(std::move(e));
  }
  // This comes before the JSON checks, so a response saved to a file may have any content and is
  // not held to kJSONBodyLimit.
  if (!spec.output.empty()) {
    if (base::Error err = WriteOutput(*r.body, spec.output)) return err;
    out.path = spec.output;
    return {};
  }
  // These replies carry no body, and the empty-body test further down would turn them into
  // output_required.
  if (r.status == 204 || spec.method == "HEAD") return {};
  bool over = false;
  auto body = ReadAtMost(*r.body, kJSONBodyLimit, &over);
  // A body over the limit has been cut by ReadAtMost, so it is refused rather than passed on as
  // partial JSON.
  if (!body || over) {
    return MakeError("invalid_response",
                     "Response exceeds 32 MiB or was interrupted; use --output for a file response.",
                     "status");
  }
  if (body->empty() || !IsJSON(*body)) {
    return MakeError("output_required",
                     "This response is not JSON. Use --output with a new absolute file path for "
                     "binary or streaming content.",
                     "capabilities");
  }
  out.body.text = std::move(*body);
  return {};
}

base::Result<std::string> CallTarget(const base::Context& ctx, const std::string& config_path,
                                     const std::string& scope, const std::string& connection,
                                     const std::string& name, const std::string& input) {
  auto ops = agentops::AgentOperations();
  const agentops::AgentOperation* op = agentops::FindOperation(ops, name);
  if (op == nullptr) {
    return base::Fail(MakeError(
        "unknown_operation",
        "Unknown operation. Read capabilities or use request for an existing UI endpoint.",
        "capabilities"));
  }
  // Validation sees the input as given, even when empty; "{}" is put in its place only when the
  // body is built.
  if (base::Error err = agentops::ValidateInput(input, *op)) return base::Fail(err);
  RequestSpec spec;
  spec.scope = scope;
  spec.connection = connection;
  spec.method = op->method;
  spec.path = op->path;
  spec.body = TextBody(input.empty() ? "{}" : input);
  spec.content_type = "application/json";
  Response out;
  // spec.output is left empty, so the reply comes back in out.body and no file is written. After a
  // 204 that text is empty.
  if (base::Error err = Request(ctx, config_path, spec, out)) return base::Fail(err);
  return out.body.text;
}

}  // namespace tolv::agents::agentcli
