/*
 * Runs one staggered race of HTTP queries through a proxy egress and turns the outcome into an
 * address or a single explained failure. ProbeExitIP builds the egress, probeExitIP puts a client
 * on it, and probeExitIPServices starts one thread per query; the threads push results onto a
 * shared queue that the calling thread drains. Each failure carries stage flags recorded by trace
 * callbacks, and these flags, the core's logged dial failures and an optional connectivity check
 * choose the final text and its marker errors. Whatever the outcome, the query threads are
 * cancelled and joined before the race returns, because they borrow the caller's client.
 */
#include "internal/network/egress/exit_probe.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/network/egress/dial_failure.h"
#include "internal/guest/environment/network.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::egress {

const base::Error& ErrExitProbeTimedOut() {
  return base::Sentinel<ErrExitProbeTimedOut>("exit probe timed out");
}
// Hands on the guest environment's own marker instead of defining a second one, so base::Is
// matches the same error in both places.
const base::Error& ErrExitProbeServicesBlocked() {
  return guest::environment::ErrExitProbeServicesBlocked();
}
const base::Error& ErrTLSHandshakeFailed() {
  return base::Sentinel<ErrTLSHandshakeFailed>("tls handshake failed");
}
const base::Error& ErrProbeRedirectRefused() {
  return base::Sentinel<ErrProbeRedirectRefused>("probe redirect refused");
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kQueryTitle = "通过所选代理查询出口 IP";
constexpr std::string_view kClosed = "外网保持关闭。";

// Only the address of this variable serves as the context key; its value is never read.
// WithSelectedRoute and the lookup in probeExitIPServices must use this same object.
const char kSelectedRouteKey = 0;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A time-out can arrive either as a deadline error or as a network time-out, so both forms are
// tested. The choice between a proxy error and a time-out, and the all_timeout flag, depend on
// this.
bool TimedOut(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded()) || base::IsNetTimeout(err);
}

// Strips closing punctuation until none is left, so the text can be set into a larger sentence
// without doubled marks: "a；。" loses "。", then "；", and gives "a". The two full-width marks take
// several bytes each, hence the resize by their size, while ";" is a single byte.
std::string TrimTail(std::string s) {
  for (;;) {
    if (s.ends_with("。")) {
      s.resize(s.size() - std::string_view("。").size());
    } else if (s.ends_with("；")) {
      s.resize(s.size() - std::string_view("；").size());
    } else if (s.ends_with(";")) {
      s.pop_back();
    } else {
      return s;
    }
  }
}

// "a、b、c 或 d": the hosts of the services' endpoints in table order.
std::string HostList(const std::vector<ExitService>& table) {
  std::vector<std::string> hosts;
  for (const ExitService& s : table) {
    base::Result<url::URL> u = url::Parse(s.endpoint);
    // An endpoint that does not parse is listed whole, so the advice still names every service.
    hosts.push_back(u ? u->host : s.endpoint);
  }
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += i + 1 == hosts.size() ? " 或 " : "、";
    out += hosts[i];
  }
  return out;
}

// Global unicast and not private: the only ranges an exit answer may not
// fall in.
bool PublicV4(uint32_t v) {
  auto in = [v](uint32_t base, int bits) { return (v >> (32 - bits)) == (base >> (32 - bits)); };
  return v != 0 && v != 0xFFFFFFFFu && !in(0x7F000000u, 8) && !in(0xA9FE0000u, 16) &&
         !in(0xE0000000u, 4) && !in(0x0A000000u, 8) && !in(0xAC100000u, 12) && !in(0xC0A80000u, 16);
}

// Shows one level below the error for the log line. An error built without a cause, such as the
// one for a bad HTTP status, prints "<nil>".
std::string PrintCause(const base::Error& err) {
  base::Error c = base::Unwrap(err);
  return c ? c.message() : "<nil>";
}

}  // namespace

base::Context WithSelectedRoute(const base::Context& ctx) {
  return base::WithValue(ctx, &kSelectedRouteKey, true);
}

std::string traceIP(std::string_view text) {
  std::vector<std::string> found;
  size_t start = 0;
  // The comparison is <= so that a text ending in a newline still yields its last, empty line; the
  // npos break then ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ip=")) found.emplace_back(base::TrimSpace(line.substr(3)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Two "ip=" lines give an empty string even when they agree, and the caller then rejects the
  // empty candidate as no address.
  return found.size() == 1 ? found[0] : std::string();
}

// Sends one GET and fills in either ip or err; the timing is set in both cases. The trace
// callbacks record how far the connection got, and after a transport failure those flags decide
// whether the proxy, the TLS handshake or the response is to blame.
ExitQuery queryExitIPServiceTimed(const base::Context& ctx, web::Client& client,
                                  const ExitService& service) {
  struct State {
    std::mutex mu;
    ExitProbeStageTiming timing;
    bool connected = false, connect_failed = false, tls_started = false, tls_done = false,
         first_byte = false, wrote = false;
    Clock::time_point connect_start{}, tls_start{}, written{};
  };
  // Each callback holds its own reference, so the state lives as long as the trace does, even if
  // that is longer than this call.
  auto st = std::make_shared<State>();
  auto trace = std::make_shared<web::ClientTrace>();
  trace->connect_start = [st](std::string_view) {
    std::lock_guard lock(st->mu);
    st->connect_start = Clock::now();
  };
  // A failed dial leaves the stage at its default "proxy_connect". A successful one moves it to
  // "response" at once, and tls_handshake_start sets it back to "tls" when a handshake follows.
  trace->connect_done = [st](const base::Error& err) {
    std::lock_guard lock(st->mu);
    st->timing.dial_ms = MillisSince(st->connect_start);
    if (err) {
      st->connect_failed = true;
    } else {
      st->connected = true;
      st->timing.stage = "response";
    }
  };
  trace->tls_handshake_start = [st] {
    std::lock_guard lock(st->mu);
    st->tls_start = Clock::now();
    st->tls_started = true;
    st->timing.stage = "tls";
  };
  // The duration is kept for a failed handshake as well, but the stage then stays "tls".
  trace->tls_handshake_done = [st](const base::Error& err) {
    std::lock_guard lock(st->mu);
    st->timing.tls_ms = MillisSince(st->tls_start);
    if (!err) {
      st->tls_done = true;
      st->timing.stage = "response";
    }
  };
  trace->wrote_request = [st](const base::Error& err) {
    std::lock_guard lock(st->mu);
    st->written = Clock::now();
    st->wrote = true;
    // The stage may advance only when no handshake is pending: either TLS never started or it has
    // finished.
    if (!err && (!st->tls_started || st->tls_done)) st->timing.stage = "response";
  };
  trace->got_first_response_byte = [st] {
    std::lock_guard lock(st->mu);
    st->first_byte = true;
    // If the first byte is reported before the request counts as written, the time runs from the
    // start of the connect instead of from an unset time point.
    st->timing.ttfb_ms = MillisSince(st->wrote ? st->written : st->connect_start);
    st->timing.stage = "response";
  };
  auto copy = [&st] {
    std::lock_guard lock(st->mu);
    return st->timing;
  };

  ExitQuery out;
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "GET", service.endpoint);
  if (!req) {
    out.err = usererror::Display(kQueryTitle, req.error(), "请检查网络与代理，再重新检测。");
    out.timing = copy();
    return out;
  }
  req->trace = trace;
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  if (!resp) {
    // The client's wrapper names the method and URL; the failure is inside.
    base::Error inner = base::Unwrap(resp.error());
    if (!inner) inner = resp.error();
    const bool timeout = TimedOut(inner);
    {
      std::lock_guard lock(st->mu);
      // The flags, not the last stage written, settle the blame here. A time-out before the
      // connection is made leaves proxy_error false, whereas one during the handshake does set
      // tls_error, so all_tls and all_timeout can hold together later.
      if (!st->connected || st->connect_failed) {
        st->timing.stage = "proxy_connect";
        st->timing.proxy_error = !timeout;
      } else if (!st->tls_started || st->tls_done || st->first_byte) {
        st->timing.stage = "response";
      } else {
        st->timing.stage = "tls";
        st->timing.tls_error = true;
      }
      out.timing = st->timing;
    }
    out.err = usererror::Display(kQueryTitle, inner, "请检查网络与代理，再重新检测。");
    return out;
  }
  // From here on there are several returns, and the guard closes the body on each of them.
  base::ScopeExit close_body([body = resp->body.get()] { body->Close(); });
  if (resp->status != 200) {
    out.err =
        base::Error::New("查询出口 IP 失败：检测服务返回 HTTP " + std::to_string(resp->status) +
                         "。请检查所选代理，稍后重新检测；外网保持关闭。");
    out.timing = copy();
    return out;
  }
  // An address or a short trace document fits easily. A body of exactly 4096 bytes is still read;
  // one byte more is reported as holding no valid IP record.
  constexpr size_t kMaxBody = 4096;
  base::Result<std::string> body = web::ReadAllLimited(resp->body.get(), kMaxBody);
  if (!body) {
    if (base::As<web::BodyTooLargeError>(body.error())) {
      out.err = base::Error::New(
          "查询出口 IP 失败：检测服务没有返回有效的 IP "
          "记录。请更换可用节点或稍后重新检测；外网保持关闭。");
    } else {
      out.err = usererror::Wrap("读取出口检测响应", body.error(), "请稍后重新检测。");
    }
    out.timing = copy();
    return out;
  }
  const std::string candidate =
      service.trace ? traceIP(*body) : std::string(base::TrimSpace(*body));
  std::optional<netip::IPAddr> ip = netip::ParseIP(candidate, false);
  // An IPv6 answer or a private IPv4 answer is refused here, even though it parses.
  const bool usable = ip && ip->Is4() && PublicV4(ip->V4());
  out.timing = copy();
  if (!usable) {
    out.err = base::Error::New("出口检测结果不是有效公网 IPv4 地址");
    return out;
  }
  out.ip = ip->String();
  return out;
}

std::pair<bool, bool> proxyReaches(const base::Context& ctx, web::Client& client,
                                   const std::string& url) {
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "GET", url);
  if (!req) return {false, false};
  const Clock::time_point start = Clock::now();
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  // Checked before the response is looked at, so a caller that gave up is neither logged nor
  // reported as a time-out of the check.
  if (ctx.done()) {
    if (resp) resp->body->Close();
    return {false, false};
  }
  if (!resp) {
    const bool timeout = TimedOut(resp.error());
    eventlog::Log("warn", "exit-probe",
                  "service=reachability duration_ms=" + std::to_string(MillisSince(start)) +
                      " timeout=" + (timeout ? "true" : "false") +
                      " error=" + usererror::Reason(resp.error()));
    return {false, timeout};
  }
  resp->body->Close();
  eventlog::Log("info", "exit-probe",
                "service=reachability duration_ms=" + std::to_string(MillisSince(start)) +
                    " status=" + std::to_string(resp->status));
  return {resp->status == 204, false};
}

// Races the services and returns the first usable address. Failures are collected until every row
// has failed or the parent is done, and are then matched against explanations from the most
// specific to the most general, so the order of the checks after the loop matters.
base::Result<std::string> probeExitIPServices(const base::Context& parent, web::Client& client,
                                              const std::vector<ExitService>& table,
                                              std::chrono::nanoseconds stagger,
                                              const std::string& connectivity_check) {
  // Taken before the first query starts; the core lookups after the loop get it as the beginning
  // of this probe.
  const auto start_wall = std::chrono::system_clock::now();
  auto [ctx, cancel] = base::WithCancel(parent);

  struct Result {
    size_t index = 0;
    ExitQuery q;
    std::chrono::nanoseconds duration{};
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result> results;
    bool woken = false;
  };
  // Shared with the wake callback and the threads, each of which keeps its own reference to the
  // queue.
  auto queue = std::make_shared<Queue>();
  std::vector<std::thread> tasks;
  // The queries still running end with the child context; they are joined
  // so that nothing outlives the probe.
  base::ScopeExit finish([&cancel, &tasks] {
    cancel();
    for (std::thread& t : tasks) t.join();
  });
  auto wake = [queue] {
    // Waiters test parent.done() under this mutex. Taking it before notifying means the wake-up
    // cannot fall between a waiter's test and its sleep and be lost.
    std::lock_guard lock(queue->mu);
    queue->woken = true;
    queue->cv.notify_all();
  };
  std::function<bool()> stop_wake = base::AfterFunc(parent, wake);
  // Declared after the joining guard and so run before it: the parent's callback is released
  // first, then the queries are cancelled and joined.
  base::ScopeExit stop_wake_guard([&stop_wake] { stop_wake(); });

  size_t next = 0;
  int in_flight = 0;
  auto launch = [&] {
    const size_t i = next++;
    ++in_flight;
    const ExitService service = table[i];
    base::Context qctx = ctx;
    // The service and context are copied into the thread, but client is borrowed; joining before
    // return is what keeps that reference valid.
    tasks.emplace_back([queue, &client, service, qctx, i] {
      const Clock::time_point began = Clock::now();
      Result r;
      r.index = i;
      r.q = queryExitIPServiceTimed(qctx, client, service);
      r.duration = Clock::now() - began;
      std::lock_guard lock(queue->mu);
      queue->results.push_back(std::move(r));
      queue->cv.notify_all();
    });
  };
  // Must come before launch(), which reads table[next] without a bounds check.
  if (table.empty()) return base::Fail("no exit probe services");
  launch();
  Clock::time_point timer = Clock::now() + stagger;

  // Indexed by table row, so the final text lists services in table order whatever order they
  // finished in. Rows that never started stay empty and are left out.
  std::vector<std::string> failures(table.size());
  // Each flag starts true and a failure can only clear it. Once the loop has ended with the parent
  // still live, every row has been launched and has failed, so a flag that is still true holds for
  // the whole table.
  bool all_timeout = true, all_proxy = true, all_tls = true, all_interrupted = true,
       all_interrupted_or_tls_timeout = true, all_plain_http = true;

  while (in_flight > 0) {
    std::optional<Result> got;
    bool timer_fired = false;
    {
      std::unique_lock lock(queue->mu);
      for (;;) {
        // Queued results are looked at first, so an answer that has already arrived is used before
        // another query is started or a cancellation is acted on.
        if (!queue->results.empty()) {
          got = std::move(queue->results.front());
          queue->results.pop_front();
          break;
        }
        if (parent.done()) {
          // The caller gave up: stop the queries and take their results.
          lock.unlock();
          cancel();
          lock.lock();
          // This wait ends because in_flight is above zero: at least one cancelled query still has
          // a result to push.
          queue->cv.wait(lock, [&] { return !queue->results.empty(); });
          continue;
        }
        if (next < table.size() && Clock::now() >= timer) {
          timer_fired = true;
          break;
        }
        if (next < table.size()) {
          queue->cv.wait_until(lock, timer);
        } else {
          queue->cv.wait(lock, [&] { return !queue->results.empty() || parent.done(); });
        }
      }
    }
    if (timer_fired) {
      if (!parent.done()) {
        launch();
        timer = Clock::now() + stagger;
      }
      continue;
    }
    Result& r = *got;
    // The first usable answer ends the race; the guards above stop and join the slower queries.
    if (!r.q.err) return r.q.ip;
    --in_flight;
    const ExitService& s = table[r.index];
    const ExitProbeStageTiming& t = r.q.timing;
    eventlog::Log(
        "warn", "exit-probe",
        "service=" + s.id + " stage=" + t.stage + " dial_ms=" + std::to_string(t.dial_ms) +
            " tls_ms=" + std::to_string(t.tls_ms) + " ttfb_ms=" + std::to_string(t.ttfb_ms) +
            " duration_ms=" +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count()) +
            " error=" + r.q.err.message() + " cause=" + PrintCause(r.q.err));
    failures[r.index] = s.name + "：" + r.q.err.message();
    const bool timeout = TimedOut(r.q.err);
    const bool interrupted = t.tls_error && connectionInterrupted(r.q.err);
    if (!timeout) all_timeout = false;
    if (!t.proxy_error) all_proxy = false;
    if (!t.tls_error) all_tls = false;
    if (!interrupted) all_interrupted = false;
    // Wider than all_interrupted: a handshake that timed out counts as well as one that was cut
    // off.
    if (!(interrupted || (t.tls_error && timeout))) all_interrupted_or_tls_timeout = false;
    if (!base::As<base::PlainHTTPOverTLSError>(r.q.err)) all_plain_http = false;
    // With nothing left running there is no reason to sit out the stagger. With a stagger of 5s,
    // three quick HTTP 500 answers still bring the fourth row up almost at once.
    if (in_flight == 0 && next < table.size() && !parent.done()) {
      launch();
      timer = Clock::now() + stagger;
    }
  }

  std::vector<std::string> texts;
  for (const std::string& f : failures)
    if (!f.empty()) texts.push_back(f);
  const std::string list = base::JoinStrings(texts, "；");
  const std::string trimmed = TrimTail(list);
  auto titled = [&](std::string_view title, std::string_view advice, const base::Error& cause) {
    return usererror::New(title, trimmed, advice, cause);
  };

  // Comes before the diagnoses because a cancelled probe leaves failures that say nothing about
  // the node.
  if (parent.done()) return base::Fail(usererror::Wrap(kQueryTitle, parent.err(), kClosed));
  std::optional<CoreDialFailure> core = coreDialFailure(start_wall);
  if (core && all_interrupted_or_tls_timeout) {
    DialFailure f = core->failure;
    // Without the mark from WithSelectedRoute the text must not say which hop of the chain failed.
    if (!parent.value(&kSelectedRouteKey)) f.hop.clear();
    // The last argument is true only if both the core's failures and all the queries were
    // time-outs.
    return base::Fail(dialFailureError(f, texts, kClosed, core->all_timed_out && all_timeout));
  }
  if (all_plain_http) {
    return base::Fail(titled("通过所选代理建立 TLS 连接",
                             "节点没有按代理协议转发请求，而是直接返回了网页响应，常见于节点的密码"
                             "、协议、端口或传输设置与服务"
                             "端不一致，或代理核心与该节点不兼容；请核对节点配置后重新导入并应用，"
                             "或切换代理节点；外网保持关闭"
                             "。",
                             base::Join({ErrTLSHandshakeFailed(), base::PlainHTTPOverTLSErr()})));
  }
  if (all_interrupted && coreInterfaceDialRefused(start_wall))
    return base::Fail(interfaceDialRefusedError(texts));

  // Every variant keeps ErrExitProbeTimedOut in its cause, so ExitProbeTransient accepts them all.
  // The connectivity check goes last because its result can replace the TLS advice.
  auto timeout_failure = [&]() -> base::Error {
    base::Error cause = base::Join({ErrExitProbeTimedOut(), base::ErrDeadlineExceeded()});
    std::string title = "实时出口采样超时";
    std::string advice = "实时出口采样超时，请稍后重试或切换更稳定的代理节点；外网保持关闭。";
    if (all_tls) {
      title = "TLS 握手超时";
      advice =
          "所选代理链路在 TLS 握手阶段超时，可尝试在“设置 → 网络与代理”开启“TLS ClientHello "
          "分段传输兼容模式”；若使用未设置 client-fingerprint 的 VMess/VLESS/Trojan 等 TLS/gRPC "
          "节点，也可尝试在节点 YAML 中添加 client-fingerprint: safari 或 firefox "
          "后重新导入并应用，或切换代理节点；外网保持关闭。";
      cause = base::Join({ErrTLSHandshakeFailed(), cause});
    }
    if (!connectivity_check.empty() && !parent.done()) {
      auto [reached, check_timed_out] = proxyReaches(parent, client, connectivity_check);
      // The route works, so the title returns to the sampling time-out even if all_tls had changed
      // it; the TLS marker stays in the joined cause.
      if (reached) {
        title = "实时出口采样超时";
        cause = base::Join({ErrExitProbeServicesBlocked(), cause});
        advice =
            "所选代理可以访问连通性检查地址，但出口 IP "
            "检测服务均无响应，可能被节点出口按域名屏蔽；请更换节点，或请代理服务商放行 " +
            HostList(table) + " 中的任一地址；外网保持关闭。";
      } else if (check_timed_out) {
        advice =
            "通过所选代理访问连通性检查地址同样超时，节点可能无法连通；请检查节点地址、端口、账号密"
            "码以及本"
            "机到节点的网络，或切换节点；若节点使用 TLS/gRPC 且未设置 client-fingerprint（如 "
            "VMess+gRPC+TLS），可尝试在节点 YAML 中添加 client-fingerprint: safari 或 firefox "
            "后重新导入并应用，或尝试在“设置 → 网络与代理”开启“TLS ClientHello "
            "分段传输兼容模式”；外网保持关闭。";
      }
    }
    return titled(title, advice, cause);
  };

  // Deals with failures that were not all in the handshake: all time-outs, all proxy errors, or a
  // mixture that only gets the plain list.
  if (!all_tls) {
    if (all_timeout) return base::Fail(timeout_failure());
    if (all_proxy) {
      return base::Fail(titled("代理连接失败",
                               "未能通过所选代理建立连接，请检查代理核心与节点状态；外网保持关闭。",
                               ErrProxyConnectFailed()));
    }
    return base::Fail("通过所选代理查询出口 IP 失败：" + list + "。未能确认出口时，外网保持关闭。");
  }
  if (all_timeout) return base::Fail(timeout_failure());
  if (!connectivity_check.empty() && !parent.done()) {
    auto [reached, check_timed_out] = proxyReaches(parent, client, connectivity_check);
    (void)check_timed_out;
    if (!reached) {
      // The longer explanation below rests on the core having logged no dial failure. Without a
      // log store that silence proves nothing, and with a core failure on record it is untrue, so
      // both cases get the general text.
      if (!eventlog::Default() || core) {
        return base::Fail(
            titled("代理节点无法连通",
                   "通过所选代理访问连通性检查地址也未成功，节点可能无法连通；请检查节点地址、端口"
                   "、账号密码以及本"
                   "机到节点的网络，或切换节点；出口检测只接受公网 IPv4，节点出口只能访问 IPv6 "
                   "地址时也可能这样中断，可先向代理服务商确认节点提供 IPv4 出口；外网保持关闭。",
                   ErrProxyConnectFailed()));
      }
      return base::Fail(usererror::Coded(
          "经代理节点转发请求", trimmed,
          "连通性检查地址同样没有应答，而代理核心没有记录到连接节点失败：节点很可能接受了连接，却没"
          "有转发"
          "数据。常见于节点的密码、UUID、加密方式或传输设置与服务端不一致，或服务商已停用该节点；RE"
          "ALITY "
          "节点缺少 client-fingerprint，或 client-fingerprint、public-key、short-id "
          "与服务端不一致时也会这样，可在节点 YAML 中添加 client-fingerprint: chrome 并核对 "
          "REALITY "
          "参数。请更新订阅或核对节点配置后重新导入并应用，或切换节点。出口检测只接受公网 "
          "IPv4，节点出口只能访问 IPv6 地址时也可能这样中断，可先向代理服务商确认节点提供 IPv4 "
          "出口；外网保持关闭。",
          "node.forward.closed", ErrProxyConnectFailed()));
    }
  }
  // Reached when the handshakes failed, not all by time-out, and the connectivity check either
  // answered or was not configured.
  return base::Fail(titled(
      "TLS 握手失败",
      "所选代理链路在 TLS 握手阶段中断（如返回 EOF）。出口检测只接受公网 IPv4，节点出口只能访问 "
      "IPv6 "
      "地址时也可能这样中断，可先向代理服务商确认节点提供 IPv4 出口；确认支持 IPv4 "
      "后，可尝试在“设置 → 网络与代理”开启“TLS ClientHello 分段传输兼容模式”；若使用未设置 "
      "client-fingerprint 的 VMess/VLESS/Trojan 等 TLS/gRPC 节点，也可尝试在节点 YAML 中添加 "
      "client-fingerprint: safari 或 firefox 后重新导入并应用，或切换代理节点；外网保持关闭。",
      ErrTLSHandshakeFailed()));
}

base::Result<std::string> probeExitIP(const base::Context& ctx, Egress& egress,
                                      const ExitProbeOptions& options) {
  auto transport = egress.Transport({.root_cas_pem = options.roots_pem}, false);
  web::Client client({.transport = transport,
                      .check_redirect = web::RefuseRedirects(ErrProbeRedirectRefused()),
                      .timeout = options.query_timeout});
  base::ScopeExit close_idle([&transport] { transport->CloseIdleConnections(); });
  return probeExitIPServices(ctx, client, options.services, options.stagger,
                             options.connectivity_check);
}

base::Result<std::string> ProbeExitIP(const base::Context& ctx, const netconfig::Config& config,
                                      ExitProbeOptions options) {
  base::Result<std::shared_ptr<Egress>> egress = Egress::New(config, options.egress);
  if (!egress) return base::Fail(egress.error());
  return probeExitIP(WithSelectedRoute(ctx), **egress, options);
}

// A caller's own deadline does not count: that failure wraps the parent's error and carries
// neither of these markers.
bool ExitProbeTransient(const base::Error& err) {
  return base::Is(err, ErrExitProbeTimedOut()) || base::Is(err, ErrNodeDialAndAllTimedOut());
}

}  // namespace tolv::network::egress
