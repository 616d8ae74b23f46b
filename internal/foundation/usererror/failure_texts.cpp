/*
 * Turns the raw output of failed commands, and the HTTP status or body of failed service calls,
 * into errors with a reason and advice for the user. ExecutionFailure tries specific recognisers
 * first, then a table of known phrases, then the command's own message, and ends with general
 * advice. PackageInstallFailure does the same for APT with its own table, but only when the output
 * carries APT marker lines. FailureOutput keeps a bounded tail of the output under a mutex.
 */
#include "internal/foundation/usererror/failure_texts.h"

#include <re2/re2.h>

#include <cstdio>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::usererror {
namespace {

// One row of either phrase table: finding any single marker selects its reason and advice. The
// members are views that own nothing, so rows must be built from string literals or other text
// that outlives the table.
struct MarkerRow {
  std::vector<std::string_view> markers;
  std::string_view reason;
  std::string_view advice;
};

// Known markers in the output of environment commands and guest scripts,
// tried in this order; the first marker found decides.
const std::vector<MarkerRow>& MarkerTable() {
  // Built once, on the first call, and shared afterwards. Row order matters when output holds
  // several phrases: "curl: (7)" together with "connection timed out" gives row 9, not row 14.
  // Markers match as substrings, so the closing bracket in "curl: (6)" is needed to keep it from
  // matching "curl: (60)". The QEMU markers appear with a plain quote and with a backslash before
  // it, to match messages that were quoted once more.
  static const std::vector<MarkerRow> rows = {
      {{"Windows 虚拟化尚未就绪：本次启动的 hypervisorlaunchtype 为 Off，Windows "
        "虚拟机监控程序没有运行"},
       "Windows 虚拟机监控程序没有随系统启动（hypervisorlaunchtype 为 Off）",
       "请由管理员在终端运行 bcdedit /set hypervisorlaunchtype "
       "auto，重启电脑后再继续。修改后在重启前仍不会生效；Tolv 不会修改启动设置。"},  // 1
      {{"Windows 虚拟化尚未就绪：Windows 虚拟机监控程序没有运行，未能检查本次启动的 "
        "hypervisorlaunchtype"},
       "Windows 虚拟机监控程序没有运行，未能确认本次启动的 hypervisorlaunchtype",
       "请在管理员终端运行只读命令 bcdedit /enum 查看当前启动项的 hypervisorlaunchtype；为 Off "
       "时改为 Auto 并重启电脑。同时确认固件已开启 CPU 虚拟化、已启用 Windows Hypervisor "
       "Platform。"},  // 2
      {{"请启用 Windows Hypervisor Platform（Windows 虚拟机监控程序平台）并重启后再启动环境",
        "Windows 虚拟化尚未就绪：请在固件中启用 CPU 虚拟化，启用 Windows Hypervisor Platform "
        "并重启"},
       "Windows 虚拟化尚未就绪",
       "请在“启用或关闭 Windows 功能”中启用 Windows Hypervisor Platform（Windows "
       "虚拟机监控程序平台），确认固件已开启 CPU 虚拟化，重启电脑后再继续。"},  // 3
      {{"is still running, or vuvu cannot say"},
       "无法确认环境已停止：环境进程状态异常（例如虚拟机管理进程已退出而虚拟机仍在运行）",
       "Tolv 已保留环境。请重试停止；仍失败时在设置中导出诊断包，不要删除环境目录。"},  // 4
      {{"qemu-img\": executable file not found", "qemu-img\\\": executable file not found",
        "qemu-system-x86_64\": executable file not found",
        "qemu-system-x86_64\\\": executable file not found", "vuvu needs 'qemu-"},
       "找不到运行虚拟机所需的 QEMU 组件（如 qemu-img）",
       "请安装 QEMU（Debian 上为 sudo apt-get install qemu-system-x86 qemu-utils），确认 "
       "qemu-system-x86_64 与 qemu-img 在 PATH 中，然后重试。"},  // 5
      {{"base vm not found"},
       "基础模板缺失，无法创建或重置环境",
       "请先完成环境安装；已有环境的磁盘应保留，不要删除或重置个人数据。"},  // 6
      {{"base vm setup did not complete"},
       "基础模板尚未安装完成",
       "请继续环境安装后重试；已有环境的磁盘应保留，不要删除或重置个人数据。"},  // 7
      {{"desktop file service state=failed"},
       "Claude Desktop 的文件服务已经退出",
       "请从 Tolv 重新打开 Claude "
       "Desktop；若应用反复退出，请在设置中查看资源用量并导出诊断包。"},  // 8
      {{"curl: (7)", "connection refused"},
       "目标服务没有接受连接",
       "请确认环境及所选代理已启动；文件传递时请重新打开接收文件的应用，再重试。"},  // 9
      {{"no space left on device", "not enough space on the disk"},
       "磁盘空间不足，无法继续写入",
       "请释放环境所在磁盘的空间后继续；不要删除 Tolv 的个人数据目录。"},  // 10
      {{"dpkg was interrupted"},
       "上次中断的软件安装未能自动补完，环境的软件包管理器仍停在未完成状态",
       "请重试一次；仍失败时在设置中导出诊断包。不要手动删除 dpkg 的状态或锁文件。"},  // 11
      {{"could not get lock", "unable to acquire the dpkg", "another process using it"},
       "环境中已有另一个软件安装或更新进程",
       "请等待当前安装结束后再继续；不要手动删除安装锁文件。"},  // 12
      {{"temporary failure resolving", "could not resolve host", "curl: (6)",
        "something wicked happened resolving", "no address associated with hostname"},
       "下载服务器的域名解析失败",
       "请在网络与代理设置中检查所选节点和 DNS，再继续安装。"},  // 13
      {{"curl: (28)", "connection timed out", "operation timed out"},
       "下载或环境连接等待超时",
       "请检查所选代理是否可用，再继续；已保存的下载会尝试续传。"},  // 14
      {{"curl: (60)", "certificate verify failed", "certificate verification failed"},
       "下载服务器的证书验证未通过",
       "请检查电脑时间和所选代理；仍失败时导出诊断包，不要关闭证书验证。"},  // 15
      {{"curl: (35)", "unexpected eof while reading", "ssl_error_syscall"},
       "与下载服务器的 TLS 加密握手未能完成，连接被中途断开",
       "这通常发生在所选代理或出口与该服务器之间。请在网络与代理设置中换一个节点后重试；仍失败时，"
       "可在“设置 → 网络与代理”中开启“安装与工具下载兼容模式（限制 curl 最高使用 TLS "
       "1.2）”再试。不要关闭证书验证。"},  // 16
      {{"407 proxy authentication", "proxy authentication required"},
       "代理服务器拒绝了当前登录凭据",
       "请在网络与代理设置中更新代理账号或订阅，再应用节点。"},  // 17
      {{"permission denied", "access is denied"},
       "系统拒绝访问安装所需的文件或程序",
       "请检查应用及环境目录的权限；若安全软件拦截了 Tolv，请先核实其拦截记录。"},  // 18
      {{"which vuvu cannot mount"},
       "目录路径含有空格，Vuvu 无法把它共享进环境",
       "操作详情中列出了这个目录；把它移到不含空格的路径后重试。若是 Tolv "
       "配置目录旁的内部传输目录，步骤见故障排查文档“用户目录含空格时环境无法启动”。"},  // 19
      {{"is also your own vuvu's home", "set burrowkit_vuvu_home to a folder for burrowkit alone"},
       "宿主机环境变量 VUVU_HOME 与 Tolv 的虚拟机目录重合",
       "请取消设置 VUVU_HOME 或将其改为其他目录，完全退出并重新打开 Tolv "
       "后重试；若正在安装应用更新，请完全退出 Tolv "
       "后直接运行官方安装包原地升级，原有数据和虚拟机磁盘会保留。"},  // 20
      {{"tried to start delayed item"},
       "环境的软件包下载程序反复重试，未能完成安装",
       "请使用包含 APT 修复的 Tolv 构建后继续安装；仍失败时导出诊断包。"},  // 21
  };
  return rows;
}

// The refusal must equal the whole trimmed response body; a body with extra words does not match.
// The second text replaces it in the message.
struct Refusal {
  std::string_view refusal;
  std::string_view shown;
};

// The plain-text refusals of the file services and what the user is told.
constexpr Refusal kRefusals[] = {
    {"上传窗口已关闭，请重新选择文件", "上传窗口已关闭。请重新点击应用内的上传按钮，再选择文件。"},
    {"原文件窗口已关闭", "原文件窗口已关闭。请在接收文件的应用中重新打开文件窗口。"},
    {"请先完成已打开的文件窗口", "另一个文件窗口尚未处理。请先完成或关闭该窗口，再重新选择文件。"},
    {"每个文件不能超过 2 GB", "单个文件超过 2 GB 上限。请缩小文件后重新上传。"},
    {"项目文件夹尚未连接，请重新打开项目",
     "项目文件夹尚未连接。请先在 Tolv 中重新打开该项目，再选择目录。"},
    {"目标没有接收文件，请点击支持附件的输入框后重试",
     "目标没有接收文件。请先点击应用内支持附件的输入框，再重新选择文件。"},
    {"上传已取消", "上传已被取消。需要继续时，请重新选择文件。"},
    {"当前窗口没有请求文件夹",
     "当前窗口需要选择文件，不能接收文件夹。请按应用的窗口提示重新选择。"},
    {"文件夹正在交给应用", "文件夹仍在传给应用。请等待当前操作结束后再选择。"},
    {"文件位置无法读取", "接收文件的应用无法读取该位置。请确认项目目录已连接，并重新选择。"},
    {"下载服务不可用", "环境内的下载服务尚未就绪。请重新打开应用；旧环境请先更新环境组件。"},
    {"文件请求过大", "这次文件请求超过服务允许的大小。请减少一次传递的文件数量。"},
    {"请选择项目文件夹",
     "当前操作需要一个已连接的项目文件夹。请先在 Tolv 中打开项目，再重新选择目录。"},
};

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the bytes of A to Z change, whatever the locale. Bytes of multi-byte UTF-8 characters
    // lie above that range, so Chinese text passes through intact and the length stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  // An empty part is found in every string, so an empty marker in a table would claim all output.
  return s.find(part) != std::string_view::npos;
}

// Takes the output in both forms, because some phrases are sought in lower case and one in its
// original case.
bool SocketPathTooLong(std::string_view output, std::string_view lower) {
  // Compiled once on first use. The character class has no capitals, so the pattern must run on
  // the lower-cased text; it accepts, for example, instance name "my-vm" too long, with or without
  // the quotes.
  static const RE2 kInstanceName(R"re(\binstance name [`'"]?[a-z0-9_.-]+[`'"]? too long\b)re");
  // The Chinese phrase begins with a capital letter and could never be found in the lower-cased
  // text, so it is sought in the original.
  return Contains(lower, "unix_path_max") || Contains(lower, "vm name too long") ||
         Contains(output, "Vuvu 虚拟机套接字路径过长") ||
         RE2::PartialMatch(re2::StringPiece(lower.data(), lower.size()), kInstanceName);
}

// The command's own reason for the user: the rest of the last line that
// begins with "Error: " and says it in Chinese; empty when there is none.
std::string CommandReason(std::string_view output) {
  constexpr std::string_view kPrefix = "Error: ";
  std::string reason;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = base::TrimSpace(output.substr(start, end - start));
    if (line.starts_with(kPrefix)) {
      std::string_view rest = base::TrimSpace(line.substr(kPrefix.size()));
      // Each later match overwrites the earlier one, but a later line without Chinese text leaves
      // it in place.
      if (ContainsHan(rest)) reason = std::string(rest);
    }
    // Steps over the newline. For the last line this goes past the size and ends the loop.
    start = end + 1;
  }
  return reason;
}

// The names are those the report pattern in ImageDownloadFailure lets through, so from there only
// "other" reaches the last return. A mirror added to the pattern needs a label here too.
std::string_view MirrorLabel(std::string_view mirror) {
  if (mirror == "official") return "Debian 官方源";
  if (mirror == "nju") return "南京大学镜像";
  if (mirror == "ustc") return "中国科学技术大学镜像";
  return "其他下载地址";
}

}  // namespace

// Works in two passes: first find the report line, then split its entries into mirror labels and a
// flag for kept partial data. Without a report, the result has found unset, and ExecutionFailure
// goes on to its other checks.
ImageDownloadReport ImageDownloadFailure(std::string_view output) {
  // The single capture holds all entries, each with its leading space. As the pattern fixes the
  // shape of every entry, the splitting below needs no checks of its own. The trailing \s* lets a
  // line that ends in a carriage return match.
  static const RE2 kReport(
      R"re(^TOLV_IMAGE_DOWNLOAD_FAILED((?: (?:official|nju|ustc|other):(?:http-[1-5][0-9][0-9]|eof|timeout|tls|dns|refused|proxy|proxy-config|checksum|other):(?:kept|none))+)\s*$)re");
  // The last report in the output is the one that ended the command.
  std::string entries;
  bool found = false;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    std::string got;
    // A full match is required, so a report quoted in the middle of a log line is not taken for
    // one.
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kReport, &got)) {
      entries = std::move(got);
      found = true;
    }
    start = end + 1;
  }
  ImageDownloadReport report;
  if (!found) return report;
  report.found = true;

  std::string labels;
  bool kept = false;
  size_t pos = 0;
  while (pos < entries.size()) {
    // Each entry is " <mirror>:<cause>:<kept|none>".
    size_t next = entries.find(' ', pos + 1);
    if (next == std::string::npos) next = entries.size();
    std::string_view entry = std::string_view(entries).substr(pos + 1, next - pos - 1);
    std::string_view mirror = entry.substr(0, entry.find(':'));
    std::string_view label = MirrorLabel(mirror);
    // A mirror tried twice is named once. The substring test is enough because no label contains
    // another; a new label must keep that true.
    if (!Contains(labels, label)) {
      if (!labels.empty()) labels += "、";
      labels += label;
    }
    // One entry with kept data is enough to promise that a retry continues the download.
    if (entry.ends_with(":kept")) kept = true;
    pos = next;
  }
  report.reason = "未能从" + labels + "下载系统镜像";
  report.advice =
      kept ? "请在网络与代理设置中检查所选节点后重试；已下载的部分会保留，重试时继续下载。"
           : "请在网络与代理设置中检查所选节点后重试。";
  return report;
}

// The checks run from the most specific to the most general and the first hit returns, so moving
// one changes which message wins. The cause is passed on in every branch, whichever text is
// chosen.
base::Error ExecutionFailure(std::string_view operation, const base::Error& cause,
                             std::string_view output) {
  const std::string lower = AsciiLower(output);
  // Comes before the phrase table, so a path-length problem wins even if the same output also
  // holds a common phrase such as "permission denied".
  if (SocketPathTooLong(output, lower)) {
    return usererror::New(
        operation, "Vuvu 虚拟机套接字路径过长",
        "请将 Tolv "
        "配置放在路径更短的本地目录后重试。若手动链接了环境存储，请使用路径更短的本地存储目录。",
        cause);
  }
  if (ImageDownloadReport image = ImageDownloadFailure(output); image.found) {
    return usererror::New(operation, image.reason, image.advice, cause);
  }
  // This check and the next one search the original output, so they depend on the exact case of
  // the phrase.
  if (Contains(output, "could not verify directory access in VM")) {
    return usererror::New(operation, "多次检查后仍无法确认环境内的目录访问状态",
                          "请稍后重试。若仍失败，请打开操作详情查看连接错误。", cause);
  }
  if (Contains(output, "hostagent startup is pending")) {
    return usererror::New(operation, "虚拟机管理进程尚未就绪，启动状态待确认",
                          "请稍候，再次启动时 Tolv 会检查已有进程。若持续无响应，请查看操作详情。",
                          cause);
  }
  for (const MarkerRow& row : MarkerTable()) {
    for (std::string_view marker : row.markers) {
      // Markers are matched in lower case whatever case they are written in.
      if (Contains(lower, AsciiLower(marker))) {
        return usererror::New(operation, row.reason, row.advice, cause);
      }
    }
  }
  // Reached only when no known marker matched; the table's advice therefore takes precedence over
  // the command's own wording, which has just the general advice to go with it.
  if (std::string reason = CommandReason(output); !reason.empty()) {
    // A line that is a whole user message already ("…失败：…") is shown
    // as it is, not wrapped a second time.
    if (reason.find("失败：") != std::string::npos) return usererror::Text(reason, cause);
    return usererror::New(operation, reason, kExecutionFailureAdvice, cause);
  }
  // Nothing was recognised, so the message rests on the cause and the general advice.
  return usererror::Wrap(operation, cause, kExecutionFailureAdvice);
}

base::Error ServiceHTTPFailure(std::string_view operation, int status) {
  std::string_view reason;
  std::string_view advice;
  // Declared outside the switch because reason is only a view: in the default case it points into
  // this string, which must live until the call to New at the end.
  std::string formatted;
  switch (status) {
    case 401:
    case 403:
      reason = "服务拒绝了这次连接的授权";
      advice = "请重新连接当前环境；若仍出现，更新环境组件后再试。";
      break;
    case 404:
    case 410:
      reason = "目标窗口、文件或服务接口已不存在";
      advice = "请重新打开目标窗口或重新选择文件；已有环境较旧时，先更新环境组件。";
      break;
    case 409:
      reason = "目标状态已变化，或另一个操作尚未结束";
      advice = "请确认当前页面与目标文件，再重新发起这次操作。";
      break;
    case 413:
      reason = "文件或请求内容超过服务允许的大小";
      advice = "请缩小文件或分批处理，再重新发起这次操作。";
      break;
    case 429:
      reason = "服务暂时限制了请求次数";
      advice = "请等待片刻后重试，避免连续点击。";
      break;
    case 502:
    case 503:
      reason = "环境内的服务尚未就绪或已停止响应";
      advice = "请先确认环境已启动；等待后仍无法连接时，查看环境设置中的组件状态。";
      break;
    case 504:
      reason = "等待环境内服务响应超时";
      advice = "请检查环境负载并稍后再试；持续超时则导出诊断包。";
      break;
    default: {
      // The text takes at most about 70 bytes even with the longest 32-bit number, so the buffer
      // leaves room to spare.
      char buf[128];
      std::snprintf(buf, sizeof buf, "服务返回 HTTP %d，尚未取得可识别的具体原因", status);
      // buf ends with this block, so its text is copied out before reason refers to it.
      formatted = buf;
      reason = formatted;
      advice = "在设置中导出诊断包，并附上出错时正在执行的操作。";
      break;
    }
  }
  // A status code brings no underlying error, so an empty one is passed as the cause.
  return usererror::New(operation, reason, advice, base::Error());
}

// A known body decides the message whatever the status is; the status is used only when the body
// matches none of the refusals.
base::Error FileServiceFailure(int status, std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  for (const Refusal& r : kRefusals) {
    if (text == r.refusal) return base::Error::New("传递文件失败：" + std::string(r.shown));
  }
  return ServiceHTTPFailure("传递文件", status);
}

// Keeps the newest bytes and drops the oldest. With a limit of 10, a tail of 8 bytes and 5 new
// ones make 13, so the first 3 are erased. The cut counts bytes, so the kept text can begin in the
// middle of a line.
size_t FailureOutput::Write(std::string_view data) {
  // Taken before the data is shortened, so that the caller is told its whole chunk was accepted
  // even when part of it is discarded.
  const size_t n = data.size();
  // Done ahead of the append, so one huge chunk cannot make the tail grow beyond twice the limit,
  // even for a moment.
  if (data.size() > kLimit) data.remove_prefix(data.size() - kLimit);
  std::lock_guard lock(mu_);
  tail_.append(data);
  if (tail_.size() > kLimit) tail_.erase(0, tail_.size() - kLimit);
  return n;
}

std::string FailureOutput::String() const {
  // The copy is made under the lock, so it never shows a half-finished Write.
  std::lock_guard lock(mu_);
  return tail_;
}

namespace {

// The APT phrases, tried in this order on the lower-cased output.
const std::vector<MarkerRow>& PackageTable() {
  // Markers here are searched as written, without the lower-casing that ExecutionFailure applies,
  // so they must be in lower case. The fetch failures stand last because they are the vaguest:
  // output with both "Failed to fetch" and "Connection timed out" gets the timeout advice.
  static const std::vector<MarkerRow> rows = {
      {{"dpkg was interrupted"},
       "上次中断的软件安装未能自动补完，环境的软件包管理器仍停在未完成状态",
       "请重试一次；仍失败时在设置中导出诊断包。不要手动删除 dpkg 的状态或锁文件。"},
      {{"no space left on device", "you don't have enough free space"},
       "磁盘空间不足，软件包无法下载或解包",
       "请释放环境所在磁盘的空间后继续；已下载的软件包会保留。"},
      {{"407 proxy authentication", "proxy authentication required"},
       "代理服务器拒绝了当前登录凭据",
       "请在网络与代理设置中更新代理账号或订阅，再应用节点。"},
      {{"temporary failure resolving", "could not resolve"},
       "软件源服务器的域名解析失败",
       "请在网络与代理设置中检查所选节点和 DNS，再继续安装。"},
      {{"connection timed out", "operation timed out", "timed out"},
       "下载软件包等待超时",
       "请检查所选代理是否可用，再继续；已下载的软件包会保留。"},
      {{"connection refused"},
       "软件源服务器没有接受连接",
       "请确认所选代理已启动，或在设置中换一个软件源后重试。"},
      {{"unable to locate package", "has no installation candidate", "no packages found"},
       "软件源中找不到所需的软件包",
       "请在设置中换一个 Debian 软件源后重试；仍失败时导出诊断包。"},
      {{"failed to fetch", "unable to fetch some archives", "some index files failed to download"},
       "部分软件包未能从软件源下载",
       "请检查网络与代理后继续安装；已下载的软件包会保留，重试时只补下缺少的部分。"},
  };
  return rows;
}

}  // namespace

// Reads the output twice: line by line for the APT_FAILED and APT_PARTIAL markers, then as a whole
// for a known phrase. An empty error means that no marker line was found, not that the
// installation succeeded.
base::Error PackageInstallFailure(std::string_view operation, const base::Error& cause,
                                  std::string_view output) {
  std::string exit_code;
  bool marker = false;
  // -1 stands for no usable byte count; a later valid line replaces an earlier one.
  int64_t partial = -1;
  size_t pos = 0;
  // Including the end position lets empty output or an empty last line pass through once,
  // harmlessly; pos then moves past the size.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = base::TrimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.starts_with("APT_FAILED ")) {
      marker = true;
      size_t at = line.find("exit=");
      if (at != std::string_view::npos) {
        // Skips the five characters of "exit=" and reads up to the next space or the end of the
        // line, so "exit=100 x" gives "100". The code stays text, as it is only shown.
        std::string_view rest = line.substr(at + 5);
        exit_code = std::string(rest.substr(0, rest.find(' ')));
      }
    } else if (line.starts_with("APT_PARTIAL bytes=")) {
      marker = true;
      // 18 is the length of "APT_PARTIAL bytes="; the two must change together.
      std::string_view n = line.substr(18);
      int64_t v = 0;
      bool ok = !n.empty() && n.size() < 19;
      for (char c : n) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (ok) partial = v;
    }
  }
  if (!marker) return {};
  const std::string lower = base::AsciiLower(output);
  for (const MarkerRow& row : PackageTable()) {
    for (std::string_view m : row.markers) {
      if (lower.find(m) == std::string::npos) continue;
      std::string reason(row.reason);
      // Neither a missing count nor zero bytes adds the note about downloaded data.
      if (partial > 0) {
        char buf[96];
        // 1048576 bytes make one MiB, so 5242880 is shown as 5.0 MiB.
        std::snprintf(buf, sizeof buf, "（已下载 %.1f MiB）", static_cast<double>(partial) / 1048576.0);
        reason += buf;
      }
      return New(operation, reason, row.advice, cause);
    }
  }
  // An APT_PARTIAL line alone, or an APT_FAILED line without "exit=", leaves no code, and the
  // message then says that it is unknown.
  std::string code = exit_code.empty() ? std::string("未知") : exit_code;
  return New(operation, "APT 命令以退出码 " + code + " 结束，输出中没有可识别的原因",
             "请查看下方输出末尾；仍无法判断时，导出诊断包并附上这些信息。", cause);
}

}  // namespace tolv::usererror
