#include "shell/src/sidecar/install.h"

namespace tolv::shell {

void InstallSidecar(AppState& state) {
  auto sidecar = std::make_shared<SidecarState>(state.core->data_root);
  std::weak_ptr<CoreState> core = state.core;
  sidecar->SetOnChange([core] {
    if (auto c = core.lock()) c->change.Notify();
  });
  std::weak_ptr<SidecarState> weak = sidecar;
  state.core->stop_client = [weak] {
    if (auto s = weak.lock()) StopTolvClient(*s);
  };
  state.core->sidecar = std::move(sidecar);
}

ClientSearch AppClientSearch(const CoreState& core, bool development_fallback) {
  ClientSearch search = DefaultClientSearch(
      core.resource_dir.empty() ? std::nullopt : std::optional<std::string>(core.resource_dir));
  if (!core.resource_dir.empty()) search.executable_dir = core.resource_dir;
  if (!development_fallback) search.development_dir.clear();
  return search;
}

}  // namespace tolv::shell
