// vm-config: runs one operation of the VM configuration layer and prints
// its result, for the driver tests and the benchmarks; not a product
// command. Success exits 0 with the result on standard output; failure
// exits 1 with the error's text and a newline on standard error. Log lines
// go to standard error.
//
//   vm-config load FILE              the filled configuration as JSON
//   vm-config validate FILE          load, resolve the VM type, then the rules
//   vm-config inspect NAME           the instance record as JSON
//   vm-config inspect-all N1 N2 ...  inspects each instance; prints the time taken
//   vm-config launch DIR             whether a host agent is being launched
//   vm-config start-token PID        the process start token
//   vm-config driver-info NAME       the registered driver's Info as JSON
//   vm-config networks               the networks of networks.yaml, sorted
//   vm-config mac TEXT               the derived MAC address
//   vm-config name NAME              instance-name rule
//   vm-config identity-new           a new hardware identity as JSON
//   vm-config identity-check JSON    the identity rules
//   vm-config edit FILE EXPR         the edited bytes (the file is not written)
//   vm-config validate-content FILE  whether the file reads as YAML
//   vm-config home                   the VM home
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/config/guestidentity/guestidentity.h"
#include "internal/vm/config/store/store.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/zevizezi/validate.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/builtin/builtin.h"
#include "internal/vm/drivers/osutil/osutil.h"
#include "internal/vm/drivers/registry/registry.h"
#include "internal/vm/network/networks/networks.h"
#include "internal/vm/config/store/launch.h"
#include "internal/vm/config/yqutil/yqutil.h"

namespace {

using namespace tolv;
namespace dirnames = vm::config::dirnames;
namespace guestidentity = vm::config::guestidentity;
namespace yqutil = vm::config::yqutil;

int Fail(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

int Out(const std::string& text) {
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

using vm::config::fileutil::ReadFile;

int Usage() {
  return Fail("usage: vm-config load|validate|inspect|inspect-all|launch|start-token|driver-info|networks|mac|name|identity-new|identity-check|edit|edit-plain|validate-content|home ...");
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view op = argv[1];
  auto arg = [&](int i) -> std::optional<std::string> {
    if (argc <= i) return std::nullopt;
    return std::string(argv[i]);
  };
  if (op == "name" && arg(2)) {
    if (base::Error err = dirnames::ValidateInstName(*arg(2))) return Fail(err.message());
    return 0;
  }
  if (op == "load" && arg(2)) {
    auto doc = ReadFile(*arg(2));
    if (!doc) return Fail(doc.error().message());
    auto y = vm::config::zevizezi::LoadWithWarnings(base::Context::Background(), *doc, *arg(2));
    if (!y) return Fail(y.error().message());
    auto text = json::Encode(*y);
    if (!text) return Fail(text.error().message());
    return Out(*text + "\n");
  }
  if (op == "validate" && arg(2)) {
    auto doc = ReadFile(*arg(2));
    if (!doc) return Fail(doc.error().message());
    auto y = vm::config::zevizezi::LoadWithWarnings(base::Context::Background(), *doc, *arg(2));
    if (!y) return Fail(y.error().message());
    if (base::Error err = vm::drivers::registry::ResolveVMType(*y)) return Fail(err.message());
    if (base::Error err = vm::config::zevizezi::Validate(*y, true)) return Fail(err.message());
    return 0;
  }
  if (op == "inspect" && arg(2)) {
    vm::drivers::builtin::RegisterDrivers();
    auto inst = vm::config::store::Inspect(base::Context::Background(), *arg(2));
    if (!inst) return Fail(inst.error().message());
    auto text = vm::config::doradize::InstanceToJSON(**inst);
    if (!text) return Fail(text.error().message());
    return Out(*text + "\n");
  }
  if (op == "inspect-all" && arg(2)) {
    auto start = std::chrono::steady_clock::now();
    int n = 0;
    for (int i = 2; i < argc; ++i, ++n) {
      auto inst = vm::config::store::Inspect(base::Context::Background(), argv[i]);
      if (!inst) return Fail(inst.error().message());
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return Out(std::to_string(n) + " instances in " + std::to_string(ms) + " ms\n");
  }
  if (op == "launch" && arg(2)) {
    if (base::Error err = vm::config::store::CheckHostAgentLaunch(*arg(2))) return Fail(err.message());
    return 0;
  }
  if (op == "start-token" && arg(2)) {
    return Out(vm::drivers::osutil::ProcessStartToken(std::atoi(arg(2)->c_str())) + "\n");
  }
  if (op == "driver-info" && arg(2)) {
    vm::drivers::builtin::RegisterDrivers();
    auto found = vm::drivers::registry::Get(*arg(2));
    if (!found.found) return Fail("driver " + *arg(2) + " is not registered");
    if (!found.internal) return Fail("driver " + *arg(2) + " is an external program");
    auto text = json::Encode(found.internal->GetInfo(base::Context::Background()));
    if (!text) return Fail(text.error().message());
    return Out(*text + "\n");
  }
  if (op == "mac" && arg(2)) return Out(vm::config::zevizezi::MACAddress(*arg(2)) + "\n");
  if (op == "networks") {
    const auto& config = vm::network::networks::LoadCache();
    if (!config) return Fail(config.error().message());
    std::string out;
    for (const auto& [name, n] : *config->networks) out += name + "\n";  // a std::map: sorted
    return Out(out);
  }
  if (op == "home") {
    auto home = dirnames::VuvuDir();
    if (!home) return Fail(home.error().message());
    return Out(*home + "\n");
  }
  if (op == "identity-new") {
    auto id = guestidentity::New();
    if (!id) return Fail(id.error().message());
    auto text = json::Encode(*id);
    if (!text) return Fail(text.error().message());
    return Out(*text + "\n");
  }
  if (op == "identity-check" && arg(2)) {
    guestidentity::Identity id;
    if (base::Error err = json::DecodeStrict(*arg(2), id)) return Fail(err.message());
    if (base::Error err = id.Validate()) return Fail(err.message());
    return 0;
  }
  if (op == "edit" && arg(2) && arg(3)) {
    auto doc = ReadFile(*arg(2));
    if (!doc) return Fail(doc.error().message());
    auto out = yqutil::EvaluateExpression(base::Context::Background(), *arg(3), *doc);
    if (!out) return Fail(out.error().message());
    return Out(*out);
  }
  if (op == "edit-plain" && arg(2) && arg(3)) {
    auto doc = ReadFile(*arg(2));
    if (!doc) return Fail(doc.error().message());
    auto out = yqutil::EvaluateExpressionPlain(*arg(3), *doc, /*color=*/false);
    if (!out) return Fail(out.error().message());
    return Out(*out);
  }
  if (op == "validate-content" && arg(2)) {
    auto doc = ReadFile(*arg(2));
    if (!doc) return Fail(doc.error().message());
    if (base::Error err = yqutil::ValidateContent(*doc)) return Fail(err.message());
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  // The VM home comes from this program's own environment, read once
  // before anything else runs; the layer asks through the lookup.
  std::optional<std::string> home, logical;
  if (const char* v = std::getenv("VUVU_HOME")) home = v;
  if (const char* v = std::getenv("TOLV_LOGICAL_VUVU_HOME")) logical = v;
  dirnames::SetEnvLookup([home, logical](std::string_view name) -> std::optional<std::string> {
    if (name == "VUVU_HOME") return home;
    if (name == "TOLV_LOGICAL_VUVU_HOME") return logical;
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  return Run(argc, argv);
}
