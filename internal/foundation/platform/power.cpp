#include "internal/foundation/platform/power.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolv::platform {
namespace {

std::string BusText(int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    std::string t = e->name != nullptr ? e->name : "";
    if (e->message != nullptr) t += std::string(t.empty() ? "" : ": ") + e->message;
    return t;
  }
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace

base::Error HoldPowerRequest(const base::Context& ctx, const std::function<void()>& on_active) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return base::Error::New("无法创建主机防休眠请求：" + BusText(r, nullptr));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss",
                         "sleep:idle", "Tolv", "Tolv 远程连接待机", "block");
  if (r < 0) {
    std::string text = "无法创建主机防休眠请求：" + BusText(r, &err);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return base::Error::New(text);
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  int held = r >= 0 && fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  int dup_errno = errno;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  // The bus is not needed while the lock is held.
  sd_bus_flush_close_unref(bus);
  if (held < 0) {
    std::string why = r < 0 ? BusText(r, nullptr) : std::strerror(dup_errno);
    return base::Error::New("无法启用主机防休眠请求：" + why);
  }
  if (on_active) on_active();
  ctx.wait();
  ::close(held);
  return ctx.err();
}

}  // namespace tolv::platform
