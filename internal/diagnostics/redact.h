// Redaction of secrets and personal data in text that goes to the event log,
// diagnostic bundles and error texts shown to the user.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tolv::diagnostics {

// The text with terminal control sequences removed and credentials, keys,
// tokens, identifiers, URLs, paths, e-mail and IP addresses and host names
// masked. The result is always valid UTF-8.
std::string Redact(std::string_view text);

// Like Redact, but host-name-like words (port included, one final "."
// ignored) that are in publicNames stay as they are. Callers pass operation
// names and error codes that look like dotted host names.
std::string RedactWithPublicNames(std::string_view text,
                                  const std::set<std::string, std::less<>>& publicNames);

}  // namespace tolv::diagnostics
