// The desktop-file command and opening or revealing on this computer.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/text.h"
#include "internal/browser/saved_download.h"
#include "internal/controller/controller_client.h"
#include "internal/remote/instance.h"
#include "internal/workbench/desktop_file.h"

namespace tolv::workbench {
namespace {

using controller::ConnectController;
using controller::ControllerClient;

constexpr std::string_view kOpenPath = "/api/input/files/desktop/open";

base::Error Text(std::string_view text) { return base::Error::New(std::string(text)); }

// Gives what stands before the last slash: "/a/config.json" gives "/a", "/config.json" gives "/",
// and a bare "config.json" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One request to the route through the local service; a 200 reply is
// decoded into reply when one is given.
base::Error DesktopOpenCall(ControllerClient& c, const base::Context& ctx,
                            const DesktopOpenBody& body, DesktopFileOpen* reply) {
  auto encoded = json::Encode(body);
  if (!encoded) return encoded.error();
  auto req = NewControllerRequest(c, ctx, "POST", kOpenPath, *encoded);
  if (!req) return Text(kFileLinkBrokenText);
  auto resp = c.http().Do(std::move(*req));
  if (!resp) return Text(kFileLinkBrokenText);
  std::string bytes;
  bool read_failed = false;
  char buf[8192];
  // Memory stays bounded by the limit plus one 8192-byte block. With exactly the limit read, the
  // loop goes round once more to see the end, so a reply of that size is still accepted.
  while (bytes.size() <= kDesktopOpenReplyLimit) {
    auto n = resp->body->Read(buf, sizeof buf);
    if (!n) {
      read_failed = true;
      break;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  (void)resp->body->Close();
  // Stands before the status check, so a broken or oversized body gives the same text whatever the
  // status.
  if (read_failed || bytes.size() > kDesktopOpenReplyLimit) return Text(kBadFileReplyText);
  if (resp->status == 200) {
    if (reply != nullptr && json::DecodeLenient(bytes, *reply)) return Text(kBadFileReplyText);
    return {};
  }
  // Any other status carries its reason as plain text, which becomes the error; a body of white
  // space alone gets a general text instead.
  std::string_view text = base::TrimSpace(bytes);
  return Text(text.empty() ? kOpenRequestGoneText : text);
}

// Ignores case, so "LAUNCHER.DESKTOP" matches too. The size check comes first because for a
// shorter path the pointer would start before the string.
bool EndsWithDesktop(const std::string& path) {
  constexpr std::string_view kSuffix = ".desktop";
  return path.size() >= kSuffix.size() && ::strncasecmp(path.c_str() + path.size() - kSuffix.size(),
                                                        kSuffix.data(), kSuffix.size()) == 0;
}

}  // namespace

// True for a regular file with any execute bit, a .desktop name, a leading "#!" or the ELF mark.
// When stat or open fails the answer is also true, so a file that can't be inspected is not
// opened. Folders and other kinds give false, whatever their mode bits.
bool RevealInsteadOfOpen(const std::string& host_path) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || EndsWithDesktop(host_path)) return true;
  // O_NONBLOCK: a pipe swapped in after the stat does not hold the check.
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  unsigned char head[4] = {};
  ssize_t got = 0;
  // A read may give fewer bytes than asked for. The end of the file or an error leaves got below
  // 4, so a three-byte file can match "#!" but not the ELF mark.
  while (got < 4) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  return got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Only a regular file or a folder reaches the shell; a pipe or a path that is gone gets
// kFileGoneText. An "open" turns into a reveal when RevealInsteadOfOpen says so, and an action
// other than "reveal" counts as an open.
base::Error OpenHostFile(const base::Context& ctx, base::TaskGroup& group,
                         const DesktopShell& shell, const std::string& host_path,
                         std::string_view action) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return Text(kFileGoneText);
  }
  const bool reveal = action == "reveal" || (S_ISREG(st.st_mode) && RevealInsteadOfOpen(host_path));
  auto [limited, cancel] = base::WithTimeout(ctx, kHostFileLimit);
  base::Error err = reveal ? RevealHostFile(limited, group, shell, host_path)
                           : LaunchHostFile(limited, group, shell, host_path);
  cancel();
  return err;
}

// Claims the request, acts on it and reports the outcome, in that order. The id is checked before
// connecting and the connection bound before the claim, so a bad id or a switched connection
// leaves the request unclaimed. Once an unhandled claim is decoded, one "complete" call follows,
// with the error text or with "" for success.
base::Result<std::string> DesktopFileForConnection(const DesktopFileOptions& options) {
  if (!browser::IsDownloadID(options.request_id)) return base::Fail(Text(kBadRequestIDText));
  auto connected = ConnectController(FolderOf(options.config_path));
  if (!connected) return base::Fail(connected.error());
  ControllerClient& c = **connected;
  // Destroying the client closes its idle connections on every way out.
  const base::Context ctx = base::Context::Background();

  auto session = OpenSession(c, ctx);
  if (!session || session->status != 200) return base::Fail(Text(kNoFileSessionText));
  auto bound = BindConnection(c, ctx, options.connection_id);
  if (!bound) return base::Fail(bound.error());

  DesktopFileOpen claim;
  if (base::Error err =
          DesktopOpenCall(c, ctx, DesktopOpenBody{options.request_id, "claim", ""}, &claim)) {
    return base::Fail(err);
  }
  if (claim.handled) return std::string(R"({"handled":true})");

  base::Error outcome;
  if (bound->mode == "remote") {
    outcome = Text(kRemoteFileText);
  } else if (claim.id == options.request_id && !claim.path.empty() && claim.path.front() == '/' &&
             (claim.action == "open" || claim.action == "reveal")) {
    base::TaskGroup group;
    // A shell in the options replaces the system's as a whole, its reveal call included; only its
    // open call is tested.
    const DesktopShell shell = options.shell.open ? options.shell : SystemDesktopShell();
    outcome = OpenHostFile(ctx, group, shell, claim.path, claim.action);
    group.Close();
  } else {
    outcome = Text(kBadOpenReplyText);
  }
  base::Error completed = DesktopOpenCall(
      c, ctx, DesktopOpenBody{options.request_id, "complete", outcome ? outcome.message() : ""},
      nullptr);
  // A failed open is reported ahead of a failed completion call, so the caller learns why the file
  // did not open.
  if (outcome) return base::Fail(outcome);
  if (completed) return base::Fail(completed);
  return std::string(R"({"ok":true})");
}

}  // namespace tolv::workbench
