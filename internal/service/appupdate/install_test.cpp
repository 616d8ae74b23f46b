/*
 * Sends GET and POST requests for the about route through a local service on which only this
 * area's Install has been run. The fixture registers one Options object in the service's registry
 * and keeps a pointer to it. The handler looks the object up on each POST, so a test can overwrite
 * it in place before it sends. Left alone, it points the check at a dead port. The tests cover the
 * build record, a check answered by a fixture server, and a check that cannot connect.
 */
#include "internal/service/appupdate/install.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/foundation/version/version.h"
#include "internal/service/appupdate/appupdate.h"
#include "tests/fixtures/update_source.h"

namespace tolv::service::appupdate {
namespace {

class AboutRouteTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base class must succeed first, since every path below is built on dir_.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
    service_.facts.profile = dir_;
    service_.facts.config_path = dir_ + "/config.json";
    service_.facts.client_only = true;
    // The update check of a test never reaches the real release source: it
    // asks a loopback port where nothing listens.
    options_ = std::make_shared<appupdate::Options>();
    options_->source = appupdate::Source{"127.0.0.1:1", "127.0.0.1:1", {}, "tolv-test/none"};
    // Options are registered under the const type, the one the handler asks for; under another
    // type the check would fall back to its built-in source.
    ASSERT_FALSE(service_.neighbours.Provide<const appupdate::Options>(options_));
    ASSERT_FALSE(service_.Run(Install));
  }
  void TearDown() override {
    // The default log store was opened under dir_, so it is dropped before the base class tears
    // down.
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }
  web::ResponseRecorder Send(std::string method, std::string target) {
    return service_.Send(std::move(method), std::move(target));
  }
  serviceapi::testing::LocalService service_;
  std::shared_ptr<appupdate::Options> options_;
};

TEST_F(AboutRouteTest, BuildRecord) {
  web::ResponseRecorder w = Send("GET", "/api/client/about");
  ASSERT_EQ(w.status(), 200);
  auto v = json::Parse(w.body());
  ASSERT_TRUE(v) << w.body();
  const version::Build b = version::CurrentBuild();
  EXPECT_EQ((*v)["version"], version::Version());
  EXPECT_EQ((*v)["modified"], b.modified);
  // The commit field exists only when the build carries a revision, so the record has two fields
  // without it and three with it.
  EXPECT_EQ(v->contains("commit"), !b.revision.empty());
  if (!b.revision.empty()) {
    EXPECT_EQ((*v)["commit"], b.revision);
  }
  EXPECT_EQ(v->size(), b.revision.empty() ? 2u : 3u);
}

TEST_F(AboutRouteTest, CheckAgainstTheSource) {
  tolv::testing::UpdateSource src;
  ASSERT_EQ(src.Start({}), "");
  const std::string head = std::string(40, 'e');
  const std::string repo = "tolv-test/client";
  json::Value routes = json::Value::object();
  routes["/repos/" + repo + "/commits/main"] = {{"body", {{"sha", head}}}};
  routes["/repos/" + repo + "/releases"] = {
      {"body", json::Value::parse(R"([{"tag_name":"v99.0.0","draft":false,"prerelease":false}])")}};
  src.SetRoutes(routes);

  auto check = std::make_shared<appupdate::Options>();
  check->source = appupdate::Source{src.host(), src.host(), {}, repo};
  // The fixture server's own CA is passed as a root for the check's TLS. The assignment after it
  // changes the registered object, so no second Provide is needed.
  check->tls.root_cas_pem = src.ca_pem();
  *options_ = *check;
  web::ResponseRecorder w = Send("POST", "/api/client/about");
  ASSERT_EQ(w.status(), 200);
  auto v = json::Parse(w.body());
  ASSERT_TRUE(v) << w.body();
  EXPECT_EQ((*v)["build"]["version"], version::Version());
  EXPECT_EQ((*v)["release"]["status"], "available");
  EXPECT_EQ((*v)["release"]["version"], "99.0.0");
  EXPECT_EQ((*v)["source"]["commit"], head);
  EXPECT_TRUE((*v)["checkedAt"].is_string());
  // Two requests read the branch head and the release list. A build with a full 40-character
  // revision makes one more.
  EXPECT_EQ(src.Paths().size(), version::CurrentBuild().revision.size() == 40 ? 3u : 2u);
}

TEST_F(AboutRouteTest, UnreachableSourceIsInsideTheResult) {
  // The test service's check points at a port where nothing listens, and
  // no proxy is configured.
  web::ResponseRecorder w = Send("POST", "/api/client/about");
  // The answer stays 200 although nothing could be reached; the failure shows only in the two
  // items below.
  ASSERT_EQ(w.status(), 200);
  auto v = json::Parse(w.body());
  ASSERT_TRUE(v) << w.body();
  for (const char* item : {"source", "release"}) {
    EXPECT_EQ((*v)[item]["status"], "failed");
    EXPECT_EQ((*v)[item]["error"],
              "主机网络无法连接更新源，Tolv 代理也不可用：Tolv 所选代理尚未配置");
  }
}

}  // namespace
}  // namespace tolv::service::appupdate
