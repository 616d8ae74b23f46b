// quillbox: the desktop shell.
//
// Runs start-up up to the application state. This build has no window yet,
// so it then stops with the start-up failure of the window step.
#include <cstdio>
#include <string>

#include "shell/src/app/startup.h"

int main() {
  auto state = tolv::shell::StartUp({});
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return state.error().exit_code;
  }
  std::fprintf(stderr, "QuillBox启动失败：%s\n", "此版本尚未包含桌面窗口。");
  return 1;
}
