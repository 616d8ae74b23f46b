/*
 * Checks the bundle's JSON forms from both sides: texts are parsed and compared with plain
 * records, and records are written and compared with exact texts. WithCloud wraps the members of a
 * cloud session in a whole document, so the number and type cases can go through ParseBundleJson
 * as a stored file would. The cases sit mostly at the edges of the integer ranges and at the
 * differences between absent, null and wrongly typed members.
 */
#include "shell/src/cloud_workspace/records_json.h"

#include <gtest/gtest.h>

namespace tolv::shell {
namespace {

// Takes the members without their outer braces. The generation counters are left out and so read
// as 0.
std::string WithCloud(const std::string& members) {
  return R"({"account":null,"cloudWorkspace":{)" + members + R"(},"integrityMac":""})";
}

TEST(RecordsJson, MinimalDocumentRoundTripsToTheSameText) {
  // The text already has the written member order and no cloudWorkspace, otherwise it could not
  // come back unchanged. The MAC is just 64 letters, since parsing does not verify it.
  const std::string text =
      R"({"account":null,"nextAccountGeneration":0,"nextCloudGeneration":0,"integrityMac":")" +
      std::string(64, 'a') + "\"}";
  auto b = ParseBundleJson(text);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->account);
  EXPECT_FALSE(b->cloud_workspace);
  EXPECT_EQ(b->next_account_generation, 0u);
  EXPECT_EQ(*BundleFileJson(*b), text);
}

TEST(RecordsJson, AbsentMembersReadAsEmpty) {
  auto b = ParseBundleJson(WithCloud(R"("refreshToken":"r","workspaceId":"w")"));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->cloud_workspace);
  CloudWorkspaceSession want;
  want.refresh_token = "r";
  want.workspace_id = "w";
  // Comparing whole records shows that every member not given kept its default.
  EXPECT_EQ(*b->cloud_workspace, want);
  EXPECT_TRUE(IsUsable(*b->cloud_workspace));

  auto empty = ParseBundleJson("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SecretBundle{});
}

TEST(RecordsJson, NullCloudSessionIsNoneAndIsLeftOutOnWrite) {
  auto b = ParseBundleJson(R"({"cloudWorkspace":null,"account":{"email":"a@b"}})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->cloud_workspace);
  ASSERT_TRUE(b->account);
  // The input names cloudWorkspace before account and gives only the email; the output has the
  // stored order and all members filled in.
  EXPECT_EQ(*BundleFileJson(*b),
            R"({"account":{"accessToken":"","email":"a@b","userId":"","baseUrl":"",)"
            R"("sessionGeneration":0},"nextAccountGeneration":0,"nextCloudGeneration":0,)"
            R"("integrityMac":""})");
}

TEST(RecordsJson, UnknownMembersAreSkippedAndLostOnWrite) {
  auto b = ParseBundleJson(
      R"({"extra":[1,{"x":2}],"account":{"email":"e","future":true},"nextCloudGeneration":4})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->next_cloud_generation, 4u);
  std::string written = *BundleFileJson(*b);
  // One unknown member sits at the top and one inside the account, so skipping is shown at both
  // levels.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("future"), std::string::npos);
}

TEST(RecordsJson, NumbersInRangeAreRead) {
  struct Case {
    std::string members;
    int64_t expires_at;
    uint16_t ssh_port;
    uint64_t generation;
  };
  // The limits of each type must survive unchanged, and -0 reads as plain 0.
  const Case cases[] = {
      {R"("expiresAt":-5)", -5, 0, 0},
      {R"("expiresAt":-9223372036854775808)", INT64_MIN, 0, 0},
      {R"("expiresAt":9223372036854775807)", INT64_MAX, 0, 0},
      {R"("sshPort":65535,"sessionGeneration":18446744073709551615)", 0, 65535, UINT64_MAX},
      {R"("sshPort":0,"expiresAt":-0)", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto b = ParseBundleJson(WithCloud(c.members));
    ASSERT_TRUE(b) << c.members << ": " << b.error().message();
    EXPECT_EQ(b->cloud_workspace->expires_at, c.expires_at) << c.members;
    EXPECT_EQ(b->cloud_workspace->ssh_port, c.ssh_port) << c.members;
    EXPECT_EQ(b->cloud_workspace->session_generation, c.generation) << c.members;
  }
}

TEST(RecordsJson, WrongTypesMakeTheWholeDocumentUnreadable) {
  // Several numbers lie just past a limit: 65536 for a port, 9223372036854775808 for a signed
  // time, 18446744073709551616 for a generation. 1e3 and 2.0 are whole in value but written as
  // floats, so they are refused too. Repeated members fail even when both values are equal. The
  // last text fails for what follows its closing brace, as an unknown top-level member alone would
  // be skipped.
  const std::string refused[] = {
      WithCloud(R"("sshPort":65536)"),
      WithCloud(R"("sshPort":-1)"),
      WithCloud(R"("sshTolvPort":1.0)"),
      WithCloud(R"("expiresAt":1.5)"),
      WithCloud(R"("expiresAt":9223372036854775808)"),
      WithCloud(R"("expiresAt":1e3)"),
      WithCloud(R"("sessionGeneration":-1)"),
      WithCloud(R"("sessionGeneration":18446744073709551616)"),
      WithCloud(R"("workspaceId":null)"),
      WithCloud(R"("accessToken":5)"),
      WithCloud(R"("recoveryKey":["k"])"),
      WithCloud(R"("workspaceId":"a","workspaceId":"a")"),
      R"({"account":{"email":"x","email":"x"}})",
      R"({"account":"a@b"})",
      R"({"account":[]})",
      R"({"cloudWorkspace":7})",
      R"({"nextAccountGeneration":2.0})",
      R"({"nextCloudGeneration":"3"})",
      R"({"nextCloudGeneration":null})",
      R"({"integrityMac":null})",
      R"({"account":null,"account":null})",
      R"([])",
      R"("text")",
      R"({"accessToken":"camel keys only at the top"} trailing)",
  };
  for (const auto& text : refused) EXPECT_FALSE(ParseBundleJson(text)) << text;
}

TEST(RecordsJson, IntegrityFormUsesSnakeCaseOnlyAtTheTop) {
  SecretBundle b;
  b.cloud_workspace = CloudWorkspaceSession{};
  b.cloud_workspace->workspace_id = "w";
  b.next_account_generation = 3;
  b.next_cloud_generation = 9;
  // Set to a recognisable word so that the search below can show it never reaches the integrity
  // form.
  b.integrity_mac = "ignored";
  std::string form = *BundleIntegrityJson(b);
  // The start and end together show snake case at the top level around a nested record that keeps
  // controlPlaneUrl and sessionGeneration.
  EXPECT_TRUE(form.starts_with(R"({"account":null,"cloud_workspace":{"controlPlaneUrl":"",)"))
      << form;
  EXPECT_TRUE(form.ends_with(R"("sessionGeneration":0},"next_account_generation":3,)"
                             R"("next_cloud_generation":9})"))
      << form;
  EXPECT_EQ(form.find("ignored"), std::string::npos);
  // Without a session the member disappears altogether, while the missing account still appears as
  // null.
  b.cloud_workspace.reset();
  EXPECT_EQ(*BundleIntegrityJson(b),
            R"({"account":null,"next_account_generation":3,"next_cloud_generation":9})");
}

}  // namespace
}  // namespace tolv::shell
