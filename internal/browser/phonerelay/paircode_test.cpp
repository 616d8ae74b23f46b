/*
 * Checks the pairing code on its own and then the whole exchange through a fake relay. The first
 * tests build codes from a sample invitation, compare the text, manual and picture forms, and
 * spoil single fields to see Identity() refuse them. The exchange tests use a fixture whose Run
 * helper creates a room, runs AcceptPair on a second thread and plays the phone on the test's own
 * thread. Run lets the host join before the phone starts, and waits for the service to end before
 * it hands both results back.
 */
#include "internal/browser/phonerelay/paircode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/test_phone/test_phone.h"

namespace tolv::browser::phonerelay {
namespace {

// Parties are told apart by the fill byte alone: in the exchange tests 3 is the service, 4 the
// phone's lasting identity and 9 a stranger.
phonetls::Identity PairingKeyIdentity(uint8_t fill) {
  std::vector<uint8_t> key(64, fill);
  return std::move(*phonetls::IdentityFromKey(key));
}

// Each value encodes 32 bytes, which gives the 43 characters ValidCapability asks for. The expiry
// is cut to whole seconds because the code carries it as such, so nothing is lost when a test
// compares the two.
Invitation SampleInvitation() {
  Invitation inv;
  inv.id = base::Base64Encode(std::string(32, 'i'), base::Base64Alphabet::RawURL);
  inv.host_token = base::Base64Encode(std::string(32, 'h'), base::Base64Alphabet::RawURL);
  inv.client_token = base::Base64Encode(std::string(32, 'c'), base::Base64Alphabet::RawURL);
  inv.expires =
      std::chrono::floor<std::chrono::seconds>(base::Clock::now()) + std::chrono::seconds(120);
  return inv;
}

TEST(PairCodeForms, TextManualAndImage) {
  auto host = PairingKeyIdentity(1);
  Invitation inv = SampleInvitation();
  auto made = NewPairCode("http://127.0.0.1:9", host.pin, inv);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string& text = made->text;
  const int64_t e =
      std::chrono::duration_cast<std::chrono::seconds>(inv.expires.time_since_epoch()).count();
  // The JSON is compared as text, so the order of its keys is pinned along with the values.
  const std::string want_prefix = "TOLV1:{\"r\":\"http://127.0.0.1:9\",\"i\":\"" + inv.id +
                                  "\",\"t\":\"" + inv.client_token + "\",\"s\":\"";
  ASSERT_TRUE(text.starts_with(want_prefix)) << text;
  // 32 bytes in padded Base64 take 11 groups of 4, so 44 characters. The seed is random, so only
  // its shape can be checked.
  const std::string seed = text.substr(want_prefix.size(), 44);
  EXPECT_TRUE(base::Base64DecodeStrict(seed).has_value());
  EXPECT_EQ(base::Base64DecodeStrict(seed)->size(), 32u);
  EXPECT_EQ(text.substr(want_prefix.size() + 44),
            "\",\"h\":\"" + host.pin + "\",\"e\":" + std::to_string(e) + "}");
  EXPECT_EQ(host.pin.size(), 51u);

  // The default relay is left out; two codes never share a seed.
  auto plain = NewPairCode(DefaultRelayOrigin(), host.pin, inv);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->text.starts_with("TOLV1:{\"i\":")) << plain->text;
  // Both codes share the pin and the invitation, so equal seeds here would mean the seed is not
  // drawn afresh.
  EXPECT_NE(plain->code.s, made->code.s);

  std::string manual = PairCodeManual(text);
  ASSERT_TRUE(manual.starts_with("TOLV-"));
  EXPECT_EQ(*base::Base64Decode(manual.substr(5), base::Base64Alphabet::RawURL), text);
  EXPECT_EQ(manual.find('='), std::string::npos);

  auto image = PairCodeImage(text);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  ASSERT_TRUE(image->starts_with("data:image/png;base64,"));
  // 22 is the length of the data URL prefix checked just above.
  auto png = base::Base64DecodeStrict(image->substr(22));
  ASSERT_TRUE(png.has_value());
  auto header = imaging::DecodeHeader(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 384u);
  EXPECT_EQ(header->height, 384u);

  // zbarimg reads the picture back to the text form.
  platform::testing::TempDir dir("tolv-paircode");
  const std::string file = dir.Path("code.png");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before zbarimg opens it.
  std::ofstream(file, std::ios::binary) << *png;
  FILE* p = ::popen(("zbarimg --quiet --raw " + file + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) decoded.append(buf, n);
  // pclose gives the exit status, which is also non-zero when the shell cannot find zbarimg.
  ASSERT_EQ(::pclose(p), 0) << "zbarimg (zbar-tools) is needed for this test";
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  // Dropping trailing newlines cannot eat into the code, since the text form ends in "}".
  EXPECT_EQ(decoded, text);
}

TEST(PairCodeForms, IdentityChecksTheCode) {
  auto host = PairingKeyIdentity(2);
  auto made = NewPairCode(DefaultRelayOrigin(), host.pin, SampleInvitation());
  ASSERT_TRUE(made.has_value());
  auto phone = made->code.Identity();
  ASSERT_TRUE(phone.has_value()) << phone.error().message();
  EXPECT_EQ(phone->pin, made->code.Identity()->pin);  // derived from the seed alone

  struct Case {
    std::string name;
    std::function<void(PairCode&)> spoil;
  } cases[] = {
      {"expired",
       [](PairCode& c) {
         // The current second already counts as expired, so the code must be refused at its expiry
         // and not one second later.
         c.e =
             std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now().time_since_epoch())
                 .count();
       }},
      {"short seed",
       [](PairCode& c) {
         // 31 bytes also encode to 44 characters, so only the decoded size gives this seed away.
         c.s = base::Base64Encode(std::string(31, 's'), base::Base64Alphabet::Std);
       }},
      {"bad pin", [](PairCode& c) { c.h = "sha256:x"; }},
      {"bad room", [](PairCode& c) { c.i += "A"; }},
      {"bad token", [](PairCode& c) { c.t = ""; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the valid code, so exactly one field is wrong.
    PairCode code = made->code;
    c.spoil(code);
    auto r = code.Identity();
    ASSERT_FALSE(r.has_value()) << c.name;
    // The one shared text does not tell the user which field failed.
    EXPECT_EQ(r.error().message(), "配对码无效或已过期") << c.name;
  }
}

class PairExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(r.has_value());
    relay_ = std::move(*r);
  }

  // Runs one pairing: the service side on a thread, the test phone here.
  struct Outcome {
    base::Error service;
    // Starts as a failure, so a phone that never ran cannot pass for a paired one.
    base::Result<std::string> phone = base::Fail("not run");
    // Stays empty when the exchange fails before the callback is asked.
    std::string pin_seen;
  };
  Outcome Run(const testphone::PairKnobs& knobs, bool refuse = false) {
    Outcome out;
    auto inv = CreateRoom(base::Context::Background(), relay_->url(), "", "");
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(inv.has_value());
    auto made = NewPairCode(relay_->url(), host_.pin, *inv);
    EXPECT_TRUE(made.has_value());
    // Bounds the service side, so that service.get() below does not wait for a phone that gave up.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    // The thread writes to locals of Run by reference; this holds because service.get() joins it
    // before Run returns.
    auto service = std::async(std::launch::async, [&, c = ctx] {
      return AcceptPair(
          c, inv->host_token, host_,
          [&](std::string_view pin) -> base::Result<PairedHost> {
            out.pin_seen = std::string(pin);
            if (refuse) return base::Fail("最多可同时配对 8 台设备，请先移除不需要的设备");
            return PairedHost{1, relay_->url(), host_.pin, std::string(43, 'L')};
          },
          made->code);
    });
    // Waits up to 300 × 10 ms, about 3 seconds, for the host to join. The room is matched by id,
    // as one test may call Run many times on the same relay.
    for (int i = 0; i < 300; ++i) {
      auto rooms = relay_->Rooms();
      bool joined = false;
      for (const auto& room : rooms) joined |= room.id == inv->id && room.host_joined;
      if (joined) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out.phone = testphone::Pair(PairCodeManual(made->text), lasting_, knobs);
    out.service = service.get();
    // Cancelling before service.get() could replace the service's real result with the context's
    // error.
    cancel();
    return out;
  }

  std::unique_ptr<fakerelay::FakeRelay> relay_;
  // The code carries this identity's pin and AcceptPair runs the link with the identity itself, so
  // both must come from the same key.
  phonetls::Identity host_ = PairingKeyIdentity(3);
  phonetls::Identity lasting_ = PairingKeyIdentity(4);
};

TEST_F(PairExchangeTest, PhoneReceivesPairedHost) {
  auto out = Run({});
  EXPECT_FALSE(out.service) << out.service.message();
  ASSERT_TRUE(out.phone.has_value()) << out.phone.error().message();
  EXPECT_EQ(*out.phone, "{\"version\":1,\"relay\":\"" + relay_->url() + "\",\"host_pin\":\"" +
                            host_.pin + "\",\"lookup_token\":\"" + std::string(43, 'L') + "\"}");
  // The callback gets the lasting pin sent over the link, not the pin of the one-time identity
  // made from the seed.
  EXPECT_EQ(out.pin_seen, lasting_.pin);
}

TEST_F(PairExchangeTest, RefusedPhonesGetAClosedLink) {
  auto stranger = PairingKeyIdentity(9);
  // The first four cases finish the handshake and then send a bad pin message; "long string" is
  // 300 letters and two quotes, 302 bytes against the 256 allowed. The other five fail during the
  // handshake.
  struct Case {
    std::string name;
    testphone::PairKnobs knobs;
    std::string want;  // a part of the service's error
  } cases[] = {
      {"bare word", {.raw_pin_message = "sha256", .use_raw_pin_message = true}, "手机身份无效"},
      {"object", {.raw_pin_message = "{\"pin\":1}", .use_raw_pin_message = true}, "手机身份无效"},
      {"long string",
       {.raw_pin_message = "\"" + std::string(300, 'a') + "\"", .use_raw_pin_message = true},
       "手机身份无效"},
      {"bad pin",
       {.raw_pin_message = "\"sha256:abc\"", .use_raw_pin_message = true},
       "手机身份无效"},
      {"another key", {.link = {.present = &stranger}}, "peer identity does not match"},
      {"tls 1.2", {.link = {.tls12_only = true}}, "remote TLS handshake"},
      {"no protocol", {.link = {.no_protocol = true}}, "remote TLS handshake"},
      {"other protocol", {.link = {.other_protocol = "h2"}}, "remote TLS handshake"},
      {"text first", {.link = {.text_first = true}}, "peer did not send a binary TLS handshake"},
  };
  for (const auto& c : cases) {
    auto out = Run(c.knobs);
    EXPECT_TRUE(out.service) << c.name;
    EXPECT_NE(out.service.message().find(c.want), std::string::npos)
        << c.name << ": " << out.service.message();
    EXPECT_FALSE(out.phone.has_value()) << c.name;
  }
  // Here the link and the pin are good and the callback says no: its text reaches the service's
  // caller unchanged, while the phone gets no answer.
  auto refused = Run({}, true);
  EXPECT_EQ(refused.service.message(), "最多可同时配对 8 台设备，请先移除不需要的设备");
  EXPECT_FALSE(refused.phone.has_value());
}

TEST_F(PairExchangeTest, ExpiredCodeIsRefusedBeforeAnyConnection) {
  auto made = NewPairCode(relay_->url(), host_.pin, SampleInvitation());
  ASSERT_TRUE(made.has_value());
  PairCode code = made->code;
  code.e = 1;
  base::Error err = AcceptPair(
      base::Context::Background(), std::string(43, 'h'), host_,
      [](std::string_view) -> base::Result<PairedHost> { return PairedHost{}; }, code);
  EXPECT_EQ(err.message(), "配对码无效或已过期");
  // An empty request list shows that the expiry is checked before the room is joined.
  EXPECT_TRUE(relay_->Seen().empty());
}

}  // namespace
}  // namespace tolv::browser::phonerelay
