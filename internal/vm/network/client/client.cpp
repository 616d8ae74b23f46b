#include "internal/vm/network/client/client.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::network::client {

base::Result<std::string> Client::GetBody(const std::string& route) {
  auto resp = client_->Get(base::Context::Background(), base_ + route);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail("unexpected status: " + std::to_string(resp->status));
  }
  auto body = web::ReadAll(resp->body.get());
  resp->body->Close();
  return body;
}

base::Error Client::Post(const std::string& route, base::Result<std::string> body) {
  if (!body) return body.error();
  auto resp = client_->Post(base::Context::Background(), base_ + route, "application/json", std::move(*body));
  if (!resp) return resp.error();
  if (resp->status == 200) {
    resp->body->Close();
    return {};
  }
  auto text = web::ReadAll(resp->body.get());
  resp->body->Close();
  if (!text) return base::Error::New("error while reading error message: " + text.error().message());
  return base::Error::New(std::string(base::TrimSpace(*text)));
}

base::Result<std::vector<ExposeRequest>> Client::List() {
  auto body = GetBody("/services/forwarder/all");
  if (!body) return std::unexpected(body.error());
  std::optional<std::vector<ExposeRequest>> out;
  if (base::Error err = json::DecodeLenient(*body, out)) return base::Fail(err);
  return out.value_or(std::vector<ExposeRequest>{});
}

base::Error Client::Expose(const ExposeRequest& req) { return Post("/services/forwarder/expose", json::Encode(req)); }

base::Error Client::Unexpose(const UnexposeRequest& req) {
  return Post("/services/forwarder/unexpose", json::Encode(req));
}

base::Result<std::vector<ZoneJSON>> Client::ListDNS() {
  auto body = GetBody("/services/dns/all");
  if (!body) return std::unexpected(body.error());
  std::optional<std::vector<ZoneJSON>> out;
  if (base::Error err = json::DecodeLenient(*body, out)) return base::Fail(err);
  return out.value_or(std::vector<ZoneJSON>{});
}

base::Error Client::AddDNS(const ZoneJSON& zone) { return Post("/services/dns/add", json::Encode(zone)); }

base::Result<std::map<std::string, std::string>> Client::ListDHCPLeases() {
  auto body = GetBody("/services/dhcp/leases");
  if (!body) return std::unexpected(body.error());
  std::map<std::string, std::string> out;
  if (base::Error err = json::DecodeLenient(*body, out)) return base::Fail(err);
  return out;
}

}  // namespace tolv::vm::network::client
