// Test helpers for code that runs remote commands: a scripted RemoteExec
// that records every call, and a reader of the lifecycle command lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hosts/remote/entry.h"
#include "internal/hosts/remote/exec.h"

namespace tolv::hosts::remote::testing {

// A shell function for stand-ins of the user's systemd manager: `detach
// COMMAND...` starts the command in a session of its own and returns once it
// is there (or has ended), as systemctl returns once the unit has started.
// Until then the command is still in the caller's process group, which goes
// down with the shell that runs the remote command.
inline constexpr std::string_view kDetachFunction = R"SH(detach() {
  setsid "$@" </dev/null >/dev/null 2>&1 &
  pid=$!
  i=0
  while [ $i -lt 1000 ]; do
    stat=$(cat /proc/$pid/stat 2>/dev/null) || break
    set -- $stat
    if [ "$3" = Z ] || [ "$6" = "$pid" ]; then break; fi
    sleep 0.01
    i=$((i + 1))
  done
}
)SH";

// The words of a command line made of words quoted with ShellQuote and
// separated by single blanks (no other shell syntax).
inline std::vector<std::string> SplitQuoted(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\'' || c == '"') {
      size_t end = s.find(c, i + 1);
      if (end == std::string_view::npos) end = s.size();
      cur.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

// A lifecycle command read back: its action and the words after it.
struct LifecycleCall {
  std::string action;  // "" when the command is not a lifecycle command
  std::string executable;
  std::string config;
  std::vector<std::string> extra;
};

inline LifecycleCall ReadLifecycle(std::string_view command) {
  LifecycleCall call;
  std::vector<std::string> w = SplitQuoted(command);
  if (w.size() < 7 || w[0] != "bash" || w[1] != "-c" || w[2] != LifecycleScript() ||
      w[3] != "tolv-cloud") {
    return call;
  }
  call.action = w[4];
  call.executable = w[5];
  call.config = w[6];
  call.extra.assign(w.begin() + 7, w.end());
  return call;
}

struct ExecCall {
  std::string command;
  LifecycleCall lifecycle;
  std::string input;
  bool had_input = false;
};

// A RemoteExec whose answers come from a function. The input, when there is
// one, is read to its end in pieces of `read_piece` bytes before the answer.
class FakeExec : public RemoteExec {
 public:
  using Handler = std::function<base::Result<std::string>(const ExecCall&)>;

  explicit FakeExec(Handler h) : handler_(std::move(h)) {}

  base::Result<std::string> Run(const base::Context&, std::string_view command,
                                InputSource* input) override {
    ExecCall call;
    call.command = std::string(command);
    call.lifecycle = ReadLifecycle(command);
    if (input != nullptr) {
      call.had_input = true;
      std::string buf(read_piece, '\0');
      for (;;) {
        auto n = input->Read(buf.data(), buf.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        call.input.append(buf.data(), *n);
      }
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return handler_(call);
  }

  std::vector<ExecCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The lifecycle actions run so far ("" for the plain entry command).
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const ExecCall& c : calls()) out.push_back(c.lifecycle.action);
    return out;
  }

  size_t read_piece = 64 * 1024;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<ExecCall> calls_;
};

}  // namespace tolv::hosts::remote::testing
