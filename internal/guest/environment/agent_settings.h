// The agents' settings patch (POST /api/agent/settings): a partial change
// merged into the current settings view, validated, and either previewed or
// applied as a settings job; and the browser home page that the patch saves
// on its own path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/routes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::environment {

// Merges patch into current, both JSON objects, in place: a null anywhere
// in the patch fails with "settings cannot be null" (nothing more is
// merged); an object is merged into the current value of its key (a
// missing, null or non-object current value counts as {}); anything else,
// arrays included, replaces the current value.
base::Error MergeAgentSettings(json::Value& current, const json::Value& patch);

// The trimmed home page when it is an absolute http or https URL of at most
// 8192 bytes with a host and no user information; otherwise
// "新标签页地址必须是完整的 HTTP 或 HTTPS 网址，且不能包含用户名或密码".
base::Result<std::string> ValidateBrowserHome(std::string_view text);

// Validates and saves the home page in workbench.json under the operation
// lock (tried, never waited for), answering {"browser_home_url": url}.
void SaveBrowserHome(const RoutesEnv& e, web::ResponseWriter& w, const std::string& url);

// POST /api/agent/settings.
void HandleAgentSettings(const std::shared_ptr<const RoutesEnv>& env, web::ResponseWriter& w,
                         web::Request& r);

}  // namespace tolv::guest::environment
