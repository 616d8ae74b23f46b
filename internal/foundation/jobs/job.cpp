/*
 * Holds the fixed texts and small rules behind the job record: names for job kinds, the two shared
 * refusals, the choice of initiator and the causes of the wrapping errors. The lookups keep no
 * mutable state and fall back to a default for input they don't know.
 */
#include "internal/foundation/jobs/job.h"

#include <array>
#include <utility>

namespace tolv::jobs {

namespace {

// A null cause gives an empty list, so causes() doesn't report a null error as a link in the
// chain.
std::vector<base::Error> One(const base::Error& cause) {
  if (!cause) return {};
  return {cause};
}

// The size must match the rows: a spare slot would have an empty key, and JobName("") would return
// an empty name instead of the fallback.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kJobNames{{
    {"guest-hostname", "修改主机名"},
    {"rebuild", "重建本机虚拟机"},
    {"start", "启动环境"},
    {"stop", "停止环境"},
    {"setup", "准备环境"},
    {"settings", "应用设置"},
    {"project", "连接项目目录"},
    {"storage", "迁移环境目录"},
    {"restore", "恢复配置"},
    {"resources", "应用资源配置"},
    {"safety", "检查联网条件"},
    {"network-recovery", "恢复联网"},
    {"proxy", "应用代理节点"},
    {"proxy-network", "恢复代理连接"},
    {"environment-update", "更新环境组件"},
    {"environment-tools", "更新环境工具"},
    {"claude-desktop-install", "安装 Claude Desktop"},
    {"claude-desktop-update", "更新 Claude Desktop"},
    {"claude-desktop-start", "打开 Claude Desktop"},
    {"claude-desktop-stop", "关闭 Claude Desktop"},
    {"desktop-app-install", "安装应用"},
    {"desktop-app-update", "更新应用"},
    {"desktop-app-remove", "卸载应用"},
    {"desktop-app-start", "打开应用"},
    {"desktop-app-stop", "关闭应用"},
    {"device-reset", "重置环境与换机"},
    {"device-reset-restore", "恢复旧环境"},
}};

}  // namespace

std::string_view JobName(std::string_view kind) {
  for (const auto& [k, name] : kJobNames) {
    if (k == kind) return name;
  }
  return "本次操作";
}

const base::Error& ErrServiceClosing() {
  // The function is its own template argument, which gives each refusal a separate Sentinel
  // instantiation.
  return base::Sentinel<ErrServiceClosing>("后台正在更新，请重新打开 Tolv。");
}

const base::Error& ErrOperationBusy() {
  return base::Sentinel<ErrOperationBusy>("另一个操作仍在进行，请稍候");
}

std::string RequestInitiator(bool has_request, std::string_view header, std::string_view path) {
  if (!has_request) return "desktop";
  // The comparison is exact, so "Agent" falls through to the path rule.
  if (header == "agent" || header == "setup" || header == "desktop") return std::string(header);
  // The closing slash keeps "/api/agentx" out.
  if (path.starts_with("/api/agent/")) return "agent";
  return "desktop";
}

std::vector<base::Error> ShareError::causes() const { return One(cause_); }
std::vector<base::Error> RecoveryError::causes() const { return One(cause_); }
std::vector<base::Error> NetworkCheckError::causes() const { return One(cause_); }
std::vector<base::Error> StaticDraftPendingError::causes() const { return One(cause_); }

}  // namespace tolv::jobs
