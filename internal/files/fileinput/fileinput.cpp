/*
 * Serves three web routes that list, steer and fill file transfers in the guest environment.
 * Requests polls the desktops and merges their lists, Action passes on a step such as start or
 * finish, and Upload cleans a file and streams it in. Desktop steps, terminal uploads and polls
 * end in RunGuest, which runs one shell command over ssh under an output cap; browser targets go
 * through callbacks in Core. Polls and starts record which desktop owns a file id, so later steps
 * reach the same socket. That table is used under the mutex in Core.
 */
#include "internal/files/fileinput/fileinput.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/paths/paths.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::fileinput {

namespace {

using namespace std::chrono_literals;

// The same text stands in the --write-out of CurlCommand and in PollScript, both in its curl call
// and in its shell patterns; they must change together.
constexpr std::string_view kMarker = "\nTOLV_FILE_HTTP:";
// Both output caps are 64 bytes above the matching body cap (65600 against 65536, 262208 against
// 262144), which leaves room for the status marker after a full body.
constexpr size_t kRequestOutput = 65600;
constexpr size_t kPollOutput = 262208;
constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxPoll = 262144;
// 2147483648 bytes, one more than a signed 32-bit number holds, hence the 64-bit type.
constexpr int64_t kMaxFile = int64_t{2} << 30;
constexpr std::string_view kTooLarge = "每个文件不能超过 2 GB";
constexpr std::string_view kNoRecords =
    "读取文件传递结果失败：服务没有返回有效的文件记录。请重新打开接收文件的应用；旧环境请先更新环境组件。";
constexpr std::string_view kConnectAdvice =
    "请确认 Tolv 安装完整，环境已经启动；持续失败时在设置中导出诊断包。";

// An upload of a known length goes with that Content-Length, not chunked:
// the service then refuses, and removes, a body that ends before it.
std::string CurlCommand(std::string_view prefix, std::string_view socket, std::string_view method,
                        bool upload, std::string_view route, std::string_view max_time,
                        int64_t upload_size = -1) {
  std::string out(prefix);
  // The socket and the address are quoted for the shell; prefix, method and max_time go in as they
  // are, so they must be plain words from the calling code.
  out += "curl --silent --show-error --max-time " + std::string(max_time) +
         " --write-out '\\nTOLV_FILE_HTTP:%{http_code}' --unix-socket " +
         base::ShellQuote(socket) + " -X " + std::string(method);
  // A size of 0 is a known length and is sent as such; a negative one leaves curl to send chunks.
  // The empty Transfer-Encoding header is how curl is told to drop its own.
  if (upload && upload_size >= 0)
    out += " -H 'Transfer-Encoding:' -H 'Content-Length: " + std::to_string(upload_size) + "'";
  // The dash makes curl read standard input, which RunGuest feeds from the body. The -X above
  // replaces the PUT that an upload would otherwise use.
  if (upload) out += " --upload-file -";
  out += " " + base::ShellQuote("http://localhost" + std::string(route));
  return out;
}

// The state check of the default session before its single GET /requests.
std::string DefaultStateCheck() {
  // When the service isn't running this prints an empty answer and exits with 0, without a status
  // marker. SplitStatusMarker then yields status 0, which GuestFilesForDesktop accepts along with
  // the valid JSON.
  return "state=$(systemctl is-active desktop-session.service 2>/dev/null); "
         "state=${state:-unknown}; case \"$state\" in active) ;; "
         "inactive|activating|deactivating|unknown) "
         "printf '%s' '{\"available\":false,\"uploads\":[],\"downloads\":[],\"opens\":[]}'; exit 0 ;; "
         "*) echo \"desktop file service state=$state\" >&2; exit 1 ;; esac; ";
}

std::string ErrorText(const base::Error& e) { return e ? e.message() : ""; }

// The body of an action, decoded by Action and encoded again to be passed on. For the directory
// action DirectoryForward takes its place.
struct FileInputRequest {
  std::string target;
  std::string id;
  std::string desktop;
  std::string kind;
  double x = 0;
  double y = 0;
  std::string surface;
  std::string workspace;
  uint32_t window = 0;
  int32_t pid = 0;
};
constexpr auto JsonFields(const FileInputRequest*) {
  using R = FileInputRequest;
  using json::Field;
  using json::OmitEmpty;
  // The coordinates are written even at 0, which is a real position; the fields with OmitEmpty are
  // left out when empty or zero.
  return json::Fields(Field("target", &R::target), Field("id", &R::id),
                      Field("desktop", &R::desktop, OmitEmpty), Field("kind", &R::kind),
                      Field("x", &R::x), Field("y", &R::y), Field("surface", &R::surface, OmitEmpty),
                      Field("workspace", &R::workspace), Field("window", &R::window, OmitEmpty),
                      Field("pid", &R::pid, OmitEmpty));
}

// What a directory action sends on: the workspace named in the request has been turned into a
// guest path by then.
struct DirectoryForward {
  std::string id;
  std::string path;
};
constexpr auto JsonFields(const DirectoryForward*) {
  return json::Fields(json::Field("id", &DirectoryForward::id),
                      json::Field("path", &DirectoryForward::path));
}

// The whole answer to an action on a terminal, which involves no call to the guest.
struct TerminalAck {
  bool ok = true;
  std::string id;
};
constexpr auto JsonFields(const TerminalAck*) {
  return json::Fields(json::Field("ok", &TerminalAck::ok), json::Field("id", &TerminalAck::id));
}

void WriteRaw(web::ResponseWriter& w, std::string_view content_type, const std::string& body) {
  // Headers have to be set before WriteHeader sends them.
  w.header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void ReplyValue(web::ResponseWriter& w, const json::Value& v) {
  // The text is built before anything is sent, so a failed encoding can still be answered with
  // 500.
  auto text = json::Write(v);
  if (!text) return web::Error(w, "响应编码失败", 500);
  WriteRaw(w, "application/json; charset=utf-8", *text + "\n");
}

}  // namespace

// ---- Targets ---------------------------------------------------------------------

bool IsUUID(std::string_view id) { return browser::browser::IsDownloadID(id); }

bool ValidFileTargetID(std::string_view kind, std::string_view id) {
  // The terminal table of this service names its terminals with 32 digits.
  if (kind == "terminal") return base::IsLowerHex(id, 16) || base::IsLowerHex(id, 32);
  return IsUUID(id);
}

// The same form as the pattern in PollScript; an id accepted in one place must pass in the other.
bool IsDesktopInstanceID(std::string_view id) { return base::IsLowerHex(id, 24); }

// The id becomes part of a path in a shell command, so anything but 24 lowercase hex digits is
// refused. An empty id and "default" mean the same socket.
base::Result<std::string> DesktopFileSocket(std::string_view desktop) {
  if (desktop.empty() || desktop == "default") return std::string("/run/desktop-session/files.sock");
  if (IsDesktopInstanceID(desktop)) return "/run/desktop-" + std::string(desktop) + "/files.sock";
  return base::Fail(std::string("桌面实例标识无效"));
}

// Keeps the first kLimit bytes and drops what comes later. The lock is there because the output
// callback and str() may run on different threads.
void StderrTail::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (buf_.size() < kLimit) buf_.append(data.substr(0, kLimit - buf_.size()));
}

std::string StderrTail::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

// Splits the answer from the status curl appended: "{}" followed by the marker and 200 gives "{}"
// and 200. Status 0 stands for a missing or malformed marker.
std::pair<std::string, int> SplitStatusMarker(std::string_view output) {
  // Searched from the end, since the body before it may hold the same text.
  const size_t at = output.rfind(kMarker);
  if (at == std::string_view::npos) return {std::string(output), 0};
  std::string_view rest = base::TrimSpace(output.substr(at + kMarker.size()));
  int status = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  // The number must fill the rest: "200x" counts as 0.
  if (ec != std::errc() || end != rest.data() + rest.size()) status = 0;
  return {std::string(output.substr(0, at)), status};
}

// The caller holds the mutex in Core. Ids that aren't in the expected form are ignored.
void OwnerTable::RememberLocked(std::string_view id, std::string_view desktop) {
  if (!IsUUID(id)) return;
  // A new id arriving at a full table empties it first, which bounds its size; updating a known id
  // doesn't. A forgotten owner reads as the default desktop until a poll records it again.
  if (owners_.size() >= kMax && owners_.find(id) == owners_.end()) owners_.clear();
  owners_[std::string(id)] = desktop == "default" ? "" : std::string(desktop);
}

// Empty stands for both the default desktop and an unknown id; DesktopFileSocket turns it into the
// default socket.
std::string OwnerTable::OwnerLocked(std::string_view id) const {
  auto it = owners_.find(id);
  return it == owners_.end() ? std::string() : it->second;
}

// Flattens the lists of the polled desktops into one answer and notes the owner of each id it
// takes. The four keys are present even when the poll is malformed. The caller holds the mutex
// that guards owners.
json::Value MergeDesktopFilePoll(const json::Value& poll, OwnerTable& owners) {
  json::Value out = {{"available", false},
                     {"uploads", json::Value::array()},
                     {"downloads", json::Value::array()},
                     {"opens", json::Value::array()}};
  if (!poll.is_object()) return out;
  auto sources = poll.find("sources");
  if (sources == poll.end() || !sources->is_object()) return out;
  std::vector<std::string> keys;
  for (auto it = sources->begin(); it != sources->end(); ++it) {
    if (it.key() == "default" || IsDesktopInstanceID(it.key())) keys.push_back(it.key());
  }
  // Sorts "default" first and the rest by id. The order decides who wins when two desktops report
  // the same id.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    if (a == "default" || b == "default") return a == "default" && b != "default";
    return a < b;
  });
  // Kept per list, so an id may appear once under uploads and once under downloads.
  std::map<std::string, std::vector<std::string>> seen;
  for (const std::string& key : keys) {
    const json::Value& source = (*sources)[key];
    if (!source.is_object()) continue;
    if (auto a = source.find("available"); a != source.end() && a->is_boolean() && a->get<bool>())
      out["available"] = true;
    for (const char* list : {"uploads", "downloads", "opens"}) {
      auto items = source.find(list);
      if (items == source.end() || !items->is_array()) continue;
      for (const json::Value& item : *items) {
        if (!item.is_object()) continue;
        json::Value copy = item;
        auto id = item.find("id");
        if (id != item.end() && id->is_string() && !id->get<std::string>().empty()) {
          const std::string text = id->get<std::string>();
          auto& ids = seen[list];
          // A repeat is dropped before the owner is recorded, so within a list the first desktop
          // keeps the id. Items without a usable id skip this test and are passed on.
          if (std::find(ids.begin(), ids.end(), text) != ids.end()) continue;
          ids.push_back(text);
          owners.RememberLocked(text, key);
        }
        // Overwrites any desktop the item named itself: the source it came from decides.
        copy["desktop"] = key;
        out[list].push_back(std::move(copy));
      }
    }
  }
  return out;
}

// Builds a bash script that asks each running desktop for its requests and prints one object keyed
// by desktop. A failure at the default desktop fails the whole poll, while another desktop that
// fails is left out.
std::string PollScript(std::string_view prefix) {
  // $sock stays unexpanded here; the loop in the script sets it for each source.
  const std::string curl = std::string(prefix) +
                           "curl --silent --show-error --max-time 5 --write-out "
                           "'\\nTOLV_FILE_HTTP:%{http_code}' --unix-socket \"$sock\" -X GET "
                           "'http://localhost/requests'";
  // Each source is "key socket", split again at the first space. The glob also finds
  // /run/desktop-session/files.sock, but its id comes out as "session", which fails the 24-digit
  // pattern, so the default desktop isn't listed twice. With no source at all, a failed default
  // service is an error and a stopped one gives an empty answer.
  return R"SH(state=$(systemctl is-active desktop-session.service 2>/dev/null); state=${state:-unknown}
case "$state" in active) default=active ;; inactive|activating|deactivating|unknown) default=inactive ;; *) default=failed ;; esac
sources=()
[ "$default" = active ] && sources+=("default /run/desktop-session/files.sock")
for sock in /run/desktop-*/files.sock; do
  [ -S "$sock" ] || continue
  dir=${sock%/files.sock}; id=${dir#/run/desktop-}
  [[ "$id" =~ ^[a-f0-9]{24}$ ]] || continue
  [ "$(systemctl is-active "desktop-$id.service" 2>/dev/null)" = active ] || continue
  sources+=("$id $sock")
done
if [ ${#sources[@]} -eq 0 ]; then
  if [ "$default" = failed ]; then echo "desktop file service state=$state" >&2; exit 1; fi
  printf '%s\n' '{"available":false,"sources":{}}'; exit 0
fi
list=""
for s in "${sources[@]}"; do
  key=${s%% *}; sock=${s#* }
  if ! out=$()SH" + curl + R"SH(); then [ "$key" = default ] && exit 1; continue; fi
  case "$out" in
    *$'\n'TOLV_FILE_HTTP:*) ;;
    *) if [ "$key" = default ]; then echo "desktop file broker missing status" >&2; exit 1; fi; continue ;;
  esac
  status=${out##*$'\n'TOLV_FILE_HTTP:}; body=${out%$'\n'TOLV_FILE_HTTP:*}
  if [ "$status" != 200 ] || [ -z "$body" ]; then
    if [ "$key" = default ]; then echo "desktop file broker http=$status" >&2; exit 1; fi
    continue
  fi
  list="${list:+$list,}\"$key\":$body"
done
printf '{"available":true,"sources":{%s}}\n' "$list"
)SH";
}

// ---- The area ---------------------------------------------------------------------

Area::Area(Core core) : c_(std::move(core)) {}

// Takes the mutex itself, so the caller must not hold it. The id matters just for terminals; for
// browser and desktop the kind alone is checked. Without a callback for terminals they count as
// closed.
bool Area::FileTargetReady(std::string_view kind, std::string_view id) {
  std::lock_guard lock(*c_.mu);
  if (!c_.ready_locked()) return false;
  if (kind == "terminal") return c_.terminal_open_locked && c_.terminal_open_locked(std::string(id));
  return kind == "browser" || kind == "desktop";
}

void Area::RememberDesktopFileOwner(std::string_view id, std::string_view desktop) {
  std::lock_guard lock(*c_.mu);
  owners_.RememberLocked(id, desktop);
}

std::string Area::DesktopFileOwner(std::string_view id) {
  std::lock_guard lock(*c_.mu);
  return owners_.OwnerLocked(id);
}

// The trailing space is needed because commands are appended directly. On a managed host sudo must
// not prompt (-n), and setpriv keeps the command from gaining privileges.
std::string Area::WorkUserPrefix() const {
  return c_.managed_host && c_.managed_host() ? "sudo -n -H -u tolv -- setpriv --no-new-privs "
                                              : "sudo -H -u tolv ";
}

// Runs command in the guest, with body as its input or none if null. The outcome is split: process
// holds a failed start or exit, read a failed read of the output, oversized an output over limit.
// Callers must check all three before using out.
GuestRun Area::RunGuest(const base::Context& ctx, const std::string& command, base::Reader* body,
                        size_t limit) {
  GuestRun run;
  auto target = c_.ssh_target();
  if (!target) {
    run.process = target.error();
    return run;
  }
  // ssh hands its arguments to a remote shell as one line, so the command is quoted to reach bash
  // as a single argument.
  auto cmd = c_.ssh_command(
      {"-T", *target, "--", "exec /bin/bash --noprofile --norc -c " + base::ShellQuote(command)});
  if (!cmd) {
    run.process = cmd.error();
    return run;
  }
  // Shared with the output callback, which keeps it alive for as long as the callback exists.
  auto tail = std::make_shared<StderrTail>();
  cmd->in = body ? proc::Input::Pipe() : proc::Input::Null();
  cmd->out = proc::Sink::Pipe();
  cmd->err = proc::Sink::To([tail](std::string_view d) { tail->Write(d); });
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) {
    run.process = usererror::Wrap("连接文件传递服务", child.error(), kConnectAdvice);
    return run;
  }
  run.started = true;
  // Input is fed on its own thread while this one reads the output; done in turn, both sides could
  // block on a full pipe.
  std::thread feeder;
  if (body) {
    // A body that fails to read ends the command, so the guest never
    // takes a cut-off body for a whole one.
    feeder = std::thread([&child, body] {
      proc::PipeEnd& in = (*child)->in();
      char buf[65536];
      for (;;) {
        auto n = body->Read(buf, sizeof buf);
        if (!n) {
          (void)(*child)->Kill();
          break;
        }
        // The end of the body leads to the Close below, which tells the command that its input is
        // complete.
        if (*n == 0) break;
        // A failed write means the command stopped reading; its exit status tells why.
        if (in.WriteAll(std::string_view(buf, *n))) break;
      }
      (void)in.Close();
    });
  }
  char buf[16384];
  for (;;) {
    auto n = (*child)->out().Read(buf, sizeof buf);
    if (!n) {
      run.read = n.error();
      (void)(*child)->Kill();
      break;
    }
    if (*n == 0) break;
    run.out.append(buf, *n);
    // Checked after the append, so out can exceed limit by up to one buffer.
    if (run.out.size() > limit) {
      run.oversized = true;
      (void)(*child)->Kill();
      break;
    }
  }
  run.process = (*child)->Wait();
  // The feeder uses child by reference, so it has to finish before this function returns.
  if (feeder.joinable()) feeder.join();
  // The command was killed here on purpose, so its exit error would hide the real cause.
  if (run.oversized || run.read) run.process = {};
  run.stderr_text = tail->str();
  return run;
}

// Sends one request to the file service of a desktop, or saves one file for a terminal, and
// returns the JSON object it answers. Failures are logged in detail and returned as texts for the
// user.
base::Result<json::Value> Area::GuestFilesForDesktop(const base::Context& ctx,
                                                     std::string_view desktop,
                                                     std::string_view kind, std::string_view method,
                                                     std::string_view route, base::Reader* body,
                                                     std::string_view file_name,
                                                     int64_t body_size) {
  const std::string prefix = WorkUserPrefix();
  std::string command;
  if (kind == "terminal") {
    // The helper reads the file from standard input and prints plain JSON without a status marker,
    // so status stays 0 for terminals.
    command = prefix + "/usr/local/libexec/desktop-files --save-file " + base::ShellQuote(file_name);
    if (body_size >= 0) command += " " + std::to_string(body_size);
  } else {
    auto socket = DesktopFileSocket(desktop);
    if (!socket) return base::Fail(socket.error());
    // 1800 seconds is the same span as the 30 minutes Upload allows.
    command = CurlCommand(prefix, *socket, method, body != nullptr, route, "1800",
                          body != nullptr ? body_size : -1);
    if (method == "GET" && route == "/requests" && (desktop.empty() || desktop == "default"))
      command = DefaultStateCheck() + command;
  }
  // Rewrites the finished command, so paths inside it are covered too; AnswerPathUnder puts its
  // prefixes through the same callback.
  if (c_.linux_template) {
    auto rewritten = c_.linux_template(command);
    if (!rewritten) return base::Fail(rewritten.error());
    command = *rewritten;
  }
  GuestRun run = RunGuest(ctx, command, body, kRequestOutput);
  std::string answer = run.out;
  int status = 0;
  if (kind != "terminal") std::tie(answer, status) = SplitStatusMarker(run.out);
  json::Value parsed;
  bool valid = false;
  // The output cap leaves room for the marker, so the body is measured again by itself.
  if (!run.process && !run.read && !run.oversized && answer.size() <= kMaxBody) {
    if (auto v = json::Parse(answer); v && v->is_object()) {
      parsed = std::move(*v);
      valid = true;
    }
  }
  // Status 0 passes here: terminal answers and the stopped-service answer carry no marker.
  if (valid && status < 400) return parsed;
  // Cuts the query, which holds the file name, out of the log line.
  std::string where(route.substr(0, route.find('?')));
  eventlog::Log("error", "desktop-files",
                "target=" + std::string(kind) + " method=" + std::string(method) + " route=" + where +
                    " exit=" + ErrorText(run.process) + " read=" + ErrorText(run.read) +
                    " invalid_json=" + (valid ? "false" : "true") +
                    " oversized=" + (run.oversized || answer.size() > kMaxBody ? "true" : "false") +
                    " context=" + ErrorText(ctx.err()) + " stderr=" + run.stderr_text);
  // Comes first because a timeout or cancel also ends the command, which would otherwise be
  // reported as a failed connection.
  if (ctx.done()) {
    return base::Fail(usererror::Wrap("传递文件", ctx.err(),
                                      "请确认环境仍在运行；恢复连接后重新选择文件，并核对目标是否已收到文件。"));
  }
  // The service did answer, so its own refusal goes before any error of the process.
  if (status >= 400) return base::Fail(usererror::FileServiceFailure(status, answer));
  if (run.process)
    return base::Fail(usererror::ExecutionFailure("连接文件传递服务", run.process, run.stderr_text));
  if (run.read)
    return base::Fail(usererror::Wrap("读取文件传递结果", run.read,
                                      "结果没有完整返回，请恢复连接后核对文件是否已收到。"));
  // What remains is either an answer of proper size that isn't a JSON object, or one that is too
  // long.
  if (!run.oversized && answer.size() <= kMaxBody) return base::Fail(std::string(kNoRecords));
  return base::Fail(std::string(
      "读取文件传递结果失败：服务返回的数据超过 64 KiB。请分批处理文件；持续出现时导出诊断包。"));
}

// Polls all desktops in one guest command. The mutex is taken just for the merge, which writes
// owners_, and not during the slow remote run.
base::Result<json::Value> Area::PollAllDesktopFiles(const base::Context& ctx) {
  std::string script = PollScript(WorkUserPrefix());
  if (c_.linux_template) {
    auto rewritten = c_.linux_template(script);
    if (!rewritten) return base::Fail(rewritten.error());
    script = *rewritten;
  }
  GuestRun run = RunGuest(ctx, script, nullptr, kPollOutput);
  bool valid = false;
  json::Value parsed;
  if (!run.process && !run.read && !run.oversized && run.out.size() <= kMaxPoll) {
    if (auto v = json::Parse(run.out); v && v->is_object()) {
      parsed = std::move(*v);
      valid = true;
    }
  }
  if (valid) {
    std::lock_guard lock(*c_.mu);
    return MergeDesktopFilePoll(parsed, owners_);
  }
  eventlog::Log("error", "desktop-files",
                "target=desktop method=GET route=/requests exit=" + ErrorText(run.process) +
                    " read=" + ErrorText(run.read) + " invalid_json=true oversized=" +
                    (run.oversized || run.out.size() > kMaxPoll ? "true" : "false") +
                    " context=" + ErrorText(ctx.err()) + " stderr=" + run.stderr_text);
  if (ctx.done()) {
    return base::Fail(usererror::Wrap("传递文件", ctx.err(),
                                      "请确认环境仍在运行；恢复连接后重新选择文件，并核对目标是否已收到文件。"));
  }
  if (run.process)
    return base::Fail(usererror::ExecutionFailure("连接文件传递服务", run.process, run.stderr_text));
  if (run.read)
    return base::Fail(usererror::Wrap("读取文件传递结果", run.read,
                                      "结果没有完整返回，请恢复连接后核对文件是否已收到。"));
  if (!run.oversized && run.out.size() <= kMaxPoll) return base::Fail(std::string(kNoRecords));
  return base::Fail(std::string(
      "读取文件传递结果失败：服务返回的数据超过限制。请分批处理文件；持续出现时导出诊断包。"));
}

// Tells whether the answer's path starts with one of prefixes and has no forbidden character. A
// missing or non-string path gives false.
bool Area::AnswerPathUnder(const json::Value& answer,
                           std::initializer_list<std::string_view> prefixes,
                           std::string_view forbidden) const {
  auto path = answer.find("path");
  if (path == answer.end() || !path->is_string()) return false;
  const std::string p = path->get<std::string>();
  if (p.find_first_of(forbidden) != std::string::npos) return false;
  for (std::string_view prefix : prefixes) {
    std::string rewritten(prefix);
    if (c_.linux_template) {
      auto t = c_.linux_template(rewritten);
      // A prefix that can't be rewritten is skipped, so it matches nothing.
      if (!t) continue;
      rewritten = *t;
    }
    if (p.starts_with(rewritten)) return true;
  }
  return false;
}

// Replaces the downloads in a poll by ones the client can use: malformed items are dropped, guest
// paths removed, and host paths added to saved files.
void Area::ResolveDownloads(json::Value& result) {
  json::Value kept = json::Value::array();
  auto downloads = result.find("downloads");
  if (downloads != result.end() && downloads->is_array()) {
    // Trailing slashes are cut from the guest form so that appending "/Downloads/" gives an exact
    // path to compare.
    const std::string env_dir = c_.environment_dir ? c_.environment_dir() : "";
    std::string env_guest = paths::Guest(env_dir);
    while (env_guest.size() > 1 && env_guest.back() == '/') env_guest.pop_back();
    for (json::Value item : *downloads) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      auto name = item.find("name");
      if (id == item.end() || !id->is_string() || !IsUUID(id->get<std::string>())) continue;
      if (name == item.end() || !name->is_string()) continue;
      const std::string id_text = id->get<std::string>();
      const std::string name_text = name->get<std::string>();
      if (name_text.size() >= 256 || !browser::browser::IsDownloadName(name_text)) continue;
      item["target"] = "desktop";
      std::string guest_path;
      // The guest path is taken out whatever the state; a path in the reply is therefore one on
      // the host, set below.
      if (auto p = item.find("path"); p != item.end()) {
        if (p->is_string()) guest_path = p->get<std::string>();
        item.erase("path");
      }
      auto state = item.find("state");
      if (state != item.end() && state->is_string() && state->get<std::string>() == "saved") {
        // An existing record wins over the guest's claim and also supplies the name, which may
        // differ from the one reported.
        if (auto record = browser::browser::ReadSavedDownload(c_.config_dir, id_text)) {
          item["name"] = record->name;
          item["path"] = record->path;
        } else if (!env_dir.empty() && guest_path == env_guest + "/Downloads/" + name_text) {
          // Without a record the host path is derived, provided the guest reported exactly this
          // place: if the folder is /env in the guest, "a.pdf" must lie at /env/Downloads/a.pdf.
          const std::string host = paths::Join(env_dir, "Downloads/" + name_text);
          browser::browser::SavedDownload rec;
          rec.id = id_text;
          rec.name = name_text;
          rec.path = host;
          // A true result is an error. The item then turns to failed instead of showing a location
          // that wasn't recorded.
          if (browser::browser::RememberDownload(c_.config_dir, true, rec)) {
            item["state"] = "failed";
            item["retryable"] = false;
            item["error"] = "无法记录这次下载的本机保存位置。";
          } else {
            item["path"] = host;
          }
        } else {
          item["state"] = "failed";
          item["retryable"] = false;
          item["error"] = "无法确认这条下载记录的本机保存位置。";
        }
      }
      kept.push_back(std::move(item));
    }
  }
  // Written back even if the poll had no list, so the reply holds an array.
  result["downloads"] = std::move(kept);
}

// ---- Routes -------------------------------------------------------------------------

void Area::Requests(web::ResponseWriter& w, web::Request& r) {
  if (!FileTargetReady("desktop", "")) return web::Error(w, "环境尚未就绪", 409);
  // Five seconds for the whole poll, however many desktops there are.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 5s);
  auto polled = PollAllDesktopFiles(ctx);
  cancel();
  if (!polled) return web::Error(w, polled.error().message(), 503);
  ResolveDownloads(*polled);
  ReplyValue(w, *polled);
}

// Handles one step of a transfer. The checks come first, then the directory action finds its
// folder, and last the target kind decides where the step goes.
void Area::Action(web::ResponseWriter& w, web::Request& r) {
  FileInputRequest in;
  if (!webjson::ReadJSON(w, r, in)) return;
  const std::string action = r.PathValue("action");
  static constexpr std::string_view kActions[] = {"start", "finish", "cancel", "directory",
                                                  "download-retry"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
    return web::Error(w, "404 page not found", 404);
  if (!in.desktop.empty() && in.desktop != "default" && !IsDesktopInstanceID(in.desktop))
    return web::Error(w, "桌面实例标识无效", 400);
  // A start may come before a file id exists, so its id isn't held to the usual form: a browser id
  // needs 1 to 256 bytes, a desktop one may be empty.
  const bool unchecked =
      action == "start" && ((in.target == "browser" && !in.id.empty() && in.id.size() <= 256) ||
                            in.target == "desktop");
  if (!unchecked && !ValidFileTargetID(in.target, in.id))
    return web::Error(w, "文件目标无效", 400);
  if (!FileTargetReady(in.target, in.id)) return web::Error(w, "文件目标已关闭或环境尚未就绪", 409);
  if (action == "start" && in.kind != "drop" && in.kind != "paste")
    return web::Error(w, "文件传递方式无效", 400);
  if ((action == "directory" || action == "download-retry") && in.target != "desktop")
    return web::Error(w, "文件夹目标无效", 400);
  bool locked = false;
  // Set up before the lock is taken, so each return after that releases it, also once the guest
  // has answered.
  base::ScopeExit release([&] {
    if (locked) c_.op->unlock();
  });
  if (action == "directory") {
    if (!c_.lock_project_operation || !c_.lock_project_operation(r.ctx))
      return web::Error(w, "另一个操作仍在进行，请稍候", 409);
    locked = true;
    // Checked again, as the environment may have changed while the lock was being obtained.
    if (!FileTargetReady("desktop", in.id) || (c_.job_running && c_.job_running()))
      return web::Error(w, "环境尚未就绪或正在处理其他操作，请稍后重试", 409);
  }
  // Covers all steps below; the folder probe gets a shorter limit inside it.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 20s);
  base::ScopeExit end([&cancel] { cancel(); });
  auto encoded = json::Encode(in);
  if (!encoded) return web::Error(w, "响应编码失败", 500);
  std::string forward = *encoded;
  if (action == "directory") {
    if (in.workspace.empty()) return web::Error(w, "请选择已打开的项目", 400);
    auto folder = c_.connect_project(in.workspace);
    if (!folder) return webjson::RequestError(w, folder.error());
    const std::string guest_path = paths::Guest(*folder);
    const std::string env_dir = c_.environment_dir ? c_.environment_dir() : "";
    // These folders skip the probe, which requires the folder itself to be a mount point.
    const bool skip = *folder == env_dir || *folder == "/run/client-projects" ||
                      folder->starts_with("/run/client-projects/");
    if (!skip) {
      auto [check, end_check] = base::WithTimeout(ctx, 5s);
      // Looks up a random name in the folder. "Not found" is the good answer, since it shows that
      // the folder responds; any other error, or a name that does exist, exits with 1.
      const std::string probe =
          "import os,secrets,sys\n"
          "try:\n os.lstat(os.path.join(sys.argv[1], '.' + secrets.token_hex(8)))\n"
          "except FileNotFoundError:\n sys.exit(0)\n"
          "except Exception:\n sys.exit(1)\nsys.exit(1)\n";
      const std::string inner = "mountpoint -q -- " + base::ShellQuote(guest_path) +
                                " && exec /usr/bin/python3 -I -c " + base::ShellQuote(probe) + " " +
                                base::ShellQuote(guest_path);
      // The guest stops the probe after 3 seconds and kills it one second later, 4 in all, within
      // the 5 seconds allowed on this side.
      auto readable =
          c_.guest(check, "exec timeout --kill-after=1s 3s /bin/sh -c " + base::ShellQuote(inner));
      end_check();
      if (!readable) {
        return web::Error(
            w, "项目文件夹暂时无法读取，请检查共享连接后重试。持续失败时，请保存工作后重启环境", 503);
      }
    }
    auto dir = json::Encode(DirectoryForward{in.id, guest_path});
    if (!dir) return web::Error(w, "响应编码失败", 500);
    forward = *dir;
  }
  // Nothing is sent on: a terminal gets its file through Upload, so the step is just acknowledged.
  if (in.target == "terminal") return webjson::JSONReply(w, TerminalAck{true, in.id});
  if (in.target == "browser") {
    if (!c_.guest_api) return web::Error(w, "browser controller is unreachable", 400);
    auto reply = c_.guest_api(ctx, "POST", "/upload-" + action, forward);
    if (!reply) return webjson::RequestError(w, reply.error());
    return WriteRaw(w, "application/json", *reply);
  }
  std::string desktop = in.desktop;
  // Later steps may leave out the desktop; the owner recorded at the start or by a poll fills it
  // in. For a start, empty means the default desktop.
  if (action != "start" && desktop.empty()) desktop = DesktopFileOwner(in.id);
  base::BytesSource body(forward);
  auto answer = GuestFilesForDesktop(ctx, desktop, "desktop", "POST", "/" + action, &body, "");
  if (!answer) return webjson::RequestError(w, answer.error());
  // Records the new id at once, so an upload that follows before the next poll finds the right
  // socket.
  if (action == "start") {
    if (auto id = answer->find("id"); id != answer->end() && id->is_string())
      RememberDesktopFileOwner(id->get<std::string>(), desktop);
  }
  ReplyValue(w, *answer);
}

// Takes one file for a target that is already known, cleans it and streams it into the guest.
// Browser targets are handed to their own callback before the body is read here.
void Area::Upload(web::ResponseWriter& w, web::Request& r) {
  const std::string target = r.PathValue("target");
  const std::string id = r.PathValue("id");
  const std::string name = url::QueryValue(r.raw_query, "name");
  if (!ValidFileTargetID(target, id) || name.size() >= 256 || !browser::browser::IsDownloadName(name))
    return web::Error(w, "文件名或上传目标无效", 400);
  if (!FileTargetReady(target, id)) return web::Error(w, "文件目标已关闭或环境尚未就绪", 409);
  if (target == "browser") {
    if (c_.browser_upload) return c_.browser_upload(w, r);
    return webjson::NotBuilt(w, "环境浏览器与手机连接");
  }
  // Refuses by the declared length at once; an unknown length is watched while the body is read.
  if (r.content_length > kMaxFile) return web::Error(w, kTooLarge, 413);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 30min);
  base::ScopeExit end([&cancel] { cancel(); });
  bool allow_unclean = false;
  {
    // Read once under the mutex, so a change of the setting doesn't affect an upload under way.
    std::lock_guard lock(*c_.mu);
    allow_unclean = c_.allow_unclean_locked && c_.allow_unclean_locked();
  }
  auto cleaned = CleanUpload(name, r.body, r.content_length, kMaxFile, kTooLarge, allow_unclean);
  if (!cleaned) return web::Error(w, cleaned.error().text, cleaned.error().status);
  metaclean::Prepared* prepared = &(*cleaned)->prepared;
  // Has to be set before any reply is written.
  if (prepared->unclean) w.header().Set("X-Tolv-Metadata-Warning", "metadata-may-remain");
  const std::string desktop = target == "desktop" ? DesktopFileOwner(id) : "";
  const std::string query = url::EncodeQuery({{"id", id}, {"name", name}});
  // Reads the cleaned body while sending it, so cleaned must live until this returns. The size
  // passed is that of the cleaned file, not the one the client declared.
  auto answer = GuestFilesForDesktop(ctx, desktop, target, "POST", "/upload?" + query,
                                     &prepared->body(), name, prepared->size);
  // Asked before the answer: a body that crosses the limit during the transfer ends the command,
  // which would otherwise look like a service failure.
  if ((*cleaned)->exceeded()) return web::Error(w, kTooLarge, 413);
  if (!answer) return webjson::RequestError(w, answer.error());
  if (target == "terminal") {
    // The saved path comes from the guest and is passed on to the client, so it must lie in one of
    // the attachment folders. The explicit length 3 is needed because the NUL would end the
    // character list at once.
    const bool ok = AnswerPathUnder(*answer,
                                    {"/home/tolv/.local/share/workbench/attachments/files/",
                                     "/home/tolv/.local/share/tolv/attachments/files/"},
                                    std::string_view("\0\r\n", 3));
    if (!ok) return web::Error(w, "文件保存路径无效", 502);
  }
  ReplyValue(w, *answer);
}

}  // namespace tolv::files::fileinput
