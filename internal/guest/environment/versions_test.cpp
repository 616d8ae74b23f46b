/*
 * Tests the probe without a guest: fixed output goes through ParseVersionsProbe and
 * ClassifyVersions, and the script is only searched as text, not run. Tools and Manifest build the
 * output, so a case differs from a good reading in the part it is about. Revisions that must match
 * come from components::CurrentRevision(), so a new revision needs no change here.
 */
#include "internal/guest/environment/versions.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guest/components/components.h"
#include "internal/guest/environment/attach.h"

namespace tolv::guest::environment {
namespace {

// Gives a line for all six tools, four of them empty as for tools that are not installed, since
// the parser refuses output that lacks one.
std::string Tools(const std::string& git = "git version 2.39.5") {
  return "tool.chromium=Chromium 120.0.6099.224 built on Debian 12.4\ntool.code_server=\n"
         "tool.claude=\ntool.gh=\ntool.git=" + git + "\ntool.mise=\n";
}

std::string Manifest(const std::string& revision, int protocol = 1) {
  return R"({"protocol":)" + std::to_string(protocol) + R"(,"revision":")" + revision +
         R"(","app_version":"0.9.0"})";
}

TEST(VersionsProbeTest, ParsesAndClassifies) {
  const std::string current = components::CurrentRevision();
  struct Case {
    std::string name;
    std::string output;
    VersionStatus status;
  };
  // A revision or protocol that differs still decodes and only asks for an update; a marker wins
  // even over a current manifest, and a manifest that is missing or not JSON asks for recovery.
  const std::vector<Case> cases = {
      {"current", "updating=0\nmanifest=" + Manifest(current) + "\n" + Tools(),
       VersionStatus::kCurrent},
      {"older revision", "updating=0\nmanifest=" + Manifest(std::string(64, '0')) + "\n" + Tools(),
       VersionStatus::kUpdateRequired},
      {"other protocol", "updating=0\nmanifest=" + Manifest(current, 2) + "\n" + Tools(),
       VersionStatus::kUpdateRequired},
      {"update marker", "updating=1\nmanifest=" + Manifest(current) + "\n" + Tools(),
       VersionStatus::kRecoveryRequired},
      {"marker without a manifest", "updating=1\nmanifest=\n" + Tools(),
       VersionStatus::kRecoveryRequired},
      {"no manifest", "updating=0\nmanifest=\n" + Tools(), VersionStatus::kRecoveryRequired},
      {"manifest not JSON", "updating=0\nmanifest={oops\n" + Tools(),
       VersionStatus::kRecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<GuestVersions> read = ParseVersionsProbe(c.output);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(ClassifyVersions(*read), c.status);
    EXPECT_EQ(read->tools.size(), ProbedTools().size());
    EXPECT_EQ(read->tools.at("git"), "git version 2.39.5");
    EXPECT_EQ(read->tools.at("claude"), "");
  }
}

TEST(VersionsProbeTest, OutputThatIsNotTheProbesIsAnError) {
  for (const std::string& output : {
           // The last output has both leading lines and one tool, so it fails only on the tools
           // that are missing.
           std::string(),
           "manifest=\n" + Tools(),                  // no marker line
           "updating=0\n" + Tools(),                 // no manifest line
           "updating=2\nmanifest=\n" + Tools(),      // a bad marker
           std::string("updating=0\nmanifest=\ntool.git=x\n"),  // tools missing
       }) {
    SCOPED_TRACE(output);
    EXPECT_FALSE(ParseVersionsProbe(output));
  }
}

TEST(VersionsProbeTest, StatusNamesAndTexts) {
  struct Case {
    std::optional<GuestVersions> read;
    std::string name;
    std::string message;
  };
  GuestVersions current;
  current.manifest = components::GuestManifest{1, components::CurrentRevision(), "x", false};
  GuestVersions old = current;
  // Changing the revision alone is enough to turn the status from current to update_required.
  old.manifest->revision = std::string(64, 'f');
  // A reading without a manifest, unlike std::nullopt below, which is no reading at all: the first
  // needs recovery, the second is unknown.
  GuestVersions none;
  const std::vector<Case> cases = {
      {current, "current", ""},
      {old, "update_required", ErrComponentsNeedUpdate().message()},
      {none, "recovery_required", ErrComponentsMissingOrInterrupted().message()},
      {std::nullopt, "unknown", "环境版本暂时无法读取，请恢复连接后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionStatus status = ClassifyVersions(c.read);
    EXPECT_EQ(VersionStatusName(status), c.name);
    EXPECT_EQ(VersionStatusMessage(status), c.message);
  }
}

TEST(VersionsProbeTest, ComponentsGoFirstUnlessCurrent) {
  components::GuestManifest m{1, components::CurrentRevision(), "1.0", false};
  EXPECT_FALSE(ComponentsFirst(m));
  // The revision still matches here, so this shows that updating alone makes the manifest not
  // current.
  m.updating = true;
  EXPECT_TRUE(ComponentsFirst(m));
  m.updating = false;
  m.revision = std::string(64, '1');
  EXPECT_TRUE(ComponentsFirst(m));
  EXPECT_TRUE(ComponentsFirst(std::nullopt));
}

TEST(VersionsProbeTest, TheScriptReadsBothManifestPlacesAndEveryTool) {
  const std::string script = VersionsProbeScript();
  for (const char* part : {"/etc/workbench/components.json", "/etc/tolv/components.json",
                           "/etc/workbench/components.updating", "/etc/tolv/components.updating"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  for (const std::string& tool : ProbedTools()) {
    // The trailing space ends the name, so a tool whose name merely begins the same way does not
    // match.
    EXPECT_NE(script.find("tolv_version " + tool + " "), std::string::npos) << tool;
  }
}

}  // namespace
}  // namespace tolv::guest::environment
