// The automation socket of test builds: one JSON request per line, one
// answer line each, over a Unix socket that only the same user may use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::shell::gtk {

class GtkShell;

class AutomationServer {
 public:
  // Listens at `path` (its folder must belong to this user and be private).
  static base::Result<std::unique_ptr<AutomationServer>> Start(const std::string& path,
                                                               GtkShell& shell);
  ~AutomationServer();
  AutomationServer(const AutomationServer&) = delete;
  AutomationServer& operator=(const AutomationServer&) = delete;

 private:
  AutomationServer(int fd, std::string path, GtkShell& shell);
  void Accept();
  void Serve(int fd);

  int listen_fd_;
  std::string path_;
  GtkShell& shell_;
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tolv::shell::gtk
