// The JSON bodies of the guest browser's workbench actions and of the
// favourites collection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::browser::browser {

// A cookie as the cookie actions write it: name, value, domain and path
// always written, the rest left out when false, empty or 0.
struct InputCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;
  double expires = 0;
  bool partitioned = false;
};
constexpr auto JsonFields(const InputCookie*) {
  using C = InputCookie;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("name", &C::name), Field("value", &C::value),
                      Field("domain", &C::domain), Field("path", &C::path),
                      Field("secure", &C::secure, OmitEmpty),
                      Field("httpOnly", &C::httpOnly, OmitEmpty),
                      Field("sameSite", &C::sameSite, OmitEmpty),
                      Field("expires", &C::expires, OmitEmpty),
                      Field("partitioned", &C::partitioned, OmitEmpty));
}

// The body of the browser's actions (/api/browser/<action>), also the body
// sent to the controller: every member left out when empty, zero or false,
// except "id", "url" and "sequence" (always written) and "enabled" (left out
// only when absent).
struct Input {
  bool incognito = false;
  std::optional<bool> enabled;
  std::string cookieKey;
  std::vector<std::string> cookieKeys;
  std::optional<InputCookie> cookie;
  std::string scope;
  std::string query;
  int64_t page = 0;
  int64_t limit = 0;
  std::string range;
  double startTime = 0;
  double endTime = 0;
  std::string left;
  std::string right;
  std::string id;
  std::string url;
  int64_t x = 0;
  int64_t y = 0;
  int64_t deltaX = 0;
  int64_t deltaY = 0;
  int64_t width = 0;
  int64_t height = 0;
  double scale = 0;
  std::string workspace;
  std::string project_id;
  std::string grant;
  std::string text;
  std::string mode;
  std::string target;
  std::string session;
  std::string context;
  int64_t sequence = 0;
  int64_t selectionStart = 0;
  int64_t selectionEnd = 0;
};
constexpr auto JsonFields(const Input*) {
  using I = Input;
  using json::Field;
  constexpr auto O = json::OmitEmpty;
  return json::Fields(
      Field("incognito", &I::incognito, O), Field("enabled", &I::enabled, O),
      Field("cookieKey", &I::cookieKey, O), Field("cookieKeys", &I::cookieKeys, O),
      Field("cookie", &I::cookie, O), Field("scope", &I::scope, O), Field("query", &I::query, O),
      Field("page", &I::page, O), Field("limit", &I::limit, O), Field("range", &I::range, O),
      Field("startTime", &I::startTime, O), Field("endTime", &I::endTime, O),
      Field("left", &I::left, O), Field("right", &I::right, O), Field("id", &I::id),
      Field("url", &I::url), Field("x", &I::x, O), Field("y", &I::y, O),
      Field("deltaX", &I::deltaX, O), Field("deltaY", &I::deltaY, O),
      Field("width", &I::width, O), Field("height", &I::height, O),
      Field("scale", &I::scale, O), Field("workspace", &I::workspace, O),
      Field("project_id", &I::project_id, O), Field("grant", &I::grant, O),
      Field("text", &I::text, O), Field("mode", &I::mode, O), Field("target", &I::target, O),
      Field("session", &I::session, O), Field("context", &I::context, O),
      Field("sequence", &I::sequence), Field("selectionStart", &I::selectionStart, O),
      Field("selectionEnd", &I::selectionEnd, O));
}

// The body of POST /api/favorites.
struct FavoriteChange {
  std::string action;
  std::string id;
  std::string title;
  std::string url;
  std::string folder_id;
};
constexpr auto JsonFields(const FavoriteChange*) {
  using F = FavoriteChange;
  using json::Field;
  return json::Fields(Field("action", &F::action), Field("id", &F::id), Field("title", &F::title),
                      Field("url", &F::url), Field("folder_id", &F::folder_id));
}

}  // namespace tolv::browser::browser
