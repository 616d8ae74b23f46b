/*
 * Decides whether a command, a local-file operation or a plugin tool call may run; an empty Error
 * means yes. The three Approve methods first let through what needs no question, then build one
 * Question with the texts for the possible surfaces and hand it to DecideWithRequest. That method
 * refuses what cannot be shown, queues on dialog_ so that one question is open at a time, and
 * turns the answer into an Error. Remembered keys sit in allowed_ under mu_, in front of the grant
 * store.
 */
#include "internal/tools/approvals/decision.h"

#include "internal/foundation/base/format_chars.h"
#include "internal/foundation/json/codec.h"

namespace tolv::tools::approvals {

namespace {

constexpr const char* kSpace = "\u3000";
constexpr const char* kCommandsKey = "plugin:commands";
const std::vector<std::string> kCommandsPermissions = {"commands", "files"};
const std::vector<std::string> kProjectPermissions = {"commands"};
constexpr const char* kAlwaysHostMode =
    "「始终允许」会记住对主机模式插件（命令与本地文件）的授权，以后不再询问；可以在插件页随时撤销。";

base::Error Unshowable(std::string text) { return base::Error(std::make_shared<UnshowableRequest>(std::move(text))); }

std::string LastElement(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  size_t at = f.find_last_of("/\\");
  return at == std::string::npos ? f : f.substr(at + 1);
}

}  // namespace

std::string CommandOptions(const CommandApproval& r) {
  if (r.env.empty() && !r.background && r.timeout_seconds <= 0) return "";
  json::Value v = json::Value::object();
  if (!r.env.empty()) {
    json::Value env = json::Value::object();
    for (const auto& [k, val] : r.env) env[k] = val;
    v["env"] = std::move(env);
  }
  if (r.background) v["background"] = true;
  if (r.timeout_seconds > 0) v["timeout_seconds"] = r.timeout_seconds;
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the strict handler would
  // throw on them.
  return v.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

std::string ShowableCommand(const CommandApproval& r) {
  // The whole text counts against the size limit, in bytes. Command "ls" with input "in" gives 2 +
  // 15 + 2 = 19, since the four-character heading takes 12 bytes and its line breaks 3.
  std::string s = r.command;
  if (!r.stdin_text.empty()) s += "\n\n标准输入\n" + r.stdin_text;
  if (std::string options = CommandOptions(r); !options.empty()) s += "\n\n运行选项\n" + options;
  return s;
}

std::string ApprovalProjectName(const std::string& folder) {
  std::string last = LastElement(folder);
  // A root has no last element, so the folder itself is returned: "/" stays "/".
  if (last.empty() || last == "." || last == "/" || last == "\\") return folder;
  return last;
}

std::string HostApprovalMessage(const std::string& showable, bool any_dir, const CommandApproval& r) {
  std::string m;
  if (!r.project.empty()) m += "项目「" + LastElement(r.project) + "」\n";
  m += std::string("目录") + kSpace + r.dir;
  if (!r.shell.empty()) m += std::string("\nShell") + kSpace + r.shell;
  m += "\n\n" + showable;
  m += "\n\n命令以你的用户权限运行，可以访问这台电脑上的任何内容。";
  // This condition must match the choice of key in Approve, because the text tells the user how
  // far an "always" answer reaches.
  if (any_dir || r.project.empty()) {
    m += kAlwaysHostMode;
  } else {
    m += "「始终允许」会记住对该项目的授权，以后在这个项目里运行命令不再询问；可以在插件页随时撤销。";
  }
  return m;
}

bool HostApprovals::AlwaysAllowed(const std::string& key, const std::vector<std::string>& perms) {
  {
    // mu_ covers allowed_ alone and is released before the store is called. Store calls can
    // therefore overlap, and a GrantStore must do its own locking.
    std::lock_guard lock(mu_);
    if (allowed_.count(key) != 0) return true;
  }
  return grants != nullptr && grants->Allowed(key, perms);
}

base::Error HostApprovals::Approve(const base::Context& ctx, const CommandApproval& r) {
  bool bound = !allow_any_dir && check_project != nullptr;
  if (bound) {
    if (auto err = check_project(r.project)) return err;
  }
  // A host-mode grant covers commands in any project; failing that, a grant for this project is
  // enough, even when allow_any_dir is set.
  if (AlwaysAllowed(kCommandsKey, kCommandsPermissions) ||
      (!r.project.empty() && AlwaysAllowed("project:" + r.project, kProjectPermissions))) {
    // A granted command skips the character scan and the size limit, so long text and escape
    // sequences pass here, but a NUL in the command or its input still refuses it.
    if (r.command.find('\0') != std::string::npos || r.stdin_text.find('\0') != std::string::npos)
      return Unshowable("the request contains NUL bytes and was not run");
    return bound ? check_project(r.project) : base::Error();
  }
  // An "always" answer is stored for the project just when commands are bound to projects and this
  // one names a project; otherwise it covers host mode, files included.
  bool per_project = !allow_any_dir && !r.project.empty();
  std::string key = per_project ? "project:" + r.project : kCommandsKey;
  const auto& perms = per_project ? kProjectPermissions : kCommandsPermissions;
  std::string showable = ShowableCommand(r);
  Question q;
  // The folder, shell and project are scanned along with the command text, but the size passed on
  // below counts the command text alone.
  q.shown = showable + r.dir + r.shell + r.project;
  q.title = "允许 Claude 在这台电脑上运行命令？";
  q.message = HostApprovalMessage(showable, allow_any_dir, r);
  q.remote = RemotePrompt{.kind = "command", .project = r.project, .dir = r.dir, .shell = r.shell,
                          .command = showable, .project_grant = per_project};
  q.web = WebRequest{.kind = "command", .target = "local", .project = r.project,
                     .project_name = r.project.empty() ? "" : ApprovalProjectName(r.project), .dir = r.dir,
                     .shell = r.shell, .options = CommandOptions(r), .stdin_text = r.stdin_text,
                     .project_grant = per_project, .command = r.command, .permissions = perms};
  if (auto err = DecideWithRequest(ctx, key, perms, showable.size(), q)) return err;
  // The question may have stayed open for minutes, so the project must still pass its check after
  // the user's yes.
  return bound ? check_project(r.project) : base::Error();
}

base::Error HostApprovals::ApproveFile(const base::Context& ctx, const FileApproval& r) {
  if (AlwaysAllowed(kCommandsKey, kCommandsPermissions)) return {};
  Question q;
  q.shown = r.summary;
  q.title = r.write ? "允许 Claude 修改这台电脑上的文件？" : "允许 Claude 读取这台电脑上的文件？";
  q.message = std::string("工具") + kSpace + r.tool + "\n路径" + kSpace + r.path + "\n\n" + r.summary + "\n\n" +
              kAlwaysHostMode;
  q.remote = RemotePrompt{.kind = "tool", .plugin = "commands", .tool = r.tool, .arguments = r.summary};
  q.web = WebRequest{.kind = "tool", .target = "local", .plugin = "commands", .tool = r.tool,
                     .arguments = r.summary, .permissions = kCommandsPermissions};
  return DecideWithRequest(ctx, kCommandsKey, kCommandsPermissions, r.summary.size(), q);
}

base::Error HostApprovals::ApproveTool(const base::Context& ctx, const ToolApproval& r) {
  // These plugins skip the character scan and the size limit as well as the question.
  if (unasked.count(r.plugin) != 0) return {};
  bool force = never_always.count(r.plugin + "/" + r.tool) != 0;
  std::vector<std::string> perms;
  if (auto it = permissions.find(r.plugin); it != permissions.end()) perms = it->second;
  Question q;
  q.shown = r.arguments;
  q.title = r.from_view ? "允许插件页面使用它的工具？" : "允许 Claude 使用这台电脑上的插件？";
  q.message = "插件「" + r.plugin + "」\n工具" + kSpace + r.tool;
  if (r.from_view) q.message += std::string("\n来源") + kSpace + "插件自己的页面";
  q.message += "\n\n" + r.arguments;
  q.message += force ? "\n\n此敏感控制操作不支持始终允许，每次执行均需由你确认。"
                     : "\n\n插件以你的用户权限运行。「始终允许」会记住对该插件的授权，以后不再询问；可以在插件页随时撤销。";
  q.remote = RemotePrompt{.kind = "tool", .plugin = r.plugin, .tool = r.tool, .arguments = r.arguments,
                          .from_view = r.from_view, .force_ask = force};
  q.web = WebRequest{.kind = "tool", .target = "local", .plugin = r.plugin, .tool = r.tool,
                     .arguments = r.arguments, .permissions = perms, .from_view = r.from_view, .force_ask = force};
  q.force_ask = force;
  return DecideWithRequest(ctx, "plugin:" + r.plugin, perms, r.arguments.size(), q);
}

base::Error HostApprovals::DecideWithRequest(const base::Context& ctx, const std::string& key,
                                             const std::vector<std::string>& perms, size_t size, const Question& q) {
  // Both refusals come before the grant lookup, so a plugin tool with a stored grant is still
  // refused when its arguments cannot be shown. The limit is in bytes: 4000 pass, 4001 do not.
  if (base::HasHiddenCharacters(q.shown))
    return Unshowable("the request contains control or invisible characters and was not run");
  if (size > 4000)
    return Unshowable("the request is too long to show for approval and was not run; put long content in a file");
  // Looked up before taking dialog_, so a granted request does not wait behind somebody else's
  // open question.
  if (!q.force_ask && AlwaysAllowed(key, perms)) return {};
  std::lock_guard dialog(dialog_);
  // Looked up again because the question just finished may have been answered "always" for this
  // same key.
  if (!q.force_ask && AlwaysAllowed(key, perms)) return {};
  // The clock starts once dialog_ is held, so time spent in the queue does not use up
  // question_wait.
  auto [wait, cancel] = base::WithTimeout(ctx, question_wait);
  Answer answer;
  if (remote_ask) answer = remote_ask(wait, q.remote);
  if (!answer.answered && ui_ask && !q.web.kind.empty()) answer = ui_ask(wait, q.web);
  if (!answer.answered && ask) answer = ask(wait, q.title, q.message);
  // Read before cancel(), which would itself end the context and make every answer look cancelled.
  // A yes that arrives after the deadline is dropped, because this error is returned first.
  base::Error ended = wait.err();
  cancel();
  if (ended) return ended;
  if (!answer.answered) return base::Error::New("no approval dialog could be shown on the user's computer, so nothing was run");
  if (answer.scope == Scope::Always) {
    // For a forced question "always" counts as "once": the call runs, but nothing is remembered
    // and the next one asks again.
    if (!q.force_ask) {
      {
        std::lock_guard lock(mu_);
        allowed_.insert(key);
      }
      if (grants) (void)grants->Grant(key, perms);
    }
    return {};
  }
  if (answer.scope == Scope::Once) return {};
  return base::Error::New("the user did not approve this request, so nothing was run");
}

}  // namespace tolv::tools::approvals
