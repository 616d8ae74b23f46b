// Pseudo terminals: the host side of a terminal whose child program sees a
// real terminal. On Windows this is a pseudo console (ConPTY); on Linux a
// pseudo-terminal pair from the kernel's multiplexer.
//
// The host side is raw from the start (cfmakeraw on the child's side): the
// host neither echoes nor edits what is written to the terminal, so a key
// typed before the program in it reads its input reaches that program as it
// is. The program's own terminal settings (an SSH client puts it in raw mode
// itself, a shell may set its own) take over once it runs.
#pragma once

#include <cstdint>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

// A window size in character cells, each from 1.
struct TerminalSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

struct PseudoTerminal {
  // This process's side: non-blocking and close-on-exec.
  UniqueFd master;
  // The child's side (close-on-exec; the spawner makes it the child's
  // standard descriptors and controlling terminal).
  UniqueFd slave;
};

// Opens a pseudo terminal of the given window size, raw on the child's side.
base::Result<PseudoTerminal> OpenPseudoTerminal(TerminalSize size);

// Sets the window size of a pseudo terminal (either side); the program in it
// gets SIGWINCH. A size with a zero is refused.
base::Error SetTerminalSize(int fd, TerminalSize size);

// The window size of a terminal.
base::Result<TerminalSize> TerminalSizeOf(int fd);

}  // namespace tolv::platform
