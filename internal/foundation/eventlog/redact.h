// Redaction of secrets and personal data in text that goes to the event log,
// diagnostic bundles and error texts shown to the user.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::eventlog {

// The text with terminal control sequences removed and credentials, keys,
// tokens, identifiers, URLs, paths, e-mail and IP addresses and host names
// masked, also where a mask frees a secret that was glued to what it
// masked. The result is always valid UTF-8.
std::string Redact(std::string_view text);
// The same into out (what it held is replaced), reusing its buffer: for
// callers that redact one text after another. text must not point into out.
void RedactInto(std::string& out, std::string_view text);

// A text that has been through Redact. Only Redact makes one, so what
// holds it needs no second redaction: the event store writes it as it is.
class Redacted {
 public:
  // The redaction of text.
  static Redacted Of(std::string_view text) { return Redacted(Redact(text)); }

  const std::string& text() const { return text_; }

 private:
  explicit Redacted(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Like Redact, but host-name-like words (port included, one final "."
// ignored) that are in publicNames stay as they are. Callers pass operation
// names and error codes that look like dotted host names.
std::string RedactWithPublicNames(std::string_view text,
                                  const std::set<std::string, std::less<>>& publicNames);

// False when no rule can mask anything in the text: it has none of the
// characters that every URL, path, address, assignment, key block, token
// form and host name needs, no run of 24 hexadecimal digits, and none of the
// words an authorization value or an access key id begins with (a long s
// counts as an s, as it does for the rules). Such a text
// is its own redaction (once it is valid UTF-8), found without running the
// rules.
bool MayNeedRedaction(std::string_view text);

// The same result as Redact without any shortcut: every rule's pattern runs
// on the text in order, then the host-name pattern, again until the text
// stays the same (a mask can free a secret glued to what it masked). Many
// times slower; the reference that Redact's scanners and shortcuts are
// checked against.
std::string RedactPlainly(std::string_view text);

// The first line of a private-key or certificate block; streams drop such a
// block's lines.
inline constexpr std::string_view kPrivateBlockBeginPattern =
    R"(-----BEGIN [^-]*(?:PRIVATE KEY|CERTIFICATE)[^-]*-----)";

// The redaction table as data, for programs that redact with another
// regular-expression engine. Replacements name groups as "\g<1>".
struct RedactionRuleText {
  std::string pattern;
  std::string replacement;
  int keep = 0;  // a group that, when it takes part, keeps the whole match
};
std::vector<RedactionRuleText> RedactionRules();
// The host-name pattern (group 1: a prefix that stays, group 2: the name)
// and the whole matches that stay as they are.
std::string HostPatternText();
std::string PublicFormsPatternText();

}  // namespace tolv::eventlog
