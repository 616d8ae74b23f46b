/*
 * Turns technical errors into user messages: Reason searches a cause chain for the first condition
 * it knows, Message puts the sentence together, and Make wraps it in a Failure that keeps the
 * original error. Wrap joins these steps, Display first decides whether a network error already
 * speaks to the user, and New, Text and Coded take their wording from the caller. Code later walks
 * the same chain to find a code.
 */
#include "internal/foundation/usererror/usererror.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"

namespace tolv::usererror {
namespace {

// Removes every trailing "。", "；" and ";".
std::string_view TrimReasonEnd(std::string_view s) {
  static constexpr std::string_view kMarks[] = {"。", "；", ";"};
  // Repeats until a full pass removes nothing, because the marks can be mixed. For "x。；" the first
  // pass takes only "；" and the second takes "。".
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : kMarks) {
      if (s.ends_with(m)) {
        s.remove_suffix(m.size());
        again = true;
      }
    }
  }
  return s;
}

template <class T>
bool Holds(const base::Error& err) {
  return base::As<T>(err) != nullptr;
}

bool IsDeadline(const base::Error& err) {
  // A time-out can arrive as an expired deadline, a network time-out or the errno ETIMEDOUT; all
  // three lead to the same sentence.
  return base::Is(err, base::ErrDeadlineExceeded()) || base::IsNetTimeout(err) ||
         base::IsErrno(err, {ETIMEDOUT});
}

bool IsBrokenConnection(const base::Error& err) {
  return base::IsErrno(err, {ECONNRESET, ECONNABORTED, EPIPE}) || base::Is(err, base::ErrEOF()) ||
         base::Is(err, base::ErrUnexpectedEOF());
}

// True when the node itself (not its causes) is a bare errno error.
bool IsErrnoNode(const base::Error& err) {
  // Dereferences the node without a test, so err must not be empty; Display returns before this
  // for an empty error.
  return err.node()->causes().empty() && base::ErrnoOf(err) != 0;
}

base::Error Make(std::string message, std::string code, const base::Error& cause) {
  return base::Error(std::make_shared<Failure>(std::move(message), std::move(code), cause));
}

}  // namespace

std::vector<base::Error> Failure::causes() const {
  // Without a cause the list is empty rather than holding one empty error.
  if (!cause_) return {};
  return {cause_};
}

std::string Message(std::string_view operation, std::string_view reason, std::string_view advice) {
  std::string out;
  // The 12 covers the fixed parts in UTF-8: nine bytes for "失败：" and three for "。".
  out.reserve(operation.size() + reason.size() + advice.size() + 12);
  out += operation;
  out += "失败：";
  out += TrimReasonEnd(reason);
  out += "。";
  out += advice;
  return out;
}

std::string Reason(const base::Error& err) {
  if (!err) return {};
  // The order of the tests matters, since a chain can satisfy several and the first one wins. A
  // DNS error that is also a time-out is reported as a time-out.
  if (base::Is(err, base::ErrCanceled())) return "操作已取消";
  if (IsDeadline(err)) return "等待响应超时";
  if (Holds<base::DNSError>(err)) return "无法解析服务器域名";
  if (Holds<base::CertificateError>(err)) return "服务器证书验证未通过";
  if (Holds<base::PlainHTTPOverTLSError>(err)) {
    return "服务器在加密连接上返回了明文 HTTP 响应，协议或端口可能不匹配";
  }
  if (Holds<base::TLSRecordHeaderError>(err)) return "服务器没有返回有效的加密连接响应";
  if (base::Is(err, base::ErrPermission())) return "系统拒绝访问所需文件或目录";
  if (base::Is(err, base::ErrNotExist())) return "所需文件或程序不存在";
  if (base::IsErrno(err, {ENOSPC, EDQUOT})) return "磁盘剩余空间不足";
  if (base::IsErrno(err, {EROFS})) return "目标磁盘为只读，无法写入";
  if (base::IsErrno(err, {ECONNREFUSED})) return "目标服务拒绝了连接";
  if (IsBrokenConnection(err)) return "连接在返回完整结果前中断";
  if (base::IsErrno(err, {ENETUNREACH, EHOSTUNREACH})) return "当前网络无法到达目标服务";
  // Comes last, so an exit status is used only when the chain holds no more telling cause.
  if (const auto* exit = base::As<base::ExitStatusError>(err)) {
    // The text needs at most 75 bytes even with an eleven-character number, so it is not cut
    // inside a character.
    char buf[160];
    std::snprintf(buf, sizeof buf, "程序提前结束（退出码 %d），未返回可识别的原因",
                  exit->exit_code());
    return buf;
  }
  return {};
}

base::Error Wrap(std::string_view operation, const base::Error& err, std::string_view advice) {
  if (!err) return {};
  std::string reason = Reason(err);
  // An empty reason would leave "失败：。" in the sentence.
  if (reason.empty()) reason = kUnknownReason;
  return Make(Message(operation, reason, advice), {}, err);
}

base::Error Display(std::string_view operation, const base::Error& err, std::string_view advice) {
  if (!err) return {};
  const base::ErrorNode* node = err.node();
  // Looks at the outermost node only. Such an error is wrapped even if a network error with
  // Chinese text lies beneath it.
  if (dynamic_cast<const base::ExitStatusError*>(node) != nullptr ||
      dynamic_cast<const base::PathError*>(node) != nullptr ||
      dynamic_cast<const base::SysError*>(node) != nullptr || IsErrnoNode(err)) {
    return Wrap(operation, err, advice);
  }
  // Chinese text alone does not qualify; the chain must also hold a network or DNS error. The
  // operation and advice are then unused.
  if ((Holds<base::NetError>(err) || Holds<base::DNSError>(err)) && ContainsHan(err.message())) {
    return err;
  }
  return Wrap(operation, err, advice);
}

base::Error New(std::string_view operation, std::string_view reason, std::string_view advice,
                const base::Error& cause) {
  return Make(Message(operation, reason, advice), {}, cause);
}

base::Error Text(std::string message, const base::Error& cause) {
  return Make(std::move(message), {}, cause);
}

base::Error Coded(std::string_view operation, std::string_view reason, std::string_view advice,
                  std::string_view code, const base::Error& cause) {
  std::string message = Message(operation, reason, advice);
  // The code follows the advice. An empty code adds no suffix, and the result equals that of New.
  if (!code.empty()) {
    message += "（代码 ";
    message += code;
    message += "）";
  }
  return Make(std::move(message), std::string(code), cause);
}

std::string Code(const base::Error& err) {
  base::Error cur = err;
  // Each step moves strictly down the chain, so the loop ends.
  while (cur) {
    const Failure* f = base::As<Failure>(cur);
    if (f == nullptr) return {};
    if (!f->code().empty()) return f->code();
    // Continues below the failure just examined; searching from cur again would find the same one.
    cur = f->cause();
  }
  return {};
}

bool ConnectionReset(const base::Error& err) {
  // Narrower than IsBrokenConnection: EPIPE and the end-of-file errors do not count.
  return base::IsErrno(err, {ECONNRESET, ECONNABORTED});
}

bool IsErrno(const base::Error& err, std::initializer_list<int> codes) {
  return base::IsErrno(err, codes);
}

bool ContainsHan(std::string_view text) {
  struct Range {
    char32_t lo, hi;
  };
  // The Han script as Unicode 15 assigns it.
  static constexpr Range kHan[] = {
      {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
      {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
      {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
      {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
      {0x31350, 0x323AF},
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(text, i, &len);
    i += len;
    // Skips everything below the first range, ASCII included, and keeps a negative value away from
    // the unsigned cast. Chinese punctuation such as "。" (U+3002) gets past this but lies in no
    // range, so punctuation alone is not Han text.
    if (r < 0x2E80) continue;
    for (const Range& range : kHan) {
      if (static_cast<char32_t>(r) >= range.lo && static_cast<char32_t>(r) <= range.hi) return true;
    }
  }
  return false;
}

}  // namespace tolv::usererror
