/*
 * Checks the transport with no service running: when two config paths count as the same file,
 * which requests CheckRequest refuses, and which error record comes back when nothing answers.
 * Paths lie in the fixture's temporary directory, where the tests make their own folders and
 * symlinks. Spec builds the requests, and CodeOf reduces an error to its code so that expectations
 * compare plain strings.
 */
#include "internal/agents/agentcli/transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agents/agentops/errors.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::agents::agentcli {
namespace {

class TransportTest : public platform::testing::TempDirTest {};

TEST_F(TransportTest, SameControllerConfig) {
  std::filesystem::create_directories(Path("a/b"));
  // Only directories and this link are created, never a config.json, so the matches below must
  // hold for a file that does not exist yet.
  ASSERT_EQ(::symlink(Path("a").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(SameControllerConfig("", Path("a/config.json")));
  EXPECT_FALSE(SameControllerConfig(Path("a/config.json"), ""));
  EXPECT_TRUE(SameControllerConfig(Path("a/config.json"), Path("a/./b/../config.json")));
  EXPECT_TRUE(SameControllerConfig(Path("a//config.json"), Path("a/config.json")));
  EXPECT_TRUE(SameControllerConfig(Path("link/config.json"), Path("a/config.json")));
  // Names that differ only in case stay different, even on a file system that would treat them as
  // one.
  EXPECT_FALSE(SameControllerConfig(Path("a/config.json"), Path("a/Config.json")));
  EXPECT_FALSE(SameControllerConfig(Path("a/config.json"), Path("a/b/config.json")));
  // Two paths whose folders are both missing must not match merely because neither can be
  // resolved.
  EXPECT_FALSE(SameControllerConfig(Path("missing/config.json"), Path("gone/config.json")));
}

RequestSpec Spec(std::string method, std::string path, std::string scope = "local",
                 std::string connection = "") {
  RequestSpec s;
  s.method = std::move(method);
  s.path = std::move(path);
  s.scope = std::move(scope);
  s.connection = std::move(connection);
  return s;
}

// No error gives an empty string, so a request that passes by mistake shows up as "" against the
// expected code.
std::string CodeOf(const base::Error& err) { return err ? agentops::RecordOf(err).code : ""; }

TEST_F(TransportTest, RequestChecks) {
  // An error converts to true, so EXPECT_FALSE here means the request was accepted.
  EXPECT_FALSE(CheckRequest(Spec("GET", "/api/status?x=1")));
  EXPECT_FALSE(CheckRequest(Spec("HEAD", "/api/status")));
  EXPECT_FALSE(CheckRequest(Spec("GET", "/api/a/..")));  // only "/../" is traversal here
  EXPECT_EQ(CodeOf(CheckRequest(Spec("GET", "/api/x\ny"))), "invalid_input");
  EXPECT_EQ(CodeOf(CheckRequest(Spec("TRACE", "/api/status"))), "invalid_input");
  EXPECT_EQ(CodeOf(CheckRequest(Spec("POST", "/api/account/device-unlock"))),
            "native_transport_required");
  EXPECT_EQ(CodeOf(CheckRequest(Spec("POST", "/api/agent/native/window"))),
            "native_transport_required");
  // The native queue's other paths are control paths, not reserved.
  EXPECT_FALSE(CheckRequest(Spec("GET", "/api/agent/native/abc", "desktop")));
  // Control paths need no connection; workload paths do in client scope.
  EXPECT_FALSE(CheckRequest(Spec("GET", "/api/agent/routes", "client")));
  EXPECT_FALSE(CheckRequest(Spec("GET", "/api/client/context", "desktop")));
  EXPECT_EQ(CodeOf(CheckRequest(Spec("GET", "/api/status", "client"))), "invalid_input");
  EXPECT_FALSE(CheckRequest(Spec("GET", "/api/status", "client", "remote-1")));
  // The extra x makes this a different path from the control path /api/agent/routes: a bare prefix
  // match would let it through in desktop scope.
  EXPECT_EQ(CodeOf(CheckRequest(Spec("GET", "/api/agent/routesx", "desktop"))), "invalid_input");
  RequestSpec out = Spec("GET", "/api/status");
  out.output = "rel.bin";
  EXPECT_EQ(CheckRequest(out).message(), "output must be an absolute new file path");
  // The link's target does not exist, so a check that follows links would see a free path. The
  // link itself must count as an existing file.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  out.output = Path("dangling");
  EXPECT_EQ(CheckRequest(out).message(), "Existing output files are preserved");
  out.output = Path("fresh.bin");
  EXPECT_FALSE(CheckRequest(out));
}

TEST_F(TransportTest, NoServiceMeansUnavailable) {
  const std::string config = Path("config.json");
  base::Context ctx;
  Response r;
  base::Error err = Request(ctx, config, Spec("GET", "/api/status"), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(agentops::RecordOf(err).code, "service_unavailable");
  EXPECT_EQ(agentops::RecordOf(err).next_action, "service.start");
  // No answer arrived, so the status keeps the value 0 and cannot be mistaken for an HTTP result.
  EXPECT_EQ(r.http_status, 0);
  base::Error desk = Request(ctx, config, Spec("GET", "/api/client/context", "desktop"), r);
  EXPECT_EQ(agentops::RecordOf(desk).message,
            "Open the Tolv desktop before managing client configuration.");
  EXPECT_EQ(agentops::RecordOf(desk).next_action, "open_desktop");
  // ConnectTarget returns a value or an error, so false means failure here, the reverse of the
  // plain Error above.
  auto sel = ConnectTarget(ctx, config, "selected", "");
  ASSERT_FALSE(sel);
  EXPECT_EQ(agentops::RecordOf(sel.error()).next_action, "client.context");
  auto bad = ConnectTarget(ctx, config, "other", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(agentops::RecordOf(bad.error()).message, "scope must be local, desktop, selected or client.");
}

}  // namespace
}  // namespace tolv::agents::agentcli
