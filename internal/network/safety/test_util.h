// The service around the safety check in a test: the probe command runs in
// a local bash (so the real program runs here), or answers come from a
// script of replies; events, job messages and browser audits are recorded.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/proc/proc.h"
#include "internal/network/safety/host.h"

namespace tolv::network::safety::test_util {

// Base is Host or an interface derived from it.
template <class Base = Host>
class FakeHostOf : public Base {
 public:
  using ContainerConfinement = Host::ContainerConfinement;
  using VMDefinition = Host::VMDefinition;

  // The probe command's standard output: a scripted reply when there is one
  // left, else the command run by a local bash with env (PATH kept).
  base::Result<std::string> GuestControl(const base::Context& ctx, const std::string& script,
                                         const std::string& source) override {
    {
      std::lock_guard lock(mu);
      scripts.push_back(script);
      sources.push_back(source);
      if (!replies.empty()) {
        base::Result<std::string> r = std::move(replies.front());
        replies.pop_front();
        return r;
      }
    }
    proc::Command cmd;
    cmd.name = "bash";
    cmd.args = {"-c", script};
    cmd.env = env;
    base::Result<proc::Output> out = proc::Run(ctx, std::move(cmd));
    if (!out) return base::Fail(out.error());
    return out->out;
  }
  ProbeControl SafetyProbeControl() override { return own; }
  base::Result<std::string> BrowserAudit(const base::Context&, const std::string& body) override {
    std::lock_guard lock(mu);
    audits.push_back(body);
    if (!audit_replies.empty()) {
      base::Result<std::string> r = std::move(audit_replies.front());
      audit_replies.pop_front();
      return r;
    }
    return audit_reply;
  }
  void Log(std::string_view level, std::string_view source, std::string_view message) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(level) + " " + std::string(source) + " " + std::string(message));
  }
  void SetMessage(std::string_view text) override {
    std::lock_guard lock(mu);
    messages.emplace_back(text);
  }
  base::Result<guest::environment::Location> ProbeLocationForIP(const base::Context&,
                                                         const std::string& ip, bool extended,
                                                         const guest::environment::Config&) override {
    std::lock_guard lock(mu);
    lookups.push_back(ip + (extended ? " extended" : ""));
    const base::Result<guest::environment::Location>& found =
        located_by_ip.contains(ip) ? located_by_ip.at(ip) : located;
    if (!found) return base::Fail(found.error());
    guest::environment::Location l = *found;
    l.ip = ip;
    return l;
  }
  std::optional<guest::environment::Location> CurrentLocation() override { return current; }
  bool LocationIPInfoFallback() override { return ipinfo_fallback; }
  void RecordLocation(const guest::environment::Location& l) override {
    std::lock_guard lock(mu);
    recorded.push_back(l.ip);
  }
  base::Result<int64_t> ProbeDelay(const base::Context&, const std::string& name,
                                   const std::string& url, std::chrono::milliseconds t) override {
    std::lock_guard lock(mu);
    delays.push_back(name + " " + url + " " + std::to_string(t.count()));
    return delay;
  }

  std::mutex mu;
  std::vector<std::string> env;
  std::deque<base::Result<std::string>> replies;
  ProbeControl own;
  base::Result<std::string> audit_reply = std::string("{}");
  bool ContainerEnvironment() override { return container; }
  base::Result<ContainerConfinement> InspectContainer(const base::Context&) override {
    return inspected;
  }
  base::Result<VMDefinition> ReadVMDefinition() override { return vm; }

  bool container = false;
  base::Result<ContainerConfinement> inspected = ContainerConfinement{};
  base::Result<VMDefinition> vm = base::Fail("no definition");
  std::deque<base::Result<std::string>> audit_replies;  // before audit_reply
  base::Result<guest::environment::Location> located = guest::environment::Location{};
  // Answers for single addresses, before located.
  std::map<std::string, base::Result<guest::environment::Location>> located_by_ip;
  std::optional<guest::environment::Location> current;
  bool ipinfo_fallback = false;
  base::Result<int64_t> delay = int64_t{5};
  std::vector<std::string> scripts, sources, audits, events, messages, lookups, recorded, delays;
};

using FakeHost = FakeHostOf<>;

// The passed evidence of the catalogue's eleven checks in order, as a good
// run against a guest with no IPv6 leaves them.
inline const std::vector<std::pair<std::string, std::string>>& PassedEvidence() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"egress_policy",
       "运行中策略检查符合预期；未配置额外网卡；检查期间的公网 TCP 请求被 环境外网络层拒绝"},
      {"proxy_transport",
       "终端请求经过 环境网络层的固定检测通道，并由指定代理完成 HTTPS 出口查询；未放开任意网站"},
      {"dns_transport",
       "检查期间公共解析被拒绝；固定 DNS 查询经指定 DoH 与代理完成；客机解析器仅指向环境内地址，到公共 "
       "DNS 的 UDP/53、TCP/53 与 DoT/853 直连均未绕过网关"},
      {"guest_settings",
       "客机进程与系统的时区和语言读回结果符合已应用配置；配置的语言环境已在客机中生成并可加载；进程与"
       "系统时区文件的实际 UTC 偏移均符合已应用时区"},
      {"browser_settings", "浏览器诊断页面读到客机平台；实际时区与首选语言符合已应用配置"},
      {"filesystem_boundary",
       "共享读写探针往返成功；宿主私有目录探针不可读；环境基础共享目录与明确打开的项目使用受目录约束的"
       "传输，项目内允许 Git 读写"},
      {"management_boundary",
       "guest 到宿主管理端口的连接被拒绝；本机接口无会话访问被拒绝；链路本地元数据地址的直连探针未连通；"
       "用户代理端口的直连探针未连通"},
      {"fail_closed",
       "在检测专用连接中注入代理不可用：终端、浏览器和 DNS 均失败，未改为直连；未停止用户的代理进程"},
      {"udp_policy", "客机 UDP 探针已发起，环境外网络层记录了拒绝；无响应本身不作为通过依据"},
      {"ipv6_policy",
       "客机公网 IPv6 策略为拒绝；连接采样未建立，路由或拒绝记录与策略一致。当前版本验证 IPv4 "
       "出口；客机全局 IPv6 地址 0 个、默认路由 0 条"},
      {"exit_consistency",
       "终端、浏览器与宿主检测出口均未命中大陆网段，定位为非中国大陆且符合已保存的 IP "
       "变化规则；此结论限于检测采样"},
  };
  return table;
}

}  // namespace tolv::network::safety::test_util
