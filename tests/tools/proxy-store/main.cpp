// proxy-store --config DIR OP [ARG...]
//
// Runs one operation of the proxy store on the configuration directory DIR.
// Success exits 0 with only the result on standard output; failure exits 1
// with only the error's text and a newline on standard error.
//
//   load                        the store as Save would write it (nothing written)
//   import NAME HOURS [--id ID] [--url URL] [--drop-route]
//                               imports standard input as a source and saves
//   parse SOURCE_ID             parses standard input: nodes, skipped, relays
//   route-hops JSON             stores a new route (a JSON list of hops)
//   route                       the route's hop names
//   resolve                     the resolved route
//   runtime SOCKET              the core configuration for that control socket
//   endpoint NODE_ID            the node's SOCKS5 endpoint
//   apply-record                a fresh revision saved; the main endpoint and it
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/core_config.h"
#include "internal/network/proxy/import.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/source_parse.h"
#include "internal/network/proxy/store.h"

namespace {

using namespace tolv;

struct ParseOutput {
  std::vector<tolv::network::proxy::Node> nodes;
  std::vector<tolv::network::proxy::NodeIssue> skipped;
  std::map<std::string, tolv::network::proxy::RelayGroup> relays;
};
constexpr auto JsonFields(const ParseOutput*) {
  return json::Fields(json::Field("nodes", &ParseOutput::nodes),
                      json::Field("skipped", &ParseOutput::skipped),
                      json::Field("relays", &ParseOutput::relays));
}

struct ImportOutput {
  std::string id;
  int64_t dropped = 0;
};
constexpr auto JsonFields(const ImportOutput*) {
  return json::Fields(json::Field("id", &ImportOutput::id),
                      json::Field("dropped", &ImportOutput::dropped));
}

struct ApplyOutput {
  std::string proxy_url;
  std::string proxy_revision;
};
constexpr auto JsonFields(const ApplyOutput*) {
  return json::Fields(json::Field("proxy_url", &ApplyOutput::proxy_url),
                      json::Field("proxy_revision", &ApplyOutput::proxy_revision));
}

int Refuse(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  return 1;
}
int Refuse(const base::Error& e) { return Refuse(e.message()); }

int Print(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}

template <class T>
int PrintJSON(const T& v) {
  base::Result<std::string> out = json::Encode(v);
  if (!out) return Refuse(out.error());
  return Print(*out);
}

std::string Stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

int Usage() { return Refuse("usage: proxy-store --config DIR OP [ARG...]"); }

int Run(const std::string& dir, const std::string& op, const std::vector<std::string>& args) {
  base::Result<tolv::network::proxy::Store> store = tolv::network::proxy::Load(dir);
  if (!store) return Refuse(store.error());
  tolv::network::proxy::Store& s = *store;

  if (op == "load") {
    base::Result<std::string> out = tolv::network::proxy::EncodeStore(s);
    return out ? Print(*out) : Refuse(out.error());
  }
  if (op == "import") {
    if (args.size() < 2) return Usage();
    tolv::network::proxy::ImportRequest r;
    r.name = args[0];
    try {
      size_t used = 0;
      r.interval_hours = std::stoll(args[1], &used);
      if (used != args[1].size()) return Refuse("invalid HOURS");
    } catch (...) {
      return Refuse("invalid HOURS");
    }
    bool drop = false;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--id" && i + 1 < args.size()) {
        r.id = args[++i];
      } else if (args[i] == "--url" && i + 1 < args.size()) {
        r.url = args[++i];
      } else if (args[i] == "--drop-route") {
        drop = true;
      } else {
        return Usage();
      }
    }
    std::string content = Stdin();
    r.content = content;
    base::Result<tolv::network::proxy::ImportResult> res =
        drop ? tolv::network::proxy::ImportDroppingRoute(s, r) : tolv::network::proxy::ImportWithPruned(s, r);
    if (!res) return Refuse(res.error());
    if (base::Error e = tolv::network::proxy::Save(s, dir)) return Refuse(e);
    return PrintJSON(ImportOutput{res->id, res->dropped});
  }
  if (op == "parse") {
    if (args.size() != 1) return Usage();
    std::string content = Stdin();
    ParseOutput out;
    tolv::network::proxy::ParsedSource p = tolv::network::proxy::ParseSourceNodes(content, args[0], out.relays);
    if (p.error) return Refuse(p.error);
    out.nodes = std::move(p.nodes);
    out.skipped = std::move(p.issues);
    return PrintJSON(out);
  }
  if (op == "route-hops") {
    if (args.size() != 1) return Usage();
    std::vector<tolv::network::proxy::RouteHop> hops;
    if (base::Error e = json::DecodeStrict(args[0], hops)) return Refuse(e);
    if (base::Error e = tolv::network::proxy::SetRouteHops(s, hops)) return Refuse(e);
    if (base::Error e = tolv::network::proxy::Save(s, dir)) return Refuse(e);
    return 0;
  }
  if (op == "route") {
    base::Result<std::vector<std::string>> names = tolv::network::proxy::Route(s);
    return names ? PrintJSON(*names) : Refuse(names.error());
  }
  if (op == "resolve") {
    base::Result<std::vector<tolv::network::proxy::ResolvedHop>> hops = tolv::network::proxy::ResolveRoute(s);
    if (!hops) return Refuse(hops.error());
    base::Result<std::string> out = tolv::network::proxy::EncodeResolvedHops(*hops);
    return out ? Print(*out) : Refuse(out.error());
  }
  if (op == "runtime") {
    if (args.size() != 1) return Usage();
    base::Result<std::string> out = tolv::network::proxy::RuntimeWithSocket(s, args[0]);
    return out ? Print(*out) : Refuse(out.error());
  }
  if (op == "endpoint") {
    if (args.size() != 1) return Usage();
    base::Result<std::string> out = tolv::network::proxy::NodeEndpoint(s, args[0]);
    return out ? Print(*out) : Refuse(out.error());
  }
  if (op == "apply-record") {
    s.revision = tolv::network::proxy::Token();
    if (base::Error e = tolv::network::proxy::Save(s, dir)) return Refuse(e);
    return PrintJSON(ApplyOutput{tolv::network::proxy::Endpoint(s), s.revision});
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args[0] != "--config") return Usage();
  std::string dir = args[1];
  std::string op = args[2];
  args.erase(args.begin(), args.begin() + 3);
  return Run(dir, op, args);
}
