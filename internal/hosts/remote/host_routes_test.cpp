/*
 * Drives HostRoutes::Handle directly, with a store in a temporary folder and small substitutes for
 * the hooks of HostRoutesEnv. Do builds a request, passes it to Handle and collects what a
 * recorder received; the tests then compare status, text and the saved file. The fixture counts
 * change holds in holds_ and lists busy hosts in in_use_, which the hooks read while a request
 * runs. The SSH tests add a configuration file that is read anew for each preview, so rewriting or
 * removing it between requests changes the answer.
 */
#include "internal/hosts/remote/host_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::hosts::remote {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Port 0 is sent on purpose: the create test expects 22 back.
const std::string kAgentHost =
    R"({"name":"Build","host":"build.lan","port":0,"user":"dev","auth":{"kind":"agent"}})";

// Keeps the result of Handle apart from what was written, so that a test can tell a refused
// request from one left to the caller.
struct Reply {
  bool handled = false;
  int status = 0;
  std::string body;
  std::string content_type;
  std::string allow;
};

// The hooks capture this fixture, so a test steers them through in_use_ and the files under Path
// while routes_ is in use.
class HostRoutesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    platform::SetHostPlatformForTesting("linux");
    HostRoutesEnv env;
    env.config_dir = Path("config");
    env.host_in_use = [this](std::string_view id) {
      // Exactly one hold must be alive here: 0 would mean the check ran without it, 2 that an
      // earlier one was not given back.
      EXPECT_EQ(holds_, 1) << "the change lock is held around the in-use check";
      return in_use_.contains(std::string(id));
    };
    // The service's reader and replies, reduced to what these routes rely on.
    env.read_json = [](web::ResponseWriter& w, const web::Request& r,
                       const std::function<base::Error(std::string_view)>& decode) {
      auto body = web::ReadAll(r.body);
      if (!body) {
        web::Error(w, "body unreadable", 400);
        return false;
      }
      // An Error is true when it holds a failure, so this branch is the refused body.
      if (base::Error err = decode(*body)) {
        web::Error(w, "bad body: " + err.message(), 400);
        return false;
      }
      return true;
    };
    env.request_error = [](web::ResponseWriter& w, const base::Error& err) {
      web::Error(w, err.message(), 400);
    };
    env.json_reply = [](web::ResponseWriter& w, base::Result<std::string> text) {
      ASSERT_TRUE(text);
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      ASSERT_TRUE(w.Write(*text + "\n"));
    };
    env.hold_host_changes = [this]() -> std::shared_ptr<void> {
      ++holds_;
      // The pointer is null but still owns its deleter, which runs when the last copy goes and
      // brings the count back down. Such a hold tests as false, so code must not judge by its
      // truth value whether it has one.
      return std::shared_ptr<void>(nullptr, [this](void*) { --holds_; });
    };
    // Reads the file at each call, with a fixed "me" that Revision passes too, so both see the
    // same preview.
    env.read_ssh_config = [this] { return ReadSSHConfigFile(Path("ssh_config"), "me"); };
    routes_ = std::make_unique<HostRoutes>(std::move(env));
  }
  void TearDown() override {
    EXPECT_EQ(holds_, 0) << "the change lock was released";
    platform::SetHostPlatformForTesting("");
    TempDirTest::TearDown();
  }

  // Handle gets the path without its "/api/client/" prefix, while the request carries the full
  // one. The body object is a local that the request only points to, so it has to outlive the call
  // to Handle.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request r;
    r.method = method;
    r.path = "/api/client/" + path;
    web::StringBody b(body);
    r.body = &b;
    r.header.Set("Content-Type", "application/json");
    web::ResponseRecorder w;
    Reply out;
    out.handled = routes_->Handle(path, w, r);
    out.status = w.status();
    out.body = w.body();
    out.content_type = w.sent_header().Get("Content-Type");
    out.allow = w.sent_header().Get("Allow");
    return out;
  }

  HostProfile Decode(const std::string& body) {
    HostProfile p;
    // DecodeStrict returns an error, so false means success; it also refuses keys that a profile
    // does not know.
    EXPECT_FALSE(json::DecodeStrict(body, p)) << body;
    return p;
  }

  std::string HostsPath() const { return Path("config/remote-hosts.json"); }

  std::unique_ptr<HostRoutes> routes_;
  std::set<std::string> in_use_;
  int holds_ = 0;
};

TEST_F(HostRoutesTest, ListCreateChangeDelete) {
  Reply r = Do("GET", "hosts");
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hosts\":[]}\n");
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");

  // An id in the body of a create is not taken over.
  std::string with_id = kAgentHost;
  // Position 1 is just behind the opening brace, so the id becomes the first key of the object.
  with_id.insert(1, "\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",");
  r = Do("POST", "hosts", with_id);
  ASSERT_TRUE(r.handled);
  ASSERT_EQ(r.status, 200) << r.body;
  HostProfile created = Decode(r.body);
  EXPECT_TRUE(IsProfileID(created.id));
  EXPECT_NE(created.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(created.port, 22);

  // A change carries the host key the user confirmed, which becomes the pin.
  std::string change =
      R"({"id":"ignored","name":"Build 2","host":"10.1.2.3","port":2222,"user":"dev",)"
      R"("auth":{"kind":"agent"},"host_key":{"algorithm":"ssh-ed25519","fingerprint":"SHA256:)" +
      std::string(43, 'B') + R"("}})";
  // The body names the id "ignored"; the reply must still carry the id of the path.
  r = Do("PUT", "hosts/" + created.id, change);
  ASSERT_EQ(r.status, 200) << r.body;
  HostProfile changed = Decode(r.body);
  EXPECT_EQ(changed.id, created.id);
  EXPECT_EQ(changed.name, "Build 2");
  ASSERT_TRUE(changed.host_key);
  EXPECT_EQ(changed.host_key->fingerprint, "SHA256:" + std::string(43, 'B'));

  r = Do("GET", "hosts");
  auto listed = routes_->store().List();
  ASSERT_TRUE(listed);
  // Compares whole text, so the list has to encode the profile exactly as the reply to the change
  // did, with nothing added or left out.
  EXPECT_EQ(r.body, "{\"hosts\":[" + *json::Encode(changed) + "]}\n");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], changed);

  r = Do("DELETE", "hosts/" + created.id);
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(Do("GET", "hosts").body, "{\"hosts\":[]}\n");
}

TEST_F(HostRoutesTest, StoreRefusalsAnswer400WithTheirMessage) {
  // The host "a..b" is refused before anything is saved, so not even the hosts file comes into
  // being.
  Reply r = Do("POST", "hosts", R"({"name":"x","host":"a..b","user":"u","auth":{"kind":"agent"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请填写主机名或 IP 地址\n");
  EXPECT_FALSE(platform::testing::Exists(HostsPath()));

  // A well-formed id that is not saved and a malformed one get different messages, both with 400,
  // since the route passes the id on unchecked and the store judges it.
  r = Do("PUT", "hosts/7c9e6679-7425-40de-944b-e07fc1f90ae7", kAgentHost);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "远程主机配置已不存在\n");
  r = Do("PUT", "hosts/not-an-id", kAgentHost);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "主机标识无效\n");
  r = Do("DELETE", "hosts/7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "远程主机配置已不存在\n");

  // A body the reader refuses never reaches the store.
  r = Do("POST", "hosts", R"({"name":"x","unknown":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("bad body: ")) << r.body;

  // The requests above saved nothing, so these 100 direct inserts fill the store exactly to its
  // limit and the next create is the 101st.
  for (int i = 0; i < 100; ++i) {
    HostProfile p;
    p.name = "h" + std::to_string(i);
    p.host = "h.lan";
    p.user = "u";
    p.auth.kind = "agent";
    ASSERT_TRUE(routes_->store().Upsert(p));
  }
  r = Do("POST", "hosts", kAgentHost);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "最多保存 100 台远程主机\n");
}

TEST_F(HostRoutesTest, HostInUseIsNeitherChangedNorDeleted) {
  Reply r = Do("POST", "hosts", kAgentHost);
  ASSERT_EQ(r.status, 200);
  HostProfile created = Decode(r.body);
  // The file's text is kept to show that the refused requests left it untouched, beyond what their
  // status says.
  const std::string before = ReadFile(HostsPath());
  in_use_.insert(created.id);

  r = Do("PUT", "hosts/" + created.id, kAgentHost);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先断开这台主机，再修改连接配置\n");
  // Refusals go out through web::Error as plain text, unlike the JSON of a successful answer.
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  r = Do("DELETE", "hosts/" + created.id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先断开这台主机，再删除本机连接配置\n");
  EXPECT_EQ(ReadFile(HostsPath()), before);

  // Other hosts can still be added while one is connected.
  EXPECT_EQ(Do("POST", "hosts", kAgentHost).status, 200);
}

TEST_F(HostRoutesTest, OtherPathsAndMethodsAreLeftToTheCaller) {
  // Covers known paths with a method they do not serve, "hosts/" with no id behind it, and paths
  // that belong to other routes. Handle must return false and write no body for them, so that the
  // caller can still answer.
  const std::vector<std::pair<std::string, std::string>> left = {
      {"PATCH", "hosts"},    {"DELETE", "hosts"}, {"GET", "hosts/abc"},
      {"POST", "hosts/abc"}, {"PUT", "hosts/"},   {"PUT", "hosts"},
      {"GET", "context"},    {"POST", "connect"}, {"GET", "ssh-config/x"},
  };
  for (const auto& [method, path] : left) {
    Reply r = Do(method, path, kAgentHost);
    EXPECT_FALSE(r.handled) << method << " " << path;
    EXPECT_TRUE(r.body.empty()) << method << " " << path;
  }
  EXPECT_FALSE(platform::testing::Exists(HostsPath()));
}

// The file offers "work" and "box" from one Host line and "saved" from another; "Skipped" has a
// Ciphers option and lands in the preview's skipped list instead.
class SSHConfigRouteTest : public HostRoutesTest {
 protected:
  void SetUp() override {
    HostRoutesTest::SetUp();
    WriteFile(Path("ssh_config"),
              "Host work box\n  User dev\nHost Skipped\n  Ciphers aes128-ctr\nHost saved\n", 0600);
  }
  // The revision of the file as it is now; a test that rewrites the file must take it beforehand
  // to play the outdated client.
  std::string Revision() {
    auto preview = ReadSSHConfigFile(Path("ssh_config"), "me");
    EXPECT_TRUE(preview);
    return preview ? preview->revision : "";
  }
  std::string ImportBody(const std::vector<std::string>& aliases, const std::string& revision) {
    SSHImportRequest req{aliases, revision};
    return *json::Encode(req);
  }
};

TEST_F(SSHConfigRouteTest, PreviewAndImport) {
  Reply r = Do("GET", "ssh-config");
  ASSERT_TRUE(r.handled);
  ASSERT_EQ(r.status, 200) << r.body;
  SSHConfigPreview preview;
  ASSERT_FALSE(json::DecodeStrict(r.body, preview)) << r.body;
  // Four names in the file, one of them skipped, leave three hosts in the order of the file.
  ASSERT_EQ(preview.hosts.size(), 3u);
  EXPECT_EQ(preview.hosts[0].name, "work");
  EXPECT_EQ(preview.hosts[2].name, "saved");
  ASSERT_EQ(preview.skipped.size(), 1u);
  EXPECT_EQ(preview.revision, Revision());

  // Saved as "Saved" with a host of its own, to show that the alias "saved" counts as already
  // present although the letter case differs.
  HostProfile saved;
  saved.name = "Saved";
  saved.host = "elsewhere.lan";
  saved.user = "u";
  saved.auth.kind = "agent";
  ASSERT_TRUE(routes_->store().Upsert(saved));

  // Aliases match the preview in any letter case; an already saved one is
  // counted as skipped.
  r = Do("POST", "ssh-config", ImportBody({"BOX", "saved", "Work"}, preview.revision));
  ASSERT_EQ(r.status, 200) << r.body;
  SSHImportReply reply;
  ASSERT_FALSE(json::DecodeStrict(r.body, reply)) << r.body;
  EXPECT_EQ(reply.skipped, 1);
  ASSERT_EQ(reply.imported.size(), 2u);
  EXPECT_EQ(reply.imported[0].name, "box");
  EXPECT_EQ(reply.imported[0].user, "dev");
  EXPECT_EQ(reply.imported[1].name, "work");
  EXPECT_TRUE(IsProfileID(reply.imported[0].id));
  auto listed = routes_->store().List();
  ASSERT_TRUE(listed);
  // The host saved beforehand plus the two imported.
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(SSHConfigRouteTest, ImportRefusals) {
  const std::string revision = Revision();
  // These aliases are both too many and repeated; the expected message is the one about the
  // number, which pins that check ahead of the one for repeats.
  std::vector<std::string> many(101, "work");
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty revision", ImportBody({"work"}, ""), 409, "SSH 配置已变化，请重新打开导入预览"},
      {"other revision", ImportBody({"work"}, std::string(64, '0')), 409,
       "SSH 配置已变化，请重新打开导入预览"},
      {"no alias", ImportBody({}, revision), 400, "请选择 1 至 100 个 SSH 主机"},
      {"101 aliases", ImportBody(many, revision), 400, "请选择 1 至 100 个 SSH 主机"},
      {"repeated in other case", ImportBody({"Work", "work"}, revision), 400,
       "SSH 主机选择无效，请重新打开导入预览"},
      {"skipped alias", ImportBody({"Skipped"}, revision), 400,
       "SSH 主机选择无效，请重新打开导入预览"},
      {"unknown alias", ImportBody({"work", "nowhere"}, revision), 400,
       "SSH 主机选择无效，请重新打开导入预览"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "ssh-config", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
  }
  // The unknown alias case also names the valid "work", so this shows that a selection is refused
  // as a whole and not imported in part.
  EXPECT_FALSE(platform::testing::Exists(HostsPath())) << "nothing is saved";

  // The file changed between preview and import.
  WriteFile(Path("ssh_config"), "Host work box\n  User dev\n", 0600);
  Reply r = Do("POST", "ssh-config", ImportBody({"work"}, revision));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "SSH 配置已变化，请重新打开导入预览\n");
  EXPECT_FALSE(platform::testing::Exists(HostsPath()));
}

TEST_F(SSHConfigRouteTest, MethodsAndUnreadableConfiguration) {
  // Unlike a DELETE on "hosts", this one counts as handled and gets a 405 with the Allow header.
  Reply r = Do("DELETE", "ssh-config");
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.allow, "GET, POST");
  EXPECT_EQ(r.body, "请求方法不支持\n");

  // With the file gone, a request that gets as far as reading it fails with the message below.
  ASSERT_EQ(::unlink(Path("ssh_config").c_str()), 0);
  r = Do("GET", "ssh-config");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "无法读取本机 SSH 配置，请确认文件存在且可读\n");
  // The body is read before the file: a bad body gets the reader's answer.
  r = Do("POST", "ssh-config", R"({"aliases":["a"],"revision":"r","x":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("bad body: ")) << r.body;
}

}  // namespace
}  // namespace tolv::hosts::remote
