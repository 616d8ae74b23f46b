/*
 * Builds the application state in a fixed order: home folder, private data folders, HTTP client,
 * then the verification state tied to the calling thread. The first step that fails ends start-up
 * with a message and exit code 1, and folders already made stay in place. The HTTP client gets a
 * redirect rule that keeps it on one origin, so a request cannot be led to another host by a
 * reply.
 */
#include "shell/src/app/startup.h"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <thread>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/web/client.h"

namespace tolv::shell {

base::Error RefuseSymlinkPath(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report the target. Only the
  // last component is examined; a link higher up in the path is not noticed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Error::New(path + " 是符号链接，为避免误写，已停止操作。");
  }
  return {};
}

namespace {

// Refuses a link, makes the folder (with its parents) when it is missing
// and locks it down to the current user. Locking down is best effort: an
// existing folder that cannot be changed is taken as it is.
base::Error EnsureDataDir(const std::string& dir) {
  if (base::Error err = RefuseSymlinkPath(dir)) return err;
  // The call's error is not final: if a real directory stands at the path afterwards, the folder
  // is accepted, and only a missing or non-directory path is reported.
  if (!platform::EnsurePrivateDir(dir)) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Error::New("无法创建目录 " + dir + "。");
}

// Adapts the client's request history to SameOriginRedirect, keeping its order, because that
// function takes the last URL as the one that redirected.
base::Error RedirectPolicy(const web::ClientRequest& next,
                           const std::vector<web::ClientRequest>& via) {
  std::vector<url::URL> visited;
  visited.reserve(via.size());
  for (const auto& r : via) visited.push_back(r.url);
  return SameOriginRedirect(next.url, visited);
}

std::string ExecutableDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return {};
  size_t slash = exe->rfind('/');
  // "/opt/app/shell" gives "/opt/app". For "/shell" the slash is at 0, and keeping one character
  // gives "/" instead of an empty string.
  return slash == std::string::npos ? std::string() : exe->substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

base::Error SameOriginRedirect(const url::URL& next, const std::vector<url::URL>& visited) {
  if (visited.size() >= 10) return base::Error::New("too many redirects");
  if (visited.empty()) return {};
  const url::URL& from = visited.back();
  // Port() rather than the port text is compared, so https with no port equals https with :443.
  if (next.scheme == from.scheme && next.host == from.host && next.Port() == from.Port()) return {};
  return web::ErrUseLastResponse();
}

std::expected<AppState, StartupFailure> StartUp(const StartupOptions& options) {
  const std::string kStartFailed = "无法启动QuillBox：";
  std::string profile = platform::HomeDir();
  if (profile.empty() || profile.front() != '/') {
    return std::unexpected(StartupFailure{kStartFailed + "无法定位用户主目录。", 1});
  }
  while (profile.size() > 1 && profile.back() == '/') profile.pop_back();

  auto core = std::make_shared<CoreState>();
  core->profile_dir = profile;
  // Trailing slashes are gone by now except for a bare "/", which must not get a second one:
  // "/home/u/" leads to "/home/u/.quillbox", and "/" to "/.quillbox".
  core->data_root = profile + (profile == "/" ? "" : "/") + ".quillbox";
  core->credential_path = core->data_root + "/secrets.dpapi";
  core->ssh_dir = core->data_root + "/ssh";
  core->logs_dir = core->data_root + "/logs";
  core->resource_dir = options.resource_dir.empty() ? ExecutableDir() : options.resource_dir;

  // The data root comes first because the other two folders lie inside it.
  for (const std::string* dir : {&core->data_root, &core->ssh_dir, &core->logs_dir}) {
    if (base::Error err = EnsureDataDir(*dir)) {
      return std::unexpected(StartupFailure{kStartFailed + err.message(), 1});
    }
  }

  try {
    web::ClientOptions http_options;
    http_options.check_redirect = RedirectPolicy;
    core->http = std::make_shared<web::Client>(std::move(http_options));
  } catch (const std::exception& e) {
    return std::unexpected(
        StartupFailure{std::string("无法初始化QuillBox网络组件：") + e.what(), 1});
  }

  auto verification = std::make_shared<VerificationState>();
  // StartUp has to run on the user-interface thread, as whichever thread calls it is recorded as
  // that thread.
  verification->ui_thread = std::this_thread::get_id();
  return AppState{std::move(core), std::move(verification)};
}

}  // namespace tolv::shell
