// The diagnostics command's way to a running service of its configuration
// directory: the control record gives the port and the controller token, a
// launch ticket opens a session, and the export route answers the bundle.
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/json/codec.h"
#include "internal/records/private.h"
#include "internal/workbench/control_files.h"
#include "internal/workbench/diagnostics_bundle.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {
namespace {

constexpr int64_t kControlRecordLimit = 65'536;
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr auto kExportTimeout = std::chrono::seconds(30);

struct TokenBody {
  std::string token;
};

constexpr auto JsonFields(const TokenBody*) {
  return json::Fields(json::Field("token", &TokenBody::token));
}

base::Error Unavailable() { return base::Error::New("control service is unavailable"); }

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A loopback request with the service's own origin; the controller token
// travels only in bodies to this address.
base::Result<web::ClientRequest> Request(const base::Context& ctx, const ControlFile& control,
                                         std::string_view method, std::string_view path,
                                         std::string body) {
  const std::string url = "http://127.0.0.1:" + std::to_string(control.port) + std::string(path);
  auto req = body.empty() ? web::NewRequest(ctx, method, url)
                          : web::NewRequest(ctx, method, url, std::move(body));
  if (!req) return req;
  req->host = control.origin.substr(control.origin.find("://") + 3);
  req->header.Set("Origin", control.origin);
  if (req->body) req->header.Set("Content-Type", "application/json");
  return req;
}

base::Result<std::string> ReadBody(web::ClientResponse& reply, size_t limit) {
  std::string out;
  char buf[16'384];
  for (;;) {
    auto n = reply.body->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) {
      (void)reply.body->Close();
      return base::Fail(base::Error::New("reply too large"));
    }
  }
}

}  // namespace

base::Result<DiagnosticsService> ConnectLocalDiagnosticsService(const std::string& config_path,
                                                                bool) {
  const std::string profile = DirOf(config_path);
  auto free = ControllerLockStatus(profile);
  if (!free || *free) return base::Fail(Unavailable());
  ControlFile control;
  if (records::ReadPrivateLenient(profile + "/" + kControlFileName, control, kControlRecordLimit)) {
    return base::Fail(Unavailable());
  }
  const std::string port = std::to_string(control.port);
  if (control.port < 1024 || control.port > 65535 || control.token.size() < 64 ||
      (control.origin != "http://localhost:" + port &&
       control.origin != "http://127.0.0.1:" + port)) {
    return base::Fail(Unavailable());
  }

  web::ClientOptions opts;
  opts.transport = std::make_shared<web::Transport>();
  opts.jar = std::make_shared<web::MemoryCookieJar>();
  opts.check_redirect = web::RefuseRedirects(base::Error::New("redirect refused"));
  auto client = std::make_shared<web::Client>(opts);

  // Whether the service answers at all: a launch ticket for this command.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExchangeTimeout);
  auto launchReq =
      Request(ctx, control, "POST", "/api/launch", *json::Encode(TokenBody{control.token}));
  if (!launchReq) return base::Fail(launchReq.error());
  auto launch = client->Do(std::move(*launchReq));
  if (!launch || launch->status != 200) {
    if (launch) (void)launch->body->Close();
    cancel();
    return base::Fail(Unavailable());
  }
  auto launchBody = ReadBody(*launch, 65'536);
  cancel();
  LaunchResponse launched;
  if (!launchBody || json::DecodeLenient(*launchBody, launched) ||
      launched.url.find('#') == std::string::npos) {
    return base::Fail(Unavailable());
  }
  const std::string ticket = launched.url.substr(launched.url.find('#') + 1);

  DiagnosticsService service;
  // The export's time limit ends when the service is closed.
  auto export_cancel = std::make_shared<base::CancelFunc>();
  service.close = [transport = opts.transport, export_cancel] {
    if (*export_cancel) (*export_cancel)();
    transport->CloseIdleConnections();
  };
  service.fetch = [client, control, ticket, export_cancel](
                      const std::string& connection_id,
                      bool link) -> base::Result<web::ClientResponse> {
    if (!link) {
      auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), kExchangeTimeout);
      auto req = Request(sctx, control, "POST", "/api/session", *json::Encode(TokenBody{ticket}));
      if (!req) return base::Fail(req.error());
      auto reply = client->Do(std::move(*req));
      if (!reply) return base::Fail(reply.error());
      (void)ReadBody(*reply, 65'536);
      scancel();
      if (reply->status != 200)
        return base::Fail(base::Error::New(std::string(kExportSessionFailed)));
    }
    // The export's time limit covers reading the body too, so the context
    // lives on with the reply (its deadline ends it).
    auto [ectx, ecancel] = base::WithTimeout(base::Context::Background(), kExportTimeout);
    *export_cancel = ecancel;
    auto req = Request(ectx, control, "GET", "/api/diagnostics/export", "");
    if (!req) return base::Fail(req.error());
    if (link) {
      req->header.Set("X-Tolv-Connection", "local");
    } else if (!connection_id.empty()) {
      req->header.Set("X-Tolv-Connection", connection_id);
    }
    return client->Do(std::move(*req));
  };
  return service;
}

}  // namespace tolv::workbench
