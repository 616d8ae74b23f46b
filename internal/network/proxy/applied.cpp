/*
 * Decides whether the saved store and the environment configuration describe the same applied
 * route. Applied and AppliedCached run the same two checks in the same order and differ in where
 * the store comes from and in what they return. The first error found is the one reported.
 */
#include "internal/network/proxy/applied.h"

#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/routes.h"

namespace tolv::network::proxy {

base::Error CheckApplied(const Store& s, const std::string& proxy_url,
                         const std::string& proxy_revision) {
  if (FindNode(s, s.selected) == nullptr) return base::Error::New(std::string(kNoSelectionText));
  if (base::Result<std::vector<std::string>> route = Route(s); !route) return route.error();
  // The empty tests matter: without them two missing revisions would compare equal, and a store
  // that was never applied could pass.
  if (proxy_revision.empty() || s.revision.empty() || proxy_revision != s.revision ||
      proxy_url != Endpoint(s))
    return base::Error::New(std::string(kNotAppliedText));
  return {};
}

base::Error RetiredRouteCheck(const std::string& config_dir) {
  base::Result<std::string> bound = BoundInterface(RuntimePath(config_dir));
  // Only this one error is passed on, so a configuration that is missing or unreadable does not
  // fail the check.
  if (!bound && base::Is(bound.error(), ErrLocalProxyNode())) return bound.error();
  return {};
}

base::Result<Store> Applied(const std::string& config_dir, const std::string& proxy_url,
                            const std::string& proxy_revision) {
  base::Result<Store> s = Load(config_dir);
  if (!s) return base::Fail(s.error());
  if (base::Error e = CheckApplied(*s, proxy_url, proxy_revision)) return base::Fail(e);
  if (base::Error e = RetiredRouteCheck(config_dir)) return base::Fail(e);
  return s;
}

base::Error AppliedCached(StoreReader& reader, const std::string& config_dir,
                          const std::string& proxy_url, const std::string& proxy_revision) {
  base::Result<std::shared_ptr<const Store>> s = reader.Load(config_dir);
  if (!s) return s.error();
  if (base::Error e = CheckApplied(**s, proxy_url, proxy_revision)) return e;
  return RetiredRouteCheck(config_dir);
}

}  // namespace tolv::network::proxy
