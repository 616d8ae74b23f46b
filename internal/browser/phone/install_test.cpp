// The phone link as the service installs it: the area and the phone link it
// provides, its routes, the surface patterns and the launch tickets of the
// sessions it opens.
#include "internal/browser/phone/install.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/browser/phone/area.h"
#include "internal/browser/phone/phone.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::browser::phone {
namespace {

// Spells out the four patterns in order, because the vector comparison fails on a changed order as
// well as on a changed text.
TEST(PhoneInstall, SurfacePatterns) {
  EXPECT_EQ(MobileSurfacePatterns("desktop"),
            (std::vector<std::string>{
                "POST /api/mobile/desktop/open", "GET /api/mobile/desktop/{id}/frame",
                "POST /api/mobile/desktop/{id}/action", "POST /api/mobile/desktop/{id}/close"}));
}

// Installs into a local service with a temporary profile and checks both registry entries and the
// full route list.
TEST(PhoneInstall, ProvidesTheAreaAsThePhoneLinkAndListsItsRoutes) {
  platform::testing::TempDir dir("tolv-phone-install");
  serviceapi::testing::LocalService s;
  s.facts.profile = dir.path();
  // Run hands back an error that is false on success, so ASSERT_FALSE means the installation
  // worked.
  ASSERT_FALSE(s.Run(Install));
  std::shared_ptr<Area> area = s.neighbours.Find<Area>();
  ASSERT_TRUE(area);
  // Area and Phone must lead to one object. The cast to Phone makes both sides pointers of the
  // same type, so the addresses can be compared.
  EXPECT_EQ(s.neighbours.Find<Phone>().get(), static_cast<Phone*>(area.get()));
  // Lists the routes in registration order: pairing, device, history and upload, then four
  // patterns for each surface kind with the browser first, then the two favorites paths. A new,
  // removed or moved route has to be changed here too.
  EXPECT_EQ(s.patterns, (std::vector<std::string>{
                            "GET /api/mobile-pair",
                            "POST /api/mobile-pair",
                            "DELETE /api/mobile-pair",
                            "POST /api/mobile/device",
                            "GET /api/mobile/browser/history",
                            "POST /api/mobile/browser/history",
                            "POST /api/mobile/desktop/{id}/upload",
                            "POST /api/mobile/browser/open",
                            "GET /api/mobile/browser/{id}/frame",
                            "POST /api/mobile/browser/{id}/action",
                            "POST /api/mobile/browser/{id}/close",
                            "POST /api/mobile/desktop/open",
                            "GET /api/mobile/desktop/{id}/frame",
                            "POST /api/mobile/desktop/{id}/action",
                            "POST /api/mobile/desktop/{id}/close",
                            "GET /api/favorites",
                            "POST /api/favorites",
                            "GET /api/mobile/browser/favorites",
                            "POST /api/mobile/browser/favorites",
                        }));
}

// The neighbours' own phone link stays the one the full start restores.
class OwnPhone final : public AbsentPhone {};

// A Phone provided before Install must stay registered, while the Area is still created beside it
// for the routes.
TEST(PhoneInstall, KeepsThePhoneLinkProvidedBefore) {
  platform::testing::TempDir dir("tolv-phone-install");
  serviceapi::testing::LocalService s;
  s.facts.profile = dir.path();
  auto own = std::make_shared<OwnPhone>();
  // Has to come before Run, because Install provides its own area as Phone only if none is present
  // by then.
  ASSERT_FALSE(s.neighbours.Provide<Phone>(own));
  ASSERT_FALSE(s.Run(Install));
  EXPECT_TRUE(s.neighbours.Find<Area>());
  EXPECT_EQ(s.neighbours.Find<Phone>().get(), static_cast<Phone*>(own.get()));
}

// The service's tickets, counted.
class CountedTickets final : public serviceapi::LaunchTickets {
 public:
  bool Redeem(const std::string&) override { return false; }
  // Counts up before building the text, so the first ticket is "ticket-1" and a repeated one would
  // show.
  std::string Issue() override { return "ticket-" + std::to_string(++issued); }
  int issued = 0;
};

TEST(PhoneInstall, SessionsOpenWithTheServicesTicketsAndOrigin) {
  serviceapi::testing::LocalService s;
  // Set before CoreFor runs, which copies the origin into its closure.
  s.facts.origin = "http://127.0.0.1:4711";
  // CoreFor takes a non-const reference and keeps pointers to the service's parts. The view is
  // therefore a named local, declared before both cores and so destroyed after them.
  serviceapi::Service view = s.View();
  Core without = CoreFor(view);
  ASSERT_TRUE(without.issue_ticket);
  // With no tickets in the registry the function is still set and returns an empty string instead
  // of failing.
  EXPECT_EQ(without.issue_ticket(), "");

  auto tickets = std::make_shared<CountedTickets>();
  ASSERT_FALSE(s.neighbours.Provide<serviceapi::LaunchTickets>(tickets));
  Core core = CoreFor(view);
  // Two calls must give two different tickets: each call goes through to Issue, and no earlier
  // result is reused.
  EXPECT_EQ(core.issue_ticket(), "ticket-1");
  EXPECT_EQ(core.issue_ticket(), "ticket-2");
  EXPECT_EQ(core.service_origin(), "http://127.0.0.1:4711");
}

}  // namespace
}  // namespace tolv::browser::phone
