// The agent operation catalogue: the fixed, ordered list of named operations
// through which a coding agent drives a workbench service. Each binds a
// dotted name to one method and one path under /api/, with an English
// description and the schema of the input object it accepts.
//
// The catalogue is data: AgentOperations builds it anew on every call from
// nothing but this file, and only the agent side reads it. The service never
// consults it; `agent routes` lists the live routes instead.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::agents::agentops {

struct AgentOperation {
  std::string name;
  std::string description;
  bool mutates = false;  // the method is not GET
  json::Value input_schema;
  // Never leave the process: an agent names operations, never paths.
  std::string method;
  std::string path;
};

// The operation as the capabilities list it: "name", "description",
// "mutates", "input_schema", in that order.
json::Value OperationJSON(const AgentOperation& op);

// The 102 operations in catalogue order, with schema trees of their own: the
// caller may change what it gets without touching another caller's copy.
std::vector<AgentOperation> AgentOperations();

// The first operation whose name equals name exactly; null when none does.
const AgentOperation* FindOperation(const std::vector<AgentOperation>& ops, std::string_view name);

// The names of one built catalogue, built on first use (under a once-guard)
// and kept unchanged for the life of the process.
const std::set<std::string, std::less<>>& AgentOperationNames();

}  // namespace tolv::agents::agentops
