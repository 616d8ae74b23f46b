/*
 * Fails when a `param` entry is never referred to by the configuration that declares it. For each
 * key it builds one pattern and searches the texts of provisioning steps, playbook files, probes,
 * copy rules, port forwards and mounts. The first key without a match ends the run with its error,
 * so later keys go unreported.
 */
#include <re2/re2.h>

#include "internal/foundation/base/text.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/zevizezi/zevizezi.h"

namespace tolv::vm::config::zevizezi {

base::Error ValidateParamIsUsed(const ZeviZEZI& y) {
  for (const auto& [key, value] : y.param) {
    (void)value;
    // For key `A` this finds `{{.Param.A}}` or the whole word `PARAM_A`; the closing `\b` keeps
    // `PARAM_AB` from counting.
    RE2 re("{{[^}]*\\.Param\\." + key + "[^}]*}}|\\bPARAM_" + key + "\\b", RE2::Quiet);
    if (!re.ok()) {
      return base::Error::New("field to compile regexp for key " + base::QuoteBackquoted(key) + ": " + re.error());
    }
    auto hit = [&](const std::string& s) { return RE2::PartialMatch(s, re); };
    auto hit_opt = [&](const std::optional<std::string>& s) { return s && hit(*s); };
    bool used = key == "internal_netplanOptional";
    for (const auto& p : y.provision) {
      if (used) break;
      for (const auto* s : {&p.script, &p.content, &p.expression, &p.owner, &p.path, &p.permissions}) {
        if (hit_opt(*s)) used = true;
      }
      if (!p.playbook.empty()) {
        // A playbook is named by path, so its text must be read from disk, and a failed read ends
        // the check.
        auto playbook = fileutil::ReadFile(p.playbook);
        if (!playbook) return playbook.error();
        if (hit(*playbook)) {
          used = true;
          break;
        }
      }
    }
    for (const auto& p : y.probes) used = used || hit_opt(p.script);
    for (const auto& c : y.copy_to_host) used = used || hit(c.guest) || hit(c.host);
    for (const auto& f : y.port_forwards) used = used || hit(f.guest_socket) || hit(f.host_socket);
    for (const auto& m : y.mounts) used = used || hit(m.location) || hit_opt(m.mount_point);
    if (!used) {
      return base::Error::New("field `param` key " + base::QuoteBackquoted(key) +
                              " is not used in any provision, probe, copyToHost, or portForward");
    }
  }
  return {};
}

}  // namespace tolv::vm::config::zevizezi
