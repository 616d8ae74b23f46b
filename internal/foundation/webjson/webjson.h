// The JSON request and reply helpers every route of the service's API uses:
// one content-type rule, one body size limit, one strictness about unknown
// fields, one set of Chinese texts for bad bodies, one reply format and one
// way of logging failed requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::webjson {

// The request body limit of routes that do not give their own.
inline constexpr int64_t kDefaultBodyLimit = 65536;

namespace detail {

// Reads and checks the request body for ReadJSON up to the point of decoding
// the value. Returns false when it has already answered the request;
// otherwise `value` holds the text of the first JSON value and `more` tells
// that something other than white space (or the end of the limit) follows.
bool ReadJSONBody(web::ResponseWriter& w, const web::Request& r, int64_t limit, std::string& value,
                  bool& more);
// Answers 400 with JSONRequestError of a decode failure.
void AnswerDecodeError(web::ResponseWriter& w, const base::Error& err);
// Answers 400 because the body held more than one JSON value.
void AnswerTrailingValue(web::ResponseWriter& w);
// Writes the encoded reply, or logs and answers 500 when encoding failed.
void WriteJSONReply(web::ResponseWriter& w, base::Result<std::string> encoded);
// The same for a reply that carries a secret: encoded (with room for the
// newline) is wiped once written, and also when err tells that encoding
// failed.
void WriteSecretJSONReply(web::ResponseWriter& w, std::string& encoded, const base::Error& err);

template <class T>
struct StripPointers {
  using type = T;
};
template <class T>
struct StripPointers<T*> : StripPointers<std::remove_cv_t<T>> {};

}  // namespace detail

// Fills target from the request's JSON body (at most limit bytes; a negative
// limit counts as 0). Returns true when the value was filled from a valid
// body; when it returns false it has already answered the request (415 for a
// body that is not JSON, 400 with a Chinese text for a bad one) and the route
// must return without writing. A failed read may leave target partly filled.
template <class T>
bool ReadJSON(web::ResponseWriter& w, const web::Request& r, T& target,
              int64_t limit = kDefaultBodyLimit) {
  std::string value;
  bool more = false;
  if (!detail::ReadJSONBody(w, r, limit, value, more)) return false;
  if (base::Error err = json::DecodeStrict(value, target)) {
    detail::AnswerDecodeError(w, err);
    return false;
  }
  if (more) {
    detail::AnswerTrailingValue(w);
    return false;
  }
  return true;
}

// Reads the body as ReadJSON does, but hands the text of its value to
// decode (an error from decode is answered as a bad body) and wipes that text
// as soon as decode returns, so that no copy of a secret the body carries (a
// password, a passphrase, a key) stays behind in freed memory. The decoded
// fields are the caller's to wipe after use. Returns false when it has
// already answered the request.
bool ReadSecretJSONWith(web::ResponseWriter& w, const web::Request& r,
                        const std::function<base::Error(std::string_view)>& decode,
                        int64_t limit = kDefaultBodyLimit);

// Fills target strictly from a body that carries secrets, as ReadJSON does,
// wiping the body's text once it has been decoded (ReadSecretJSONWith).
template <class T>
bool ReadSecretJSON(web::ResponseWriter& w, const web::Request& r, T& target,
                    int64_t limit = kDefaultBodyLimit) {
  return ReadSecretJSONWith(
      w, r, [&target](std::string_view text) { return json::DecodeStrict(text, target); }, limit);
}

// The reply {"ok":true} of a route that has nothing else to say.
struct OkReply {
  bool ok = true;
};
constexpr auto JsonFields(const OkReply*) { return json::Fields(json::Field("ok", &OkReply::ok)); }

// Writes v as compact JSON and a newline, with Content-Type
// "application/json; charset=utf-8" and the status already set (200 when
// none). A value that cannot be encoded is logged and answered with 500.
template <class T>
void JSONReply(web::ResponseWriter& w, const T& v) {
  detail::WriteJSONReply(w, json::Encode(v));
}

// Writes v as JSONReply does, for a reply that carries a secret: encoded
// into a buffer of capacity bytes reserved beforehand (the caller's bound
// of the whole encoding, so that the buffer never moves and leaves no
// partial copy behind in freed memory) and wiped once written.
template <class T>
void SecretJSONReply(web::ResponseWriter& w, const T& v, size_t capacity) {
  std::string encoded;
  encoded.reserve(capacity + 1);
  base::Error err = json::EncodeAppend(encoded, v);
  detail::WriteSecretJSONReply(w, encoded, err);
}

// Logs a failed request (with the error's cause) and answers 400 with the
// error's text. err must not be empty.
void RequestError(web::ResponseWriter& w, const base::Error& err);

// "此版本尚未提供该功能：" followed by the feature name: the text of a
// route whose feature area this build does not have yet.
std::string NotBuiltText(std::string_view feature);

// Answers such a route: 501 with NotBuiltText(feature) as a plain-text error.
void NotBuilt(web::ResponseWriter& w, std::string_view feature);

// The Chinese text for a failed body read.
std::string JSONRequestError(const base::Error& err);

// A field name as the texts show it: at most 64 characters (longer names are
// cut and end in "…"), in double quotes, with quotes, backslashes and
// unprintable characters escaped.
std::string QuoteJSONField(std::string_view name);

// The name of a JSON kind in the texts ("布尔值", "数字", "字符串", "数组",
// "对象", "其他类型").
std::string_view JSONKindName(json::Kind kind);

// The kind name of a C++ type, after following pointers to what they point at.
template <class T>
std::string_view JSONKind() {
  using U = typename detail::StripPointers<std::remove_cv_t<T>>::type;
  return JSONKindName(json::KindOf<U>());
}

}  // namespace tolv::webjson
