#include "internal/guest/guestprofile/rewrite.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "internal/foundation/json/codec.h"

namespace tolv::guest::guestprofile {

namespace {

// One account rule: the literal prefix and built-in account name, followed
// by a character that cannot continue a name (captured and put back) or
// the end of the text.
struct AccountRule {
  std::unique_ptr<RE2> pattern;
  std::string prefix;
  bool browser = false;
};

constexpr std::array<std::string_view, 17> kAccountPrefixes = {"User=",
                                                               "Group=",
                                                               "-u ",
                                                               "\"-u\", \"",
                                                               "-o ",
                                                               "-g ",
                                                               "id ",
                                                               "id -u ",
                                                               "enable-linger ",
                                                               "--shell /bin/bash ",
                                                               "-G pulse-access ",
                                                               "ALL=(",
                                                               "getpwnam('",
                                                               "getgrnam('",
                                                               "getpwnam(\"",
                                                               "getgrnam(\"",
                                                               "= "};

RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Rules {
  std::vector<AccountRule> accounts;
  std::unique_ptr<RE2> home;

  Rules() {
    for (const auto& [name, browser] :
         {std::pair<std::string_view, bool>{"tolv-browser", true}, {"tolv", false}}) {
      for (std::string_view prefix : kAccountPrefixes) {
        AccountRule rule;
        rule.prefix = std::string(prefix);
        rule.browser = browser;
        rule.pattern = std::make_unique<RE2>(
            RE2::QuoteMeta(std::string(prefix) + std::string(name)) + "([^A-Za-z0-9_\\-]|$)",
            ByteOptions());
        accounts.push_back(std::move(rule));
      }
    }
    home = std::make_unique<RE2>("/home/(tolv-browser|tolv)([/\\s\"']|$)", ByteOptions());
  }
};

const Rules& CompiledRules() {
  static const Rules rules;
  return rules;
}

// RE2 replacement text: backslashes doubled so that the text stays literal.
std::string Literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The homes of step 1; the home pattern matches the longer name first.
void RewriteHomes(std::string& text, const std::string& work_home,
                  const std::string& browser_home) {
  const RE2& pattern = *CompiledRules().home;
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece groups[3];
  size_t pos = 0;
  bool changed = false;
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text, pos, start - pos);
    out.append(groups[1] == "tolv-browser" ? browser_home : work_home);
    out.append(groups[2].data(), groups[2].size());
    changed = true;
    pos = end;
    if (end == text.size()) break;
  }
  if (!changed) return;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Step 3: one pass; at each position the first form that matches is used.
void RewriteSudoRules(std::string& text, const std::string& work, const std::string& browser) {
  constexpr std::string_view kBrowser = "tolv-browser ALL=";
  constexpr std::string_view kWork = "tolv ALL=";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest(text.data() + i, text.size() - i);
    if (rest.starts_with(kBrowser)) {
      out += browser + " ALL=";
      i += kBrowser.size();
    } else if (rest.starts_with(kWork)) {
      out += work + " ALL=";
      i += kWork.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  text = std::move(out);
}

std::string VirGLSetupBlock(const Profile& p) {
  std::string block =
      "# TOLV_VIRGL_SETUP\n"
      "tolv_vnc_help=\"$(/usr/bin/Xtigervnc -help 2>&1 || true)\"\n"
      "if ! printf '%s\\n' \"$tolv_vnc_help\" | grep -qi rendernode; then\n"
      "  echo \"This guest needs TigerVNC with DRI3 rendernode support; select a newer Linux "
      "image.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "if [ ! -c /dev/dri/renderD128 ]; then\n"
      "  echo \"VirGL render node is unavailable in this guest.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "sudo env DEBIAN_FRONTEND=noninteractive APT_CONFIG=\"${TOLV_APT_CONFIG:-/dev/null}\" "
      "apt-get install -y --no-install-recommends libgl1-mesa-dri libegl1 mesa-vulkan-drivers\n"
      "tolv_render_group=\"$(stat -c %G /dev/dri/renderD128)\"\n"
      "getent group \"$tolv_render_group\" >/dev/null\n";
  block += "sudo usermod -aG \"$tolv_render_group\" " + p.username + "\n";
  block += "sudo usermod -aG \"$tolv_render_group\" " + p.browser_username + "\n";
  block += "sudo -u " + p.browser_username + " test -r /dev/dri/renderD128\n";
  block += "sudo -u " + p.browser_username + " test -w /dev/dri/renderD128\n";
  return block;
}

}  // namespace

base::Result<std::string> LinuxTemplate(const std::string& config_dir, std::string_view script) {
  std::optional<Profile> profile;
  if (base::Error err = Load(config_dir, profile)) return base::Fail(err);
  return Linux(profile ? &*profile : nullptr, script);
}

std::vector<std::string> GraphicsFlags(const Profile* p) {
  if (p == nullptr) return {};
  const std::string& backend = p->graphics_backend;
  if (backend == "d3d11" || backend == "metal" || backend == "vulkan") {
    return {"--use-gl=angle", "--use-angle=" + backend, "--enable-zero-copy"};
  }
  if (backend == "opengl") return {"--use-gl=angle", "--use-angle=gl", "--enable-zero-copy"};
  if (backend == "software") return {"--use-gl=angle", "--use-angle=swiftshader"};
  return {};
}

std::string Linux(const Profile* p, std::string_view script) {
  std::string text(script);
  if (p == nullptr) return text;
  const std::string work_home = WorkHomePath(p);
  const std::string browser_home = BrowserHomePath(p);

  // 1. Homes.
  RewriteHomes(text, work_home, browser_home);

  // 2. Account names.
  for (const AccountRule& rule : CompiledRules().accounts) {
    const std::string& name = rule.browser ? p->browser_username : p->username;
    RE2::GlobalReplace(&text, *rule.pattern, Literal(rule.prefix + name) + "\\1");
  }

  // 3. Sudo rules.
  RewriteSudoRules(text, p->username, p->browser_username);

  // 4. The browser account's home at its creation.
  ReplaceAll(text, "useradd --create-home --shell /bin/bash " + p->browser_username,
             "useradd --create-home --home-dir " + browser_home + " --shell /bin/bash " +
                 p->browser_username);

  // 5. Account lookups in guest programs.
  for (std::string_view arg : {std::string_view("user"), std::string_view("sys.argv[2]")}) {
    const std::string a(arg);
    ReplaceAll(text, "pwd.getpwnam(" + a + ")",
               "pwd.getpwnam({'tolv': '" + p->username + "', 'tolv-browser': '" +
                   p->browser_username + "'}.get(" + a + ", " + a + "))");
  }

  // 6. Audio devices.
  const std::string input = AudioInputName(p);
  const std::string& audio = p->audio_name;
  const std::string& description = p->audio_description;
  ReplaceAll(text, "sink_name=null rate=48000 channels=2 format=s16le",
             "sink_name=" + audio +
                 " rate=48000 channels=2 format=s16le sink_properties=\"device.description='" +
                 description + "'\"");
  ReplaceAll(
      text,
      "source_name=null_input file=/run/audio-output/input.fifo format=s16le rate=48000 channels=1",
      "source_name=" + input +
          " file=/run/audio-output/input.fifo format=s16le rate=48000 channels=1 "
          "source_properties=\"device.description='" +
          description + "'\"");
  ReplaceAll(text, "set-default-sink null\n", "set-default-sink " + audio + "\n");
  ReplaceAll(text, "set-default-source null_input", "set-default-source " + input);
  ReplaceAll(text, "set-default-source null.monitor", "set-default-source " + audio + ".monitor");
  ReplaceAll(text, "--device=null.monitor", "--device=" + audio + ".monitor");
  ReplaceAll(text, "audio-input null_input", "audio-input " + input);

  // 7. Sizes.
  ReplaceAll(text, "2880x1800",
             std::to_string(p->display_width) + "x" + std::to_string(p->display_height));
  ReplaceAll(text, "--window-size=1440,900",
             "--window-size=" + std::to_string(p->browser_width) + "," +
                 std::to_string(p->browser_height));

  // 8. VirGL.
  if (p->gpu_backend == "virgl") {
    ReplaceAll(text, "/usr/bin/Xtigervnc :77 -geometry ",
               "/usr/bin/Xtigervnc :77 -rendernode /dev/dri/renderD128 -geometry ");
    ReplaceAll(text, "Xtigervnc \"$DISPLAY\" -geometry ",
               "Xtigervnc \"$DISPLAY\" -rendernode /dev/dri/renderD128 -geometry ");
    constexpr std::string_view kVaultLine =
        "# New website passwords belong to the host vault. Keep existing browser data.";
    if (text.find("# TOLV_VIRGL_SETUP") == std::string::npos) {
      ReplaceFirst(text, kVaultLine, VirGLSetupBlock(*p) + "\n" + std::string(kVaultLine));
    }
  }

  // 9. The browser-panes extension.
  std::string name_member = "\"name\": ";
  json::AppendQuoted(name_member, p->extension_name);
  ReplaceAll(text, "\"name\": \"Tolv browser panes\"", name_member);
  ReplaceAll(text, "/usr/local/lib/tolv-split",
             "/usr/local/lib/browser-panes-" + p->extension_suffix);

  // 10. Browser flags, each inserted right after --no-first-run.
  std::vector<std::string> flags = GraphicsFlags(p);
  if (p->webgl == "disabled") {
    flags.push_back("--disable-3d-apis");
    flags.push_back("--disable-webgl");
  }
  if (p->canvas == "blocked") flags.push_back("--disable-reading-from-canvas");
  for (const std::string& flag : flags) {
    if (text.find("\"" + flag + "\"") != std::string::npos) continue;
    ReplaceAll(text, "\"--no-first-run\",", "\"--no-first-run\", \"" + flag + "\",");
  }
  return text;
}

}  // namespace tolv::guest::guestprofile
