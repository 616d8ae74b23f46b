#include "internal/vm/store/launch.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/platform/process.h"

namespace tolv::vm::store {

const base::Error& ErrHostAgentLaunchPending() {
  return base::Sentinel<ErrHostAgentLaunchPending>("hostagent startup is pending");
}

namespace {

// "<pending>: <detail>", testable as a pending launch and as its cause.
class Pending : public base::ErrorNode {
 public:
  Pending(std::string detail, base::Error cause)
      : detail_(std::move(detail)), cause_(std::move(cause)) {}
  std::string message() const override {
    return ErrHostAgentLaunchPending().message() + ": " + detail_ +
           (cause_ ? ": " + cause_.message() : "");
  }
  std::vector<base::Error> causes() const override {
    if (cause_) return {ErrHostAgentLaunchPending(), cause_};
    return {ErrHostAgentLaunchPending()};
  }

 private:
  std::string detail_;
  base::Error cause_;
};

}  // namespace

base::Error CheckHostAgentLaunch(const std::string& instance_dir) {
  const std::string path = instance_dir + "/" + kLaunchRecordName;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return {};
    return base::Error(std::make_shared<Pending>("cannot inspect launch record",
                                                 base::PathErr("open", path, errno)));
  }
  std::string pid_text, token;
  in >> pid_text >> token;
  if (token.empty()) return {};
  int pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return {};
  if (!platform::ProcessAlive(pid)) return {};
  auto current = platform::ProcessStarted(pid);
  if (!current || *current != token) return {};
  return base::Error(std::make_shared<Pending>("PID " + std::to_string(pid), base::Error()));
}

}  // namespace tolv::vm::store
