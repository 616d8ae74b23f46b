// The commands the client answers by itself: app-update, diagnostic-event and
// interface-language.
#include <string>

#include "cmd/tolv-client/commands.h"
#include "internal/diagnostics/store.h"
#include "internal/json/codec.h"
#include "internal/uilocale/uilocale.h"
#include "internal/version/version.h"

namespace tolv::client {
namespace {

// Fields in ascending byte order, as every result object of the client.
struct ManualUpdate {
  std::string currentVersion;
  std::string message;
  std::string phase;
};

constexpr auto JsonFields(const ManualUpdate*) {
  return json::Fields(json::Field("currentVersion", &ManualUpdate::currentVersion),
                      json::Field("message", &ManualUpdate::message),
                      json::Field("phase", &ManualUpdate::phase));
}

struct NativeEvent {
  std::string source;
  std::string message;
};

constexpr auto JsonFields(const NativeEvent*) {
  return json::Fields(json::Field("source", &NativeEvent::source),
                      json::Field("message", &NativeEvent::message));
}

bool JSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value of input when it is an object: from its
// "{" to the matching "}", whatever follows. Empty when input does not begin
// (after white space) with a complete object.
std::string_view FirstObject(std::string_view input) {
  size_t i = 0;
  while (i < input.size() && JSONSpace(input[i])) ++i;
  if (i == input.size() || input[i] != '{') return {};
  size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < input.size(); ++i) {
    char c = input[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return input.substr(start, i + 1 - start);
    }
  }
  return {};
}

}  // namespace

JSONResult AppUpdate() {
  ManualUpdate m;
  m.currentVersion = version::Version();
  m.message = "轻量客户端使用独立安装包更新；连接配置会保留，云端任务不受影响。";
  m.phase = "manual";
  return json::Encode(m);
}

base::Error DiagnosticEvent(const Env& env) {
  static const std::string kInvalid = "invalid diagnostic event";
  auto input = env.io.in ? env.io.in(kMaxDiagnosticEvent) : base::Result<std::string>("");
  if (!input) return base::WithCause(kInvalid, input.error());
  std::string_view object = FirstObject(*input);
  NativeEvent event;
  if (object.empty() || json::DecodeLenient(object, event) || event.source != "native")
    return base::Error::New(kInvalid);
  auto store = diagnostics::Store::New(env.config_dir + "/logs");
  return store.Record("error", "native", event.message);
}

JSONResult InterfaceLanguage(const Env& env) {
  auto native = uilocale::Native(env.config_dir);
  if (!native) return base::Fail(native.error());
  return json::Encode(*native);
}

}  // namespace tolv::client
