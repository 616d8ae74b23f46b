#include "internal/browser/phonerelay/paircode.h"

#include <qrencode.h>

#include <algorithm>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/random.h"

namespace tolv::browser::phonerelay {

constexpr auto JsonFields(const PairCode*) {
  return json::Fields(json::Field("r", &PairCode::r, json::OmitEmpty),
                      json::Field("i", &PairCode::i), json::Field("t", &PairCode::t),
                      json::Field("s", &PairCode::s), json::Field("h", &PairCode::h),
                      json::Field("e", &PairCode::e));
}
constexpr auto JsonFields(const PairedHost*) {
  return json::Fields(json::Field("version", &PairedHost::version),
                      json::Field("relay", &PairedHost::relay),
                      json::Field("host_pin", &PairedHost::host_pin),
                      json::Field("lookup_token", &PairedHost::lookup_token));
}

namespace {

constexpr std::string_view kTextPrefix = "TOLV1:";
constexpr std::string_view kManualPrefix = "TOLV-";
constexpr int kImageSide = 384;
constexpr int kQuietZone = 4;
constexpr size_t kPinReadLimit = 256;

base::Error InvalidCode() { return base::Error::New("配对码无效或已过期"); }
base::Error InvalidPhone() { return base::Error::New("手机身份无效"); }

// Reads one JSON string of at most limit bytes: white space, the opening
// quote, then up to the closing quote that no backslash escapes. Anything
// else (another value, a longer text, a read failure) fails.
base::Result<std::string> ReadJSONString(web::Conn& link, size_t limit) {
  std::string text;
  bool started = false;
  bool escaped = false;
  char buf[1];
  for (;;) {
    // One byte at a time once the string has begun, so that nothing past
    // its end is taken from the link.
    auto n = link.Read(buf, 1);
    if (!n || *n == 0) return base::Fail(InvalidPhone());
    char c = buf[0];
    if (text.size() >= limit) return base::Fail(InvalidPhone());
    text += c;
    if (!started) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c != '"') return base::Fail(InvalidPhone());
      started = true;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      return text;
    }
  }
}

}  // namespace

PairCode::~PairCode() {
  crypto::Wipe(t);
  crypto::Wipe(s);
}

NewCode::~NewCode() { crypto::Wipe(text); }

bool PairPin(std::string_view text) { return phonetls::ValidPin(text); }

base::Result<phonetls::Identity> PairCode::Identity() const {
  auto seed = base::Base64DecodeStrict(s);
  if (!seed) return base::Fail(InvalidCode());
  crypto::WipeOnExit wipe{*seed};
  if (seed->size() != 32 || !phonetls::ValidPin(h) || !ValidCapability(i) ||
      !ValidCapability(t) || !(base::Clock::now() < base::Clock::from_time_t(e))) {
    return base::Fail(InvalidCode());
  }
  // An Ed25519 key of that seed; the public half is derived by the key
  // itself and not looked at.
  crypto::SecureBytes key(64);
  std::copy_n(reinterpret_cast<const uint8_t*>(seed->data()), 32, key.data());
  return phonetls::IdentityFromKey(key.span());
}

base::Result<NewCode> NewPairCode(std::string_view relay_origin, std::string_view host_pin,
                                  const Invitation& invitation) {
  crypto::SecureBytes seed(32);
  if (base::Error err = platform::RandomBytes(seed.data(), seed.size())) return base::Fail(err);
  NewCode out;
  out.code.r = relay_origin == DefaultRelayOrigin() ? std::string() : std::string(relay_origin);
  out.code.i = invitation.id;
  out.code.t = invitation.client_token;
  out.code.s = base::Base64Encode(seed.view(), base::Base64Alphabet::Std);
  out.code.h = std::string(host_pin);
  out.code.e =
      std::chrono::duration_cast<std::chrono::seconds>(invitation.expires.time_since_epoch())
          .count();
  // Written into room for the whole text, so that no partial copy of the
  // code is left behind by a growing buffer.
  const PairCode& c = out.code;
  out.text.reserve(kTextPrefix.size() + json::QuotedBound(c.r) + json::QuotedBound(c.i) +
                   json::QuotedBound(c.t) + json::QuotedBound(c.s) + json::QuotedBound(c.h) + 64);
  out.text = kTextPrefix;
  if (base::Error err = json::EncodeAppend(out.text, out.code)) return base::Fail(err);
  return out;
}

std::string PairCodeManual(std::string_view text) {
  std::string encoded = base::Base64Encode(text, base::Base64Alphabet::RawURL);
  std::string manual;
  manual.reserve(kManualPrefix.size() + encoded.size());
  manual += kManualPrefix;
  manual += encoded;
  crypto::Wipe(encoded);
  return manual;
}

base::Result<std::string> PairCodeImage(std::string_view text) {
  // Every buffer on the way holds the code in some form (its text, the QR
  // modules, the pixels, the PNG and its Base64): each is wiped once used.
  std::string z(text);
  crypto::WipeOnExit wipe{z};
  QRcode* qr = QRcode_encodeString8bit(z.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return base::Fail("pairing code does not fit a QR code");
  base::ScopeExit free_qr([qr] {
    crypto::Wipe(qr->data, static_cast<size_t>(qr->width) * static_cast<size_t>(qr->width));
    QRcode_free(qr);
  });
  const int modules = qr->width + 2 * kQuietZone;
  const int scale = kImageSide / modules;
  if (scale < 1) return base::Fail("pairing code does not fit a QR code");
  const int offset = (kImageSide - modules * scale) / 2;
  imaging::Image image;
  base::ScopeExit wipe_pixels([&image] { crypto::Wipe(image.rgba.data(), image.rgba.size()); });
  image.width = kImageSide;
  image.height = kImageSide;
  image.rgba.assign(static_cast<size_t>(kImageSide) * kImageSide * 4, 0xff);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;
      const int px = offset + (x + kQuietZone) * scale;
      const int py = offset + (y + kQuietZone) * scale;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = image.rgba.data() + (static_cast<size_t>(py + dy) * kImageSide + px) * 4;
        for (int dx = 0; dx < scale; ++dx) {
          row[dx * 4] = row[dx * 4 + 1] = row[dx * 4 + 2] = 0;
        }
      }
    }
  }
  auto png = imaging::EncodePNG(image);
  if (!png) return base::Fail(png.error());
  base::ScopeExit wipe_png([&png] { crypto::Wipe(png->data(), png->size()); });
  std::string encoded =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()),
                         base::Base64Alphabet::Std);
  constexpr std::string_view kDataURL = "data:image/png;base64,";
  std::string url;
  url.reserve(kDataURL.size() + encoded.size());
  url += kDataURL;
  url += encoded;
  crypto::Wipe(encoded);
  return url;
}

std::function<void()> PairDeadline(const base::Context& ctx, web::Conn& link) {
  if (auto d = ctx.deadline()) {
    (void)link.SetReadDeadline(*d);
    (void)link.SetWriteDeadline(*d);
  }
  web::Conn* conn = &link;
  auto stop = base::AfterFuncJoined(ctx, [conn] { conn->Close(); });
  return [stop, conn] {
    stop();
    conn->Close();
  };
}

base::Error AcceptPair(const base::Context& ctx, std::string_view host_token,
                       const phonetls::Identity& identity, const PairCallback& callback,
                       const PairCode& code) {
  auto phone = code.Identity();
  if (!phone) return phone.error();
  const std::string relay = code.r.empty() ? std::string(DefaultRelayOrigin()) : code.r;
  auto ws = Join(ctx, relay, code.i, "host", host_token);
  if (!ws) return ws.error();
  auto link = phonetls::Handshake(ctx, std::move(*ws), identity, phone->pin);
  if (!link) return link.error();
  auto end = PairDeadline(ctx, **link);
  struct EndLink {
    std::function<void()>& end;
    ~EndLink() { end(); }
  } ending{end};
  auto raw = ReadJSONString(**link, kPinReadLimit);
  if (!raw) return raw.error();
  std::string pin;
  if (json::DecodeStrict(*raw, pin) || !PairPin(pin)) return InvalidPhone();
  auto answer = callback(pin);
  if (!answer) return answer.error();
  auto line = json::Encode(*answer);
  crypto::Wipe(answer->lookup_token);
  if (!line) return line.error();
  *line += '\n';
  crypto::WipeOnExit wipe{*line};
  auto wrote = (*link)->Write(*line);
  return wrote ? base::Error{} : wrote.error();
}

}  // namespace tolv::browser::phonerelay
