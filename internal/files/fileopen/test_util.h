// Helpers shared by the tests of desktop file open: a request id and a
// desktop whose calls are recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/files/fileopen/desktop_open.h"

namespace tolv::files::fileopen::testing {

// An open request id (the form of a saved-download id).
inline constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A desktop whose calls record what they got; a call may hang until its
// context ends.
struct RecordingShell {
  std::mutex mu;
  std::vector<std::string> calls;
  bool hang = false;

  DesktopShell Shell() {
    auto call = [this](std::string verb) {
      return [this, verb](const base::Context& ctx, const std::string& path) {
        bool wait;
        {
          std::lock_guard lock(mu);
          calls.push_back(verb + " " + path);
          wait = hang;
        }
        if (wait) ctx.wait();
        return base::Error();
      };
    };
    return DesktopShell{.open = call("open"), .reveal = call("reveal")};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

}  // namespace tolv::files::fileopen::testing
