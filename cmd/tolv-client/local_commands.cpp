// The commands the client answers by itself: app-update, diagnostic-event and
// interface-language.
#include <algorithm>
#include <string>

#include "cmd/tolv-client/commands.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/uilocale/uilocale.h"
#include "internal/foundation/version/version.h"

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

// Where the first JSON value of input ends, as far as its shape tells (the
// decoder checks the rest): its length, or 0 while more input could still
// complete it. at_end says that no more input comes. A first character that
// begins no JSON value ends the value at once (length 1), so the caller
// stops reading and the decoder refuses it.
size_t FirstValueEnd(std::string_view input, bool at_end) {
  size_t i = 0;
  while (i < input.size() && JSONSpace(input[i])) ++i;
  if (i == input.size()) return 0;
  const char first = input[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < input.size(); ++i) {
      const char c = input[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;  // a string value
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return 0;
  }
  const bool scalar = first == '-' || (first >= '0' && first <= '9') || first == 't' ||
                      first == 'f' || first == 'n';
  if (!scalar) return i + 1;
  // A number or literal ends at white space or a structural character.
  for (; i < input.size(); ++i) {
    if (JSONSpace(input[i]) ||
        std::string_view("{}[],:\"").find(input[i]) != std::string_view::npos)
      return i;
  }
  return at_end ? input.size() : 0;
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
  // Read until the first value is complete, the limit is reached or the
  // input ends; whatever follows the first value is never waited for.
  std::string input;
  size_t end = 0;
  bool at_end = !env.io.read;
  char buf[8192];
  while (!at_end && input.size() < kMaxDiagnosticEvent) {
    auto n = env.io.read(buf, std::min(sizeof buf, kMaxDiagnosticEvent - input.size()));
    if (!n) return base::WithCause(kInvalid, n.error());
    at_end = *n == 0;
    input.append(buf, *n);
    end = FirstValueEnd(input, at_end);
    if (end > 0) break;
  }
  if (end == 0) end = FirstValueEnd(input, /*at_end=*/true);
  NativeEvent event;
  if (end == 0 || json::DecodeLenient(std::string_view(input).substr(0, end), event) ||
      event.source != "native") {
    return base::Error::New(kInvalid);
  }
  auto store = eventlog::Store::New(env.config_dir + "/logs");
  return store.Record("error", "native", event.message);
}

JSONResult InterfaceLanguage(const Env& env) {
  auto native = uilocale::Native(env.config_dir);
  if (!native) return base::Fail(native.error());
  return json::Encode(*native);
}

}  // namespace tolv::client
