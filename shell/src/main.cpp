// quillbox: the desktop shell.
//
// Runs start-up up to the application state and gives it the feature areas'
// state parts (the client manager and the cloud sign-in's credential store).
// This build has no window yet, so it then stops with the start-up failure
// of the window step.
#include <cstdio>
#include <string>

#include "shell/src/app/startup.h"
#include "shell/src/cloud_workspace/area.h"
#include "shell/src/sidecar/install.h"

int main() {
  auto state = tolv::shell::StartUp({});
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return state.error().exit_code;
  }
  tolv::shell::InstallSidecar(*state);
  tolv::shell::InstallCloudWorkspaceState(*state);
  std::fprintf(stderr, "QuillBox启动失败：%s\n", "此版本尚未包含桌面窗口。");
  return 1;
}
