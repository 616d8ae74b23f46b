// The JSON bodies of the guest browser's workbench actions and of the
// favourites collection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/json/codec.h"

namespace tolv::browser {

// A cookie as the cookie actions write it.
struct InputCookie {
  // The initial values below make a cookie without flags plain: not secure, not HTTP-only, not
  // partitioned, and with an expiry of 0.
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  std::string sameSite;
  bool secure = false;
  bool httpOnly = false;
  bool partitioned = false;
  double expires = 0;
};
// The unnamed pointer is a tag: its type picks the overload, and its value is never read. The
// quoted names are the JSON keys, so renaming one changes the format even if the C++ member keeps
// its name.
constexpr auto JsonFields(const InputCookie*) {
  using C = InputCookie;
  using json::Field;
  return json::Fields(Field("name", &C::name), Field("value", &C::value),
                      Field("domain", &C::domain), Field("path", &C::path),
                      Field("sameSite", &C::sameSite), Field("secure", &C::secure),
                      Field("httpOnly", &C::httpOnly), Field("partitioned", &C::partitioned),
                      Field("expires", &C::expires));
}

// The body of the browser's actions (/api/browser/<action>); each action
// reads the members it needs.
struct Input {
  // A member that the decoder leaves untouched keeps its initial value, so an action can't tell an
  // absent member from false, 0 or an empty text.
  bool incognito = false;
  bool enabled = false;
  std::string cookieKey;
  std::vector<std::string> cookieKeys;
  InputCookie cookie;
  std::string scope;
  std::string query;
  std::string range;
  int64_t page = 0;
  int64_t limit = 0;
  // The times are doubles and can carry fractions, unlike the integer page and limit.
  double startTime = 0;
  double endTime = 0;
  std::string left;
  std::string right;
  double scale = 0;
  std::string id;
  std::string url;
  std::string workspace;
  std::string project_id;
  std::string grant;
  std::string text;
  std::string mode;
  std::string target;
  std::string session;
  std::string context;
  int64_t x = 0;
  int64_t y = 0;
  int64_t deltaX = 0;
  int64_t deltaY = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t sequence = 0;
  int64_t selectionStart = 0;
  int64_t selectionEnd = 0;
};
constexpr auto JsonFields(const Input*) {
  using I = Input;
  using json::Field;
  // A new member needs both its declaration and an entry here, or the codec doesn't know it. The
  // keys mix two styles, as in cookieKey and project_id, and must match the sender's spelling
  // exactly.
  return json::Fields(
      Field("incognito", &I::incognito), Field("enabled", &I::enabled),
      Field("cookieKey", &I::cookieKey), Field("cookieKeys", &I::cookieKeys),
      Field("cookie", &I::cookie), Field("scope", &I::scope), Field("query", &I::query),
      Field("range", &I::range), Field("page", &I::page), Field("limit", &I::limit),
      Field("startTime", &I::startTime), Field("endTime", &I::endTime), Field("left", &I::left),
      Field("right", &I::right), Field("scale", &I::scale), Field("id", &I::id),
      Field("url", &I::url), Field("workspace", &I::workspace),
      Field("project_id", &I::project_id), Field("grant", &I::grant), Field("text", &I::text),
      Field("mode", &I::mode), Field("target", &I::target), Field("session", &I::session),
      Field("context", &I::context), Field("x", &I::x), Field("y", &I::y),
      Field("deltaX", &I::deltaX), Field("deltaY", &I::deltaY), Field("width", &I::width),
      Field("height", &I::height), Field("sequence", &I::sequence),
      Field("selectionStart", &I::selectionStart), Field("selectionEnd", &I::selectionEnd));
}

// The body of POST /api/favorites.
struct FavoriteChange {
  // The favourites route reads this body for a POST and hands it on as an optional; for other
  // methods the optional stays empty and no change is asked for.
  std::string action;
  std::string id;
  std::string title;
  std::string url;
  std::string folder_id;
};
constexpr auto JsonFields(const FavoriteChange*) {
  using F = FavoriteChange;
  using json::Field;
  // All five members are plain texts, so an action that needs no title or folder can leave them
  // empty.
  return json::Fields(Field("action", &F::action), Field("id", &F::id), Field("title", &F::title),
                      Field("url", &F::url), Field("folder_id", &F::folder_id));
}

}  // namespace tolv::browser
