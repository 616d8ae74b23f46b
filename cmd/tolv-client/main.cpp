// tolv-client: the lightweight workbench client.
#include <string>
#include <vector>

#include "cmd/tolv-client/cli.h"
#include "cmd/tolv-client/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return tolv::client::Main(words, tolv::client::DefaultCommands(), tolv::client::ProcessIO());
}
