#include "internal/vm/drivers/client/client.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/text.h"
#include "internal/web/client.h"
#include "internal/web/dialer.h"

namespace tolv::vm::drivers::client {
namespace {

constexpr size_t kErrorBodyLimit = 65536;

const char* Reason(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct ErrorBody {
  std::string message;
};
constexpr auto JsonFields(const ErrorBody*) { return json::Fields(json::Field("message", &ErrorBody::message)); }

}  // namespace

std::string HTTPStatusError::message() const {
  if (!body_.empty() && body_.size() < kErrorBodyLimit) {
    ErrorBody b;
    if (body_ == "null" || !json::DecodeLenient(body_, b)) return b.message;
  }
  std::string status = std::to_string(status_) + " " + Reason(status_);
  return "unexpected HTTP status " + status + ", body=" + base::QuoteBackquoted(body_);
}

base::Result<std::unique_ptr<HostAgentClient>> HostAgentClient::New(const std::string& socket_path) {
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
  return std::unique_ptr<HostAgentClient>(new HostAgentClient(std::make_shared<web::Client>(copts)));
}

HostAgentClient::~HostAgentClient() = default;

base::Result<Info> HostAgentClient::GetInfo(const base::Context& ctx) {
  auto resp = http_->Get(ctx, "http://vuvu-hostagent/v1/info");
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    auto body = web::ReadAllLimited(resp->body.get(), kErrorBodyLimit);
    (void)resp->body->Close();
    std::string text = body ? *body : std::string();
    return base::Fail(base::Error(std::make_shared<HTTPStatusError>(resp->status, std::move(text))));
  }
  auto body = web::ReadAllLimited(resp->body.get(), size_t{1} << 20);
  (void)resp->body->Close();
  if (!body) return base::Fail(body.error());
  Info info;
  if (base::Error err = json::DecodeLenient(*body, info)) return base::Fail(err);
  return info;
}

}  // namespace tolv::vm::drivers::client
