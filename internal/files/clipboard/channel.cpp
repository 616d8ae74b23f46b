/*
 * Carries clipboard messages between a page's WebSocket and a bridge program started in the guest
 * over ssh, for one channel at a time. Serve takes the slot and starts the bridge; its own loop
 * then passes page messages on, while a ReadBridge thread passes the bridge's lines to the page.
 * File lists from the bridge are swapped for selection ids on the way to the page, and ids from
 * the page are swapped back for paths. The slot is shared under core_.mu, and Serve ends a channel
 * in a fixed order that frees the slot last.
 */
#include "internal/files/clipboard/channel.h"

#include <zlib.h>

#include <atomic>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/websocket.h"
#include "internal/foundation/web/websocket_upgrade.h"

namespace tolv::files::clipboard {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSlotBusy = "剪贴板连接暂不可用";
constexpr std::string_view kBadGuestConfig = "剪贴板客机配置无效";
constexpr std::string_view kStartFailed = "剪贴板连接失败";
constexpr size_t kMaxFiles = 100;
// The longest session id in bytes, applied both to a bridge's hello and to the --session argument
// of an import.
constexpr size_t kMaxSession = 256;

// A JSON object, or none for anything else.
std::optional<Json> DecodeObject(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into none.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// The keys of a channel message. A page message keeps only these on its
// way to the bridge, which runs as root: whatever else a page puts in it
// is dropped, as reading the message into its record would drop it.
constexpr std::string_view kPayloadKeys[] = {"hello",  "text",   "png", "files",  "error",
                                             "source", "serial", "ack", "release"};

void DropUnknownKeys(Json& message) {
  // Looks at the top level alone: {"text":"a","x":1} becomes {"text":"a"}, while the value of a
  // known key is left as it is. Erasing moves the later members and makes their iterators invalid,
  // so the loop goes on from the one erase returns and steps forward itself only after keeping a
  // key.
  for (auto it = message.begin(); it != message.end();) {
    bool known = false;
    for (std::string_view key : kPayloadKeys) known = known || it.key() == key;
    if (known) {
      ++it;
    } else {
      it = message.erase(it);
    }
  }
}

// A picture crosses cleaned of its metadata, like a file: the base64 PNG is
// decoded, cleaned and encoded again. False when it is no picture that can
// be cleaned: the message is then not passed on.
bool CleanPicture(Json& message) {
  // A missing or empty png counts as nothing to clean. The message is changed after decoding and
  // cleaning have both succeeded, so a failure leaves it as it was, and both callers then drop
  // that one message and keep the channel open.
  auto png = message.find("png");
  if (png == message.end()) return true;
  if (!png->is_string()) return false;
  if (png->get_ref<const std::string&>().empty()) return true;
  auto bytes = base::Base64DecodeStrict(png->get_ref<const std::string&>());
  if (!bytes) return false;
  auto cleaned = metaclean::SanitizeBytes("clipboard.png", *bytes);
  if (!cleaned) return false;
  *png = base::Base64Encode(*cleaned, base::Base64Alphabet::Std);
  return true;
}

// The hello the service accepts from a bridge.
bool ValidHello(const Json& hello) {
  // Each type is checked before the value is read, because get throws on a wrong type.
  // {"version":1,"os":"linux","session":"a"} passes; a version written as 1.0 is no integer and is
  // refused, as is a session of 257 bytes.
  if (!hello.is_object()) return false;
  auto version = hello.find("version");
  auto os = hello.find("os");
  auto session = hello.find("session");
  if (version == hello.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
    return false;
  if (os == hello.end() || !os->is_string() || os->get<std::string>() != "linux") return false;
  if (session == hello.end() || !session->is_string()) return false;
  const auto& s = session->get_ref<const std::string&>();
  return !s.empty() && s.size() <= kMaxSession;
}

// The bridge's file list: 1 to 100 strings.
std::optional<std::vector<std::string>> FileList(const Json& files) {
  if (!files.is_array() || files.empty() || files.size() > kMaxFiles) return std::nullopt;
  std::vector<std::string> paths;
  for (const Json& p : files) {
    // One entry that is no string refuses the whole list, so a selection is not registered with
    // part of its files.
    if (!p.is_string()) return std::nullopt;
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

}  // namespace

std::string_view BridgeLoader() {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == "loader.py") {
      // The result is a view into the embedded bytes, without the line ends at its tail, ready to
      // be an argument of python3 -c. It is empty when no loader.py is embedded.
      std::string_view line = bytes;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      return line;
    }
  }
  return {};
}

base::Result<std::string> CompressedClipboardCommand(std::string_view program) {
  // compressBound gives the largest size the output can take. compress2 then puts the real length
  // into size, and the resize below cuts off the unused tail, which would otherwise be encoded
  // too.
  uLongf size = compressBound(static_cast<uLong>(program.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(program.data()), static_cast<uLong>(program.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return base::Fail(std::string("clipboard bridge: compression failed"));
  }
  packed.resize(size);
  // The loader is quoted for the remote shell. The packed program needs no quotes, since the
  // standard base64 alphabet of letters, digits, +, / and = has nothing the shell would expand or
  // split here.
  return "exec sudo -n /usr/bin/python3 -c " + base::ShellQuote(BridgeLoader()) + " " +
         base::Base64Encode(packed, base::Base64Alphabet::Std);
}

bool ValidDesktopID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- One channel ------------------------------------------------------------------------

struct Channels::Channel {
  SlotHold hold;
  std::string desktop;
  std::shared_ptr<web::Conn> bridge;  // its standard output and input
  std::shared_ptr<web::WebSocket> ws;
  // Page messages come from the loop in Serve and release messages from the selections' callback;
  // without the lock their lines could mix.
  std::mutex write_mu;  // every write to the bridge

  // One line of compact JSON to the bridge under the 8-second guard: when
  // it fires, the channel is cancelled and the bridge's input closed.
  base::Error WriteBridge(const Json& message) {
    // Line breaks inside strings are escaped by dump, so a message is one line whatever text it
    // carries.
    const std::string line = message.dump() + "\n";
    std::lock_guard lock(write_mu);
    auto [guard, stop_guard] = base::WithTimeout(base::Context::Background(), kBridgeWriteGuard);
    // The callback holds its own copies of cancel and bridge, so it may still be running after
    // this method has returned. It acts on a passed deadline alone, because stopping the guard
    // ends the same context with another error. For the same reason it is disarmed before
    // stop_guard is called.
    std::function<bool()> unarm =
        base::AfterFunc(guard, [guard, cancel = hold.cancel, bridge = bridge] {
          if (!base::Is(guard.err(), base::ErrDeadlineExceeded())) return;
          cancel();
          (void)bridge->CloseWrite();
        });
    auto written = bridge->Write(line);
    unarm();
    stop_guard();
    return written ? base::Error() : written.error();
  }
};

Channels::Channels(Core core) : core_(std::move(core)) {}

Channels::~Channels() = default;

base::Result<SlotHold> Channels::AcquireSlot(const base::Context& ctx,
                                             const std::string& desktop_id) {
  // A request for the desktop that already holds the slot fails at once; one for another desktop
  // cancels the holder, waits for it to finish and tries again from the top, since a third request
  // may have taken the slot meanwhile. Each round has its own kSlotWait.
  for (;;) {
    std::function<void()> holder_cancel;
    std::shared_ptr<base::Signal> holder_done;
    {
      std::lock_guard lock(*core_.mu);
      // A missing ready callback counts as not ready, a missing closing callback as not closing.
      const bool ready = core_.ready_locked && core_.ready_locked();
      const bool closing = core_.closing_locked && core_.closing_locked();
      if (!ready || closing) return base::Fail(std::string(kSlotBusy));
      Slot& slot = *core_.slot;
      if (slot.cancel) {
        if (slot.desktop == desktop_id) return base::Fail(std::string(kSlotBusy));
        holder_cancel = slot.cancel;
        holder_done = slot.done;
      } else {
        auto [channel_ctx, cancel] = base::WithCancel(ctx);
        auto done = std::make_shared<base::Signal>();
        slot.cancel = cancel;
        slot.done = done;
        slot.desktop = desktop_id;
        SlotHold hold;
        hold.ctx = channel_ctx;
        hold.cancel = cancel;
        // Holds this, so Channels must outlive the hold. Comparing done makes a second call
        // harmless to a later holder, whose signal is a different one. The signal is sent after
        // the slot is cleared, so a waiter that wakes finds it free. The slot keeps guest_session,
        // which the next hello is compared with.
        hold.release = [this, cancel, done] {
          cancel();
          {
            std::lock_guard l(*core_.mu);
            Slot& s = *core_.slot;
            if (s.done == done) {
              s.cancel = nullptr;
              s.done = nullptr;
              s.desktop.clear();
              selections_.SetRelease(nullptr);
            }
          }
          done->notify();
        };
        return hold;
      }
    }
    // Called after the lock is dropped, as the holder needs that lock to release the slot.
    holder_cancel();
    const auto deadline = std::chrono::steady_clock::now() + kSlotWait;
    // The short wait is what lets the loop notice that the request itself has ended.
    while (!holder_done->wait_for(std::chrono::milliseconds(20))) {
      if (ctx.done() || std::chrono::steady_clock::now() >= deadline)
        return base::Fail(std::string(kSlotBusy));
    }
  }
}

base::Result<BridgeCommand> Channels::ClipboardCommand(const base::Context& /*ctx*/,
                                                       std::string_view mode,
                                                       std::string desktop_id, std::string session,
                                                       const std::vector<std::string>& paths,
                                                       const std::string& user) {
  // The arguments are checked before the program is fetched or packed, so bad input costs nothing.
  // An import with session s-1 and a desktop id d adds " --import --session s-1 --desktop d";
  // stream mode adds no flag of its own.
  if (!desktop_id.empty() && !ValidDesktopID(desktop_id))
    return base::Fail(std::string("Desktop 标识无效"));
  BridgeCommand out;
  std::string args;
  if (mode == "stream") {
  } else if (mode == "import") {
    // Without a session (no channel open) the import belongs to none.
    args += " --import";
    if (!session.empty()) {
      const bool valid = session.size() <= kMaxSession &&
                         session.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                   "0123456789-") == std::string::npos;
      if (!valid) return base::Fail(std::string("剪贴板会话无效"));
      args += " --session " + base::ShellQuote(session);
    }
  } else if (mode == "export") {
    if (user != "tolv" && user != "tolv-browser") return base::Fail(std::string("剪贴板文件来源无效"));
    args += " --export-user " + base::ShellQuote(user) + " --paths-stdin";
    // Paths go on standard input as a JSON array, which keeps them out of the remote command line.
    out.input = Json(paths).dump();
  } else {
    return base::Fail(std::string("剪贴板操作无效"));
  }
  if (!desktop_id.empty()) args += " --desktop " + base::ShellQuote(desktop_id);
  const std::string_view program = core_.bridge_program ? core_.bridge_program() : "";
  if (program.empty()) return base::Fail(std::string("clipboard bridge program is missing"));
  // The template has to run before packing, since it works on the program's plain text.
  auto adapted = core_.linux_template ? core_.linux_template(program)
                                      : base::Result<std::string>(std::string(program));
  if (!adapted) return base::Fail(adapted.error());
  auto line = CompressedClipboardCommand(*adapted);
  if (!line) return base::Fail(line.error());
  if (!core_.ssh_target || !core_.ssh_command)
    return base::Fail(std::string("environment is not running"));
  auto target = core_.ssh_target();
  if (!target) return base::Fail(target.error());
  // -T asks ssh for no terminal, which could alter the bytes of the stream. The remote shell
  // parses the last element as one string, hence the quoting of the session, user and desktop
  // above.
  auto cmd = core_.ssh_command({"-T", *target, "--", *line + args});
  if (!cmd) return base::Fail(cmd.error());
  out.cmd = std::move(*cmd);
  out.role = std::string(kBridgeRole);
  return out;
}

void Channels::ReadBridge(const std::shared_ptr<Channel>& ch) {
  std::string buf;
  buf.reserve(kLineBuffer);
  std::string chunk(kLineBuffer, '\0');
  // How far buf has been searched without finding a line end. If 10 bytes hold none, the next
  // search starts at 10, so a long line that comes in pieces is not searched from the start each
  // time.
  size_t scanned = 0;
  auto forward = [&ch](const Json& message) {
    (void)ch->ws->SetWriteDeadline(base::Clock::now() + kPageWriteLimit);
    return !ch->ws->WriteMessage(web::MessageType::kText, message.dump());
  };
  // Returning false ends the channel, true goes on to the next line. A bad hello or file list and
  // a failed write to the page end it; a picture that cannot be cleaned costs just its own
  // message.
  auto handle = [&](std::string_view line) -> bool {
    std::optional<Json> message = DecodeObject(line);
    if (!message) return false;
    if (auto hello = message->find("hello"); hello != message->end()) {
      if (!ValidHello(*hello)) return false;
      const std::string session = (*hello)["session"].get<std::string>();
      const bool file_release = hello->value("file_release", false) == true;
      bool restarted = false;
      {
        std::lock_guard lock(*core_.mu);
        Slot& slot = *core_.slot;
        // The first hello, with no earlier session, clears nothing, and neither does a reconnect
        // to the same one. Going from session a to b does, as the registered paths belong to a.
        restarted = !slot.guest_session.empty() && slot.guest_session != session;
        slot.guest_session = session;
      }
      if (restarted) selections_.Clear();
      if (file_release) {
        // A weak pointer, so the callback kept in selections_ does not keep the channel alive and
        // does nothing once it is gone.
        std::weak_ptr<Channel> weak = ch;
        selections_.SetRelease([weak](const std::vector<std::string>& paths) {
          if (auto c = weak.lock()) (void)c->WriteBridge(Json{{"release", paths}});
        });
      } else {
        selections_.SetRelease(nullptr);
      }
      return forward(*message);
    }
    if (auto files = message->find("files"); files != message->end()) {
      auto paths = FileList(*files);
      auto source = message->find("source");
      if (!paths || source == message->end() || !source->is_string()) return false;
      const std::string user = source->get<std::string>();
      if (user != kBridgeRole && user != "tolv-browser") return false;
      // Registered under this channel's desktop, which Serve compares when the id comes back.
      // {"files":["/tmp/a"],"source":"tolv-browser"} reaches the page with the id as files and
      // without source.
      auto id = selections_.Register(*paths, user, ch->desktop);
      if (!id) return false;
      (*message)["files"] = *id;
      message->erase("source");
      return forward(*message);
    }
    message->erase("source");
    if (!CleanPicture(*message)) return true;
    return forward(*message);
  };
  for (bool go = true; go;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      // Stops a line that has no end yet. The test comes before each read, so buf can pass the
      // limit by at most one chunk.
      if (buf.size() > static_cast<size_t>(kChannelReadLimit)) break;
      auto n = ch->bridge->Read(chunk.data(), chunk.size());
      // An error or the end of the output; an unfinished last line is dropped with the buffer.
      if (!n || *n == 0) break;
      buf.append(chunk.data(), *n);
      continue;
    }
    if (nl > static_cast<size_t>(kChannelReadLimit)) break;
    go = handle(std::string_view(buf).substr(0, nl));
    // The view given to handle points into buf, so the line is removed after handle has returned.
    // What remains has not been searched yet, so scanned goes back to 0.
    buf.erase(0, nl + 1);
    scanned = 0;
  }
  // Closing the page's connection makes ReadMessage in Serve fail, which is how its loop learns
  // that the bridge has ended.
  ch->ws->CloseNow();
}

void Channels::Serve(web::ResponseWriter& w, web::Request& r, const std::string& desktop_id) {
  auto held = AcquireSlot(r.ctx, desktop_id);
  if (!held) return web::Error(w, kSlotBusy, 409);
  SlotHold hold = std::move(*held);
  auto command = ClipboardCommand(hold.ctx, "stream", desktop_id, "", {}, "");
  if (!command) {
    hold.release();
    return web::Error(w, kBadGuestConfig, 502);
  }
  // The bridge's own context: the channel's end closes its input, and it
  // is killed only when it has not exited 2 s later.
  auto [proc_ctx, kill] = base::WithCancel(base::Context::Background());
  command->cmd.in = proc::Input::Pipe();
  command->cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(proc_ctx, std::move(command->cmd));
  std::shared_ptr<web::Conn> bridge;
  if (child) {
    // Release hands both pipe ends to the connection, which reads the child's output and writes
    // its input.
    auto pipes = web::NewFdConn((*child)->out().Release(), (*child)->in().Release());
    if (pipes) bridge = std::move(*pipes);
  }
  if (!bridge) {
    // The child may be running although its pipes could not be joined, so it is killed and waited
    // for before the slot is given up.
    kill();
    if (child) (void)(*child)->Wait();
    hold.release();
    return web::Error(w, kStartFailed, 502);
  }
  std::function<bool()> unwatch =
      base::AfterFunc(hold.ctx, [bridge] { (void)bridge->CloseWrite(); });
  // Frees the slot last, once the child has exited, so the next holder does not start its bridge
  // beside this one. A child that exits within kBridgeExitWait is already gone when kill is
  // called.
  auto finish = [&] {
    unwatch();
    (void)bridge->Close();
    (void)(*child)->WaitFor(kBridgeExitWait);
    kill();
    if (!(*child)->exited()) (void)(*child)->Wait();
    hold.release();
  };

  auto upgraded = web::UpgradeWithCompression(core_.origin, w, r, false, kChannelReadLimit);
  if (!upgraded) {
    hold.cancel();
    return finish();
  }
  auto ch = std::make_shared<Channel>();
  ch->hold = hold;
  ch->desktop = desktop_id;
  ch->bridge = bridge;
  ch->ws = std::move(*upgraded);
  web::StartWebSocketKeepalive(r.ctx, ch->ws.get(), web::kWebSocketKeepalive);
  // The channel's end (another desktop taking the slot, the guard) ends
  // the page's connection too.
  std::function<bool()> unwatch_ws = base::AfterFunc(hold.ctx, [ws = ch->ws] { ws->CloseNow(); });
  // std::thread has no join with a time limit, so the signal is what the wait at the end can time
  // out on.
  auto reader_done = std::make_shared<base::Signal>();
  std::thread reader([this, ch, reader_done] {
    ReadBridge(ch);
    reader_done->notify();
  });

  for (;;) {
    auto m = ch->ws->ReadMessage();
    if (!m) break;
    std::optional<Json> message = DecodeObject(m->data);
    // A release message is for the service alone to send, with paths from its own selections. It
    // has to be caught here, because DropUnknownKeys knows the key and would let it pass.
    if (!message || message->contains("release")) break;
    DropUnknownKeys(*message);
    if (!CleanPicture(*message)) continue;
    // The page may give an id but not a path. An id that is unknown, empty or registered for
    // another desktop ends the channel.
    if (auto files = message->find("files"); files != message->end()) {
      if (!files->is_string()) break;
      auto selection = selections_.Get(files->get<std::string>());
      if (!selection || selection->paths.empty() || selection->desktop != desktop_id) break;
      *files = selection->paths;
    }
    if (ch->WriteBridge(*message)) break;
  }
  // The end, in order: the channel, the page, the bridge reader, the
  // selections, the bridge, the slot.
  hold.cancel();
  unwatch_ws();
  ch->ws->CloseNow();
  // A bridge that ignores its closed input (and so goes on writing or
  // holds its output open) is killed 2 s later, which ends the reader.
  if (!reader_done->wait_for(kBridgeExitWait)) kill();
  // Joined before the selections are cleared, since the reader could otherwise register another
  // one afterwards. The thread also uses this, so it must not outlive the call.
  reader.join();
  selections_.Clear();
  finish();
}

}  // namespace tolv::files::clipboard
