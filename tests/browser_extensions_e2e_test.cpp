// The extensions of this computer's browsers through a client-only
// `tolv-client serve`: the listing of a profile tree under the service's
// XDG_CONFIG_HOME and the archive of one extension, answered by the service
// itself with no remote host selected.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/zip/zip.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

constexpr char kExtension[] = "abcdefghijklmnopabcdefghijklmnop";

void WriteTreeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(BrowserExtensionsE2E, AClientOnlyServiceListsAndPacksThisComputersExtensions) {
  e2e::ServeHarness h(TOLV_CLIENT_PATH);
  ASSERT_EQ(h.Prepare(), "");
  const std::string xdg = h.root() + "/xdg";
  const std::string version = xdg + "/google-chrome/Default/Extensions/" + kExtension + "/2.1_0";
  WriteTreeFile(xdg + "/google-chrome/Local State",
                R"({"profile":{"info_cache":{"Default":{"name":"Personal"}}}})");
  WriteTreeFile(xdg + "/google-chrome/Default/Preferences",
                nlohmann::json{{"extensions", {{"settings", {{kExtension, {{"state", 1}}}}}}}}.dump());
  const std::string manifest = R"({"name":"Reader","version":"2.1","manifest_version":3})";
  WriteTreeFile(version + "/manifest.json", manifest);
  WriteTreeFile(version + "/popup/index.html", "<p>reader</p>");
  h.SetEnv("XDG_CONFIG_HOME", xdg);
  ASSERT_EQ(h.Start(), "");
  e2e::PageSession page(h);
  ASSERT_TRUE(page.Open());

  auto list = page.Get("/api/client/browser-extensions");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  nlohmann::json profiles = nlohmann::json::parse(list->body, nullptr, false)["profiles"];
  ASSERT_EQ(profiles.size(), 1u) << list->body;
  EXPECT_EQ(profiles[0]["browser"], "Google Chrome");
  EXPECT_EQ(profiles[0]["name"], "Personal");
  ASSERT_EQ(profiles[0]["extensions"].size(), 1u);
  EXPECT_EQ(profiles[0]["extensions"][0]["name"], "Reader");
  EXPECT_EQ(profiles[0]["extensions"][0]["enabled"], true);

  auto zip = page.Post("/api/client/browser-extensions",
                       {{"profile", profiles[0]["id"]}, {"id", kExtension}, {"version", "2.1"}});
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200) << zip->body;
  EXPECT_EQ(zip->header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(zip->header.Get("Content-Length"), std::to_string(zip->body.size()));
  auto reader = zip::Reader::FromMemory(zip->body);
  ASSERT_TRUE(reader);
  std::map<std::string, std::string> entries;
  zip::Entry e;
  while (auto more = (*reader)->Next(e)) {
    if (!*more) break;
    auto data = (*reader)->ReadAll(1 << 20);
    ASSERT_TRUE(data);
    entries[e.name] = *data;
  }
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"manifest.json", manifest},
                                                          {"popup/index.html", "<p>reader</p>"}}));

  auto stale = page.Post("/api/client/browser-extensions",
                         {{"profile", profiles[0]["id"]}, {"id", kExtension}, {"version", "2.0"}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 400);
  EXPECT_EQ(stale->body, "本机扩展已更新，请刷新清单\n");
  h.Stop();
}

}  // namespace
}  // namespace tolv
