/*
 * Opens a pseudo-terminal pair and hands it over fully set up: unlocked, raw, sized, and with a
 * non-blocking master. Any step that fails ends the sequence with an error naming the call.
 */
#include "internal/foundation/platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tolv::platform {

base::Result<PseudoTerminal> OpenPseudoTerminal(TerminalSize size) {
  if (size.cols == 0 || size.rows == 0) return base::Fail("pty: the window size has a zero");
  PseudoTerminal t;
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  t.master = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.master) return base::Fail(base::SysErr("posix_openpt", errno));
  if (grantpt(t.master.get()) != 0) return base::Fail(base::SysErr("grantpt", errno));
  // Must come before the open below, which the kernel refuses while the pair is locked.
  if (unlockpt(t.master.get()) != 0) return base::Fail(base::SysErr("unlockpt", errno));
  char name[128];
  // Returns the error number itself, so errno is not consulted.
  if (int e = ptsname_r(t.master.get(), name, sizeof name); e != 0)
    return base::Fail(base::SysErr("ptsname", e));
  t.slave = UniqueFd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.slave) return base::Fail(base::PathErr("open", name, errno));

  termios mode{};
  if (tcgetattr(t.slave.get(), &mode) != 0) return base::Fail(base::SysErr("tcgetattr", errno));
  cfmakeraw(&mode);
  if (tcsetattr(t.slave.get(), TCSANOW, &mode) != 0)
    return base::Fail(base::SysErr("tcsetattr", errno));
  if (base::Error err = SetTerminalSize(t.slave.get(), size)) return base::Fail(err);

  // The two sides are separate open files, so O_NONBLOCK here leaves the slave blocking.
  const int flags = fcntl(t.master.get(), F_GETFL);
  if (flags < 0 || fcntl(t.master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return base::Fail(base::SysErr("fcntl", errno));
  return t;
}

base::Error SetTerminalSize(int fd, TerminalSize size) {
  if (size.cols == 0 || size.rows == 0) return base::Error::New("pty: the window size has a zero");
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::SysErr("ioctl TIOCSWINSZ", errno);
  return {};
}

// Reports what the kernel holds, so a terminal whose size was never set yields zeros, not an
// error.
base::Result<TerminalSize> TerminalSizeOf(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Fail(base::SysErr("ioctl TIOCGWINSZ", errno));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

}  // namespace tolv::platform
