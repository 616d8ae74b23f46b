// The pairing code and the pairing exchange: the code that the service
// shows (text, manual and QR forms) carries a pairing room's client token
// and the seed of the phone's one-time pairing identity; inside the first
// link the phone names its lasting pin and receives what it needs to reach
// the service later. The code is never stored or logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/browser/phonetls/phonetls.h"
#include "internal/foundation/web/conn.h"

namespace tolv::browser::phonerelay {

struct PairCode {
  std::string r;  // the relay origin; empty for the default relay
  std::string i;  // the pairing room's id
  std::string t;  // its client token
  std::string s;  // 32 random bytes, padded standard Base64: the pairing identity's seed
  std::string h;  // the pin of the service's identity for this phone
  int64_t e = 0;  // the room's expiry, whole Unix seconds
  ~PairCode();

  // Checks the code and derives the phone's pairing identity:
  // "配对码无效或已过期" for a malformed code or one past its expiry.
  base::Result<phonetls::Identity> Identity() const;
};

// The service's answer to a paired phone.
struct PairedHost {
  int version = 1;
  std::string relay;
  std::string host_pin;
  std::string lookup_token;
};

struct NewCode {
  std::string text;  // "TOLV1:" and the code's JSON
  PairCode code;
  ~NewCode();
};

// A fresh code for the pairing room of invitation.
base::Result<NewCode> NewPairCode(std::string_view relay_origin, std::string_view host_pin,
                                  const Invitation& invitation);
// "TOLV-" and the text form in unpadded URL-safe Base64.
std::string PairCodeManual(std::string_view text);
// The text form as a QR code (level M) in a 384 × 384 PNG, as a data URL.
base::Result<std::string> PairCodeImage(std::string_view text);
// Whether text is a phone pin in canonical form.
bool PairPin(std::string_view text);

// Ties an established link to ctx: its deadline becomes the link's, and its
// end closes the link. The returned function undoes the tie.
std::function<void()> PairDeadline(const base::Context& ctx, web::Conn& link);

using PairCallback = std::function<base::Result<PairedHost>(std::string_view phone_pin)>;

// Runs one pairing: joins the code's room as host, runs the link with the
// phone's pairing identity, reads the phone's lasting pin (one JSON string
// of at most 256 bytes), asks callback for the answer and sends it as one
// JSON line. Any failure sends the phone nothing and closes the link.
base::Error AcceptPair(const base::Context& ctx, std::string_view host_token,
                       const phonetls::Identity& identity, const PairCallback& callback,
                       const PairCode& code);

}  // namespace tolv::browser::phonerelay
