#include "shell/src/cloud_workspace/records.h"

namespace tolv::shell {

bool NotBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return true;
  }
  return false;
}

bool IsUsable(const CloudWorkspaceSession& session) {
  return NotBlank(session.workspace_id) &&
         (NotBlank(session.access_token) || NotBlank(session.refresh_token));
}

}  // namespace tolv::shell
