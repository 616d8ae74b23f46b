/*
 * Turns a dial failure into one line of text and back. The parser splits what follows the prefix
 * at ASCII white space, needs stage and cause in the first field, and treats the rest as optional.
 */
#include "internal/proxy/dialfailure.h"

#include <vector>

#include "internal/base/text.h"

namespace tolv::proxy {

std::optional<DialFailure> ParseDialFailure(std::string_view message) {
  if (!message.starts_with(kDialFailurePrefix)) return std::nullopt;
  std::vector<std::string_view> fields =
      base::AsciiFields(message.substr(kDialFailurePrefix.size()));
  if (fields.empty()) return std::nullopt;
  const size_t slash = fields[0].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  DialFailure f;
  f.stage = std::string(fields[0].substr(0, slash));
  f.cause = std::string(fields[0].substr(slash + 1));
  // Unknown fields are skipped, and a later hop= replaces an earlier one, so "hop=relay hop=exit"
  // gives "exit".
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].starts_with("hop=")) {
      f.hop = std::string(fields[i].substr(4));
    } else if (fields[i] == "server=domain") {
      f.domain_server = true;
    }
  }
  return f;
}

std::string FormatDialFailure(const DialFailure& failure) {
  std::string out(kDialFailurePrefix);
  out += failure.stage + "/" + failure.cause;
  // Empty or false parts are left out, which the parser reads back as the defaults.
  if (!failure.hop.empty()) out += " hop=" + failure.hop;
  if (failure.domain_server) out += " server=domain";
  return out;
}

}  // namespace tolv::proxy
