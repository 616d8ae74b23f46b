// Windows named pipes ("\\.\pipe\<name>") as stream listeners. Here a pipe
// is a Unix-domain socket named <name> in one private directory of this
// user, so the pipe name stays the only thing both sides agree on.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Accept on a closed listener.
const base::Error& ErrPipeClosed();

// The socket that stands for the pipe; the name must be "\\.\pipe\" and a
// non-empty file name without "/".
base::Result<std::string> PipeSocketPath(const std::string& pipe_name);

// Where the pipes' sockets are (the default when dir is empty).
void SetPipeDirectory(std::string dir);

class PipeListener {
 public:
  PipeListener(UniqueFd fd, std::string path, std::string name);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  // The next connection; ErrPipeClosed() once Close was called.
  base::Result<UniqueFd> Accept();
  // Wakes a waiting Accept and removes the socket; safe from any thread.
  void Close();
  const std::string& name() const { return name_; }

 private:
  UniqueFd fd_;
  std::string path_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

// Listens on the pipe; a socket left by an earlier listener is replaced.
base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& pipe_name);
// Connects to a listening pipe.
base::Result<UniqueFd> DialPipe(const std::string& pipe_name);

}  // namespace tolv::platform
