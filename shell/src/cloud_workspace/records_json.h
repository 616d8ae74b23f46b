// The JSON forms of the sign-in records.
//
// File form: the bundle as stored inside the sealed credential file, compact,
// top-level members "account" (null when absent), "cloudWorkspace" (left out
// when absent), "nextAccountGeneration", "nextCloudGeneration",
// "integrityMac". Integrity form: the same without "integrityMac" and with
// the four top-level names in snake case ("account", "cloud_workspace",
// "next_account_generation", "next_cloud_generation"); the nested records
// keep their camelCase members in both.
//
// Reading takes members in any order; an absent text reads as "", an absent
// number as 0, an absent or null record as none; unknown members are
// skipped. A repeated member, a text that is not a JSON string (null
// included) or a number that is not an integer in its range (a fraction or an
// exponent included) makes the whole document unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "shell/src/cloud_workspace/records.h"
#include "shell/src/cloud_workspace/shell_json.h"

namespace tolv::shell {

// The records as ordered JSON values in their stored member order.
shell_json::Json AccountSessionJson(const AccountSession& session);
shell_json::Json CloudWorkspaceSessionJson(const CloudWorkspaceSession& session);

// The compact file form; nothing when a text is not valid UTF-8.
std::optional<std::string> BundleFileJson(const SecretBundle& bundle);
// The compact integrity form; nothing when a text is not valid UTF-8.
std::optional<std::string> BundleIntegrityJson(const SecretBundle& bundle);

// Reads the file form (one object, white space around it allowed). The error
// says what was wrong, for logs; callers show their own text.
base::Result<SecretBundle> ParseBundleJson(std::string_view text);

// Reads one record from a parsed object by the rules above (its texts are
// moved out of value).
base::Result<AccountSession> AccountSessionFromJson(shell_json::Json value);
base::Result<CloudWorkspaceSession> CloudWorkspaceSessionFromJson(shell_json::Json value);

}  // namespace tolv::shell
