// The browser's files: an upload streamed through the metadata cleaning
// into a guest page's upload window, and the guest's downloads: where one
// ended up, and its bytes (a saved file of this computer, or the staged
// bytes of a failed save that the guest still holds).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/area.h"
#include "internal/browser/browser/downloaded_file.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/browser/browser/saved_list.h"
#include "internal/browser/browser/ssh_transport.h"
#include "internal/foundation/json/codec.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/fileserver.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::browser {

namespace {

// The limit is 2147483648 bytes. Upload applies it twice: to the declared length, and through
// MaxBytesBody to the bytes that really arrive.
constexpr int64_t kMaxUpload = int64_t{2} << 30;
constexpr auto kFileTimeout = std::chrono::minutes(30);
constexpr size_t kMaxUploadReply = 4096;
constexpr std::string_view kFileOperation = "传递浏览器文件";
constexpr std::string_view kFileNext = "请恢复环境连接后核对文件是否已收到，再重新选择文件。";

// A reader as a request body.
class ReaderBody : public web::Body {
 public:
  // Keeps only a reference, so the reader must stay alive until the request has finished sending;
  // in Upload the prepared file outlives the ProxyBrowserFile call.
  explicit ReaderBody(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  base::Reader& r_;
};

// Bytes that AttachmentDisposition may leave unescaped in the filename* form; '%' and the quote
// mark are absent because they delimit that form.
bool AttrChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// Bytes allowed in an unquoted header value. The lower bound excludes the space and control
// characters, the upper one DEL and all non-ASCII bytes.
bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
}

// A missing key and a value of another type both give an empty string, so a malformed record from
// the guest cannot make get throw.
std::string Text(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the record as the guest reported it. The path is still the guest's claim here;
// DownloadInfoOf checks it or clears it, and GuestDownloadInfo fills in the target.
DownloadInfo InfoOf(const nlohmann::json& d) {
  DownloadInfo info;
  info.id = Text(d, "id");
  info.name = Text(d, "name");
  info.state = Text(d, "state");
  info.path = Text(d, "path");
  if (auto it = d.find("retryable"); it != d.end() && it->is_boolean()) info.retryable = *it;
  info.error = Text(d, "error");
  return info;
}

}  // namespace

// Picks the simplest form the name allows: "a.txt" stays bare, "my file.txt" is quoted because of
// the space, and "é.txt" becomes filename*=utf-8''%C3%A9.txt. An empty name is no token but counts
// as ASCII, so it gives a pair of empty quotes.
std::string AttachmentDisposition(std::string_view name) {
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    token = token && TokenChar(c);
    // A control character also clears ascii, so a line break in a name leaves as %0A and cannot
    // split the header.
    ascii = ascii && c >= 0x20 && c < 0x7F;
  }
  if (token) return "attachment; filename=" + std::string(name);
  if (ascii) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=utf-8''";
  for (unsigned char c : name) {
    if (AttrChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits pick the first digit and the low four the second: 0xC3 gives index 12,
      // 'C', then 3. This relies on c being unsigned.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Relays one file exchange with the controller. A POST reply is collected whole before anything is
// written, so its failures can still become a 502; the reply to other methods is streamed. A null
// body means nothing is sent and size is ignored.
void Area::ProxyBrowserFile(web::ResponseWriter& w, web::Request& r, const std::string& token,
                            std::string_view method, int64_t size, const std::string& path,
                            base::Reader* body) {
  std::shared_ptr<web::Body> sent;
  if (body != nullptr) sent = std::make_shared<ReaderBody>(*body);
  auto reply = Client().Open(r.ctx, token, method, path, "application/octet-stream",
                             std::move(sent), body != nullptr ? size : 0, kFileTimeout);
  if (!reply)
    return web::Error(w, BrowserTransportError(kFileOperation, reply.error(), kFileNext).message(), 502);
  // Closes the reply body on each return below, including the error ones.
  struct Closer {
    web::ResponseBody* b;
    ~Closer() { (void)b->Close(); }
  } closer{reply->body.get()};
  if (reply->status != 200)
    return web::Error(w, usererror::ServiceHTTPFailure(kFileOperation, reply->status).message(), 502);
  if (method == "POST") {
    std::string text;
    // The buffer has room for one byte beyond the limit, which is how an oversized reply shows:
    // 4096 bytes pass, while a 4097th ends the loop and trips the check after it.
    char buf[kMaxUploadReply + 1];
    while (text.size() <= kMaxUploadReply) {
      auto n = reply->body->Read(buf, kMaxUploadReply + 1 - text.size());
      if (!n)
        return web::Error(w, BrowserTransportError(kFileOperation, n.error(), kFileNext).message(), 502);
      if (*n == 0) break;
      text.append(buf, *n);
    }
    if (text.size() > kMaxUploadReply)
      return web::Error(w, "浏览器上传响应过大，请先核对文件是否已收到。", 502);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(text);
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  // A negative length means the controller gave none; the header is then left out rather than sent
  // with a false value.
  if (reply->content_length >= 0)
    w.header().Set("Content-Length", std::to_string(reply->content_length));
  // From here the status is sent, so a later read failure can no longer become an error page and
  // has to break the connection instead.
  w.WriteHeader(200);
  char buf[64 * 1024];
  for (;;) {
    auto n = reply->body->Read(buf, sizeof buf);
    if (!n) {
      (void)w.Interrupt();  // cut short: the page must not take it as whole
      return;
    }
    if (*n == 0) return;
    // A failed write means the page no longer receives, so reading from the guest stops too.
    if (!w.Write(std::string_view(buf, *n))) return;
  }
}

// Runs the cheap checks first, then asks the guest whether the upload window is still open, and
// only then reads and cleans the file. What is sent on is the cleaned copy with its own size, not
// the request's bytes or declared length.
void Area::Upload(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string name = url::QueryValue(r.raw_query, "name");
  // The name is measured in bytes, not characters: 85 Chinese characters of three UTF-8 bytes each
  // make 255 and pass, 86 make 258 and fail.
  if (!IsDownloadID(id) || name.size() >= 256 || !IsDownloadName(name))
    return web::Error(w, "文件名或上传窗口无效", 400);
  // An undeclared length is negative and passes this test; the limited body below then enforces
  // the limit during reading.
  if (r.content_length > kMaxUpload) return web::Error(w, "每个文件不能超过 2 GB", 413);
  Snapshot now = Read();
  if (!now.ready) return web::Error(w, ErrNotReady().message(), 409);
  auto tabs = Client().Request(r.ctx, now.token, "GET", "/tabs");
  if (!tabs) return web::Error(w, tabs.error().message(), 502);
  nlohmann::json state = nlohmann::json::parse(*tabs, nullptr, false);
  auto uploads = state.is_object() ? state.find("uploads") : state.end();
  // A missing uploads member is accepted and means that no window is open, which ends in the 409
  // below; a member of the wrong type is a broken reply and gives 502.
  if (!state.is_object() || (uploads != state.end() && !uploads->is_array()))
    return web::Error(w, "无法连接上传窗口", 502);
  bool open = false;
  if (uploads != state.end())
    for (const auto& u : *uploads) open = open || (u.is_object() && Text(u, "id") == id);
  if (!open) return web::Error(w, "上传窗口已关闭，请重新点击网页上传按钮", 409);
  bool allow_unclean = false;
  {
    // Uses the owner's mutex when one was supplied, else the area's own. The callback runs with it
    // held and must not lock it again. The scope ends before the cleaning, so a long upload does
    // not hold the lock.
    std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
    allow_unclean = core_.allow_unclean_locked && core_.allow_unclean_locked();
  }
  web::MaxBytesBody limited(r.body, kMaxUpload, &w);
  files::metaclean::CleanOptions options;
  options.allow_unclean = allow_unclean;
  auto prepared = files::metaclean::Prepare(name, &limited, r.content_length < 0 ? -1 : r.content_length,
                                        options);
  if (!prepared) {
    const files::metaclean::MetadataAnswer answer = files::metaclean::MetadataErrorAnswer(prepared.error());
    return web::Error(w, answer.text, answer.status);
  }
  // Declared after prepared and so destroyed before it: the prepared file is closed while it still
  // exists, whether or not the transfer succeeded.
  struct Release {
    files::metaclean::Prepared& p;
    ~Release() { (void)p.Close(); }
  } release{*prepared};
  // Has to be set before ProxyBrowserFile, which writes the status line.
  if (prepared->unclean) w.header().Set("X-Tolv-Metadata-Warning", "metadata-may-remain");
  const std::string query = url::EncodeQuery({{"id", id}, {"name", name}});
  ProxyBrowserFile(w, r, now.token, "POST", prepared->size, "/upload-file?" + query,
                   &prepared->body());
}

// Looks for the id in the browser's list, then in the desktop's; the first match wins. A source
// that fails does not end the search, and its message is reported only if the other one lacks the
// id as well.
base::Result<DownloadInfo> Area::GuestDownloadInfo(const base::Context& ctx, const std::string& token,
                                                   const std::string& id) {
  std::vector<std::string> failures;
  struct Source {
    std::string target;
    std::function<base::Result<std::string>()> read;
  };
  const std::vector<Source> sources = {
      {"browser", [&] { return Client().Request(ctx, token, "GET", "/tabs"); }},
      {"desktop",
       [&]() -> base::Result<std::string> {
         if (!core_.poll_desktop_files) return base::Fail(std::string("桌面文件传递尚未就绪"));
         return core_.poll_desktop_files(ctx);
       }},
  };
  for (const Source& source : sources) {
    auto text = source.read();
    if (!text) {
      failures.push_back(text.error().message());
      continue;
    }
    nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
    auto list = v.is_object() ? v.find("downloads") : v.end();
    if (!v.is_object() || (list != v.end() && !list->is_array())) {
      failures.emplace_back("下载列表无效");
      continue;
    }
    // No downloads member counts as an empty list, not a failure. This matters at the end: the
    // record is declared gone only when both sources answered properly.
    if (list == v.end()) continue;
    for (const auto& d : *list) {
      if (!d.is_object() || Text(d, "id") != id) continue;
      DownloadInfo info = InfoOf(d);
      if (!IsDownloadName(info.name)) return base::Fail(std::string("下载文件记录无效"));
      info.target = source.target;
      return info;
    }
  }
  if (failures.empty()) return base::Fail(std::string("下载记录已不存在，请从原应用重新下载"));
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return base::Fail(joined);
}

// A download already recorded on this computer is answered without the guest, so it stays
// available while the environment is down. Otherwise the guest is asked, and a finished download
// is recorded for next time.
base::Result<DownloadInfo> Area::DownloadInfoOf(const base::Context& ctx, const std::string& id) {
  if (!IsDownloadID(id)) return base::Fail(std::string("下载标识无效"));
  if (auto saved = ReadSavedDownload(core_.config_dir, id)) {
    DownloadInfo info;
    info.id = id;
    info.name = saved->name;
    info.state = "saved";
    info.path = saved->path;
    return info;
  }
  Snapshot now = Read();
  if (!now.ready) return base::Fail(std::string("请先启动环境或从已保存的位置打开文件"));
  auto info = GuestDownloadInfo(ctx, now.token, id);
  if (!info) return info;
  // A path in the result always means a readable place on this computer, and Download opens
  // whatever is there, so the guest's path is dropped for unfinished or failed downloads.
  if (info->state != "saved") {
    info->path.clear();
    return info;
  }
  std::string env = core_.environment_dir ? core_.environment_dir() : std::string();
  std::string guest_env = core_.guest_path ? core_.guest_path(env) : env;
  while (guest_env.size() > 1 && guest_env.back() == '/') guest_env.pop_back();
  // The reported path must match exactly. With a guest directory "/work/", trimmed to "/work", and
  // the name "a.pdf", only "/work/Downloads/a.pdf" is accepted.
  if (env.empty() || info->path != guest_env + "/Downloads/" + info->name)
    return base::Fail(std::string("下载保存位置无效"));
  // Built from this computer's directory and the checked name, never from the path text the guest
  // sent.
  const std::string host = env + "/Downloads/" + info->name;
  if (base::Error err = RememberDownload(core_.config_dir, true, SavedDownload{"", id, info->name, host, ""}))
    return base::Fail(err);
  info->path = host;
  return info;
}

// Without an action the reply is the record as JSON; with "content" it is the bytes, from the
// local file if there is a path, else from the guest for a retryable failed save.
void Area::Download(web::ResponseWriter& w, web::Request& r) {
  const std::string action = r.PathValue("action");
  if (!action.empty() && action != "content") return web::NotFound(w);
  auto info = DownloadInfoOf(r.ctx, r.PathValue("id"));
  if (!info) return web::Error(w, info.error().message(), 409);
  if (action.empty()) return webjson::JSONReply(w, *info);
  w.header().Set("Content-Disposition", AttachmentDisposition(info->name));
  if (!info->path.empty()) {
    auto fd = OpenDownloadedFile(info->path);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0) {
      w.header().Del("Content-Disposition");
      return web::Error(w, "文件已移动、删除或暂时无法读取", 404);
    }
    // The descriptor still belongs to fd; the raw number is valid in read_at because fd lives
    // until ServeContentAt has returned.
    const int file = fd->get();
    const base::Context ctx = r.ctx;
    // Every read first looks at the request: once it ended, nothing more is read.
    web::ReadAtFunc read_at = [file, ctx](int64_t offset, char* buf, size_t n) -> base::Result<size_t> {
      if (ctx.done()) return base::Fail(ctx.err());
      for (;;) {
        // pread takes an explicit offset and leaves the file position alone, so ranges can be read
        // in any order. An interrupted call is repeated; zero bytes means the end of the file.
        const ssize_t got = ::pread(file, buf, n, offset);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return base::Fail(base::Errno(errno));
      }
    };
    const auto mtime = base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    web::ServeContentAt(w, r, info->name, mtime, st.st_size, read_at);
    return;
  }
  if (info->state == "failed" && info->retryable) {
    Snapshot now = Read();
    // The size of -1 has no effect, since a null body makes ProxyBrowserFile send a length of 0.
    return ProxyBrowserFile(w, r, now.token, "GET", -1,
                            "/download-file?id=" + url::QueryEscape(info->id), nullptr);
  }
  w.header().Del("Content-Disposition");
  web::Error(w, "文件尚未下载完成或已不可用", 409);
}

void Area::SavedDownloads(web::ResponseWriter& w, web::Request&) {
  ServeSavedDownloads(w, core_.config_dir);
}

}  // namespace tolv::browser::browser
