#include "internal/vm/config/httpclientutil/httpclientutil.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::config::httpclientutil {
namespace {

constexpr size_t kBodyLimit = 65536;

struct ErrorBody {
  std::string message;
};
constexpr auto JsonFields(const ErrorBody*) { return json::Fields(json::Field("message", &ErrorBody::message)); }

}  // namespace

std::string HTTPStatusError::message() const {
  if (!body_.empty() && body_.size() < kBodyLimit) {
    ErrorBody b;
    if (body_ == "null" || !json::DecodeLenient(body_, b)) return b.message;
  }
  std::string reason(web::StatusText(status_));
  return "unexpected HTTP status " + std::to_string(status_) + (reason.empty() ? "" : " " + reason) +
         ", body=" + base::QuoteBackquoted(body_);
}

base::Error Successful(web::ClientResponse& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  std::string body;
  if (response.body) {
    char buf[4096];
    while (body.size() < kBodyLimit) {
      auto n = response.body->Read(buf, std::min(sizeof buf, kBodyLimit - body.size()));
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
  }
  return base::Error(std::make_shared<HTTPStatusError>(response.status, std::move(body)));
}

namespace {

base::Result<web::ClientResponse> Send(const base::Context& ctx, web::Client& client, std::string_view method,
                                       std::string_view url) {
  auto resp = method == "HEAD" ? client.Head(ctx, url) : client.Get(ctx, url);
  if (!resp) return base::Fail(resp.error());
  if (base::Error err = Successful(*resp)) {
    if (resp->body) (void)resp->body->Close();
    return base::Fail(err);
  }
  return std::move(*resp);
}

}  // namespace

base::Result<web::ClientResponse> Get(const base::Context& ctx, web::Client& client, std::string_view url) {
  return Send(ctx, client, "GET", url);
}

base::Result<web::ClientResponse> Head(const base::Context& ctx, web::Client& client, std::string_view url) {
  return Send(ctx, client, "HEAD", url);
}

base::Result<std::shared_ptr<web::Client>> NewHTTPClientWithSocketPath(const std::string& socket_path) {
  struct stat st;
  if (::lstat(socket_path.c_str(), &st) != 0) return base::Fail(base::PathErr("lstat", socket_path, errno));
  auto unix = std::make_shared<web::UnixDialer>();
  web::TransportOptions topts;
  topts.dialer = std::make_shared<web::DialerFunc>(
      [unix, socket_path](const base::Context& ctx, std::string_view, std::string_view) {
        return unix->Dial(ctx, "unix", socket_path);
      });
  web::ClientOptions copts;
  copts.transport = std::make_shared<web::Transport>(topts);
  return std::make_shared<web::Client>(copts);
}

}  // namespace tolv::vm::config::httpclientutil
