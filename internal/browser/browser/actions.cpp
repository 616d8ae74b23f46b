// The browser actions: the service's own checks, the home page of a new
// tab, the project folder of an editor tab, and the call to the controller.
#include <cmath>
#include <cstdio>
#include <utility>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/browser/browser/area.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/url/url.h"

namespace tolv::browser::browser {

namespace {

// Trimmed and EdgeSpace share this set, so what Trimmed strips from a history input is exactly
// what EdgeSpace refuses at the ends of a cookie name or value.
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string Trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(kWhiteSpace);
  // Text of white space alone trims to the empty string; without this return, b would be npos and
  // substr would throw.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kWhiteSpace);
  return std::string(s.substr(b, e - b + 1));
}

bool HasControlOrSemicolon(std::string_view s) {
  // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control range; as a
  // signed char they would be negative and pass the < 0x20 test.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == ';') return true;
  return false;
}

bool EdgeSpace(std::string_view s) {
  // The empty test comes first because front() and back() need at least one character. Empty text
  // has no edge space, so an empty cookie value is accepted.
  return !s.empty() && (kWhiteSpace.find(s.front()) != std::string_view::npos ||
                        kWhiteSpace.find(s.back()) != std::string_view::npos);
}

// The length of UTF-8 text in UTF-16 code units; a byte that does not start
// a sequence counts as one unit.
int64_t UTF16Length(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // A lead byte from 0xF0 starts a four-byte sequence, which is a surrogate pair in UTF-16. For
    // "a😀" the loop adds 1 and then 2, giving 3.
    if (c >= 0xF0) {
      len = 4;
      n += 2;
    } else {
      len = c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      n += 1;
    }
    // A sequence cut off at the end moves i past s.size(), which only ends the loop, since nothing
    // beyond the lead byte is read.
    i += len;
  }
  return n;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  // The comparison is exact and case sensitive: "Lax" is in the SameSite set, "lax" is not.
  for (std::string_view v : set)
    if (s == v) return true;
  return false;
}

base::Error CheckCookies(Input& in) {
  const base::Error bad = BrowserInputError("Cookie 操作或目标标签无效");
  if (in.id.empty() ||
      !OneOf(in.mode, {"list", "details", "delete", "delete-selected", "clear", "set"}) ||
      !OneOf(in.scope, {"site", "all"}) || in.query.size() > 800 || in.page < 0)
    return bad;
  if ((in.mode == "delete" || in.mode == "details") && in.cookieKey.size() != 64) return bad;
  // With "set" the key may be empty, but a key that is given must be 64 lower-case hex digits.
  if (in.mode == "set" && !in.cookieKey.empty() && !base::IsLowerHex(in.cookieKey, 64)) return bad;
  // A cookie body belongs to "set" alone. Sent with "list", for example, the input is refused
  // instead of the cookie being ignored.
  if (in.cookie && in.mode != "set") return bad;
  if (in.mode == "set") return ValidBrowserCookie(in.cookie);
  if (in.mode == "delete-selected") {
    // The empty list needs its own refusal, because the loop below would accept it without
    // checking anything.
    if (in.cookieKeys.empty()) return BrowserInputError("请选择要删除的 Cookie");
    for (const std::string& key : in.cookieKeys)
      if (!base::IsLowerHex(key, 64)) return BrowserInputError("所选 Cookie 无效");
  }
  return {};
}

base::Error CheckIme(const Input& in) {
  const base::Error bad = BrowserInputError("输入法组合状态无效");
  if (!OneOf(in.mode, {"status", "begin", "update", "commit", "cancel"})) return bad;
  // Exactly two target forms pass: "browser" with some tab id, or "desktop" with the fixed id
  // "desktop".
  const bool browser = in.target == "browser" && !in.id.empty();
  const bool desktop = in.target == "desktop" && in.id == "desktop";
  if (!browser && !desktop) return bad;
  // Asking for the status needs no session, while the four other modes must name one; "begin" must
  // name a context as well.
  if (in.mode != "status" && !base::IsLowerHex(in.session, 32)) return bad;
  if (in.mode == "begin" && !base::IsLowerHex(in.context, 32)) return bad;
  if (in.sequence < 0 || in.text.size() > 8192) return bad;
  // Selection offsets count UTF-16 units, whereas the 8192 limit above counts bytes. The end may
  // equal the length, so "a😀" allows 3 and refuses 4.
  if (in.selectionStart < 0 || in.selectionStart > in.selectionEnd ||
      in.selectionEnd > UTF16Length(in.text))
    return bad;
  return {};
}

}  // namespace

base::Error BrowserInputError(std::string text) {
  // Wrapping the text in an InputError keeps the service's own refusals distinguishable by type
  // from failures that come back from the controller.
  return base::Error(std::make_shared<InputError>(std::move(text)));
}

base::Error ValidBrowserHistory(Input* in) {
  if (in == nullptr) return BrowserInputError("历史记录操作无效");
  // Defaults are written into the input itself, so the body that Action later encodes carries
  // "list" or "all" explicitly.
  if (in->mode.empty()) in->mode = "list";
  if (in->mode == "list") {
    in->query = Trimmed(in->query);
    if (in->query.size() > 500) return BrowserInputError("搜索词过长，请缩短后重试");
    if (in->limit < 0 || in->limit > 500) return BrowserInputError("历史记录条数无效");
    // NaN compares false with everything and positive infinity is not below 0, so the sign tests
    // alone would let both through.
    if (!std::isfinite(in->startTime) || !std::isfinite(in->endTime) || in->startTime < 0 ||
        in->endTime < 0)
      return BrowserInputError("历史记录时间范围无效");
    if (!in->url.empty() || !in->range.empty()) return BrowserInputError("历史记录查询参数无效");
    return {};
  }
  if (in->mode == "clear") {
    if (in->range.empty()) in->range = "all";
    if (!OneOf(in->range, {"all", "day", "hour", "week"})) return BrowserInputError("清除范围无效");
    return {};
  }
  if (in->mode == "delete") {
    in->url = Trimmed(in->url);
    const base::Error bad = BrowserInputError("历史记录地址无效");
    if (in->url.empty() || in->url.size() > 16384) return bad;
    auto u = url::Parse(in->url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user)
      return bad;
    if (u->host == "127.0.0.1" && u->Port() == 18080) return bad;
    return {};
  }
  return BrowserInputError("历史记录操作无效");
}

base::Error ValidBrowserCookie(const std::optional<InputCookie>& cookie) {
  if (!cookie) return BrowserInputError("Cookie 内容无效");
  const InputCookie& c = *cookie;
  if (c.partitioned) return BrowserInputError("暂不支持新增或编辑分区 Cookie");
  // The equals sign is barred from the name only, because it separates name from value in a
  // cookie; a value may contain it.
  if (c.name.empty() || EdgeSpace(c.name) || HasControlOrSemicolon(c.name) ||
      c.name.find('=') != std::string::npos)
    return BrowserInputError(
        "Cookie 名称不能为空，且不能包含空格开头结尾、控制字符、分号或等号");
  if (EdgeSpace(c.value) || HasControlOrSemicolon(c.value))
    return BrowserInputError("Cookie 值不能以空格开头结尾，且不能包含控制字符或分号");
  // The limit covers name and value together in bytes, so a 96-byte name leaves 4000 bytes for the
  // value.
  if (c.name.size() + c.value.size() > 4096)
    return BrowserInputError("Cookie 名称与值合计不能超过 4096 字节");
  if (c.domain.empty() || c.domain.size() > 254 || HasControlOrSemicolon(c.domain))
    return BrowserInputError("只能为当前网站的主机名或其上级域名设置 Cookie");
  if (c.path.empty() || c.path.front() != '/' || c.path.size() > 1024 ||
      HasControlOrSemicolon(c.path))
    return BrowserInputError("Cookie 路径必须以 / 开头，且不超过 1024 字节");
  if (!c.sameSite.empty() && !OneOf(c.sameSite, {"Strict", "Lax", "None"}))
    return BrowserInputError("SameSite 取值无效");
  if (c.expires < 0) return BrowserInputError("过期时间必须晚于当前时间；删除 Cookie 请使用删除");
  return {};
}

bool ValidWheel(const Input& in) {
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  // Both ends of each range are included, and at least one delta must differ from 0: a wheel input
  // with a position but no movement is refused.
  return within(in.x, 0, 8192) && within(in.y, 0, 8192) && within(in.deltaX, -8192, 8192) &&
         within(in.deltaY, -8192, 8192) && (in.deltaX != 0 || in.deltaY != 0);
}

// The input is not const because the history check fills in defaults and trims, and the caller
// must send the changed input.
base::Error ValidateAction(std::string_view action, Input& in) {
  if (action == "cookies") return CheckCookies(in);
  if (action == "history") return ValidBrowserHistory(&in);
  if (action == "copy" || action == "cut" || action == "copy-context") {
    if (in.id.empty() || !base::IsLowerHex(in.context, 32))
      return BrowserInputError("复制操作或目标标签无效");
    return {};
  }
  if (action == "resize") {
    // Apart from 0, the scale must lie in 0.75 to 4, both included. The test is written as a
    // negated acceptance, so NaN is refused too.
    if (!(in.scale == 0 || (in.scale >= 0.75 && in.scale <= 4)))
      return BrowserInputError("画面像素密度无效");
    return {};
  }
  if (action == "wheel")
    return ValidWheel(in) ? base::Error() : BrowserInputError("滚动位置或距离无效");
  if (action == "insert-text") {
    if (in.id.empty() || in.text.empty() || in.text.size() > 8192)
      return BrowserInputError("输入文字或目标标签无效");
    return {};
  }
  if (action == "ime") return CheckIme(in);
  // Actions without a rule here, such as "reload" or "tabs", go to the controller unchecked by the
  // service.
  return {};
}

bool IsBrowserAction(std::string_view name) {
  // "ime" has a rule in ValidateAction but is absent from this list, so it is not reachable as a
  // browser action; /api/input carries it.
  return OneOf(name, {"cut", "new", "info", "tabs", "back", "copy", "close", "split", "wheel",
                      "editor", "reload", "resize", "cookies", "forward", "history", "activate",
                      "navigate", "settings", "extensions", "insert-text", "copy-context",
                      "internal-page", "upload-cancel", "upload-finish", "download-retry",
                      "editor-restart", "download-discard", "resume-authorization"});
}

base::Result<std::string> Area::Action(const base::Context& ctx, std::string_view action,
                                       std::optional<Input> in) {
  // Readiness and token are read once, before any validation, so an invalid input sent while the
  // environment is not ready gets the not-ready error.
  Snapshot now = Read();
  if (!now.ready) return base::Fail(ErrNotReady());
  const std::string path = "/" + std::string(action);
  base::Result<std::string> reply = base::Fail(std::string("unset"));
  std::optional<std::function<void()>> op_release;
  // Gives the operation lock back on every way out, including early refusals. It is declared after
  // op_release and therefore destroyed first, while the function it calls still exists.
  struct Release {
    std::optional<std::function<void()>>& f;
    ~Release() {
      if (f && *f) (*f)();
    }
  } release{op_release};
  if (!in) {
    reply = Client().Request(ctx, now.token, "GET", path);
  } else {
    if (base::Error err = ValidateAction(action, *in)) return base::Fail(err);
    // The home page is filled in before encoding, so the controller always receives a concrete
    // address; an address given by the caller is left alone.
    if (action == "new" && in->url.empty()) in->url = HomeURL();
    if (action == "editor" || action == "editor-restart") {
      if (core_.try_operation) {
        // The operation lock is tried before the state lock is taken, and it stays held until
        // Action returns, through the controller request. A held lock fails the call at once
        // instead of waiting.
        op_release = core_.try_operation();
        if (!op_release) return base::Fail(ErrOperationBusy());
      }
      {
        // The block limits the state lock to the closing check, so connecting the folder and the
        // network request run without it.
        std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
        if (core_.closing_locked && core_.closing_locked())
          return base::Fail(core_.closing_error ? core_.closing_error
                                                : base::Error::New("service is closing"));
      }
      if (!core_.connect_project)
        return base::Fail(BrowserInputError("请先通过打开项目添加该文件夹"));
      auto folder = core_.connect_project(in->workspace);
      if (!folder) return base::Fail(BrowserInputError(folder.error().message()));
      // From here the workspace is the folder that connect_project returned, in guest form, and no
      // longer the text the caller sent.
      in->workspace = core_.guest_path ? core_.guest_path(*folder) : *folder;
    }
    if (action == "wheel") {
      // ValidWheel has bounded every number to five characters at most, so the longest body is 49
      // characters. Writing it by hand also keeps zero fields, which json::Encode would leave out:
      // a vertical scroll still sends "deltaX":0.
      char body[160];
      std::snprintf(body, sizeof body, R"({"deltaX":%lld,"deltaY":%lld,"x":%lld,"y":%lld})",
                    static_cast<long long>(in->deltaX), static_cast<long long>(in->deltaY),
                    static_cast<long long>(in->x), static_cast<long long>(in->y));
      return Client().Request(ctx, now.token, "POST", path, std::string(body));
    }
    auto encoded = json::Encode(*in);
    if (!encoded) return base::Fail(encoded.error());
    reply = Client().Request(ctx, now.token, "POST", path, std::move(*encoded));
  }
  if (!reply) return reply;
  // Both GET and POST of "tabs" pass here, and the size limit below then applies to the text after
  // StateForHost.
  if (action == "tabs") {
    auto host = StateForHost(*reply);
    if (!host) return base::Fail(host.error());
    reply = std::move(*host);
  }
  if (reply->size() > kMaxControllerReply) return base::Fail(std::string("浏览器响应超出大小限制"));
  return reply;
}

base::Result<std::unique_ptr<web::ResponseBody>> Area::Subscribe(const base::Context& ctx) {
  Snapshot now = Read();
  if (!now.ready) return base::Fail(ErrNotReady());
  return Client().Events(ctx, now.token);
}

base::Error Area::SetBrowserHome(const base::Context& ctx, const std::string& token,
                                 const std::string& url) {
  // The qualified name reaches the free function of the namespace; unqualified, the name would
  // find this member and not the function that takes a client.
  return browser::SetBrowserHome(Client(), ctx, token, url);
}

base::Result<std::string> Area::StateForHost(std::string_view state) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so one test covers broken JSON and a wrong top-level type.
  nlohmann::json v = nlohmann::json::parse(state, nullptr, false);
  if (!v.is_object()) return base::Fail(std::string("浏览器状态无效"));
  auto guest = [this](const std::string& host) {
    return core_.guest_path ? core_.guest_path(host) : host;
  };
  bool downloads_changed = false;
  if (auto it = v.find("downloads"); it != v.end() && it->is_array()) {
    bool objects = true;
    for (const auto& d : *it) objects = objects && d.is_object();
    const std::string env = core_.environment_dir ? core_.environment_dir() : std::string();
    for (auto& d : objects ? *it : nlohmann::json::array()) {
      auto text = [&d](const char* key) {
        auto f = d.find(key);
        return f != d.end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      const std::string id = text("id"), name = text("name"), path = text("path");
      // Only a finished download with a valid id and name goes on. The name is checked before it
      // becomes part of a path below.
      if (env.empty() || text("state") != "saved" || !IsDownloadID(id) || !IsDownloadName(name))
        continue;
      const std::string host = env + "/Downloads/" + name;
      // The reported path must equal the guest form of Downloads plus the name. With the
      // environment at /e, "b.txt" reported at /tmp/b.txt gets no record.
      if (path != guest(host)) continue;
      (void)RememberDownload(core_.config_dir, true, SavedDownload{"", id, name, host, ""});
      if (host != path) {
        d["path"] = host;
        downloads_changed = true;
      }
    }
  }
  auto tabs = v.find("tabs");
  bool tab_objects = tabs != v.end() && tabs->is_array();
  if (tab_objects)
    for (const auto& t : *tabs) tab_objects = tab_objects && t.is_object();
  if (!tab_objects) return base::Fail(std::string("浏览器标签状态无效"));
  std::vector<std::string> folders;
  if (core_.project_paths) {
    auto paths = core_.project_paths();
    if (!paths) return base::Fail(std::string("无法读取项目列表"));
    folders = std::move(*paths);
  }
  bool tabs_changed = false;
  for (auto& t : *tabs) {
    auto kind = t.find("kind");
    auto ws = t.find("workspace");
    if (kind == t.end() || *kind != "editor" || ws == t.end() || !ws->is_string()) continue;
    for (const std::string& folder : folders) {
      // When guest and host paths are the same, a match also means equal text, so nothing is
      // marked as changed. Otherwise the first matching folder wins.
      if (guest(folder) == ws->get<std::string>() && folder != ws->get<std::string>()) {
        *ws = folder;
        tabs_changed = true;
        break;
      }
    }
  }
  // The original text is returned when nothing changed, because dump would sort the keys and drop
  // the spacing.
  if (!downloads_changed && !tabs_changed) return std::string(state);
  // The replace handler substitutes invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolv::browser::browser
