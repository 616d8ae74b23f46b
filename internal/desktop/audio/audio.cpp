/*
 * Bridges WebSockets to helper processes started in the guest over SSH, one process per stream.
 * Output reads PCM from a recorder and sends it on; Input frames the page's microphone messages
 * for a helper and passes the helper's demand lines back. Both check the environment, take a
 * counted slot and start the process before upgrading, while an HTTP error can still be sent. Each
 * stream then uses a second thread, and closing the socket and the process pipe or context is what
 * releases blocked reads before the join.
 */
#include "internal/desktop/audio/audio.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/websocket.h"
#include "internal/foundation/web/websocket_upgrade.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::audio {

// These names are the wire keys: a default Format reads
// {"format":"s16le","sample_rate":48000,"channels":2}. Renaming one changes what the page
// receives.
constexpr auto JsonFields(const Format*) {
  return json::Fields(json::Field("format", &Format::format),
                      json::Field("sample_rate", &Format::sample_rate),
                      json::Field("channels", &Format::channels));
}
constexpr auto JsonFields(const InputHandshake*) {
  using H = InputHandshake;
  return json::Fields(json::Field("format", &H::format), json::Field("sample_rate", &H::sample_rate),
                      json::Field("channels", &H::channels), json::Field("demand", &H::demand));
}
constexpr auto JsonFields(const Demand*) { return json::Fields(json::Field("demand", &Demand::demand)); }

namespace {

constexpr std::string_view kNotRunning = "请先启动并更新 Tolv 环境";
constexpr std::string_view kTooMany = "声音连接过多，请关闭重复的工作台窗口";
constexpr std::string_view kBadProfile = "音频创建配置无效";
constexpr std::string_view kOutputFailed = "声音连接未能建立";
constexpr std::string_view kInputBusy = "麦克风连接已由其他工作台窗口占用";
constexpr std::string_view kInputFailed = "麦克风连接未能建立";

// Gives each record its own two-second write deadline, so a page that stops reading cannot hold
// the sending thread for good. An encoding failure is returned before anything is sent.
template <class T>
base::Error SendRecord(web::WebSocket& ws, const T& record) {
  auto text = json::Encode(record);
  if (!text) return text.error();
  (void)ws.SetWriteDeadline(base::Clock::now() + kAudioWriteLimit);
  return ws.WriteMessage(web::MessageType::kText, *text + "\n");
}

}  // namespace

base::Error SendAudioPCM(web::WebSocket& ws,
                         const std::function<base::Result<size_t>(char*, size_t)>& read) {
  std::string buf(kOutputFrame, '\0');
  for (;;) {
    size_t filled = 0;
    base::Error read_err;
    // The pipe may return any number of bytes, so reads are gathered until the frame is full or
    // the source ends.
    while (filled < buf.size()) {
      auto n = read(buf.data() + filled, buf.size() - filled);
      if (!n) {
        read_err = n.error();
        break;
      }
      // An empty read counts as the end; without this the loop would spin without filling the
      // buffer.
      if (*n == 0) {
        read_err = base::ErrEOF();
        break;
      }
      filled += *n;
    }
    // One stereo sample frame is 2 channels of 2 bytes. A full buffer of 3,840 divides evenly, so
    // bytes are dropped only at the end: 1,001 bytes followed by EOF send 1,000.
    const size_t whole = filled - filled % 4;
    if (whole > 0) {
      const std::string_view frame(buf.data(), whole);
      ws.SetWriteCompression(std::all_of(frame.begin(), frame.end(), [](char c) { return c == 0; }));
      (void)ws.SetWriteDeadline(base::Clock::now() + kAudioWriteLimit);
      if (base::Error err = ws.WriteMessage(web::MessageType::kBinary, frame)) return err;
    }
    // Looked at after the send, so the last partial buffer still goes out before the read error is
    // returned.
    if (read_err) return read_err;
  }
}

Audio::Audio(Core core) : core_(std::move(core)) {}

int Audio::OutputClients() {
  std::lock_guard lock(*core_.mu);
  return output_clients_;
}

int Audio::InputClients() {
  std::lock_guard lock(*core_.mu);
  return input_clients_;
}

// closing_locked runs under the service lock and the other two callbacks run after its release. An
// unset vm_running counts as not running, while the other two, if unset, do not block.
bool Audio::CheckEnvironment(web::ResponseWriter& w, const web::Request& r) {
  bool closing = false;
  {
    std::lock_guard lock(*core_.mu);
    closing = core_.closing_locked && core_.closing_locked();
  }
  const bool update = core_.update_required && core_.update_required();
  const bool running = core_.vm_running && core_.vm_running(r.ctx);
  if (closing || update || !running) {
    web::Error(w, kNotRunning, 409);
    return false;
  }
  return true;
}

base::Result<proc::Command> Audio::GuestCommand(const std::string& line) {
  if (!core_.ssh_target || !core_.ssh_command)
    return base::Fail(std::string("environment is not running"));
  auto target = core_.ssh_target();
  if (!target) return base::Fail(target.error());
  const std::string wrapped = core_.wrap_as_work_user ? core_.wrap_as_work_user(line) : line;
  // -T asks for no terminal, which could alter the raw bytes on the pipes, and -- ends the options
  // of ssh before the target's command.
  return core_.ssh_command({"-T", *target, "--", wrapped});
}

void Audio::Output(web::ResponseWriter& w, web::Request& r) {
  if (!CheckEnvironment(w, r)) return;
  // A plain GET is a probe: it learns the format without taking a slot or starting a recorder.
  if (!web::IsWebSocketUpgrade(r)) return webjson::JSONReply(w, Format{});
  {
    std::lock_guard lock(*core_.mu);
    // Test and increment share one lock, so two requests cannot both take the fourth slot.
    if (output_clients_ >= kMaxOutputClients) return web::Error(w, kTooMany, 409);
    ++output_clients_;
  }
  // Declared once the slot is taken, so every later return gives it back. It takes the lock itself
  // and must not run while this thread holds it.
  base::ScopeExit count_out([this] {
    std::lock_guard lock(*core_.mu);
    --output_clients_;
  });
  // Derived from the request, so the recorder's context ends with the request or with an explicit
  // cancel, whichever comes first.
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  base::ScopeExit cancel_at_end(cancel);
  auto line = core_.linux_template ? core_.linux_template(kRecordCommand)
                                   : base::Result<std::string>(std::string(kRecordCommand));
  if (!line) return web::Error(w, kBadProfile, 409);
  auto cmd = GuestCommand(*line);
  if (!cmd) return web::Error(w, kOutputFailed, 502);
  cmd->out = proc::Sink::Pipe();
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) return web::Error(w, kOutputFailed, 502);
  proc::Child* c = child->get();

  auto upgraded = web::UpgradeWithCompression(core_.origin, w, r, true, kOutputReadLimit);
  if (upgraded) {
    std::shared_ptr<web::WebSocket> ws = std::move(*upgraded);
    web::StartWebSocketKeepalive(r.ctx, ws.get(), web::kWebSocketKeepalive);
    ws->SetWriteCompression(false);
    // The format record must be the first message, ahead of any PCM. If it fails, no sender is
    // started.
    if (!SendRecord(*ws, Format{})) {
      std::thread sender([ws, c] {
        (void)SendAudioPCM(*ws, [c](char* buf, size_t n) { return c->out().Read(buf, n); });
        // When the recorder ends or a send fails, closing the socket wakes the handler from
        // ReadMessage below.
        ws->CloseNow();
      });
      // The page sends nothing: its first message, a close or an error ends it.
      (void)ws->ReadMessage();
      // Ending the recorder ends the sender's read.
      cancel();
      ws->CloseNow();
      // The sender uses the raw pointer c, so it has to finish before the child is waited for and
      // destroyed.
      sender.join();
    }
    ws->CloseNow();
  }
  // Also covers a failed upgrade, where the recorder is still running; waiting without cancelling
  // could block for as long as it records.
  cancel();
  (void)c->Wait();
  (void)c->out().Close();
}

void Audio::Input(web::ResponseWriter& w, web::Request& r) {
  if (!CheckEnvironment(w, r)) return;
  auto line = core_.linux_template ? core_.linux_template(kInputCommand)
                                   : base::Result<std::string>(std::string(kInputCommand));
  if (!line) return web::Error(w, kBadProfile, 409);
  const bool upgrade = web::IsWebSocketUpgrade(r);
  {
    std::lock_guard lock(*core_.mu);
    // A probe is refused as well while the microphone is taken, but it does not occupy the slot
    // itself.
    if (input_clients_ >= kMaxInputClients) return web::Error(w, kInputBusy, 409);
    if (upgrade) ++input_clients_;
  }
  if (!upgrade) return webjson::JSONReply(w, Format{.channels = 1});
  base::ScopeExit count_out([this] {
    std::lock_guard lock(*core_.mu);
    --input_clients_;
  });
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  base::ScopeExit cancel_at_end(cancel);
  auto cmd = GuestCommand(*line);
  if (!cmd) return web::Error(w, kInputFailed, 502);
  cmd->in = proc::Input::Pipe();
  cmd->out = proc::Sink::Pipe();
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) return web::Error(w, kInputFailed, 502);
  proc::Child* c = child->get();
  // Release hands both pipe ends to one connection, which closes them from here on.
  auto pipes = web::NewFdConn(c->out().Release(), c->in().Release());
  if (!pipes) {
    // No stream exists to end the helper on this path, so it is cancelled and reaped before the
    // error is answered.
    cancel();
    (void)c->Wait();
    return web::Error(w, kInputFailed, 502);
  }
  std::shared_ptr<web::Conn> helper = std::move(*pipes);

  auto upgraded = web::UpgradeWithCompression(core_.origin, w, r, false, kInputReadLimit);
  if (upgraded) {
    std::shared_ptr<web::WebSocket> ws = std::move(*upgraded);
    web::StartWebSocketKeepalive(r.ctx, ws.get(), web::kWebSocketKeepalive);
    if (!SendRecord(*ws, InputHandshake{})) {
      // Written by the demand thread and read by the microphone loop, hence atomic. It starts
      // false like the handshake, so sound is dropped until the helper asks for it.
      auto demand = std::make_shared<std::atomic<bool>>(false);
      std::thread demand_task([ws, helper, demand] {
        std::string buf;
        char chunk[1024];
        for (bool go = true; go;) {
          size_t nl = buf.find('\n');
          if (nl == std::string::npos) {
            // Stops a helper that never ends its line from growing the buffer without limit.
            if (buf.size() >= kDemandLineLimit) break;
            auto n = helper->Read(chunk, sizeof chunk);
            if (!n || *n == 0) break;
            buf.append(chunk, *n);
            continue;
          }
          // A chunk can carry the buffer past the limit together with its newline: 4,000 bytes
          // plus 1,024 may end a line at 4,501, which is refused here.
          if (nl + 1 > kDemandLineLimit) break;
          Demand d;
          const bool decoded = !json::DecodeLenient(std::string_view(buf).substr(0, nl), d);
          buf.erase(0, nl + 1);
          // An undecodable line is skipped and the previous demand stays in force.
          if (!decoded) continue;
          // Stored before the page is told, so sound it sends in reply is not dropped by a stale
          // false.
          demand->store(d.demand);
          go = !SendRecord(*ws, d);
        }
        ws->CloseNow();
      });
      // The request's end unblocks every read.
      std::function<bool()> unwatch = base::AfterFunc(r.ctx, [ws, helper] {
        ws->CloseNow();
        (void)helper->Close();
      });
      std::string record(kInputReadLimit + 2, '\0');
      for (;;) {
        auto m = ws->ReadMessage();
        if (!m || m->type != web::MessageType::kBinary) break;
        const size_t n = m->data.size();
        // Messages must hold whole 16-bit mono samples. An empty, odd-sized or oversized one ends
        // the stream, and the upper limit also keeps the length within the two-byte prefix.
        if (n == 0 || n > static_cast<size_t>(kInputReadLimit) || n % 2 != 0) break;
        // Messages are still read and discarded without demand, so old sound does not queue up and
        // play when recording starts.
        if (!demand->load()) continue;
        // The length goes first, high byte first: 1,920 bytes are 0x0780, written as 0x07 then
        // 0x80.
        record[0] = static_cast<char>((n >> 8) & 0xff);
        record[1] = static_cast<char>(n & 0xff);
        std::copy(m->data.begin(), m->data.end(), record.begin() + 2);
        if (!helper->Write(std::string_view(record.data(), n + 2))) break;
      }
      (void)helper->Close();
      ws->CloseNow();
      // The thread may be blocked reading the helper or writing to the page, so both are closed
      // before the join.
      demand_task.join();
      unwatch();
    }
    ws->CloseNow();
  }
  (void)helper->Close();
  cancel();
  (void)c->Wait();
}

}  // namespace tolv::desktop::audio
