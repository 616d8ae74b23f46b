/*
 * Builds the texts and cause lists of network errors and decides whether a failure was a time-out.
 * NetError::timeout and IsNetTimeout call each other, each round starting one cause deeper, so a
 * time-out is found through nested network errors.
 */
#include "internal/foundation/base/net_error.h"

#include <cerrno>
#include <memory>

#include "internal/foundation/base/context.h"

namespace tolv::base {

std::string NetError::message() const {
  std::string out = op_;
  if (!address_.empty()) {
    if (!out.empty()) out += ' ';
    out += address_;
  }
  if (cause_) {
    // Separators go only between parts that are present: op "read", no address and an EOF cause
    // give "read: EOF".
    if (!out.empty()) out += ": ";
    out += cause_.message();
  }
  return out;
}

std::vector<Error> NetError::causes() const {
  if (!cause_) return {};
  return {cause_};
}

bool NetError::timeout() const {
  if (timeout_) return true;
  if (!cause_) return false;
  // ETIMEDOUT and a passed deadline count only as the cause of a network operation; IsNetTimeout
  // answers false for either one alone.
  return IsErrno(cause_, {ETIMEDOUT}) || Is(cause_, ErrDeadlineExceeded()) || IsNetTimeout(cause_);
}

std::string DNSError::message() const {
  std::string out = "lookup " + name_;
  if (!text_.empty()) out += ": " + text_;
  return out;
}

std::string CertificateError::message() const {
  if (!text_.empty()) return text_;
  switch (kind_) {
    case Kind::kUnknownAuthority:
      return "x509: certificate signed by unknown authority";
    case Kind::kHostnameMismatch:
      return "x509: certificate is not valid for the requested host name";
    case Kind::kInvalid:
      // Shares the general text after the switch.
      break;
  }
  return "x509: certificate is not valid";
}

Error NetErr(std::string op, std::string address, Error cause, bool timeout) {
  return Error(
      std::make_shared<NetError>(std::move(op), std::move(address), std::move(cause), timeout));
}

Error DNSErr(std::string name, std::string text, bool timeout, bool not_found) {
  return Error(std::make_shared<DNSError>(std::move(name), std::move(text), timeout, not_found));
}

Error CertErr(CertificateError::Kind kind, std::string text) {
  return Error(std::make_shared<CertificateError>(kind, std::move(text)));
}

Error TLSRecordHeaderErr(std::string_view received) {
  // substr stops at the end of a shorter answer, so "ab" is kept whole; the copy frees the error
  // from the caller's buffer.
  return Error(std::make_shared<TLSRecordHeaderError>(
      "tls: first record does not look like a TLS handshake", std::string(received.substr(0, 5))));
}

Error PlainHTTPOverTLSErr() { return Error(std::make_shared<PlainHTTPOverTLSError>()); }

bool IsNetTimeout(const Error& err) {
  return detail::Walk(err, [](const ErrorNode& n) {
    if (auto* d = dynamic_cast<const DNSError*>(&n)) return d->timeout();
    if (auto* ne = dynamic_cast<const NetError*>(&n)) return ne->timeout();
    return false;
  });
}

}  // namespace tolv::base
