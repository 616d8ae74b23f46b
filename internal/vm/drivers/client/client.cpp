/*
 * Sends GET requests to a host agent over its socket. New builds the HTTP client for one socket
 * path, and GetInfo and Screenshot each make one request through it. Both read the body under a
 * size cap and close it before looking at how the read went, so the error paths release it too.
 * Screenshot also rewords the failures a user can act on.
 */
#include "internal/vm/drivers/client/client.h"

#include "internal/foundation/base/text.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::drivers::client {

namespace hc = config::httpclientutil;

base::Result<std::unique_ptr<HostAgentClient>> HostAgentClient::New(const std::string& socket_path) {
  auto http = hc::NewHTTPClientWithSocketPath(socket_path);
  if (!http) return base::Fail(http.error());
  return std::unique_ptr<HostAgentClient>(new HostAgentClient(std::move(*http)));
}

HostAgentClient::~HostAgentClient() = default;

base::Result<Info> HostAgentClient::GetInfo(const base::Context& ctx) {
  auto resp = hc::Get(ctx, *http_, "http://vuvu-hostagent/v1/info");
  if (!resp) return base::Fail(resp.error());
  // The cap is 1 << 20 bytes, 1 MiB.
  auto body = web::ReadAllLimited(resp->body.get(), size_t{1} << 20);
  (void)resp->body->Close();
  if (!body) return base::Fail(body.error());
  Info info;
  if (base::Error err = json::DecodeLenient(*body, info)) return base::Fail(err);
  return info;
}

base::Result<std::string> HostAgentClient::Screenshot(const base::Context& ctx, const std::string& format) {
  std::string f = format.empty() ? "png" : format;
  // Past this check f is one of two plain words, so it can join the query below without escaping.
  if (f != "png" && f != "bmp") return base::Fail("unsupported format " + base::Quote(f) + ": must be png or bmp");
  auto resp = hc::Get(ctx, *http_, "http://vuvu-hostagent/v1/screenshot?format=" + f);
  if (!resp) {
    // Errors that carry no HTTP status, and statuses other than 404 and 422, fall through and are
    // returned unchanged.
    if (const auto* status = base::As<hc::HTTPStatusError>(resp.error())) {
      if (status->status() == 404) {
        return base::Fail(
            "hostagent does not support screenshot \u2014 restart the instance to pick up the latest hostagent "
            "binary");
      }
      if (status->status() == 422) {
        return base::Fail(
            "VM has no display configured \u2014 set video.display (e.g., \"default\") in the instance config");
      }
    }
    return base::Fail(resp.error());
  }
  // Reading one byte past the limit tells a body of exactly 33554432 bytes, which is accepted,
  // from a longer one.
  auto body = web::ReadAllLimited(resp->body.get(), kScreenshotLimit + 1);
  (void)resp->body->Close();
  if (!body) {
    if (base::As<web::BodyTooLargeError>(body.error())) {
      return base::Fail("screenshot response exceeds " + std::to_string(kScreenshotLimit >> 20) + " MB limit");
    }
    return base::Fail(body.error());
  }
  if (body->size() > kScreenshotLimit) {
    return base::Fail("screenshot response exceeds " + std::to_string(kScreenshotLimit >> 20) + " MB limit");
  }
  return *body;
}

}  // namespace tolv::vm::drivers::client
