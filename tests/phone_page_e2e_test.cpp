// The Phone section of the full-mode workbench page in headless Chromium
// against tolv-fullmode-harness with the service's own phone link and a
// fake relay on loopback: the page asks for a pairing code, shows it with
// its QR image, a test phone that speaks the real link pairs with the code
// the page shows, the page then lists the phone, and removing it (asked
// once more) empties the list again.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/fixtures/test_phone/test_phone.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

constexpr char kPhonePagePassword[] = "phone page password 8";

class PhonePageTest : public e2e::FullModePageTest {
 protected:
  PhonePageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    auto relay = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"mobile_relay", relay_->url()}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}, {"phone", "real"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kPhonePagePassword));
    ASSERT_NO_FATAL_FAILURE(OpenPage());
    ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));
    ASSERT_EQ(Eval(std::string(testing::kShellPageHelpers) + "; true"), true);
  }

  std::unique_ptr<fakerelay::FakeRelay> relay_;
};

TEST_F(PhonePageTest, APhonePairsWithTheCodeThePageShowsAndIsRemovedAgain) {
  EXPECT_EQ(Eval("document.querySelector('.workbench-nav-item[data-section=\"phone\"]').click(); true"), true);
  ASSERT_TRUE(Wait("!!document.querySelector('.phone-panel[data-loaded]')"));
  ASSERT_TRUE(Wait("__t.shows('还没有配对的手机')"));

  EXPECT_EQ(Eval("__t.click('配对手机')"), true);
  ASSERT_TRUE(Wait("!!document.querySelector('.phone-code') && "
                   "document.querySelector('.phone-code').textContent !== ''"));
  EXPECT_EQ(Eval("document.querySelector('.phone-qr').src.startsWith('data:image/')"), true);
  ASSERT_TRUE(Wait("document.querySelector('.phone-qr').complete && "
                   "document.querySelector('.phone-qr').naturalWidth > 0"));
  const json code = Eval("document.querySelector('.phone-code').textContent");
  ASSERT_TRUE(code.is_string());

  // The phone takes the code as the person would read it off the page.
  auto lasting = browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, 9));
  ASSERT_TRUE(lasting.has_value());
  auto line = testphone::Pair(code.get<std::string>(), *lasting);
  ASSERT_TRUE(line.has_value()) << line.error().message();

  ASSERT_TRUE(Wait("document.querySelectorAll('.phone-device').length === 1"));
  ASSERT_TRUE(Wait("__t.shows('手机已配对')"));
  EXPECT_EQ(Eval("document.querySelector('.phone-attempt').hidden"), true);
  EXPECT_EQ(Eval("document.querySelector('.phone-device-name').textContent"), "未知设备");

  EXPECT_EQ(Eval("__t.click('移除设备')"), true);
  ASSERT_TRUE(Wait("__t.shows('确认移除设备')"));
  EXPECT_EQ(Eval("document.querySelectorAll('.phone-device').length"), 1);
  EXPECT_EQ(Eval("__t.click('确认移除设备')"), true);
  ASSERT_TRUE(Wait("document.querySelectorAll('.phone-device').length === 0 && __t.shows('还没有配对的手机')"));
}

}  // namespace
}  // namespace tolv
