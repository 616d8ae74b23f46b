// How one request reaches its handler and how the handler's result becomes
// the reply. Used by the request server; not part of the handlers' contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/sharing/sftp/packets.h"
#include "internal/sharing/sftp/request.h"

namespace tolv::sharing::sftp {

struct RequestAccess {
  // A request for a path packet (open, opendir, stat, lstat, setstat, remove,
  // mkdir, rmdir, rename, readlink, symlink, hardlink): its method, cleaned
  // path, second path, flags and attributes, and a context of its own below
  // server_ctx.
  static std::shared_ptr<Request> FromPacket(const base::Context& server_ctx,
                                             const RequestPacket& p, std::string_view start_dir);
  static void SetHandle(Request& r, std::string handle) { r.handle_ = std::move(handle); }
  static void SetHandleFile(Request& r, std::shared_ptr<HandleObject> f) {
    r.handle_file_ = std::move(f);
  }

  // OPEN of a registered request: "Get", "Put" or "Open" by its flags.
  static Reply Open(Request& r, const Handlers& h, uint32_t id);
  // OPENDIR of a registered request.
  static Reply Opendir(Request& r, const Handlers& h, uint32_t id);
  // Routes a packet to the request's handler by its method. With pages, a
  // read reply is built in a page taken under order_id. With would_block, a
  // READ is only answered if the reader can read at once (ReaderAt::
  // ReadAtNow); otherwise *would_block is set and the reply means nothing.
  static Reply Call(Request& r, const Handlers& h, const RequestPacket& p, uint32_t max_tx,
                    PageAllocator* pages = nullptr, uint32_t order_id = 0,
                    bool* would_block = nullptr);
  // Closes the lister, writer, reader-writer and reader in that order and
  // cancels the context; the first error wins.
  static base::Error Close(Request& r);
  // Tells the writer, reader-writer and reader that serving ended with err.
  static void TransferError(Request& r, const base::Error& err);
  // The object of an open request: reader-writer, writer, reader or lister.
  static std::shared_ptr<HandleObject> Opened(const Request& r);
};

// The status reply for an unknown handle.
StatusReply BadHandle(uint32_t id);

}  // namespace tolv::sharing::sftp
