#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/guest/guestos/files.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::guest::guestos {
namespace {

struct TemplateImage {
  std::string arch;
  std::string digest;
  std::string location;
};
constexpr auto JsonFields(const TemplateImage*) {
  return json::Fields(json::Field("arch", &TemplateImage::arch),
                      json::Field("digest", &TemplateImage::digest),
                      json::Field("location", &TemplateImage::location));
}

// Keys in sorted order.
struct TemplateDoc {
  std::vector<TemplateImage> images;
  std::string minimumVuvuVersion;
};
constexpr auto JsonFields(const TemplateDoc*) {
  return json::Fields(json::Field("images", &TemplateDoc::images),
                      json::Field("minimumVuvuVersion", &TemplateDoc::minimumVuvuVersion));
}

constexpr const char* kTemplateName = "host-system.yaml";

std::string MediaDir(const std::string& state_dir) { return state_dir + "/guest-media"; }

base::Error Text(const char* s) { return base::Error::New(s); }

// Writes bytes to a new temporary file in dir and renames it to name.
base::Error WriteTemplateFile(const std::string& dir, std::string_view bytes) {
  std::string tmpl = dir + "/.host-system-XXXXXX.yaml";
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return base::PathErr("create", tmpl, errno);
  base::Error werr = detail::WriteAll(fd, bytes);
  base::Error cerr = ::close(fd) == 0 ? base::Error() : base::PathErr("close", tmpl, errno);
  if (werr || cerr) {
    ::unlink(tmpl.c_str());
    return base::Join({werr, cerr});
  }
  std::string target = dir + "/" + kTemplateName;
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::PathErr("rename", tmpl, e);
  }
  return {};
}

}  // namespace

base::Result<std::string> linuxTemplateData(const hostimage::Plan& plan) {
  TemplateDoc doc;
  TemplateImage img;
  img.arch = plan.host.arch == "amd64" ? "x86_64" : plan.host.arch == "arm64" ? "aarch64" : "";
  img.digest = plan.digest;
  img.location = plan.path;
  doc.images.push_back(std::move(img));
  doc.minimumVuvuVersion = "2.0.0";
  return json::Encode(doc);
}

base::Error WriteLinuxTemplate(const std::string& state_dir, const hostimage::Plan& plan) {
  if (auto err = plan.Validate()) return err;
  if (!hostimage::IsInstallableSystem(plan.host.system) || plan.path.empty() ||
      plan.digest.empty())
    return Text("Linux 系统材料尚未准备好");
  auto data = linuxTemplateData(plan);
  if (!data) return data.error();
  std::string dir = MediaDir(state_dir);
  if (auto err = platform::EnsurePrivateDir(dir)) return err;
  auto existing = detail::ReadSmall(dir + "/" + kTemplateName, -1, false);
  if (!existing) {
    if (!base::Is(existing.error(), base::ErrNotExist())) return existing.error();
    if (auto err = WriteTemplateFile(dir, *data)) return err;
    return hostimage::Save(dir, plan);
  }
  if (*existing == *data) return hostimage::Save(dir, plan);
  return Text("Linux 安装已绑定另一份系统材料");
}

base::Error ClearLinuxTemplate(const std::string& state_dir, const hostimage::Plan& plan) {
  std::string dir = MediaDir(state_dir);
  auto existing = detail::ReadSmall(dir + "/" + kTemplateName, -1, false);
  if (!existing) {
    if (base::Is(existing.error(), base::ErrNotExist())) return {};
    return existing.error();
  }
  auto data = linuxTemplateData(plan);
  if (!data || *data != *existing) return Text("本机系统模板归属已变化");
  std::string tpl = dir + "/" + kTemplateName;
  if (::unlink(tpl.c_str()) != 0) return base::PathErr("remove", tpl, errno);
  std::string rec = dir + "/" + std::string(hostimage::kPlanRecordName);
  if (::unlink(rec.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", rec, errno);
  return {};
}

base::Result<std::string> LinuxTemplate(const std::string& state_dir) {
  std::string dir = MediaDir(state_dir);
  std::string tpl = dir + "/" + kTemplateName;
  struct stat st{};
  if (::lstat(tpl.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return base::Fail(base::PathErr("lstat", tpl, e));
    std::string abandoned = hostimage::AbandonedEnvironment(state_dir);
    if (!abandoned.empty()) return base::Fail(hostimage::NewAbandonedSystemError(abandoned));
    std::string rec = dir + "/" + std::string(hostimage::kPlanRecordName);
    struct stat rst{};
    if (::lstat(rec.c_str(), &rst) != 0 && errno == ENOENT) return std::string(kBuiltinTemplate);
    return base::Fail(Text("所选 Linux 系统的安装模板缺失，请恢复原环境资料；不会改用其他系统"));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes)
    return base::Fail(Text("本机系统安装模板无效"));
  auto plan = hostimage::Load(dir);
  if (plan && hostimage::IsAbandonedUbuntu(plan->host.system))
    return base::Fail(hostimage::NewAbandonedSystemError(plan->host.system));
  if (plan && hostimage::IsInstallableSystem(plan->host.system)) {
    auto want = linuxTemplateData(*plan);
    auto have = detail::ReadSmall(tpl, kMaxRecordBytes, false);
    if (want && have && *want == *have) return tpl;
    return base::Fail(Text("所选 Linux 系统的模板与来源不一致，请核对原环境资料"));
  }
  return base::Fail(Text("所选 Linux 系统来源记录无效，请恢复原环境资料"));
}

base::Result<std::string> LinuxSystem(const std::string& state_dir) {
  auto tpl = LinuxTemplate(state_dir);
  if (!tpl) return base::Fail(tpl.error());
  if (*tpl == kBuiltinTemplate) return std::string("debian-13");
  auto plan = hostimage::Load(MediaDir(state_dir));
  if (!plan) return base::Fail(plan.error());
  return plan->host.system;
}

}  // namespace tolv::guest::guestos
