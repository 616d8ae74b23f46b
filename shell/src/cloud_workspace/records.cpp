/*
 * Blankness and usability tests for the sign-in records, where a text of only white space counts
 * as missing.
 */
#include "shell/src/cloud_workspace/records.h"

#include "internal/foundation/base/text.h"

namespace tolv::shell {

bool NotBlank(std::string_view text) { return !base::TrimSpace(text).empty(); }

bool IsUsable(const CloudWorkspaceSession& session) {
  return NotBlank(session.workspace_id) &&
         (NotBlank(session.access_token) || NotBlank(session.refresh_token));
}

}  // namespace tolv::shell
