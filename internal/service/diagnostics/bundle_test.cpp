#include "internal/service/diagnostics/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/service/diagnostics/bundle_test_util.h"
#include "internal/service/diagnostics/export.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/zip/test_util.h"

namespace tolv::service::diagnostics {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using testing::BundleTest;
using testing::ExportTest;
using zip::testing::Names;
using zip::testing::ReadArchive;

const char* const kPlanted[] = {"hunter2-secret-value", "sk-abcdefghijklmnop1234",
                                "MIIEpAIBAAKCAQEAplanted", "10.20.30.40"};

std::string EventLine(const std::string& source, const std::string& message) {
  eventlog::Event ev{base::FormatRFC3339Nano(std::chrono::system_clock::now()), "info", source,
                     message, 7};
  return *json::Encode(ev) + "\n";
}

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
  const std::string profile = Folder("svc", "service event");
  json::Value entries = json::Value::array({json::Value::array({"manifest.json", "{}"})});
  const std::string input = PyZip(entries);

  web::ClientResponse reply;
  reply.status = 200;
  reply.header.Set("Content-Type", "application/zip");
  reply.body = web::NewStringResponseBody(input);
  ASSERT_FALSE(AddDesktopDiagnosticResponse(profile, reply));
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
  base::Error err = AddDesktopDiagnosticResponse(profile, big);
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
}  // namespace tolv::service::diagnostics
