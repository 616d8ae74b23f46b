// A photo from the phone into the focused input of Claude Desktop: buffered
// chunk by chunk in a private temporary file, checked and cleaned at the
// end, handed to the desktop session's file service.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phone/area.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::phone {

namespace {

// A full chunk must still fit the request body once encoded. kMaxChunk is 49152 bytes, which is
// 65536 base64 characters and leaves 8192 of the 73728 for the other JSON. Raising one limit means
// raising the other.
constexpr int64_t kMaxImage = 20 * 1024 * 1024;
constexpr int64_t kChunkSize = 45056;
constexpr size_t kMaxChunk = 49152;
constexpr int64_t kUploadBody = 73728;
constexpr size_t kMaxUploads = 4;

struct UploadRequest {
  std::string op;
  std::string upload_id;
  int64_t size = 0;
  int64_t offset = 0;
  std::string data;
};
constexpr auto JsonFields(const UploadRequest*) {
  using U = UploadRequest;
  return json::Fields(json::Field("op", &U::op), json::Field("upload_id", &U::upload_id),
                      json::Field("size", &U::size), json::Field("offset", &U::offset),
                      json::Field("data", &U::data));
}
struct StartReply {
  std::string upload_id;
  int64_t chunk_size = kChunkSize;
};
constexpr auto JsonFields(const StartReply*) {
  return json::Fields(json::Field("upload_id", &StartReply::upload_id),
                      json::Field("chunk_size", &StartReply::chunk_size));
}
struct ChunkReply {
  std::string upload_id;
  int64_t received = 0;
};
constexpr auto JsonFields(const ChunkReply*) {
  return json::Fields(json::Field("upload_id", &ChunkReply::upload_id),
                      json::Field("received", &ChunkReply::received));
}
// Serves both directions of use: the start sends only kind, cancel and finish send only id, and
// OmitEmpty keeps the unused key out of the body.
struct TransferBody {
  std::string kind;
  std::string id;
};
constexpr auto JsonFields(const TransferBody*) {
  return json::Fields(json::Field("kind", &TransferBody::kind, json::OmitEmpty),
                      json::Field("id", &TransferBody::id, json::OmitEmpty));
}

// Reads from offset 0 with pread, because the chunk writes left the file position at the end. An
// interrupted call is repeated; an end of file before size bytes is a failure, not a shorter
// result.
base::Result<std::string> ReadWhole(int fd, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(std::string("short read"));
    got += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

// Runs as a background task with its own three-second context, not the request's: it is often
// called when the request or session is already ending, and the caller doesn't wait for it or
// learn its outcome.
void Area::CancelTransfer(const std::string& transfer) {
  if (!browser::IsDownloadID(transfer) || !core_.desktop_files) return;
  auto body = json::Encode(TransferBody{"", transfer});
  if (!body) return;
  (void)tasks_.Go([this, body = *body] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    (void)core_.desktop_files(ctx, "POST", "/cancel", body);
    cancel();
  });
}

void Area::CleanupUploads(SurfaceSession& session) {
  // Takes the whole map first, so the session lists no upload while the files are removed. The
  // clear is needed because a moved-from map is only guaranteed to be valid, not empty.
  auto uploads = std::move(session.uploads);
  session.uploads.clear();
  for (auto& [id, upload] : uploads) {
    upload->CloseAndRemove();
    CancelTransfer(upload->transfer);
  }
}

// Handles the four steps of an upload through one route. A start creates the entry in
// session->uploads, each chunk appends to its file, and finish or cancel removes the entry. The
// slot's op is held to the end, so steps of different uploads don't overlap either.
void Area::ServeDesktopUpload(web::ResponseWriter& w, web::Request& r) {
  constexpr SurfaceKind kind = SurfaceKind::kDesktop;
  // 1-3. The phone, the account epoch, the session id.
  std::shared_ptr<SurfaceState> state;
  std::optional<base::Context> room;
  {
    // The slot and the room context are copied out under mu_, since both are used after the lock
    // is gone.
    std::lock_guard lock(mu_);
    if (auto slot = MatchLocked(r)) {
      state = desktop_;
      room = slot->room_ctx;
    }
  }
  if (!state || !room) {
    web::Error(w, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再添加图片。", 403);
    return;
  }
  std::optional<base::Context> epoch =
      core_.request_epoch ? core_.request_epoch(r.ctx) : std::nullopt;
  // A missing request_epoch hook gives no epoch and is refused just like a locked account.
  if (!epoch || epoch->done()) {
    web::Error(w, "请先解锁 Tolv", 423);
    return;
  }
  const std::string id = r.PathValue("id");
  if (!IsMobileID(id)) {
    web::Error(w, "手机会话编号无效", 400);
    return;
  }
  // 4. The body.
  UploadRequest in;
  if (!webjson::ReadJSON(w, r, in, kUploadBody)) return;
  if (in.op != "start" && in.op != "chunk" && in.op != "finish" && in.op != "cancel") {
    web::Error(w, "图片上传操作无效", 400);
    return;
  }
  // 5-8. The desktop slot and its session.
  std::lock_guard op_lock(state->op);
  // Checked again because the wait for op can be long, and the pairing, the account epoch or the
  // request may have ended meanwhile.
  if (r.ctx.done() || room->done() || epoch->done()) {
    web::Error(w, "Claude Desktop 授权已结束", 403);
    return;
  }
  // This shared copy keeps the session alive until the request returns, even if the slot lets go
  // of it. The id comparison stops a page of an earlier session from adding photos to the present
  // one.
  std::shared_ptr<SurfaceSession> session = state->session;
  if (!session || session->ctx.done() || session->id != id) {
    web::Error(w, "Claude Desktop 会话已结束，请重新打开", 410);
    return;
  }
  // A failed network check retires the whole session, not only this upload, while op is still
  // held.
  if (!SurfaceNetwork(r.ctx)) {
    RetireSurface(state, kind, session);
    web::Error(w, "请在电脑启动 Tolv，并确保网络检查已放行。", 409);
    return;
  }
  // 9. The work context ends with the request and with the session.
  auto [work, cancel_work] = base::WithCancel(r.ctx);
  // The request is the parent of work; this callback adds the session as a second source of
  // cancellation. It is unregistered first when the handler leaves.
  auto stop_watch = base::AfterFunc(session->ctx, cancel_work);
  base::ScopeExit end_work([&] {
    stop_watch();
    cancel_work();
  });
  auto files = [&](const base::Context& ctx, std::string_view method, std::string_view route,
                   std::string body) -> base::Result<std::string> {
    if (!core_.desktop_files) return base::Fail(std::string("desktop file service not available"));
    return core_.desktop_files(ctx, method, route, std::move(body));
  };
  // An unknown id is ignored, which makes a repeated cancel harmless. The upload is taken out of
  // the map before its file is closed and its transfer cancelled.
  auto drop = [&](const std::string& upload_id) {
    auto it = session->uploads.find(upload_id);
    if (it == session->uploads.end()) return;
    std::unique_ptr<DesktopUpload> upload = std::move(it->second);
    session->uploads.erase(it);
    upload->CloseAndRemove();
    CancelTransfer(upload->transfer);
  };

  if (in.op == "start") {
    if (in.size < 1 || in.size > kMaxImage) {
      web::Error(w, "图片大小无效，单张图片不能超过 20 MB", 400);
      return;
    }
    // Tested before the file service is asked, so a refused start leaves no transfer behind to
    // cancel.
    if (session->uploads.size() >= kMaxUploads) {
      web::Error(w, "同时上传的图片数量已达上限，请等待当前上传完成", 429);
      return;
    }
    std::string transfer;
    {
      auto [ctx, cancel] = base::WithTimeout(work, std::chrono::seconds(10));
      auto body = json::Encode(TransferBody{"image", ""});
      base::Result<std::string> answer = body ? files(ctx, "POST", "/start", *body)
                                              : base::Result<std::string>(base::Fail(body.error()));
      cancel();
      // A failed call, a reply that isn't an object and an id that isn't a string all leave
      // transfer empty, so they share the one refusal below.
      if (answer) {
        auto v = json::Parse(*answer);
        if (v && v->is_object())
          if (auto it = v->find("id"); it != v->end() && it->is_string())
            transfer = it->get<std::string>();
      }
    }
    if (!browser::IsDownloadID(transfer)) {
      web::Error(w, "图片接收位置尚未聚焦，请先点击对话输入框后再添加图片", 409);
      return;
    }
    auto upload = std::make_unique<DesktopUpload>();
    const std::filesystem::path folder =
        core_.temp_dir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(core_.temp_dir);
    std::string pattern = (folder / "tolv-mobile-img-XXXXXX").string();
    // mkstemp writes the chosen name into pattern, which is the real path from here on. It opens
    // the file for reading and writing, and finish relies on that to read through the same
    // descriptor.
    int fd = ::mkstemp(pattern.data());
    auto upload_id = platform::RandomUUID();
    if (fd < 0 || !upload_id) {
      // The file may exist although the id failed. No DesktopUpload owns the descriptor yet, so it
      // is closed and unlinked by hand.
      if (fd >= 0) {
        ::close(fd);
        ::unlink(pattern.c_str());
      }
      CancelTransfer(transfer);
      web::Error(w, "无法准备图片临时缓冲，请稍后重试", 500);
      return;
    }
    (void)::fchmod(fd, 0600);
    upload->id = *upload_id;
    upload->transfer = transfer;
    upload->temp_path = pattern;
    upload->fd = fd;
    upload->expected = in.size;
    // The key is read before the pointer changes hands, as std::move alone moves nothing.
    // Afterwards upload is null, hence the reply uses upload_id.
    session->uploads[upload->id] = std::move(upload);
    webjson::JSONReply(w, StartReply{*upload_id});
    return;
  }
  if (in.op == "cancel") {
    drop(in.upload_id);
    webjson::JSONReply(w, webjson::OkReply{});
    return;
  }
  auto it = session->uploads.find(in.upload_id);
  if (it == session->uploads.end()) {
    web::Error(w, "图片上传会话不存在或已结束，请重试", 410);
    return;
  }
  DesktopUpload& upload = *it->second;
  if (in.op == "chunk") {
    // Chunks are accepted strictly in order: after a first one of 45056 bytes the next must say
    // offset 45056. A repeated chunk gets 409 and writes nothing.
    if (in.offset != upload.written) {
      web::Error(w, "图片分片顺序不匹配，请重试", 409);
      return;
    }
    auto bytes = base::Base64DecodeStrict(in.data);
    if (!bytes || bytes->empty() || bytes->size() > kMaxChunk ||
        upload.written + static_cast<int64_t>(bytes->size()) > upload.expected) {
      web::Error(w, "图片分片数据无效或超出声明大小", 400);
      return;
    }
    if (platform::WriteFull(upload.fd, bytes->data(), bytes->size(), "upload")) {
      // A failed write may have stored part of the chunk, so the file no longer matches written
      // and the upload can't go on. The reference upload is dead after this call.
      drop(in.upload_id);
      web::Error(w, "写入图片缓冲失败，请重试", 500);
      return;
    }
    upload.written += static_cast<int64_t>(bytes->size());
    webjson::JSONReply(w, ChunkReply{upload.id, upload.written});
    return;
  }
  // finish: the upload leaves the map now; its file goes when the request ends.
  std::unique_ptr<DesktopUpload> done = std::move(it->second);
  // From here a finish can't be retried: whatever fails below, the phone has to start again.
  session->uploads.erase(it);
  base::ScopeExit remove_file([&done] { done->CloseAndRemove(); });
  // The chunk step never lets written pass expected, so a difference means bytes are still
  // lacking.
  if (done->written != done->expected) {
    CancelTransfer(done->transfer);
    web::Error(w, "图片未完整收到，请重试", 400);
    return;
  }
  auto bytes = ReadWhole(done->fd, done->written);
  if (!bytes) {
    CancelTransfer(done->transfer);
    web::Error(w, "读取暂存图片失败，请重试", 500);
    return;
  }
  // Without a validator each image is refused. Only what the validator returns is sent on, never
  // the bytes as received.
  base::Result<std::string> clean =
      core_.validate_image ? core_.validate_image(*bytes)
                           : base::Result<std::string>(base::Fail(std::string("图片无效")));
  bytes->clear();
  if (!clean) {
    CancelTransfer(done->transfer);
    webjson::RequestError(w, clean.error());
    return;
  }
  // One limit of 25 seconds covers both the upload and the finish call.
  auto [ctx, cancel] = base::WithTimeout(work, std::chrono::seconds(25));
  base::ScopeExit end_handover([&cancel] { cancel(); });
  const std::string query = url::EncodeQuery({{"id", done->transfer}, {"name", "image.png"}});
  if (!files(ctx, "POST", "/upload?" + query, std::move(*clean))) {
    CancelTransfer(done->transfer);
    web::Error(w, "图片未能传给远程桌面，请重试", 502);
    return;
  }
  auto finish = json::Encode(TransferBody{"", done->transfer});
  if (!finish || !files(ctx, "POST", "/finish-image", *finish)) {
    CancelTransfer(done->transfer);
    web::Error(w, "图片未能添加到当前对话，请确认输入框已聚焦后重试", 409);
    return;
  }
  webjson::JSONReply(w, webjson::OkReply{});
}

}  // namespace tolv::browser::phone
