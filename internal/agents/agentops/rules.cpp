/*
 * Checks the input of an operation call, redacts refused reply bodies and builds the reply line
 * with its exit status. Input check and redaction both work on parsed JSON. A reply goes through
 * SetOutcome, which fills in status and error, and then to ReplyLine and ExitStatus, which only
 * read it, so a failure shows in the line and the exit status only if SetOutcome ran first.
 */
#include "internal/agents/agentops/rules.h"

#include "internal/foundation/eventlog/redact.h"

namespace tolv::agents::agentops {

base::Error ValidateInput(std::string_view input, const AgentOperation& op) {
  if (input.empty()) input = "{}";
  auto parsed = json::Parse(input);
  if (!parsed || !parsed->is_object()) {
    return InvalidInput("Expected one JSON object.");
  }
  // Stays null when the schema has no "properties"; {} then passes, but an object with any member
  // is refused.
  const json::Value* props = nullptr;
  if (auto it = op.input_schema.find("properties"); it != op.input_schema.end()) {
    props = &*it;
  }
  for (const auto& [key, value] : parsed->items()) {
    (void)value;
    if (props == nullptr || !props->is_object() || !props->contains(key)) {
      return InvalidInput("Unknown input field for " + op.name + ". " + op.description);
    }
  }
  return {};
}

namespace {

bool RedactedKey(std::string_view key) {
  if (key == "error" || key == "log" || key == "message" || key == "reason") return true;
  // The size check keeps size() - 6 from wrapping around, which would make substr throw. For
  // "last_error", 10 characters long, the tail starts at 4 and is "_error".
  return key.size() >= 6 && key.substr(key.size() - 6) == "_error";
}

const std::set<std::string, std::less<>>& NoPublicNames() {
  static const std::set<std::string, std::less<>> none;
  return none;
}

void RedactValue(json::Value& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (member.is_string() && RedactedKey(key)) {
        member = eventlog::RedactWithPublicNames(member.get<std::string>(), NoPublicNames());
      } else {
        // Containers under a redacted key are walked too: in {"error":{"message":"x"}} the inner
        // string is redacted. Numbers, booleans and null pass through unchanged.
        RedactValue(member);
      }
    }
  } else if (v.is_array()) {
    for (json::Value& element : v) {
      if (!element.is_string()) RedactValue(element);
    }
  }
}

}  // namespace

std::string RedactReply(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return eventlog::RedactWithPublicNames(text, NoPublicNames());
  RedactValue(*parsed);
  auto out = json::Write(*parsed);
  if (!out) return eventlog::RedactWithPublicNames(text, NoPublicNames());
  return *out;
}

void SetOutcome(Reply& reply, const base::Error& err) {
  if (!err) {
    if (reply.status.empty()) reply.status = "completed";
    return;
  }
  reply.status = "error";
  reply.error = RecordOf(err);
}

std::string OrderedText(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

namespace {

struct ReplyRecord {
  int64_t protocol = 1;
  std::string version;
  std::string config_path;
  std::string status;
  json::Raw data;
  std::optional<AgentErrorRecord> error;
};
constexpr auto JsonFields(const ReplyRecord*) {
  using R = ReplyRecord;
  using json::Field;
  using json::OmitEmpty;
  // The order of this list is the order of the keys in the line.
  return json::Fields(Field("protocol", &R::protocol), Field("version", &R::version),
                      Field("config_path", &R::config_path, OmitEmpty),
                      Field("status", &R::status), Field("data", &R::data, OmitEmpty),
                      Field("error", &R::error, OmitEmpty));
}

}  // namespace

std::string ReplyLine(const Reply& reply) {
  ReplyRecord r;
  r.version = std::string(kAgentVersion);
  r.config_path = reply.config_path;
  r.status = reply.status.empty() ? "completed" : reply.status;
  // Serialised here and embedded as raw text, so the members keep their insertion order in the
  // encoded line.
  if (reply.data) r.data.text = OrderedText(*reply.data);
  r.error = reply.error;
  auto out = json::Encode(r);
  if (!out) {
    // Only data that is no valid JSON (a NaN) can fail: the line goes out
    // without it.
    r.data = {};
    out = json::Encode(r);
  }
  return (out ? *out : std::string()) + "\n";
}

int ExitStatus(const Reply& reply) {
  if (!reply.error) return 0;
  return ExitStatusOf(reply.error->code);
}

}  // namespace tolv::agents::agentops
