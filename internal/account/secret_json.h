// Reading request bodies that carry secrets (passwords, recovery keys,
// device secrets, vault passwords): the same rules as webjson::ReadJSON, but
// the text of the body is wiped as soon as it has been decoded, so no copy
// of a secret stays behind in freed memory. The decoded fields are the
// caller's to wipe after use (crypto::Wipe).
#pragma once

#include <cstdint>
#include <string>

#include "internal/crypto/secure_bytes.h"
#include "internal/json/codec.h"
#include "internal/web/http.h"
#include "internal/webjson/webjson.h"

namespace tolv::account {

// Fills target from the request's JSON body of at most limit bytes, strictly
// (unknown keys refused). False when it has already answered the request
// (415 or 400, as ReadJSON does).
template <class T>
bool ReadSecretJSON(web::ResponseWriter& w, const web::Request& r, T& target, int64_t limit) {
  std::string value;
  bool more = false;
  if (!webjson::detail::ReadJSONBody(w, r, limit, value, more)) return false;
  base::Error err = json::DecodeStrict(value, target);
  crypto::Wipe(value);
  if (err) {
    webjson::detail::AnswerDecodeError(w, err);
    return false;
  }
  if (more) {
    webjson::detail::AnswerTrailingValue(w);
    return false;
  }
  return true;
}

}  // namespace tolv::account
