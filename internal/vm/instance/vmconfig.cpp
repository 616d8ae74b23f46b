#include "internal/vm/instance/vmconfig.h"

#include <sys/stat.h>

#include <sstream>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/resources.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/vm/config/util/fileutil.h"

namespace tolv::vm::instance {
namespace {

namespace fileutil = config::fileutil;

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Size(int64_t gib) { return std::to_string(gib) + "GiB"; }

}  // namespace

ImageSource ImageBeside(const std::string& image_path) {
  ImageSource s;
  s.location = image_path;
  s.arch = "x86_64";
  std::string stem = image_path;
  if (stem.ends_with(".qcow2")) stem.resize(stem.size() - 6);
  if (RegularFile(stem + ".vmlinuz")) s.kernel = stem + ".vmlinuz";
  if (RegularFile(stem + ".initrd")) s.initrd = stem + ".initrd";
  if (auto text = fileutil::ReadFile(stem + ".cmdline"); text && text->size() <= 4096) {
    s.cmdline = std::string(base::TrimSpace(*text));
  }
  return s;
}

base::Result<ImageSource> BoundImage(const std::string& state_dir) {
  auto locator = guest::guestos::LinuxTemplate(state_dir);
  if (!locator) return base::Fail(locator.error());
  if (!locator->starts_with("/")) {
    return base::Fail(
        "未找到 Linux 系统镜像：环境尚未绑定本机的系统镜像（请在首次安装中准备镜像，或用 "
        "scripts/build-guest-image 构建后选择它）");
  }
  auto text = fileutil::ReadFile(*locator);
  if (!text) return base::Fail(text.error());
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("images") || !doc["images"].is_array() || doc["images"].empty() ||
      !doc["images"][0].is_object()) {
    return base::Fail("本机系统安装模板无效");
  }
  const auto& img = doc["images"][0];
  auto str = [&](const char* key) {
    auto it = img.find(key);
    return it != img.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string location = str("location");
  if (location.empty() || !location.starts_with("/")) return base::Fail("本机系统安装模板无效");
  if (!RegularFile(location)) return base::Fail("未找到 Linux 系统镜像：" + location + " 不存在或不是文件");
  ImageSource s = ImageBeside(location);
  s.digest = str("digest");
  if (std::string arch = str("arch"); !arch.empty()) s.arch = arch;
  return s;
}

base::Result<Resources> StartResources(const std::string& config_path, std::string* notes) {
  Resources r;
  auto alloc = guest::environment::LoadResourceAllocation(config_path);
  if (!alloc) return base::Fail(alloc.error());
  std::ostringstream text;
  auto limits = guest::environment::StartLimits(*alloc, &text);
  if (notes) *notes = text.str();
  if (!limits) return base::Fail(limits.error());
  if (limits->cpus > 0) r.cpus = limits->cpus;
  if (limits->memory_gib > 0) r.memory_gib = limits->memory_gib;
  if (alloc->disk_gib > 0) r.disk_gib = alloc->disk_gib;
  return r;
}

std::optional<config::guestidentity::Identity> NewIdentity(const std::string& hostname) {
  auto id = config::guestidentity::New();
  if (!id) return std::nullopt;
  id->hostname = hostname;
  if (id->Validate()) return std::nullopt;
  return *id;
}

std::string GuestHostname(std::string_view config_text, const std::string& fallback) {
  nlohmann::json doc = nlohmann::json::parse(config_text, nullptr, false);
  if (doc.is_object()) {
    auto id = doc.find("guestIdentity");
    if (id != doc.end() && id->is_object()) {
      auto name = id->find("hostname");
      if (name != id->end() && name->is_string() && !name->get<std::string>().empty()) return name->get<std::string>();
    }
  }
  return fallback;
}

std::string ConfigText(const ImageSource& image, const Resources& res,
                       const std::optional<config::guestidentity::Identity>& identity) {
  nlohmann::ordered_json img = {{"location", image.location}, {"arch", image.arch}};
  if (!image.digest.empty()) img["digest"] = image.digest;
  if (!image.kernel.empty()) {
    nlohmann::ordered_json kernel = {{"location", image.kernel}};
    if (!image.cmdline.empty()) kernel["cmdline"] = image.cmdline;
    img["kernel"] = kernel;
  }
  if (!image.initrd.empty()) img["initrd"] = {{"location", image.initrd}};
  nlohmann::ordered_json doc = {
      {"minimumVuvuVersion", "2.0.0"},
      {"vmType", "qemu"},
      {"os", "Linux"},
      {"arch", image.arch},
      {"images", nlohmann::ordered_json::array({img})},
      {"cpus", res.cpus},
      {"memory", Size(res.memory_gib)},
      {"disk", Size(res.disk_gib)},
      {"firmware", {{"legacyBIOS", true}}},
      {"video", {{"display", "none"}}},
      {"ssh", {{"localPort", 0}, {"loadDotSSHPubKeys", false}}},
  };
  if (identity) {
    if (auto text = json::Encode(*identity)) doc["guestIdentity"] = nlohmann::ordered_json::parse(*text);
  }
  return doc.dump(2) + "\n";
}

}  // namespace tolv::vm::instance
