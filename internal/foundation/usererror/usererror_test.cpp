/*
 * Pins the exact Chinese sentences that usererror builds from a base::Error, and checks that each
 * built error stays linked to its cause. Reason is tested first, as a table from error to phrase;
 * Wrap and Display then set such a phrase into a whole message, while Text, New and Coded take
 * their wording from the caller. The results are read back through Code, base::As<Failure>,
 * base::Is and base::Unwrap, so text, code and cause are checked apart from each other. Messages
 * are compared as whole strings, so rewording a phrase means changing it here too. The tests share
 * no state and need no order.
 */
#include "internal/foundation/usererror/usererror.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/net_error.h"

namespace tolv::usererror {
namespace {

using base::Error;

// An exit status without a process: the code is handed in, so the Reason table can also use -1.
// Its English text never shows in the expected reasons, which carry only the number.
class FakeExit : public base::ExitStatusError {
 public:
  explicit FakeExit(int code) : code_(code) {}
  std::string message() const override { return "exit status " + std::to_string(code_); }
  int exit_code() const override { return code_; }

 private:
  int code_;
};

Error ExitErr(int code) { return Error(std::make_shared<FakeExit>(code)); }

// Takes the error from a context that was really cancelled, not from base::ErrCanceled(), so the
// tests cover what a caller would hold. cancel() has to run before err() is read.
Error CanceledContextErr() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return ctx.err();
}

// Rows built with base::Wrap show that the cause is found below added context, and that the added
// text ("wait", "dial") stays out of the reason. An error no rule knows, such as EINVAL, gives an
// empty string.
TEST(Reason, Table) {
  using K = base::CertificateError::Kind;
  struct Case {
    const char* name;
    Error err;
    std::string reason;
  };
  const Case cases[] = {
      {"none", Error(), ""},
      {"cancelled", base::Wrap(CanceledContextErr(), "wait"), "操作已取消"},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "call"), "等待响应超时"},
      {"network time-out", base::NetErr("read", "h:1", Error::New("i/o timeout"), true),
       "等待响应超时"},
      {"etimedout", base::SysErr("connect", ETIMEDOUT), "等待响应超时"},
      {"dns time-out comes first", base::DNSErr("h", "i/o timeout", true), "等待响应超时"},
      {"dns", base::Wrap(base::DNSErr("h", "no such host", false, true), "dial"),
       "无法解析服务器域名"},
      {"unknown authority", base::CertErr(K::kUnknownAuthority), "服务器证书验证未通过"},
      {"host mismatch", base::CertErr(K::kHostnameMismatch), "服务器证书验证未通过"},
      {"invalid certificate", base::CertErr(K::kInvalid), "服务器证书验证未通过"},
      {"plain http", base::PlainHTTPOverTLSErr(),
       "服务器在加密连接上返回了明文 HTTP 响应，协议或端口可能不匹配"},
      {"tls record", base::TLSRecordHeaderErr("HTTP/1"), "服务器没有返回有效的加密连接响应"},
      {"eacces", base::PathErr("open", "/x", EACCES), "系统拒绝访问所需文件或目录"},
      {"eperm", base::SysErr("kill", EPERM), "系统拒绝访问所需文件或目录"},
      {"enoent", base::PathErr("open", "/x", ENOENT), "所需文件或程序不存在"},
      {"not exist sentinel", base::Wrap(base::ErrNotExist(), "exec: \"x\""),
       "所需文件或程序不存在"},
      {"enospc", base::PathErr("write", "/x", ENOSPC), "磁盘剩余空间不足"},
      {"edquot", base::Errno(EDQUOT), "磁盘剩余空间不足"},
      {"erofs", base::PathErr("open", "/x", EROFS), "目标磁盘为只读，无法写入"},
      {"refused", base::NetErr("dial tcp", "h:1", base::SysErr("connect", ECONNREFUSED)),
       "目标服务拒绝了连接"},
      {"reset", base::SysErr("read", ECONNRESET), "连接在返回完整结果前中断"},
      {"aborted", base::Errno(ECONNABORTED), "连接在返回完整结果前中断"},
      {"pipe", base::SysErr("write", EPIPE), "连接在返回完整结果前中断"},
      {"eof", base::Wrap(base::ErrEOF(), "read reply"), "连接在返回完整结果前中断"},
      {"unexpected eof", base::ErrUnexpectedEOF(), "连接在返回完整结果前中断"},
      {"net unreachable", base::SysErr("connect", ENETUNREACH), "当前网络无法到达目标服务"},
      {"host unreachable", base::Errno(EHOSTUNREACH), "当前网络无法到达目标服务"},
      {"exit 3", base::Wrap(ExitErr(3), "run"), "程序提前结束（退出码 3），未返回可识别的原因"},
      {"signalled", ExitErr(-1), "程序提前结束（退出码 -1），未返回可识别的原因"},
      {"unknown", Error::New("something odd"), ""},
      {"unknown errno", base::Errno(EINVAL), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(c.err), c.reason) << c.name;
}

// Each join lists the losing error first, so a search that simply took the first joined error
// would fail here. With ENOENT before EACCES, for example, it would report a missing file.
TEST(Reason, FirstRuleInOrderWins) {
  // Both a permission failure and a missing file: permission comes first.
  Error both = base::Join({base::Errno(ENOENT), base::Errno(EACCES)});
  EXPECT_EQ(Reason(both), "系统拒绝访问所需文件或目录");
  // A cancelled operation that also ended with an EOF reads as cancelled.
  EXPECT_EQ(Reason(base::Join({base::ErrEOF(), base::ErrCanceled()})), "操作已取消");
  // A refused connection inside a process exit: the errno rule comes first.
  EXPECT_EQ(Reason(base::WithCause("x", base::Join({ExitErr(1), base::Errno(ECONNREFUSED)}))),
            "目标服务拒绝了连接");
}

// Text adds nothing to the given sentence: no operation, no closing mark, no wording from the
// cause. The cause can still be found with base::Is.
TEST(Text, WholeMessageNoCode) {
  const base::Error cause = base::Error::New("exit status 1");
  base::Error err = Text("虚拟磁盘已扩大，但客机自动扩展分区失败：x", cause);
  EXPECT_EQ(err.message(), "虚拟磁盘已扩大，但客机自动扩展分区失败：x");
  EXPECT_NE(base::As<Failure>(err), nullptr);
  EXPECT_EQ(Code(err), "");
  EXPECT_TRUE(base::Is(err, cause));
}

TEST(Wrap, MessageShape) {
  Error e = Wrap("启动环境", CanceledContextErr(), "请重试。");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "启动环境失败：操作已取消。请重试。");
  EXPECT_TRUE(base::Is(e, base::ErrCanceled()));
  // An assertion, not an expectation, because the next lines dereference this pointer.
  ASSERT_NE(base::As<Failure>(e), nullptr);
  EXPECT_EQ(base::As<Failure>(e)->code(), "");
  EXPECT_EQ(base::Unwrap(e), base::As<Failure>(e)->cause());

  // No error in gives no error out, so wrapping a success does not turn it into a failure.
  EXPECT_FALSE(Wrap("启动环境", Error(), "请重试。"));
  // Reason has no phrase for this error, so Wrap puts in a general sentence. The empty advice
  // leaves the message ending at the full stop.
  EXPECT_EQ(Wrap("读取配置", Error::New("odd"), "").message(),
            "读取配置失败：未能取得可识别的错误原因。");
  EXPECT_EQ(Wrap("运行", ExitErr(3), "").message(),
            "运行失败：程序提前结束（退出码 3），未返回可识别的原因。");
}

// The whole run of closing marks is cut and one "。" put back: "网络中断。；;。" loses four marks and
// gains one. A mark inside the text stays, and an empty reason is left empty, without the general
// sentence Wrap would use.
TEST(New, TrailingMarksAreRemoved) {
  struct Case {
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {"网络中断", "连接失败：网络中断。请重试。"},
      {"网络中断。", "连接失败：网络中断。请重试。"},
      {"网络中断；", "连接失败：网络中断。请重试。"},
      {"网络中断;", "连接失败：网络中断。请重试。"},
      {"网络中断。；;。", "连接失败：网络中断。请重试。"},
      {"网络。中断", "连接失败：网络。中断。请重试。"},
      {"", "连接失败：。请重试。"},
  };
  Error cause = Error::New("cause");
  for (const Case& c : cases) {
    Error e = New("连接", c.reason, "请重试。", cause);
    EXPECT_EQ(e.message(), c.message) << c.reason;
    EXPECT_EQ(base::Unwrap(e), cause);
  }
  // Unlike Wrap, New makes an error even without a cause; there is then nothing to unwrap.
  Error no_cause = New("连接", "x", "", Error());
  EXPECT_TRUE(no_cause);
  EXPECT_FALSE(base::Unwrap(no_cause));
}

// The code comes last, after the advice, in full-width brackets; Code returns it without them. The
// reason's own "。" is not doubled.
TEST(Coded, CodeInMessageAndField) {
  Error cause = base::Errno(ECONNRESET);
  Error e =
      Coded("连接环境控制通道", "通道已断开。", "请重试。", "environment.control.attach", cause);
  EXPECT_EQ(e.message(),
            "连接环境控制通道失败：通道已断开。请重试。（代码 environment.control.attach）");
  EXPECT_EQ(Code(e), "environment.control.attach");
  EXPECT_TRUE(base::Is(e, cause));
}

// The search runs from the outside in and stops at the first code: "outer.code" hides
// "node.dial.refused", but a Failure without a code is passed over.
TEST(Code, FollowsTheChain) {
  Error inner = Coded("a", "b", "", "node.dial.refused", Error::New("x"));
  struct Case {
    const char* name;
    Error err;
    std::string code;
  };
  const Case cases[] = {
      {"none", Error(), ""},
      {"plain", Error::New("x"), ""},
      {"uncoded", New("a", "b", "", Error::New("x")), ""},
      {"coded", inner, "node.dial.refused"},
      {"wrapped coded", base::Wrap(inner, "outer"), "node.dial.refused"},
      {"uncoded over coded", New("c", "d", "", inner), "node.dial.refused"},
      {"wrap over coded", Wrap("c", base::Wrap(inner, "x"), ""), "node.dial.refused"},
      {"outer code first", Coded("c", "d", "", "outer.code", inner), "outer.code"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.err), c.code) << c.name;
}

// The path row holds Han characters and is wrapped all the same, so Chinese text alone does not
// keep an error as it is.
TEST(Display, SystemFailuresAreWrapped) {
  struct Case {
    const char* name;
    Error err;
  };
  const Case cases[] = {
      {"exit", ExitErr(2)},
      {"path", base::PathErr("open", "/数据", ENOENT)},
      {"errno", base::Errno(ENOSPC)},
      {"syscall", base::SysErr("read", EIO)},
      {"plain English", Error::New("broken")},
      {"English network failure", base::NetErr("dial tcp", "h:1", Error::New("refused"))},
  };
  for (const Case& c : cases) {
    Error d = Display("保存文件", c.err, "请重试。");
    ASSERT_TRUE(d) << c.name;
    EXPECT_NE(base::As<Failure>(d), nullptr) << c.name;
    EXPECT_TRUE(d.message().starts_with("保存文件失败：")) << c.name;
    // The original error sits directly under the new one, with no layer between.
    EXPECT_EQ(base::Unwrap(d), c.err) << c.name;
  }
  EXPECT_FALSE(Display("保存文件", Error(), "请重试。"));
}

// An error is kept only when it has both a network failure in its chain and Chinese text. It then
// comes back as it was, outer context included and the advice left out.
TEST(Display, ChineseNetworkFailureIsKept) {
  Error remote = base::NetErr("", "", Error::New("远程服务拒绝：环境未启动"));
  EXPECT_EQ(Display("打开浏览器", remote, "请重试。"), remote);
  Error dns = base::Wrap(base::DNSErr("h", "找不到主机"), "连接");
  EXPECT_EQ(Display("打开浏览器", dns, ""), dns);
  // The same failure with an English text is wrapped.
  Error english = base::NetErr("", "", Error::New("remote refused: environment not started"));
  EXPECT_EQ(Display("打开浏览器", english, "请重试。").message(),
            "打开浏览器失败：未能取得可识别的错误原因。请重试。");
  // Chinese text without a network failure is wrapped too.
  EXPECT_NE(Display("打开浏览器", Error::New("中文"), ""), Error::New("中文"));
  EXPECT_EQ(Display("打开浏览器", Error::New("中文"), "").message(),
            "打开浏览器失败：未能取得可识别的错误原因。");
}

// Narrower than the matching phrase in Reason: EPIPE and EOF read the same to the user there, but
// do not count as a reset here.
TEST(ConnectionReset, ResetAndAbortOnly) {
  EXPECT_TRUE(ConnectionReset(base::Wrap(base::SysErr("read", ECONNRESET), "x")));
  EXPECT_TRUE(ConnectionReset(base::NetErr("read", "h", base::Errno(ECONNABORTED))));
  EXPECT_FALSE(ConnectionReset(base::Errno(EPIPE)));
  EXPECT_FALSE(ConnectionReset(base::ErrEOF()));
  EXPECT_FALSE(ConnectionReset(Error()));
}

// The list holds alternatives, so EROFS matches although ENOSPC stands before it. The errno is
// found below both the path error and the wrapping.
TEST(IsErrno, AnyOfTheList) {
  Error e = base::Wrap(base::PathErr("open", "/x", EROFS), "save");
  EXPECT_TRUE(usererror::IsErrno(e, {ENOSPC, EROFS}));
  EXPECT_FALSE(usererror::IsErrno(e, {ENOSPC}));
  EXPECT_FALSE(usererror::IsErrno(Error(), {EROFS}));
}

TEST(ContainsHan, Characters) {
  EXPECT_TRUE(ContainsHan("error: 环境"));
  EXPECT_TRUE(ContainsHan("\xF0\xA0\x80\x80"));  // U+20000, outside the basic plane
  EXPECT_FALSE(ContainsHan("plain ASCII"));
  EXPECT_FALSE(ContainsHan("：。，（）"));         // CJK punctuation is not Han
  EXPECT_FALSE(ContainsHan("カタカナ ひらがな"));  // Japanese kana
  // The first two bytes of a three-byte character, as in text cut at a byte limit; a lead byte in
  // the Han range is not enough.
  EXPECT_FALSE(ContainsHan("\xE4\xB8"));           // a cut sequence
}

}  // namespace
}  // namespace tolv::usererror
