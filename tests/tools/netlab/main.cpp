// tolv-netlab discover --key TEXT --system NAME --home DIR [--data DIR] [--config DIR]
//
// Reads the proxy-client folders of the table for system NAME under the
// given home, data and configuration folders, signs the entries with TEXT,
// and prints {"configs":[...]} exactly as the list route answers it, then a
// line feed. A wrong command line exits 2 with a usage line on standard
// error and nothing on standard output.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "internal/proxyimport/discover.h"

namespace {

int Usage() {
  std::cerr << "usage: tolv-netlab discover --key TEXT --system NAME --home DIR [--data DIR] "
               "[--config DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolv;
  if (argc < 2 || std::string_view(argv[1]) != "discover") return Usage();
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc ||
        (flag != "--key" && flag != "--system" && flag != "--home" && flag != "--data" &&
         flag != "--config") ||
        flags.contains(std::string(flag)))
      return Usage();
    flags[std::string(flag)] = argv[i + 1];
  }
  if (!flags.contains("--key") || !flags.contains("--system") || !flags.contains("--home") ||
      flags["--home"].empty())
    return Usage();
  std::vector<proxyimport::Config> list = proxyimport::Scan(
      proxyimport::Locations(flags["--system"], flags["--home"], flags["--data"], flags["--config"]),
      flags["--key"]);
  auto text = proxyimport::EncodeConfigs(list);
  if (!text) {
    std::cerr << text.error().message() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return std::cout.good() ? 0 : 1;
}
