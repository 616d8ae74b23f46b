// The native commands of the shell's page: the table of names and
// arguments, and the dispatcher that runs each call as one task behind the
// origin guard.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/runtime.h"
#include "shell/src/app/web_view_host.h"

namespace tolv::shell {

using Json = nlohmann::ordered_json;

// The answer of a command whose handler this build does not have.
inline constexpr std::string_view kNotInThisBuild = "此功能未包含在当前版本的QuillBox中。";

// Bounds: an object whose members x, y, width and height are numbers and
// visible is a boolean (other members are ignored).
enum class ArgType { Boolean, Text, Object, Bounds, Any };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
};

// The complete list of commands, matched by exact name.
const std::vector<CommandSpec>& CommandTable();

// One call from a web view. reply is called exactly once, from a task
// thread, with the reply value or the error text.
struct Call {
  std::string command;
  Json args = Json::object();
  ViewRef view;
  // The origin of the frame that made the call; empty when it gave none.
  std::optional<std::string> origin;
  std::function<void(base::Result<Json>)> reply;
};

// What a handler may use.
struct CommandContext {
  AppState& state;
  WebViewHost& host;
  CommandRuntime& runtime;
};

// A handler gets the arguments already checked against the table and runs
// after the guard has passed.
using Handler = std::function<base::Result<Json>(const CommandContext&, const Json& args)>;

class Dispatcher {
 public:
  // Every command of the table starts with its handler of this build:
  // open_external_url opens links, the others answer kNotInThisBuild until
  // their area sets its own.
  Dispatcher(AppState state, WebViewHost& host, CommandRuntime& runtime);

  // Sets the handler of a command of the table; false for any other name.
  // Call it before the first Dispatch.
  bool SetHandler(std::string_view name, Handler handler);

  // Unknown name: false, and nothing runs (the caller answers with its own
  // error). Known name: the call becomes one task that checks the arguments,
  // runs the guard, runs the handler and replies; true at once.
  bool Dispatch(Call call);

  AppState& state() { return state_; }

 private:
  struct Entry {
    const CommandSpec* spec;
    Handler handler;
  };
  void Run(const Entry& entry, Call& call);

  AppState state_;
  WebViewHost& host_;
  CommandRuntime& runtime_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The argument error of the call: names the command and the key.
std::string ArgumentError(std::string_view command, std::string_view key);

}  // namespace tolv::shell
