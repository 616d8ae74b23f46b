/*
 * Exercises reading, merging, fetching and caching of workspace records. The pure functions run on
 * JSON literals; the merge table starts from FilledSession and states only the expected
 * difference, so an unwanted change to another field fails too. The fetch tests use a scripted
 * control plane and a session store, and compare the returned session with the stored one and the
 * file's bytes before and after. The cache test needs nothing but a CoreState.
 */
#include "shell/src/cloud_workspace/workspace_record.h"

#include <gtest/gtest.h>

#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/test_control_plane.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using testing::kMe;
using testing::PlaneReply;
using testing::PlaneRequest;

// A session with every field the record can change already set.
CloudWorkspaceSession FilledSession() {
  // The "old" values differ from those in the merge cases, so a field that was wrongly kept,
  // cleared or overwritten shows up in the comparison.
  CloudWorkspaceSession s;
  // The id and the tokens are set as well, although no record may change them; the whole-session
  // comparison then proves they survive.
  s.workspace_id = "ws-1";
  s.access_token = "acc";
  s.refresh_token = "rt";
  s.workspace_slug = "old-slug";
  s.region = "old-region";
  s.region_label = "old-label";
  s.sku_name = "old-sku";
  s.spec_label = "old-spec";
  s.web_url = "https://old.example";
  s.ssh_host = "old-host";
  // A non-zero start value makes the port 0 case meaningful: it must stay 22.
  s.ssh_port = 22;
  s.ssh_user = "old-user";
  s.ssh_ca_public_key = "old-ca";
  s.ssh_host_ca_public_key = "old-host-ca";
  s.ssh_host_key_algorithm = "old-alg";
  s.ssh_host_key_fingerprint = "old-fp";
  s.bound_lm_user_id = "old-uid";
  s.bound_lm_email = "old@example.com";
  s.bound_lm_username = "old";
  return s;
}

// Separates a known account with empty texts from an unknown one. The texts look the same in both,
// so only the flag tells a merge whether to clear the stored account or leave it.
TEST(WorkspaceRecord, BoundAccountKnownNoneOrUnknown) {
  struct Case {
    const char* workspace;
    BoundAccount want;
  };
  // An empty object and null both mean known, while a string or an array in the same place means
  // unknown. An array wrapped around a valid object is not searched.
  const Case cases[] = {
      {R"({"bound_account":{"lm_user_id":" u1 ","email":" a@b.c ","username":"ann"}})",
       {true, "u1", "a@b.c", "ann"}},
      {R"({"bound_account":{"lm_user_id":7,"email":null}})", {true, "", "", ""}},
      {R"({"bound_account":{}})", {true, "", "", ""}},
      {R"({"bound_account":null})", {true, "", "", ""}},
      {R"({"bound_account":"u1"})", {false, "", "", ""}},
      {R"({"bound_account":[]})", {false, "", "", ""}},
      {R"({})", {false, "", "", ""}},
      {R"([{"bound_account":null}])", {false, "", "", ""}},
      {R"("text")", {false, "", "", ""}},
  };
  // The input is streamed into the message because the cases share one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(ParseBoundAccount(Json::parse(c.workspace)), c.want) << c.workspace;
}

// Spaces around the id, the region label and the SSH user are there on purpose: they must come
// through, while the parsed bound account is trimmed.
TEST(WorkspaceRecord, ReadsEveryMemberAsReceived) {
  const WorkspaceRecordFields f = ReadWorkspaceRecord(Json::parse(R"({
    "workspace": {"id": " ws-1 ", "slug": "s", "status": "suspended", "region": "r",
                  "region_label": " 静态家宽 ", "sku_name": "k", "spec_label": "4C8G",
                  "expires_at": "2027-01-01T00:00:00Z", "remaining_days": 12,
                  "traffic": {"used_gib": 1.5, "total_quota_gib": 200},
                  "bound_account": {"lm_user_id": " u1 ", "email": "a@b.c"}},
    "edge_endpoints": {"web_url": "https://w.example/", "ssh_host": "h", "ssh_port": 2222,
                       "tolv_port": 7000, "ssh_user": " tolvuser ", "ssh_ca_public_key": "ca",
                       "host_ca_public_key": "hca",
                       "host_key": {"algorithm": "ssh-ed25519", "fingerprint": "SHA256:x"}}})"));
  EXPECT_TRUE(f.has_workspace);
  EXPECT_EQ(f.id, " ws-1 ");  // texts untrimmed
  EXPECT_EQ(f.slug, "s");
  EXPECT_EQ(f.status, "suspended");
  EXPECT_EQ(f.region, "r");
  EXPECT_EQ(f.region_label, " 静态家宽 ");
  EXPECT_EQ(f.sku_name, "k");
  EXPECT_EQ(f.spec_label, "4C8G");
  EXPECT_EQ(f.expires_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(f.remaining_days, 12);
  EXPECT_EQ(f.traffic_used_gib, 1.5);
  // The record holds the integer 200; the reader converts it to a double.
  EXPECT_EQ(f.traffic_quota_gib, 200.0);
  ASSERT_TRUE(f.bound_account);
  // The raw copy keeps the spaces of " u1 ".
  EXPECT_EQ(*f.bound_account, Json::parse(R"({"lm_user_id": " u1 ", "email": "a@b.c"})"));
  // The same member after parsing: the id is trimmed and the missing username becomes empty.
  EXPECT_EQ(f.bound, (BoundAccount{true, "u1", "a@b.c", ""}));
  EXPECT_EQ(f.web_url, "https://w.example/");
  EXPECT_EQ(f.ssh_host, "h");
  EXPECT_EQ(f.ssh_port, 2222);
  EXPECT_EQ(f.tolv_port, 7000);
  EXPECT_EQ(f.ssh_user, " tolvuser ");
  EXPECT_EQ(f.ssh_ca_public_key, "ca");
  EXPECT_EQ(f.host_ca_public_key, "hca");
  EXPECT_EQ(f.host_key_algorithm, "ssh-ed25519");
  EXPECT_EQ(f.host_key_fingerprint, "SHA256:x");
}

// Puts a wrong kind next to a good member in each part, such as a numeric id beside a valid slug,
// to show that one bad member does not spoil its neighbours.
TEST(WorkspaceRecord, AMemberOfAnotherKindIsAbsentAlone) {
  const WorkspaceRecordFields f = ReadWorkspaceRecord(Json::parse(R"({
    "workspace": {"id": 7, "slug": "s", "status": null, "remaining_days": 12.0,
                  "traffic": {"used_gib": "1", "total_quota_gib": 3}, "bound_account": null},
    "edge_endpoints": {"ssh_host": ["h"], "ssh_port": 65536, "tolv_port": -1, "web_url": "w",
                       "host_key": "ssh-ed25519"}})"));
  EXPECT_TRUE(f.has_workspace);
  EXPECT_EQ(f.id, std::nullopt);
  EXPECT_EQ(f.slug, "s");
  EXPECT_EQ(f.status, std::nullopt);
  EXPECT_EQ(f.remaining_days, 0);  // a fraction is not whole
  EXPECT_EQ(f.traffic_used_gib, std::nullopt);
  EXPECT_EQ(f.traffic_quota_gib, 3.0);
  ASSERT_TRUE(f.bound_account);  // null is kept: it says "known to be none"
  EXPECT_TRUE(f.bound_account->is_null());
  EXPECT_EQ(f.bound, (BoundAccount{true, "", "", ""}));
  // An array holding a string is not unwrapped.
  EXPECT_EQ(f.ssh_host, std::nullopt);
  // 65536 is the first value above the range, and -1 in the next port is the first below it.
  EXPECT_EQ(f.ssh_port, std::nullopt);
  EXPECT_EQ(f.tolv_port, std::nullopt);
  EXPECT_EQ(f.web_url, "w");
  // The parent is a string here, so the lookup inside it finds nothing, even though that string
  // looks like an algorithm name.
  EXPECT_EQ(f.host_key_algorithm, std::nullopt);

  // Covers a record whose parts are of another kind, a top-level array and a top-level null; all
  // three read like an empty record.
  for (const char* text : {R"({"workspace": "x", "edge_endpoints": [1]})", R"([1])", "null"}) {
    const WorkspaceRecordFields none = ReadWorkspaceRecord(Json::parse(text));
    EXPECT_FALSE(none.has_workspace) << text;
    EXPECT_EQ(none.slug, std::nullopt) << text;
    EXPECT_FALSE(none.bound_account) << text;
    EXPECT_FALSE(none.bound.known) << text;
    EXPECT_EQ(none.ssh_port, std::nullopt) << text;
    EXPECT_EQ(none.remaining_days, 0) << text;
  }
}

// Only the ends are trimmed, so the inner space of "a b" stays. The ideographic space U+3000
// counts as blank, so a text of nothing else is absent.
TEST(WorkspaceRecord, NonBlankTextTrims) {
  EXPECT_EQ(NonBlankText(std::string(" a b \t")), "a b");
  EXPECT_EQ(NonBlankText(std::string(" \u3000 ")), std::nullopt);
  EXPECT_EQ(NonBlankText(std::nullopt), std::nullopt);
}

// Runs the reader and the merge together, since some inputs are dropped by the first and others by
// the second: port 65536 never leaves the reader, while port 0 is read and then skipped by the
// merge.
TEST(WorkspaceRecord, ReadingRulesOfTheCopyIntoTheSession) {
  struct Case {
    const char* name;
    const char* record;
    // A null function means that the session must come out unchanged.
    std::function<void(CloudWorkspaceSession&)> change;  // on FilledSession()
  };
  // The port cases stand on both sides of the limit: 65535 is copied, while 65536 and 70000 are
  // ignored. 22.5 and "2222" fail on their kind, not on their size.
  const Case cases[] = {
      {"slug trimmed", R"({"workspace":{"slug":"  new-slug \t"}})",
       [](auto& s) { s.workspace_slug = "new-slug"; }},
      {"blank slug keeps the stored one", R"({"workspace":{"slug":"   "}})", nullptr},
      {"slug of another type", R"({"workspace":{"slug":5}})", nullptr},
      {"port 2222", R"({"edge_endpoints":{"ssh_port":2222}})", [](auto& s) { s.ssh_port = 2222; }},
      {"port 65535", R"({"edge_endpoints":{"ssh_port":65535}})",
       [](auto& s) { s.ssh_port = 65535; }},
      {"port 70000", R"({"edge_endpoints":{"ssh_port":70000}})", nullptr},
      {"port 65536", R"({"edge_endpoints":{"ssh_port":65536}})", nullptr},
      {"port -1", R"({"edge_endpoints":{"ssh_port":-1}})", nullptr},
      {"port 22.5", R"({"edge_endpoints":{"ssh_port":22.5}})", nullptr},
      {"port as text", R"({"edge_endpoints":{"ssh_port":"2222"}})", nullptr},
      {"port 0", R"({"edge_endpoints":{"ssh_port":0}})", nullptr},
      {"bound account null clears", R"({"workspace":{"bound_account":null}})",
       [](auto& s) {
         // Null says there is no bound account, so the old texts must go.
         s.bound_lm_user_id.clear();
         s.bound_lm_email.clear();
         s.bound_lm_username.clear();
       }},
      {"no bound account keeps", R"({"workspace":{"slug":"s"}})",
       [](auto& s) { s.workspace_slug = "s"; }},
      {"bound account object replaces all three",
       R"({"workspace":{"bound_account":{"email":" n@example.com "}}})",
       [](auto& s) {
         // Only an email was sent, yet the old id and username are cleared too, as they may belong
         // to a different account.
         s.bound_lm_user_id.clear();
         s.bound_lm_email = "n@example.com";
         s.bound_lm_username.clear();
       }},
      {"not an object", R"([{"workspace":{"slug":"s"}}])", nullptr},
      {"parents of another type", R"({"workspace":"x","edge_endpoints":[1]})", nullptr},
      {"every member",
       R"({"workspace":{"id":"ignored","slug":"s","region":"r","region_label":"rl",
           "sku_name":"sku","spec_label":"spec","status":"active",
           "bound_account":{"lm_user_id":"u","email":"e","username":"n"}},
           "edge_endpoints":{"web_url":"https://w","ssh_host":"h","ssh_port":2200,
           "tolv_port":9,"ssh_user":"su","ssh_ca_public_key":"ca","host_ca_public_key":"hca",
           "host_key":{"algorithm":"alg","fingerprint":"fp"}}})",
       [](auto& s) {
         // The record also carries an id, a status and a tolv_port. None of them appears below,
         // because the merge does not copy them.
         s.workspace_slug = "s";
         s.region = "r";
         s.region_label = "rl";
         s.sku_name = "sku";
         s.spec_label = "spec";
         s.web_url = "https://w";
         s.ssh_host = "h";
         s.ssh_port = 2200;
         s.ssh_user = "su";
         s.ssh_ca_public_key = "ca";
         s.ssh_host_ca_public_key = "hca";
         s.ssh_host_key_algorithm = "alg";
         s.ssh_host_key_fingerprint = "fp";
         s.bound_lm_user_id = "u";
         s.bound_lm_email = "e";
         s.bound_lm_username = "n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorkspaceSession got = FilledSession();
    MergeRecordValues(ReadWorkspaceRecord(Json::parse(c.record)), got);
    // The expectation starts from a second fresh session, so it cannot pick up anything the merge
    // did.
    CloudWorkspaceSession want = FilledSession();
    // Calling an empty std::function would throw, hence the test first.
    if (c.change) c.change(want);
    EXPECT_EQ(got, want);
  }
}

class WorkspaceRecordFetchTest : public testing::CloudSessionTest {};

// Unknown members at two levels must survive in the record although nothing reads them.
TEST_F(WorkspaceRecordFetchTest, FetchMergesIntoTheStoredSessionAndKeepsTheRecordWhole) {
  SignIn("acc", "rt", kNow + 3600);
  const std::string record =
      R"({"workspace":{"slug":" ws-slug ","status":"active","unknown":{"kept":true}},)"
      R"("edge_endpoints":{"ssh_host":"ssh.example","ssh_port":2222},"extra":[1,2]})";
  plane_.Queue(kMe, PlaneReply{200, record});
  auto got = FetchWorkspaceRecord(env_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->record.value, Json::parse(record));
  EXPECT_EQ(got->record.value.dump(), Json::parse(record).dump());  // member order kept
  EXPECT_EQ(got->session.workspace_slug, "ws-slug");
  EXPECT_EQ(got->session.ssh_host, "ssh.example");
  EXPECT_EQ(got->session.ssh_port, 2222);
  // What the caller gets back is what was saved, not a separate merged copy.
  EXPECT_EQ(got->session, *Stored());
  EXPECT_EQ(plane_.log().back().authorization, "Bearer acc");

  // A reply that is not an object is still the record, and changes nothing.
  const std::string before = FileBytes();
  // The bytes were taken after the first merge, so any write caused by this second fetch would
  // have to leave them identical.
  plane_.Queue(kMe, PlaneReply{200, "[1]"});
  got = FetchWorkspaceRecord(env_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->record.value, Json::parse("[1]"));
  EXPECT_EQ(got->session, *Stored());
  EXPECT_EQ(got->session.workspace_slug, "ws-slug");
  EXPECT_EQ(FileBytes(), before);  // nothing new, nothing written
}

// Covers a sign-in that lands while the request is under way: the late reply describes the old
// workspace and must not reach the new session.
TEST_F(WorkspaceRecordFetchTest, RecordOfAnOldSessionIsNotMergedIntoANewSignIn) {
  const auto old = SignIn("acc", "rt", kNow + 3600);
  CloudWorkspaceSession newer;
  // The handler signs in again before it answers, so the store already holds another generation
  // when the merge looks at it.
  plane_.SetHandler([&](const PlaneRequest&) {
    newer = SignIn("acc-b", "rt-b", kNow + 3600, "ws-2");
    return PlaneReply{200, R"({"workspace":{"slug":"old-workspace"}})"};
  });
  auto got = FetchWorkspaceRecord(env_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The caller still receives the fetched record; only the merge is dropped.
  EXPECT_EQ(got->record.value["workspace"]["slug"], "old-workspace");
  EXPECT_EQ(got->session, old);  // the session the call used, unmerged
  EXPECT_EQ(*Stored(), newer);
  // The new session's slug stays empty, which shows that "old-workspace" did not leak into it.
  EXPECT_EQ(Stored()->workspace_slug, "");
}

// Two failures in turn: a refused request, then a fetch with nobody signed in. Neither may alter
// the store.
TEST_F(WorkspaceRecordFetchTest, FailedFetchStoresNothing) {
  SignIn("acc", "rt", kNow + 3600);
  const std::string before = FileBytes();
  plane_.Queue(kMe, PlaneReply{403, ""});
  auto got = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "当前工作区已冻结或无权访问，请检查工作区状态。");
  EXPECT_EQ(FileBytes(), before);

  // From here on there is no stored session to authorize a call with.
  ASSERT_TRUE(RemoveCloudSession(*store_, {}).has_value());
  got = FetchWorkspaceRecord(env_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kNotSignedInText);
  // The count is still the one from the refused request, so the signed-out fetch ended before
  // reaching the server.
  EXPECT_EQ(plane_.Count(kMe), 1u);
}

// Walks the cache through empty, filled and cleared.
TEST(WorkspaceRecordCache, HoldsTheLastRecord) {
  CoreState core;
  auto empty = CachedWorkspaceRecord(core);
  ASSERT_TRUE(empty.has_value());
  // An empty cache answers with success and a null pointer, so callers have to test the pointer as
  // well as the result.
  EXPECT_EQ(*empty, nullptr);
  ASSERT_TRUE(CacheWorkspaceRecord(core, WorkspaceRecord{Json::parse(R"({"a":1})")}).has_value());
  auto held = CachedWorkspaceRecord(core);
  ASSERT_TRUE(held.has_value() && *held != nullptr);
  EXPECT_EQ((*held)->value, Json::parse(R"({"a":1})"));
  ASSERT_TRUE(ClearWorkspaceRecord(core).has_value());
  EXPECT_EQ(*CachedWorkspaceRecord(core), nullptr);
}

}  // namespace
}  // namespace tolv::shell
