#include "internal/network/proxy/local_configs.h"

#include <vector>

#include "internal/network/proxy/api_mutation.h"
#include "internal/network/proxy/change_jobs.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::proxy {

namespace {
struct LocalConfigsReply {
  std::vector<LocalConfig> configs;
};
constexpr auto JsonFields(const LocalConfigsReply*) {
  return json::Fields(json::Field("configs", &LocalConfigsReply::configs));
}
}  // namespace

void ProxyLocalConfigs(Service& s, const std::string& key, web::ResponseWriter& w,
                       web::Request& r) {
  if (!RequireLocalConfigAccess(s, w, r)) return;
  LocalConfigsReply reply;
  if (LocalDiscover()) {
    base::Result<std::vector<LocalConfig>> found = LocalDiscover()(key);
    if (!found) return webjson::RequestError(w, found.error());
    reply.configs = std::move(*found);
  }
  webjson::JSONReply(w, reply);
}

}  // namespace tolv::network::proxy
