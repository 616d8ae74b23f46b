#include "internal/service/diagnostics/local_service.h"

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/diagnostics/bundle.h"
#include "internal/service/diagnostics/bundle_test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_server.h"
#include "internal/hosts/controller/control_files.h"

namespace tolv::service::diagnostics {
namespace {

using diagnostics::ExportDiagnostics;
using diagnostics::ExportDiagnosticsOptions;
using diagnostics::kExportUnsupported;
using diagnostics::testing::ExportTest;
using platform::testing::Exists;
using platform::testing::ReadFile;

// A running service as the command finds it: control.json naming a loopback
// server, control.lock held, and the launch, session, client context and
// export routes.
class ServiceExportTest : public ExportTest {
 protected:
  struct Seen {
    std::string method, path, host, origin, cookie, connection, body;
  };

  void StartService(std::function<void(web::ResponseWriter&)> exportReply) {
    export_reply_ = std::move(exportReply);
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) { Handle(w, r); });
    const std::string port = std::to_string(server_->port());
    const std::string record = "{\"port\":" + port + ",\"origin\":\"http://localhost:" + port +
                               "\",\"token\":\"" + std::string(64, 't') +
                               "\",\"pid\":1,\"controller\":{}}";
    ASSERT_FALSE(platform::WritePrivateFile(Path("cfg/control.json"), record));
    auto lock = hosts::controller::OpenControllerLock(Path("cfg"), O_RDWR | O_CREAT);
    ASSERT_TRUE(lock);
    ASSERT_FALSE(hosts::controller::LockController(lock->get()));
    lock_ = std::move(*lock);
  }

  void Handle(web::ResponseWriter& w, web::Request& r) {
    Seen s{r.method,
           r.target,
           r.host,
           r.header.Get("Origin"),
           r.header.Get("Cookie"),
           r.header.Get("X-Tolv-Connection"),
           ""};
    if (r.body != nullptr) {
      char buf[4096];
      for (auto n = r.body->Read(buf, sizeof buf); n && *n > 0; n = r.body->Read(buf, sizeof buf)) {
        s.body.append(buf, *n);
      }
    }
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
    }
    const std::string port = std::to_string(server_->port());
    if (s.path == "/api/launch") {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write("{\"url\":\"http://localhost:" + port + "/?launch=abcd1234#ticket-1\"}");
    } else if (s.path == "/api/session") {
      if (s.body != "{\"token\":\"ticket-1\"}") {
        web::Error(w, "bad ticket", 401);
        return;
      }
      w.header().Add("Set-Cookie", "tolv_session_" + port + "=sess; Path=/; HttpOnly");
      (void)w.Write("{\"ok\":true}");
    } else if (s.path == "/api/client/context" && !context_reply_.empty()) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(context_reply_);
    } else if (s.path == "/api/diagnostics/export") {
      export_reply_(w);
    } else {
      web::Error(w, "404 page not found", 404);
    }
  }

  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(web::ResponseWriter&)> export_reply_;
  // The client context the service shows; without one it has no client
  // routes (404).
  std::string context_reply_;
  std::unique_ptr<web::testing::TestServer> server_;
  platform::UniqueFd lock_;
};

TEST_F(ServiceExportTest, CommandOpensASessionAndSavesTheServiceBundle) {
  const std::string zipBody =
      PyZip(json::Value::array({json::Value::array({"manifest.json", "{}"})}));
  StartService([&](web::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/zip");
    (void)w.Write(zipBody);
  });
  context_reply_ = R"({"mode":"remote","connection_id":"r1","connection":{"state":"connected"}})";
  ExportDiagnosticsOptions o;
  o.config_path = config_;
  o.connect = ConnectLocalDiagnosticsService;
  o.connection_id = "r1";
  o.target = Path("out/x.zip");
  ASSERT_FALSE(ExportDiagnostics(o));
  EXPECT_EQ(ReadFile(o.target), zipBody);

  auto seen = Requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(seen[0].path, "/api/launch");
  EXPECT_EQ(seen[0].body, "{\"token\":\"" + std::string(64, 't') + "\"}");
  EXPECT_EQ(seen[1].path, "/api/session");
  // The connection is checked before the export is asked for.
  EXPECT_EQ(seen[2].path, "/api/client/context");
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].path, "/api/diagnostics/export");
  EXPECT_EQ(seen[3].cookie, "tolv_session_" + port + "=sess");
  EXPECT_EQ(seen[3].connection, "r1");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.host, "localhost:" + port);
    EXPECT_EQ(s.origin, "http://localhost:" + port);
  }
  // The controller token travels only in the launch body.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body.find(std::string(64, 't')), std::string::npos);
  }
}

TEST_F(ServiceExportTest, ServiceRefusalsAndRedirects) {
  std::atomic<int> mode{0};
  StartService([&](web::ResponseWriter& w) {
    if (mode == 0) {
      w.header().Set("Location", "http://127.0.0.1:1/elsewhere");
      w.WriteHeader(302);
    } else {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<!doctype html>");
    }
  });
  ExportDiagnosticsOptions o;
  o.config_path = config_;
  o.connect = ConnectLocalDiagnosticsService;
  o.target = Path("out/x.zip");
  base::Error err = ExportDiagnostics(o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("redirect refused"), std::string::npos) << err.message();
  EXPECT_EQ(Requests().size(), 4u) << "the redirect is never followed";
  mode = 1;
  err = ExportDiagnostics(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kExportUnsupported);
  EXPECT_FALSE(Exists(o.target));
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace tolv::service::diagnostics
