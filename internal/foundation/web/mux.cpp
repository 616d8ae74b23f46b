#include "internal/foundation/web/mux.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {
namespace {

// How the requests two patterns match relate to each other.
enum class Rel {
  kEquivalent,    // the same requests
  kMoreGeneral,   // the first matches a strict superset of the second
  kMoreSpecific,  // the first matches a strict subset of the second
  kOverlaps,      // some in common, neither contains the other
  kDisjoint,      // none in common
};

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// The relation of two patterns from the relations of two of their parts.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}


// Percent-decoding of a path segment; an invalid escape leaves the text as is.
std::string PathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::string(s);
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return IsTokenByte(c); });
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || c == '_' || (i > 0 && digit))) return false;
  }
  return true;
}

// Whether a rooted path is already clean: no empty, "." or ".." segment
// except a final empty one (the final "/").
bool IsCleanRooted(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;  // "//"
    start = end + 1;
  }
  return true;
}

// Go's cleanPath for request paths: rooted, cleaned, the final "/" kept.
std::string CleanRequestPath(std::string_view p) {
  if (IsCleanRooted(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') rooted = "/";
  rooted += p;
  std::string np = CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string QuoteText(std::string_view s) { return base::Quote(s); }

}  // namespace

// ---- Patterns --------------------------------------------------------------

// A cleaned, escaped request path cut into its segments once, for matching
// against every pattern: "/a/b%2Fc/" gives "a", "b/c" and "/" (the final
// slash is a segment of its own, as is the root path "/").
struct ServeMux::SplitPath {
  std::string_view path;
  std::vector<std::string> segments;  // unescaped
  std::vector<size_t> starts;         // offset of the "/" before each segment

  explicit SplitPath(std::string_view p) : path(p) {
    size_t i = 0;
    while (i < p.size()) {
      starts.push_back(i);
      if (p.substr(i) == "/") {
        segments.emplace_back("/");
        break;
      }
      size_t j = p.find('/', i + 1);
      if (j == std::string_view::npos) j = p.size();
      segments.push_back(PathUnescape(p.substr(i + 1, j - i - 1)));
      i = j;
    }
  }
};

struct ServeMux::Pattern {
  struct Segment {
    std::string s;  // literal text (unescaped) or wildcard name
    bool wild = false;
    bool multi = false;
  };

  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segments;

  bool EndsInMulti() const { return !segments.empty() && segments.back().multi; }

  // Parses "[METHOD ]PATH".
  static base::Result<Pattern> Parse(std::string_view s) {
    size_t off = 0;
    auto fail = [&](std::string why) {
      return base::Fail("parsing " + QuoteText(s) + ": at offset " + std::to_string(off) + ": " +
                        why);
    };
    if (s.empty()) return base::Fail(std::string("parsing \"\": empty pattern"));
    Pattern p;
    p.text = std::string(s);
    std::string_view rest = s;
    if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
      p.method = std::string(s.substr(0, i));
      rest = s.substr(i + 1);
      size_t skip = rest.find_first_not_of(" \t");
      rest = skip == std::string_view::npos ? std::string_view{} : rest.substr(skip);
      if (!ValidMethod(p.method)) return fail("invalid method " + QuoteText(p.method));
      off = s.size() - rest.size();
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("host/path missing /");
    if (slash != 0) return fail("host patterns are not supported");
    if (!p.method.empty() && p.method != "CONNECT" && rest != CleanRequestPath(rest)) {
      return fail("non-CONNECT pattern with unclean path can never match");
    }
    std::vector<std::string> seen;
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the "/"
      off = s.size() - rest.size();
      if (rest.empty()) {
        p.segments.push_back({"", true, true});  // final slash: the subtree
        break;
      }
      size_t i = rest.find('/');
      if (i == std::string_view::npos) i = rest.size();
      std::string_view seg = rest.substr(0, i);
      rest = rest.substr(i);
      size_t brace = seg.find('{');
      if (brace == std::string_view::npos) {
        p.segments.push_back({PathUnescape(seg), false, false});
        continue;
      }
      if (brace != 0) return fail("bad wildcard segment (must start with '{')");
      if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!rest.empty()) return fail("{$} not at end");
        p.segments.push_back({"/", false, false});
        break;
      }
      bool multi = name.ends_with("...");
      if (multi) {
        name.remove_suffix(3);
        if (!rest.empty()) return fail("{...} wildcard not at end");
      }
      if (name.empty()) return fail("empty wildcard");
      if (!ValidWildcardName(name)) return fail("bad wildcard name " + QuoteText(name));
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        return fail("duplicate wildcard name " + QuoteText(name));
      }
      seen.emplace_back(name);
      p.segments.push_back({std::string(name), true, multi});
    }
    return p;
  }

  static Rel CompareMethods(const Pattern& a, const Pattern& b) {
    if (a.method == b.method) return Rel::kEquivalent;
    if (a.method.empty()) return Rel::kMoreGeneral;
    if (b.method.empty()) return Rel::kMoreSpecific;
    if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
    if (a.method == "HEAD" && b.method == "GET") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  static Rel CompareSegments(const Segment& a, const Segment& b) {
    if (a.multi && b.multi) return Rel::kEquivalent;
    if (a.multi) return Rel::kMoreGeneral;
    if (b.multi) return Rel::kMoreSpecific;
    if (a.wild && b.wild) return Rel::kEquivalent;
    if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
    if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
    return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
  }

  static Rel ComparePaths(const Pattern& a, const Pattern& b) {
    if (a.segments.size() != b.segments.size() && !a.EndsInMulti() && !b.EndsInMulti()) {
      return Rel::kDisjoint;
    }
    Rel rel = Rel::kEquivalent;
    size_t n = std::min(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < n; ++i) {
      rel = Combine(rel, CompareSegments(a.segments[i], b.segments[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (a.segments.size() == b.segments.size()) return rel;
    if (a.segments.size() < b.segments.size() && a.EndsInMulti()) {
      return Combine(rel, Rel::kMoreGeneral);
    }
    if (b.segments.size() < a.segments.size() && b.EndsInMulti()) {
      return Combine(rel, Rel::kMoreSpecific);
    }
    return Rel::kDisjoint;
  }

  static Rel Compare(const Pattern& a, const Pattern& b) {
    return Combine(CompareMethods(a, b), ComparePaths(a, b));
  }

  // Matches a split request path; fills the wildcard values in order when
  // values is given.
  bool MatchPath(const SplitPath& path, std::vector<std::string>* values) const {
    if (values) values->clear();
    const size_t n = path.segments.size();
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (i >= n) return false;
      if (seg.multi) {
        if (values && !seg.s.empty()) {
          values->push_back(PathUnescape(path.path.substr(path.starts[i] + 1)));
        }
        return true;
      }
      const std::string& s = path.segments[i];
      if (seg.wild) {
        if (s == "/") return false;  // a single wildcard never matches the final slash
        if (values) values->push_back(s);
      } else if (s != seg.s) {
        return false;
      }
    }
    return segments.size() == n;
  }

  bool MatchesMethod(std::string_view m) const {
    return method.empty() || method == m || (m == "HEAD" && method == "GET");
  }

  // A match that consumed the whole path: no final wildcard, or one that
  // matched nothing.
  bool ExactMatch(std::string_view path) const {
    if (!EndsInMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    return segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

struct ServeMux::Entry {
  Pattern pattern;
  HandlerFunc handler;
};

struct ServeMux::Match {
  const Entry* entry = nullptr;
  std::vector<std::string> values;
};

// A trie of the literal segments that patterns begin with. A pattern sits at
// the node of its literal prefix: the segments before its first wildcard
// (all of them when it has none). A pattern can match a path only when its
// literal prefix begins the path, so the patterns met walking the path's
// segments down the trie are the only candidates.
struct ServeMux::Index {
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::vector<const Entry*> entries;
  };
  uint64_t generation = 0;
  Node root;

  void Add(const Entry* e) {
    Node* n = &root;
    for (const Pattern::Segment& seg : e->pattern.segments) {
      if (seg.wild || seg.multi) break;
      auto& child = n->children[seg.s];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->entries.push_back(e);
  }

  // Calls f with every pattern that may match the path.
  template <class F>
  void ForEachCandidate(const SplitPath& path, F&& f) const {
    const Node* n = &root;
    for (const Entry* e : n->entries) f(*e);
    for (const std::string& seg : path.segments) {
      auto it = n->children.find(seg);
      if (it == n->children.end()) return;
      n = it->second.get();
      for (const Entry* e : n->entries) f(*e);
    }
  }
};

// Patterns whose first two segments are both literal can only conflict
// with patterns that begin with the same two, or with a wildcard in one of
// the first two places (or that are shorter): any other pair differs in a
// literal segment and is disjoint. A new pattern is compared only with those,
// so that registering a table of routes is not quadratic in its size.
struct ServeMux::PrefixIndex {
  std::unordered_map<std::string, std::vector<const Entry*>> keyed;
  std::vector<const Entry*> unkeyed;

  // The key of a pattern's first two segments; none when either is not a
  // plain literal.
  static std::optional<std::string> KeyOf(const Pattern& p) {
    if (p.segments.size() < 2) return std::nullopt;
    const Pattern::Segment& a = p.segments[0];
    const Pattern::Segment& b = p.segments[1];
    if (a.wild || a.multi || b.wild || b.multi) return std::nullopt;
    std::string key = a.s;
    key.push_back('\0');  // a path segment holds no NUL once the key is made
    key += b.s;
    return key;
  }

  // Calls f with every registered entry that may conflict with p.
  template <class F>
  void ForEachRival(const Pattern& p, const std::vector<std::unique_ptr<const Entry>>& all,
                    F&& f) const {
    const std::optional<std::string> key = KeyOf(p);
    if (!key) {
      for (const auto& e : all) f(*e);
      return;
    }
    for (const Entry* e : unkeyed) f(*e);
    if (auto it = keyed.find(*key); it != keyed.end()) {
      for (const Entry* e : it->second) f(*e);
    }
  }

  void Add(const Entry* e) {
    if (auto key = KeyOf(e->pattern)) {
      keyed[*key].push_back(e);
    } else {
      unkeyed.push_back(e);
    }
  }
};

// ---- ServeMux --------------------------------------------------------------

ServeMux::ServeMux() : by_prefix_(std::make_unique<PrefixIndex>()) {}
ServeMux::~ServeMux() = default;

base::Error ServeMux::Handle(std::string_view text, HandlerFunc handler) {
  auto parsed = Pattern::Parse(text);
  if (!parsed) return parsed.error();
  if (!handler) return base::Error::New("http: no handler for pattern " + QuoteText(text));
  auto entry = std::make_unique<const Entry>(Entry{std::move(*parsed), std::move(handler)});
  std::lock_guard lock(mu_);
  // The first conflict in registration order is the one reported.
  const Entry* first = nullptr;
  Rel first_rel = Rel::kDisjoint;
  auto order = [this](const Entry* e) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].get() == e) return i;
    }
    return entries_.size();
  };
  by_prefix_->ForEachRival(entry->pattern, entries_, [&](const Entry& other) {
    Rel rel = Pattern::Compare(entry->pattern, other.pattern);
    if (rel != Rel::kEquivalent && rel != Rel::kOverlaps) return;
    if (first == nullptr || order(&other) < order(first)) {
      first = &other;
      first_rel = rel;
    }
  });
  if (first != nullptr && first_rel == Rel::kEquivalent) {
    return base::Error::New("pattern " + QuoteText(text) + " conflicts with pattern " +
                            QuoteText(first->pattern.text) + ": they match the same requests");
  }
  if (first != nullptr) {
    return base::Error::New("pattern " + QuoteText(text) + " conflicts with pattern " +
                            QuoteText(first->pattern.text) +
                            ": both match some requests and neither is more specific");
  }
  by_prefix_->Add(entry.get());
  entries_.push_back(std::move(entry));
  generation_.store(entries_.size(), std::memory_order_release);
  return {};
}

const ServeMux::Index& ServeMux::CurrentIndex() const {
  const Index* index = index_.load(std::memory_order_acquire);
  if (index != nullptr && index->generation == generation_.load(std::memory_order_acquire)) {
    return *index;
  }
  std::lock_guard lock(mu_);
  index = index_.load(std::memory_order_relaxed);
  if (index != nullptr && index->generation == entries_.size()) return *index;
  auto built = std::make_unique<Index>();
  built->generation = entries_.size();
  for (const auto& e : entries_) built->Add(e.get());
  index = built.get();
  indexes_.push_back(std::move(built));
  index_.store(index, std::memory_order_release);
  return *index;
}

ServeMux::Match ServeMux::Find(const Index& index, std::string_view method,
                               const SplitPath& split) const {
  // Patterns that match one request are never in conflict, so they are
  // ordered by specificity and the most specific one is unique, whatever
  // the order they are met in.
  Match best;
  index.ForEachCandidate(split, [&](const Entry& e) {
    if (!e.pattern.MatchesMethod(method)) return;
    if (!e.pattern.MatchPath(split, nullptr)) return;
    if (!best.entry || Pattern::Compare(e.pattern, best.entry->pattern) == Rel::kMoreSpecific) {
      best.entry = &e;
    }
  });
  if (best.entry) best.entry->pattern.MatchPath(split, &best.values);
  return best;
}

std::vector<std::string> ServeMux::AllowedMethods(const Index& index,
                                                  const SplitPath& split) const {
  std::vector<std::string> methods;
  index.ForEachCandidate(split, [&](const Entry& e) {
    if (e.pattern.method.empty()) return;
    if (!e.pattern.MatchPath(split, nullptr)) return;
    methods.push_back(e.pattern.method);
    if (e.pattern.method == "GET") methods.emplace_back("HEAD");
  });
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return methods;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto != "HTTP/1.0") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string escaped = EscapedPath(r);
  std::string path = r.method == "CONNECT" ? escaped : CleanRequestPath(escaped);
  const Index& index = CurrentIndex();
  const SplitPath split(path);
  Match m = Find(index, r.method, split);
  std::string query;
  if (!r.raw_query.empty()) query.append("?").append(r.raw_query);

  if (r.method != "CONNECT") {
    // "/tree" when only "/tree/" would answer it: send the client there.
    if (!(m.entry && m.entry->pattern.ExactMatch(path)) && !path.ends_with('/')) {
      std::string with_slash = path + "/";
      Match m2 = Find(index, r.method, SplitPath(with_slash));
      if (m2.entry && m2.entry->pattern.ExactMatch(with_slash)) {
        Redirect(w, r, with_slash + query, 301);
        return;
      }
    }
    if (path != escaped) {
      if (m.entry) r.pattern = m.entry->pattern.text;
      Redirect(w, r, path + query, 301);
      return;
    }
  }

  if (m.entry) {
    const Pattern& p = m.entry->pattern;
    r.pattern = p.text;
    size_t k = 0;
    for (const auto& seg : p.segments) {
      if (seg.wild && !seg.s.empty() && k < m.values.size()) r.SetPathValue(seg.s, m.values[k++]);
    }
    m.entry->handler(w, r);
    return;
  }

  std::vector<std::string> allowed = AllowedMethods(index, split);
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    w.header().Set("Allow", allow);
    Error(w, StatusText(405), 405);
    return;
  }
  NotFound(w);
}

HandlerFunc ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

std::vector<std::string> ServeMux::Patterns() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->pattern.text);
  return out;
}

// ---- Escaped paths ---------------------------------------------------------

std::string EscapedPath(const Request& r) {
  std::string_view t = r.target;
  if (!t.empty() && t[0] == '/') {
    return std::string(t.substr(0, t.find('?')));
  }
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos || rest[slash] == '?') return "/";
    rest = rest.substr(slash);
    return std::string(rest.substr(0, rest.find('?')));
  }
  // No usable target: escape the decoded path.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : r.path) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tolv::web
