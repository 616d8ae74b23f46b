/*
 * Turns the core's text output into classified dial failures and works out which hop of the route
 * failed. ClassifyDialFailure and FailedServer both rely on LastConnectPrefix, so the cause and
 * the server come from the same, last connect error of a line. FailedHop looks that server up in
 * the hops RuntimeRouteHops reads from the configuration file, which is parsed again on each call.
 * ParseDialFailure and FormatDialFailure convert a failure from and to its event text and use
 * neither the patterns nor the file.
 */
#include "internal/network/proxy/dialfailure.h"

#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::proxy {

std::optional<DialFailure> ParseDialFailure(std::string_view message) {
  if (!message.starts_with(kDialFailurePrefix)) return std::nullopt;
  std::vector<std::string_view> fields =
      base::AsciiFields(message.substr(kDialFailurePrefix.size()));
  if (fields.empty()) return std::nullopt;
  // Only the first slash separates, so "a/b/c" gives stage "a" and cause "b/c".
  const size_t slash = fields[0].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  DialFailure f;
  f.stage = std::string(fields[0].substr(0, slash));
  f.cause = std::string(fields[0].substr(slash + 1));
  // Fields after the first may come in any order. Unknown ones, such as "server=address", are
  // skipped, and a repeated "hop=" overwrites the earlier one.
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].starts_with("hop=")) {
      f.hop = std::string(fields[i].substr(4));
    } else if (fields[i] == "server=domain") {
      f.domain_server = true;
    }
  }
  return f;
}

// Values are written without escaping. The text reads back to an equal failure only if the stage
// holds no slash and no value holds whitespace, which separates the fields.
std::string FormatDialFailure(const DialFailure& failure) {
  std::string out(kDialFailurePrefix);
  out += failure.stage + "/" + failure.cause;
  if (!failure.hop.empty()) out += " hop=" + failure.hop;
  if (failure.domain_server) out += " server=domain";
  return out;
}

// ---- Classification of core log lines ----------------------------------------------

namespace {

struct DialPatterns {
  // The lazy ".*?" stops at the first " error: ", so the capture keeps later ones: "... error:
  // remote error: tls: x" yields "remote error: tls: x". The dot does not match a newline and "$"
  // is the end of the text, so lines must come without their line break.
  RE2 dial_line{R"(\[(?:TCP|UDP)\] dial .*? error: (.*)$)"};
  RE2 connect_prefix{R"((\S+) connect error:\s*)"};
  // The same expression as the first class row. It admits lines that are not dial lines, and since
  // that row is tried first, such a line is always classed as reality. Change both together.
  RE2 reality{R"((?i)\breality\b[\s:]*(?:authentication|auth|verification)\s+failed)"};
  struct Class {
    const char* stage;
    const char* cause;
    // RE2 can be neither copied nor moved, so the pointer is what lets the vector hold and
    // relocate these entries.
    std::unique_ptr<RE2> re;
  };
  std::vector<Class> classes;

  DialPatterns() {
    // Order matters, because the first matching row wins and specific texts come before general
    // ones. "tls: first record does not look like a TLS handshake" also matches the later "tls: "
    // row, and "bind: no such device" also matches "bind: ".
    const char* table[][3] = {
        {"handshake", "reality",
         R"((?i)\breality\b[\s:]*(?:authentication|auth|verification)\s+failed)"},
        {"handshake", "ech", R"(EncryptedClientHello|\bECH\b)"},
        {"resolve", "not-found", R"((?i)couldn't find ip|no such host)"},
        {"resolve", "unavailable", R"((?i)dns resolve failed|all DNS requests failed)"},
        {"bind", "interface-missing",
         R"((?i)no such device|interface not found|no such network interface|addr not found)"},
        {"bind", "address-unavailable", R"((?i)can(?:no|')t assign requested address)"},
        {"bind", "refused", R"(\bbind: )"},
        {"connect", "refused", R"((?i)connection refused|actively refused|积极拒绝)"},
        {"connect", "unreachable",
         R"((?i)network is unreachable|no route to host|unreachable network|unreachable host|无法连接的网络|无法连接的主机)"},
        {"connect", "timeout",
         R"((?i)i/o timeout|operation timed out|did not properly respond|没有正确答复)"},
        {"connect", "reset", R"((?i)connection reset|forcibly closed|强迫关闭)"},
        {"handshake", "certificate", R"((?i)x509: |failed to verify certificate|bad certificate)"},
        {"handshake", "not-tls", R"((?i)first record does not look like a TLS handshake)"},
        {"handshake", "rejected", R"((?i)authentication failed|auth failed|unauthorized)"},
        {"handshake", "tls", R"((?i)\btls: |remote error: )"},
        {"handshake", "timeout", R"((?i)context deadline exceeded)"},
        {"handshake", "closed", R"(\bEOF\b)"},
    };
    for (const auto& row : table)
      classes.push_back(Class{row[0], row[1], std::make_unique<RE2>(row[2])});
  }
};

// Never destroyed: the core's output may still be read while the process
// exits.
const DialPatterns& Patterns() {
  static const auto* p = new DialPatterns;
  return *p;
}

// The end offset of the last connect-error prefix in text and its server;
// nullopt when there is none.
std::optional<std::pair<size_t, std::string>> LastConnectPrefix(std::string_view text) {
  const RE2& re = Patterns().connect_prefix;
  re2::StringPiece input(text.data(), text.size());
  std::optional<std::pair<size_t, std::string>> last;
  std::string server;
  // Each match moves input forward inside text, so the pointer difference is the offset just after
  // the prefix. For "a:1 connect error: b:2 connect error: x" the matches end at 19 and 38, and
  // the result is 38 with "b:2".
  while (RE2::FindAndConsume(&input, re, &server))
    last = std::pair<size_t, std::string>{static_cast<size_t>(input.data() - text.data()), server};
  return last;
}

}  // namespace

std::optional<DialFailure> ClassifyDialFailure(std::string_view line) {
  const DialPatterns& p = Patterns();
  re2::StringPiece whole(line.data(), line.size());
  std::string text;
  if (RE2::PartialMatch(whole, p.dial_line, &text)) {
    // Drops everything up to the last prefix, so an earlier attempt's error cannot decide the
    // class. Without a prefix the whole error text is classified.
    if (auto last = LastConnectPrefix(text)) text = text.substr(last->first);
  } else if (RE2::PartialMatch(whole, p.reality)) {
    text = std::string(line);
  } else {
    return std::nullopt;
  }
  // Hop and domain_server stay unset here, as the line's text alone gives only stage and cause.
  for (const DialPatterns::Class& c : p.classes)
    if (RE2::PartialMatch(text, *c.re)) return DialFailure{c.stage, c.cause, "", false};
  return std::nullopt;
}

bool InterfaceDialRefused(std::string_view message) {
  static const auto* re = new RE2(std::string(kInterfaceDialRefusedPattern));
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *re);
}

std::string FailedServer(std::string_view line) {
  auto last = LastConnectPrefix(line);
  return last ? last->second : std::string();
}

bool FailedServerIsDomain(std::string_view line) {
  std::string server = FailedServer(line);
  if (server.empty()) return false;
  // A server without a port does not split and counts as not a domain, so "relay.example" gives
  // false while "relay.example:443" gives true.
  auto hp = url::SplitHostPort(server);
  if (!hp || hp->first.empty()) return false;
  return !netip::ParseIP(hp->first).has_value();
}

namespace {

// Accepts the null that a lookup of a missing key gives. Absent, null and non-scalar values all
// become an empty string, while an unquoted port such as 443 becomes its text.
std::string ScalarString(const yaml::Value* v) {
  if (v == nullptr || v->is_null() || !v->is_scalar()) return "";
  if (const std::string* s = v->get_string()) return *s;
  return yaml::Text(*v);
}

}  // namespace

// Walks backwards from the sole member of the group "TOLV" along the dialer-proxy names, then
// reverses the list. With TOLV holding e, e dialing through G, and G holding r1 and r2, the walk
// collects {e}, {r1, r2} and returns {r1, r2}, {e}.
std::vector<std::vector<std::string>> RuntimeRouteHops(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  base::Result<yaml::Value> doc = yaml::Read(buf.str());
  if (!doc || !doc->is_mapping()) return {};
  struct ProxyInfo {
    std::string endpoint;
    std::string dialer;
  };
  std::map<std::string, ProxyInfo> proxies;
  if (const yaml::Value* list = doc->find("proxies"); list && list->is_sequence()) {
    for (const yaml::Value& p : list->as_sequence()) {
      if (!p.is_mapping()) continue;
      std::string server = ScalarString(p.find("server"));
      // Brackets are stripped first and added again only for a host with a colon, so
      // "[2001:db8::1]" and "2001:db8::1" give the same endpoint form.
      size_t b = server.find_first_not_of("[]");
      size_t e = server.find_last_not_of("[]");
      server = b == std::string::npos ? std::string() : server.substr(b, e - b + 1);
      std::string port = ScalarString(p.find("port"));
      std::string endpoint = server.find(':') != std::string::npos ? "[" + server + "]:" + port
                                                                   : server + ":" + port;
      proxies[ScalarString(p.find("name"))] = ProxyInfo{endpoint, ScalarString(p.find("dialer-proxy"))};
    }
  }
  std::map<std::string, std::vector<std::string>> groups;
  std::string start;
  if (const yaml::Value* list = doc->find("proxy-groups"); list && list->is_sequence()) {
    for (const yaml::Value& g : list->as_sequence()) {
      if (!g.is_mapping()) continue;
      std::vector<std::string> members;
      if (const yaml::Value* m = g.find("proxies"); m && m->is_sequence())
        for (const yaml::Value& item : m->as_sequence()) members.push_back(ScalarString(&item));
      std::string name = ScalarString(g.find("name"));
      // With several members the file does not tell which one is in use, so the walk gets no start
      // and the result is empty.
      if (name == "TOLV") start = members.size() == 1 ? members[0] : std::string();
      groups[name] = std::move(members);
    }
  }
  std::vector<std::vector<std::string>> hops;
  std::set<std::string> visited;
  std::string name = start;
  // An empty name ends the route, and a name seen before ends a cycle: a through b through a
  // yields two hops.
  while (!name.empty() && visited.insert(name).second) {
    // Proxies are looked up before groups, so a proxy hides a group of the same name.
    if (auto p = proxies.find(name); p != proxies.end()) {
      hops.push_back({p->second.endpoint});
      name = p->second.dialer;
      continue;
    }
    auto g = groups.find(name);
    if (g == groups.end()) break;
    std::vector<std::string> endpoints;
    std::set<std::string> dialers;
    for (const std::string& member : g->second) {
      auto p = proxies.find(member);
      // Members that are not proxies, nested groups among them, add no endpoint.
      if (p == proxies.end()) continue;
      endpoints.push_back(p->second.endpoint);
      dialers.insert(p->second.dialer);
    }
    if (endpoints.empty()) break;
    hops.push_back(std::move(endpoints));
    // Members with different dialers have no common previous hop, so the walk stops but keeps this
    // hop.
    if (dialers.size() != 1) break;
    name = *dialers.begin();
  }
  std::reverse(hops.begin(), hops.end());
  return hops;
}

std::string FailedHop(std::string_view line, const std::string& path) {
  std::string server = FailedServer(line);
  if (server.empty()) return "";
  std::vector<std::vector<std::string>> hops = RuntimeRouteHops(path);
  size_t found = 0, at = 0;
  for (size_t i = 0; i < hops.size(); ++i) {
    for (const std::string& e : hops[i]) {
      if (base::AsciiEqualFold(e, server)) {
        ++found;
        at = i;
        // Leaves the hop after its first match, so found counts hops and not endpoints.
        break;
      }
    }
  }
  // A server found in two hops is ambiguous and gets no answer, just like an unknown one.
  if (found != 1) return "";
  if (hops.size() == 1) return "single";
  return at + 1 == hops.size() ? "exit" : "relay";
}

}  // namespace tolv::network::proxy
