// The rules of the agent interface that need no service: the input check of
// an operation call, the redaction of refused replies and the one reply line
// of every agent command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agents/agentops/catalogue.h"
#include "internal/agents/agentops/errors.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::agents::agentops {

// This program's version as the reply line carries it.
inline constexpr std::string_view kAgentVersion = "0.2.5";

// The input of `agent call` against the operation's schema: an empty input
// stands for {}; otherwise exactly one JSON object whose top-level members
// are all properties of the schema. Types, required members and nested
// members are the service's to judge.
base::Error ValidateInput(std::string_view input, const AgentOperation& op);

// The body of a refused reply made fit for an error message: a JSON body
// keeps its shape with the strings under "error", "log", "message",
// "reason" and keys ending in "_error" redacted (bare strings and array
// elements stay as they are); any other text is redacted whole. The result
// is compact JSON or the redacted text.
std::string RedactReply(std::string_view text);

// The one reply line of an agent command.
struct Reply {
  std::string config_path;  // left out when empty
  std::string status;       // "completed", "accepted" or "error"
  std::optional<json::Value> data;
  std::optional<AgentErrorRecord> error;
};

// Fills the status and error of a reply from err: no error keeps the status
// ("completed" when empty), an error sets "error" with its record.
void SetOutcome(Reply& reply, const base::Error& err);

// The reply as one line of JSON with a closing newline: "protocol" 1,
// "version", "config_path", "status", "data", "error".
std::string ReplyLine(const Reply& reply);

// A value as JSON text with its members in insertion order (json::Write
// sorts them), invalid UTF-8 replaced.
std::string OrderedText(const json::Value& v);

// The exit status of a reply: 0 without an error, else that of its code.
int ExitStatus(const Reply& reply);

}  // namespace tolv::agents::agentops
