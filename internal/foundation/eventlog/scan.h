// Hand-written scanners for the redaction rules: each finds the matches
// its rule's pattern finds (leftmost, the alternative and repetition the
// pattern prefers, case folded as the patterns fold it, "ſ" as "s" and the
// Kelvin sign as "k") without a regular-expression engine.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tolv::eventlog::scan {

// Whether the text has `least` (at least 1) hexadecimal digits in a row.
bool HasHexRun(std::string_view s, size_t least);

// One pass of the masking rules in their order, each on the text the
// earlier ones left; true when a match was replaced.
bool MaskByRules(std::string& text);

// The host-name pass: every host-like name that is neither one of the
// public forms nor (less one final ".") in publicNames becomes "[host]";
// true when one did.
bool MaskHosts(std::string& text, const std::set<std::string, std::less<>>& publicNames);

}  // namespace tolv::eventlog::scan
