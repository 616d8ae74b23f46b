#include "internal/guest/components/components.h"

#include <cstdlib>
#include <mutex>
#include <span>
#include <utility>

#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/foundation/version/version.h"

#ifndef TOLV_DEBIAN_SECURITY_ARCHIVE
#define TOLV_DEBIAN_SECURITY_ARCHIVE "deb.debian.org/debian-security"
#endif
#ifndef TOLV_DEBIAN_OFFICIAL_SOURCE
#define TOLV_DEBIAN_OFFICIAL_SOURCE "https://deb.debian.org"
#endif
#ifndef TOLV_DEBIAN_NJU_SOURCE
#define TOLV_DEBIAN_NJU_SOURCE "https://mirrors.nju.edu.cn"
#endif
#ifndef TOLV_DEBIAN_USTC_SOURCE
#define TOLV_DEBIAN_USTC_SOURCE "https://mirrors.ustc.edu.cn"
#endif

namespace tolv::guest::components {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

using Tokens = std::vector<std::pair<std::string, std::string>>;
using Bodies = std::vector<std::pair<std::string, std::string>>;

// An embedded guest text: components/<name> first, then <name> at the top
// of the guest folder (the programs other parts of the client also carry).
std::string_view Asset(std::string_view name) {
  const std::string nested = "components/" + std::string(name);
  std::string_view top;
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == nested) return bytes;
    if (path == name) top = bytes;
  }
  return top;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string WithNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

// A text with its @@TOKEN@@ values put in and every line "#@ <name>"
// replaced by that text (a body given by the caller first, else the asset),
// expanded the same way. An empty body leaves the line out.
std::string Expand(std::string_view name, const Tokens& tokens, const Bodies& bodies = {}) {
  std::string text(Asset(name));
  for (const auto& [key, value] : tokens) ReplaceAll(text, "@@" + key + "@@", value);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    if (line.starts_with("#@ ")) {
      const std::string included(line.substr(3));
      bool given = false;
      for (const auto& [key, body] : bodies) {
        if (key == included) {
          out += WithNewline(body);
          given = true;
          break;
        }
      }
      if (!given) out += Expand(included, tokens, bodies);
    } else {
      out.append(text, pos, next - pos);
    }
    pos = next;
  }
  return WithNewline(std::move(out));
}

// The values that tell the managed variant from the ordinary one.
Tokens HostTokens(bool managed) {
  if (managed) {
    return {{"WORK_ACCOUNT_NAME", "sudo -n -u tolv id -un"},
            {"AS_WORK", "sudo -n -u tolv -H "},
            {"WORK_HOME", "/home/tolv"},
            {"MANAGED", "_managed"}};
  }
  return {{"WORK_ACCOUNT_NAME", "id -un"},
          {"AS_WORK", ""},
          {"WORK_HOME", "\"$HOME\""},
          {"MANAGED", ""}};
}

// A here-document step that writes a payload text; empty without the text.
std::string PayloadStep(std::string_view frame, std::string_view body_name, std::string_view body) {
  if (body.empty()) return {};
  return Expand(frame, {}, {{std::string(body_name), std::string(body)}});
}

std::string StartBody(bool managed) {
  const Tokens tokens = HostTokens(managed);
  const std::string suffix = managed ? "_managed" : "";
  std::string out;
  out += Expand("start_head" + suffix + ".sh", tokens);
  out += Expand("start_checks.sh", tokens);
  out += Expand("start_creds" + suffix + ".sh", tokens);
  out += Expand("start_browser.sh", tokens);
  out += Expand("start_editor" + suffix + ".sh", tokens);
  out += Expand("start_services.sh", tokens);
  return out;
}

std::string ComponentScript(const Payload& payload, bool managed) {
  const Tokens tokens = HostTokens(managed);
  std::vector<std::string> steps = {
      Expand("account_comment.sh", tokens),
      AptBootstrapStep(),
      Expand("data_relocate.sh", tokens),
      managed ? managedGuestMigrationScript() : Expand("migrate.sh", tokens),
      PayloadStep("client_runtime.sh", "client_runtime.py", payload.client_runtime),
      PayloadStep("claude_account.sh", "claude_account.py", Asset("claude_account.py")),
      Expand("claude_shim.sh", tokens),
      payload.browser_services,
      // The Claude Desktop session's files, ahead of its first start: the
      // preparation before a start has a short bound, and it skips its
      // writing while its stamp shows this text ran to the end.
      payload.desktop_provision,
      Expand("editor_theme.sh", tokens),
      StartBody(managed),
  };
  std::string out;
  for (const std::string& step : steps) {
    if (step.empty()) continue;
    if (!out.empty()) out += "\n";
    out += WithNewline(step);
  }
  return out;
}

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const Payload& BuiltinPayload() {
  static const Payload payload = [] {
    Payload p;
    p.client_runtime = std::string(guestpayload::Program("/usr/local/bin/client_runtime.py").value_or(""));
    p.browser_services = guestpayload::BrowserServices();
    p.desktop_provision = guestpayload::ClaudeDesktopProvisionScript();
    p.tool_library = guestpayload::ToolFunctions();
    p.pinned_release_list = guestpayload::PinnedReleaseList();
    return p;
  }();
  return payload;
}

std::vector<std::string> EmptyPayloadPlaces() {
  const Payload& p = BuiltinPayload();
  std::vector<std::string> out;
  if (p.client_runtime.empty()) out.push_back("client runtime");
  if (Asset("claude_account.py").empty()) out.push_back("account launcher");
  if (p.browser_services.empty()) out.push_back("browser services");
  if (p.desktop_provision.empty()) out.push_back("desktop provision");
  if (p.tool_library.empty()) out.push_back("tool library");
  if (p.pinned_release_list.empty()) out.push_back("pinned release list");
  return out;
}

std::string RevisionOfTexts(std::string_view base_package, std::string_view environment_fixed,
                            std::string_view component_start, std::string_view tool_functions) {
  std::string joined = "tolv-guest-protocol-1";
  for (std::string_view text : {base_package, environment_fixed, component_start, tool_functions}) {
    joined.push_back('\0');
    joined += text;
  }
  return crypto::Sha256Hex(joined);
}

std::string RevisionFor(const Payload& payload) {
  return RevisionOfTexts(BasePackageScript(), EnvironmentFixedPart(),
                         componentStartScript(payload),
                         payload.pinned_release_list + payload.tool_library);
}

const std::string& CurrentRevision() {
  static std::once_flag once;
  static std::string revision;
  std::call_once(once, [] { revision = RevisionFor(BuiltinPayload()); });
  return revision;
}

bool GuestManifest::Current() const {
  return !updating && protocol == kProtocol && revision == CurrentRevision();
}

std::map<std::string, std::string> RequiredToolVersionsFrom(std::string_view list) {
  std::map<std::string, std::string> out = {{"chromium", "Debian security repository"},
                                            {"claude", "官方最新版（下载时解析）"}};
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"TOLV_CODE_SERVER_VERSION", "code_server"}, {"TOLV_MISE_VERSION", "mise"},
      {"TOLV_GH_VERSION", "gh"}};
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(pos, end - pos);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      for (const auto& [key, tool] : keys) {
        if (line.substr(0, eq) == key) out[std::string(tool)] = std::string(line.substr(eq + 1));
      }
    }
    pos = end + 1;
  }
  return out;
}

std::map<std::string, std::string> RequiredToolVersions() {
  return RequiredToolVersionsFrom(BuiltinPayload().pinned_release_list);
}

std::string_view EnvironmentFixedPart() {
  static const std::string text = Expand("environment.sh", {});
  return text;
}

std::string EnvironmentScript(const ScriptSettings& s) {
  std::string out = "TOLV_TZ=" + guestlink::ShellQuote(s.timezone) + "\n";
  out += "TOLV_LOCALE=" + guestlink::ShellQuote(s.locale) + "\n";
  out += "export BROWSER_LANG=" + guestlink::ShellQuote(s.browser_language) + "\n";
  const std::string theme = ProcessEnv("TOLV_GUEST_THEME");
  if (theme == "light" || theme == "dark") out += "GUEST_THEME=" + theme + "\n";
  out += EnvironmentFixedPart();
  return out;
}

std::string BasePackageScript() { return Expand("setup_base.sh", {}); }

std::string AptBootstrapStep() {
  return Expand("apt_bootstrap.sh",
                {{"DEBIAN_SECURITY_ARCHIVE", guestlink::ShellQuote(TOLV_DEBIAN_SECURITY_ARCHIVE)}});
}

DebianSources BuiltinDebianSources() {
  return {TOLV_DEBIAN_OFFICIAL_SOURCE, TOLV_DEBIAN_NJU_SOURCE, TOLV_DEBIAN_USTC_SOURCE};
}

std::string DebianMirrorStep(std::string_view choice, const DebianSources& sources) {
  return Expand("debian_mirrors.sh", {{"DEBIAN_MIRROR_CHOICE", guestlink::ShellQuote(choice)},
                                      {"DEBIAN_OFFICIAL", guestlink::ShellQuote(sources.official)},
                                      {"DEBIAN_NJU", guestlink::ShellQuote(sources.nju)},
                                      {"DEBIAN_USTC", guestlink::ShellQuote(sources.ustc)}});
}

std::string AptPreamble(std::string_view choice, const DebianSources& sources) {
  return "#!/bin/sh\n" + AptBootstrapStep() + "\n" + DebianMirrorStep(choice, sources);
}

std::string AptPreamble(std::string_view choice) {
  return AptPreamble(choice, BuiltinDebianSources());
}

std::string componentStartScript(const Payload& payload) { return ComponentScript(payload, false); }
std::string componentStartScript() { return componentStartScript(BuiltinPayload()); }
std::string managedComponentStartScript(const Payload& payload) {
  return ComponentScript(payload, true);
}
std::string managedComponentStartScript() { return managedComponentStartScript(BuiltinPayload()); }

std::string managedGuestMigrationScript() { return Expand("migrate.sh", HostTokens(true)); }

std::string markGuestStart(std::string_view script, std::string_view app_version) {
  GuestManifest manifest{.protocol = kProtocol,
                         .revision = CurrentRevision(),
                         .app_version = std::string(app_version)};
  auto encoded = json::Encode(manifest);
  // JSON's string escapes are a subset of Python's: the quoted JSON text is
  // a Python string literal.
  std::string literal;
  json::AppendQuoted(literal, encoded ? *encoded : "");
  std::string out = "set -euo pipefail\n";
  out += Expand("mark_update.sh", {});
  out += "(\n" + WithNewline(std::string(script)) + ")\n";
  out += Expand("mark_manifest.sh", {{"MANIFEST", literal}});
  return out;
}

std::string StartScript(const ScriptSettings& s) {
  const std::string component =
      s.managed_host ? managedComponentStartScript() : componentStartScript();
  const std::string version = s.app_version.empty() ? version::Version() : s.app_version;
  return guestprofile::Linux(s.profile,
                             markGuestStart(EnvironmentScript(s) + "\n" + component, version));
}

std::string SetupScript(const guestprofile::Profile* profile) {
  std::string out = AptBootstrapStep() + "\n" + BasePackageScript() + "\n";
  out += BuiltinPayload().browser_services;
  return guestprofile::Linux(profile, out);
}

std::string AssembledText(std::string_view name) {
  if (Asset(name).empty()) return {};
  return Expand(name, HostTokens(false));
}

base::Result<GuestManifest> ReadManifest(std::string_view text, bool updating) {
  GuestManifest m;
  if (auto err = json::DecodeLenient(text, m, {.max_bytes = 65536})) return base::Fail(err);
  m.updating = m.updating || updating;
  return m;
}

}  // namespace tolv::guest::components
