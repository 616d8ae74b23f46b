// The fixtures of the diagnostic bundle tests: a temporary folder with
// archives written by Python's zipfile, and the diagnostics command's save
// with a fake or a real service.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/diagnostics/bundle.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/zip/test_util.h"

namespace tolv::service::diagnostics::testing {

using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;

class BundleTest : public TempDirTest {
 protected:
  // Archives written by Python's zipfile, an independent writer, all in
  // one run of Python.
  std::vector<std::string> PyZips(const std::vector<json::Value>& archives) {
    std::vector<std::pair<std::string, std::string>> written;
    for (const json::Value& entries : archives) {
      written.emplace_back(Path("py-" + std::to_string(count_++) + ".zip"), *json::Write(entries));
    }
    EXPECT_TRUE(zip::testing::WriteWithPython(written));
    std::vector<std::string> out;
    for (const auto& [path, entries] : written) out.push_back(ReadFile(path));
    return out;
  }
  std::string PyZip(const json::Value& entries) { return PyZips({entries}).front(); }

  // A configuration folder whose store holds one event.
  std::string Folder(const std::string& name, const std::string& message) {
    const std::string dir = Path(name);
    EXPECT_FALSE(eventlog::Store::New(dir + "/logs").Record("info", "desktop", message));
    return dir;
  }

  int count_ = 0;
};

// The command's save with a fake service: every refusal leaves no file
// behind, and a good reply replaces the target.
class ExportTest : public BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    config_ = Path("cfg/config.json");
    ASSERT_EQ(::mkdir(Path("cfg").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("out").c_str(), 0700), 0);
  }

  // A service that answers the export with status, type and body. The
  // body is shared by every copy of the service (one is over 96 MiB).
  ConnectDiagnosticsService Service(int status, std::string type, std::string body) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    return [=, this](const std::string&, bool) -> base::Result<DiagnosticsService> {
      DiagnosticsService svc;
      svc.fetch = [=, this](const std::string& connection,
                            bool) -> base::Result<web::ClientResponse> {
        fetched_connection_ = connection;
        web::ClientResponse r;
        r.status = status;
        r.header.Set("Content-Type", type);
        r.body = web::NewStringResponseBody(*shared);
        return r;
      };
      return svc;
    };
  }
  static base::Result<DiagnosticsService> NoService(const std::string&, bool) {
    return base::Fail(base::Error::New("control service is unavailable"));
  }

  base::Error Save(const std::string& target, ConnectDiagnosticsService connect,
                   const std::string& connection = "", bool link = false) {
    ExportDiagnosticsOptions o;
    o.config_path = config_;
    o.connection_id = connection;
    o.target = target;
    o.link = link;
    o.connect = std::move(connect);
    return ExportDiagnostics(o);
  }

  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const std::string& n : ListDir(Path("out"))) {
      if (n.starts_with(".tolv-diagnostics-")) out.push_back(n);
    }
    return out;
  }

  std::string config_;
  std::string fetched_connection_;
};

}  // namespace tolv::service::diagnostics::testing
