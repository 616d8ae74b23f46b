// tolv-client: the lightweight workbench client.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/version/version.h"

namespace {

std::string HelpText() {
  return "Tolv remote client " + tolv::version::Version() +
         "\nCommands: desktop --json, serve, prepare-update. Workloads run on the selected remote "
         "host.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "help";
  if (cmd == "help" || cmd == "--help") {
    std::string help = HelpText();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  // The rest of the command line arrives with the workbench service.
  std::fputs(
      "{\"message\":\"轻量客户端只负责连接；请在远程工作台管理运行环境\",\"status\":\"error\"}\n",
      stdout);
  return 1;
}
