// guest-scripts: the guest provisioning scripts and their programs, as the
// client carries them.
//
//   guest-scripts script NAME [--profile DIR]
//   guest-scripts file PATH
//   guest-scripts files
//
// An unknown name or path ends with exit 1, bad usage with exit 2.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"

namespace {

int Usage() {
  std::cerr << "usage: guest-scripts script NAME [--profile DIR] | file PATH | files\n";
  return 2;
}

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  namespace gp = tolv::guest::guestpayload;
  if (args[0] == "files" && args.size() == 1) {
    for (const std::string& path : gp::ProgramPaths()) std::cout << path << "\n";
    return 0;
  }
  if (args[0] == "file" && args.size() == 2) {
    auto bytes = gp::Program(args[1]);
    if (!bytes) {
      std::cerr << "guest-scripts: no guest program at " << args[1] << "\n";
      return 1;
    }
    Print(*bytes);
    return 0;
  }
  if (args[0] == "script" && (args.size() == 2 || (args.size() == 4 && args[2] == "--profile"))) {
    const std::string* script = gp::ScriptByName(args[1]);
    if (script == nullptr) {
      std::cerr << "guest-scripts: no script named " << args[1] << "\n";
      return 1;
    }
    if (args.size() == 2) {
      Print(*script);
      return 0;
    }
    auto rewritten = tolv::guest::guestprofile::LinuxTemplate(std::string(args[3]), *script);
    if (!rewritten) {
      std::cerr << "guest-scripts: " << rewritten.error().message() << "\n";
      return 1;
    }
    Print(*rewritten);
    return 0;
  }
  return Usage();
}
