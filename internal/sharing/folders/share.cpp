/*
 * Runs an SFTP request server over a stream, with Handlers doing the folder work. The confined
 * entry points build options and share ServeWith, which opens the handlers, serves and closes them
 * within one call. CloudShare instead opens its handlers up front and coordinates Serve with Close
 * from other threads through mu_, closed_, stream_ and the done_ signal.
 */
#include "internal/sharing/folders/share.h"

#include <utility>

#include "internal/sharing/sftp/server.h"

namespace tolv::sharing::folders {
namespace {

base::Error ServeWith(web::Conn& conn, const std::string& folder, HandlersOptions opts) {
  auto handlers = Handlers::OpenConfined(folder, std::move(opts));
  // Setting up failed: the stream stays open for the caller.
  if (!handlers) return handlers.error();
  base::Error result;
  {
    // The inner scope destroys the server before the handlers whose slots it was given are closed.
    sftp::RequestServer server(conn, (*handlers)->Slots(),
                               {sftp::WithStartDirectory("/"), sftp::WithSequentialWrites(),
                                sftp::WithMaxHandles(4096), sftp::WithMaxTxPacket(65536)});
    result = server.Serve();
    (void)server.Close();
  }
  (void)(*handlers)->Close();
  return result;
}

}  // namespace

const base::Error& ErrFileClosed() { return base::Sentinel<ErrFileClosed>("file already closed"); }

base::Error ServeConfined(web::Conn& conn, const std::string& folder, bool readonly,
                          const std::vector<std::string>& readonly_names) {
  HandlersOptions opts;
  opts.readonly = readonly;
  opts.readonly_names = readonly_names;
  return ServeWith(conn, folder, std::move(opts));
}

base::Error ServeConfinedAs(web::Conn& conn, const std::string& folder, uint32_t uid, uint32_t gid,
                            bool readonly, const std::vector<std::string>& readonly_names) {
  HandlersOptions opts;
  opts.readonly = readonly;
  opts.readonly_names = readonly_names;
  opts.owner = Owner{uid, gid};
  return ServeWith(conn, folder, std::move(opts));
}

base::Result<std::unique_ptr<CloudShare>> CloudShare::Open(const std::string& folder,
                                                           bool readonly) {
  auto handlers = Handlers::OpenCloud(folder, readonly);
  if (!handlers) return base::Fail(handlers.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CloudShare>(new CloudShare(std::move(*handlers)));
}

CloudShare::~CloudShare() { (void)Close(); }

base::Error CloudShare::Serve(web::Conn& conn) {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    // stream_ is not reset when serving ends, so a non-null value also refuses a second stream
    // after the first has finished.
    if (closed_ || stream_) {
      done = nullptr;
    } else {
      done_ = std::make_shared<base::Signal>();
      done = done_;
      stream_ = &conn;
    }
  }
  if (!done) {
    (void)conn.Close();
    return ErrFileClosed();
  }
  base::Error result;
  {
    sftp::RequestServer server(
        conn, handlers_->Slots(),
        {sftp::WithSequential(), sftp::WithMaxHandles(64), sftp::WithMaxTxPacket(65536)});
    result = server.Serve();
  }
  (void)conn.Close();
  {
    // The folder is closed and closed_ set before the signal, so a Close waiting on it returns
    // with both already done.
    std::lock_guard lock(mu_);
    (void)handlers_->Close();
    closed_ = true;
    done->notify();
  }
  return result;
}

base::Error CloudShare::Close() {
  std::unique_lock lock(mu_);
  if (stream_) {
    // If closed_ was already set, Serve has finished or another Close has taken on ending the
    // stream, so this call leaves the stream alone and just waits.
    const bool was_closed = closed_;
    closed_ = true;
    web::Conn* stream = stream_;
    auto done = done_;
    // The lock must be released before waiting: Serve takes mu_ again before it notifies, so
    // holding it here would deadlock.
    lock.unlock();
    if (!was_closed) (void)stream->Close();
    done->wait();
    return {};
  }
  // No stream was ever served, so there is nobody else to close the handlers.
  if (!closed_) {
    closed_ = true;
    return handlers_->Close();
  }
  return {};
}

bool CloudShare::MatchesRoot(const struct stat* st) {
  std::lock_guard lock(mu_);
  // Once Close has set closed_ this answers false, even while Serve is still winding down.
  if (closed_ || !st) return false;
  return handlers_->IsFolder(*st);
}

}  // namespace tolv::sharing::folders
