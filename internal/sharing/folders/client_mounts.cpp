#include "internal/sharing/folders/client_mounts.h"

#include <algorithm>

namespace tolv::sharing::folders {

bool IsClientMountPath(std::string_view guest_path) {
  return guest_path == kClientMountsDir ||
         (guest_path.starts_with(kClientMountsDir) &&
          guest_path.substr(kClientMountsDir.size()).starts_with('/'));
}

const std::string& ClientMountCleanupScript() {
  static const std::string script = R"SCRIPT(set -euo pipefail
dir=/run/client-projects
if [ -L "$dir" ]; then
  echo "client project mounts folder is a symbolic link" >&2
  exit 1
fi
if [ ! -d "$dir" ]; then
  exit 0
fi
privileged=(sudo -n)
if [ "$(id -u)" = 0 ]; then
  privileged=()
fi
shopt -s nullglob dotglob
for entry in "$dir"/*; do
  name=${entry##*/}
  [[ $name =~ ^[0-9a-f]{32}$ ]] || continue
  [ -L "$entry" ] && continue
  fstype=$(findmnt -n -o FSTYPE --mountpoint "$entry" 2>/dev/null | tail -n 1 || true)
  case "$fstype" in
    "") ;;
    fuse.sshfs) "${privileged[@]}" umount -l "$entry" ;;
    *) continue ;;
  esac
  "${privileged[@]}" rmdir "$entry" 2>/dev/null || true
done
)SCRIPT";
  return script;
}

namespace {

// A mount a project may use: confirmed ready and not ended.
bool Usable(const ClientMount& m) { return m.ready && !m.ctx.done(); }

}  // namespace

bool ClientMounts::UsableLocked(std::string_view guest_path) const {
  if (!table_) return false;
  auto it = table_->find(guest_path);
  return it != table_->end() && Usable(*it->second);
}

base::Result<std::string> ClientMounts::Workspace(std::string_view guest_path) const {
  std::lock_guard lock(mu_);
  if (UsableLocked(guest_path)) return std::string(guest_path);
  return base::Fail(std::string(kClientMountGone));
}

void ClientMounts::Append(std::vector<std::string>& paths) const {
  std::vector<std::string> add;
  {
    std::lock_guard lock(mu_);
    if (!table_) return;
    for (const auto& [path, m] : *table_) {
      if (Usable(*m) && std::find(paths.begin(), paths.end(), path) == paths.end()) {
        add.push_back(path);
      }
    }
  }
  std::sort(add.begin(), add.end());
  paths.insert(paths.end(), add.begin(), add.end());
}

void ClientMounts::Close() {
  std::vector<std::shared_ptr<ClientMount>> all;
  {
    std::lock_guard lock(mu_);
    if (!table_) return;
    for (const auto& [path, m] : *table_) {
      if (m->end) m->end();
      all.push_back(m);
    }
  }
  for (const auto& m : all) m->done->wait();
}

base::Error ClientMounts::Recover(const base::Context& ctx, const GuestScriptFunc& run) {
  if (Recovered()) return {};
  if (base::Error err = run(ctx, ClientMountCleanupScript())) {
    return base::WithCause(std::string(kClientMountCleanupFailed), err);
  }
  std::lock_guard lock(mu_);
  if (!table_) table_.emplace();
  return {};
}

bool ClientMounts::Recovered() const {
  std::lock_guard lock(mu_);
  return table_.has_value();
}

base::Error ClientMounts::Add(const std::string& guest_path, std::shared_ptr<ClientMount> mount) {
  std::lock_guard lock(mu_);
  if (!table_) return base::Error::New(std::string(kClientMountCleanupFailed));
  if (table_->contains(guest_path)) return base::Error::New("client mount already exists");
  table_->emplace(guest_path, std::move(mount));
  return {};
}

bool ClientMounts::SetReady(std::string_view guest_path) {
  std::lock_guard lock(mu_);
  if (!table_) return false;
  auto it = table_->find(guest_path);
  if (it == table_->end() || it->second->ctx.done()) return false;
  it->second->ready = true;
  return true;
}

void ClientMounts::Remove(std::string_view guest_path, const std::shared_ptr<ClientMount>& mount) {
  std::lock_guard lock(mu_);
  if (!table_) return;
  auto it = table_->find(guest_path);
  if (it != table_->end() && it->second == mount) table_->erase(it);
}

std::string ClientMounts::OpenProject() const {
  std::lock_guard lock(mu_);
  return open_project_;
}

void ClientMounts::SetOpenProject(std::string guest_path) {
  std::lock_guard lock(mu_);
  open_project_ = std::move(guest_path);
}

ClientMounts::OpenShare ClientMounts::OpenProjectShare() const {
  std::lock_guard lock(mu_);
  return {open_project_, !open_project_.empty() && UsableLocked(open_project_)};
}

}  // namespace tolv::sharing::folders
