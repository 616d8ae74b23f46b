/*
 * Records proxy log lines in an event store and checks how they are counted, read back and worded
 * as user-facing errors. Tests that need a log create a SeededStore, which installs itself as the
 * process default; coreDialFailure and coreInterfaceDialRefused take just a start time and find
 * the lines through that default. The remaining tests hand a DialFailure, a hop name, an error or
 * a log line straight to the function under test. Because the default is shared by the process,
 * two SeededStores must not be alive together: the first to go would clear the default for the
 * other.
 */
#include "internal/network/egress/dial_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::egress {
namespace {

using std::chrono::system_clock;

// A process-wide event store in a temporary folder for the test's life.
class SeededStore {
 public:
  // Runs with the folder already in place, since dir_ is declared, and so built, ahead of store_.
  SeededStore() : store_(eventlog::Store::New(dir_.path() + "/logs")) {
    eventlog::SetDefault(store_);
  }
  // The destructor body runs before the members are destroyed, so the default is cleared while the
  // store and its folder still exist.
  ~SeededStore() { eventlog::ClearDefault(); }
  // A failed Record ends just this helper, not the calling test, because ASSERT returns from the
  // function it stands in.
  void Proxy(const std::string& message) { ASSERT_FALSE(store_.Record("warn", "proxy", message)); }
  // Builds the marked line that the counting looks for. The caller supplies the leading space of
  // extra: "connect/timeout" with " hop=exit" becomes "tolv-dial-failure=connect/timeout
  // hop=exit".
  void Failure(const std::string& stage_cause, const std::string& extra = "") {
    Proxy("tolv-dial-failure=" + stage_cause + extra);
  }

 private:
  // Keep this ahead of store_: the folder must exist before the store opens in it and must be
  // removed after the store is gone.
  platform::testing::TempDir dir_;
  eventlog::Store store_;
};

// The second of slack keeps an event recorded right after this call inside the window that starts
// here.
system_clock::time_point Before() { return system_clock::now() - std::chrono::seconds(1); }

// The caller's closing sentence. It lands after the advice and before the code in brackets, so an
// advice text may end in "；" and run on into it.
constexpr std::string_view kClose = "外网保持关闭。";

// Three connect/timeout lines outnumber two handshake/closed lines, so the former kind is
// reported. The line without the marker adds to neither count.
TEST(DialFailure, LeadingKindWithDomainSentenceAndCode) {
  SeededStore s;
  const auto start = Before();
  for (int i = 0; i < 3; ++i) s.Failure("connect/timeout", " hop=exit server=domain");
  s.Failure("handshake/closed", " hop=exit");
  s.Failure("handshake/closed", " hop=exit");
  s.Proxy("a raw core line that is no classified failure");
  std::optional<CoreDialFailure> f = coreDialFailure(start);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failure, (DialFailure{"connect", "timeout", "exit", true}));
  // The leading kind is a timeout, yet the flag covers the whole window, and the two closed
  // handshakes make it false.
  EXPECT_FALSE(f->all_timed_out);
  base::Error err = dialFailureError(f->failure, {}, kClose, f->all_timed_out);
  // With domain_server set, a connect timeout gets an additional passage about the node's DNS,
  // placed between the reason and the usual advice.
  EXPECT_EQ(
      err.message(),
      "连接代理节点失败：连接代理链中的最终出口节点超时，它的端口没有应答；节点域名已解析成功，但"
      "解析到的地址经本机网卡不可达。节点 DNS "
      "可能返回了本机无法连通的地址，常见于服务商的网关域名需由指定 DNS "
      "解析；可在“设置 → 网络与代理 → 加密 DNS → 节点域名解析”中改用能返回可达地址的 "
      "DoH（订阅自带节点 DNS "
      "时以订阅为准），或向服务商确认网关地址。本机到该节点的网络不通，或节点已下线；请检查本机"
      "网络以及该节点的地址和端口，或切换节点。外网保持关闭。（代码 node.connect.timeout）");
  EXPECT_EQ(usererror::Code(err), "node.connect.timeout");
  EXPECT_TRUE(base::Is(err, ErrProxyConnectFailed()));
  // The timeout cause by itself does not add this marker; it depends on the last argument, which
  // is false here.
  EXPECT_FALSE(base::Is(err, ErrNodeDialAndAllTimedOut()));
}

// Both kinds end with a count of 2. handshake/tls gets there on the third line and connect/refused
// on the fourth, so the first one wins. Sorting by name would give the opposite answer, as
// "connect" comes before "handshake".
TEST(DialFailure, TiesGoToTheKindThatReachedTheCountFirst) {
  SeededStore s;
  const auto start = Before();
  s.Failure("handshake/tls");
  s.Failure("connect/refused");
  s.Failure("handshake/tls");
  s.Failure("connect/refused");
  std::optional<CoreDialFailure> f = coreDialFailure(start);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failure.stage, "handshake");
  EXPECT_EQ(f->failure.cause, "tls");
}

// Lines of one kind are merged, and a detail survives when they agree on it. Here exit and relay
// differ, so hop becomes blank, and one line lacks server=domain, so domain_server becomes false.
// The message then uses the general node label.
TEST(DialFailure, MixedHopsAndServersOfOneKind) {
  SeededStore s;
  const auto start = Before();
  s.Failure("connect/unreachable", " hop=exit server=domain");
  s.Failure("connect/unreachable", " hop=relay");
  std::optional<CoreDialFailure> f = coreDialFailure(start);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failure.hop, "");
  EXPECT_FALSE(f->failure.domain_server);
  EXPECT_EQ(
      dialFailureError(f->failure, {}, kClose, false).message(),
      "连接代理节点失败：本机网络没有到代理节点的路由。请确认本机网络已连接；若该节点位于内网或 "
      "Tailscale 等虚拟网络中，请确认对应网络已接通。外网保持关闭。（代码 "
      "node.connect.unreachable）");
}

// The closed handshake lies before the window. If it were counted, all_timed_out would be false.
TEST(DialFailure, AllTimedOutAndEventsBeforeTheStart) {
  SeededStore s;
  s.Failure("handshake/closed");
  // Separates the timestamps of the old event and the start. Before() would not do here, since its
  // second of slack would take the old event in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = system_clock::now();
  s.Failure("handshake/timeout", " hop=single");
  s.Failure("handshake/timeout", " hop=single");
  std::optional<CoreDialFailure> f = coreDialFailure(start);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failure, (DialFailure{"handshake", "timeout", "single", false}));
  EXPECT_TRUE(f->all_timed_out);
  // One detail lacks a final "。" and the other has it. The expected text joins them with "；" and
  // closes with a single "。" before the advice starts.
  base::Error err = dialFailureError(f->failure, {"甲：超时", "乙：超时。"}, kClose, true);
  // One error answers to three markers: the all-timed-out one, the one for the handshake stage and
  // the general deadline error.
  EXPECT_TRUE(base::Is(err, ErrNodeDialAndAllTimedOut()));
  EXPECT_TRUE(base::Is(err, ErrProxyNodeHandshakeRefused()));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  EXPECT_TRUE(
      err.message().starts_with("与代理节点握手失败：已向所选代理节点发出握手，但没有等到应答，隧道"
                                "未建立；甲：超时；乙：超时。"
                                "Hysteria2"))
      << err.message();
}

TEST(DialFailure, NoStoreOrNoEvents) {
  // Removes a default that earlier code in the process may have set, so the next two calls meet no
  // store and must report nothing found.
  eventlog::ClearDefault();
  EXPECT_FALSE(coreDialFailure(Before()));
  EXPECT_FALSE(coreInterfaceDialRefused(Before()));
  SeededStore s;
  s.Proxy("core started");
  EXPECT_FALSE(coreDialFailure(Before()));
}

// Every reason and advice of the table, with <node> for the exit hop.
TEST(DialFailure, EveryRowOfTheTable) {
  // The label for hop "exit", written out here so that the table does not depend on NodeLabel.
  const std::string N = "代理链中的最终出口节点";
  // Shared by the three bind rows. It ends in "；", so the closing sentence follows on directly.
  const std::string kNoBind = "这不是节点、TLS 或加密 DNS 的问题，更换节点或 DNS 端点不会有帮助；";
  const std::string kNoTLS =
      "这不是目标网站的 TLS 问题，开启“TLS ClientHello 分段传输兼容模式”不会有帮助。";
  // The row "transport"/"odd" stands for a kind without its own text: it gets the wording of
  // handshake/tls but keeps its own code, node.transport.odd.
  struct Row {
    std::string stage, cause, title, reason, advice;
  } rows[] = {
      {"bind", "interface-missing", "经本机网卡连接代理节点",
       "代理核心绑定的本机网卡已不存在，连接没有离开本机",
       "常见于网卡被禁用或拔出、拨号或热点断开。Tolv "
       "发现网卡变化后会自动重新绑定，请确认本机网络已连接后重新检测。" +
           kNoBind},
      {"bind", "address-unavailable", "经本机网卡连接代理节点",
       "系统拒绝从代理核心绑定的本机网卡发出连接（地址不可用），连接没有离开本机",
       "常见于该网卡没有可用的 IPv4 "
       "地址，或本机的其他代理软件、虚拟网卡、网络过滤驱动接管了它。请确认该网卡能正常上网，暂时关"
       "闭"
       "其他代理软件的 TUN 模式后重新检测。" +
           kNoBind},
      {"bind", "refused", "经本机网卡连接代理节点",
       "系统拒绝代理核心经本机网卡发出连接，连接没有离开本机",
       "请检查安全软件或防火墙是否拦截了 Tolv 的代理核心，然后重新检测。" + kNoBind},
      {"connect", "refused", "连接代理节点", N + "拒绝了连接，它的端口没有开放",
       "请核对该节点的服务器地址和端口；节点可能已下线或更换端口，可更新订阅或切换节点。"},
      {"connect", "reset", "连接代理节点", "到" + N + "的连接被重置",
       "连接被对方或途中的网络设备中断，请稍后重试或切换节点。"},
      {"connect", "timeout", "连接代理节点", "连接" + N + "超时，它的端口没有应答",
       "本机到该节点的网络不通，或节点已下线；请检查本机网络以及该节点的地址和端口，或切换节点。"},
      {"resolve", "not-found", "解析代理节点地址", N + "的域名没有解析到地址",
       "请核对该节点的服务器域名是否仍然有效，订阅可能已更换地址，可先更新订阅；若该域名只能由服务"
       "商指"
       "定的 DNS 解析，请为该订阅填写节点 DNS。"},
      {"resolve", "unavailable", "解析代理节点地址", "用于解析" + N + "域名的 DNS 均没有应答",
       "请确认本机网络已连接并能访问这些 DNS；Tolv 不会改用系统 DNS。若服务商指定了节点 "
       "DNS，请核对其地址。"},
      {"handshake", "ech", "与代理节点握手",
       N + "的 ECH（加密 Client Hello）配置不可用或被服务端拒绝，TLS 握手未完成，隧道未建立",
       "常见于节点 ech-opts.config 中没有有效配置（例如 public_name 为空）或配置已过期；" + kNoTLS +
           "请向服务商获取有效的 ECH 配置后重新导入并应用，或在节点 YAML 中关闭 "
           "ech-opts，也可切换节点；"},
      {"handshake", "closed", "与代理节点握手", N + "在握手完成前关闭了连接，隧道未建立",
       "常见于该节点的协议、传输方式（如 ws 或 gRPC 的路径）、密码或 UUID "
       "与服务端不一致，或经中转节点到不了它；请核对节点配置后重新导入并应用，或切换节点；"},
      {"handshake", "not-tls", "与代理节点握手", N + "的端口没有按 TLS 应答，隧道未建立",
       "该节点的端口、协议或 tls 设置与服务端不一致；" + kNoTLS +
           "请核对节点配置后重新导入并应用，或切换节点；"},
      {"handshake", "timeout", "与代理节点握手",
       "已向" + N + "发出握手，但没有等到应答，隧道未建立",
       "Hysteria2、TUIC 等基于 UDP 的节点，请确认本机网络和该节点端口放行 UDP；未设置 "
       "client-fingerprint 的 TLS 或 gRPC 节点，可在节点 YAML 中添加 client-fingerprint: safari 或 "
       "firefox 后重新导入并应用；也可切换节点。"},
      {"handshake", "rejected", "与代理节点握手", N + "拒绝了认证，隧道未建立",
       "该节点的密码、UUID "
       "或用户名与服务端不一致，或订阅已到期；请更新订阅或核对后重新导入并应用，或切换节点；"},
      {"handshake", "certificate", "与代理节点握手", N + "的证书没有通过验证，隧道未建立",
       "常见于该节点的 servername 与证书不符、使用自签证书但未设置 skip-cert-verify，或 REALITY "
       "节点的 public-key 与服务端不一致；" +
           kNoTLS + "请核对节点配置后重新导入并应用，或切换节点；"},
      {"handshake", "tls", "与代理节点握手", "与" + N + "的 TLS 握手失败，隧道未建立",
       "请核对该节点的 servername、alpn、client-fingerprint 等 TLS 设置；" + kNoTLS +
           "也可切换节点；"},
      {"transport", "odd", "与代理节点握手", "与" + N + "的 TLS 握手失败，隧道未建立",
       "请核对该节点的 servername、alpn、client-fingerprint 等 TLS 设置；" + kNoTLS +
           "也可切换节点；"},
      {"handshake", "reality", "代理节点 REALITY 认证",
       "代理核心与" + N +
           "握手时 REALITY 认证未通过（核心日志：REALITY authentication "
           "failed），隧道未建立，检测请求没有到达目标网站",
       "常见原因是" + N +
           "的 public-key、short-id 或 servername "
           "与服务端不一致，或代理核心版本与服务端不兼容；若前置代理开启了服务端 SNI 嗅探，REALITY "
           "伪装域名可能被转发到真实网站，也可改用指向自身域名的 TLS 协议（如 VLESS+WS+TLS / "
           "Trojan）作最终出口，或更换不嗅探 SNI 的前置代理；" +
           kNoTLS + "请核对该节点的 REALITY 参数后重新导入并应用，或切换代理节点；"},
  };
  // domain_server is false for each row, so connect/timeout shows its plain advice. With no
  // details, the reason is followed directly by "。".
  for (const Row& r : rows) {
    base::Error err = dialFailureError({r.stage, r.cause, "exit", false}, {}, kClose, false);
    EXPECT_EQ(err.message(), r.title + "失败：" + r.reason + "。" + r.advice + std::string(kClose) +
                                 "（代码 node." + r.stage + "." + r.cause + "）")
        << r.stage << "/" << r.cause;
  }
  // REALITY on a relay hop: no SNI sentence, and both markers.
  base::Error relay = dialFailureError({"handshake", "reality", "relay", false}, {}, kClose, false);
  // The exit row for the same cause does mention SNI sniffing by the proxy in front, so this shows
  // that the hop changes the advice and not just the label.
  EXPECT_EQ(relay.message().find("SNI"), std::string::npos);
  EXPECT_TRUE(base::Is(relay, ErrProxyREALITYAuthFailed()));
  EXPECT_TRUE(base::Is(relay, ErrProxyNodeHandshakeRefused()));
  EXPECT_TRUE(base::Is(dialFailureError({"bind", "refused", "", false}, {}, kClose, false),
                       ErrProxyCouldNotLeave()));
  EXPECT_TRUE(base::Is(dialFailureError({"resolve", "not-found", "", false}, {}, kClose, false),
                       ErrProxyNodeAddressNotResolved()));
}

// A blank hop, which merged lines can produce, and an unknown one both fall back to the general
// label.
TEST(DialFailure, NodeLabels) {
  EXPECT_EQ(NodeLabel("exit"), "代理链中的最终出口节点");
  EXPECT_EQ(NodeLabel("relay"), "代理链中的中转节点");
  EXPECT_EQ(NodeLabel("single"), "所选代理节点");
  EXPECT_EQ(NodeLabel(""), "代理节点");
  EXPECT_EQ(NodeLabel("other"), "代理节点");
}

// Interruption means that an existing connection was cut. A wrapped EOF still counts, while a
// refused connect, a deadline and an empty error do not.
TEST(DialFailure, ConnectionInterrupted) {
  EXPECT_TRUE(connectionInterrupted(base::Wrap(base::ErrEOF(), "tls")));
  EXPECT_TRUE(connectionInterrupted(base::ErrUnexpectedEOF()));
  EXPECT_TRUE(connectionInterrupted(base::SysErr("read", ECONNRESET)));
  EXPECT_TRUE(connectionInterrupted(base::SysErr("read", ECONNABORTED)));
  EXPECT_FALSE(connectionInterrupted(base::SysErr("connect", ECONNREFUSED)));
  EXPECT_FALSE(connectionInterrupted(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(connectionInterrupted({}));
}

// The match ignores case, needs no space after the colon and accepts the Chinese system text too.
// It fails when "connectex" is the tail of a longer word, when the system message is another one,
// or when that message is cut short.
TEST(DialFailure, InterfaceRefusalLines) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"dial tcp 1.2.3.4:443: connectex: The requested address is not valid in its context.", true},
      {"dial tcp: CONNECTEX:the requested address is not valid in its context", true},
      {"dial tcp: connectex: 在其上下文中，该请求的地址无效。", true},
      {"dial tcp: xconnectex: The requested address is not valid in its context", false},
      {"dial tcp: connectex: No connection could be made", false},
      {"connectex: the requested address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceDialRefusedLine(c.line), c.want) << c.line;

  SeededStore s;
  const auto start = Before();
  s.Proxy("core: other line");
  EXPECT_FALSE(coreInterfaceDialRefused(start));
  // The text sits behind a leading "warn", so the match is not tied to the start of the line. The
  // same start serves both lookups, so the new line alone turns the answer to true.
  s.Proxy(
      "warn dial tcp 1.2.3.4:443: connectex: The requested address is not valid in its context.");
  EXPECT_TRUE(coreInterfaceDialRefused(start));
}

TEST(DialFailure, InterfaceRefusalError) {
  // The detail's own "；" is replaced by "。" in the message, which avoids doubled punctuation. The
  // code equals that of a bind/address-unavailable failure, but the marker is a separate one.
  base::Error err = interfaceDialRefusedError({"主检测服务：中断；"});
  EXPECT_EQ(usererror::Code(err), "node.bind.address-unavailable");
  EXPECT_TRUE(base::Is(err, ErrProxyCoreDialRefused()));
  EXPECT_EQ(err.message(),
            "本机网卡连接代理节点失败：代理核心经本机网卡连接代理节点时被 Windows "
            "拒绝（核心日志：connectex: The requested address is not valid in its context，Winsock "
            "错误 10049）；本次检测的 TLS "
            "连接也在收到响应前中断；主检测服务：中断。常见原因是代理核心绑定"
            "的本机网卡在当前网络下无法发起连接，也可能是节点域名被解析为无效地址（如 "
            "0.0.0.0）。如果拨号失败来自所选节点，更换加密 DNS 端点、开启“TLS ClientHello "
            "分段传输兼容模式”或修改 client-fingerprint 都不会有帮助。可在“诊断”中重启 Tolv "
            "核心，或重新连接当前网络、改用有线网络后重试；仍失败时请导出诊断包反馈；外网保持关闭。"
            "（代码 "
            "node.bind.address-unavailable）");
}

}  // namespace
}  // namespace tolv::network::egress
