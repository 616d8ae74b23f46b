/*
 * Carries out one clipboard file command and returns its answer as JSON text. A cache request is
 * answered from the user's local store; send uploads files, receive downloads an archive into the
 * store, and release sends a DELETE for one selection. A send is a chain of threads: one packs
 * into a pipe, a second cleans from it into another pipe, and the HTTP request takes its body from
 * that one. Finishing a pipe joins its thread and yields its error, so a failed step does not pass
 * for a short archive.
 */
#include "internal/service/workbench/clipboard_files_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/kernel_pipe.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/pipe_stream.h"
#include "internal/foundation/proc/proc.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/files/metaclean/metaclean.h"

namespace tolv::service::workbench {
namespace {

using hosts::controller::ControllerClient;

constexpr auto kClipTransferLimit = std::chrono::minutes(30);
constexpr auto kClipReleaseLimit = std::chrono::seconds(5);
constexpr size_t kClipReplyLimit = 65'536;
// Only the value "ok" in this trailer marks a received archive as complete.
constexpr std::string_view kClipStatusTrailer = "X-Tolv-Clipboard-Status";

constexpr std::string_view kClipBadAction = "剪贴板文件操作无效";
constexpr std::string_view kClipNoSession = "无法连接剪贴板会话";
constexpr std::string_view kClipInterrupted = "剪贴板文件传递中断，请重新复制";
constexpr std::string_view kClipRefused = "剪贴板文件传递失败，请重新复制";
constexpr std::string_view kClipNoSetting = "无法确认文件元数据传递设置";
constexpr std::string_view kClipBadCacheRequest = "剪贴板缓存请求无效";

base::Error ClipRefusal(std::string_view text) { return base::Error::New(std::string(text)); }

// Accepts hex digits grouped 8-4-4-4-12 with hyphens, in either case. The id is put into the
// request path as it stands, so this check also keeps slashes and query marks out of the path.
bool IsClipboardSelectionID(const std::string& id) {
  static const std::regex pattern("^[a-fA-F0-9]{8}(?:-[a-fA-F0-9]{4}){3}-[a-fA-F0-9]{12}$");
  return std::regex_match(id, pattern);
}

// The reading end of a pipe that a task fills: its end is the task's end,
// and a task that failed makes the last read fail with its error instead of
// ending the stream (a cut archive never looks whole).
class ClipboardTaskPipe : public web::Body {
 public:
  static base::Result<std::unique_ptr<ClipboardTaskPipe>> Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::New("clipboard: pipe failed"));
    // A larger pipe lets the two sides run in larger steps.
    base::WidenPipe(fds[1]);
    // The constructor is private, so std::make_unique cannot reach it. The object lives on the
    // heap and never moves, because the thread from Start uses its address.
    auto p = std::unique_ptr<ClipboardTaskPipe>(new ClipboardTaskPipe());
    p->read_ = proc::PipeEnd(fds[0]);
    p->write_ = proc::PipeEnd(fds[1]);
    return p;
  }
  // Destroying a std::thread that was not joined ends the program, so the destructor waits for the
  // task.
  ~ClipboardTaskPipe() override { Finish(); }

  // Runs task with the writing end; the end closes when it returns.
  void Start(std::function<base::Error(base::Writer&)> task) {
    // Start may run once per pipe, since assigning over an unjoined thread ends the program. The
    // task's error is read only after the join, so it needs no lock.
    thread_ = std::thread([this, task = std::move(task)] {
      proc::PipeWriter out(write_);
      task_err_ = task(out);
      (void)write_.Close();
    });
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = read_.Read(buf, n);
    if (!got) return got;
    // Zero bytes for a non-empty buffer mean the end of the stream, and only then is the task's
    // error asked for. A read with n of 0 says nothing about the end and is passed through.
    if (*got == 0 && n > 0) {
      if (base::Error err = Finish()) return base::Fail(err);
    }
    return got;
  }

  // Stops reading (a task still writing gets a broken pipe) and waits for
  // the task; its error.
  base::Error Finish() {
    (void)read_.Close();
    // The reading end is closed first: a task blocked on a full pipe would otherwise never return
    // and the join would hang. A second call finds nothing to join and gives the same error.
    if (thread_.joinable()) thread_.join();
    return task_err_;
  }

 private:
  ClipboardTaskPipe() = default;
  proc::PipeEnd read_;
  proc::PipeEnd write_;
  std::thread thread_;
  base::Error task_err_;
};

struct ClipboardSettingsReply {
  bool transfer_allow_unclean = false;
};
constexpr auto JsonFields(const ClipboardSettingsReply*) {
  return json::Fields(json::Field("transfer_allow_unclean", &ClipboardSettingsReply::transfer_allow_unclean));
}

struct ClipboardReceiveReply {
  std::vector<std::string> paths;
  std::string cache_id;
};
constexpr auto JsonFields(const ClipboardReceiveReply*) {
  return json::Fields(json::Field("paths", &ClipboardReceiveReply::paths),
                      json::Field("cache_id", &ClipboardReceiveReply::cache_id));
}

// A JSON object reply of at most kClipReplyLimit bytes, as compact text.
base::Result<std::string> ClipboardObjectReply(web::ClientResponse& resp) {
  auto body = web::ReadAllLimited(resp.body.get(), kClipReplyLimit);
  if (!body) return base::Fail(ClipRefusal(kClipInterrupted));
  // With the last argument false, malformed JSON gives a discarded value instead of an exception.
  nlohmann::json v = nlohmann::json::parse(*body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::Fail(ClipRefusal(kClipRefused));
  return v.dump();
}

}  // namespace

// Packing and cleaning run at the same time: a thread writes the archive into a pipe while the
// calling thread cleans from the pipe into out. The thread holds paths by reference, which works
// because Finish joins it before this function returns.
base::Error WriteClipboardArchive(base::Writer& out, const std::vector<std::string>& paths,
                                  bool allow_unclean) {
  auto pipe = ClipboardTaskPipe::Open();
  if (!pipe) return pipe.error();
  (*pipe)->Start([&paths](base::Writer& packed) { return files::clipboardfiles::Write(packed, paths); });
  files::metaclean::CleanOptions options;
  options.allow_unclean = allow_unclean;
  base::Error cleaned = files::metaclean::SanitizeArchive(out, **pipe, options);
  // Needed even when the cleaning stopped early, as it releases a packing thread that still waits
  // for a reader.
  base::Error packed = (*pipe)->Finish();
  // The cleaning sees the packing's failure as its input's: one text then.
  if (packed && cleaned && base::Is(cleaned, packed)) return packed;
  return base::Join({cleaned, packed});
}

base::Result<files::clipboardfiles::CacheStore::Received> ReceiveClipboardArchive(
    web::ClientResponse& resp, files::clipboardfiles::CacheStore& store) {
  auto received = store.Read(*resp.body);
  // The trailer comes after the body's last byte.
  std::string rest(64 * 1024, '\0');
  bool drained = true;
  for (;;) {
    auto n = resp.body->Read(rest.data(), rest.size());
    if (!n) {
      drained = false;
      break;
    }
    if (*n == 0) break;
  }
  const bool ok = drained && resp.body->trailer().Get(kClipStatusTrailer) == "ok";
  // A store error is passed on only if the stream was whole; after a cut stream the interruption
  // is reported, as it may be what caused the error.
  if (!received) {
    if (!ok) return base::Fail(ClipRefusal(kClipInterrupted));
    return base::Fail(received.error());
  }
  // The store accepted the archive but the sender did not confirm it, so the new entry is released
  // again.
  if (!ok) {
    (void)store.Release(received->id);
    return base::Fail(ClipRefusal(kClipInterrupted));
  }
  return received;
}

base::Result<std::string> ClipboardFilesForConnection(const ClipboardFilesOptions& options) {
  auto dir = files::clipboardfiles::UserCacheStore();
  if (!dir) return base::Fail(dir.error());
  files::clipboardfiles::CacheStore store(*dir);
  const std::string& action = options.action;
  const std::vector<std::string>& args = options.args;
  if (action == "cache" && args.size() == 1) {
    // The cache is files of this user only: no service is contacted.
    files::clipboardfiles::CacheRequest req;
    // The single argument is JSON text with an action and an id.
    if (json::DecodeLenient(args[0], req)) return base::Fail(ClipRefusal(kClipBadCacheRequest));
    auto [reply, err] = store.Control(req.action, req.id);
    if (err) return base::Fail(err);
    return json::Write(reply);
  }

  auto connected = hosts::controller::ConnectController(platform::DirOf(options.config_path));
  if (!connected) return base::Fail(ClipRefusal(kClipNoSession));
  ControllerClient& c = **connected;
  // The small guards in this function run in reverse order on every return: the reply body is
  // closed, the pipe finished, the context cancelled, and the idle connections closed last.
  struct CloseIdle {
    ControllerClient& c;
    ~CloseIdle() { c.CloseIdle(); }
  } close_idle{c};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClipTransferLimit);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } end{cancel};
  auto session = hosts::controller::OpenSession(c, ctx);
  if (!session || session->status != 200) return base::Fail(ClipRefusal(kClipNoSession));
  auto bound = hosts::controller::BindConnection(c, ctx, options.connection_id);
  if (!bound) return base::Fail(bound.error());

  const std::string base = "/api/clipboard/files";
  const bool by_id = (action == "receive" || action == "release") && args.size() == 1 &&
                     IsClipboardSelectionID(args[0]);
  // Besides send, only receive and release with exactly one well-formed id get past this;
  // "receive" with two ids or "cache" without an argument ends here.
  if (!by_id && action != "send") return base::Fail(ClipRefusal(kClipBadAction));

  std::unique_ptr<ClipboardTaskPipe> body;
  std::string method = "POST";
  std::string path = base;
  if (by_id) {
    method = action == "receive" ? "GET" : "DELETE";
    path = base + "/" + args[0];
  } else {
    ClipboardSettingsReply settings;
    auto read = hosts::controller::CallReason(c, ctx, "GET", "/api/settings", hosts::controller::NoBody(),
                                       hosts::controller::Into(settings));
    // An unreadable setting stops the send before any file is packed.
    if (!read || read->status != 200) return base::Fail(ClipRefusal(kClipNoSetting));
    auto pipe = ClipboardTaskPipe::Open();
    if (!pipe) return base::Fail(ClipRefusal(kClipInterrupted));
    body = std::move(*pipe);
    // The list and the flag are captured by value, because the thread goes on after this block and
    // settings are gone.
    body->Start([paths = args, allow = settings.transfer_allow_unclean](base::Writer& out) {
      return WriteClipboardArchive(out, paths, allow);
    });
  }
  auto req = hosts::controller::NewControllerRequest(c, ctx, method, path);
  if (!req) return base::Fail(ClipRefusal(kClipInterrupted));
  req->header.Set("Origin", c.origin);
  req->header.Set("Content-Type", "application/x-tar");
  if (body) {
    // The body is borrowed for the request; the pipe ends below, after the
    // reply has been read.
    req->body = std::shared_ptr<web::Body>(std::shared_ptr<web::Body>(), body.get());
    // The archive is still being made while it is sent, so its length is not known here.
    req->content_length = -1;
  }
  // A release gets 5 seconds and a transfer 30 minutes; ctx, started before the session was
  // opened, limits the requests as a whole.
  web::Client http = c.WithTimeout(action == "release" ? std::chrono::nanoseconds(kClipReleaseLimit)
                                                       : std::chrono::nanoseconds(kClipTransferLimit));
  auto resp = http.Do(std::move(*req));
  struct EndPipe {
    std::unique_ptr<ClipboardTaskPipe>& p;
    ~EndPipe() {
      if (p) (void)p->Finish();
    }
  } end_pipe{body};
  if (!resp) {
    // An archive that could not be made or cleaned broke the request off:
    // its own text says why.
    if (body) {
      // Finish joins the thread, so the error is final when it is read. If the task reports none,
      // the transfer counts as interrupted.
      if (base::Error err = body->Finish()) return base::Fail(err);
    }
    return base::Fail(ClipRefusal(kClipInterrupted));
  }
  struct CloseBody {
    web::ResponseBody* b;
    ~CloseBody() { (void)b->Close(); }
  } close_body{resp->body.get()};
  if (resp->status != 200) return base::Fail(ClipRefusal(kClipRefused));
  // Replies to send and release are small JSON objects; only receive carries an archive with the
  // status trailer.
  if (action != "receive") return ClipboardObjectReply(*resp);
  auto received = ReceiveClipboardArchive(*resp, store);
  if (!received) return base::Fail(received.error());
  return json::Encode(ClipboardReceiveReply{received->paths, received->id});
}

}  // namespace tolv::service::workbench
