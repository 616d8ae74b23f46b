// The records that the host-tools endpoint and its plugin kinds share: the
// listing entries, the approval request of a plugin tool call, and the
// refusal and time-out errors that callers test for.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools {

// One tool as a listing shows it.
struct ToolInfo {
  std::string name;
  std::string description;
  bool page_only = false;
};

// One prompt as a listing shows it.
struct PromptInfo {
  std::string name;
  std::string description;
};

// What one plugin tool call asks approval for.
struct ToolRequest {
  std::string plugin;
  std::string tool;
  std::string arguments;  // raw JSON; empty when there are none
  bool from_view = false;
};

// A call refused before it reached the plugin. Its text is the reason's,
// and the reason is its cause.
class RefusedError : public base::ErrorNode {
 public:
  explicit RefusedError(base::Error reason) : reason_(std::move(reason)) {}
  std::string message() const override { return reason_.message(); }
  std::vector<base::Error> causes() const override { return {reason_}; }
  const base::Error& reason() const { return reason_; }

 private:
  base::Error reason_;
};

base::Error Refused(base::Error reason);

// "the tool is not offered to pages"
const base::Error& ErrNotOfferedToPages();
// "the tool did not answer in time"
const base::Error& ErrToolTimeout();

}  // namespace tolv::tools::hosttools
