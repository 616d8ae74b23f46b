#include "internal/guest/environment/agent_settings.h"

#include <map>
#include <mutex>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {

namespace {

constexpr std::string_view kInvalidHome =
    "新标签页地址必须是完整的 HTTP 或 HTTPS 网址，且不能包含用户名或密码";
constexpr size_t kMaxHomeBytes = 8192;

struct PatchRequest {
  std::map<std::string, json::Value> patch;
  bool dry_run = false;
  bool save_static_draft = false;
};
constexpr auto JsonFields(const PatchRequest*) {
  return json::Fields(json::Field("patch", &PatchRequest::patch),
                      json::Field("dry_run", &PatchRequest::dry_run),
                      json::Field("save_static_draft", &PatchRequest::save_static_draft));
}

struct HomeReply {
  std::string browser_home_url;
};
constexpr auto JsonFields(const HomeReply*) {
  return json::Fields(json::Field("browser_home_url", &HomeReply::browser_home_url));
}

Preferences CurrentPreferencesOf(const RoutesEnv& e) {
  std::lock_guard lock(*e.mu);
  return *e.preferences;
}

// The settings the patch proposes: the current settings view with the patch
// merged in, read back strictly as a settings record and checked.
base::Result<SettingsProposal> ProposeFromPatch(const RoutesEnv& e, const json::Value& patch,
                                                bool save_static_draft) {
  if (e.load_config) {
    if (auto cfg = e.load_config(e.config_path); cfg && !*cfg) return base::Fail(cfg->error());
  }
  auto view = e.runtime().SettingsView(CurrentPreferencesOf(e));
  if (!view) return base::Fail(view.error());
  auto text = json::Encode(*view);
  if (!text) return base::Fail(text.error());
  auto merged = json::Parse(*text);
  if (!merged) return base::Fail(merged.error());
  if (base::Error err = MergeAgentSettings(*merged, patch)) return base::Fail(err);
  auto merged_text = json::Write(*merged);
  if (!merged_text) return base::Fail(merged_text.error());
  SettingsProposal proposal;
  Settings& settings = proposal;
  if (json::DecodeStrict(*merged_text, settings)) {
    return base::Fail(base::Error::New("unknown setting or invalid value"));
  }
  // An empty page is the built-in one.
  if (!proposal.browser_home_url.empty()) {
    auto home = ValidateBrowserHome(proposal.browser_home_url);
    if (!home) return base::Fail(home.error());
    proposal.browser_home_url = *home;
  }
  proposal.save_static_draft = save_static_draft;
  auto proposed = e.runtime().ProposedSettings(e.profile, proposal);
  if (!proposed) return base::Fail(proposed.error());
  return proposal;
}

}  // namespace

base::Error MergeAgentSettings(json::Value& current, const json::Value& patch) {
  if (!current.is_object()) current = json::Value::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) return base::Error::New("settings cannot be null");
    if (value.is_object()) {
      json::Value inner = json::Value::object();
      if (auto it = current.find(key); it != current.end() && it->is_object()) inner = *it;
      if (base::Error err = MergeAgentSettings(inner, value)) return err;
      current[key] = std::move(inner);
    } else {
      current[key] = value;
    }
  }
  return {};
}

base::Result<std::string> ValidateBrowserHome(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  auto u = url::Parse(trimmed);
  if (trimmed.size() > kMaxHomeBytes || !u || (u->scheme != "http" && u->scheme != "https") ||
      u->host.empty() || u->has_user || u->has_password) {
    return base::Fail(base::Error::New(std::string(kInvalidHome)));
  }
  return std::string(trimmed);
}

void SaveBrowserHome(const RoutesEnv& e, web::ResponseWriter& w, const std::string& url) {
  auto home = ValidateBrowserHome(url);
  if (!home) {
    web::Error(w, home.error().message(), 400);
    return;
  }
  std::unique_lock op(*e.op, std::try_to_lock);
  if (!op.owns_lock()) {
    web::Error(w, "环境正在执行其他操作，请稍后保存", 409);
    return;
  }
  if (e.closing && e.closing()) {
    web::Error(w, "服务正在关闭", 503);
    return;
  }
  // The guest browser takes the page when the browser area arrives; until
  // then there is nothing running to push it to. The copy, the write and
  // the publication hold the one preferences writer's lock, so a key that
  // another writer changes is never lost.
  {
    std::lock_guard writer(Writer().mutex());
    Preferences next = CurrentPreferencesOf(e);
    next.browser_home_url = *home;
    if (base::Error err =
            records::WritePrivate(e.profile + "/" + std::string(kPreferencesFile), next)) {
      web::Error(w, "保存浏览器设置失败，请重试", 400);
      return;
    }
    if (e.publish_browser_home) e.publish_browser_home(*home);
  }
  op.unlock();
  webjson::JSONReply(w, HomeReply{*home});
}

void HandleAgentSettings(const std::shared_ptr<const RoutesEnv>& env, web::ResponseWriter& w,
                         web::Request& r) {
  const RoutesEnv& e = *env;
  PatchRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (req.patch.contains("browser_home_url") && !req.dry_run) {
    if (req.patch.size() == 1) {
      const json::Value& home = req.patch.at("browser_home_url");
      if (!home.is_string()) {
        web::Error(w, "Invalid browser_home_url", 400);
        return;
      }
      // The browser's own save pushes the page to the running guest browser
      // first; without a browser area the page is only saved.
      if (e.save_browser_home) return e.save_browser_home(w, r, home.get<std::string>());
      SaveBrowserHome(e, w, home.get<std::string>());
      return;
    }
    w.header().Set("X-Tolv-Recovery", "browser.preferences.set");
    web::Error(w, "Change browser_home_url through browser.preferences.set separately from "
                  "environment settings",
               400);
    return;
  }
  if (req.patch.empty()) {
    web::Error(w, "patch must contain at least one setting", 400);
    return;
  }
  if (!e.runtime().HasSettings()) {
    webjson::NotBuilt(w, "环境状态与设置");
    return;
  }
  json::Value patch = json::Value::object();
  for (const auto& [key, value] : req.patch) patch[key] = value;
  auto proposal = ProposeFromPatch(e, patch, req.save_static_draft);
  if (!proposal) {
    webjson::RequestError(w, proposal.error());
    return;
  }
  if (req.dry_run) {
    auto prefs = e.runtime().ProposedSettings(e.profile, *proposal);
    if (!prefs) {
      webjson::RequestError(w, prefs.error());
      return;
    }
    auto view = e.runtime().SettingsView(*prefs);
    if (!view) {
      webjson::RequestError(w, view.error());
      return;
    }
    // The environment configuration of the preview is the proposal's, which
    // nothing has written yet.
    Settings preview = *view;
    preview.dns_url = proposal->dns_url;
    preview.dns_fallback_urls = proposal->dns_fallback_urls;
    preview.dns_public_fallback = proposal->dns_public_fallback;
    preview.dns_bootstrap_urls = proposal->dns_bootstrap_urls;
    preview.timezone = proposal->timezone;
    preview.locale = proposal->locale;
    preview.browser_language = proposal->browser_language;
    preview.exit_policy = proposal->exit_policy.Normalized();
    webjson::JSONReply(w, preview);
    return;
  }
  const std::string initiator =
      jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path);
  const bool save_static_draft = req.save_static_draft;
  AnswerSubmission(w, e.runner->Submit(initiator, "settings", "",
                                       [env, patch, save_static_draft]() -> base::Error {
                                         // The proposal again, against the
                                         // settings current now.
                                         auto p = ProposeFromPatch(*env, patch, save_static_draft);
                                         if (!p) return p.error();
                                         return env->runtime().ApplyWithOptions(
                                             env->runner->OperationContext(), *p, true);
                                       }));
}

}  // namespace tolv::guest::environment
