/*
 * Turns plugin.json into a Manifest in stages: the text is parsed, written out again and decoded
 * leniently into the struct, then the engines and contributes values kept there go through the
 * same write-and-decode step into their typed forms. The other functions judge the result,
 * comparing a version with a constraint number by number and reporting the first reason a plugin
 * cannot run.
 */
#include "internal/plugins/manifest.h"

#include <array>
#include <fstream>
#include <iterator>

#include "internal/json/decode_impl.h"

namespace tolv::plugins {

namespace {

base::Error Prefixed(const base::Error& cause) {
  return base::WithCause("plugin.json: " + cause.message(), cause);
}

bool ReadNumber(std::string_view s, int64_t& out) {
  // Eighteen digits stay below the int64_t limit, so the sum cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// ">=X.Y.Z" or "^X.Y.Z": the operator and the floor.
bool ParseConstraint(std::string_view c, bool& caret, std::array<int64_t, 3>& floor) {
  if (c.starts_with(">=")) {
    caret = false;
    c.remove_prefix(2);
  } else if (c.starts_with("^")) {
    caret = true;
    c.remove_prefix(1);
  } else {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    // The first two numbers must end at a dot and the third takes the rest: ">=1.2" fails here,
    // "^1.2.3-rc" in ReadNumber.
    size_t dot = i < 2 ? c.find('.') : c.size();
    if (dot == std::string_view::npos) return false;
    if (!ReadNumber(c.substr(0, dot), floor[i])) return false;
    c.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return c.empty();
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  Manifest m;
  auto value = json::Parse(bytes);
  if (!value) return base::Fail(Prefixed(value.error()));
  if (!value->is_object()) return base::Fail(Prefixed(base::Error::New("the manifest is not an object")));
  auto text = json::Write(*value);
  if (!text) return base::Fail(Prefixed(text.error()));
  if (auto err = json::DecodeLenient(*text, m)) return base::Fail(Prefixed(err));
  if (m.has_engines()) {
    auto e = json::Write(m.engines);
    if (!e || json::DecodeLenient(*e, m.engine)) {
      return base::Fail(Prefixed(base::Error::New("engines is not valid")));
    }
  }
  if (m.has_contributes()) {
    auto c = json::Write(m.contributes);
    if (!c) return base::Fail(Prefixed(c.error()));
    if (auto err = json::DecodeLenient(*c, m.contribution)) return base::Fail(Prefixed(err));
  } else if (m.kind.empty() || m.kind == "host") {
    // The older command-only form: a host plugin with one server.
    m.kind = "host";
    // The server borrows the plugin's name as its id and has an empty command.
    m.contribution.mcp_servers = {{m.name, {}}};
  }
  return m;
}

base::Result<Manifest> LoadManifest(const std::string& dir) {
  std::ifstream in(dir + "/plugin.json", std::ios::binary);
  if (!in) return base::Fail(Prefixed(base::Error::New("cannot be read")));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return ParseManifest(bytes);
}

bool engineSatisfied(std::string_view constraint, std::string_view version) {
  bool caret = false;
  std::array<int64_t, 3> floor{};
  if (!ParseConstraint(constraint, caret, floor)) return false;
  std::array<int64_t, 3> v{};
  version = version.substr(0, version.find('-'));
  for (int i = 0; i < 3 && !version.empty(); ++i) {
    size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    // ReadNumber can leave a partial value when it fails ("12a" leaves 12), hence the reset.
    // Missing parts are 0 too, so "1.4" compares as 1.4.0.
    if (!ReadNumber(part, v[i])) v[i] = 0;
    version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
  }
  if (v < floor) return false;
  if (!caret) return true;
  // The caret fixes the numbers up to the floor's first non-zero one: ^1.2.3 admits 1.9.0 but not
  // 2.0.0, ^0.2.3 admits 0.2.9 but not 0.3.0.
  for (int i = 0; i < 3; ++i) {
    if (v[i] != floor[i]) return false;
    if (floor[i] != 0) break;
  }
  return true;
}

std::string Unavailable(const Manifest& m, std::string_view version, bool guest_plugins_run) {
  // An empty version skips the engine check.
  if (!version.empty() && m.has_engines() && !engineSatisfied(m.engine.tolv, version)) return "engine";
  if (m.kind == "guest" && !guest_plugins_run) return "guest";
  if (m.contribution.mcp_servers.size() > 1) return "servers";
  return {};
}

}  // namespace tolv::plugins
