// tolv-netlab discover --key TEXT --system NAME --home DIR [--data DIR] [--config DIR]
//
//   Reads the proxy-client folders of the table for system NAME under the
//   given home, data and configuration folders, signs the entries with TEXT,
//   and prints {"configs":[...]} exactly as the list route answers it, then
//   a line feed.
//
// tolv-netlab bridge NODE_SOCKET
//
//   Starts an account link's loopback bridge towards the Unix socket
//   NODE_SOCKET, prints one line "<address> <token>", serves until standard
//   input ends, then closes the bridge and exits 0.
//
// A wrong command line exits 2 with a usage line on standard error and
// nothing on standard output.
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include <unistd.h>

#include "internal/network/accountnet/bridge.h"
#include "internal/network/proxyimport/discover.h"

namespace {

int Usage() {
  std::cerr << "usage: tolv-netlab discover --key TEXT --system NAME --home DIR [--data DIR] "
               "[--config DIR]\n       tolv-netlab bridge NODE_SOCKET\n";
  return 2;
}

int Bridge(const std::string& node_socket) {
  using namespace tolv;
  auto bridge = tolv::network::accountnet::AccountNetworkBridge::Start(node_socket);
  if (!bridge) {
    std::cerr << bridge.error().message() << "\n";
    return 1;
  }
  std::cout << (*bridge)->addr() << " " << (*bridge)->token() << std::endl;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  (*bridge)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolv;
  if (argc == 3 && std::string_view(argv[1]) == "bridge" && argv[2][0] != '\0')
    return Bridge(argv[2]);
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
  std::vector<tolv::network::proxyimport::Config> list = tolv::network::proxyimport::Scan(
      tolv::network::proxyimport::Locations(flags["--system"], flags["--home"], flags["--data"], flags["--config"]),
      flags["--key"]);
  auto text = tolv::network::proxyimport::EncodeConfigs(list);
  if (!text) {
    std::cerr << text.error().message() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return std::cout.good() ? 0 : 1;
}
