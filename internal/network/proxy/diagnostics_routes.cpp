#include "internal/network/proxy/diagnostics_routes.h"

#include <set>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/binding_watch.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/delay.h"
#include "internal/network/proxy/input.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/settings.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::proxy {

namespace {

constexpr std::string_view kBothForms = "node_id 与 node_ids 只能填写一个";
constexpr std::string_view kTooManyHead = "一次最多测速 ";
constexpr std::string_view kTooManyTail = " 个节点";
constexpr std::string_view kDuplicate = "测速列表包含重复节点";
constexpr std::string_view kCancelled = "测速已取消";

constexpr std::string_view kLineBlocked = "客机公网 UDP、IPv6、ICMP：阻断";
constexpr std::string_view kLineManaged = "出站模式：宿主机托管静态家宽（Fail-Closed）";
constexpr std::string_view kLineBusinessDNS = "业务 DNS：经选定节点转发";
constexpr std::string_view kLineInfraDNSHead = "代理基础设施 DNS：";
constexpr std::string_view kLineInfraDNSTail = "（主机网络，并行查询）";
constexpr std::string_view kLineRunning = "内置核心运行中；已读回当前节点选择";
constexpr std::string_view kLineRelays = "中转自动切换：已启用（最终出口保持固定）";
constexpr std::string_view kLineDown = "内置核心未就绪；不会直连回退";

struct DelayReply {
  int64_t delay = 0;
  std::string target;
};
constexpr auto JsonFields(const DelayReply*) {
  return json::Fields(json::Field("delay", &DelayReply::delay),
                      json::Field("target", &DelayReply::target, json::OmitEmpty));
}

struct DelayResult {
  std::string node_id;
  int64_t delay = 0;
  std::string target;
  std::string error;
};
constexpr auto JsonFields(const DelayResult*) {
  using D = DelayResult;
  using json::OmitEmpty;
  return json::Fields(json::Field("node_id", &D::node_id), json::Field("delay", &D::delay, OmitEmpty),
                      json::Field("target", &D::target, OmitEmpty),
                      json::Field("error", &D::error, OmitEmpty));
}

struct BatchReply {
  std::vector<DelayResult> results;
  std::string best;
};
constexpr auto JsonFields(const BatchReply*) {
  return json::Fields(json::Field("results", &BatchReply::results),
                      json::Field("best", &BatchReply::best));
}

// The target shown: empty for the primary test address.
std::string ShownTarget(const std::string& target) {
  return target == kDelayTestURL ? std::string() : target;
}

// ---- Connections ----
struct CoreConnectionMeta {
  std::string network;
  std::string host;
  std::string destinationIP;
  std::string destinationPort;
};
constexpr auto JsonFields(const CoreConnectionMeta*) {
  using M = CoreConnectionMeta;
  return json::Fields(json::Field("network", &M::network), json::Field("host", &M::host),
                      json::Field("destinationIP", &M::destinationIP),
                      json::Field("destinationPort", &M::destinationPort));
}
struct CoreConnection {
  std::string id;
  int64_t upload = 0;
  int64_t download = 0;
  CoreConnectionMeta metadata;
};
constexpr auto JsonFields(const CoreConnection*) {
  using C = CoreConnection;
  return json::Fields(json::Field("id", &C::id), json::Field("upload", &C::upload),
                      json::Field("download", &C::download), json::Field("metadata", &C::metadata));
}
struct CoreConnections {
  int64_t uploadTotal = 0;
  int64_t downloadTotal = 0;
  std::vector<CoreConnection> connections;
};
constexpr auto JsonFields(const CoreConnections*) {
  using C = CoreConnections;
  return json::Fields(json::Field("uploadTotal", &C::uploadTotal),
                      json::Field("downloadTotal", &C::downloadTotal),
                      json::Field("connections", &C::connections));
}

struct ConnectionView {
  std::string id;
  std::string host;
  std::string port;
  std::string network;
  int64_t upload = 0;
  int64_t download = 0;
};
constexpr auto JsonFields(const ConnectionView*) {
  using C = ConnectionView;
  return json::Fields(json::Field("id", &C::id), json::Field("host", &C::host),
                      json::Field("port", &C::port), json::Field("network", &C::network),
                      json::Field("upload", &C::upload), json::Field("download", &C::download));
}
struct ConnectionsReply {
  std::vector<ConnectionView> connections;
  int64_t uploadTotal = 0;
  int64_t downloadTotal = 0;
};
constexpr auto JsonFields(const ConnectionsReply*) {
  using C = ConnectionsReply;
  return json::Fields(json::Field("connections", &C::connections),
                      json::Field("uploadTotal", &C::uploadTotal),
                      json::Field("downloadTotal", &C::downloadTotal));
}

struct LogsReply {
  std::vector<std::string> lines;
};
constexpr auto JsonFields(const LogsReply*) {
  return json::Fields(json::Field("lines", &LogsReply::lines));
}

// "YYYY-MM-DD HH:MM" of an RFC 3339 time, in the zone written with it.
std::string MinuteOf(const std::string& rfc3339) {
  if (rfc3339.size() < 16 || rfc3339[10] != 'T') return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 5);
}

}  // namespace

void ProxyDelay(Service& s, web::ResponseWriter& w, web::Request& r) {
  Input in;
  if (!webjson::ReadJSON(w, r, in)) return;
  const std::string dir = s.ConfigDir();
  base::Result<Store> store = Load(dir);
  if (!store) return webjson::RequestError(w, store.error());
  auto refuse = [&w](std::string text) { webjson::RequestError(w, base::Error::New(std::move(text))); };
  if (!in.node_ids.empty()) {
    if (!in.node_id.empty()) return refuse(std::string(kBothForms));
    if (in.node_ids.size() > kMaxDelayBatch)
      return refuse(std::string(kTooManyHead) + std::to_string(kMaxDelayBatch) +
                    std::string(kTooManyTail));
    std::set<std::string> seen;
    for (const std::string& id : in.node_ids) {
      if (!seen.insert(id).second) return refuse(std::string(kDuplicate));
      if (FindNode(*store, id) == nullptr) return refuse(std::string(kNoNode));
    }
    if (base::Error e = s.EnsureInterfaceBeforeUse(r.ctx)) return webjson::RequestError(w, e);
    const BlockedMap blocked = BlockedNodes(*store);
    BatchReply reply;
    reply.results.resize(in.node_ids.size());
    RunDelayWorkers(r.ctx, in.node_ids.size(), [&](size_t at) {
      DelayResult& out = reply.results[at];
      out.node_id = in.node_ids[at];
      if (auto b = blocked.find(out.node_id); b != blocked.end()) {
        out.error = b->second;
        return;
      }
      base::Result<NodeDelay> d = ProbeNodeDelay(r.ctx, dir, out.node_id);
      if (!d) {
        out.error = d.error().message();
        return;
      }
      out.delay = d->delay;
      out.target = ShownTarget(d->target);
    });
    if (r.ctx.done()) return refuse(std::string(kCancelled));
    int64_t best = 0;
    for (const DelayResult& res : reply.results) {
      if (!res.error.empty() || res.delay <= 0) continue;
      if (best == 0 || res.delay < best) {
        best = res.delay;
        reply.best = res.node_id;
      }
    }
    return webjson::JSONReply(w, reply);
  }
  if (in.node_id.empty() || FindNode(*store, in.node_id) == nullptr) return refuse(std::string(kNoNode));
  const BlockedMap blocked = BlockedNodes(*store);
  if (auto b = blocked.find(in.node_id); b != blocked.end()) return refuse(b->second);
  if (base::Error e = s.EnsureInterfaceBeforeUse(r.ctx)) return webjson::RequestError(w, e);
  base::Result<NodeDelay> d = ProbeNodeDelay(r.ctx, dir, in.node_id);
  if (!d) return webjson::RequestError(w, d.error());
  webjson::JSONReply(w, DelayReply{d->delay, ShownTarget(d->target)});
}

void ProxyConnections(Service& s, web::ResponseWriter& w, web::Request& r) {
  ConnectionsReply reply;
  base::Result<guest::environment::Config> config = netconfig::Load(s.ConfigPath());
  if (config && config->IsManagedHost()) return webjson::JSONReply(w, reply);
  CoreConnections core;
  if (API(r.ctx, s.ConfigDir(), "GET", "/connections", nullptr, &core))
    return webjson::JSONReply(w, reply);
  for (const CoreConnection& c : core.connections) {
    if (reply.connections.size() >= kMaxConnections) break;
    reply.connections.push_back(ConnectionView{
        c.id, c.metadata.host.empty() ? c.metadata.destinationIP : c.metadata.host,
        c.metadata.destinationPort, c.metadata.network, c.upload, c.download});
  }
  reply.uploadTotal = core.uploadTotal;
  reply.downloadTotal = core.downloadTotal;
  webjson::JSONReply(w, reply);
}

void ProxyLogs(Service& s, web::ResponseWriter& w, web::Request& r) {
  LogsReply reply;
  base::Result<guest::environment::Config> config = netconfig::Load(s.ConfigPath());
  if (config && config->IsManagedHost()) {
    reply.lines = {std::string(kLineBlocked), std::string(kLineManaged)};
    if (std::string e = s.CurrentNetworkError(); !e.empty()) reply.lines.push_back(e);
    return webjson::JSONReply(w, reply);
  }
  const std::string dir = s.ConfigDir();
  base::Result<Store> store = Load(dir);
  if (!store) return webjson::RequestError(w, store.error());
  std::string dns;
  for (const std::string& d : NodeResolvers(*store)) {
    if (!dns.empty()) dns += "、";
    dns += d;
  }
  reply.lines = {std::string(kLineBlocked), std::string(kLineBusinessDNS),
                 std::string(kLineInfraDNSHead) + dns + std::string(kLineInfraDNSTail)};
  if (Running(r.ctx, dir, *store)) {
    reply.lines.emplace_back(kLineRunning);
    if (HasRelayGroups(*store)) reply.lines.emplace_back(kLineRelays);
    if (config && !Applied(dir, config->proxy_url, config->proxy_revision).error()) {
      base::Result<std::string> bound = CheckProxyInterfaceBindingName(r.ctx, dir);
      if (!bound && !base::Is(bound.error(), base::ErrNotExist()))
        reply.lines.push_back(bound.error().message());
    }
  } else {
    reply.lines.emplace_back(kLineDown);
    base::Result<std::string> core = Ops().core_path ? Ops().core_path() : CorePath();
    if (!core) reply.lines.push_back(core.error().message());
  }
  for (const Source& src : store->sources)
    reply.lines.push_back(MinuteOf(src.updated_at) + " · " + src.name + " · " + src.error);
  if (std::string e = s.CurrentNetworkError(); !e.empty()) reply.lines.push_back(e);
  webjson::JSONReply(w, reply);
}

}  // namespace tolv::network::proxy
