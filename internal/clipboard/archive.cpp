// The clipboard's file archives: guest files out as a tar stream that ends
// with a status trailer, host archives in through the metadata cleaning and
// the bridge's import mode. File bytes and paths are never logged.

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/kernel_pipe.h"
#include "internal/clipboard/channel.h"
#include "internal/transfermeta/errors.h"
#include "internal/transfermeta/transfermeta.h"
#include "internal/webjson/webjson.h"

namespace tolv::clipboard {

namespace {

constexpr std::string_view kNotRunning = "请先启动环境";
constexpr std::string_view kExpired = "剪贴板文件已过期，请重新复制";
constexpr std::string_view kExportFailed = "读取剪贴板文件失败";
constexpr std::string_view kImportFailed = "传递剪贴板文件失败";
constexpr std::string_view kImportRefused = "传递剪贴板文件失败，请核对文件大小和名称";
constexpr size_t kCopyBuffer = 256 * 1024;

// A bridge pipe large enough for a whole copy step.
void WidenBridgePipe(const proc::PipeEnd& end) { base::WidenPipe(end.fd()); }

struct FilesReply {
  std::string files;
};
constexpr auto JsonFields(const FilesReply*) {
  return json::Fields(json::Field("files", &FilesReply::files));
}

// The paths of the import's reply: a JSON object whose `paths` is a
// non-empty list of strings.
std::optional<std::vector<std::string>> ImportedPaths(std::string_view out) {
  nlohmann::json v = nlohmann::json::parse(out, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto paths = v.find("paths");
  if (paths == v.end() || !paths->is_array() || paths->empty()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& p : *paths) {
    if (!p.is_string()) return std::nullopt;
    list.push_back(p.get<std::string>());
  }
  return list;
}

}  // namespace

void Channels::ServeFiles(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (r.method == "DELETE") {
    selections_.Retire(id);
    return webjson::JSONReply(w, webjson::OkReply{});
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kArchiveLimit);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } end{cancel};
  if (!core_.vm_running || !core_.vm_running(ctx)) return web::Error(w, kNotRunning, 409);
  if (r.method == "GET") return Download(w, ctx, id);
  Upload(w, r, ctx);
}

void Channels::Download(web::ResponseWriter& w, const base::Context& ctx, const std::string& id) {
  auto [selection, done] = selections_.Acquire(id);
  struct Done {
    std::function<void()> f;
    ~Done() {
      if (f) f();
    }
  } release{done};
  if (!selection || selection->paths.empty()) return web::Error(w, kExpired, 404);
  auto command =
      ClipboardCommand(ctx, "export", selection->desktop, "", selection->paths, selection->user);
  if (!command) return web::Error(w, kExportFailed, 502);
  // A failed copy stops the bridge through its own context.
  auto [bridge_ctx, stop] = base::WithCancel(ctx);
  command->cmd.in = proc::Input::Data(command->input);
  command->cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(bridge_ctx, std::move(command->cmd));
  if (!child) {
    stop();
    return web::Error(w, kExportFailed, 502);
  }
  WidenBridgePipe((*child)->out());
  w.header().Set("Content-Type", "application/x-tar");
  w.header().Set("Trailer", std::string(kClipboardStatusTrailer));
  w.WriteHeader(200);
  bool copied = true;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = (*child)->out().Read(buf.data(), buf.size());
    if (!n) {
      copied = false;
      break;
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n)) || w.Flush()) {
      copied = false;
      break;
    }
  }
  if (!copied) stop();
  (void)(*child)->out().Close();
  const base::Error exited = (*child)->Wait();
  stop();
  // The status line went out long ago: the trailer is the only sign of a
  // broken download.
  w.header().Set(kClipboardStatusTrailer, copied && !exited ? "ok" : "failed");
}

void Channels::Upload(web::ResponseWriter& w, web::Request& r, const base::Context& ctx) {
  transfermeta::CleanOptions options;
  std::string desktop;
  std::string session;
  {
    std::lock_guard lock(*core_.mu);
    options.allow_unclean = core_.allow_unclean_locked && core_.allow_unclean_locked();
    // The slot's holder owns the upload; with no channel open it belongs to
    // the default desktops and no session.
    if (core_.slot->cancel) {
      desktop = core_.slot->desktop;
      session = core_.slot->guest_session;
    }
  }
  web::StringBody empty("");
  web::MaxBytesBody limited(r.body != nullptr ? r.body : &empty, kArchiveUploadLimit, &w);
  auto prepared = transfermeta::PrepareArchive(limited, options);
  if (!prepared) {
    const transfermeta::MetadataAnswer answer = transfermeta::MetadataErrorAnswer(prepared.error());
    return web::Error(w, answer.text, answer.status);
  }
  // The staged archive is removed when the prepared transfer goes.
  if (prepared->unclean) w.header().Set("X-Tolv-Metadata-Warning", "metadata-may-remain");

  auto command = ClipboardCommand(ctx, "import", desktop, session, {}, "");
  if (!command) return web::Error(w, kImportFailed, 502);
  command->cmd.in = proc::Input::Pipe();
  command->cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(ctx, std::move(command->cmd));
  if (!child) return web::Error(w, kImportFailed, 502);

  // The cleaned archive goes in on a thread of its own while its reply is
  // read here; a bridge that stops reading ends the copy with its pipe.
  proc::PipeEnd& in = (*child)->in();
  WidenBridgePipe(in);
  base::Reader& archive = prepared->body();
  std::thread feed([&in, &archive] {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = archive.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (in.WriteAll(std::string_view(buf.data(), *n))) break;
    }
    (void)in.Close();
  });
  std::string out;
  bool read_ok = true;
  std::string buf(kCopyBuffer, '\0');
  while (out.size() <= kImportReplyLimit) {
    auto n = (*child)->out().Read(buf.data(), std::min(buf.size(), kImportReplyLimit + 1 - out.size()));
    if (!n) {
      read_ok = false;
      break;
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  (void)(*child)->out().Close();
  const base::Error exited = (*child)->Wait();
  feed.join();
  if (!read_ok || exited || out.size() > kImportReplyLimit) return web::Error(w, kImportRefused, 502);
  auto paths = ImportedPaths(out);
  if (!paths) return web::Error(w, kImportRefused, 502);
  auto id = selections_.Register(*paths, std::string(kBridgeRole), desktop);
  if (!id) return web::Error(w, kImportRefused, 502);
  webjson::JSONReply(w, FilesReply{*id});
}

}  // namespace tolv::clipboard
