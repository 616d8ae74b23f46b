/*
 * Turns one line of setup output into a phase, a label and, for downloads, byte counts.
 * ParseSetupProgress tries the marker lines first, then the fixed lines, the custom setup line and
 * finally cloud-init output, where CloudInitLine unwraps the message and CloudInitAPTLabel looks
 * for signs of APT. The parsers keep no state between lines, so the result depends on the line
 * alone. SetSetupProgress is the one step that touches a job.
 */
#include "internal/guest/environment/setup_progress.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"

namespace tolv::guest::environment {

namespace {

// The fields of s, separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  // The fields are views into s, so they are valid only while the caller's text lives.
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means that the scan is between fields; any other value is the offset where the current
  // field began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 1;
    int32_t r = base::DecodeRune(s, i, &len);
    if (base::IsSpaceRune(r)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Advances at least one byte even if the decoder reports a length of zero, so the loop always
    // ends.
    i += len == 0 ? 1 : len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// A decimal 64-bit integer with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole field must be digits: "12k" stops at the k and is refused, and a value beyond 64
  // bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}


// The value of the double-quoted string (backslash escapes as Go writes
// them) at the start of s; none when s does not start with one.
std::optional<std::string> UnquotePrefix(std::string_view s) {
  if (!s.starts_with('"')) return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return out;
    // A raw line break cannot occur inside such a string; a valid one has it escaped as \n.
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    // Steps past the backslash; a string that ends right there is refused.
    if (++i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; k++) {
          int h = base::HexDigitValue(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Refuses values above the Unicode range and surrogate halves, which are not characters
          // by themselves.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          base::AppendRune(out, v);
        }
        break;
      }
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        // An octal escape has exactly three digits, the first of them already in e. For example
        // \101 gives (1*8+0)*8+1 = 65, the letter A, while \400 gives 256 and is refused below as
        // too large for a byte.
        if (i + 2 > s.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; k++) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out.push_back(static_cast<char>(v));
      }
    }
  }
  // The text ended without a closing quote, so what was collected is discarded.
  return std::nullopt;
}

// Sets just the phase and label; the byte parsers fill in the counts on the result, and the other
// lines leave them at their defaults.
SetupProgress Progress(std::string phase, std::string label) {
  SetupProgress p;
  p.phase = std::move(phase);
  p.label = std::move(label);
  return p;
}

struct ToolFile {
  std::string_view name, phase, label;
};
// Looked up by exact file name. Both Claude Code archives share one label, so the architecture
// does not show.
constexpr std::array<ToolFile, 7> kToolFiles{{
    {"gh.deb", "packages", "正在下载 GitHub CLI"},
    {"mise.tar.gz", "packages", "正在下载 mise"},
    {"chromium.deb", "packages", "正在下载 Chromium 浏览器"},
    {"chromium-common.deb", "packages", "正在下载 Chromium 公共资源"},
    {"code-server.deb", "tools", "正在下载网页编辑器 code-server"},
    {"claude-code-linux-x64.tgz", "tools", "正在下载 Claude Code"},
    {"claude-code-linux-arm64.tgz", "tools", "正在下载 Claude Code"},
}};

struct FixedLine {
  std::string_view line, phase, label;
};
// Compared with the whole trimmed line, so extra text after one of these gives no match.
constexpr std::array<FixedLine, 11> kFixedLines{{
    {"TOLV_IMAGE_READY", "image", "正在启动 Linux 基础环境"},
    {"TOLV_IMAGE_VERIFY", "image", "正在校验 Debian 镜像"},
    {"Installing mise...", "packages", "正在安装 mise"},
    {"Installing Chromium...", "packages", "正在安装 Chromium 浏览器"},
    {"Installing Python 3...", "packages", "正在安装 Python"},
    {"Installing GitHub CLI...", "packages", "正在安装 GitHub CLI"},
    {"Installing Node.js 24...", "packages", "正在安装 Node.js 24"},
    {"Installing Claude Code...", "tools", "正在安装 Claude Code"},
    {"Installing code-server...", "tools", "正在安装网页编辑器 code-server"},
    {"Installing base packages...", "packages", "正在安装 Linux 基础软件包"},
    {"Installing packages inside VM...", "packages", "正在安装 Linux 基础软件包"},
}};

constexpr std::string_view kIndexLabel = "正在下载 Debian 软件索引";
constexpr std::string_view kInstallLabel = "正在安装基础依赖";

std::optional<SetupProgress> GuestBytes(std::string_view line) {
  auto f = Fields(line);
  if (f.size() != 5) return std::nullopt;
  std::string_view name = GuestSystemDisplayName(f[1]);
  auto received = ParseInt(f[3]);
  auto total = ParseInt(f[4]);
  // A total of 0 passes whatever has been received, but a positive total must not be smaller: 100
  // of 0 is accepted, 100 of 50 is refused. An empty name means that the system is unknown.
  if (name.empty() || !received || !total || *received < 0 || *total < 0 ||
      (*total > 0 && *total < *received)) {
    return std::nullopt;
  }
  std::string label;
  if (f[2] == "verify") {
    label = "正在校验 " + std::string(name) + " 系统镜像";
  } else if (f[2] == "download") {
    label = "正在下载 " + std::string(name) + " 系统镜像";
  } else {
    return std::nullopt;
  }
  SetupProgress p = Progress("image", std::move(label));
  p.received = *received;
  p.total = *total;
  // Keeps the identifier from the line, such as "debian-13"; the display name goes into the label
  // only.
  p.system = std::string(f[1]);
  p.operation = std::string(f[2]);
  return p;
}

std::optional<SetupProgress> ImageBytes(std::string_view line) {
  auto f = Fields(line);
  if (f.size() != 3) return std::nullopt;
  auto received = ParseInt(f[1]);
  auto total = ParseInt(f[2]);
  // Unlike the guest line, this one allows -1 as a total; -2 and below are refused.
  if (!received || !total || *received < 0 || *total < -1 || (*total > 0 && *total < *received)) {
    return std::nullopt;
  }
  SetupProgress p = Progress("image", "正在下载 Debian 13 镜像");
  p.received = *received;
  // An unknown total is passed on as 0, so the job never sees a negative number.
  p.total = *total == -1 ? 0 : *total;
  return p;
}

std::optional<SetupProgress> ToolBytes(std::string_view line) {
  auto f = Fields(line);
  if (f.size() != 3 && f.size() != 4) return std::nullopt;
  auto received = ParseInt(f[2]);
  if (!received || *received < 0) return std::nullopt;
  int64_t total = 0;
  if (f.size() == 4) {
    auto t = ParseInt(f[3]);
    // The total may be left out, which gives 0, but one that is written must be positive and not
    // below the received count.
    if (!t || *t <= 0 || *t < *received) return std::nullopt;
    total = *t;
  }
  for (const ToolFile& file : kToolFiles) {
    if (file.name == f[1]) {
      SetupProgress p = Progress(std::string(file.phase), std::string(file.label));
      p.received = *received;
      p.total = total;
      return p;
    }
  }
  // A file that is not in the table gives no progress, even when its numbers are valid.
  return std::nullopt;
}

}  // namespace

std::string_view GuestSystemDisplayName(std::string_view system) {
  if (system == "debian-12") return "Debian 12";
  if (system == "debian-13") return "Debian 13";
  return {};
}

std::optional<SetupProgress> ParseSetupProgress(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  // The marker includes its trailing space. Once it matches, the result is returned as it is, so a
  // malformed line does not reach the later rules.
  if (line.starts_with("TOLV_GUEST_BYTES ")) return GuestBytes(line);
  if (line.starts_with("TOLV_IMAGE_BYTES ")) return ImageBytes(line);
  if (line.starts_with("TOLV_TOOL_BYTES ")) return ToolBytes(line);
  for (const FixedLine& fixed : kFixedLines) {
    if (fixed.line == line) return Progress(std::string(fixed.phase), std::string(fixed.label));
  }
  if (line.starts_with("Running custom setup from ")) {
    return Progress("services", "正在配置桌面服务");
  }
  std::string label = CloudInitAPTLabel(line);
  if (!label.empty()) return Progress("image", std::move(label));
  return std::nullopt;
}

CloudInitText CloudInitLine(std::string_view line) {
  std::string text;
  if (line.starts_with("time=")) {
    // Takes the first " msg=" in the line; the 5 added below skips the space, the name and the
    // equals sign to reach the opening quote.
    size_t at = line.find(" msg=");
    if (at == std::string_view::npos) return {};
    auto msg = UnquotePrefix(line.substr(at + 5));
    if (!msg) return {};
    text = std::move(*msg);
  } else {
    text = std::string(line);
  }
  constexpr std::string_view kPrefix = "[cloud-init] ";
  // The tag counts only at the very start of the text. For example "[cloud-init] Setting up curl"
  // gives "Setting up curl" with the flag set.
  if (text.starts_with(kPrefix)) return {text.substr(kPrefix.size()), true};
  return {std::move(text), false};
}

std::string CloudInitAPTLabel(std::string_view line) {
  CloudInitText ci = CloudInitLine(line);
  if (!ci.cloud_init) return {};
  const std::string& m = ci.message;
  auto f = Fields(m);
  if (f.empty()) return {};
  // Matches commands echoed by a shell trace, such as "+ apt-get update". The subcommand must come
  // directly after apt-get; with an option in between, neither label is chosen here.
  if (f[0] == "+" && f.size() >= 3 && f[1] == "apt-get") {
    if (f[2] == "update") return std::string(kIndexLabel);
    if (f[2] == "install") return std::string(kInstallLabel);
  }
  if (f[0].starts_with("Hit:") || f[0].starts_with("Ign:")) return std::string(kIndexLabel);
  if (f[0].starts_with("Get:")) {
    constexpr std::array<std::string_view, 7> kIndexFiles{
        "InRelease", "Release", "Sources", "Packages", "Translation-", "Contents-", "Components-"};
    // The file kind stands in field 3 or 4, depending on whether an architecture comes before it:
    // "Get:1 <mirror> trixie InRelease" has it in 3, "Get:2 <mirror> trixie/main amd64 Packages"
    // in 4.
    for (size_t k : {size_t{3}, size_t{4}}) {
      if (k >= f.size()) continue;
      for (std::string_view prefix : kIndexFiles) {
        if (f[k].starts_with(prefix)) return std::string(kIndexLabel);
      }
    }
    // A package download also names the package, its architecture and its version, so it has at
    // least seven fields. This test must follow the index check, because an index line with a size
    // can be just as long.
    if (f.size() > 6) return std::string(kInstallLabel);
  }
  constexpr std::array<std::string_view, 6> kInstallPrefixes{
      "Need to get ",         "Selecting previously unselected package ",
      "Preparing to unpack ", "Unpacking ",
      "Setting up ",          "Processing triggers for "};
  for (std::string_view prefix : kInstallPrefixes) {
    // Compared with the message and not its fields, since the prefixes contain spaces; indented
    // output therefore does not match.
    if (m.starts_with(prefix)) return std::string(kInstallLabel);
  }
  return {};
}

void SetSetupProgress(jobs::Execution& exec, std::optional<SetupProgress> progress) {
  exec.SetSetupProgress(std::move(progress));
}

}  // namespace tolv::guest::environment
