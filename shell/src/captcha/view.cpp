/*
 * Places the verification page in a child view of the main window and limits where that view may
 * navigate. ShowCaptchaView gets the address from the live session, derives the view's label from
 * the id, checks the rectangle and then hides, moves or creates the view. A new view carries the
 * init script, which posts the page's finished form to the loopback callback, and a navigation
 * rule that has to let that post through. No state is kept here: views are found again through the
 * host by label.
 */
#include "shell/src/captcha/view.h"

#include <cmath>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"
#include "shell/src/app/config.h"
#include "shell/src/captcha/form.h"
#include "shell/src/captcha/session.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMainWindow = "main";

// The text after the first "#", or nullopt without one.
std::optional<std::string_view> RawFragment(std::string_view address) {
  // An address ending in "#" gives an empty fragment, which is not the same as having none.
  // CaptchaNavigationAllowed relies on the difference.
  size_t hash = address.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  return address.substr(hash + 1);
}

Json ShowReply(bool visible) {
  Json reply = Json::object();
  reply["embedded"] = true;
  reply["visible"] = visible;
  return reply;
}

// The part of the script after the host list; see CaptchaInitScript.
constexpr std::string_view kScriptBody = R"JS(;
  try {
    if (window.top !== window.self) return;
  } catch (e) {
    return;
  }
  const loc = window.location;
  if (loc.protocol !== "https:" || !hosts.includes(loc.hostname.toLowerCase())) return;
  if (loc.pathname !== "/desktop-verify/" || loc.search !== "") return;
  const params = new URLSearchParams(loc.hash.replace(/^#/, ""));
  const callback = params.get("callback") || "";
  const state = params.get("state") || "";
  if (!/^http:\/\/127\.0\.0\.1:[0-9]+\/callback$/.test(callback)) return;
  if (!/^[0-9a-fA-F]{64}$/.test(state)) return;

  const css = [
    "html{min-width:280px!important}",
    "body{min-height:100vh!important;background:#fff!important}",
    "body::before,body::after,.brand,.title-block,.trust-note,.footer-copy" +
      "{display:none!important;content:none!important}",
    ".page-shell{padding:10px!important;min-height:100vh!important;display:block!important}",
    ".verify-card{width:100%!important;padding:8px!important;border:0!important;" +
      "border-radius:0!important;box-shadow:none!important;backdrop-filter:none!important;" +
      "-webkit-backdrop-filter:none!important}",
    ".state-panel{margin:0!important}",
  ].join("\n");

  let submitted = false;
  const inspect = () => {
    if (submitted) return;
    const success = document.getElementById("success-state");
    if (!success || success.hidden) return;
    const holder = document.getElementById("success-return");
    const form = holder ? holder.querySelector("form") : null;
    if (!form) return;
    if (form.getAttribute("action") !== callback) return;
    if ((form.getAttribute("method") || "").toLowerCase() !== "post") return;
    const inputs = Array.from(form.querySelectorAll("input"));
    const named = (name) => inputs.find((input) => input.name === name);
    const stateInput = named("state");
    if (!stateInput || stateInput.value !== state) return;
    const complete =
      (inputs.length === 2 && named("turnstileToken")) ||
      (inputs.length === 3 && named("tencentCaptchaTicket") && named("tencentCaptchaRandstr"));
    if (!complete) return;
    if (inputs.some((input) => input.value.trim() === "")) return;
    submitted = true;
    const button = form.querySelector('button[type="submit"], button:not([type])');
    if (button) button.textContent = "验证成功，继续登录…";
    const proto = HTMLFormElement.prototype;
    if (typeof proto.requestSubmit === "function") {
      proto.requestSubmit.call(form);
    } else {
      proto.submit.call(form);
    }
  };

  const start = () => {
    const style = document.createElement("style");
    style.textContent = css;
    (document.head || document.documentElement).appendChild(style);
    inspect();
    new MutationObserver(inspect).observe(document.body || document.documentElement, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["hidden"],
    });
  };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start, { once: true });
  } else {
    start();
  }
})();
)JS";

}  // namespace

// All five keys must be present with the right type, and integers count as numbers. Ranges are
// left to CaptchaBoundsFit, so negative sizes pass here.
std::optional<EmbeddedBounds> ParseEmbeddedBounds(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  EmbeddedBounds b;
  const std::pair<const char*, double*> numbers[] = {
      {"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}};
  for (const auto& [key, out] : numbers) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    *out = it->get<double>();
  }
  auto visible = v.find("visible");
  if (visible == v.end() || !visible->is_boolean()) return std::nullopt;
  b.visible = visible->get<bool>();
  return b;
}

bool CaptchaBoundsFit(const EmbeddedBounds& b, double window_width, double window_height) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) ||
      !std::isfinite(b.height)) {
    return false;
  }
  // The edges get one logical pixel of slack for fractional window sizes. A window 1001 pixels
  // wide at scale 1.5 is 667.33 wide, so a right edge at 668 fits and one at 669 does not.
  return b.x >= 0 && b.y >= 0 && b.width >= kCaptchaMinWidth && b.height >= kCaptchaMinHeight &&
         b.x + b.width <= window_width + 1 && b.y + b.height <= window_height + 1;
}

bool CaptchaNavigationAllowed(std::string_view target, std::string_view page_url) {
  if (target == "about:blank" || target == "about:srcdoc") return true;
  auto t = url::Parse(target);
  if (t) {
    // This comes before both permitted destinations, so a query or user name rules out the
    // callback as well as the page.
    if (!t->user.empty() || !t->password.empty() || !t->raw_query.empty() || t->force_query) {
      return false;
    }
    auto page = url::Parse(page_url);
    if (page && t->scheme == page->scheme && t->host == page->host && t->Port() == page->Port() &&
        t->EscapedPath() == "/desktop-verify/") {
      auto fragment = RawFragment(target);
      // The page may be loaded without a fragment or with its own, but not with another, which
      // could name a different callback or state.
      return !fragment || fragment == RawFragment(page_url);
    }
  } else if (target.find('?') != std::string_view::npos) {
    // A target that does not parse can still reach the comparison with the callback below, unless
    // it has a question mark.
    return false;
  }
  auto fragment = RawFragment(page_url);
  if (!fragment) return false;
  // The first "callback" field decides and later ones are not read.
  for (const auto& [name, value] : FormDecode(*fragment)) {
    if (name != "callback") continue;
    auto callback = url::Parse(value);
    if (!callback) return false;
    return target == url::Normalize(*callback).String();
  }
  return false;
}

// The opening here and the closing in kScriptBody form one function, so neither part is valid
// alone. JSON quoting makes the host list a valid script literal. The script's submitted flag is
// set before the button text changes, because that change wakes the observer again and would
// otherwise post the form twice.
std::string CaptchaInitScript() {
  const auto hosts = VerifyHosts();
  std::string script = "(() => {\n  \"use strict\";\n  const hosts = ";
  script += Json::array({hosts[0], hosts[1]}).dump();
  script += kScriptBody;
  return script;
}

base::Result<Json> ShowCaptchaView(VerificationState& slot, WebViewHost& host, std::string_view id,
                                   const EmbeddedBounds& bounds) {
  // The check precedes every lock and host call, so a refused call has touched nothing.
  if (std::this_thread::get_id() == slot.ui_thread) {
    return base::Fail(
        "内部状态错误：禁止在主 UI 线程同步操作内嵌人机验证视图（避免 WebView2 重入死锁）。");
  }
  std::string sid(base::TrimSpace(id));
  auto page = CaptchaPageUrl(slot, sid);
  if (!page) return base::Fail(page.error());
  auto label = CaptchaViewLabel(sid);
  if (!label) return base::Fail(label.error());

  // Hiding reads neither the rectangle nor the window, and a view that does not exist counts as
  // hidden. A host error tests true on failure, here and below.
  if (!bounds.visible) {
    if (host.HasView(*label) && host.HideView(*label)) return base::Fail("无法隐藏内嵌验证。");
    return ShowReply(false);
  }

  if (!host.HasWindow(kMainWindow)) return base::Fail("主窗口不可用。");
  auto scale = host.WindowScale(kMainWindow);
  // The scale is a divisor below, so zero, negative and non-finite values are refused.
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return base::Fail("无法读取窗口缩放。");
  auto size = host.WindowInnerSize(kMainWindow);
  if (!size) return base::Fail("无法读取窗口尺寸。");
  // The host reports physical pixels while the bounds are logical: 1200 at scale 1.5 is 800.
  double width = size->width / *scale;
  double height = size->height / *scale;

  if (!CaptchaBoundsFit(bounds, width, height)) {
    // An existing view is hidden so that it does not stay at its old place over a changed layout.
    // The caller gets the bounds error whether or not this works.
    if (host.HasView(*label)) (void)host.HideView(*label);
    return base::Fail("验证区域不在可见窗口内，请调整窗口大小后重试。");
  }
  LogicalRect rect{bounds.x, bounds.y, bounds.width, bounds.height};
  // An existing view is moved, not recreated, so the page keeps its progress. Bounds are set
  // before showing, or it would first appear at the old place.
  if (host.HasView(*label)) {
    if (host.SetViewBounds(*label, rect)) return base::Fail("无法调整内嵌验证区域。");
    if (host.ShowView(*label)) return base::Fail("无法显示内嵌验证。");
    return ShowReply(true);
  }

  ChildViewSpec spec;
  spec.label = *label;
  spec.url = *page;
  spec.init_script = CaptchaInitScript();
  // The rule holds its own copy of the address because the view goes on asking it after this
  // function has returned.
  spec.allow_navigation = [page_url = *page](const std::string& target) {
    return CaptchaNavigationAllowed(target, page_url);
  };
  spec.bounds = rect;
  if (host.CreateChildView(kMainWindow, spec)) {
    return base::Fail("无法加载内嵌验证，请重试或使用浏览器备用验证。");
  }
  // No lock is held while the view is created, so the session may end meanwhile, and a poll at
  // that moment would find no view to close. This second lookup catches that and removes the new
  // view.
  if (!CaptchaPageUrl(slot, sid)) {
    (void)host.CloseView(*label);
    return base::Fail("验证会话已结束。");
  }
  return ShowReply(true);
}

// An id that gives no label cannot have a view, so it is ignored. This lets PollCaptchaSession
// pass on whatever id it was given.
void CloseCaptchaView(WebViewHost& host, std::string_view id) {
  auto label = CaptchaViewLabel(base::TrimSpace(id));
  if (!label) return;
  if (host.HasView(*label)) (void)host.CloseView(*label);
}

void CloseAllCaptchaViews(WebViewHost& host) {
  // The labels are a copy, so closing views does not disturb the loop. The prefix test spares the
  // other views.
  for (const std::string& label : host.ViewLabels()) {
    if (label.starts_with(kCaptchaViewPrefix)) (void)host.CloseView(label);
  }
}

}  // namespace tolv::shell
