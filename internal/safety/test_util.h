// The service around the safety check in a test: the probe command runs in
// a local bash (so the real program runs here), or answers come from a
// script of replies; events, job messages and browser audits are recorded.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/safety/host.h"

namespace tolv::safety::test_util {

// Base is Host or an interface derived from it.
template <class Base = Host>
class FakeHostOf : public Base {
 public:
  using ContainerConfinement = Host::ContainerConfinement;
  using VMDefinition = Host::VMDefinition;

  // The probe command's standard output: a scripted reply when there is one
  // left, else the command run by a local bash with env (PATH kept).
  base::Result<std::string> GuestControl(const base::Context& ctx, const std::string& script,
                                         const std::string& source) override {
    {
      std::lock_guard lock(mu);
      scripts.push_back(script);
      sources.push_back(source);
      if (!replies.empty()) {
        base::Result<std::string> r = std::move(replies.front());
        replies.pop_front();
        return r;
      }
    }
    proc::Command cmd;
    cmd.name = "bash";
    cmd.args = {"-c", script};
    cmd.env = env;
    base::Result<proc::Output> out = proc::Run(ctx, std::move(cmd));
    if (!out) return base::Fail(out.error());
    return out->out;
  }
  ProbeControl SafetyProbeControl() override { return own; }
  base::Result<std::string> BrowserAudit(const base::Context&, const std::string& body) override {
    std::lock_guard lock(mu);
    audits.push_back(body);
    if (!audit_replies.empty()) {
      base::Result<std::string> r = std::move(audit_replies.front());
      audit_replies.pop_front();
      return r;
    }
    return audit_reply;
  }
  void Log(std::string_view level, std::string_view source, std::string_view message) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(level) + " " + std::string(source) + " " + std::string(message));
  }
  void SetMessage(std::string_view text) override {
    std::lock_guard lock(mu);
    messages.emplace_back(text);
  }
  base::Result<environment::Location> ProbeLocationForIP(const base::Context&,
                                                         const std::string& ip, bool extended,
                                                         const environment::Config&) override {
    std::lock_guard lock(mu);
    lookups.push_back(ip + (extended ? " extended" : ""));
    const base::Result<environment::Location>& found =
        located_by_ip.contains(ip) ? located_by_ip.at(ip) : located;
    if (!found) return base::Fail(found.error());
    environment::Location l = *found;
    l.ip = ip;
    return l;
  }
  std::optional<environment::Location> CurrentLocation() override { return current; }
  bool LocationIPInfoFallback() override { return ipinfo_fallback; }
  void RecordLocation(const environment::Location& l) override {
    std::lock_guard lock(mu);
    recorded.push_back(l.ip);
  }
  base::Result<int64_t> ProbeDelay(const base::Context&, const std::string& name,
                                   const std::string& url, std::chrono::milliseconds t) override {
    std::lock_guard lock(mu);
    delays.push_back(name + " " + url + " " + std::to_string(t.count()));
    return delay;
  }

  std::mutex mu;
  std::vector<std::string> env;
  std::deque<base::Result<std::string>> replies;
  ProbeControl own;
  base::Result<std::string> audit_reply = std::string("{}");
  bool ContainerEnvironment() override { return container; }
  base::Result<ContainerConfinement> InspectContainer(const base::Context&) override {
    return inspected;
  }
  base::Result<VMDefinition> ReadVMDefinition() override { return vm; }

  bool container = false;
  base::Result<ContainerConfinement> inspected = ContainerConfinement{};
  base::Result<VMDefinition> vm = base::Fail("no definition");
  std::deque<base::Result<std::string>> audit_replies;  // before audit_reply
  base::Result<environment::Location> located = environment::Location{};
  // Answers for single addresses, before located.
  std::map<std::string, base::Result<environment::Location>> located_by_ip;
  std::optional<environment::Location> current;
  bool ipinfo_fallback = false;
  base::Result<int64_t> delay = int64_t{5};
  std::vector<std::string> scripts, sources, audits, events, messages, lookups, recorded, delays;
};

using FakeHost = FakeHostOf<>;

}  // namespace tolv::safety::test_util
