/*
 * Serves plugin page files over HTTP and runs the tool calls those pages make. Both entry points
 * load the plugin through the same manifest check, so one that is switched off, unsupported or
 * unavailable gets neither pages nor calls. Serving then compares the key in the URL with one
 * derived from a page secret, which is kept under a mutex once found or made. Calls depend instead
 * on the view's server, the plugin's kind and the requesting window. A refused page is a plain
 * 404, while a call refused after its body was read gets a JSON error with a code and a message.
 */
#include "internal/tools/hosttools/pages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "internal/tools/approvals/decision.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::hosttools {

namespace {

// Extensions must be listed in lower case, because the lookup lower-cases only the path's
// extension before comparing.
constexpr std::pair<std::string_view, std::string_view> kPageTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
};

// The desktop entry's workbench.json, read leniently for its off list.
struct PagesOffRecord {
  // Stays empty when workbench.json cannot be read, which then counts as an empty off list.
  std::string host_plugins_off;
};
constexpr auto JsonFields(const PagesOffRecord*) {
  return json::Fields(json::Field("host_plugins_off", &PagesOffRecord::host_plugins_off));
}

// Reads a small file without following a final link; nullopt on any
// problem.
std::optional<std::string> ReadSmallFile(const std::string& path, int64_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
  // check can reject only after the open returns.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks run on the open descriptor, not on the path, so the file examined is the file read.
  // A size equal to the limit still passes.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
    return std::nullopt;
  auto bytes = platform::ReadFull(fd.get(), limit, path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The result points into the manifest, which must outlive it. With duplicate ids the first view
// wins.
const plugins::View* FindView(const plugins::Manifest& m, std::string_view id) {
  for (const auto& v : m.contribution().views) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

// The body of a page call. The name and arguments matter only to tools/call; tools/list ignores
// them.
struct PageCallRequest {
  std::string plugin;
  std::string view;
  std::string method;
  std::string name;
  std::optional<json::Value> arguments;
};
constexpr auto JsonFields(const PageCallRequest*) {
  using R = PageCallRequest;
  return json::Fields(json::Field("plugin", &R::plugin), json::Field("view", &R::view),
                      json::Field("method", &R::method), json::Field("name", &R::name),
                      json::Field("arguments", &R::arguments));
}

}  // namespace

// Checks the path element by element and rewrites nothing. "a//b" fails at its empty second
// element, "assets/" at its empty last one and "/etc/passwd" at its empty first one. An empty
// string fails too, so a caller that accepts it must test for it beforehand, as Serve does.
bool CleanPageRelative(std::string_view rel) {
  if (rel.find('\\') != std::string_view::npos) return false;
  size_t at = 0;
  while (true) {
    size_t slash = rel.find('/', at);
    std::string_view part =
        rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

void SetPluginViewHeaders(web::Header& h, std::string_view origin, std::string_view plugin,
                          std::string_view content_type) {
  const std::string o(origin);
  // The trailing slash matters: a policy source whose path ends in "/" covers everything below it,
  // while one without it matches just that exact path.
  const std::string p = o + "/plugin-views/" + std::string(plugin) + "/";
  // An earlier value such as DENY would contradict frame-ancestors below, which lets the service's
  // origin frame the page.
  h.Del("X-Frame-Options");
  h.Set("Content-Security-Policy", "default-src 'none'; script-src " + p + "; style-src " + p +
                                       " 'unsafe-inline'; img-src " + p + " data:; font-src " + p +
                                       "; connect-src 'none'; frame-src 'none'; worker-src 'none'; "
                                       "form-action 'none'; base-uri 'none'; frame-ancestors " +
                                       o + "; sandbox allow-scripts");
  // The sandbox lacks allow-same-origin, so the page has an opaque origin. Its module scripts and
  // fonts are fetched with CORS and would be blocked without this header.
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Type", std::string(content_type));
}

std::string_view PluginViewContentType(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is taken. For
  // "a.b/c" the last element is "c", and the dot in the folder name does not count.
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::AsciiLower(last.substr(dot + 1));
  for (const auto& [e, type] : kPageTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string PluginViewKey(std::string_view secret, std::string_view name) {
  if (secret.empty()) return "";
  std::string message(crypto::labels::kPluginViewKey);
  message.append(name);
  crypto::SecureBytes mac = crypto::HmacSha256(
      std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
      std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  // The MAC is 32 bytes, or 64 digits; the key keeps the first 16 bytes of it.
  return hex.substr(0, 32);
}

void HostCallError(web::ResponseWriter& w, int status, int code, std::string_view message) {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["message"] = std::string(message);
  // Headers have to be set before WriteHeader sends them.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(v.dump() + "\n");
}

// The lock is held across the file read and the creation, so that two first requests at once
// cannot each make a different secret.
std::optional<std::string> PluginPages::Secret() {
  std::lock_guard lock(secret_mu_);
  if (secret_) return secret_;
  const std::string path = env_.base_dir + "/" + std::string(kPluginViewsKeyFile);
  if (auto bytes = ReadSmallFile(path, 4096)) {
    std::string trimmed(base::TrimSpace(*bytes));
    // A secret shorter than 32 characters after trimming is treated like a missing file, and is
    // overwritten below unless this is a desktop entry.
    if (trimmed.size() >= 32) {
      secret_ = std::move(trimmed);
      return secret_;
    }
  }
  // Nothing is kept here, so the next call reads the file again and picks up a secret written in
  // the meantime.
  if (env_.desktop_entry) return std::nullopt;
  std::string token = platform::RandomToken();
  // A failed write is only logged. The token still serves this object, but a later one cannot read
  // it back and the page URLs change.
  if (base::Error err = platform::WritePrivateFile(path, token + "\n")) {
    eventlog::Log("warn", "host-tools", "page key error=" + err.message());
  }
  secret_ = std::move(token);
  return secret_;
}

std::string PluginPages::Key(std::string_view name) {
  std::optional<std::string> secret = Secret();
  return secret ? PluginViewKey(*secret, name) : "";
}

// The list is fetched anew on each call, so switching a plugin off takes effect at its next
// request.
std::vector<std::string> PluginPages::PluginsOff() {
  if (env_.desktop_entry) {
    PagesOffRecord r;
    if (auto bytes = ReadSmallFile(env_.base_dir + "/workbench.json", 4 << 20)) {
      (void)json::DecodeLenient(*bytes, r);
    }
    return PluginOffEntries(r.host_plugins_off);
  }
  return PluginOffEntries(env_.plugins_off ? env_.plugins_off() : "");
}

std::optional<plugins::Manifest> PluginPages::Manifest(std::string_view name) {
  // The name comes from a URL or a request body and becomes part of a path below, so it is checked
  // first.
  if (!PlainPluginName(name)) return std::nullopt;
  auto m = plugins::LoadManifest(PluginsDir() + "/" + std::string(name));
  // The folder and the manifest must agree on the name, since the off list, the view key and the
  // file path all use it.
  if (!m || m->name != name) return std::nullopt;
  if (!m->Supported(env_.platform)) return std::nullopt;
  if (!m->Unavailable(env_.version, true).empty()) return std::nullopt;
  const std::vector<std::string> off = PluginsOff();
  if (std::find(off.begin(), off.end(), name) != off.end()) return std::nullopt;
  return std::move(*m);
}

void PluginPages::Serve(web::ResponseWriter& w, web::Request& r) {
  constexpr std::string_view kPrefix = "/plugin-views/";
  std::string_view rest = r.path;
  if (!rest.starts_with(kPrefix) || (r.method != "GET" && r.method != "HEAD"))
    return web::NotFound(w);
  rest.remove_prefix(kPrefix.size());
  // "/plugin-views/viewer/KEY/main/assets/x.js" splits into "viewer", "KEY", "main" and
  // "assets/x.js". The slash after the view is required even for the entry page, so that relative
  // links in the page resolve below the view.
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return web::NotFound(w);
    parts[i] = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  parts[3] = rest;
  const std::string plugin(parts[0]);
  std::optional<plugins::Manifest> m = Manifest(plugin);
  if (!m) return web::NotFound(w);
  const plugins::View* view = FindView(*m, parts[2]);
  const std::string key = Key(plugin);
  // The empty-key test matters without a page secret: an empty key segment in the URL would
  // otherwise equal the empty key. The comparison takes constant time, so its duration does not
  // tell how much of a guess was right.
  if (!view || key.empty() || !crypto::ConstantTimeEqual(parts[1], key)) return web::NotFound(w);
  const std::string_view rel = parts[3];
  if (!rel.empty() && !CleanPageRelative(rel)) return web::NotFound(w);
  // Paths are relative to the entry's folder: with the entry "view/index.html", "assets/x.js"
  // becomes "view/assets/x.js". An empty path means the entry itself.
  std::string file = view->entry;
  if (!rel.empty()) {
    size_t slash = file.rfind('/');
    file = (slash == std::string::npos ? "" : file.substr(0, slash + 1)) + std::string(rel);
  }

  // Every element from the plugin folder on a plain directory, the last a
  // regular file; the descriptor checked is the one read.
  auto root = platform::RootedDir::Open(PluginsDir());
  if (!root) return web::NotFound(w);
  struct stat st {};
  auto fd = root->OpenRead(-1, plugin + "/" + file, platform::Resolve::kNoLinks, &st);
  if (!fd || !S_ISREG(st.st_mode) || st.st_size > kMaxPageFile) return web::NotFound(w);
  auto bytes = platform::ReadFull(fd->get(), kMaxPageFile, file);
  // The size is tested again because the file may have grown since it was opened.
  if (!bytes || static_cast<int64_t>(bytes->size()) > kMaxPageFile) return web::NotFound(w);

  const std::string origin = env_.origin ? env_.origin() : "";
  web::Header& h = w.header();
  SetPluginViewHeaders(h, origin, plugin, PluginViewContentType(file));
  // Set for HEAD as well, which reports the same length as GET but sends no body.
  h.Set("Content-Length", std::to_string(bytes->size()));
  w.WriteHeader(200);
  if (r.method == "GET") (void)w.Write(*bytes);
}

void PluginPages::Call(web::ResponseWriter& w, web::Request& r) {
  PageCallRequest req;
  // On failure the reader has already answered, so nothing more may be written.
  if (!webjson::ReadJSON(w, r, req, kMaxPageCallBody)) return;
  std::optional<plugins::Manifest> m = Manifest(req.plugin);
  const plugins::View* view = m ? FindView(*m, req.view) : nullptr;
  if (!view) return HostCallError(w, 403, -32002, "这个页面不属于已启用的插件");
  std::shared_ptr<ExternalPlugin> server;
  // A view that names no server keeps this null and gets the same 409 as a plugin that is not
  // running.
  if (!view->server.empty() && env_.running_plugin) server = env_.running_plugin(req.plugin);
  if (!server) return HostCallError(w, 409, -32003, "插件没有在运行，或这个页面没有可调用的服务");
  // Guest plugins skip the window check. For other kinds a missing callback means refusal.
  if (m->kind != "guest" && !(env_.plugin_control_view && env_.plugin_control_view(r))) {
    return HostCallError(w, 403, -32002, "请在受信任的 Tolv 窗口里使用这个页面");
  }
  if (req.method == "tools/call") {
    const json::Value args = req.arguments ? *req.arguments : json::Value::object();
    // The timeout message below repeats these 60 seconds, so the two must change together.
    auto result = server->CallFromView(r.ctx, req.name, args, std::chrono::seconds(60));
    if (result) return webjson::JSONReply(w, result->ToJSON());
    const base::Error& err = result.error();
    // This must come before the RefusedError test. The error can arrive wrapped in a refusal, and
    // would then be answered with -32001 instead of -32002.
    if (base::Is(err, ErrNotOfferedToPages()))
      return HostCallError(w, 403, -32002, "这个工具不提供给页面使用");
    if (const auto* limit = base::As<approvals::UnshowableRequest>(err)) {
      return HostCallError(w, 403, -32002, "请求超出限制：" + limit->message());
    }
    if (base::Is(err, ErrToolTimeout()))
      return HostCallError(w, 504, -32004, "工具在 60 秒内没有返回结果");
    if (const auto* refused = base::As<RefusedError>(err)) {
      return HostCallError(w, 403, -32001, "没有获得允许：" + refused->reason().message());
    }
    return HostCallError(w, 502, -32005, "工具执行出错：" + err.message());
  }
  if (req.method == "tools/list") {
    json::Value tools = json::Value::array();
    for (const auto& t : server->PageTools()) {
      json::Value e = json::Value::object();
      e["name"] = t.name;
      e["description"] = t.description;
      e["inputSchema"] = t.input_schema;
      tools.push_back(std::move(e));
    }
    json::Value out = json::Value::object();
    out["tools"] = std::move(tools);
    return webjson::JSONReply(w, out);
  }
  // Reached only after the gate, so an unknown method from a refused page gets the gate's answer
  // instead.
  HostCallError(w, 400, -32601, "没有这个方法");
}

}  // namespace tolv::tools::hosttools
