// The embedded verification view: a child web view of the main window laid
// over the area the page reserves, its bounds check, its navigation rule
// and its start-up script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/web_view_host.h"

namespace tolv::shell {

// The show command's "bounds": logical pixels of the main window's client
// area.
struct EmbeddedBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;
};

inline constexpr double kCaptchaMinWidth = 280;
inline constexpr double kCaptchaMinHeight = 100;

// The bounds of a JSON object with numeric x, y, width, height and a
// boolean visible (other members ignored); nullopt otherwise.
std::optional<EmbeddedBounds> ParseEmbeddedBounds(const nlohmann::ordered_json& v);

// True when the four numbers are finite, x and y are not negative, the size
// is at least 280 by 100 and the rectangle ends within one logical pixel
// past the window's logical width and height. Bounds are never clamped.
bool CaptchaBoundsFit(const EmbeddedBounds& b, double window_width, double window_height);

// Whether the verification view may open target, given the session's page
// address: about:blank and about:srcdoc; the page itself (same scheme, host
// and effective port, path "/desktop-verify/", no fragment or the page's
// own); the callback address named in the page's fragment, exactly. Never
// an address with user information or a query.
bool CaptchaNavigationAllowed(std::string_view target, std::string_view page_url);

// The script run at document start in the view's top-level document: on the
// verification page of one of the two verification hosts it fits the page
// into the small view and posts the page's success form to the loopback
// callback once. It calls nothing of the shell.
std::string CaptchaInitScript();

// Shows, moves or hides the view of session id (trimmed), creating it on the
// first visible show. Must not run on the user-interface thread.
base::Result<nlohmann::ordered_json> ShowCaptchaView(VerificationState& slot, WebViewHost& host,
                                                     std::string_view id,
                                                     const EmbeddedBounds& bounds);

// Closes the view of session id (trimmed) when there is one; an id that is
// not a UUID does nothing. Never fails.
void CloseCaptchaView(WebViewHost& host, std::string_view id);

// Closes every view whose label begins with "captcha-"; failures ignored.
void CloseAllCaptchaViews(WebViewHost& host);

}  // namespace tolv::shell
