/*
 * Checks and opens the chosen files before it contacts the service, so one bad path stops the
 * command with nothing sent. It then connects to the controller, opens a session, binds the
 * connection and posts the files one by one. The descriptors opened during the checks are the ones
 * streamed later, so the data comes from the files that were checked, even if a path has since
 * been given to another file. The first failure ends the run and is returned as the error.
 */
#include "internal/files/fileinput/upload_files_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/browser/browser/saved_download.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/instance.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"

namespace tolv::files::fileinput {
namespace {

using hosts::controller::ConnectController;
using hosts::controller::ControllerClient;

// 2 GiB, or 2147483648 bytes; a file of exactly this size is accepted.
constexpr int64_t kMaxFile = int64_t{2} << 30;
constexpr size_t kMaxFiles = 100;
constexpr size_t kAnswerLimit = 4096;
constexpr std::string_view kUnsupported =
    "此格式暂不能安全清理元数据。可在设置→通用中明确开启“允许未支持格式原样传递”；原样文件可能保留定位、时区和地区元数据。";

base::Error UploadError(std::string_view text) { return base::Error::New(std::string(text)); }

struct SelectedHostFile {
  std::shared_ptr<platform::UniqueFd> fd;
  std::string name;
  int64_t size = 0;
};

std::string LastElement(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Keeps all the files open at once, up to kMaxFiles descriptors. A path listed twice gets two
// descriptors with separate read offsets, so both copies are sent in full.
base::Result<std::vector<SelectedHostFile>> OpenSelectedHostFiles(
    const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxFiles) return base::Fail(UploadError("请选择 1 至 100 个文件"));
  std::vector<SelectedHostFile> out;
  for (const std::string& path : paths) {
    const std::string name = LastElement(path);
    // Names may have up to 255 bytes. The name is judged before the disk is touched, so a bad name
    // gives this message even when no such file exists.
    if (!path.starts_with('/') || name.size() >= 256 || !browser::browser::IsDownloadName(name))
      return base::Fail(UploadError("所选文件路径或名称无效"));
    struct stat entry {};
    // lstat does not follow a link in the last element, so a link to a regular file is refused
    // here.
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
      return base::Fail(UploadError("请选择本机普通文件；文件夹、链接或已删除的文件无法上传"));
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
    auto fd = std::make_shared<platform::UniqueFd>(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!*fd) return base::Fail(UploadError("无法读取所选文件，请检查文件权限"));
    struct stat opened {};
    // Device and inode must match what lstat saw, or the path was given to another file in
    // between. The size is taken from the open descriptor, because it becomes the content length.
    if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino ||
        opened.st_size > kMaxFile) {
      return base::Fail(UploadError("所选文件已变化或超过 2 GB，请重新选择"));
    }
    out.push_back({std::move(fd), name, static_cast<int64_t>(opened.st_size)});
  }
  return out;
}

// Exactly size bytes of an open file; a file that ends sooner fails.
class FileBody : public web::Body {
 public:
  FileBody(std::shared_ptr<platform::UniqueFd> fd, int64_t size)
      : fd_(std::move(fd)), left_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    // Reads stop at the checked size even if the file has grown, so the body does not exceed the
    // announced content length.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    for (;;) {
      const ssize_t got = ::read(fd_->get(), buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Fail(base::SysErr("read", errno));
      // End of file with bytes still owed: success here would leave the request shorter than its
      // content length.
      if (got == 0) return base::Fail(std::string("file shorter than checked"));
      left_ -= got;
      return static_cast<size_t>(got);
    }
  }

 private:
  std::shared_ptr<platform::UniqueFd> fd_;
  int64_t left_;
};

struct UploadAnswer {
  bool ok = false;
  std::string path;
};
constexpr auto JsonFields(const UploadAnswer*) {
  return json::Fields(json::Field("ok", &UploadAnswer::ok), json::Field("path", &UploadAnswer::path));
}

struct UploadResult {
  bool ok = true;
  int64_t count = 0;
  std::vector<std::string> paths;
};
constexpr auto JsonFields(const UploadResult*) {
  return json::Fields(json::Field("ok", &UploadResult::ok), json::Field("count", &UploadResult::count),
                      json::Field("paths", &UploadResult::paths));
}

// Sends the files in order and collects the paths from the answers. At the first failure the paths
// gathered so far are dropped and the error alone is returned.
base::Result<std::vector<std::string>> StreamSelectedHostFiles(
    ControllerClient& c, web::Client& http, const std::string& kind, const std::string& target,
    const std::vector<SelectedHostFile>& files) {
  std::vector<std::string> paths;
  for (const SelectedHostFile& f : files) {
    // kind and target go into the path unescaped, so the caller must have checked them first; the
    // file name is encoded because it may hold spaces or an ampersand.
    const std::string target_url = c.origin + "/api/input/files/" + kind + "/" + target + "?" +
                                   url::EncodeQuery({{"name", f.name}});
    auto req = web::NewRequest(base::Context::Background(), "POST", target_url);
    if (!req) return base::Fail(UploadError("文件传递请求无效"));
    req->header.Set("Origin", c.origin);
    req->header.Set("Content-Type", "application/octet-stream");
    if (!c.connection_id.empty()) req->header.Set("X-Tolv-Connection", c.connection_id);
    req->content_length = f.size;
    // An empty file is sent with length 0 and no body.
    if (f.size > 0) req->body = std::make_shared<FileBody>(f.fd, f.size);
    auto resp = http.Do(std::move(*req));
    if (!resp) return base::Fail(UploadError("文件传递中断，请重新选择文件后重试"));
    std::string bytes;
    bool read_failed = false;
    char buf[4097];
    // Reads up to one byte past the limit to tell a full answer from one that is too long. With
    // 4096 bytes held, the next read asks for 1 more; if it arrives, the size is 4097 and the
    // answer is refused below.
    while (bytes.size() <= kAnswerLimit) {
      auto n = resp->body->Read(buf, kAnswerLimit + 1 - bytes.size());
      if (!n) {
        read_failed = true;
        break;
      }
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    (void)resp->body->Close();
    // Tested ahead of the general status check, so that the user reads which setting to change and
    // not just a number.
    if (resp->status == 422) return base::Fail(UploadError(kUnsupported));
    if (resp->status != 200) {
      return base::Fail(UploadError("文件传递失败（" + std::to_string(resp->status) + "），请重新发起上传"));
    }
    UploadAnswer answer;
    if (read_failed || bytes.size() > kAnswerLimit || json::DecodeLenient(bytes, answer) ||
        !answer.ok) {
      return base::Fail(UploadError("文件传递未返回有效结果，请重试"));
    }
    // An answer may be ok without a path, so the result's count, taken from the number of files,
    // can be larger than its list of paths.
    if (!answer.path.empty()) paths.push_back(answer.path);
  }
  return paths;
}

}  // namespace

base::Result<std::string> UploadHostFilesForConnection(const UploadFilesOptions& o) {
  if ((o.kind != "browser" && o.kind != "desktop" && o.kind != "terminal") ||
      !files::fileinput::ValidFileTargetID(o.kind, o.target_id)) {
    return base::Fail(UploadError("文件上传目标无效"));
  }
  auto files = OpenSelectedHostFiles(o.paths);
  if (!files) return base::Fail(files.error());
  auto connected = ConnectController(platform::DirOf(o.config_path));
  if (!connected) return base::Fail(connected.error());
  // A reference into connected, which must therefore live until the upload is over.
  ControllerClient& c = **connected;
  const base::Context ctx = base::Context::Background();
  auto session = OpenSession(c, ctx);
  if (!session || session->status != 200) return base::Fail(UploadError("无法连接文件上传会话"));
  auto bound = BindConnection(c, ctx, o.connection_id);
  if (!bound) return base::Fail(bound.error());
  web::Client http = c.WithTimeout(std::chrono::minutes(30));
  auto paths = StreamSelectedHostFiles(c, http, o.kind, o.target_id, *files);
  if (!paths) return base::Fail(paths.error());
  auto text = json::Encode(UploadResult{true, static_cast<int64_t>(files->size()), *paths});
  if (!text) return base::Fail(text.error());
  return *text;
}

}  // namespace tolv::files::fileinput
