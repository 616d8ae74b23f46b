#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view kHelp =
    "tolv-client: the lightweight workbench client\n"
    "\n"
    "Usage:\n"
    "  tolv-client help\n"
    "  tolv-client serve [--json] [--managed-config PATH]\n";
}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "help";
  if (cmd == "help" || cmd == "--help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  std::fputs("{\"message\":\"this command is not available in this build yet\",\"status\":\"error\"}\n",
             stdout);
  return 1;
}
