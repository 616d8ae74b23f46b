#include "internal/environment/attach.h"

#include <sys/stat.h>

#include "internal/environment/records.h"
#include "internal/json/codec.h"

namespace tolv::environment {

namespace {

constexpr int64_t kMaxRunningRecord = 64 * 1024;

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const base::Error& ErrComponentsMissingOrInterrupted() {
  return base::Sentinel<ErrComponentsMissingOrInterrupted>(
      "环境组件清单缺失或上次更新中断，请重新启动环境以重建组件清单；恢复期间外网保持关闭。");
}

const base::Error& ErrComponentsNeedUpdate() {
  return base::Sentinel<ErrComponentsNeedUpdate>(
      "环境组件需要更新，请先保存浏览器和编辑器中的修改。工作台终端与磁盘保留，编辑器内终端可能结束。");
}

bool GuestComponentsUnavailable(const base::Error& err) {
  return base::Is(err, ErrComponentsMissingOrInterrupted()) ||
         base::Is(err, ErrComponentsNeedUpdate());
}

bool VuvuInstanceReady(const std::string& instance_dir) {
  if (instance_dir.empty() || !RegularFile(instance_dir + "/vuvu.yaml")) return false;
  for (const char* disk : {"disk", "diffdisk", "basedisk"}) {
    if (RegularFile(instance_dir + "/" + disk)) return true;
  }
  return false;
}

bool VuvuEnvironmentPrepared(const std::string& config_dir) {
  if (const std::string dir = InstanceDir(config_dir); !dir.empty() && VuvuInstanceReady(dir))
    return true;
  const std::string state = config_dir + "/state";
  return PathExists(state + "/.burrowkit-base-version") && VuvuInstanceReady(state + "/vuvu/base");
}

bool VMAlive(const std::string& config_dir, const std::string& environment_dir) {
  if (environment_dir.empty()) return false;
  const std::string instance = InstanceName(config_dir, environment_dir);
  if (instance.empty()) return false;
  auto bytes = ReadFileBytes(config_dir + "/state/vuvu/" + instance + "/" +
                                 std::string(kRunningRecordName),
                             kMaxRunningRecord);
  if (!bytes) return false;
  RunningProfile record;
  if (json::DecodeLenient(*bytes, record)) return false;
  return record.alive();
}

}  // namespace tolv::environment
