#include "internal/vm/config/store/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/process.h"

namespace tolv::vm::config::store {

const base::Error& ErrHostAgentLaunchPending() {
  return base::Sentinel<ErrHostAgentLaunchPending>("hostagent startup is pending");
}

namespace {

// "%w: cannot inspect launch record: %w"; it tests as a pending launch and
// as its cause.
class UnreadableRecord : public base::ErrorNode {
 public:
  explicit UnreadableRecord(base::Error cause) : cause_(std::move(cause)) {}
  std::string message() const override {
    return ErrHostAgentLaunchPending().message() + ": cannot inspect launch record: " +
           cause_.message();
  }
  std::vector<base::Error> causes() const override { return {ErrHostAgentLaunchPending(), cause_}; }

 private:
  base::Error cause_;
};

base::Error Unreadable(base::Error cause) {
  return base::Error(std::make_shared<UnreadableRecord>(std::move(cause)));
}

}  // namespace

base::Error CheckHostAgentLaunch(const std::string& instance_dir) {
  const std::string path = instance_dir + "/" + kLaunchRecordName;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {};
    return Unreadable(base::PathErr("open", path, errno));
  }
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return Unreadable(base::PathErr("read", path, errno));
  }
  // The first two white-space-separated items; anything after them is ignored.
  std::vector<std::string_view> items;
  std::string_view rest(buf, static_cast<size_t>(n));
  while (items.size() < 2) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    items.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (items.size() < 2) return {};
  std::string_view pid_text = items[0];
  std::string_view token = items[1];
  int pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return {};
  if (!platform::ProcessAlive(pid)) return {};
  auto current = platform::ProcessStarted(pid);
  if (!current || *current != token) return {};
  return base::WithCause(ErrHostAgentLaunchPending().message() + ": PID " + std::to_string(pid),
                         ErrHostAgentLaunchPending());
}

}  // namespace tolv::vm::config::store
