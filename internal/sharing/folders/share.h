// The two folder shares, each serving one folder over one byte stream as an
// SFTP version 3 server that never lets a request leave the folder.
//
// The confined share (ServeConfined) serves a project folder to the guest's
// sshfs through an SSH process; reads follow links that stay inside, and
// every change is made below the folder without following any link. The
// cloud share (CloudShare) serves a folder the user picked to a managed
// cloud host over one upgraded HTTP stream: stricter (no links at all, no
// files with a second name, Windows-safe names also for reading, one request
// at a time, one stream in its life).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/sharing/folders/handlers.h"
#include "internal/foundation/web/conn.h"

namespace tolv::sharing::folders {

// "file already closed": a stream given to a cloud share that is closed or
// already serving.
const base::Error& ErrFileClosed();

// Serves `folder` on conn until the stream ends. When the folder cannot be
// opened the error comes back at once and conn is left open (the caller stops
// its SSH process); once serving has begun conn is closed before returning.
// The result is base::ErrEOF() after a clean end with no handle open,
// "unexpected EOF" when handles were open, else the read or decode error.
base::Error ServeConfined(web::Conn& conn, const std::string& folder, bool readonly,
                          const std::vector<std::string>& readonly_names);
// The same, with chown requests that name uid and gid accepted (and
// changing nothing).
base::Error ServeConfinedAs(web::Conn& conn, const std::string& folder, uint32_t uid, uint32_t gid,
                            bool readonly, const std::vector<std::string>& readonly_names);

class CloudShare {
 public:
  // Opens the share of an absolute, clean folder other than "/" that is
  // reached from "/" without any link; else "permission denied".
  static base::Result<std::unique_ptr<CloudShare>> Open(const std::string& folder, bool readonly);
  ~CloudShare();

  // Serves conn until it ends. A share serves one stream in its life: a
  // second stream, or one given after Close, is closed at once and gets
  // ErrFileClosed().
  base::Error Serve(web::Conn& conn);
  // Ends the share from any thread, before, during or after Serve; during
  // Serve it closes the stream and returns once Serve has ended and the
  // folder is closed.
  base::Error Close();
  // Whether st describes the share's folder (false once closed).
  bool MatchesRoot(const struct stat* st);

 private:
  explicit CloudShare(std::unique_ptr<Handlers> handlers) : handlers_(std::move(handlers)) {}

  std::mutex mu_;  // guards the fields below; never held while serving
  std::unique_ptr<Handlers> handlers_;
  web::Conn* stream_ = nullptr;
  std::shared_ptr<base::Signal> done_;
  bool closed_ = false;
};

}  // namespace tolv::sharing::folders
