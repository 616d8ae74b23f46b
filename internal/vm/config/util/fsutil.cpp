/*
 * Turns a Windows drive path into its "/c/..." form, either by running a converter program or by
 * rewriting the string here. The first way falls back to the second only when the program cannot
 * be found; other start failures and a failed run are returned as errors.
 */
#include "internal/vm/config/util/fsutil.h"

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::config::fsutil {

base::Result<std::string> WindowsSubsystemPathWithoutCygpath(const std::string& path) {
  // The separator after the colon is required, so the drive-relative "C:foo" is refused. The size
  // test comes first and keeps the three index reads in range.
  bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
               path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (!drive) {
    return base::Fail("cannot convert " + base::QuoteBackquoted(path) +
                      " to an MSYS-style path: input is not an absolute drive-letter path");
  }
  std::string rest = path.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // The slash after the colon goes because the line below adds its own: "C:\Users\me" leaves
  // "Users/me" and gives "/c/Users/me", and "C:\" gives "/c/".
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::string out = "/" + base::AsciiLower(path.substr(0, 1)) + "/" + rest;
  base::log::Debug("native cygpath fallback: " + base::QuoteBackquoted(path) + " -> " + base::QuoteBackquoted(out));
  return out;
}

base::Result<std::string> WindowsSubsystemPathWithCygpath(const base::Context& ctx, const std::string& program,
                                                          const std::string& path) {
  std::string arg = path;
  for (char& c : arg) {
    if (c == '\\') c = '/';
  }
  proc::Command cmd;
  cmd.name = program;
  cmd.args = {arg};
  std::string out;
  cmd.out = proc::Sink::To([&out](std::string_view s) {
    // The size is tested before the append, so the last chunk may carry out past 65,536 bytes;
    // later chunks are dropped without stopping the program.
    if (out.size() < 65536) out.append(s);
  });
  // Error output shares the buffer, so the message for a failed run can quote what the program
  // printed.
  cmd.err = proc::Sink::SameAsStdout();
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    if (base::Is(child.error(), proc::ErrNotFound()) || base::Is(child.error(), base::ErrNotExist())) {
      base::log::Debug(base::QuoteBackquoted(program) + " not found for " + base::QuoteBackquoted(path) +
                           ", attempting native conversion",
                       {{"error", child.error().message()}});
      return WindowsSubsystemPathWithoutCygpath(path);
    }
    return base::Fail(child.error());
  }
  // The sink writes into out by reference, so out is read only after Wait has returned.
  base::Error err = (*child)->Wait();
  std::string trimmed(base::TrimSpace(out));
  if (err) {
    return base::Fail(base::WithCause("failed to run " + base::QuoteBackquoted(program) + " on " +
                                          base::QuoteBackquoted(path) + ": " + base::QuoteBackquoted(trimmed) + ": " +
                                          err.message(),
                                      err));
  }
  return trimmed;
}

}  // namespace tolv::vm::config::fsutil
