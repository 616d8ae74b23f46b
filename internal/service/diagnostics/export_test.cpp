#include "internal/service/diagnostics/export.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/eventlog/test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/zip/test_util.h"
#include "internal/foundation/zip/zip.h"

namespace tolv::service::diagnostics {
namespace {

using eventlog::testing::Noon;
using eventlog::testing::SetMtime;
using eventlog::testing::StoreTest;
using eventlog::testing::WriteFile;
using zip::testing::Names;
using zip::testing::ReadArchive;

// Secrets as a careless program would have logged them before redaction
// existed: they are written into the files raw, past the store.
const char* const kPlanted[] = {"hunter2-secret-value", "sk-abcdefghijklmnop1234",
                                "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU"};

std::string RawLine(const std::string& time, const std::string& source,
                    const std::string& message) {
  eventlog::Event ev{time, "info", source, message, 42};
  return *json::Encode(ev) + "\n";
}

// An event time some hours from today's noon.
std::string T(int hours) { return base::FormatRFC3339Nano(Noon() + std::chrono::hours(hours)); }

class ExportTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(::mkdir(logs_.c_str(), 0700), 0);
    SetNow(Noon());
  }

  // Builds a bundle in memory inside the store lock.
  base::Result<std::string> Build(const ExportInput& in) {
    std::string bytes;
    auto w = zip::Writer::ToMemory(&bytes);
    if (!w) return base::Fail(w.error());
    eventlog::Store store = MakeStore();
    base::Error err = store.WithLock([&] { return Export(store, **w, in); });
    if (err) return base::Fail(err);
    return bytes;
  }

  void WriteSafety(const std::string& bytes, mode_t mode = 0600) {
    WriteFile(root_ + "/last-safety-report.json", bytes, mode);
  }
};

TEST_F(ExportTest, BundleHoldsRedactedEventsOldestFirstAfterManifestAndReadme) {
  // The zone must not leak into the manifest's time.
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();

  const std::string older = "events-100-7.jsonl";
  WriteFile(LogPath(older), RawLine(T(-3), "serve", "login password=hunter2-secret-value ok") +
                                "not json at all\n" +
                                RawLine(T(-3), "serve", "key sk-abcdefghijklmnop1234 used"));
  WriteFile(LogPath("events.jsonl"),
            RawLine(T(-2), "proxy",
                    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                    "-----END OPENSSH PRIVATE KEY-----") +
                RawLine(T(-2), "proxy", "plain line"));
  SetMtime(LogPath(older), Noon() - std::chrono::hours(2));
  SetMtime(LogPath("events.jsonl"), Noon() - std::chrono::hours(1));

  ExportInput in;
  in.app_version = "0.2.5";
  in.guest_collection = std::string(kGuestHostOnly);
  auto bytes = Build(in);
  if (savedTz.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", savedTz.c_str(), 1);
  }
  ::tzset();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto entries = ReadArchive(*bytes);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"manifest.json", "README.txt",
                                                      "logs/" + older, "logs/events.jsonl"}));
  EXPECT_EQ(entries[1].second, kBundleReadme);
  EXPECT_EQ(entries[1].second.size(), 217u);

  std::time_t noon = std::chrono::system_clock::to_time_t(Noon());
  struct tm tm {};
  ::gmtime_r(&noon, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  const std::string manifest =
      "{\n"
      "  \"app_version\": \"0.2.5\",\n"
      "  \"arch\": \"amd64\",\n"
      "  \"created_at\": \"" +
      std::string(day) +
      "T12:00:00Z\",\n"
      "  \"format\": 1,\n"
      "  \"guest_collection\": \"controller unavailable or invalid; host "
      "logs only\",\n"
      "  \"guest_max_bytes\": 10485760,\n"
      "  \"host_max_bytes\": 41943040,\n"
      "  \"os\": \"linux\",\n"
      "  \"retention_days\": 14,\n"
      "  \"safety_collection\": \"no saved report\",\n"
      "  \"toolchain\": \"" +
      Toolchain() +
      "\"\n"
      "}";
  EXPECT_EQ(entries[0].second, manifest);
  EXPECT_TRUE(Toolchain().starts_with("g++ ") || Toolchain().starts_with("clang "));

  // Every line is an event again; the undecodable one is gone.
  std::vector<eventlog::Event> events;
  for (size_t i = 2; i < entries.size(); ++i) {
    std::istringstream lines(entries[i].second);
    for (std::string line; std::getline(lines, line);) {
      eventlog::Event ev;
      ASSERT_FALSE(json::DecodeLenient(line, ev)) << line;
      events.push_back(ev);
    }
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].time, T(-3));
  EXPECT_EQ(events[0].pid, 42);
  EXPECT_EQ(events[3].message, "plain line");
  for (const auto& [name, data] : entries) {
    for (const char* secret : kPlanted) {
      EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << name;
    }
  }
  EXPECT_NE(entries[2].second.find("password=[redacted]"), std::string::npos);
}

TEST_F(ExportTest, SafetyReportCases) {
  const std::string valid = R"({"policy":"strict","created_at":"2026-01-01T00:00:00Z",
    "extra":"dropped","checks":[{"id":"dns","title":"DNS","state":"fail","critical":true,
    "evidence":"resolver 10.1.2.3 token=abc123secret","remedy":"","checked_at":"t",
    "more":1}]})";
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    mode_t mode;
    std::string_view text;
  };
  const Case cases[] = {
      {"none", "", 0600, kSafetyNone},
      {"group readable", valid, 0640, kSafetyUnavailable},
      {"world readable", valid, 0604, kSafetyUnavailable},
      {"oversized", std::string(200'000, ' ') + valid, 0600, kSafetyInvalid},
      {"not json", "{nope", 0600, kSafetyInvalid},
      {"no checks", R"({"created_at":"x","checks":[]})", 0600, kSafetyInvalid},
      {"no created_at", R"({"checks":[{"id":"a"}]})", 0600, kSafetyInvalid},
      {"included", valid, 0600, kSafetyIncluded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((root_ + "/last-safety-report.json").c_str());
    if (!c.bytes.empty()) WriteSafety(c.bytes, c.mode);
    SafetySnapshot snap = SafetySnapshotOf(MakeStore());
    EXPECT_EQ(snap.text, c.text);
    EXPECT_EQ(snap.report.has_value(), c.text == kSafetyIncluded);
    auto bytes = Build(ExportInput{"1", std::nullopt, "x"});
    ASSERT_TRUE(bytes);
    auto entries = ReadArchive(*bytes);
    bool has = entries.size() > 2 && entries[2].first == "safety/latest-report.json";
    EXPECT_EQ(has, c.text == kSafetyIncluded);
    EXPECT_NE(entries[0].second.find("\"safety_collection\": \"" + std::string(c.text) + "\""),
              std::string::npos);
    if (has) {
      EXPECT_EQ(entries[2].second,
                "{\n"
                "  \"policy\": \"strict\",\n"
                "  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
                "  \"checks\": [\n"
                "    {\n"
                "      \"id\": \"dns\",\n"
                "      \"title\": \"DNS\",\n"
                "      \"state\": \"fail\",\n"
                "      \"critical\": true,\n"
                "      \"evidence\": \"resolver [ip] token=[redacted]\",\n"
                "      \"checked_at\": \"t\"\n"
                "    }\n"
                "  ]\n"
                "}");
    }
  }
}

// Guest lines are redacted as one text, so a key block spread over lines
// leaves nothing; without guest lines there is no entry.
TEST_F(ExportTest, GuestLinesAndFailures) {
  ExportInput in{"1",
                 "Jan 01 svc[1]: start\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\n"
                 "-----END RSA PRIVATE KEY-----\nJan 01 svc[1]: contact admin@example.org\n",
                 std::string(kGuestCollected)};
  auto bytes = Build(in);
  ASSERT_TRUE(bytes);
  auto entries = ReadArchive(*bytes);
  ASSERT_EQ(entries.back().first, "guest/services.log");
  EXPECT_EQ(entries.back().second,
            "Jan 01 svc[1]: start\n[redacted key]\nJan 01 svc[1]: contact [email]\n");

  // A line longer than any reader takes fails the whole bundle.
  WriteFile(LogPath("events.jsonl"), std::string(eventlog::kMaxReadLineBytes + 1, 'x') + "\n");
  EXPECT_FALSE(Build(in));
  // So does an event file that is not private.
  WriteFile(LogPath("events.jsonl"), RawLine("t", "s", "m"), 0644);
  EXPECT_FALSE(Build(in));
}

// An event file is read for at most the rotation size plus the longest line:
// what lies beyond is not in the bundle.
TEST_F(ExportTest, EventFileIsReadUpToItsLimit) {
  const int64_t limit = eventlog::kFileBytes + static_cast<int64_t>(eventlog::kMaxReadLineBytes);
  std::string data;
  int n = 0;
  while (static_cast<int64_t>(data.size()) < limit + 100'000) {
    data += RawLine(T(-1), "serve", "event " + std::to_string(n++) + std::string(150, '.'));
  }
  WriteFile(LogPath("events.jsonl"), data);
  auto bytes = Build(ExportInput{"1", std::nullopt, "x"});
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto entries = ReadArchive(*bytes);
  ASSERT_EQ(entries.back().first, "logs/events.jsonl");
  // Lines wholly inside the limit are kept; the line cut by it is not an
  // event any more and is left out.
  const std::string inside = data.substr(0, static_cast<size_t>(limit));
  const auto wholeLines = std::count(inside.begin(), inside.end(), '\n');
  EXPECT_EQ(std::count(entries.back().second.begin(), entries.back().second.end(), '\n'),
            wholeLines);
  EXPECT_EQ(entries.back().second.find("event " + std::to_string(n - 1) + "."), std::string::npos);
}

}  // namespace
}  // namespace tolv::service::diagnostics
