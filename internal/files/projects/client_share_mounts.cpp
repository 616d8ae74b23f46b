/*
 * Turns an upgraded HTTP request into an SSHFS mount in the guest and holds it while the stream
 * lives. Accept checks the request, takes a place under the bound, enters a record in the table of
 * client mounts, answers 101 and joins the client's connection to an SSH child's pipes with two
 * copying threads. Its own thread polls the guest, marks the record ready and waits for the end.
 * Confirm learns of a mount through that table alone. Scope guards undo the steps in reverse:
 * guest mount, connection, record, place.
 */
#include "internal/files/projects/client_share_mounts.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/url/url.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/sharing/folders/guest_mount.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::projects {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadID = "共享编号无效";
constexpr std::string_view kNeedUpgrade = "需要升级到 tolv-sftp-v1";
constexpr std::string_view kNotReady = "环境尚未就绪，请启动环境后重新共享";
constexpr std::string_view kInUse = "此共享已在挂载";
constexpr std::string_view kTooMany = "同时共享的项目已达上限";
constexpr std::string_view kNotMounted = "本机项目共享尚未挂载";
constexpr std::string_view kNoTable = "本机项目共享不可用";

// How long the guest may take to lift a mount and remove its folder.
constexpr auto kCleanupBudget = 15s;

struct MountReply {
  std::string workspace;
};
constexpr auto JsonFields(const MountReply*) {
  return json::Fields(json::Field("workspace", &MountReply::workspace));
}

void Warn(std::string_view id, std::string_view what) {
  eventlog::Log("warn", "projects", "client share " + std::string(id) + ": " + std::string(what));
}

// The guest command that says the path is an SSHFS mount now.
std::string SshfsMountedCommand(std::string_view q) {
  // q must be shell-quoted already. Where nothing is mounted findmnt prints nothing, an empty word
  // is compared with fuse.sshfs, and the command fails.
  return "test \"$(findmnt -rn --nocanonicalize -o FSTYPE --mountpoint " + std::string(q) +
         " 2>/dev/null)\" = fuse.sshfs";
}

// Lifts whatever is mounted at q and removes the folder (when empty).
std::string UnmountCommand(std::string_view q_view) {
  const std::string q(q_view);
  // Each unmount is tried when the one before it failed; -z and -l detach even a busy mount. rmdir
  // runs whatever came of them, and the closing true makes the command succeed.
  return "fusermount3 -uz " + q + " 2>/dev/null || fusermount -uz " + q +
         " 2>/dev/null || sudo -n umount -l -- " + q + " 2>/dev/null; sudo -n rmdir -- " + q +
         " 2>/dev/null; true";
}

}  // namespace

bool IsClientShareID(std::string_view id) {
  // The length test also turns away an empty id, in which no bad character would be found. An id
  // that passes holds no slash or dot, so it stays one folder name under the mounts' folder.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

size_t ClientShareMounts::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

void ClientShareMounts::Confirm(web::ResponseWriter& w, web::Request& r) {
  const std::string id = url::QueryValue(r.raw_query, "id");
  if (!IsClientShareID(id)) return web::Error(w, kBadID, 400);
  const std::string guest_path = std::string(sharing::folders::kClientMountsDir) + "/" + id;
  // An unknown id and a mount not yet marked ready get the same 409, so a client can keep asking
  // until it sees 200.
  if (!c_.client_mounts || !c_.client_mounts->Workspace(guest_path))
    return web::Error(w, kNotMounted, 409);
  webjson::JSONReply(w, MountReply{guest_path});
}

void ClientShareMounts::Accept(web::ResponseWriter& w, web::Request& r) {
  const std::string id = url::QueryValue(r.raw_query, "id");
  if (!IsClientShareID(id)) return web::Error(w, kBadID, 400);
  if (!web::HasToken(r.header, "Connection", "upgrade") ||
      !base::AsciiEqualFold(r.header.Get("Upgrade"), kClientShareProtocol)) {
    return web::Error(w, kNeedUpgrade, 426);
  }
  if (!c_.client_mounts) return web::Error(w, kNoTable, 409);
  {
    std::lock_guard lock(*c_.mu);
    if (!c_.ready_locked() || c_.closing_locked()) return web::Error(w, kNotReady, 409);
  }

  // The places taken: at most kMaxClientShareMounts, counted from here to
  // the end of the clean-up.
  {
    std::lock_guard lock(mu_);
    // Test and count share one lock, so two requests cannot both take the last place: with 15 live
    // one gets in, and at 16 the next is refused.
    if (live_ >= kMaxClientShareMounts) return web::Error(w, kTooMany, 409);
    ++live_;
  }
  base::ScopeExit release([this] {
    std::lock_guard lock(mu_);
    --live_;
  });

  // What an earlier run left in the guest goes before the first mount.
  sharing::folders::ClientMounts& table = *c_.client_mounts;
  if (base::Error err = table.Recover(r.ctx, [this](const base::Context& ctx, const std::string& script) {
        auto ran = c_.guest(ctx, script);
        return ran ? base::Error{} : ran.error();
      })) {
    return web::Error(w, err.message(), 409);
  }

  const std::string guest_path = std::string(sharing::folders::kClientMountsDir) + "/" + id;
  auto mount = std::make_shared<sharing::folders::ClientMount>();
  std::tie(mount->ctx, mount->end) = base::WithCancel(r.ctx);
  auto stop_life = base::AfterFunc(c_.lifetime(), mount->end);
  // A refused Add leaves the path's record to the mount that holds it, so this branch ends its own
  // context by hand and removes nothing; finish is armed below.
  if (base::Error err = table.Add(guest_path, mount)) {
    stop_life();
    mount->end();
    mount->done->notify();
    return web::Error(w, kInUse, 409);
  }
  base::ScopeExit finish([&] {
    stop_life();
    mount->end();
    table.Remove(guest_path, mount);
    mount->done->notify();
  });

  auto hijacked = w.Hijack();
  if (!hijacked) return web::Error(w, kNoTable, 500);
  std::shared_ptr<web::Conn> stream = std::move(*hijacked);
  base::ScopeExit close_stream([&stream] { (void)stream->Close(); });
  // Once the 101 is sent no HTTP error can follow; later failures reach the client as a closed
  // stream.
  if (!stream->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                     std::string(kClientShareProtocol) + "\r\n\r\n")) {
    return;
  }

  // The mount point, prepared as every project folder's.
  const std::string q = base::ShellQuote(guest_path);
  const bool managed = c_.managed_host && c_.managed_host();
  const std::string user = managed && c_.work_user ? c_.work_user() : "";
  auto [setup_ctx, end_setup] = base::WithTimeout(mount->ctx, budget_);
  base::ScopeExit end_setup_budget([&end_setup] { end_setup(); });
  auto lift = [&] {
    // Bound to the service's lifetime because mount->ctx has ended by the time a served mount is
    // lifted.
    auto [ctx, cancel] = base::WithTimeout(c_.lifetime(), kCleanupBudget);
    (void)c_.guest(ctx, UnmountCommand(q));
    cancel();
  };
  auto prepared = c_.guest(setup_ctx, sharing::folders::PrepareMountScript(q, user));
  if (!prepared) {
    Warn(id, "the mount point could not be prepared: " + prepared.error().message());
    return;
  }
  // Armed last, so it runs first: the guest lifts the path before finish frees the record, and the
  // same id cannot be mounted again in between.
  base::ScopeExit lift_mount(lift);
  const auto owner = sharing::folders::ParseGuestOwner(*prepared);
  const std::string options = sharing::folders::ShareOptions(owner, false, "");
  auto target = c_.ssh_target();
  if (!target) {
    Warn(id, target.error().message());
    return;
  }
  auto cmd = c_.ssh_command(
      {"-T", *target, "--", SlaveSshfsCommand(base::ShellQuote(":/"), q, options, user)});
  if (!cmd) {
    Warn(id, cmd.error().message());
    return;
  }
  cmd->in = proc::Input::Pipe();
  cmd->out = proc::Sink::Pipe();
  cmd->err = proc::Sink::Null();
  auto child = proc::Start(c_.lifetime(), std::move(*cmd));
  if (!child) {
    Warn(id, child.error().message());
    return;
  }
  const int read_fd = (*child)->out().Release();
  const int write_fd = (*child)->in().Release();
  auto made = web::NewFdConn(read_fd, write_fd);
  if (!made) {
    (void)(*child)->Kill();
    (void)(*child)->Wait();
    return;
  }
  std::shared_ptr<web::Conn> link = std::move(*made);

  // Either direction ending ends the mount; ending it closes both sides,
  // which ends the other direction.
  auto over = std::make_shared<base::Signal>();
  auto stop_close = base::AfterFunc(mount->ctx, [stream, link, over] {
    (void)stream->Close();
    (void)link->Close();
    over->notify();
  });
  std::thread to_guest([&] {
    (void)web::CopyConn(*link, *stream);
    mount->end();
  });
  std::thread from_guest([&] {
    (void)web::CopyConn(*stream, *link);
    mount->end();
  });

  // The mount is confirmed once the guest shows an SSHFS mount there.
  const std::string mounted = SshfsMountedCommand(q);
  // Asks about every 100 ms until the mount shows, the stream ends or the budget runs out; ending
  // the mount in the last case unblocks the two copies.
  for (;;) {
    if (c_.guest(setup_ctx, mounted)) {
      if (!table.SetReady(guest_path)) mount->end();
      break;
    }
    if (over->wait_for(100ms)) break;
    if (setup_ctx.done()) {
      Warn(id, "the guest did not mount the stream in time");
      mount->end();
      break;
    }
  }
  end_setup();

  // The signal comes after both connections are closed, so the joins can return; the threads
  // borrow locals by reference and must be joined before those go.
  over->wait();
  to_guest.join();
  from_guest.join();
  stop_close();
  (void)(*child)->Kill();
  (void)(*child)->Wait();
  (void)link->Close();
}

}  // namespace tolv::files::projects
