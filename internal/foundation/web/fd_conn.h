// A Conn over a pair of file descriptors: a child's pipes, the two ends of
// this process's standard input and output, or one socket of a socketpair
// (the same descriptor for both directions).
//
// The descriptors are put into non-blocking mode and every wait is a poll
// that Close can interrupt, so Close from another thread ends blocked reads
// and writes at once, even on pipes. Give it descriptors that no other
// process shares in blocking mode. A write to a pipe whose reader is gone
// fails with EPIPE and never raises SIGPIPE in the process.
#pragma once

#include <memory>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

// Takes ownership of both descriptors (read_fd may equal write_fd). On
// failure both are closed.
base::Result<std::unique_ptr<Conn>> NewFdConn(int read_fd, int write_fd);

}  // namespace tolv::web
