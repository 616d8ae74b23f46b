/*
 * Feeds literal output lines to the progress parser and its helpers and compares the results with
 * tables. Whole progress values are compared as JSON text, so a field that should be absent counts
 * as much as one that should be present. The cloud-init tests take the lower steps apart: first
 * the message inside a log line, then the label chosen for that message. The cases share no state,
 * so they can be added or reordered freely.
 */
#include "internal/guest/environment/setup_progress.h"

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {
namespace {

// The progress of a line as JSON, or "none".
std::string Parsed(std::string_view line) {
  auto p = ParseSetupProgress(line);
  // An empty result becomes a word that cannot be mistaken for an encoded progress, which starts
  // with a brace. Refused and accepted lines can therefore share one table.
  if (!p) return "none";
  return *json::Encode(*p);
}

// An unknown total is spelled differently by the three byte rules: 0 for guest bytes, -1 for image
// bytes, and a missing last number for tool bytes. In these cases the JSON has no total field. The
// spellings are not interchangeable: "TOLV_TOOL_BYTES gh.deb 0 0" and "TOLV_IMAGE_BYTES 10" are
// both refused. A known total below the received count is refused under all three rules.
TEST(ParseSetupProgress, LineTable) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      // Guest-system image bytes.
      {"TOLV_GUEST_BYTES debian-13 download 100 0",
       R"({"phase":"image","label":"正在下载 Debian 13 系统镜像","received":100,"system":"debian-13","operation":"download"})"},
      {"TOLV_GUEST_BYTES debian-12 verify 5 10",
       R"({"phase":"image","label":"正在校验 Debian 12 系统镜像","received":5,"total":10,"system":"debian-12","operation":"verify"})"},
      {"TOLV_GUEST_BYTES debian-13 download 100 50", "none"},  // total below received
      {"TOLV_GUEST_BYTES debian-13 upload 1 2", "none"},
      {"TOLV_GUEST_BYTES ubuntu-24.04 download 1 2", "none"},  // no display name
      {"TOLV_GUEST_BYTES debian-13 download 1", "none"},
      {"TOLV_GUEST_BYTES debian-13 download 1 2 3", "none"},
      {"TOLV_GUEST_BYTES debian-13 download -1 2", "none"},
      {"TOLV_GUEST_BYTES debian-13 download x 2", "none"},
      // VM image bytes.
      {"TOLV_IMAGE_BYTES 10 -1",
       R"({"phase":"image","label":"正在下载 Debian 13 镜像","received":10})"},
      {"TOLV_IMAGE_BYTES 10 100",
       R"({"phase":"image","label":"正在下载 Debian 13 镜像","received":10,"total":100})"},
      {"TOLV_IMAGE_BYTES +10 100",
       R"({"phase":"image","label":"正在下载 Debian 13 镜像","received":10,"total":100})"},
      {"TOLV_IMAGE_BYTES 10 -2", "none"},
      {"TOLV_IMAGE_BYTES 10 5", "none"},
      {"TOLV_IMAGE_BYTES 10", "none"},
      {"TOLV_IMAGE_BYTES 1 99999999999999999999", "none"},  // beyond 64 bits
      // Tool bytes.
      {"TOLV_TOOL_BYTES gh.deb 0",
       R"({"phase":"packages","label":"正在下载 GitHub CLI","received":0})"},
      {"TOLV_TOOL_BYTES gh.deb 0 0", "none"},
      {"TOLV_TOOL_BYTES code-server.deb 5 9",
       R"({"phase":"tools","label":"正在下载网页编辑器 code-server","received":5,"total":9})"},
      {"TOLV_TOOL_BYTES claude-code-linux-arm64.tgz 1",
       R"({"phase":"tools","label":"正在下载 Claude Code","received":1})"},
      {"TOLV_TOOL_BYTES chromium-common.deb 3 2", "none"},
      {"TOLV_TOOL_BYTES other.deb 1", "none"},
      {"TOLV_TOOL_BYTES gh.deb -1", "none"},
      // A line that starts like a rule and breaks it is not tried further.
      {"TOLV_TOOL_BYTES Installing mise...", "none"},
      // Fixed lines, with surrounding blanks ignored.
      {"  Installing mise...\t", R"({"phase":"packages","label":"正在安装 mise"})"},
      {"Installing mise", "none"},
      {"TOLV_IMAGE_READY", R"({"phase":"image","label":"正在启动 Linux 基础环境"})"},
      {"TOLV_IMAGE_VERIFY", R"({"phase":"image","label":"正在校验 Debian 镜像"})"},
      {"Installing packages inside VM...",
       R"({"phase":"packages","label":"正在安装 Linux 基础软件包"})"},
      {"Installing code-server...",
       R"({"phase":"tools","label":"正在安装网页编辑器 code-server"})"},
      {"TOLV_IMAGE_READY now", "none"},
      {"Running custom setup from /opt/setup.sh",
       R"({"phase":"services","label":"正在配置桌面服务"})"},
      // Cloud-init lines, plain and inside a structured log line.
      {R"(time=2025-01-01T00:00:00Z level=INFO msg="[cloud-init] Get:1 http://deb.debian.org/debian trixie InRelease [140 kB]")",
       R"({"phase":"image","label":"正在下载 Debian 软件索引"})"},
      {"[cloud-init] Setting up curl (8.0) ...", R"({"phase":"image","label":"正在安装基础依赖"})"},
      {"Setting up curl (8.0) ...", "none"},
      {"random output", "none"},
      {"", "none"},
  };
  // EXPECT goes on after a mismatch, so one run reports every failing line, and the streamed input
  // tells which one it was.
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.line), c.want) << c.line;
  }
}

TEST(CloudInitLine, StructuredAndPlainLines) {
  struct Case {
    std::string line, message;
    bool cloud_init;
  };
  const std::vector<Case> cases = {
      {R"(time=x msg="[cloud-init] a \"b\"\tc" level=info)", "a \"b\"\tc", true},
      {R"(time=x msg="\u4e2d\x41\101")", "中AA", false},
      {R"(time=x msg=unquoted)", "", false},
      {R"(time=x msg="unterminated)", "", false},
      {R"(time=x msg="bad \q escape")", "", false},
      {"time=x level=info", "", false},
      {"[cloud-init] hello", "hello", true},
      {"[cloud-init]hello", "[cloud-init]hello", false},
      {"other", "other", false},
  };
  for (const Case& c : cases) {
    CloudInitText got = CloudInitLine(c.line);
    EXPECT_EQ(got.message, c.message) << c.line;
    EXPECT_EQ(got.cloud_init, c.cloud_init) << c.line;
  }
}

// Downloads are told apart by what is fetched: InRelease, Release, Packages and Translation
// entries are index work, while a named package with its version is installation. For apt-get the
// subcommand decides, so "remove" or no subcommand gives no label.
TEST(CloudInitAPTLabel, Rules) {
  const std::string index = "正在下载 Debian 软件索引";
  const std::string install = "正在安装基础依赖";
  struct Case {
    std::string message, want;
  };
  const std::vector<Case> cases = {
      {"+ apt-get update", index},
      {"+ apt-get install -y curl", install},
      {"+ apt-get remove x", ""},
      {"+ apt-get", ""},
      {"Hit:1 http://deb.debian.org/debian trixie InRelease", index},
      {"Ign:2 http://example trixie Release", index},
      {"Get:3 http://deb.debian.org/debian trixie/main amd64 Packages [9 MB]", index},
      {"Get:4 http://deb.debian.org/debian trixie/main Translation-en [6 MB]", index},
      {"Get:5 http://deb.debian.org/debian trixie/main amd64 curl amd64 8.0 [300 kB]", install},
      {"Get:6 http://x trixie/main", ""},  // neither an index nor a package download
      {"Need to get 12 MB of archives.", install},
      {"Selecting previously unselected package curl.", install},
      {"Preparing to unpack .../curl.deb ...", install},
      {"Unpacking curl (8.0) ...", install},
      {"Processing triggers for man-db ...", install},
      {"Reading package lists...", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The table holds bare messages and the mark is added here, so the same text can be tried
    // below without it.
    EXPECT_EQ(CloudInitAPTLabel("[cloud-init] " + c.message), c.want) << c.message;
    // Cases that expect no label are left out, since an empty answer without the mark would prove
    // nothing about the mark.
    if (!c.want.empty()) {
      // Only cloud-init lines count.
      EXPECT_EQ(CloudInitAPTLabel(c.message), "") << c.message;
    }
  }
}

// The match is exact and case-sensitive. An unknown name gives an empty string, not the name
// itself.
TEST(GuestSystemDisplayName, KnownSystemsOnly) {
  EXPECT_EQ(GuestSystemDisplayName("debian-12"), "Debian 12");
  EXPECT_EQ(GuestSystemDisplayName("debian-13"), "Debian 13");
  EXPECT_EQ(GuestSystemDisplayName("debian-14"), "");
  EXPECT_EQ(GuestSystemDisplayName("Debian-13"), "");
}

}  // namespace
}  // namespace tolv::guest::environment
