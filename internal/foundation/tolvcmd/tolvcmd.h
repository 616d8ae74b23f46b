// The command words of the program family and the rules for account names.
//
// Account names share one namespace with command words: a Claude login named
// "serve" or "Auto" could not be told apart from a command on the agent's
// command line, so such names are refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolv::tolvcmd {

// The 56 command words of the program family, in no particular order.
std::span<const std::string_view> Commands();

// Whether word is one of Commands(), compared exactly.
bool IsCommand(std::string_view word);

// The comparison key of an account name: NFC, then full Unicode case
// folding, then NFC again. Text that is not valid UTF-8 is its own key.
std::string AccountNameKey(std::string_view name);

// Whether the key of name is "auto" or a command word.
bool Reserved(std::string_view name);

// Whether name may name an account: valid UTF-8 of 1 to 64 code points, not
// reserved, not exactly 24 hexadecimal digits, beginning with a letter or a
// decimal digit, followed by letters, decimal digits, "-", "_", "." and
// combining marks (a mark only where the last character that is not a mark
// is a letter or digit), and not made of decimal digits only. This is the
// rule for the command names of Claude accounts; the workbench account's
// user name follows a rule of its own (accounts::workbenchaccount::ValidAccountName: 1 to 40
// code points, no NUL, CR or LF).
bool ValidAccountName(std::string_view name);

}  // namespace tolv::tolvcmd
