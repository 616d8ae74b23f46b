/*
 * Decides whether a forwarded reply may go on to the browser and copies its header fields across.
 * FilterReply first removes fields the remote service may not set, then handles diagnostics,
 * redirects and downloads, and at last checks the content type against a fixed list.
 * CopyReplyHeader adds the remaining fields to those already on the writer.
 */
#include "internal/hosts/remote/reply_filter.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/media_type.h"
#include "internal/foundation/web/reverse_proxy.h"

namespace tolv::hosts::remote {
namespace {

// The length 5 is needed because the set contains a zero byte; without it the search would stop
// there and let CR and LF through.
bool AcceptableDownloadName(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

// Accepts upper and lower case and does not look at the version digit.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// "/api/browser/files/downloads/<uuid>/content".
bool IsDownloadContentPath(std::string_view path) {
  constexpr std::string_view prefix = "/api/browser/files/downloads/";
  constexpr std::string_view suffix = "/content";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  // Prefix and suffix can share a slash, as in "/api/browser/files/downloads/content". The count
  // then wraps to a huge value, substr cuts it to the 7 characters left, and IsUUID refuses them.
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return IsUUID(id);
}

}  // namespace

base::Error FilterReply(web::ClientResponse& resp, const web::Request& r, GatewayHost& host) {
  web::Header& h = resp.header;
  h.Del("Set-Cookie");
  h.Del("Content-Security-Policy");
  h.Del("Access-Control-Allow-Origin");
  h.Set("X-Content-Type-Options", "nosniff");

  const std::string content_type = h.Get("Content-Type");
  // Any other status falls through to the general rules below.
  if (resp.status == 200 && r.path == "/api/diagnostics/export" &&
      content_type.starts_with("application/zip")) {
    return host.MergeDiagnostics(resp);
  }
  if (resp.status >= 300 && resp.status <= 399) {
    return base::Error::New("remote redirects are refused");
  }
  // Comes before the type check because the type is replaced: a download may be anything, and goes
  // out as an attachment.
  if (IsDownloadContentPath(r.path)) {
    std::string name = "download";
    if (auto d = ParseMediaType(h.Get("Content-Disposition"), false)) {
      for (const auto& [key, value] : d->params) {
        if (key == "filename" && AcceptableDownloadName(value)) name = value;
      }
    }
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Disposition", AttachmentDisposition(name));
    return {};
  }
  // These replies have no body, so a missing type is no reason to refuse them.
  if (resp.status == 101 || resp.status == 204) return {};
  auto mt = ParseMediaType(content_type, true);
  if (!mt) return base::Error::New("remote response has no supported content type");
  static constexpr std::string_view kAccepted[] = {
      "image/png",        "image/jpeg",        "image/webp",      "text/plain",
      "application/json", "text/event-stream", "application/zip", "application/octet-stream",
      "application/x-tar"};  // the clipboard's file archives
  if (std::find(std::begin(kAccepted), std::end(kAccepted), mt->type) != std::end(kAccepted)) {
    return {};
  }
  if (mt->type == "image/svg+xml") {
    if (r.method == "GET" && r.path == "/api/host-tools/icon" && resp.status == 200) {
      // SVG can carry script, so the icon is shown under a policy that loads nothing and sandboxes
      // it.
      h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
      return {};
    }
    return base::Error::New("remote SVG is only allowed for plugin icons");
  }
  return base::Error::New("remote active content is refused");
}

void CopyReplyHeader(web::Header from, web::Header& to, bool keep_upgrade) {
  // Read first, because the next call removes the field. The header is a copy, so the reply keeps
  // its own.
  const std::string upgrade_proto = from.Get("Upgrade");
  web::RemoveHopByHopHeaders(from);
  if (keep_upgrade) {
    from.Set("Connection", "Upgrade");
    from.Set("Upgrade", upgrade_proto);
  }
  from.Del("Content-Length");
  for (const auto& field : from.fields()) {
    if (field.name == "X-Content-Type-Options") {
      // Set and not Add, so a value from the guard is not doubled.
      to.Set(field.name, "nosniff");
      continue;
    }
    for (const std::string& v : field.values) to.Add(field.name, v);
  }
}

}  // namespace tolv::hosts::remote
