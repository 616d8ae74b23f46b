/*
 * Turns a client path and method into one operation on the saved hosts or on the SSH configuration
 * import. Handle picks the handler; a handler reads its body through the environment's hook, works
 * on the store, and writes one answer before it returns. Changing and deleting a host take the
 * change hold first and keep it until the answer is written, so the in-use check still counts when
 * the store is touched. The import compares the revision the client saw with a fresh read of the
 * configuration before it saves.
 */
#include "internal/hosts/remote/host_routes.h"

#include <map>
#include <set>
#include <utility>

#include "internal/hosts/remote/text_util.h"

namespace tolv::hosts::remote {
namespace {

struct HostsReply {
  std::vector<HostProfile> hosts;
};

// The pointer is unnamed and never read; its type alone selects this overload.
constexpr auto JsonFields(const HostsReply*) {
  return json::Fields(json::Field("hosts", &HostsReply::hosts));
}

struct OKReply {
  bool ok = true;
};

constexpr auto JsonFields(const OKReply*) { return json::Fields(json::Field("ok", &OKReply::ok)); }

// The refusal text in SSHConfig spells out the same 100, so both change together.
constexpr size_t kMaxChosenAliases = 100;

}  // namespace

HostRoutes::HostRoutes(HostRoutesEnv env) : env_(std::move(env)), store_(env_.config_dir) {}

// On false the answer is already written, so callers return at once and write nothing more.
template <class T>
bool HostRoutes::ReadBody(web::ResponseWriter& w, const web::Request& r, T& target) {
  return env_.read_json(
      w, r, [&target](std::string_view text) { return json::DecodeStrict(text, target); });
}

// The hold lasts as long as the returned pointer, so callers keep it in a local variable up to
// their return. Null means only that no hook is set.
std::shared_ptr<void> HostRoutes::HoldChanges() {
  return env_.hold_host_changes ? env_.hold_host_changes() : nullptr;
}

bool HostRoutes::Handle(std::string_view path, web::ResponseWriter& w, web::Request& r) {
  if (path == "ssh-config") {
    SSHConfig(w, r);
    return true;
  }
  if (path == "hosts") {
    if (r.method == "GET") {
      ListHosts(w, r);
      return true;
    }
    if (r.method == "POST") {
      CreateHost(w, r);
      return true;
    }
    return false;
  }
  // "hosts/" is 6 characters, so "hosts/" alone falls through to false, while "hosts/abc" gives
  // the id "abc".
  if (path.starts_with("hosts/") && path.size() > 6) {
    std::string_view id = path.substr(6);
    if (r.method == "PUT") {
      UpdateHost(w, r, id);
      return true;
    }
    if (r.method == "DELETE") {
      DeleteHost(w, r, id);
      return true;
    }
  }
  return false;
}

void HostRoutes::ListHosts(web::ResponseWriter& w, web::Request&) {
  auto hosts = store_.List();
  if (!hosts) {
    env_.request_error(w, hosts.error());
    return;
  }
  Reply(w, HostsReply{std::move(*hosts)});
}

void HostRoutes::CreateHost(web::ResponseWriter& w, web::Request& r) {
  HostProfile profile;
  if (!ReadBody(w, r, profile)) return;
  profile.id.clear();
  auto hold = HoldChanges();
  auto saved = store_.Upsert(std::move(profile));
  if (!saved) {
    env_.request_error(w, saved.error());
    return;
  }
  Reply(w, *saved);
}

void HostRoutes::UpdateHost(web::ResponseWriter& w, web::Request& r, std::string_view id) {
  HostProfile profile;
  if (!ReadBody(w, r, profile)) return;
  // The id of the path replaces whatever id the body carried.
  profile.id = std::string(id);
  // Taken after the body is read, so a slow upload does not keep the hold.
  auto hold = HoldChanges();
  if (env_.host_in_use(profile.id)) {
    web::Error(w, "请先断开这台主机，再修改连接配置", 409);
    return;
  }
  auto saved = store_.Upsert(std::move(profile));
  if (!saved) {
    env_.request_error(w, saved.error());
    return;
  }
  Reply(w, *saved);
}

void HostRoutes::DeleteHost(web::ResponseWriter& w, web::Request&, std::string_view id) {
  auto hold = HoldChanges();
  if (env_.host_in_use(id)) {
    web::Error(w, "请先断开这台主机，再删除本机连接配置", 409);
    return;
  }
  if (base::Error err = store_.Delete(id)) {
    env_.request_error(w, err);
    return;
  }
  Reply(w, OKReply{});
}

void HostRoutes::SSHConfig(web::ResponseWriter& w, web::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    w.header().Set("Allow", "GET, POST");
    web::Error(w, "请求方法不支持", 405);
    return;
  }
  SSHImportRequest request;
  if (r.method == "POST" && !ReadBody(w, r, request)) return;
  auto preview = env_.read_ssh_config ? env_.read_ssh_config() : ReadSSHConfig();
  if (!preview) {
    env_.request_error(w, preview.error());
    return;
  }
  if (r.method == "GET") {
    Reply(w, *preview);
    return;
  }
  if (request.revision.empty() || request.revision != preview->revision) {
    web::Error(w, "SSH 配置已变化，请重新打开导入预览", 409);
    return;
  }
  if (request.aliases.empty() || request.aliases.size() > kMaxChosenAliases) {
    web::Error(w, "请选择 1 至 100 个 SSH 主机", 400);
    return;
  }
  // The values point into preview->hosts, which must stay unchanged until the chosen profiles are
  // copied.
  std::map<std::string, const HostProfile*, std::less<>> offered;
  for (const HostProfile& p : preview->hosts) offered.emplace(AsciiLower(p.name), &p);
  std::set<std::string, std::less<>> chosen_keys;
  std::vector<HostProfile> chosen;
  for (const std::string& alias : request.aliases) {
    std::string key = AsciiLower(alias);
    auto it = offered.find(key);
    // One unknown or repeated alias refuses the whole request before the store is touched: "Work"
    // and "work" share the key "work", so the second insert fails.
    if (it == offered.end() || !chosen_keys.insert(key).second) {
      web::Error(w, "SSH 主机选择无效，请重新打开导入预览", 400);
      return;
    }
    chosen.push_back(*it->second);
  }
  auto imported = store_.ImportSSHHosts(std::move(chosen));
  if (!imported) {
    env_.request_error(w, imported.error());
    return;
  }
  SSHImportReply reply;
  // Counted before the list is moved away: 3 aliases with 2 imported give 1.
  reply.skipped = static_cast<int64_t>(request.aliases.size() - imported->size());
  reply.imported = std::move(*imported);
  Reply(w, reply);
}

}  // namespace tolv::hosts::remote
