/*
 * Makes keys and certificates with ssh-keygen and runs ParseCertificate and CheckHostCertificate
 * over the results. The fixture turns a key or certificate file into its wire form, which the
 * tests parse, cut short, alter or check against an authority's key. The checks return a
 * base::Error that is false on success, so EXPECT_FALSE around one means the certificate was
 * accepted. Refusals are told apart with base::Is against the sentinel errors, so a certificate
 * refused for another reason fails its test.
 */
#include "internal/foundation/ssh/cert.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/wire.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::ssh {
namespace {

using namespace std::chrono_literals;

class CertTest : public platform::testing::TempDirTest {
 protected:
  // The wire form of a public key or certificate file.
  std::string Blob(const std::string& pub_path) {
    // Public keys and certificates share the same one-line text form, so one parser reads both. A
    // failure is recorded but does not stop the test; the empty string returned then fails in
    // ParseCertificate.
    auto k = ParseAuthorizedKey(testing::ReadText(pub_path));
    EXPECT_TRUE(k) << pub_path;
    return k ? k->blob : std::string();
  }

  // Makes key `name` and signs it with ca; gives the certificate's blob.
  std::string Signed(const std::string& ca, const std::string& name, bool host,
                     const std::string& principals, const std::string& validity,
                     const std::string& key_type = "ed25519") {
    // The name becomes a file in the test's directory, so keys made within one test need different
    // names.
    std::string key = Path(name);
    EXPECT_FALSE(testing::MakeKey(key, key_type));
    auto cert = testing::SignKey(ca, key + ".pub", host, principals, validity);
    EXPECT_TRUE(cert) << cert.error().message();
    return cert ? Blob(*cert) : std::string();
  }
};

TEST_F(CertTest, HostCertificateFromEveryAuthorityType) {
  struct Case {
    const char* ca_type;
    const char* key_type;
    std::vector<std::string> keygen_extra;  // how the authority signs
  };
  // The authority's type decides how the signature is verified, the host key's type which key
  // fields the parser must step over. The rows with two different types show that neither is taken
  // from the other.
  const std::vector<Case> cases = {
      {"ed25519", "ed25519", {}},
      {"ecdsa", "ecdsa", {}},  // nistp256
      {"ecdsa-384", "ecdsa-521", {}},
      {"ecdsa-521", "ecdsa-384", {}},
      {"rsa", "rsa", {}},  // rsa-sha2-512 by default
      {"rsa", "ed25519", {"-t", "rsa-sha2-256"}},
  };
  // Numbers the key files, so the two rows with an rsa authority do not write to the same path.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ca_type) + " signs " + c.key_type);
    std::string ca = Path("ca" + std::to_string(i));
    std::string key = Path("host" + std::to_string(i));
    i++;
    ASSERT_FALSE(testing::MakeKey(ca, c.ca_type));
    ASSERT_FALSE(testing::MakeKey(key, c.key_type));
    std::vector<std::string> args = {"-q",   "-s", ca,   "-I",
                                     "id-x", "-h", "-n", "host.example,127.0.0.1",
                                     "-z",   "42", "-V", "-5m:+1h"};
    // The extra options go in before the public key file, which ssh-keygen expects after its
    // options.
    args.insert(args.end(), c.keygen_extra.begin(), c.keygen_extra.end());
    args.push_back(key + ".pub");
    ASSERT_TRUE(testing::SshKeygen(args));

    // ssh-keygen writes the certificate beside the key: host0.pub gives host0-cert.pub.
    auto cert = ParseCertificate(Blob(key + "-cert.pub"));
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(cert->cert_type, static_cast<uint32_t>(CertType::kHost));
    EXPECT_EQ(cert->key, Blob(key + ".pub"));
    EXPECT_EQ(cert->signature_key, Blob(ca + ".pub"));
    EXPECT_EQ(cert->serial, 42u);
    EXPECT_EQ(cert->key_id, "id-x");
    EXPECT_EQ(cert->principals, (std::vector<std::string>{"host.example", "127.0.0.1"}));
    // From five minutes back to one hour ahead is 65 minutes, or 3900 seconds. Only the length is
    // compared, because both ends depend on when ssh-keygen ran.
    EXPECT_EQ(cert->valid_before - cert->valid_after, 65u * 60u);
    // The second listed principal is tried as well as the first, so a check that looked at the
    // head of the list alone would fail.
    EXPECT_FALSE(CheckHostCertificate(*cert, Blob(ca + ".pub"), "127.0.0.1", base::Clock::now()));
    EXPECT_FALSE(
        CheckHostCertificate(*cert, Blob(ca + ".pub"), "host.example", base::Clock::now()));
  }
}

TEST_F(CertTest, HostCertificateRefusals) {
  std::string ca = Path("ca");
  std::string other_ca = Path("other_ca");
  ASSERT_FALSE(testing::MakeKey(ca));
  ASSERT_FALSE(testing::MakeKey(other_ca));
  std::string ca_blob = Blob(ca + ".pub");
  // Taken before the certificates are made; their start five minutes back keeps this moment inside
  // the validity period all the same.
  auto now = base::Clock::now();

  struct Case {
    std::string name;
    std::string cert;
    std::string host;
    std::string authority;
    base::Error want;
  };
  // Each of these certificates departs from an acceptable one in a single respect, so the expected
  // error shows which rule refused it. For example, k2 is well signed and in date but lists h
  // while h2 is asked for.
  std::vector<Case> cases = {
      {"other authority", Signed(other_ca, "k1", true, "h", "-5m:+1h"), "h", ca_blob,
       ErrCertUnknownAuthority()},
      {"wrong principal", Signed(ca, "k2", true, "h", "-5m:+1h"), "h2", ca_blob,
       ErrCertPrincipal()},
      {"principal differs in case", Signed(ca, "k3", true, "Host", "-5m:+1h"), "host", ca_blob,
       ErrCertPrincipal()},
      {"expired", Signed(ca, "k4", true, "h", "20200101:20200102"), "h", ca_blob, ErrCertExpired()},
      {"not yet valid", Signed(ca, "k5", true, "h", "+1d:+2d"), "h", ca_blob, ErrCertNotYetValid()},
      {"user certificate", Signed(ca, "k6", false, "h", "-5m:+1h"), "h", ca_blob,
       ErrCertWrongType()},
  };
  // The authority given as a certificate is never trusted, even when the
  // certificate's key signed.
  std::string ca_cert = Signed(ca, "ca_as_cert", false, "x", "-5m:+1h");
  cases.push_back({"authority is a certificate", Signed(ca, "k7", true, "h", "-5m:+1h"), "h",
                   ca_cert, ErrCertUnknownAuthority()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ParseCertificate(c.cert);
    ASSERT_TRUE(cert) << cert.error().message();
    base::Error err = CheckHostCertificate(*cert, c.authority, c.host, now);
    EXPECT_TRUE(base::Is(err, c.want)) << err.message();
  }

  // No principals: valid for any name.
  auto any = ParseCertificate(Signed(ca, "k8", true, "", "-5m:+1h"));
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->principals.empty());
  EXPECT_FALSE(CheckHostCertificate(*any, ca_blob, "whatever.example", now));
}

TEST_F(CertTest, ValidityBoundsAreSecondExact) {
  std::string ca = Path("ca");
  ASSERT_FALSE(testing::MakeKey(ca));
  // The bounds are read back from the certificate instead of being computed here, so the test
  // depends neither on the current time nor on the time zone in which ssh-keygen reads dates.
  auto cert = ParseCertificate(Signed(ca, "k", true, "h", "20300101:20300102"));
  ASSERT_TRUE(cert);
  std::string ca_blob = Blob(ca + ".pub");
  auto at = [](uint64_t s) { return base::Clock::time_point(std::chrono::seconds(s)); };
  // The period includes its first second and excludes its last: valid_after - 1 is refused,
  // valid_after and valid_before - 1 are accepted, and valid_before itself counts as expired.
  EXPECT_TRUE(base::Is(CheckHostCertificate(*cert, ca_blob, "h", at(cert->valid_after - 1)),
                       ErrCertNotYetValid()));
  EXPECT_FALSE(CheckHostCertificate(*cert, ca_blob, "h", at(cert->valid_after)));
  EXPECT_FALSE(CheckHostCertificate(*cert, ca_blob, "h", at(cert->valid_before - 1)));
  EXPECT_TRUE(base::Is(CheckHostCertificate(*cert, ca_blob, "h", at(cert->valid_before)),
                       ErrCertExpired()));
}

TEST_F(CertTest, TamperedCertificateFailsItsSignature) {
  // Each authority type takes its own path through signature verification, so each must notice the
  // change.
  for (const char* ca_type : {"ed25519", "ecdsa", "ecdsa-521", "rsa"}) {
    SCOPED_TRACE(ca_type);
    std::string ca = Path(std::string("ca_") + ca_type);
    ASSERT_FALSE(testing::MakeKey(ca, ca_type));
    std::string blob = Signed(ca, std::string("k_") + ca_type, true, "h", "-5m:+1h");
    auto good = ParseCertificate(blob);
    ASSERT_TRUE(good);
    // Change one byte of the key id: the certificate still parses but no
    // longer matches its signature.
    size_t at = blob.find("tolv-test");
    // The key id is expected to hold this text; without it there would be no byte to change.
    ASSERT_NE(at, std::string::npos);
    // One letter replaces another, so the length in front of the string still fits and parsing
    // gets as far as before.
    blob[at] = 'T';
    auto bad = ParseCertificate(blob);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(base::Is(CheckHostCertificate(*bad, Blob(ca + ".pub"), "h", base::Clock::now()),
                         ErrCertBadSignature()));
  }
}

TEST_F(CertTest, TruncatedOrExtendedBlobsAreRefused) {
  std::string ca = Path("ca");
  ASSERT_FALSE(testing::MakeKey(ca));
  std::string blob = Signed(ca, "k", true, "h", "-5m:+1h");
  // The whole blob must parse first, otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(ParseCertificate(blob));
  // Runs from the empty string up to one byte short of the whole, so a cut falls inside each field
  // and on each border between fields.
  for (size_t n = 0; n < blob.size(); n++) {
    EXPECT_FALSE(ParseCertificate(blob.substr(0, n))) << n;
  }
  // Bytes after the signature are refused too, not ignored.
  EXPECT_FALSE(ParseCertificate(blob + "x"));
  // A plain key is not a certificate.
  EXPECT_FALSE(ParseCertificate(Blob(ca + ".pub")));
}

TEST_F(CertTest, UserCertificateOptionsAndExtensions) {
  std::string ca = Path("ca");
  std::string key = Path("u");
  ASSERT_FALSE(testing::MakeKey(ca));
  ASSERT_FALSE(testing::MakeKey(key));
  // Without -h ssh-keygen makes a user certificate.
  ASSERT_TRUE(testing::SshKeygen({"-q", "-s", ca, "-I", "u", "-n", "alice", "-O",
                                  "force-command=/bin/true", "-O", "no-pty", key + ".pub"}));
  auto cert = ParseCertificate(Blob(key + "-cert.pub"));
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->cert_type, static_cast<uint32_t>(CertType::kUser));
  // Stops the test here if the count is off, since the next lines index the first entry.
  ASSERT_EQ(cert->critical_options.size(), 1u);
  EXPECT_EQ(cert->critical_options[0].first, "force-command");
  // The option's data is itself a wire string.
  EXPECT_EQ(WireReader(cert->critical_options[0].second).String(), "/bin/true");
  // no-pty removes permit-pty from the default extensions.
  std::vector<std::string> names;
  for (const auto& e : cert->extensions) names.push_back(e.first);
  EXPECT_EQ(std::count(names.begin(), names.end(), "permit-pty"), 0);
  // Finding an extension that was left alone shows that the list was really read, which gives the
  // zero count for permit-pty its meaning.
  EXPECT_EQ(std::count(names.begin(), names.end(), "permit-port-forwarding"), 1);
}

}  // namespace
}  // namespace tolv::ssh
