// The clipboard's file archives: guest files out as a tar stream that ends
// with a status trailer, host archives in through the metadata cleaning and
// the bridge's import mode. File bytes and paths are never logged.

#include <functional>
#include <memory>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/kernel_pipe.h"
#include "internal/files/clipboard/channel.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::clipboard {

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

// The way of a cleaned archive into the guest: the bridge in import mode,
// started on the first write, so that an archive refused before any of it
// was let out never reaches the guest. Its reply (at most one byte past the
// limit) is read on a thread of its own while the archive goes in; a
// bridge that stops reading ends the writes with its pipe.
class ImportFeed final : public base::Writer {
 public:
  using Starter = std::function<base::Result<std::unique_ptr<proc::Child>>()>;
  explicit ImportFeed(Starter start) : start_(std::move(start)) {}
  ~ImportFeed() override { (void)Finish(); }

  base::Error Write(std::string_view data) override {
    if (!child_) {
      if (tried_) return Failed(base::Error::New("clipboard import did not start"));
      tried_ = true;
      auto child = start_();
      if (!child) return Failed(child.error());
      child_ = std::move(*child);
      WidenBridgePipe(child_->in());
      reader_ = std::thread([this] { ReadReply(); });
    }
    if (base::Error err = child_->in().WriteAll(data)) return Failed(err);
    return {};
  }

  struct Outcome {
    bool started = false;
    bool write_failed = false;  // the bridge's side failed a write (or did not start)
    bool read_ok = true;
    base::Error exited;
    std::string out;
  };
  // Ends the input (the archive whole, or cut short when it was refused),
  // then waits for the reply and the bridge's exit. Only the first call
  // does anything.
  Outcome Finish() {
    if (finished_) return {};
    finished_ = true;
    outcome_.started = child_ != nullptr;
    if (!child_) return outcome_;
    (void)child_->in().Close();
    reader_.join();
    outcome_.exited = child_->Wait();
    return std::move(outcome_);
  }

 private:
  base::Error Failed(base::Error err) {
    outcome_.write_failed = true;
    return err;
  }
  void ReadReply() {
    std::string buf(kCopyBuffer, '\0');
    while (outcome_.out.size() <= kImportReplyLimit) {
      auto n = child_->out().Read(buf.data(),
                                  std::min(buf.size(), kImportReplyLimit + 1 - outcome_.out.size()));
      if (!n) {
        outcome_.read_ok = false;
        break;
      }
      if (*n == 0) break;
      outcome_.out.append(buf.data(), *n);
    }
    (void)child_->out().Close();
  }

  Starter start_;
  std::unique_ptr<proc::Child> child_;
  std::thread reader_;
  bool tried_ = false;
  bool finished_ = false;
  Outcome outcome_;  // out and read_ok written by the reader thread until it is joined
};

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
  metaclean::CleanOptions options;
  bool unclean = false;
  options.unclean = &unclean;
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
  // The archive is cleaned straight into the bridge's import: upload,
  // cleaning and unpacking overlap instead of the cleaned archive being
  // staged whole first. The bridge starts with the first cleaned bytes.
  ImportFeed feed([&]() -> base::Result<std::unique_ptr<proc::Child>> {
    auto command = ClipboardCommand(ctx, "import", desktop, session, {}, "");
    if (!command) return base::Fail(command.error());
    command->cmd.in = proc::Input::Pipe();
    command->cmd.out = proc::Sink::Pipe();
    return proc::Start(ctx, std::move(command->cmd));
  });
  web::StringBody empty("");
  web::MaxBytesBody limited(r.body != nullptr ? r.body : &empty, kArchiveUploadLimit, &w);
  const base::Error cleaned = metaclean::SanitizeArchive(feed, limited, options);
  // A refused archive stops before its end-of-archive blocks: the bridge
  // then refuses it in turn and removes what it had unpacked, before the
  // answer goes out.
  const ImportFeed::Outcome outcome = feed.Finish();
  if (cleaned && !outcome.write_failed) {
    const metaclean::MetadataAnswer answer = metaclean::MetadataErrorAnswer(cleaned);
    return web::Error(w, answer.text, answer.status);
  }
  if (!outcome.started) return web::Error(w, kImportFailed, 502);
  if (unclean) w.header().Set("X-Tolv-Metadata-Warning", "metadata-may-remain");
  if (cleaned || !outcome.read_ok || outcome.exited || outcome.out.size() > kImportReplyLimit) {
    return web::Error(w, kImportRefused, 502);
  }
  auto paths = ImportedPaths(outcome.out);
  if (!paths) return web::Error(w, kImportRefused, 502);
  auto id = selections_.Register(*paths, std::string(kBridgeRole), desktop);
  if (!id) return web::Error(w, kImportRefused, 502);
  webjson::JSONReply(w, FilesReply{*id});
}

}  // namespace tolv::files::clipboard
