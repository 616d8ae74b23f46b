/*
 * Checks the sentences users read when an operation fails, feeding sample outputs, HTTP statuses
 * and refusal bodies to the failure functions and comparing whole messages. Expected builds the
 * common sentence shape from an operation, a reason and an advice, and Rows holds the marker table
 * that several tests share by index. Besides wording, the cases fix which rule wins when an output
 * fits more than one, and whether the cause stays reachable. The last groups cover the bounded
 * output tail, including two threads writing at once, and the classification of failed package
 * commands.
 */
#include "internal/foundation/usererror/failure_texts.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/usererror/usererror.h"

namespace tolv::usererror {
namespace {

// One row of the expected marker table. Any one of the markers is enough to select the row; reason
// and advice are then the two parts handed to Expected, so the reason is written without its
// closing "。".
struct Row {
  std::vector<std::string> markers;
  std::string reason;
  std::string advice;
};

// The marker rows as the user must read them, in order.
const std::vector<Row>& Rows() {
  // The row comments count from 1 while the tests index from 0: Rows()[8] is row 9 and Rows()[17]
  // is row 18. Inserting or moving a row therefore also means adjusting those indexes and the
  // expected size of 21.
  static const std::vector<Row> rows = {
      {{"Windows 虚拟化尚未就绪：本次启动的 hypervisorlaunchtype 为 Off，Windows "
        "虚拟机监控程序没有运行"},
       "Windows 虚拟机监控程序没有随系统启动（hypervisorlaunchtype 为 Off）",
       "请由管理员在终端运行 bcdedit /set hypervisorlaunchtype "
       "auto，重启电脑后再继续。修改后在重启前仍不会生效；Tolv 不会修改启动设置。"},  // row 1
      {{"Windows 虚拟化尚未就绪：Windows 虚拟机监控程序没有运行，未能检查本次启动的 "
        "hypervisorlaunchtype"},
       "Windows 虚拟机监控程序没有运行，未能确认本次启动的 hypervisorlaunchtype",
       "请在管理员终端运行只读命令 bcdedit /enum 查看当前启动项的 hypervisorlaunchtype；为 Off "
       "时改为 Auto 并重启电脑。同时确认固件已开启 CPU 虚拟化、已启用 Windows Hypervisor "
       "Platform。"},  // row 2
      {{"请启用 Windows Hypervisor Platform（Windows 虚拟机监控程序平台）并重启后再启动环境",
        "Windows 虚拟化尚未就绪：请在固件中启用 CPU 虚拟化，启用 Windows Hypervisor Platform "
        "并重启"},
       "Windows 虚拟化尚未就绪",
       "请在“启用或关闭 Windows 功能”中启用 Windows Hypervisor Platform（Windows "
       "虚拟机监控程序平台），确认固件已开启 CPU 虚拟化，重启电脑后再继续。"},  // row 3
      {{"is still running, or vuvu cannot say"},
       "无法确认环境已停止：环境进程状态异常（例如虚拟机管理进程已退出而虚拟机仍在运行）",
       "Tolv 已保留环境。请重试停止；仍失败时在设置中导出诊断包，不要删除环境目录。"},  // row 4
      {{"qemu-img\": executable file not found", "qemu-img\\\": executable file not found",
        "qemu-system-x86_64\": executable file not found",
        "qemu-system-x86_64\\\": executable file not found", "vuvu needs 'qemu-"},
       "找不到运行虚拟机所需的 QEMU 组件（如 qemu-img）",
       "请安装 QEMU（Debian 上为 sudo apt-get install qemu-system-x86 qemu-utils），确认 "
       "qemu-system-x86_64 与 qemu-img 在 PATH 中，然后重试。"},  // row 5
      {{"base vm not found"},
       "基础模板缺失，无法创建或重置环境",
       "请先完成环境安装；已有环境的磁盘应保留，不要删除或重置个人数据。"},  // row 6
      {{"base vm setup did not complete"},
       "基础模板尚未安装完成",
       "请继续环境安装后重试；已有环境的磁盘应保留，不要删除或重置个人数据。"},  // row 7
      {{"desktop file service state=failed"},
       "Claude Desktop 的文件服务已经退出",
       "请从 Tolv 重新打开 Claude "
       "Desktop；若应用反复退出，请在设置中查看资源用量并导出诊断包。"},  // row 8
      {{"curl: (7)", "connection refused"},
       "目标服务没有接受连接",
       "请确认环境及所选代理已启动；文件传递时请重新打开接收文件的应用，再重试。"},  // row 9
      {{"no space left on device", "not enough space on the disk"},
       "磁盘空间不足，无法继续写入",
       "请释放环境所在磁盘的空间后继续；不要删除 Tolv 的个人数据目录。"},  // row 10
      {{"dpkg was interrupted"},
       "上次中断的软件安装未能自动补完，环境的软件包管理器仍停在未完成状态",
       "请重试一次；仍失败时在设置中导出诊断包。不要手动删除 dpkg 的状态或锁文件。"},  // row 11
      {{"could not get lock", "unable to acquire the dpkg", "another process using it"},
       "环境中已有另一个软件安装或更新进程",
       "请等待当前安装结束后再继续；不要手动删除安装锁文件。"},  // row 12
      {{"temporary failure resolving", "could not resolve host", "curl: (6)",
        "something wicked happened resolving", "no address associated with hostname"},
       "下载服务器的域名解析失败",
       "请在网络与代理设置中检查所选节点和 DNS，再继续安装。"},  // row 13
      {{"curl: (28)", "connection timed out", "operation timed out"},
       "下载或环境连接等待超时",
       "请检查所选代理是否可用，再继续；已保存的下载会尝试续传。"},  // row 14
      {{"curl: (60)", "certificate verify failed", "certificate verification failed"},
       "下载服务器的证书验证未通过",
       "请检查电脑时间和所选代理；仍失败时导出诊断包，不要关闭证书验证。"},  // row 15
      {{"curl: (35)", "unexpected eof while reading", "ssl_error_syscall"},
       "与下载服务器的 TLS 加密握手未能完成，连接被中途断开",
       "这通常发生在所选代理或出口与该服务器之间。请在网络与代理设置中换一个节点后重试；仍失败时，"
       "可在“设置 → 网络与代理”中开启“安装与工具下载兼容模式（限制 curl 最高使用 TLS "
       "1.2）”再试。不要关闭证书验证。"},  // row 16
      {{"407 proxy authentication", "proxy authentication required"},
       "代理服务器拒绝了当前登录凭据",
       "请在网络与代理设置中更新代理账号或订阅，再应用节点。"},  // row 17
      {{"permission denied", "access is denied"},
       "系统拒绝访问安装所需的文件或程序",
       "请检查应用及环境目录的权限；若安全软件拦截了 Tolv，请先核实其拦截记录。"},  // row 18
      {{"which vuvu cannot mount"},
       "目录路径含有空格，Vuvu 无法把它共享进环境",
       "操作详情中列出了这个目录；把它移到不含空格的路径后重试。若是 Tolv "
       "配置目录旁的内部传输目录，步骤见故障排查文档“用户目录含空格时环境无法启动”。"},  // row 19
      {{"is also your own vuvu's home", "set burrowkit_vuvu_home to a folder for burrowkit alone"},
       "宿主机环境变量 VUVU_HOME 与 Tolv 的虚拟机目录重合",
       "请取消设置 VUVU_HOME 或将其改为其他目录，完全退出并重新打开 Tolv "
       "后重试；若正在安装应用更新，请完全退出 Tolv "
       "后直接运行官方安装包原地升级，原有数据和虚拟机磁盘会保留。"},  // row 20
      {{"tried to start delayed item"},
       "环境的软件包下载程序反复重试，未能完成安装",
       "请使用包含 APT 修复的 Tolv 构建后继续安装；仍失败时导出诊断包。"},  // row 21
  };
  return rows;
}

// Changes ASCII letters only. The bytes of a Chinese character in UTF-8 lie outside 'a' to 'z', so
// a marker that mixes both scripts stays valid text and differs only in its Latin letters.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Joins the parts by hand instead of calling Message, so a change to the shape there shows up as a
// failing comparison. It trims nothing: a reason passed with a trailing "。" would give two of them
// here.
std::string Expected(const std::string& op, const std::string& reason, const std::string& advice) {
  return op + "失败：" + reason + "。" + advice;
}

// Tries the markers as written and in ASCII capitals, since the table is matched without regard to
// ASCII case. Both spellings must give the same sentence.
TEST(ExecutionFailure, EveryMarkerOfEveryRow) {
  const base::Error cause = base::Error::New("exit status 1");
  // Stops early if a row was added or dropped here without a decision about the count; the row
  // numbers in the messages below rely on the list being complete.
  ASSERT_EQ(Rows().size(), 21u);
  for (size_t i = 0; i < Rows().size(); ++i) {
    const Row& row = Rows()[i];
    for (const std::string& marker : row.markers) {
      for (const std::string& written : {marker, Upper(marker)}) {
        // The marker sits in the middle of a line, between unrelated lines, so it has to be found
        // as a substring. The lower-case "error: " prefix keeps the rule for "Error: " lines out
        // of play.
        std::string output = "step 1 ok\nerror: " + written + "\nexiting\n";
        base::Error e = ExecutionFailure("启动环境", cause, output);
        ASSERT_TRUE(e) << "row " << i + 1 << ": " << written;
        EXPECT_EQ(e.message(), Expected("启动环境", row.reason, row.advice))
            << "row " << i + 1 << ": " << written;
        // Wording alone is not enough: callers test for known causes through the chain, so the
        // very error passed in must come back from Unwrap.
        EXPECT_EQ(base::Unwrap(e), cause) << "row " << i + 1;
        EXPECT_EQ(usererror::Code(e), "") << "row " << i + 1;
      }
    }
  }
}

TEST(ExecutionFailure, RowsAreTriedInOrder) {
  // The text of row 10 stands first in the output and that of row 9 second, yet row 9 is expected.
  // Table order decides, not the position in the output.
  base::Error e = ExecutionFailure("启动环境", base::Error(),
                                   "no space left on device\ncurl: (7) Failed to connect");
  EXPECT_EQ(e.message(), Expected("启动环境", Rows()[8].reason, Rows()[8].advice));
  EXPECT_FALSE(base::Unwrap(e));  // a marker without a cause still gives a failure

  e = ExecutionFailure("启动环境", base::Error(), "Connection Refused");
  EXPECT_EQ(e.message(), Expected("启动环境", "目标服务没有接受连接", Rows()[8].advice));

  // Spells the sentence out in full, so this case holds even if Rows and Expected were both
  // changed in the same wrong way.
  e = ExecutionFailure("启动环境", base::Error(), "base vm not found");
  EXPECT_EQ(e.message(),
            "启动环境失败：基础模板缺失，无法创建或重置环境。"
            "请先完成环境安装；已有环境的磁盘应保留，不要删除或重置个人数据。");
}

TEST(ExecutionFailure, SocketPathTooLong) {
  const std::string want = Expected(
      "启动环境", "Vuvu 虚拟机套接字路径过长",
      "请将 Tolv "
      "配置放在路径更短的本地目录后重试。若手动链接了环境存储，请使用路径更短的本地存储目录。");
  // One output and whether the socket rule must claim it. A false case only requires some other
  // message, here the general one for a cause that no rule recognises.
  struct Case {
    std::string output;
    bool match;
  };
  // The name may stand bare or inside double quotes, single quotes or backticks, and the accepted
  // samples use letters, digits, ".", "-" and "_". A "/" inside the name breaks the match, as does
  // a letter or underscore directly touching the phrase.
  const Case cases[] = {
      {"socket path exceeds UNIX_PATH_MAX (108)", true},
      {"error: VM name too long", true},
      {"Vuvu 虚拟机套接字路径过长", true},
      {"vuvu 虚拟机套接字路径过长", false},  // this text is matched as written
      {"instance name \"work-1.a\" too long", true},
      {"Instance Name `A_b` too long.", true},
      {"instance name 'abc' too long", true},
      {"instance name abc too long", true},
      {"instance name ab/c too long", false},
      {"the_instance name abc too long", false},  // no word boundary before
      {"instance name abc too longer", false},    // none after
      // Rule order: the socket rule comes before the marker table.
      {"connection refused; unix_path_max", true},
  };
  for (const Case& c : cases) {
    base::Error e = ExecutionFailure("启动环境", base::Errno(EINVAL), c.output);
    ASSERT_TRUE(e) << c.output;
    // Compares the equality itself with the flag, so one line checks both directions: a missed
    // match and an unwanted one fail alike.
    EXPECT_EQ(e.message() == want, c.match) << c.output << " -> " << e.message();
  }
}

TEST(ExecutionFailure, ExactCaseRules) {
  const std::string dir = Expected("同步目录", "多次检查后仍无法确认环境内的目录访问状态",
                                   "请稍后重试。若仍失败，请打开操作详情查看连接错误。");
  const std::string agent =
      Expected("同步目录", "虚拟机管理进程尚未就绪，启动状态待确认",
               "请稍候，再次启动时 Tolv 会检查已有进程。若持续无响应，请查看操作详情。");
  const std::string denied = Expected("同步目录", Rows()[17].reason, Rows()[17].advice);
  // The reason in this text comes from the ENOENT cause passed below, not from the output. Seeing
  // it means that neither the special rules nor the marker table matched.
  const std::string general =
      "同步目录失败：所需文件或程序不存在。" + std::string(kExecutionFailureAdvice);
  struct Case {
    std::string output;
    std::string message;
  };
  // "permission denied" is added so that a missed special rule becomes visible: with the exact
  // spelling the directory sentence wins, with other capitals the same output falls through to row
  // 18. Without that phrase, a wrong case such as "vm" ends in the general wrap.
  const Case cases[] = {
      {"could not verify directory access in VM: permission denied", dir},
      {"Could Not Verify Directory Access In VM: permission denied", denied},
      {"Could not verify directory access in vm", general},
      {"hostagent startup is pending; permission denied", agent},
      {"HostAgent startup is pending", general},
      // The directory rule comes before the host agent rule.
      {"hostagent startup is pending\ncould not verify directory access in VM", dir},
  };
  for (const Case& c : cases) {
    base::Error e = ExecutionFailure("同步目录", base::Errno(ENOENT), c.output);
    ASSERT_TRUE(e) << c.output;
    EXPECT_EQ(e.message(), c.message) << c.output;
  }
}

TEST(ExecutionFailure, ImageDownloadReport) {
  // The report line names two mirrors and ends in spaces and a carriage return, which must not
  // spoil it. The "connection refused" after it would select row 9 if the marker table were asked
  // first.
  const std::string report =
      "fetching image\nTOLV_IMAGE_DOWNLOAD_FAILED official:timeout:kept nju:http-404:none  \r\n"
      "connection refused\n";
  base::Error cause = base::Error::New("exit status 3");
  base::Error e = ExecutionFailure("准备系统镜像", cause, report);
  // The expected reason and advice are taken from the parser itself. The checks below therefore
  // fix the mirror names and the way the parts are joined, but not the complete wording of a
  // report.
  ImageDownloadReport image = ImageDownloadFailure(report);
  ASSERT_TRUE(image.found);
  EXPECT_NE(image.reason.find("Debian 官方源"), std::string::npos);
  EXPECT_NE(image.reason.find("南京大学镜像"), std::string::npos);
  EXPECT_FALSE(image.advice.empty());
  // The report comes before the marker table.
  EXPECT_EQ(e.message(), Expected("准备系统镜像", image.reason, image.advice));
  EXPECT_EQ(base::Unwrap(e), cause);

  // Each line departs from the report form in one place: no entry at all, a status of 600, an
  // unknown mirror word, an unknown last field, a lower-case keyword, text before the keyword, and
  // a stray word after a valid entry. One bad part rejects the whole line.
  const char* not_reports[] = {
      "TOLV_IMAGE_DOWNLOAD_FAILED",
      "TOLV_IMAGE_DOWNLOAD_FAILED official:http-600:kept",
      "TOLV_IMAGE_DOWNLOAD_FAILED mirror:eof:kept",
      "TOLV_IMAGE_DOWNLOAD_FAILED official:eof:partial",
      "tolv_image_download_failed official:eof:kept",
      "note: TOLV_IMAGE_DOWNLOAD_FAILED official:eof:kept",
      "TOLV_IMAGE_DOWNLOAD_FAILED official:eof:kept trailing",
  };
  for (const char* out : not_reports) EXPECT_FALSE(ImageDownloadFailure(out).found) << out;
  // "other" is an accepted mirror word, unlike "mirror" above, and the line needs neither text
  // before it nor a newline at its end.
  ImageDownloadReport other =
      ImageDownloadFailure("TOLV_IMAGE_DOWNLOAD_FAILED other:proxy-config:none");
  EXPECT_TRUE(other.found);
  EXPECT_NE(other.reason.find("其他下载地址"), std::string::npos);
}

// Covers the last fallback, where the output says nothing useful. ECONNREFUSED in the cause gives
// "目标服务拒绝了连接", which differs from the sentence row 9 gives for the same condition found in the
// output.
TEST(ExecutionFailure, GeneralWrap) {
  // No marker: the reason comes from the cause.
  base::Error e = ExecutionFailure("停止环境", base::SysErr("connect", ECONNREFUSED), "oops");
  EXPECT_EQ(e.message(),
            "停止环境失败：目标服务拒绝了连接。" + std::string(kExecutionFailureAdvice));
  // A plain error matches no rule of Reason, so the fixed unknown reason fills the gap and the
  // sentence still has all its parts.
  e = ExecutionFailure("停止环境", base::Error::New("odd"), "");
  EXPECT_EQ(e.message(),
            "停止环境失败：未能取得可识别的错误原因。" + std::string(kExecutionFailureAdvice));
  // No marker and no cause: no error.
  EXPECT_FALSE(ExecutionFailure("停止环境", base::Error(), "all fine"));
  // Empty output and no cause must not produce a failure, because an operation that succeeded can
  // look exactly like this.
  EXPECT_FALSE(ExecutionFailure("停止环境", base::Error(), ""));
}

TEST(ExecutionFailure, TheCommandsOwnReason) {
  const base::Error cause = base::Error::New("exit status 1");
  const std::string advice(kExecutionFailureAdvice);
  struct Case {
    std::string output;
    std::string want;  // the reason; empty: the cause's wording
  };
  // In the second case the later of two "Error: " lines wins, its indent and carriage return are
  // dropped, and its final "。" appears only once in the result. A prefix with nothing after it
  // counts as no reason.
  for (const Case& c : std::vector<Case>{
           // The last "Error: " line in Chinese is the command's reason.
           {"正在从系统镜像创建环境磁盘…\nError: 未找到 Linux 系统镜像：/srv/a.qcow2 不存在或不是文件\n",
            "未找到 Linux 系统镜像：/srv/a.qcow2 不存在或不是文件"},
           {"Error: 第一次\r\nretrying\n  Error: 已请求停止，环境启动已取消。  \r\n",
            "已请求停止，环境启动已取消"},
           // An English line, or Chinese without the prefix, is no such reason.
           {"Error: cannot find this program's executable\n", ""},
           {"失败了\nerror: 没有前缀\n", ""},
           {"Error: \n", ""},
       }) {
    base::Error e = ExecutionFailure("准备 Linux 环境", cause, c.output);
    ASSERT_TRUE(e);
    // The cause "exit status 1" is a plain error without a recognised type, so the fallback is the
    // unknown reason and not the sentence about an exit code.
    const std::string reason = c.want.empty() ? std::string(kUnknownReason) : c.want;
    EXPECT_EQ(e.message(), "准备 Linux 环境失败：" + reason + "。" + advice) << c.output;
    EXPECT_EQ(base::Unwrap(e), cause);
  }
  // A line that is a whole user message already is that message.
  const std::string whole = "启动环境失败：Linux 环境未能正常关闭。请重试。";
  // The operation passed in differs from the one inside the line. The result must be the line
  // alone: nesting it would show "失败：" twice, and the general advice would follow advice already
  // given.
  base::Error shaped = ExecutionFailure("准备 Linux 环境", cause, "Error: " + whole + "\n");
  EXPECT_EQ(shaped.message(), whole);
  EXPECT_EQ(base::Unwrap(shaped), cause);
  // A known marker wins over the command's words.
  base::Error e = ExecutionFailure("启动环境", cause,
                                   "Error: Vuvu needs 'qemu-img' on PATH (not found).\n"
                                   "Error: 找不到 QEMU\n");
  // The marker "vuvu needs 'qemu-" is in the first line, while the Chinese reason is in the last.
  // The table is searched over the whole output before any "Error: " line is considered.
  EXPECT_TRUE(e.message().starts_with("启动环境失败：找不到运行虚拟机所需的 QEMU 组件"))
      << e.message();
}

TEST(ServiceHTTPFailure, StatusTable) {
  struct Case {
    int status;
    std::string reason;
    std::string advice;
  };
  // 401 and 403, 404 and 410, and 502 and 503 share a sentence in pairs. 500 is not grouped with
  // 502 and 503: like 418, it takes the general text, which carries the number.
  const Case cases[] = {
      {401, "服务拒绝了这次连接的授权", "请重新连接当前环境；若仍出现，更新环境组件后再试。"},
      {403, "服务拒绝了这次连接的授权", "请重新连接当前环境；若仍出现，更新环境组件后再试。"},
      {404, "目标窗口、文件或服务接口已不存在",
       "请重新打开目标窗口或重新选择文件；已有环境较旧时，先更新环境组件。"},
      {410, "目标窗口、文件或服务接口已不存在",
       "请重新打开目标窗口或重新选择文件；已有环境较旧时，先更新环境组件。"},
      {409, "目标状态已变化，或另一个操作尚未结束",
       "请确认当前页面与目标文件，再重新发起这次操作。"},
      {413, "文件或请求内容超过服务允许的大小", "请缩小文件或分批处理，再重新发起这次操作。"},
      {429, "服务暂时限制了请求次数", "请等待片刻后重试，避免连续点击。"},
      {502, "环境内的服务尚未就绪或已停止响应",
       "请先确认环境已启动；等待后仍无法连接时，查看环境设置中的组件状态。"},
      {503, "环境内的服务尚未就绪或已停止响应",
       "请先确认环境已启动；等待后仍无法连接时，查看环境设置中的组件状态。"},
      {504, "等待环境内服务响应超时", "请检查环境负载并稍后再试；持续超时则导出诊断包。"},
      {418, "服务返回 HTTP 418，尚未取得可识别的具体原因",
       "在设置中导出诊断包，并附上出错时正在执行的操作。"},
      {500, "服务返回 HTTP 500，尚未取得可识别的具体原因",
       "在设置中导出诊断包，并附上出错时正在执行的操作。"},
  };
  for (const Case& c : cases) {
    base::Error e = ServiceHTTPFailure("打开浏览器", c.status);
    ASSERT_TRUE(e) << c.status;
    EXPECT_EQ(e.message(), Expected("打开浏览器", c.reason, c.advice)) << c.status;
    // A status is not an error object, so there is nothing to keep as a cause, yet the result is
    // still a Failure node.
    EXPECT_FALSE(base::Unwrap(e)) << c.status;
    EXPECT_NE(base::As<usererror::Failure>(e), nullptr) << c.status;
  }
}

TEST(FileServiceFailure, KnownRefusals) {
  struct Case {
    std::string refusal;
    std::string shown;
  };
  // The left text is what the file service sends, the right one what the user sees after
  // "传递文件失败：". The two often differ in wording, so neither can be derived from the other.
  const Case cases[] = {
      {"上传窗口已关闭，请重新选择文件",
       "上传窗口已关闭。请重新点击应用内的上传按钮，再选择文件。"},
      {"原文件窗口已关闭", "原文件窗口已关闭。请在接收文件的应用中重新打开文件窗口。"},
      {"请先完成已打开的文件窗口",
       "另一个文件窗口尚未处理。请先完成或关闭该窗口，再重新选择文件。"},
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
  for (const Case& c : cases) {
    // The refusal must be recognised with a newline, with spaces and CRLF, and behind the three
    // bytes E3 80 80, which are the ideographic space U+3000. Trimming ASCII blanks alone would
    // miss the last form.
    for (const std::string& body :
         {c.refusal, c.refusal + "\n", "  " + c.refusal + "\r\n", "\xE3\x80\x80" + c.refusal}) {
      base::Error e = FileServiceFailure(400, body);
      ASSERT_TRUE(e) << body;
      EXPECT_EQ(e.message(), "传递文件失败：" + c.shown) << body;
      // Known refusals are plain errors. Code that looks for a Failure in the chain, such as
      // usererror::Code, finds none here.
      EXPECT_EQ(base::As<usererror::Failure>(e), nullptr) << body;
      EXPECT_FALSE(base::Unwrap(e)) << body;
    }
  }
}

TEST(FileServiceFailure, OtherBodiesUseTheStatus) {
  // The body is Chinese but not on the list, so it is left out of the message and 503 alone
  // chooses the sentence.
  base::Error e = FileServiceFailure(503, "服务暂停");
  EXPECT_EQ(e.message(),
            "传递文件失败：环境内的服务尚未就绪或已停止响应。"
            "请先确认环境已启动；等待后仍无法连接时，查看环境设置中的组件状态。");
  EXPECT_NE(base::As<usererror::Failure>(e), nullptr);
  // Part of a refusal, or a refusal with more text, is not the refusal.
  e = FileServiceFailure(409, "上传已取消：用户关闭窗口");
  EXPECT_EQ(e.message(), Expected("传递文件", "目标状态已变化，或另一个操作尚未结束",
                                  "请确认当前页面与目标文件，再重新发起这次操作。"));
  e = FileServiceFailure(418, "");
  EXPECT_EQ(e.message(), Expected("传递文件", "服务返回 HTTP 418，尚未取得可识别的具体原因",
                                  "在设置中导出诊断包，并附上出错时正在执行的操作。"));
}

TEST(FailureOutput, KeepsTheLast8192Bytes) {
  std::string big;
  // The letters repeat every 26 bytes, so a tail cut one byte too early or too late no longer
  // equals the expected substring.
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);

  FailureOutput once;
  // The return value counts the bytes accepted, not those kept: 10,000 are reported although 8,192
  // remain. The expected tail starts at offset 1,808.
  EXPECT_EQ(once.Write(big), 10000u);
  EXPECT_EQ(once.String(), big.substr(10000 - 8192));

  FailureOutput twice;
  std::string first(5000, 'x');
  std::string second = big.substr(0, 5000);
  EXPECT_EQ(twice.Write(first), 5000u);
  EXPECT_EQ(twice.Write(second), 5000u);
  // Together the writes hold 10,000 bytes, so 1,808 leave at the front. That takes 5,000 - 1,808 =
  // 3,192 of the first letter and leaves the second write whole.
  EXPECT_EQ(twice.String(), std::string(3192, 'x') + second);

  FailureOutput small;
  small.Write("ab");
  small.Write("");
  small.Write("c");
  EXPECT_EQ(small.String(), "abc");
}

TEST(FailureOutput, ConcurrentWritersKeepWholeWrites) {
  FailureOutput out;
  // Each call writes 500 chunks of 100 bytes, so two threads write 100,000 bytes in all, far
  // beyond the limit. Trimming thus happens again and again while both are running.
  auto writer = [&out](char c) {
    const std::string chunk(100, c);
    for (int i = 0; i < 500; ++i) out.Write(chunk);
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  // Both threads must have ended before the tail is read; the run lengths below are checked on the
  // final state.
  a.join();
  b.join();
  const std::string tail = out.String();
  ASSERT_EQ(tail.size(), 8192u);
  // After the cut first chunk, every run of one letter is a whole number of writes.
  size_t i = 92;
  // 8,192 is 81 chunks of 100 and 92 bytes more. The oldest chunk has lost its first 8 bytes, and
  // what is left of it must still be a single letter.
  EXPECT_EQ(tail.substr(0, 92), std::string(92, tail[0]));
  while (i < tail.size()) {
    size_t j = i;
    while (j < tail.size() && tail[j] == tail[i]) ++j;
    // One thread may write several chunks in a row, so a run can be 100, 200 or more. A remainder
    // would mean that a chunk was split by the other thread.
    EXPECT_EQ((j - i) % 100, 0u) << "run at " << i;
    i = j;
  }
}

TEST(PackageInstallFailureTest, Classification) {
  const base::Error cause = base::Error::New("exit status 100");
  struct Case {
    std::string output;
    std::string want;  // "" for no failure
  };
  // The first case has no APT_FAILED line and gives no error despite the cause. The time-out case
  // also contains "Failed to fetch", and the time-out wins. Its size comes from APT_PARTIAL:
  // 3,145,728 / 1,048,576 = 3.0 MiB. In the last case the 42 is read from the APT_FAILED line, not
  // from the cause, whose text says 100.
  const Case cases[] = {
      {"Reading package lists...\n", ""},
      {"E: dpkg was interrupted, you must manually run 'dpkg --configure -a'\n"
       "APT_FAILED exit=100 command=apt-get install -y jq\n",
       "安装软件失败：上次中断的软件安装未能自动补完，环境的软件包管理器仍停在未完成状态。请重试一次；"
       "仍失败时在设置中导出诊断包。不要手动删除 dpkg 的状态或锁文件。"},
      {"Temporary failure resolving 'deb.debian.org'\nAPT_FAILED exit=100 command=apt-get update\n",
       "安装软件失败：软件源服务器的域名解析失败。请在网络与代理设置中检查所选节点和 DNS，再继续安装。"},
      {"E: Failed to fetch http://deb.debian.org/x.deb  Connection timed out\n"
       "APT_FAILED exit=100 command=apt-get install -y x\nAPT_PARTIAL bytes=3145728\n",
       "安装软件失败：下载软件包等待超时（已下载 3.0 MiB）。请检查所选代理是否可用，再继续；"
       "已下载的软件包会保留。"},
      {"Could not connect to 127.0.0.1:18961 - connect (111: Connection refused)\n"
       "APT_FAILED exit=100 command=apt-get update\n",
       "安装软件失败：软件源服务器没有接受连接。请确认所选代理已启动，或在设置中换一个软件源后重试。"},
      {"407  Proxy Authentication Required\nAPT_FAILED exit=100 command=apt-get update\n",
       "安装软件失败：代理服务器拒绝了当前登录凭据。请在网络与代理设置中更新代理账号或订阅，再应用节点。"},
      {"E: Unable to locate package nosuch\nAPT_FAILED exit=100 command=apt-get install -y nosuch\n",
       "安装软件失败：软件源中找不到所需的软件包。请在设置中换一个 Debian 软件源后重试；仍失败时导出诊断包。"},
      {"write (28: No space left on device)\nAPT_FAILED exit=100 command=apt-get install -y x\n",
       "安装软件失败：磁盘空间不足，软件包无法下载或解包。请释放环境所在磁盘的空间后继续；已下载的软件包会保留。"},
      {"E: Failed to fetch http://deb.debian.org/x.deb 404 Not Found\n"
       "APT_FAILED exit=100 command=apt-get install -y x\n",
       "安装软件失败：部分软件包未能从软件源下载。请检查网络与代理后继续安装；已下载的软件包会保留，"
       "重试时只补下缺少的部分。"},
      {"something odd\nAPT_FAILED exit=42 command=apt-get install -y x\n",
       "安装软件失败：APT 命令以退出码 42 结束，输出中没有可识别的原因。请查看下方输出末尾；"
       "仍无法判断时，导出诊断包并附上这些信息。"},
  };
  for (const auto& c : cases) {
    base::Error err = PackageInstallFailure("安装软件", cause, c.output);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.output;
      continue;
    }
    ASSERT_TRUE(err) << c.output;
    EXPECT_EQ(err.message(), c.want) << c.output;
    // Asks only that the cause can be found in the chain, without requiring it to be the direct
    // child as the Unwrap checks above do.
    EXPECT_TRUE(base::Is(err, cause));
    ASSERT_NE(base::As<Failure>(err), nullptr);
  }
}

}  // namespace
}  // namespace tolv::usererror
