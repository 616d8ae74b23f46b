/*
 * Checks the instance record, the manifest and the binding of a connection against real files and
 * a small HTTP server. The record tests work in a temporary directory and compare file contents
 * byte for byte, which fixes the stored format as well as the returned id. The binding test runs a
 * table of replies, each with a new server and client, and compares the refusal text and the bound
 * id.
 */
#include "internal/hosts/remote/instance.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::hosts::remote {
namespace {

class InstanceTest : public platform::testing::TempDirTest {
 protected:
  std::string Path() const { return dir_ + "/remote-instance.json"; }
};

TEST_F(InstanceTest, MadeOnceAndKept) {
  auto first = EnsureRemoteInstance(dir_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(IsLowerHex64(*first));
  // Owner-only mode is part of the contract: a later read refuses a record that others can read.
  EXPECT_EQ(platform::testing::ModeOf(Path()) & 0777, 0600u);
  EXPECT_EQ(platform::testing::ReadFile(Path()), "{\n  \"id\": \"" + *first + "\"\n}\n");
  auto second = EnsureRemoteInstance(dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Another directory has another instance.
  const std::string other = dir_ + "/other";
  // The directory does not exist yet, so this also shows that writing the record creates it.
  auto third = EnsureRemoteInstance(other);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
}

TEST_F(InstanceTest, ABadRecordIsRefusedAndLeftAlone) {
  const std::string upper(64, 'A');
  // In turn: 64 digits in upper case, too few digits, text that is not JSON, and an id of the
  // wrong type.
  for (std::string text : {"{\"id\":\"" + upper + "\"}", std::string("{\"id\":\"abc\"}"),
                           std::string("not json"), std::string("{\"id\":7}")}) {
    // Mode 0600 lets the record through the private-file check, so the refusal comes from its
    // content.
    platform::testing::WriteFile(Path(), text, 0600);
    auto got = EnsureRemoteInstance(dir_);
    ASSERT_FALSE(got) << text;
    // rfind with position 0 finds the text only at the very start, so this accepts the plain error
    // as well as one with its cause appended.
    EXPECT_EQ(got.error().message().rfind(ErrInvalidInstanceRecord().message(), 0), 0u)
        << got.error().message();
    EXPECT_EQ(platform::testing::ReadFile(Path()), text);
  }
  // A record others can read is refused by the private-file check.
  platform::testing::WriteFile(Path(), "{\"id\":\"" + std::string(64, 'a') + "\"}", 0644);
  // The id itself is well formed here; the mode 0644 alone causes the refusal, and the error is
  // the check's own, not the invalid-record one.
  auto open = EnsureRemoteInstance(dir_);
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), platform::ErrAccessibleToOthers())) << open.error().message();
}

TEST_F(InstanceTest, ManifestEntry) {
  const std::string id(64, 'c');
  RemoteEntry e = MakeRemoteEntry(dir_, id, "1.2.3", "linux", "http://127.0.0.1:5");
  EXPECT_EQ(e.runtime, "vuvu");
  // The capabilities come out in alphabetical order because they sit in a std::map, not in the
  // order they were set. The empty ticket and remote_view are left out altogether.
  EXPECT_EQ(*json::Encode(e),
            R"({"api_protocol":1,"instance_id":")" + id +
                R"(","version":"1.2.3","platform":"linux","runtime":"vuvu",)"
                R"("origin":"http://127.0.0.1:5","capabilities":{"audio":true,"audio_input":true,)"
                R"("browser":true,"client_plugin_bridge":true,"client_project_share":true,)"
                R"("desktop":true,"projects_browse":true,"remote_approvals":true,)"
                R"("remote_plugins":true,"terminal":true}})");
  // Only the presence of the file counts; its content is not read for the runtime.
  platform::testing::WriteFile(dir_ + "/container.json", "{}", 0600);
  EXPECT_EQ(MakeRemoteEntry(dir_, id, "1", "linux", "o").runtime, "container");
}

TEST(BindConnectionTest, ChecksTheServiceStillShowsTheConnection) {
  struct Case {
    int status;
    std::string context;  // the reply body
    std::string named;    // the command's connection
    std::string error;    // "" for success
    std::string bound;
  };
  const std::string remote_ok =
      R"({"client_only":true,"mode":"remote","connection_id":"c1","connection":{"state":"connected"}})";
  const std::string remote_connecting =
      R"({"client_only":true,"mode":"remote","connection_id":"c1","connection":{"state":"connecting"}})";
  const std::string local =
      R"({"client_only":false,"mode":"local","connection_id":"local","connection":{"state":"disconnected"}})";
  const std::string desktop_none =
      R"({"desktop_gateway":true,"mode":"none","connection_id":"g","connection":{"state":"disconnected"}})";
  // The reply for "g" names the matching connection and is still refused, since the gateway's mode
  // is "none". A 404 succeeds only without a named connection, and then binds nothing, whereas a
  // decoded local context binds "local".
  const Case cases[] = {
      {200, remote_ok, "c1", "", "c1"},
      {200, remote_ok, "c0", "连接已经切换，请在当前主机重新选择文件", ""},
      {200, remote_ok, "", "远程连接不可用，请重新连接后选择文件", ""},
      {200, remote_connecting, "c1", "远程连接不可用，请重新连接后选择文件", ""},
      {200, local, "", "", "local"},
      {200, local, "local", "", "local"},
      {200, desktop_none, "g", "请先选择工作环境，再重新进行文件操作", ""},
      {404, "404 page not found\n", "", "", ""},
      {404, "404 page not found\n", "c1", "无法核对当前文件传递连接", ""},
      {500, "boom", "", "无法核对当前文件传递连接", ""},
      {200, "not json", "", "无法核对当前文件传递连接", ""},
  };
  for (const Case& c : cases) {
    // The handler runs on the server's side while the test waits for the reply, so the recorded
    // header is shared under a lock.
    std::mutex mu;
    std::string origin;  // guarded by mu
    web::testing::TestServer service([&](web::ResponseWriter& w, web::Request& r) {
      EXPECT_EQ(r.path, "/api/client/context");
      {
        std::lock_guard lock(mu);
        origin = r.header.Get("Origin");
      }
      w.WriteHeader(c.status);
      (void)w.Write(c.context);
    });
    web::Client client;
    Binding b = BindConnection(client, base::Context::Background(), service.URL(""), c.named);
    EXPECT_EQ(b.err ? b.err.message() : "", c.error) << c.context << " / " << c.named;
    EXPECT_EQ(b.bound_id, c.bound) << c.context << " / " << c.named;
    std::lock_guard lock(mu);
    EXPECT_EQ(origin, service.URL("")) << "asked as the service's own page";
    // The 404 reply has no context to decode, so these values must have been filled in by
    // BindConnection itself.
    if (c.status == 404 && c.error.empty()) {
      EXPECT_EQ(b.context.mode, "local");
      EXPECT_EQ(b.context.connection_id, "local");
    }
  }
}

}  // namespace
}  // namespace tolv::hosts::remote
