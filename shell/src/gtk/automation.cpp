/*
 * Lets another process of the same user drive and inspect the GTK shell over a Unix socket, with
 * one JSON request and one JSON answer per line. Start checks the folder, binds the socket and
 * creates the server, whose constructor launches the accept thread. Every accepted connection gets
 * its own thread, which loops in Serve and passes requests to Handle. The destructor depends on
 * order: it wakes and joins the threads before it closes the descriptors they use.
 */
#include "shell/src/gtk/automation.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libgen.h>
#include <cerrno>
#include <cstring>

#include "shell/src/gtk/gtk_shell.h"

namespace tolv::shell::gtk {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a vanished peer an error
// return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

Json ViewJson(const ViewInfo& v) {
  return Json{
      {"label", v.label},   {"uri", v.uri},        {"x", v.x}, {"y", v.y}, {"width", v.width},
      {"height", v.height}, {"visible", v.visible}};
}

// Runs on the connection's thread, so requests from several connections can be in the shell at
// once.
base::Result<Json> Handle(GtkShell& shell, const Json& request) {
  // The order matters: indexing a const object with a missing key is undefined, so contains must
  // come first.
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
    return base::Fail("request needs an op");
  const std::string op = request["op"].get<std::string>();
  // A missing or mistyped member reads as "", so operations cannot tell it from an empty text.
  auto text = [&](const char* key) {
    return request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                             : std::string();
  };
  // A non-empty frame wins over any view in the same request.
  if (op == "eval" && !text("frame").empty()) return shell.EvalInFrame(text("frame"), text("js"));
  if (op == "eval") return shell.Eval(text("view").empty() ? "main" : text("view"), text("js"));
  if (op == "views") {
    Json out = Json::array();
    for (const ViewInfo& v : shell.Views()) out.push_back(ViewJson(v));
    return out;
  }
  if (op == "window") {
    auto w = shell.Window();
    if (!w) return base::Fail("no window");
    return Json{
        {"title", w->title}, {"width", w->width}, {"height", w->height}, {"scale", w->scale}};
  }
  if (op == "load") {
    if (text("view") != "main") return base::Fail("only the main view loads");
    if (auto err = shell.LoadMain(text("uri"))) return base::Fail(err.message());
    return Json(nullptr);
  }
  if (op == "close") {
    shell.CloseMainWindow();
    return Json(nullptr);
  }
  if (op == "screenshot") {
    if (auto err = shell.Screenshot(text("path"))) return base::Fail(err.message());
    return Json(nullptr);
  }
  if (op == "ipcLog") {
    Json out = Json::array();
    for (const CallRecord& r : shell.CallLog())
      out.push_back(Json{{"command", r.command},
                         {"origin", r.origin},
                         {"viewLabel", r.view_label},
                         {"viewUri", r.view_uri},
                         {"outcome", r.outcome}});
    return out;
  }
  if (op == "paintMark") {
    int timeout = request.contains("timeoutMs") && request["timeoutMs"].is_number_integer()
                      ? request["timeoutMs"].get<int>()
                      : 30000;
    auto mark = shell.PaintMark(text("origin"), timeout);
    if (!mark) return base::Fail(mark.error().message());
    return Json(*mark);
  }
  return base::Fail("unknown op " + op);
}

}  // namespace

base::Result<std::unique_ptr<AutomationServer>> AutomationServer::Start(const std::string& path,
                                                                        GtkShell& shell) {
  // dirname may modify its argument, so it works on a copy; path is still needed whole for the
  // bind.
  std::string folder = path;
  folder = ::dirname(folder.data());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused. Mode 0700
  // passes, while 0750 fails the mask.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return base::Fail("the socket's folder must be a private folder of this user");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= leaves room for the terminating zero, which the zeroed struct supplies.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // With this mask bind creates the socket file as 0600 at most. The mask belongs to the whole
  // process, so it is restored straight after.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    // Copied before close, which may overwrite errno.
    std::string message = std::strerror(errno);
    ::close(fd);
    return base::Fail("listen: " + message);
  }
  return std::unique_ptr<AutomationServer>(new AutomationServer(fd, path, shell));
}

AutomationServer::AutomationServer(int fd, std::string path, GtkShell& shell)
    : listen_fd_(fd), path_(std::move(path)), shell_(shell) {
  acceptor_ = std::thread([this] { Accept(); });
}

AutomationServer::~AutomationServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above makes accept4 fail and the loop return; after this join no new connection
  // can be added.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in recv. Closing waits until they have joined, so a descriptor number
    // cannot be reused under a running thread.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int c : conns_) ::close(c);
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void AutomationServer::Accept() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports the peer's user, and any other user is turned away before a byte is read.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(c);
      continue;
    }
    // Held across both additions, so the destructor sees the descriptor and its thread together.
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void AutomationServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n')) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the fd is closed by the destructor
      buffer.append(chunk, size_t(n));
    }
    std::string line = buffer.substr(0, nl);
    // Bytes after the newline stay for the next round, so several requests may arrive in one
    // chunk.
    buffer.erase(0, nl + 1);
    // The last argument turns exceptions off; bad input yields a discarded value, and the
    // connection stays open after the error answer.
    Json request = Json::parse(line, nullptr, false);
    base::Result<Json> result =
        request.is_discarded() ? base::Fail("request is not JSON") : Handle(shell_, request);
    Json answer = result ? Json{{"ok", true}, {"result", *result}}
                         : Json{{"ok", false}, {"error", result.error().message()}};
    // dump escapes newlines inside strings, so the answer stays on one line.
    if (!WriteAll(fd, answer.dump() + "\n")) return;
  }
}

}  // namespace tolv::shell::gtk
