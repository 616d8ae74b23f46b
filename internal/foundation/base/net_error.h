// Error kinds of network operations: failed dials and reads, name lookups,
// certificate checks and TLS or HTTP protocol mix-ups. The HTTP client and the
// dialers produce them; callers recognise them with As<T> anywhere in a chain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::base {

// A failed network operation: "<op> <address>: <cause>" ("dial tcp
// 127.0.0.1:80: connect: connection refused"); the address part is left out
// when empty.
class NetError : public ErrorNode {
 public:
  NetError(std::string op, std::string address, Error cause, bool timeout)
      : op_(std::move(op)),
        address_(std::move(address)),
        cause_(std::move(cause)),
        timeout_(timeout) {}
  std::string message() const override;
  std::vector<Error> causes() const override;
  const std::string& op() const { return op_; }
  const std::string& address() const { return address_; }
  const Error& cause() const { return cause_; }
  // True when the operation ran out of time: marked so when made, or its cause
  // is a time-out (ETIMEDOUT, a passed deadline, a timed-out lookup).
  bool timeout() const;

 private:
  std::string op_;
  std::string address_;
  Error cause_;
  bool timeout_;
};

// A failed name lookup: "lookup <name>: <text>" ("lookup example.invalid: no
// such host").
class DNSError : public ErrorNode {
 public:
  DNSError(std::string name, std::string text, bool timeout, bool not_found)
      : name_(std::move(name)), text_(std::move(text)), timeout_(timeout), not_found_(not_found) {}
  std::string message() const override;
  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  bool timeout() const { return timeout_; }
  bool not_found() const { return not_found_; }

 private:
  std::string name_;
  std::string text_;
  bool timeout_;
  bool not_found_;
};

// A server certificate that did not pass verification.
class CertificateError : public ErrorNode {
 public:
  enum class Kind {
    kUnknownAuthority,  // signed by an authority we do not trust
    kHostnameMismatch,  // valid, but not for the host we asked for
    kInvalid,           // expired, not yet valid, malformed, wrong usage...
  };
  CertificateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // The text given, or a standard one for the kind when it was empty.
  std::string message() const override;
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// A TLS connection whose peer answered with bytes that are not a TLS record
// (a plain TCP service on the port, for example).
class TLSRecordHeaderError : public ErrorNode {
 public:
  TLSRecordHeaderError(std::string text, std::string record_header)
      : text_(std::move(text)), record_header_(std::move(record_header)) {}
  std::string message() const override { return text_; }
  // The first bytes received (at most five), for diagnostics.
  const std::string& record_header() const { return record_header_; }

 private:
  std::string text_;
  std::string record_header_;
};

// An HTTPS request that got a plain HTTP answer.
class PlainHTTPOverTLSError : public ErrorNode {
 public:
  std::string message() const override { return "http: server gave HTTP response to HTTPS client"; }
};

Error NetErr(std::string op, std::string address, Error cause, bool timeout = false);
Error DNSErr(std::string name, std::string text, bool timeout = false, bool not_found = false);
// An empty text takes the kind's standard text.
Error CertErr(CertificateError::Kind kind, std::string text = {});
// "tls: first record does not look like a TLS handshake" with the first bytes
// of the answer (only the first five are kept).
Error TLSRecordHeaderErr(std::string_view received);
Error PlainHTTPOverTLSErr();

// True when the chain holds a network failure (NetError or DNSError) that
// reports a time-out.
bool IsNetTimeout(const Error& err);

}  // namespace tolv::base
