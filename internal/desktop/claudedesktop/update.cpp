// The update of Claude Desktop: every running session is recorded, closed,
// the package brought to the repository's newest version, and the sessions
// reopened under the same Claude login. The guest inspection of the
// desktop instances lives here too.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::desktop::claudedesktop {

namespace {

constexpr std::string_view kUpdateSource = "claude-desktop-update";
constexpr std::string_view kInvalidRecord = "窗口恢复记录无效，将按当前检测到的实例恢复窗口";
constexpr std::string_view kUnreadable = "无法读取 Desktop 运行状态";
constexpr std::string_view kUpdateClosing = "工作台正在退出，请稍后重试安装";

// The update wraps InspectDesktops in this limit, and the inspection adds its own 20 s inside it.
// The shorter one wins, so an update waits at most 15 s here, while other callers get up to 20.
constexpr auto kObserveLimit = std::chrono::seconds(15);
constexpr auto kContainerObserveLimit = std::chrono::seconds(8);
constexpr auto kInspectLimit = std::chrono::seconds(20);
// The restore record holds a handful of identities.
constexpr int64_t kRecordLimit = 1 << 20;

// The record lies in the instance folder, which exists and stays as it is.
platform::WriteOptions RecordWrite() {
  platform::WriteOptions o;
  o.make_dir_private = false;
  return o;
}

// Only the login state, email and organization go into the record. Other members of a snapshot are
// lost on the way and come back from SnapshotOf as defaults.
RecordIdentity IdentityOf(const accounts::claudeaccounts::ClaudeGuestSnapshot& s) {
  return RecordIdentity{s.logged_in, s.email, s.organization};
}

accounts::claudeaccounts::ClaudeGuestSnapshot SnapshotOf(const RecordIdentity& i) {
  accounts::claudeaccounts::ClaudeGuestSnapshot s;
  s.logged_in = i.logged_in;
  s.email = i.email;
  s.organization = i.organization;
  return s;
}

// A user failure whose whole text is the message.
base::Error Said(std::string_view text) { return usererror::Text(std::string(text), {}); }

}  // namespace

base::Result<Observations> ParseObservations(std::string_view output) {
  // A reply that is not an object, or one entry that is not, fails the whole parse, because a
  // skipped entry could hide a running desktop from the update. A known member of the wrong type
  // only keeps its default: a generation of "7" in quotes is ignored.
  auto v = json::Parse(output);
  if (!v || !v->is_object()) return base::Fail(std::string(kUnreadable));
  Observations out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    const json::Value& e = it.value();
    if (!e.is_object()) return base::Fail(std::string(kUnreadable));
    accounts::claudeaccounts::DesktopObservation o;
    if (auto g = e.find("generation"); g != e.end() && g->is_number_integer()) {
      o.generation = g->get<int64_t>();
    }
    if (auto r = e.find("running"); r != e.end() && r->is_boolean()) o.running = r->get<bool>();
    if (auto b = e.find("browser_only"); b != e.end() && b->is_boolean()) {
      o.browser_only = b->get<bool>();
    }
    if (auto id = e.find("identity"); id != e.end() && id->is_object()) {
      accounts::claudeaccounts::ClaudeGuestSnapshot snap;
      auto text = json::Write(*id);
      // DecodeLenient returns an error on failure, hence the negation. An identity such as
      // {"logged_in":"yes"} is left unset, but the desktop itself stays in the map.
      if (text && !json::DecodeLenient(*text, snap)) o.identity = std::move(snap);
    }
    out.emplace(it.key(), std::move(o));
  }
  return out;
}

std::string EncodeRestoreRecord(const RestoreRecord& record) {
  json::Value v = json::Value::object();
  for (const auto& [id, identity] : record) {  // std::map: sorted keys
    if (!identity) {
      // Null means that the desktop was open but its login was not known. That differs from an
      // identity with empty fields, which would be bound to an account on reopening.
      v[id] = nullptr;
      continue;
    }
    json::Value e = json::Value::object();
    e["logged_in"] = identity->logged_in;
    e["email"] = identity->email;
    e["organization"] = identity->organization;
    v[id] = std::move(e);
  }
  auto text = json::Write(v);
  return text ? *text + "\n" : "{}\n";
}

std::optional<RestoreRecord> DecodeRestoreRecord(std::string_view text) {
  auto v = json::Parse(text);
  // One bad entry voids the whole record, so the caller gets all of it or nothing. An empty object
  // is valid and gives an empty record, which is not the same as nullopt.
  if (!v || !v->is_object()) return std::nullopt;
  RestoreRecord out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = std::nullopt;
      continue;
    }
    if (!it.value().is_object()) return std::nullopt;
    RecordIdentity identity;
    auto member = json::Write(it.value());
    if (!member || json::DecodeLenient(*member, identity)) return std::nullopt;
    out[it.key()] = identity;
  }
  return out;
}

base::Result<Observations> Desktops::InspectDesktops(const base::Context& parent) {
  if (!core_.guest) return base::Fail(std::string(kUnreadable));
  auto [ctx, cancel] = base::WithTimeout(parent, kInspectLimit);
  // With -I, Python ignores its environment variables and the user's site packages. The quoting
  // makes the program a single argument, and it must be done before the whole line is wrapped for
  // the work user.
  std::string cmd = "exec /usr/bin/python3 -I -c " + base::ShellSingleQuote(InspectionProgram());
  if (core_.wrap_as_work_user) cmd = core_.wrap_as_work_user(cmd);
  auto out = core_.guest(ctx, cmd);
  cancel();
  // A failed call and an unreadable reply show the user the same sentence; the underlying error is
  // passed along as the cause.
  if (!out) return base::Fail(usererror::Text(std::string(kUnreadable), out.error()));
  auto parsed = ParseObservations(*out);
  if (!parsed) return base::Fail(usererror::Text(std::string(kUnreadable), parsed.error()));
  return parsed;
}

// The record file is what lets an interrupted update be resumed. It is written before the first
// close, and entries leave it only as their desktops are dealt with on reopening. A failed install
// therefore leaves it on disk, and the next call reopens those desktops even if it finds nothing
// running.
base::Error Desktops::UpdateClaudeDesktop() {
  bool tls12 = false;
  {
    // Both answers are taken under one hold of the core's mutex, which is released before the slow
    // guest work begins.
    std::lock_guard lock(*core_.mu);
    if (core_.closing_locked && core_.closing_locked()) return Said(kUpdateClosing);
    tls12 = core_.install_tls12_compat_locked && core_.install_tls12_compat_locked();
  }
  const base::Context op = Operation();
  std::function<void()> keep_stop;
  if (core_.keep_network_alive_during_install) keep_stop = core_.keep_network_alive_during_install(op);
  // This ends the keep-alive on every way out of the function, the early error returns included.
  base::ScopeExit stop_keep{[&keep_stop] {
    if (keep_stop) keep_stop();
  }};

  // 1. Observe.
  const bool container = core_.container_configured && core_.container_configured();
  Observations observations;
  if (container) {
    auto [ctx, cancel] = base::WithTimeout(op, kContainerObserveLimit);
    // Both branches of the shell test exit with success, so a failed call means that the guest
    // could not be asked, not that the service is stopped.
    auto out = core_.guest ? core_.guest(ctx, "if systemctl is-active --quiet desktop-session.service; "
                                              "then echo running; else echo stopped; fi")
                           : base::Result<std::string>(base::Fail(std::string(kUnreadable)));
    cancel();
    if (!out) return out.error();
    accounts::claudeaccounts::DesktopObservation o;
    // echo adds a newline, hence the trim. No identity is set on this path, so a running default
    // desktop is recorded as null.
    o.running = base::TrimSpace(*out) == "running";
    observations["default"] = o;
  } else {
    auto [ctx, cancel] = base::WithTimeout(op, kObserveLimit);
    auto seen = InspectDesktops(ctx);
    cancel();
    if (!seen) return usererror::ExecutionFailure("读取 Claude Desktop 状态", seen.error(), "");
    observations = std::move(*seen);
  }

  // 2. The record left by an earlier update, merged.
  const std::string dir = core_.instance_dir ? core_.instance_dir() : std::string();
  const std::string record_path = dir + "/" + std::string(kRestoreRecordName);
  RestoreRecord record;
  {
    auto text = records::ReadPrivateBytes(record_path, kRecordLimit);
    // A missing file is the usual case. Any other read error ends the update while the desktops
    // are still open and before the record could be overwritten.
    if (!text && !base::Is(text.error(), base::ErrNotExist())) return text.error();
    if (text) {
      auto decoded = DecodeRestoreRecord(*text);
      if (decoded) {
        record = std::move(*decoded);
      } else {
        Log("warn", kUpdateSource, kInvalidRecord);
      }
    }
  }
  std::vector<std::string> to_close;
  for (const auto& [id, o] : observations) {
    // Browser-only sessions are neither closed nor recorded. Entries of the earlier record whose
    // desktops are not running now stay in it and are reopened at the end.
    if (!o.running || o.browser_only) continue;
    to_close.push_back(id);
    // What is seen now replaces the older entry. With {A: x, B: y} on disk and A running without
    // an identity, the result is {A: null, B: y}.
    record[id] = o.identity ? std::optional<RecordIdentity>(IdentityOf(*o.identity)) : std::nullopt;
  }

  // 3. Adopt observed ids into accounts.
  if (!to_close.empty() && !container) {
    if (!core_.with_accounts) return Said("无法读取 Claude 账号列表");
    // This runs before the record is written and before anything closes, so an error here leaves
    // both the desktops and the file untouched.
    if (base::Error err = core_.with_accounts(
            [&observations](accounts::claudeaccounts::ClaudeAccountList& list) -> base::Result<bool> {
              return accounts::claudeaccounts::MigrateDesktopInstances(list, observations);
            })) {
      return err;
    }
  }

  // 4. The record before anything closes.
  if (!record.empty()) {
    // If the process ended between a close and a later write, nothing would say which desktops to
    // reopen. That is why the write comes first and a failed write stops the update.
    if (base::Error err = platform::WritePrivateFile(record_path, EncodeRestoreRecord(record), RecordWrite())) {
      return err;
    }
  }
  // Set up only now, because earlier returns have closed nothing. From here on even a failure may
  // have changed what is running, so the cached state must go on every exit.
  base::ScopeExit after{[this] {
    status_.Invalidate();
    if (core_.raise_catalog_revision) core_.raise_catalog_revision();
  }};

  // 5. Close account desktops in byte order, the default last.
  std::sort(to_close.begin(), to_close.end());
  // For example a1, default, f2 becomes a1, f2, default.
  if (auto d = std::find(to_close.begin(), to_close.end(), "default"); d != to_close.end()) {
    to_close.erase(d);
    to_close.push_back("default");
  }
  if (!to_close.empty()) Message("正在关闭 Claude Desktop…");
  std::vector<std::string> closed;
  for (const std::string& id : to_close) {
    base::Error err;
    if (id == "default") {
      err = RunDesktopScript(std::string(kStopDefaultSession), std::chrono::seconds(30));
    } else {
      err = StopDesktopInstance(op, id);
    }
    if (err) {
      // Only the desktops already closed are passed, so the one that failed and those not yet
      // tried keep their entries in the rewritten record. If the reopening succeeds, the joined
      // error carries just the close failure.
      base::Error restore = RestoreUpdatedDesktops(op, record_path, record, closed, observations);
      return base::Join({err, restore});
    }
    closed.push_back(id);
    // The reopening step skips a desktop that is marked as running and still drops its entry.
    // Without this line a closed desktop would be forgotten instead of started.
    observations[id].running = false;
  }

  // 6. Install.
  Message("正在把 Claude Desktop 更新到官方最新版本，可在操作详情查看进度…");
  std::string script = "set -e\n";
  // The stop is repeated inside the install script, so it also covers a default session that was
  // not in the list to close. With set -e, a failing command ends the script.
  script += kStopDefaultSession;
  script += "\n";
  script += ClaudeDesktopInstallScript(core_.settings, tls12);
  if (!core_.run_install_maintenance_script) return Said("环境出口不可用，无法为安装准备下载代理");
  Writer out = core_.job_output ? core_.job_output() : Writer();
  if (base::Error err = core_.run_install_maintenance_script(op, script, out)) return err;

  // 7. Reopen everything recorded, default first.
  std::vector<std::string> ids;
  // The ids are copied out because the reopening erases entries from record as it goes. They
  // include those left by an earlier update.
  for (const auto& [id, identity] : record) ids.push_back(id);
  if (base::Error err = RestoreUpdatedDesktops(op, record_path, record, ids, observations)) {
    // The separate text tells the user that the installation itself succeeded and only the
    // reopening failed.
    return usererror::Text("Claude Desktop 已更新，但重新打开失败：" + err.message(), err);
  }
  return {};
}

// Serves both the rollback after a failed close, with just the closed ids, and the reopening after
// an install, with all recorded ids. It reorders its own copy of ids but changes record and
// observations in place for the caller.
base::Error Desktops::RestoreUpdatedDesktops(const base::Context& ctx,
                                             const std::string& record_path, RestoreRecord& record,
                                             std::vector<std::string> ids,
                                             Observations& observations) {
  // With nothing to reopen the file is left alone, so a failure on the very first close keeps the
  // record as written.
  if (ids.empty()) return {};
  if (ctx.done()) return ctx.err();

  // Rebind the recorded identities, and keep the list for the targets.
  accounts::claudeaccounts::ClaudeAccountList list;
  if (!core_.with_accounts) return Said("无法读取 Claude 账号列表");
  if (base::Error err = core_.with_accounts(
          [&](accounts::claudeaccounts::ClaudeAccountList& loaded) -> base::Result<bool> {
            bool changed = false;
            for (const std::string& id : ids) {
              auto entry = record.find(id);
              if (entry == record.end() || !entry->second) continue;
              // A redirected id is not bound to its recorded login; the loop below opens its
              // target instead.
              if (loaded.desktop_redirects.contains(id)) continue;
              changed |= accounts::claudeaccounts::BindDesktop(loaded, id, SnapshotOf(*entry->second)).changed;
            }
            // Copied after the binding, so the lookups below see the accounts as they now hold the
            // desktops.
            list = loaded;
            return changed;
          })) {
    return err;
  }

  Message("正在打开 Claude Desktop…");
  if (auto d = std::find(ids.begin(), ids.end(), "default"); d != ids.end() && d != ids.begin()) {
    ids.erase(d);
    ids.insert(ids.begin(), "default");
  }
  std::vector<base::Error> errors;
  for (const std::string& id : ids) {
    std::string target = id;
    // An empty redirect counts as none, and the id is then its own target.
    if (auto r = list.desktop_redirects.find(id); r != list.desktop_redirects.end() && !r->second.empty()) {
      target = r->second;
    }
    const auto seen = observations.find(target);
    const bool running = seen != observations.end() && seen->second.running;
    // A desktop that already runs, or that no account in the list holds, is not started, but its
    // entry is dropped below all the same.
    if (accounts::claudeaccounts::HasDesktop(list, target) && !running) {
      base::Error err;
      if (target == "default") {
        err = StartClaudeDesktop();
      } else {
        accounts::claudeaccounts::ClaudeAccount account;
        for (const accounts::claudeaccounts::ClaudeAccount& a : list.accounts) {
          if (a.desktop_instance_id == target) account = a;
        }
        err = ChangeDesktop(ctx, target, "start", account);
      }
      if (err) {
        errors.push_back(err);
        // Skipping the erase keeps the failed desktop recorded for the next update, and the
        // remaining ones are still tried.
        continue;
      }
      // Marking the target as running keeps it from being started twice. If B redirects to A and
      // both are recorded, the second one finds A open and only loses its entry.
      observations[target] = accounts::claudeaccounts::DesktopObservation{0, true, std::nullopt, false};
    }
    // The entry is keyed by the recorded id, which may differ from the target that was opened.
    record.erase(id);
  }
  base::Error write;
  if (record.empty()) {
    // A file that is already gone is the wanted end state, so ENOENT is no error.
    if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
      write = base::Error::New("remove " + record_path + ": " + std::string(std::strerror(errno)));
    }
  } else {
    // What remains are the desktops that failed to open and those that were not in ids.
    write = platform::WritePrivateFile(record_path, EncodeRestoreRecord(record), RecordWrite());
  }
  if (write) errors.push_back(write);
  return base::Join(errors);
}

}  // namespace tolv::desktop::claudedesktop
