#include "internal/workbench/diagnostics_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/diagnostics/export.h"
#include "internal/eventlog/store.h"
#include "internal/json/codec.h"
#include "internal/platform/test_util.h"
#include "internal/web/mux.h"
#include "internal/web/test_server.h"
#include "internal/workbench/control_files.h"
#include "internal/workbench/server.h"
#include "internal/zip/test_util.h"

namespace tolv::workbench {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using zip::testing::Names;
using zip::testing::ReadArchive;

const char* const kPlanted[] = {"hunter2-secret-value", "sk-abcdefghijklmnop1234",
                                "MIIEpAIBAAKCAQEAplanted", "10.20.30.40"};

std::string EventLine(const std::string& source, const std::string& message) {
  eventlog::Event ev{base::FormatRFC3339Nano(std::chrono::system_clock::now()), "info", source,
                     message, 7};
  return *json::Encode(ev) + "\n";
}

class BundleTest : public TempDirTest {
 protected:
  // Archives written by Python's zipfile, an independent writer, all in
  // one run of Python.
  std::vector<std::string> PyZips(const std::vector<json::Value>& archives) {
    std::vector<std::pair<std::string, std::string>> written;
    for (const json::Value& entries : archives) {
      written.emplace_back(Path("py-" + std::to_string(count_++) + ".zip"),
                           *json::Write(entries));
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

TEST_F(BundleTest, MergeRefusesWhatAnExportNeverHolds) {
  const std::string folder = Folder("d", "desktop event");
  struct Case {
    const char* name;
    json::Value entries;  // null: not a zip at all
    std::string_view want;
  };
  auto e = [](std::initializer_list<std::pair<std::string, std::string>> l) {
    json::Value v = json::Value::array();
    for (const auto& [n, d] : l) v.push_back(json::Value::array({n, d}));
    return v;
  };
  json::Value huge = json::Value::array();
  huge.push_back(json::Value::array({"logs/events.jsonl", {{"zeros", 100'663'297}}}));
  const Case cases[] = {
      {"not a zip", nullptr, kBundleIncomplete},
      {"other top-level entry", e({{"manifest.json", "{}"}, {"notes.txt", "x"}}),
       kBundleOutOfScope},
      {"logs sub-folder", e({{"logs/old/events.jsonl", ""}}), kBundleOutOfScope},
      {"not jsonl", e({{"logs/events.txt", ""}}), kBundleOutOfScope},
      {"backslash", e({{"logs\\events.jsonl", ""}}), kBundleOutOfScope},
      {"folder entry", e({{"logs/", ""}}), kBundleOutOfScope},
      {"name twice", e({{"logs/a.jsonl", ""}, {"logs/a.jsonl", ""}}), kBundleOutOfScope},
      {"cleaned name twice", e({{"logs/a.jsonl", ""}, {"logs/./a.jsonl", ""}}), kBundleOutOfScope},
      {"already merged", e({{"manifest.json", "{}"}, {"desktop/manifest.json", "{}"}}),
       kBundleOutOfScope},
      {"escape from logs", e({{"logs/../x.jsonl", ""}}), kBundleOutOfScope},
      {"declared size over the budget", huge, kBundleOutOfScope},
  };
  std::vector<json::Value> archives;
  for (const Case& c : cases) {
    archives.push_back(c.entries.is_null() ? json::Value::array() : c.entries);
  }
  const std::vector<std::string> zips = PyZips(archives);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string input = c.entries.is_null() ? "<html>page</html>" : zips[i];
    auto merged = DiagnosticBundleWithDesktop(input, folder);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), c.want);
  }
}

// Entries from outside are redacted like the host's own, and the desktop
// part follows under "desktop/".
TEST_F(BundleTest, MergeRedactsForeignEntriesAndAppendsDesktopPart) {
  const std::string folder = Folder("d", "desktop event");
  json::Value entries = json::Value::array();
  auto add = [&](const std::string& n, const std::string& d) {
    entries.push_back(json::Value::array({n, d}));
  };
  add("manifest.json", "{\"format\": 1}");
  add("README.txt", std::string(diagnostics::kBundleReadme));
  add("safety/latest-report.json",
      R"({"policy":"p","created_at":"c","checks":[{"id":"a","evidence":"at 10.20.30.40"}]})");
  add("logs/events-1-2.jsonl", EventLine("serve", "password=hunter2-secret-value") +
                                   "garbage line\n" +
                                   EventLine("serve", "key sk-abcdefghijklmnop1234"));
  add("logs/events.jsonl", EventLine("serve", "fine"));
  add("guest/services.log",
      "svc: ok\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAplanted\n"
      "-----END RSA PRIVATE KEY-----\nsvc: done\n");
  auto merged = DiagnosticBundleWithDesktop(PyZip(entries), folder);
  ASSERT_TRUE(merged) << merged.error().message();
  auto got = ReadArchive(*merged);
  EXPECT_EQ(Names(got),
            (std::vector<std::string>{"manifest.json", "README.txt", "safety/latest-report.json",
                                      "logs/events-1-2.jsonl", "logs/events.jsonl",
                                      "guest/services.log", "desktop/manifest.json",
                                      "desktop/README.txt", "desktop/logs/events.jsonl"}));
  for (const auto& [name, data] : got) {
    for (const char* secret : kPlanted) {
      EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << name;
    }
  }
  EXPECT_EQ(got[5].second, "svc: ok\n[redacted key]\nsvc: done\n");
  EXPECT_EQ(std::count(got[3].second.begin(), got[3].second.end(), '\n'), 2);
  EXPECT_NE(got[6].second.find("\"guest_collection\": \"desktop connection service\""),
            std::string::npos);
  EXPECT_NE(got[8].second.find("desktop event"), std::string::npos);

  // A merged bundle cannot be merged again.
  auto again = DiagnosticBundleWithDesktop(*merged, folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kBundleOutOfScope);
}

TEST_F(BundleTest, ForwardedReplyAndSavedFile) {
  Server s;
  s.profile = Folder("svc", "service event");
  json::Value entries = json::Value::array({json::Value::array({"manifest.json", "{}"})});
  const std::string input = PyZip(entries);

  web::ClientResponse reply;
  reply.status = 200;
  reply.header.Set("Content-Type", "application/zip");
  reply.body = web::NewStringResponseBody(input);
  ASSERT_FALSE(AddDesktopDiagnosticResponse(s, reply));
  std::string body;
  char buf[4096];
  for (auto n = reply.body->Read(buf, sizeof buf); n && *n > 0;
       n = reply.body->Read(buf, sizeof buf)) {
    body.append(buf, *n);
  }
  EXPECT_EQ(reply.content_length, static_cast<int64_t>(body.size()));
  EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(Names(ReadArchive(body)).back(), "desktop/logs/events.jsonl");

  // A reply over 96 MiB is refused before any merge.
  web::ClientResponse big;
  big.body = web::NewStringResponseBody(std::string(100'663'297, 'x'));
  base::Error err = AddDesktopDiagnosticResponse(s, big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kBundleTooLarge);

  // A saved file gains the desktop entry's events only when that folder
  // has an event store.
  const std::string config = Path("cfg");
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  const std::string saved = Path("saved.zip");
  platform::testing::WriteFile(saved, input, 0600);
  int fd = ::open(saved.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(AddDesktopDiagnosticFile(fd, config));
  EXPECT_EQ(ReadFile(saved), input);
  ASSERT_FALSE(eventlog::Store::New(config + "/desktop-entry/logs").Record("info", "d", "m"));
  ASSERT_FALSE(AddDesktopDiagnosticFile(fd, config));
  ::close(fd);
  EXPECT_EQ(Names(ReadArchive(ReadFile(saved))),
            (std::vector<std::string>{"manifest.json", "desktop/manifest.json",
                                      "desktop/README.txt", "desktop/logs/events.jsonl"}));
}

TEST_F(BundleTest, GuestCollectionTexts) {
  std::string ran;
  auto guest = [&](bool pending, bool running, base::Result<std::string> out) {
    GuestAccess g;
    g.recovery_pending = [pending] { return pending; };
    g.running = [running](const base::Context&) { return running; };
    g.run = [&ran, out](const base::Context& ctx, const std::string& line) {
      EXPECT_TRUE(ctx.deadline().has_value());
      ran = line;
      return out;
    };
    return g;
  };
  struct Case {
    const char* name;
    std::optional<GuestAccess> access;
    std::string_view text;
    std::optional<std::string> lines;
  };
  std::string longLines;
  for (int i = 0; i < 2000; ++i) longLines += "line " + std::to_string(i) + " of the journal\n";
  const Case cases[] = {
      {"no environment", std::nullopt, diagnostics::kGuestUnavailable, std::nullopt},
      {"recovery pending", guest(true, true, "x"), diagnostics::kGuestRecoveryPending,
       std::nullopt},
      {"not running", guest(false, false, "x"), diagnostics::kGuestUnavailable, std::nullopt},
      {"run failed", guest(false, true, base::Fail(base::Error::New("ssh: exit 255"))),
       diagnostics::kGuestFailed, std::nullopt},
      {"collected", guest(false, true, "a\nb\n"), diagnostics::kGuestCollected, "a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestCollection got =
        CollectGuestLines(base::Context::Background(), c.access ? &*c.access : nullptr);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.lines, c.lines);
  }
  EXPECT_EQ(ran, diagnostics::GuestJournalProgram());
  // More than the guest program may send is cut at a line boundary.
  GuestAccess many = guest(false, true, longLines);
  GuestCollection got = CollectGuestLines(base::Context::Background(), &many);
  ASSERT_TRUE(got.lines);
  EXPECT_LE(got.lines->size(), diagnostics::kGuestLinesMaxBytes);
  EXPECT_TRUE(longLines.ends_with(*got.lines));
  EXPECT_TRUE(got.lines->starts_with("line "));
}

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

TEST_F(ExportTest, RefusalsSaveNothing) {
  const std::string zipBody =
      PyZip(json::Value::array({json::Value::array({"manifest.json", "{}"})}));
  ASSERT_EQ(::mkdir(Path("out/folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string target;
    ConnectDiagnosticsService connect;
    std::string connection;
    std::string_view want;
  };
  const Case cases[] = {
      {"relative path", "out/x.zip", NoService, "", kTargetNotAbsolute},
      {"folder target", Path("out/folder"), NoService, "", kTargetNotRegular},
      {"remote without service", Path("out/x.zip"), NoService, "c1", kRemoteUnavailable},
      {"404", Path("out/x.zip"), Service(404, "text/plain", "404 page not found"), "",
       kExportNotFinished},
      {"web page", Path("out/x.zip"), Service(200, "text/html; charset=utf-8", "<html>"), "",
       kExportUnsupported},
      {"zip with parameters", Path("out/x.zip"), Service(200, "application/zip; x=1", zipBody), "",
       kExportUnsupported},
      {"not a zip", Path("out/x.zip"), Service(200, "application/zip", "PK broken"), "",
       kBundleIncomplete},
      {"too large", Path("out/x.zip"),
       Service(200, "application/zip", std::string(100'663'297, 'x')), "", kBundleTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Save(c.target, c.connect, c.connection);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(Exists(Path("out/x.zip")));
    EXPECT_FALSE(Exists(Path("x.zip")));
    EXPECT_TRUE(Leftovers().empty());
  }
  EXPECT_TRUE(ListDir(Path("out/folder")).empty());
}

TEST_F(ExportTest, ServiceBundleIsSavedPrivatelyAndReplacesTarget) {
  const std::string zipBody =
      PyZip(json::Value::array({json::Value::array({"manifest.json", "{}"})}));
  const std::string target = Path("out/x.zip");
  platform::testing::WriteFile(target, "older", 0644);
  ASSERT_FALSE(Save(target, Service(200, "application/zip", zipBody), "c7"));
  EXPECT_EQ(fetched_connection_, "c7");
  EXPECT_EQ(ReadFile(target), zipBody);
  EXPECT_EQ(platform::testing::ModeOf(target) & 0777, 0600u);
  EXPECT_TRUE(Leftovers().empty());

  // With the link flag an existing target is never replaced.
  base::Error err = Save(target, Service(200, "application/zip", "x"), "", /*link=*/true);
  EXPECT_TRUE(err);
  err = Save(target, NoService, "", /*link=*/true);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(target), zipBody);
  EXPECT_TRUE(Leftovers().empty());
  ASSERT_FALSE(Save(Path("out/new.zip"), NoService, "local", /*link=*/true));
  EXPECT_EQ(Names(ReadArchive(ReadFile(Path("out/new.zip")))).front(), "manifest.json");
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace tolv::workbench

namespace tolv::workbench {
namespace {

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
    auto lock = OpenControllerLock(Path("cfg"), O_RDWR | O_CREAT);
    ASSERT_TRUE(lock);
    ASSERT_FALSE(LockController(lock->get()));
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
}  // namespace tolv::workbench
