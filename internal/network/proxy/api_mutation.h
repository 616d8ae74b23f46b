// POST /api/proxy/{action}: the checks of a change request, then the change
// as a job of kind "proxy".
#pragma once

#include "internal/network/proxy/change_jobs.h"
#include "internal/network/proxy/service.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

inline constexpr std::string_view kManagedHostRefusal =
    "托管云工作区由宿主机统一管理纯净出口，无需手动修改代理";
inline constexpr std::string_view kLocalConfigRefusal =
    "请在这台电脑的 Tolv 窗口中导入本机代理配置；其他连接可手动上传配置文件";
// The body limit of a change request.
inline constexpr int64_t kMutationBodyLimit = 12 << 20;

void ProxyMutation(Service& s, ProxyChanges& changes, web::ResponseWriter& w, web::Request& r);

// True for a request from this computer's desktop window; otherwise
// answers 403 and gives false.
bool RequireLocalConfigAccess(Service& s, web::ResponseWriter& w, const web::Request& r);

}  // namespace tolv::network::proxy
