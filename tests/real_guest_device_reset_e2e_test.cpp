// The guest's device on the shared real guest that the real `tolv serve`
// booted: the device check reads the running guest, and a host-name change
// made while it is stopped is the guest's own host name after the next
// start. The guest gets its old name back at the end. Waits are for events
// with generous bounds, never a measure of speed.
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"

namespace tolv {
namespace {

using nlohmann::json;

json Parsed(const web::testing::Reply& r) { return json::parse(r.body, nullptr, false); }

std::string FirstLine(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

class RealGuestDeviceReset : public realguest::SharedGuestTest {};

TEST_F(RealGuestDeviceReset, TheCheckReadsTheGuestAndANewHostNameIsTheGuestsAfterAStart) {
  web::testing::Reply r = g_->Get("/api/environment/device-reset");
  ASSERT_EQ(r.status, 200) << r.body;
  json view = Parsed(r);
  ASSERT_TRUE(view["identity"].is_object()) << r.body;
  const std::string old = view["identity"].value("hostname", "");
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(FirstLine(g_->InGuest("hostname").out), old);

  r = g_->Post("/api/environment/device-check", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json check = Parsed(r);
  ASSERT_EQ(check["items"].size(), 4u) << r.body;
  // The real guest runs under systemd, so its services were looked at, and
  // its host name is the stored one.
  EXPECT_NE(check["items"][2].value("detail", ""), "客机未由 systemd 管理，未检查服务") << r.body;
  EXPECT_EQ(check["items"][3]["status"], "ok") << r.body;

  r = g_->Post("/api/environment/device-reset/hostname", {{"hostname", "RGTEST-PC1"}});
  EXPECT_EQ(r.status, 409) << r.body;

  ASSERT_EQ(g_->Stop(), "");
  r = g_->Post("/api/environment/device-reset/hostname", {{"hostname", "RGTEST-PC1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  view = Parsed(r);
  EXPECT_EQ(view["identity"]["hostname"], "RGTEST-PC1") << r.body;
  if (view["machine"].value("has_identity", false)) EXPECT_EQ(view["machine"]["hostname"], "RGTEST-PC1");
  g_->EnsureReady();
  EXPECT_EQ(FirstLine(g_->InGuest("hostname").out), "RGTEST-PC1");

  // The old name back.
  ASSERT_EQ(g_->Stop(), "");
  r = g_->Post("/api/environment/device-reset/hostname", {{"hostname", old}});
  EXPECT_EQ(r.status, 200) << r.body;
  g_->EnsureReady();
  EXPECT_EQ(FirstLine(g_->InGuest("hostname").out), old);
}

}  // namespace
}  // namespace tolv
