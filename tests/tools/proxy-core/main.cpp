// proxy-core --config DIR [--uplink NAME] [--linger-ms N] OP [ARG...]
//
// Runs one operation of the proxy core on the configuration directory DIR.
// Success exits 0 with only the result on standard output; failure exits 1
// with only the error's text and a newline on standard error. --uplink
// replaces the physical interface lookup; without it the real one runs.
// --linger-ms keeps the process (and so the core's log reader) alive that
// long after a successful start.
//
//   core-path                  the core executable
//   uplink                     the physical interface
//   validate | start | stop | confirm-stopped
//   running-stage              the readiness stage, an empty line when ready
//                              (with --uplink: also bound to that uplink)
//   api PATH                   the reply body of GET PATH
//   delay NAME [TIMEOUT_MS] [URL]
//                              the delay, or the user text of its failure
//   identify PID               {"executable","created"}
//   applied PROXY_URL REVISION
//   preflight                  the endpoint on one line; then waits for
//                              standard input to close and closes it
//   sweep                      removes stale preflight folders
//   drain-log                  moves the core's new output lines into the
//                              event store, as a later service does
//   classify LINE              {"stage","cause"}
//   parse-event MESSAGE        the dial failure of an event message
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/dialfailure.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/preflight.h"
#include "internal/network/proxy/settings.h"
#include "internal/network/proxy/store.h"

namespace {

using namespace tolv;

struct Classified {
  std::string stage;
  std::string cause;
};
constexpr auto JsonFields(const Classified*) {
  return json::Fields(json::Field("stage", &Classified::stage),
                      json::Field("cause", &Classified::cause));
}

struct ParsedEvent {
  std::string stage;
  std::string cause;
  std::string hop;
  bool domain_server = false;
};
constexpr auto JsonFields(const ParsedEvent*) {
  return json::Fields(json::Field("stage", &ParsedEvent::stage),
                      json::Field("cause", &ParsedEvent::cause),
                      json::Field("hop", &ParsedEvent::hop),
                      json::Field("domain_server", &ParsedEvent::domain_server));
}

struct Identity {
  std::string executable;
  int64_t created = 0;
};
constexpr auto JsonFields(const Identity*) {
  return json::Fields(json::Field("executable", &Identity::executable),
                      json::Field("created", &Identity::created));
}

int Refuse(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  return 1;
}
int Refuse(const base::Error& e) { return Refuse(e.message()); }
int Done(const base::Error& e) { return e ? Refuse(e) : 0; }

int Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

template <class T>
int PrintJSON(const T& v) {
  base::Result<std::string> out = json::Encode(v);
  if (!out) return Refuse(out.error());
  return Print(*out + "\n");
}

int Usage() { return Refuse("usage: proxy-core --config DIR [--uplink NAME] OP [ARG...]"); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir, uplink;
  int64_t linger_ms = 0;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--uplink" && i + 1 < args.size()) {
      uplink = args[++i];
    } else if (args[i] == "--linger-ms" && i + 1 < args.size()) {
      linger_ms = std::atoll(args[++i].c_str());
    } else {
      break;
    }
  }
  if (dir.empty() || i >= args.size()) return Usage();
  const std::string op = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (!uplink.empty())
    tolv::network::proxy::Ops().physical_interface = [uplink](const base::Context&) -> base::Result<std::string> {
      return uplink;
    };
  base::Context ctx = base::Context::Background();

  if (op == "core-path") {
    base::Result<std::string> p = tolv::network::proxy::Ops().core_path();
    return p ? Print(*p + "\n") : Refuse(p.error());
  }
  if (op == "uplink") {
    base::Result<std::string> p = tolv::network::proxy::Ops().physical_interface(ctx);
    return p ? Print(*p + "\n") : Refuse(p.error());
  }
  if (op == "classify" && rest.size() == 1) {
    std::optional<tolv::network::proxy::DialFailure> f = tolv::network::proxy::ClassifyDialFailure(rest[0]);
    if (!f) return Refuse("not a dial failure");
    return PrintJSON(Classified{f->stage, f->cause});
  }
  if (op == "parse-event" && rest.size() == 1) {
    std::optional<tolv::network::proxy::DialFailure> f = tolv::network::proxy::ParseDialFailure(rest[0]);
    if (!f) return Refuse("not a dial-failure event");
    return PrintJSON(ParsedEvent{f->stage, f->cause, f->hop, f->domain_server});
  }
  if (op == "identify" && rest.size() == 1) {
    base::Result<tolv::network::proxy::CoreIdentity> id = tolv::network::proxy::IdentifyCore(std::atoi(rest[0].c_str()));
    if (!id) return Refuse(id.error());
    return PrintJSON(Identity{id->executable, id->created});
  }
  if (op == "stop") return Done(tolv::network::proxy::Ops().stop(dir));
  if (op == "confirm-stopped") return Done(tolv::network::proxy::ConfirmStopped(ctx, dir));
  if (op == "sweep") return Done(tolv::network::proxy::SweepPreflight(dir));
  if (op == "drain-log") return Done(tolv::network::proxy::DrainCoreOutput(dir));
  if (op == "applied" && rest.size() == 2) {
    base::Result<tolv::network::proxy::Store> s = tolv::network::proxy::Applied(dir, rest[0], rest[1]);
    return s ? 0 : Refuse(s.error());
  }
  if (op == "api" && rest.size() == 1) {
    base::Result<std::string> body = tolv::network::proxy::APIRaw(ctx, dir, "GET", rest[0]);
    return body ? Print(*body) : Refuse(body.error());
  }
  if (op == "delay" && !rest.empty() && rest.size() <= 3) {
    std::chrono::milliseconds timeout(rest.size() >= 2 ? std::atoll(rest[1].c_str()) : 5000);
    std::string url = rest.size() == 3 ? rest[2] : std::string(tolv::network::proxy::kRelayHealthCheckURL);
    base::Result<int64_t> d = tolv::network::proxy::ProbeDelay(ctx, dir, rest[0], url, timeout);
    if (!d) return Refuse(tolv::network::proxy::DelayError(d.error()));
    return Print(std::to_string(*d) + "\n");
  }

  base::Result<tolv::network::proxy::Store> store = tolv::network::proxy::Load(dir);
  if (!store) return Refuse(store.error());
  if (op == "validate") return Done(tolv::network::proxy::Ops().validate(ctx, dir, *store));
  if (op == "start") {
    base::Error e = tolv::network::proxy::Ops().start(ctx, dir, *store);
    if (e) return Refuse(e);
    if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
    return 0;
  }
  if (op == "running-stage") {
    // With --uplink the core must also be bound to that uplink (what the
    // interface watch checks); without it, the managed readiness alone.
    if (uplink.empty()) return Print(tolv::network::proxy::RunningStage(ctx, dir, *store) + "\n");
    base::Error e = tolv::network::proxy::CheckRunning(ctx, dir, *store);
    if (!e) e = tolv::network::proxy::CheckRunningSocket(ctx, tolv::network::proxy::Socket(dir), uplink, *store);
    return Print(tolv::network::proxy::RunningStageError(e) + "\n");
  }
  if (op == "preflight") {
    base::Result<tolv::network::proxy::PreflightProxy> p = tolv::network::proxy::Ops().start_preflight(ctx, dir, *store);
    if (!p) return Refuse(p.error());
    Print(p->Endpoint() + "\n");
    std::fflush(stdout);
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    p->Close();
    return 0;
  }
  return Usage();
}
