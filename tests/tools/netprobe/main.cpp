// tolv-netprobe: the program's own outbound networking from the command
// line, for end-to-end tests and benchmarks. Results go to standard output
// and the program exits 0; a failure prints the error's user text as one
// line on standard error and exits 1. Not a product command.
//
//   tolv-netprobe [--ca FILE] [--endpoints FILE] COMMAND ...
//     allows NETWORK IP PORT
//     egress-allows NETWORK IP PORT
//     egress-dial --config CONFIG.json [--network N] [--send-hex HEX] HOST:PORT
//     host-dial [--send TEXT] HOST:PORT
//     fetch [--resolver URL]... URL
//     doh-lookup [--resolver URL]... [--bootstrap URL]... [--aaaa] HOST
//     exit-ip --config CONFIG.json
//     geo --config CONFIG.json [--extended] IP
//     dns-check --config CONFIG.json [TARGET]
//     config-load FILE
//     gate-status --instance DIR
//     gate-close --instance DIR --reason TEXT
//     gate-account-node --instance DIR NODE
//     authorizes --report FILE --run ID --configuration FP --now RFC3339
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/text.h"
#include "internal/network/egress/dns_check.h"
#include "internal/network/egress/egress.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/network/egress/settings.h"
#include "internal/network/exitpolicy/geolocation.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/foundation/hostproxy/hostproxy.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/egressallow/egressallow.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/net_interfaces.h"
#include "internal/network/proxy/node_dns.h"
#include "internal/network/proxy/subscription.h"
#include "internal/foundation/web/client.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv {
namespace {

// Main fills one Run and passes it by reference to the chosen command. The settings start from the
// built-in defaults, and args holds what follows the command word. Commands remove their options
// from args as they read them, so whatever is left must be the positional arguments.
struct Run {
  network::egress::Settings settings = network::egress::DefaultSettings();
  std::vector<std::string> args;
};

// Every failure ends here, usage errors included, so the exit status is 1 in all of them.
int Die(const std::string& text) {
  std::string line = text;
  // An error text may span several lines. Each line feed or carriage return becomes one space, so
  // "a\r\nb" prints as "a", two spaces, "b".
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::cerr << line << "\n";
  return 1;
}
int Die(const base::Error& err) { return Die(err.message()); }

int Usage() {
  // Goes through Die, so a wrong command line exits 1 like any other failure.
  return Die(
      "usage: tolv-netprobe [--ca FILE] [--endpoints FILE] "
      "allows|egress-allows|egress-dial|host-dial|fetch|doh-lookup|exit-ip|geo|dns-check|"
      "config-load|gate-status|gate-close|gate-account-node|authorizes ...");
}

base::Result<std::string> ReadSmallFile(const std::string& path, int64_t limit) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  // Asks for one byte more than the limit so that an oversized file can be told from one that just
  // fits. With a limit of 1048576, a result of 1048577 bytes is refused and one of 1048576 passes.
  base::Result<std::string> text = platform::ReadFull(fd.get(), limit + 1, path);
  if (!text) return text;
  if (static_cast<int64_t>(text->size()) > limit) return base::Fail(path + " is too large");
  return text;
}

// The environment configuration of a config.json with everything beside it.
base::Result<network::netconfig::Config> ReadConfig(const std::string& path) { return network::netconfig::Load(path); }

// Takes "--name VALUE" (repeatable) and "--flag" out of args.
std::vector<std::string> TakeAll(std::vector<std::string>& args, const std::string& name) {
  // Splits args into the values that follow name and everything else, both in their original
  // order. For "--resolver", the list "--resolver A host --resolver B" gives A and B and leaves
  // "host".
  std::vector<std::string> out, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // A name in last place has no value and stays in args, where the caller's count of positional
    // arguments can reject it. The word after a name is taken as its value even if it starts with
    // "--".
    if (args[i] == name && i + 1 < args.size()) {
      out.push_back(args[++i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  // Shrinking the caller's list is what lets commands check args.size() for positionals, so
  // options have to be taken before that check.
  args = rest;
  return out;
}
std::string Take(std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> all = TakeAll(args, name);
  // The last of several values wins. An absent option and one given an empty value both come back
  // empty, and callers treat them alike.
  return all.empty() ? std::string() : all.back();
}
bool TakeFlag(std::vector<std::string>& args, const std::string& name) {
  // Removes the first occurrence only. A repeated flag stays behind and fails the caller's count
  // of arguments, as "doh-lookup --aaaa --aaaa HOST" does with two left over.
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

// Gives the address and port as a pair, or nothing if either is invalid; the caller does not learn
// which of the two was wrong.
std::optional<std::pair<netip::IPAddr, uint16_t>> Endpoint(const std::string& ip,
                                                           const std::string& port) {
  std::optional<netip::IPAddr> a = netip::ParseIP(ip, false);
  int p = 0;
  try {
    // std::stoi throws for text without a leading number and for values beyond int; the catch
    // turns both into an empty result.
    p = std::stoi(port);
  } catch (...) {
    return std::nullopt;
  }
  // The range check must come before the cast to uint16_t, which would turn 65536 into 0. Port 0
  // itself is accepted.
  if (!a || p < 0 || p > 65535) return std::nullopt;
  return std::make_pair(*a, static_cast<uint16_t>(p));
}

// Carries the extra root certificates into the TLS options used towards the proxy. The commands
// that build an Egress share it, so --ca has the same effect in each.
network::egress::EgressOptions EgressOpts(const Run& run) {
  network::egress::EgressOptions o;
  o.proxy_tls.root_cas_pem = run.settings.extra_roots_pem;
  return o;
}

// Takes --config out of the caller's args, so a command must count its positional arguments after
// this call, not before.
base::Result<std::shared_ptr<network::egress::Egress>> MakeEgress(const Run& run,
                                                         std::vector<std::string>& args) {
  const std::string path = Take(args, "--config");
  if (path.empty()) return base::Fail("--config is required");
  base::Result<network::netconfig::Config> c = ReadConfig(path);
  // The error is wrapped again because the two Result types hold different values.
  if (!c) return base::Fail(c.error());
  return network::egress::Egress::New(*c, EgressOpts(run));
}

// Writes send in one Write, half-closes and prints what comes back.
int Exchange(web::Conn& c, const std::string& send) {
  // The callback passes received bytes to standard output as they are, zero bytes included, and
  // reports false when fwrite takes fewer than it was given.
  const bool written = netfakes::ExchangeTo(c, send, [](std::string_view s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size();
  });
  // Flushed before the result is looked at, so bytes already received are written out ahead of a
  // failure message.
  std::fflush(stdout);
  if (!written) return Die("write failed");
  return 0;
}

// Asks one of two rule sets about the same endpoint: that of a constructed Egress, or a
// default-constructed Policy. Only the policy call is handed the function that lists the host's
// interface addresses.
int Allows(Run& run, bool of_egress) {
  if (run.args.size() != 3) return Usage();
  auto ep = Endpoint(run.args[1], run.args[2]);
  if (!ep) return Die("invalid address or port");
  bool ok = false;
  if (of_egress) {
    // The configuration is filled in by hand because this command takes no --config. The DNS URL
    // follows the settings, so an endpoints file can change it.
    network::netconfig::Config c;
    c.proxy_url = "socks5://127.0.0.1:1080";
    c.dns_url = run.settings.default_doh;
    c.timezone = "Etc/UTC";
    c.locale = "en_US.UTF-8";
    c.browser_language = "en-US";
    base::Result<std::shared_ptr<network::egress::Egress>> e = network::egress::Egress::New(c, EgressOpts(run));
    if (!e) return Die(e.error());
    ok = (*e)->Allows(run.args[0], ep->first, ep->second);
  } else {
    network::egressallow::Policy empty;
    ok = empty.Allows(run.args[0], ep->first, ep->second, platform::InterfaceAddresses);
  }
  // A refusal is an answer, not a failure, so both words exit 0; scripts must read the output and
  // not the status.
  std::cout << (ok ? "allowed" : "refused") << "\n";
  return 0;
}

// The options are taken first, then MakeEgress removes --config, and only then is HOST:PORT
// expected to be the single word left. A missing --config is therefore reported before a wrong
// count.
int EgressDial(Run& run) {
  std::string network = Take(run.args, "--network");
  if (network.empty()) network = "tcp";
  const std::string hex = Take(run.args, "--send-hex");
  base::Result<std::shared_ptr<network::egress::Egress>> e = MakeEgress(run, run.args);
  if (!e) return Die(e.error());
  if (run.args.size() != 1) return Usage();
  std::string send;
  // Two digits make one byte: "48" gives 4 * 16 + 8 = 72, the letter H. The payload is decoded in
  // full before dialling, so a bad digit opens no connection.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = base::HexDigitValue(hex[i]), lo = base::HexDigitValue(hex[i + 1]);
    // HexDigitValue marks a character that is no hex digit with a negative value.
    if (hi < 0 || lo < 0) return Die("invalid --send-hex");
    send.push_back(static_cast<char>(hi * 16 + lo));
  }
  base::Result<std::unique_ptr<web::Conn>> c =
      (*e)->DialContext(base::Context::Background(), network, run.args[0]);
  if (!c) return Die(c.error());
  return Exchange(**c, send);
}

// Dials without an Egress, so it needs no configuration; a --config given here stays in args and
// leads to the usage error.
int HostDial(Run& run) {
  const std::string send = Take(run.args, "--send");
  if (run.args.size() != 1) return Usage();
  hostproxy::DialOptions o;
  o.proxy_tls.root_cas_pem = run.settings.extra_roots_pem;
  base::Result<std::unique_ptr<web::Conn>> c =
      hostproxy::DialTCP(base::Context::Background(), run.args[0], std::chrono::seconds(15), o);
  if (!c) return Die(c.error());
  return Exchange(**c, send);
}

int Fetch(Run& run) {
  std::vector<std::string> resolvers = TakeAll(run.args, "--resolver");
  if (run.args.size() != 1) return Usage();
  network::proxy::BootstrapOptions o;
  // The extra roots are set twice because the client's own TLS and the TLS towards a proxy on the
  // dialling path have separate options.
  o.tls.root_cas_pem = run.settings.extra_roots_pem;
  o.dial.proxy_tls.root_cas_pem = run.settings.extra_roots_pem;
  // Resolvers from the command line replace the list from the settings; they are not added to it.
  if (resolvers.empty()) resolvers = run.settings.bootstrap_doh;
  std::shared_ptr<web::Client> client = network::proxy::BootstrapClientWith(resolvers, o);
  base::Result<network::proxy::FetchResult> r =
      network::proxy::Fetch(base::Context::Background(), *client, run.args[0]);
  if (!r) return Die(r.error());
  // The usage value comes first on a line of its own. Nothing is added after the body, so it
  // appears exactly as fetched, with or without a final line feed.
  std::cout << r->usage << "\n" << r->body;
  return 0;
}

int DoHLookup(Run& run) {
  std::vector<std::string> resolvers = TakeAll(run.args, "--resolver");
  std::vector<std::string> bootstrap = TakeAll(run.args, "--bootstrap");
  const bool aaaa = TakeFlag(run.args, "--aaaa");
  if (run.args.size() != 1) return Usage();
  // The two fallbacks differ: resolvers become a list holding the one default, while bootstrap
  // takes the whole list from the settings.
  if (resolvers.empty()) resolvers = {run.settings.default_doh};
  if (bootstrap.empty()) bootstrap = run.settings.bootstrap_doh;
  // The lookup call has no TLS parameter, so the roots are installed through this separate setter,
  // which must run first. Without extra roots the existing configuration is left alone.
  if (!run.settings.extra_roots_pem.empty())
    network::proxy::SetDoHTLSConfig({.root_cas_pem = run.settings.extra_roots_pem});
  base::Result<std::vector<netip::IPAddr>> ips =
      network::proxy::DoHLookupServerIPs(run.args[0], resolvers, bootstrap, aaaa);
  if (!ips) return Die(ips.error());
  for (const netip::IPAddr& ip : *ips) std::cout << ip.String() << "\n";
  return 0;
}

int ExitIP(Run& run) {
  const std::string path = Take(run.args, "--config");
  if (path.empty() || !run.args.empty()) return Usage();
  base::Result<network::netconfig::Config> c = ReadConfig(path);
  if (!c) return Die(c.error());
  network::egress::ExitProbeOptions o;
  o.services = run.settings.exit_services;
  o.connectivity_check = run.settings.connectivity_check;
  // Needed besides the egress options below, which carry the roots only for TLS towards the proxy.
  o.roots_pem = run.settings.extra_roots_pem;
  o.egress = EgressOpts(run);
  base::Result<std::string> ip = network::egress::ProbeExitIP(base::Context::Background(), *c, o);
  if (!ip) return Die(ip.error());
  std::cout << *ip << "\n";
  return 0;
}

int Geo(Run& run) {
  const bool extended = TakeFlag(run.args, "--extended");
  base::Result<std::shared_ptr<network::egress::Egress>> e = MakeEgress(run, run.args);
  if (!e) return Die(e.error());
  if (run.args.size() != 1) return Usage();
  std::optional<netip::IPAddr> ip = netip::ParseIP(run.args[0], false);
  if (!ip) return Die("invalid IP address");
  web::TransportOptions t;
  // The client dials through the Egress, so the geolocation request leaves by the configured route
  // and not directly from the host.
  t.dialer = (*e)->Dialer();
  t.tls.root_cas_pem = run.settings.extra_roots_pem;
  web::Client client({.transport = std::make_shared<web::Transport>(std::move(t))});
  std::vector<std::pair<std::string, std::string>> named;
  // Reduces the configured services to name and origin pairs, the form ProvidersWith accepts.
  for (const network::egress::GeoService& g : run.settings.geolocation) named.push_back({g.name, g.origin});
  base::Result<network::exitpolicy::Location> loc =
      network::exitpolicy::LookupWithOptions(base::Context::Background(), client, *ip, extended,
                                    network::exitpolicy::ProvidersWith(named, extended));
  if (!loc) return Die(loc.error());
  json::Value v = json::Value::object();
  v["ip"] = loc->ip;
  v["country_code"] = loc->country_code;
  v["region"] = loc->region;
  v["city"] = loc->city;
  v["country"] = loc->country;
  v["region_code"] = loc->region_code;
  v["timezone"] = loc->timezone;
  if (loc->network) {
    // The network record is encoded to text and parsed back so that it nests as JSON instead of
    // appearing as a quoted string. If encoding fails, the key is left out and the rest is still
    // printed.
    base::Result<std::string> n = json::Encode(*loc->network);
    if (n) v["network"] = json::Value::parse(*n);
  }
  base::Result<std::string> out = json::Write(v);
  if (!out) return Die(out.error());
  std::cout << *out << "\n";
  return 0;
}

int DNSCheck(Run& run) {
  const std::string path = Take(run.args, "--config");
  if (path.empty() || run.args.size() > 1) return Usage();
  base::Result<network::netconfig::Config> c = ReadConfig(path);
  if (!c) return Die(c.error());
  network::egress::DNSCheckOptions o;
  o.target = run.settings.dns_check_target;
  o.public_fallback_doh = run.settings.public_fallback_doh;
  o.roots_pem = run.settings.extra_roots_pem;
  o.egress = EgressOpts(run);
  // Built from the same o.egress that the check receives, so both work with identical proxy TLS
  // options.
  base::Result<std::shared_ptr<network::egress::Egress>> e = network::egress::Egress::New(*c, o.egress);
  if (!e) return Die(e.error());
  base::Result<network::egress::DNSCheckResult> r = network::egress::CheckDNSEndpoints(
      base::Context::Background(), **e, run.args.empty() ? "" : run.args[0], *c, o);
  if (!r) return Die(r.error());
  base::Result<std::string> out = json::Encode(*r);
  if (!out) return Die(out.error());
  std::cout << *out << "\n";
  return 0;
}

// The configuration as config.json holds it: the record written indented
// with a final newline.
int ConfigLoad(Run& run) {
  if (run.args.size() != 1) return Usage();
  base::Result<network::netconfig::Config> c = ReadConfig(run.args[0]);
  if (!c) return Die(c.error());
  base::Result<std::string> out = json::EncodeIndented(*c);
  if (!out) return Die(out.error());
  std::cout << *out << "\n";
  return 0;
}

// Takes the whole Result, so the status and close commands can pass on their call's outcome
// directly and share one path for errors and output.
int PrintStatus(const base::Result<network::gate::GateStatus>& st) {
  if (!st) return Die(st.error());
  base::Result<std::string> out = json::Encode(*st);
  if (!out) return Die(out.error());
  std::cout << *out << "\n";
  return 0;
}

// The gate client of the instance directory given with --instance.
base::Result<network::gate::GateClient> GateOf(std::vector<std::string>& args) {
  // Removes --instance from args; the gate commands look for leftovers only after this has run.
  const std::string dir = Take(args, "--instance");
  if (dir.empty()) return base::Fail("--instance is required");
  return network::gate::OpenGateClient(dir);
}

int GateStatusCommand(Run& run) {
  base::Result<network::gate::GateClient> g = GateOf(run.args);
  if (!g) return Die(g.error());
  if (!run.args.empty()) return Usage();
  return PrintStatus(g->Status(base::Context::Background()));
}

int GateCloseCommand(Run& run) {
  // Collected with TakeAll so that a repeated --reason can be refused; Take would quietly keep the
  // last one.
  std::vector<std::string> reasons = TakeAll(run.args, "--reason");
  base::Result<network::gate::GateClient> g = GateOf(run.args);
  if (!g) return Die(g.error());
  // The arguments must be checked before Close is called, so that a malformed command line never
  // closes the gate.
  if (reasons.size() != 1 || !run.args.empty()) return Usage();
  return PrintStatus(g->Close(base::Context::Background(), reasons[0]));
}

int GateAccountNodeCommand(Run& run) {
  base::Result<network::gate::GateClient> g = GateOf(run.args);
  if (!g) return Die(g.error());
  if (run.args.size() != 1) return Usage();
  // Returns a path and an error together; the path is printed only when the error is unset.
  auto [path, err] = g->PrepareAccountNode(base::Context::Background(), run.args[0]);
  if (err) return Die(err);
  std::cout << path << "\n";
  return 0;
}

// Whether the report authorises the run and configuration at the time:
// "ok", or the refusal's text (both a result, exit 0).
int AuthorizesCommand(Run& run) {
  const std::string report = Take(run.args, "--report");
  const std::vector<std::string> runs = TakeAll(run.args, "--run");
  const std::vector<std::string> configurations = TakeAll(run.args, "--configuration");
  const std::string now_text = Take(run.args, "--now");
  // A run and a configuration must each be given exactly once, as a second value would make the
  // verdict ambiguous. For --report and --now the last value counts.
  if (report.empty() || runs.size() != 1 || configurations.size() != 1 || now_text.empty() ||
      !run.args.empty())
    return Usage();
  base::Result<std::chrono::system_clock::time_point> now = base::ParseRFC3339(now_text);
  if (!now) return Die("invalid --now: " + now_text);
  base::Result<std::string> text = ReadSmallFile(report, 1 << 20);
  if (!text) return Die(text.error());
  network::gate::SafetyReport r;
  // A report that cannot be read or decoded exits 1, unlike a refusal, which is printed as a
  // result.
  if (base::Error e = json::DecodeLenient(*text, r)) return Die(e);
  // The error serves as the verdict here: unset means authorised. The time comes from --now and
  // not from the clock, so the same report gives a repeatable answer.
  base::Error refusal = r.Authorizes(runs[0], configurations[0], *now);
  std::cout << (refusal ? refusal.message() : std::string("ok")) << "\n";
  return 0;
}

int Main(int argc, char** argv) {
  Run run;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Both global options are taken from the whole command line before the command is known, so they
  // also work after it, as in "fetch --ca FILE URL".
  const std::string endpoints = Take(args, "--endpoints");
  const std::vector<std::string> cas = TakeAll(args, "--ca");
  if (!endpoints.empty()) {
    base::Result<network::egress::Settings> s = network::egress::LoadSettingsFile(endpoints);
    if (!s) return Die(s.error());
    // Replaces the settings as a whole, so it must come before the --ca loop; the other way round,
    // the added certificates would be lost.
    run.settings = *s;
  }
  for (const std::string& ca : cas) {
    base::Result<std::string> pem = ReadSmallFile(ca, 1 << 20);
    if (!pem) return Die(pem.error());
    // Appends, so several --ca files add up and join any roots the endpoints file supplied. The
    // size limit applies to each file separately.
    run.settings.extra_roots_pem += *pem;
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];
  run.args.assign(args.begin() + 1, args.end());
  if (command == "allows") return Allows(run, false);
  if (command == "egress-allows") return Allows(run, true);
  if (command == "egress-dial") return EgressDial(run);
  if (command == "host-dial") return HostDial(run);
  if (command == "fetch") return Fetch(run);
  if (command == "doh-lookup") return DoHLookup(run);
  if (command == "exit-ip") return ExitIP(run);
  if (command == "geo") return Geo(run);
  if (command == "dns-check") return DNSCheck(run);
  if (command == "config-load") return ConfigLoad(run);
  if (command == "gate-status") return GateStatusCommand(run);
  if (command == "gate-close") return GateCloseCommand(run);
  if (command == "gate-account-node") return GateAccountNodeCommand(run);
  if (command == "authorizes") return AuthorizesCommand(run);
  return Usage();
}

}  // namespace
}  // namespace tolv

int main(int argc, char** argv) { return tolv::Main(argc, argv); }
