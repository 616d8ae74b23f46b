#include "internal/foundation/eventlog/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/scan.h"

namespace tolv::eventlog {
namespace {

RE2::Options PatternOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

std::unique_ptr<RE2> Compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, PatternOptions());
  if (!re->ok()) {
    // The patterns are fixed; a failure here is a programming error.
    std::fprintf(stderr, "diagnostics: bad redaction pattern %s: %s\n", pattern.c_str(),
                 re->error().c_str());
    std::abort();
  }
  return re;
}

// One masking rule: every non-overlapping match, scanning left to right, is
// replaced by `rewrite` ("\1" stands for the first group).
struct Rule {
  Rule(std::string p, std::string r, int k) : pattern(std::move(p)), rewrite(std::move(r)), keep(k) {}

  // The pattern, compiled at its first use: Redact scans for every rule by
  // hand, so most processes never compile any.
  const RE2& re() const {
    std::call_once(once, [this] { compiled = Compile(pattern); });
    return *compiled;
  }

  std::string pattern;
  std::string rewrite;
  // A group that, when it takes part in a match, keeps the whole match as it
  // is (text an earlier rule already masked). 0: every match is replaced.
  int keep = 0;

 private:
  mutable std::once_flag once;
  mutable std::unique_ptr<RE2> compiled;
};

// Characters allowed in the tail of a drive or Unix path.
constexpr const char* kPathTail = R"([^\r\n"'<>:`]+)";

std::deque<Rule> BuildRules() {
  std::deque<Rule> rules;
  auto add = [&](const std::string& pattern, std::string rewrite, int keep = 0) {
    rules.emplace_back(pattern, std::move(rewrite), keep);
  };
  // Terminal control sequences.
  add(R"(\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e])", "");
  // Credential header lines keep their head.
  add(R"((?im)^(\s*(?:cookie|set-cookie|authorization|proxy-authorization)\s*[:=]).*$)",
      R"(\1 [redacted])");
  // Key and certificate blocks, up to the end marker or the end of the text.
  add(R"((?is)-----BEGIN [^-]*(?:PRIVATE KEY|CERTIFICATE)-----.*?(?:-----END [^-]+-----|$))",
      "[redacted key]");
  // URLs.
  add(R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s<>"'`]+)", "[url]");
  // A credential after an authorization header name inside a line keeps the
  // name and the scheme: "Authorization: Bearer [redacted]".
  add(R"((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?(?:Bearer|Basic|Token))\s+)"
      R"([a-z0-9._~+/=-]+)",
      R"(\1 [redacted])");
  // Authorization values.
  add(R"((?i)\b(?:Bearer|Basic)\s+[a-z0-9._~+/=-]+)", "[redacted authorization]");
  // Secret assignments keep the key and the separator. A scheme whose
  // credential is already masked stays as it is.
  add(R"((?i)(["']?(?:password|passwd|pwd|token|access[_-]?token|refresh[_-]?token|)"
      R"(id[_-]?token|api[_-]?key|apikey|secret|client[_-]?secret|authorization|)"
      R"(proxy-authorization|cookie|set-cookie|auth|credential|subscription[_-]?url))"
      R"(["']?\s*[:=]\s*)(?:(["']?(?:Bearer|Basic|Token) \[redacted\])|)"
      R"("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}]+))",
      R"(\1[redacted])", 2);
  // Token forms: secret API keys (sk-..., sk_live_..., rk_live_..., sk_test_...),
  // AWS access key ids, GitHub tokens, JSON Web Tokens.
  add(R"(\b(?:sk-[A-Za-z0-9_-]{8,}|[rs]k_(?:live|test)_[A-Za-z0-9]{8,}|(?:AKIA|ASIA)[A-Z0-9]{16}|)"
      R"(gh[pousr]_[A-Za-z0-9_]{12,}|github_pat_[A-Za-z0-9_]+|)"
      R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)\b)",
      "[redacted token]");
  // Hexadecimal secrets written in dash-separated groups (a 64-digit token
  // as eight groups of eight, say): 32 digits or more in all.
  add(R"(\b[a-fA-F0-9](?:-?[a-fA-F0-9]){31,}\b)", "[redacted id]");
  // Long hexadecimal identifiers and UUIDs.
  add(R"(\b(?:[a-fA-F0-9]{24,}|[a-fA-F0-9]{8}(?:-[a-fA-F0-9]{4}){3}-[a-fA-F0-9]{12})\b)",
      "[redacted id]");
  // Paths in backticks.
  add(R"((?i)`(?:[a-z]:[\\/]|/|\\\\)[^`\r\n]+`)", "`[home path]`");
  // Drive paths.
  add(std::string(R"((?i)[a-z]:[\\/])") + kPathTail, "[home path]");
  // Unix paths under the usual roots.
  add(std::string(R"((?i)/(?:Users|home|Volumes|mnt|media|private|tmp|var|opt|Applications|)"
                  R"(usr|etc|run)/)") +
          kPathTail,
      "[home path]");
  // E-mail addresses.
  add(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[email]");
  // IPv6 addresses, bracketed (zone, port) or bare (zone).
  add(R"((?i)(^|[^a-z0-9_])(?:\[(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|)"
      R"((?:[0-9a-f]{1,4}:){6}(?:[0-9]{1,3}\.){3}[0-9]{1,3}|)"
      R"((?:[0-9a-f]{1,4}:){0,6}[0-9a-f]{0,4}::[0-9a-f:.]*)(?:%[a-z0-9_.-]+)?\](?::[0-9]+)?|)"
      R"((?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}:){6}(?:[0-9]{1,3}\.){3}[0-9]{1,3}|)"
      R"((?:[0-9a-f]{1,4}:){0,6}[0-9a-f]{0,4}::[0-9a-f:.]*)(?:%[a-z0-9_.-]+)?))",
      R"(\1[ip])");
  // IPv4 addresses with an optional port.
  add(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b(?::[0-9]+)?)", "[ip]");
  // A port left after an address.
  add(R"(\[ip\]:[0-9]+)", "[ip]");
  return rules;
}

// The rules in their order; Redact scans for them by hand
// (internal/foundation/eventlog/scan.cpp), RedactPlainly runs each pattern.
const std::deque<Rule>& Rules() {
  static const std::deque<Rule>* rules = new std::deque<Rule>(BuildRules());
  return *rules;
}

// Known file names that may follow "writing ", "reading " and "opening ";
// main.cpp is the program's own entry source file.
#define TOLV_KNOWN_FILES R"((?:vuvu\.yaml|setup\.sh|main\.cpp))"

// Group 1: an optional prefix that says what kind of word follows; group 2:
// the dotted word, with an optional final "." and port.
constexpr const char* kHostPattern =
    R"(\b((?:call |then |recovery=|Locale=|LANG=|LC_ALL=|locale \(|panic at |)"
    R"((?:writing |reading |opening )(?:)" TOLV_KNOWN_FILES R"( and )*))?)"
    R"(((?i:(?:[a-z0-9_][a-z0-9_-]*\.)+(?:xn--[a-z0-9-]+|[a-z]{2,}(?:-[a-z0-9-]+)?)\b\.?)"
    R"((?::[0-9]+)?)))";

const RE2& HostPattern() {
  static const std::unique_ptr<RE2> re = Compile(kHostPattern);
  return *re;
}

// Whole matches that stay as they are: operation names after "call ",
// "then " and "recovery=", locale names, the program's own files.
constexpr const char* kPublicForms =
    R"((?:call |then |recovery=)(?:network\.check|settings\.probe|proxy\.route|proxy\.select)|)"
    R"((?:Locale=|LANG=|LC_ALL=|locale \()(?:C|[A-Za-z]{2,3}_[A-Za-z]{2,3})\.UTF-8|)"
    R"((?:writing |reading |opening ))" TOLV_KNOWN_FILES R"((?: and )" TOLV_KNOWN_FILES R"()*|)"
    R"(panic at main\.cpp:[0-9]+)";

const RE2& PublicForms() {
  static const std::unique_ptr<RE2> re = Compile(kPublicForms);
  return *re;
}

#undef TOLV_KNOWN_FILES

// Replaces every match of the rule, keeping those where its keep group took
// part. True when the text changed.
bool ReplaceKeeping(std::string& text, const Rule& rule) {
  const RE2& re = rule.re();
  const int groups = re.NumberOfCapturingGroups() + 1;
  // The rules have few groups: no allocation for their places.
  constexpr int kInPlace = 8;
  std::array<re2::StringPiece, kInPlace> in_place;
  std::vector<re2::StringPiece> more;
  if (groups > kInPlace) more.resize(static_cast<size_t>(groups));
  re2::StringPiece* m = groups > kInPlace ? more.data() : in_place.data();
  std::string out;
  re2::StringPiece input(text);
  size_t pos = 0;
  bool changed = false;
  while (pos < text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m, groups)) {
    if (out.capacity() == 0) out.reserve(text.size() + 16);
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text, pos, start - pos);
    if (m[static_cast<size_t>(rule.keep)].data() != nullptr) {
      out.append(m[0].data(), m[0].size());
    } else {
      re.Rewrite(&out, rule.rewrite, m, groups);
      changed = true;
    }
    pos = end;
    if (end == start) {
      // No rule matches nothing; never loop on an empty match all the same.
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (!changed) return false;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

// Host names by the pattern: every match is examined and masked unless it
// is public. The text is taken over and handed back as it is when nothing
// changes.
std::string MaskHostsByPattern(std::string text, const std::set<std::string, std::less<>>& publicNames) {
  if (text.find('.') == std::string::npos) return text;
  const RE2& re = HostPattern();
  const RE2& publicForms = PublicForms();
  std::string out;
  re2::StringPiece input(text);
  std::array<re2::StringPiece, 3> m;
  size_t pos = 0;
  bool changed = false;
  while (pos < text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    if (out.capacity() == 0) out.reserve(text.size() + 16);
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text, pos, start - pos);
    bool keep = RE2::FullMatch(m[0], publicForms);
    if (!keep && !publicNames.empty()) {
      std::string_view name(m[2].data(), m[2].size());
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      keep = publicNames.find(name) != publicNames.end();
    }
    if (keep) {
      out.append(m[0].data(), m[0].size());
    } else {
      if (m[1].data() != nullptr) out.append(m[1].data(), m[1].size());
      out += "[host]";
      changed = true;
    }
    pos = end;
    if (end == start) {
      // The pattern needs a dot and letters, so this cannot happen; never
      // loop on an empty match all the same.
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (!changed) return text;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// The bytes of which every match of a rule (or of the host pattern) but
// three kinds contains one: the escape of a control sequence, ":" and "="
// of URLs, addresses and assignments, "-" and "_" of key blocks and token
// forms, "." of host names and IPv4 addresses, "`", "/", "@" and "[".
constexpr std::string_view kSignalByteList = "\x1b:=-_.`/@[";
constexpr std::array<bool, 256> kSignalBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : kSignalByteList) t[c] = true;
  return t;
}();

// What MayNeedRedaction looks for in a byte.
constexpr uint8_t kSignal = 1;
constexpr uint8_t kHexDigit = 2;
constexpr uint8_t kLetterB = 4;   // "b" or "B"
constexpr uint8_t kLetterA = 8;   // "A"
constexpr uint8_t kLongS = 16;    // the first byte of U+017F
constexpr std::array<uint8_t, 256> kNeedKind = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (kSignalBytes[c]) t[c] |= kSignal;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t[c] |= kHexDigit;
  }
  t['b'] |= kLetterB;
  t['B'] |= kLetterB;
  t['A'] |= kLetterA;
  t[0xC5] |= kLongS;
  return t;
}();

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `word` (lower case) starts at text[i], letters compared without case.
bool WordAt(std::string_view text, size_t i, std::string_view word) {
  if (text.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (Lower(text[i + k]) != word[k]) return false;
  return true;
}

}  // namespace

bool MayNeedRedaction(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The kinds of the text's bytes, gathered a block at a time without a
  // branch per byte: a signal byte anywhere settles it. Which bytes occur
  // is noted first (a store per byte), then their kinds are joined: a
  // lookup of each byte's kind would be gathered into vectors, at a cost.
  alignas(16) uint8_t seen[256] = {};
  auto kinds_seen = [&] {
    uint8_t kinds = 0;
    for (size_t c = 0; c < 256; ++c) kinds |= static_cast<uint8_t>(-seen[c]) & kNeedKind[c];
    return kinds;
  };
  for (size_t i = 0; i < n;) {
    const size_t end = std::min(n, i + 32);
    for (; i < end; ++i) seen[p[i]] = 1;
    uint8_t signal = 0;
    for (char c : kSignalByteList) signal |= seen[static_cast<unsigned char>(c)];
    if (signal != 0) return true;
  }
  const uint8_t kinds = kinds_seen();
  // Hexadecimal identifiers and secrets without dashes: 24 digits or more.
  if ((kinds & kHexDigit) != 0 && scan::HasHexRun(text, 24)) return true;
  // The rest need no signal byte: "Bearer x" and "Basic x" in any case,
  // and access key ids ("AKIA..." or "ASIA...", upper case only); a long s
  // (U+017F) matches "s" when case is ignored, so "Basic" may be spelled
  // with it. Each is looked for only when its first byte occurs.
  auto each = [&](char first, auto&& at) {
    for (size_t i = text.find(first); i != std::string_view::npos; i = text.find(first, i + 1)) {
      if (at(i)) return true;
    }
    return false;
  };
  auto scheme = [&](size_t i) { return WordAt(text, i, "bearer") || WordAt(text, i, "basic"); };
  if ((kinds & kLetterB) != 0 && (each('b', scheme) || each('B', scheme))) return true;
  auto key_id = [&](size_t i) {
    return text.substr(i, 4) == "AKIA" || text.substr(i, 4) == "ASIA";
  };
  if ((kinds & kLetterA) != 0 && each('A', key_id)) return true;
  auto long_s = [&](size_t i) { return i + 1 < n && text[i + 1] == '\xBF'; };
  if ((kinds & kLongS) != 0 && each('\xC5', long_s)) return true;
  return false;
}

namespace {

// A mask can give a rule that ran before it the boundary it lacked: in
// "other.cpp:42sk_test_…" the token is glued to the port until the host
// name becomes "[host]". The passes repeat until the text stays the same;
// the masks are fixed texts that no rule masks again, so this ends at once,
// and the bound only guards against a rule that would.
constexpr int kMostPasses = 4;

template <class Pass>
std::string UntilSettled(std::string_view text, const Pass& pass) {
  std::string out = pass(text);
  if (out == text) return out;  // nothing was masked: nothing was freed
  for (int i = 1; i < kMostPasses; ++i) {
    std::string again = pass(out);
    if (again == out) break;
    out = std::move(again);
  }
  return out;
}

std::string RedactPlainlyOnce(std::string_view text) {
  std::string out = base::ToValidUTF8(text);
  for (const Rule& rule : Rules()) {
    if (rule.keep != 0) {
      (void)ReplaceKeeping(out, rule);
    } else {
      (void)RE2::GlobalReplace(&out, rule.re(), rule.rewrite);
    }
  }
  static const std::set<std::string, std::less<>> none;
  return MaskHostsByPattern(std::move(out), none);
}

}  // namespace

namespace {

void RedactIntoWithPublicNames(std::string& out, std::string_view text,
                               const std::set<std::string, std::less<>>& publicNames) {
  // Invalid UTF-8 is repaired first rather than last. The rules match such
  // bytes only through negated classes (where U+FFFD matches the same way)
  // and never through a literal or a positive class, so the masked result is
  // the same, and the scanners only ever see valid UTF-8. A pass keeps it
  // valid: every match starts and ends at a character's edge, and the masks
  // are ASCII.
  base::AssignValidUTF8(out, text);
  // A pass that replaces nothing leaves the text settled; one that replaces
  // something may have freed a secret, so another pass follows (one that
  // finds the text settled changes nothing, replaced or not).
  for (int pass = 0; pass < kMostPasses; ++pass) {
    // Most texts hold nothing any rule could mask.
    if (!MayNeedRedaction(out)) break;
    const bool masked = scan::MaskByRules(out);
    if (!scan::MaskHosts(out, publicNames) && !masked) break;
  }
}

}  // namespace

std::string RedactWithPublicNames(std::string_view text,
                                  const std::set<std::string, std::less<>>& publicNames) {
  std::string out;
  RedactIntoWithPublicNames(out, text, publicNames);
  return out;
}

std::string RedactPlainly(std::string_view text) { return UntilSettled(text, RedactPlainlyOnce); }

std::vector<RedactionRuleText> RedactionRules() {
  std::vector<RedactionRuleText> out;
  for (const Rule& rule : Rules()) {
    std::string replacement;
    for (size_t i = 0; i < rule.rewrite.size(); ++i) {
      char c = rule.rewrite[i];
      if (c == '\\' && i + 1 < rule.rewrite.size() && rule.rewrite[i + 1] >= '0' &&
          rule.rewrite[i + 1] <= '9') {
        replacement += "\\g<";
        replacement += rule.rewrite[++i];
        replacement += '>';
      } else {
        replacement += c;
      }
    }
    out.push_back({rule.pattern, std::move(replacement), rule.keep});
  }
  return out;
}

std::string HostPatternText() { return kHostPattern; }
std::string PublicFormsPatternText() { return kPublicForms; }

namespace {

const std::set<std::string, std::less<>>& NoPublicNames() {
  static const auto* none = new std::set<std::string, std::less<>>;
  return *none;
}

}  // namespace

std::string Redact(std::string_view text) { return RedactWithPublicNames(text, NoPublicNames()); }

void RedactInto(std::string& out, std::string_view text) {
  RedactIntoWithPublicNames(out, text, NoPublicNames());
}

}  // namespace tolv::eventlog
