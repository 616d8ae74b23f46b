#include "internal/sharing/sftp/server.h"

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/sharing/sftp/dispatch.h"
#include "internal/sharing/sftp/packets.h"
#include "internal/sharing/sftp/routing.h"
#include "internal/sharing/sftp/server_conn.h"

namespace tolv::sharing::sftp {

RequestServerOption WithStartDirectory(std::string path) {
  return [p = std::move(path)](RequestServerConfig& c) { c.start_directory = CleanPath(p); };
}

RequestServerOption WithMaxTxPacket(uint32_t size) {
  return [size](RequestServerConfig& c) {
    if (size >= 32768) c.max_tx_packet = size;
  };
}

RequestServerOption WithMaxHandles(int64_t n) {
  return [n](RequestServerConfig& c) { c.max_handles = n; };
}

RequestServerOption WithSequential() {
  return [](RequestServerConfig& c) { c.sequential = true; };
}

RequestServerOption WithSequentialWrites() {
  return [](RequestServerConfig& c) { c.sequential_writes = true; };
}

struct RequestServer::Impl {
  Impl(web::Conn& c, Handlers h, RequestServerConfig cfg)
      : conn(c, /*use_pages=*/true), handlers(h), config(std::move(cfg)) {}

  ServerConn conn;
  Handlers handlers;
  RequestServerConfig config;
  std::unique_ptr<PacketManager> pkt_mgr;

  // Guards handle_count and open_requests. Lock order: mu before a
  // request's own lock.
  std::shared_mutex mu;
  int64_t handle_count = 0;
  std::map<std::string, std::shared_ptr<Request>> open_requests;

  base::Context ctx;
  std::mutex serve_mu;
  bool served = false;

  bool HandleLimitReached() {
    if (config.max_handles <= 0) return false;
    std::shared_lock lock(mu);
    return static_cast<int64_t>(open_requests.size()) >= config.max_handles;
  }

  std::string NextRequest(const std::shared_ptr<Request>& r) {
    std::unique_lock lock(mu);
    std::string handle = std::to_string(++handle_count);
    RequestAccess::SetHandle(*r, handle);
    open_requests[handle] = r;
    return handle;
  }

  std::shared_ptr<Request> GetRequest(const std::string& handle) {
    std::shared_lock lock(mu);
    auto it = open_requests.find(handle);
    return it == open_requests.end() ? nullptr : it->second;
  }

  base::Error CloseRequest(const std::string& handle) {
    std::unique_lock lock(mu);
    auto it = open_requests.find(handle);
    if (it == open_requests.end()) return base::Errno(EBADF);
    std::shared_ptr<Request> r = std::move(it->second);
    open_requests.erase(it);
    return RequestAccess::Close(*r);
  }

  std::string Clean(const std::string& p) const {
    return CleanPathWithBase(config.start_directory, p);
  }

  Reply RealPath(const RealpathPacket& p) {
    base::Result<std::string> answer;
    if (auto* rp = dynamic_cast<RealPathFileLister*>(handlers.file_list)) {
      answer = rp->RealPath(p.path);
    } else if (auto* legacy = dynamic_cast<LegacyRealPathFileLister*>(handlers.file_list)) {
      answer = legacy->RealPathOf(p.path);
    } else {
      answer = Clean(p.path);
    }
    if (!answer) return StatusReplyFor(p.id, answer.error());
    return NameReply{p.id, {NameEntry{*answer, *answer, 0, {}}}};
  }

  template <class OpenFn>
  Reply OpenLike(const RequestPacket& p, OpenFn open) {
    uint32_t id = PacketId(p);
    if (HandleLimitReached()) {
      return StatusReply{id, StatusError{kFxFailure, "too many open handles", ""}};
    }
    auto r = RequestAccess::FromPacket(ctx, p, config.start_directory);
    std::string handle = NextRequest(r);
    Reply reply = open(*r, handlers, id);
    if (!std::holds_alternative<HandleReply>(reply)) CloseRequest(handle);
    return reply;
  }

  // A request the server makes itself for a handle: no context of its own.
  Reply OnHandle(const RequestPacket& p, const std::string& handle, const char* method) {
    uint32_t id = PacketId(p);
    std::shared_ptr<Request> stored = GetRequest(handle);
    if (!stored) return BadHandle(id);
    Request r(method, Clean(stored->filepath));
    RequestAccess::SetHandleFile(r, RequestAccess::Opened(*stored));
    return RequestAccess::Call(r, handlers, p, config.max_tx_packet);
  }

  // With would_block, a READ is answered only if it can be read at once
  // (see RequestAccess::Call).
  Reply HandlePacket(const RequestPacket& p, uint32_t order_id, bool* would_block = nullptr) {
    uint32_t id = PacketId(p);
    switch (PacketType(p)) {
      case kFxpInit:
        return VersionReply{kProtocolVersion, AdvertisedExtensions()};
      case kFxpOpen:
        return OpenLike(p, RequestAccess::Open);
      case kFxpOpendir:
        return OpenLike(p, RequestAccess::Opendir);
      case kFxpClose:
        return StatusReplyFor(id, CloseRequest(std::get<ClosePacket>(p).handle));
      case kFxpRead:
      case kFxpWrite:
      case kFxpReaddir: {
        const std::string& handle =
            std::holds_alternative<ReadPacket>(p)    ? std::get<ReadPacket>(p).handle
            : std::holds_alternative<WritePacket>(p) ? std::get<WritePacket>(p).handle
                                                     : std::get<ReaddirPacket>(p).handle;
        std::shared_ptr<Request> r = GetRequest(handle);
        if (!r) return BadHandle(id);
        return RequestAccess::Call(*r, handlers, p, config.max_tx_packet, conn.pages(), order_id,
                                   would_block);
      }
      case kFxpFstat:
        return OnHandle(p, std::get<FstatPacket>(p).handle, "Stat");
      case kFxpFsetstat:
        return OnHandle(p, std::get<FsetstatPacket>(p).handle, "Setstat");
      case kFxpRealpath:
        return RealPath(std::get<RealpathPacket>(p));
      case kFxpExtended: {
        const auto& ext = std::get<ExtendedPacket>(p);
        if (!ext.specific) return StatusReplyFor(id, ErrOpUnsupported());
        if (const auto* f = std::get_if<FsyncPacket>(&*ext.specific)) {
          std::shared_ptr<Request> r = GetRequest(f->handle);
          if (!r) return BadHandle(id);
          auto* syncer = dynamic_cast<Syncer*>(RequestAccess::Opened(*r).get());
          if (syncer == nullptr) return StatusReplyFor(id, ErrOpUnsupported());
          return StatusReplyFor(id, syncer->Sync());
        }
        if (const auto* pr = std::get_if<PosixRenamePacket>(&*ext.specific)) {
          Request r("PosixRename", Clean(pr->oldpath));
          r.target = Clean(pr->newpath);
          return RequestAccess::Call(r, handlers, p, config.max_tx_packet);
        }
        if (const auto* sv = std::get_if<StatVFSPacket>(&*ext.specific)) {
          Request r("StatVFS", Clean(sv->path));
          return RequestAccess::Call(r, handlers, p, config.max_tx_packet);
        }
        break;  // hardlink: a path request like the ones below
      }
      default:
        break;
    }
    auto r = RequestAccess::FromPacket(ctx, p, config.start_directory);
    Reply reply = RequestAccess::Call(*r, handlers, p, config.max_tx_packet);
    RequestAccess::Close(*r);
    return reply;
  }

  // One packet to one reply; a fault inside a handler (or here) answers this
  // request only.
  std::optional<WirePacket> Work(OrderedRequest& o) {
    uint32_t id = PacketId(o.in.packet);
    try {
      Reply reply = HandlePacket(o.in.packet, o.order_id, o.now ? &o.would_block : nullptr);
      if (o.would_block) return std::nullopt;
      return MarshalPacket(std::move(reply));
    } catch (const std::exception& e) {
      return MarshalPacket(StatusReply{
          id,
          StatusError{kFxFailure, std::string("sftp server: internal error: ") + e.what(), ""}});
    } catch (...) {
      return MarshalPacket(StatusReply{
          id, StatusError{kFxFailure, "sftp server: internal error: unknown fault", ""}});
    }
  }

  // Sets undecodable when a packet arrived whole but does not decode: the
  // connection ends there, once the requests before it are answered.
  base::Error ServeLoop(bool& undecodable) {
    PacketReceiver receiver(conn.stream());
    // Replies held back go out before the loop waits for input.
    receiver.SetBeforeWait([this] { return pkt_mgr->Holding(); }, [this] { pkt_mgr->Flush(); });
    for (;;) {
      auto raw = receiver.Recv(conn.pages(), pkt_mgr->PendingOrderId());
      if (!raw) return raw.error();
      Decoded d = MakePacket(raw->type, raw->body());
      if (d.err && !base::Is(d.err, ErrUnknownExtendedPacket())) {
        undecodable = true;
        return d.err;
      }
      OrderedRequest o;
      o.order_id = pkt_mgr->NextOrderId();
      o.in.raw = std::move(*raw);
      o.in.packet = std::move(*d.packet);
      // With the next request arriving but not yet whole at hand the
      // dispatching thread takes this one, so reading goes on beside its
      // work; otherwise this thread serves it at once. With more input at
      // hand a reply made here may wait to go out with the next: Recv
      // flushes before it waits.
      const bool at_hand = receiver.PacketBuffered();
      const bool more = at_hand || receiver.InputReady();
      pkt_mgr->Submit(std::move(o), !more, more, at_hand);
    }
  }
};

RequestServer::RequestServer(web::Conn& conn, Handlers handlers,
                             std::vector<RequestServerOption> options) {
  RequestServerConfig config;
  for (const RequestServerOption& opt : options) {
    if (opt) opt(config);
  }
  impl_ = std::make_unique<Impl>(conn, handlers, std::move(config));
  Impl* im = impl_.get();
  im->pkt_mgr = std::make_unique<PacketManager>(
      [im](std::span<WirePacket> packets) { im->conn.Send(packets); }, im->config.sequential,
      im->config.sequential_writes, im->conn.pages());
}

RequestServer::~RequestServer() {
  // A Serve on another thread owns the dispatcher's threads; the owner must
  // not destroy a server that is still serving.
  impl_->pkt_mgr.reset();
}

const RequestServerConfig& RequestServer::config() const { return impl_->config; }

base::Error RequestServer::Close() { return impl_->conn.Close(); }

base::Error RequestServer::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.serve_mu);
    if (im.served) return base::Error::New("sftp server: Serve called twice");
    im.served = true;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  im.ctx = ctx;
  im.pkt_mgr->Start([&im](OrderedRequest& o) -> std::optional<WirePacket> { return im.Work(o); });

  bool undecodable = false;
  base::Error err = im.ServeLoop(undecodable);

  // Every reply made so far, held ones included, goes out before the
  // threads end; only then may an undecodable packet close the stream.
  im.pkt_mgr->CloseInput();
  im.pkt_mgr->Wait();
  if (undecodable) (void)im.conn.Close();

  {
    std::unique_lock lock(im.mu);
    if (!im.open_requests.empty() && err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    for (auto& [handle, r] : im.open_requests) {
      RequestAccess::TransferError(*r, err);
      RequestAccess::Close(*r);
    }
    im.open_requests.clear();
  }
  if (PageAllocator* pages = im.conn.pages()) pages->Free();
  cancel();
  return err;
}

}  // namespace tolv::sharing::sftp
