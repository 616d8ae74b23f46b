/*
 * Checks the text, the fields and the recognition of each network error kind, mostly through an
 * extra Wrap, as callers meet them inside a chain. The time-out rules are run from a table against
 * both the free function and the method.
 */
#include "internal/foundation/base/net_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"

namespace tolv::base {
namespace {

TEST(NetError, TextAndCause) {
  Error e = NetErr("dial tcp", "127.0.0.1:80", SysErr("connect", ECONNREFUSED));
  EXPECT_EQ(e.message(), "dial tcp 127.0.0.1:80: connect: connection refused");
  // The errno sits two levels down here, below the wrapper and the NetError.
  EXPECT_TRUE(IsErrno(Wrap(e, "get"), {ECONNREFUSED}));
  const NetError* n = As<NetError>(Wrap(e, "get"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->op(), "dial tcp");
  EXPECT_EQ(n->address(), "127.0.0.1:80");
  EXPECT_FALSE(n->timeout());

  // An empty address must leave no stray blank before the colon.
  EXPECT_EQ(NetErr("read", "", ErrEOF()).message(), "read: EOF");
  EXPECT_TRUE(Is(NetErr("read", "", ErrEOF()), ErrEOF()));
}

TEST(NetError, TimeoutFromFlagOrCause) {
  struct Case {
    const char* name;
    Error err;
    bool timeout;
  };
  // The flag is enough even when the cause is plain text; without it the cause decides. A lookup
  // that found no such host is a network failure but no time-out, and an empty cause gives false.
  const Case cases[] = {
      {"flag", NetErr("read", "h:1", Error::New("i/o timeout"), true), true},
      {"etimedout", NetErr("dial", "h:1", SysErr("connect", ETIMEDOUT)), true},
      {"deadline", NetErr("dial", "h:1", Wrap(ErrDeadlineExceeded(), "wait")), true},
      {"timed-out lookup", NetErr("dial", "h:1", DNSErr("h", "i/o timeout", true)), true},
      {"lookup not found", NetErr("dial", "h:1", DNSErr("h", "no such host", false, true)), false},
      {"refused", NetErr("dial", "h:1", Errno(ECONNREFUSED)), false},
      {"no cause", NetErr("close", "h:1", Error()), false},
  };
  for (const Case& c : cases) {
    // The walk has to get past the outer wrapper, while the method below is asked on the node
    // itself; both must agree.
    EXPECT_EQ(IsNetTimeout(Wrap(c.err, "outer")), c.timeout) << c.name;
    EXPECT_EQ(As<NetError>(c.err)->timeout(), c.timeout) << c.name;
  }
  EXPECT_FALSE(IsNetTimeout(Errno(ETIMEDOUT)));  // not a network failure by itself
  EXPECT_FALSE(IsNetTimeout(Error()));
}

TEST(DNSError, Fields) {
  Error e = DNSErr("example.invalid", "no such host", false, true);
  EXPECT_EQ(e.message(), "lookup example.invalid: no such host");
  const DNSError* d = As<DNSError>(Wrap(e, "x"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name(), "example.invalid");
  EXPECT_TRUE(d->not_found());
  EXPECT_FALSE(d->timeout());
  // A lookup error counts by itself, with no NetError around it.
  EXPECT_TRUE(IsNetTimeout(DNSErr("a", "i/o timeout", true)));
}

TEST(CertificateError, KindsAndTexts) {
  using K = CertificateError::Kind;
  EXPECT_EQ(CertErr(K::kUnknownAuthority).message(),
            "x509: certificate signed by unknown authority");
  EXPECT_EQ(CertErr(K::kInvalid).message(), "x509: certificate is not valid");
  // A given text replaces the standard one and leaves the kind as it was.
  Error m = CertErr(K::kHostnameMismatch, "x509: certificate is valid for a.test, not b.test");
  EXPECT_EQ(m.message(), "x509: certificate is valid for a.test, not b.test");
  ASSERT_NE(As<CertificateError>(Wrap(m, "get")), nullptr);
  EXPECT_EQ(As<CertificateError>(m)->kind(), K::kHostnameMismatch);
}

TEST(TLSErrors, RecordHeaderAndPlainHTTP) {
  Error r = TLSRecordHeaderErr("HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r.message(), "tls: first record does not look like a TLS handshake");
  ASSERT_NE(As<TLSRecordHeaderError>(r), nullptr);
  // Longer answers are cut to five bytes, shorter ones kept whole.
  EXPECT_EQ(As<TLSRecordHeaderError>(r)->record_header(), "HTTP/");
  EXPECT_EQ(As<TLSRecordHeaderError>(TLSRecordHeaderErr("ab"))->record_header(), "ab");

  Error p = Wrap(PlainHTTPOverTLSErr(), "Get \"https://h/\"");
  EXPECT_EQ(p.message(), "Get \"https://h/\": http: server gave HTTP response to HTTPS client");
  EXPECT_NE(As<PlainHTTPOverTLSError>(p), nullptr);
  // The two kinds are separate types, so one must not be recognised as the other.
  EXPECT_EQ(As<PlainHTTPOverTLSError>(r), nullptr);
}

}  // namespace
}  // namespace tolv::base
