/*
 * These tests drive the pinned TLS link from its parts up to the whole: pin syntax, identity
 * creation, the peer check, the WebSocket byte stream, and finally complete handshakes. Identities
 * come from repeated-byte seeds, so one fill value stands for one key and gives one pin, while
 * different fills play different devices. Link tests run in one process over a socketpair, with no
 * network. Since the sockets hold a limited amount, a large transfer puts one side on a second
 * thread, which is joined before its results are read. Expected error texts are compared
 * literally, so rewording a message in the code under test breaks them.
 */
#include "internal/browser/phonetls/phonetls.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::browser::phonetls {
namespace {

// The length matters: IdentityFromKey takes 64 bytes, and SignerKinds below shows 63 being
// refused. Equal fills give equal keys, which the tests use to get a second certificate for the
// same pin.
std::vector<uint8_t> SeedKey(uint8_t fill) {
  std::vector<uint8_t> key(64, fill);  // the public half is not looked at
  return key;
}

Identity MustIdentity(uint8_t fill) {
  auto key = SeedKey(fill);
  auto id = IdentityFromKey(key);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  return std::move(*id);
}

// The PKCS#8 DER of a fresh key made by gen.
std::vector<uint8_t> KeyDER(EVP_PKEY* key) {
  // The function takes ownership of key and frees it at the end, so a caller can pass the result
  // of a generator call directly and must not use it afterwards.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself. The bytes are copied into the vector
  // before OPENSSL_free releases it.
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// Two WebSockets joined over a socketpair: the first the server's end, the
// second the client's.
std::pair<std::unique_ptr<web::WebSocket>, std::unique_ptr<web::WebSocket>> SocketPair(
    int sndbuf = 0) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Shrinking the server's send buffer and the client's receive buffer makes a server write block
  // after little data when the client does not read. Zero keeps the system defaults.
  if (sndbuf > 0) {
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  }
  auto a = web::NewFdConn(fds[0], fds[0]);
  auto b = web::NewFdConn(fds[1], fds[1]);
  return {std::make_unique<web::WebSocket>(std::move(*a), false, 1, 1 << 20, ""),
          std::make_unique<web::WebSocket>(std::move(*b), false, 1, 1 << 20, "", 15, true)};
}

TEST(RemoteLinkPin, CanonicalFormOnly) {
  // Three 0x7f bytes encode as "f39/", so the digest's text holds a slash. That makes the standard
  // and URL alphabets give different strings, without which the URL case below would equal the
  // good pin.
  std::string digest(32, '\x7f');
  std::string good = "sha256:" + base::Base64Encode(digest, base::Base64Alphabet::Std);
  // The prefix takes 7 characters, and 32 bytes make 11 Base64 groups of 4, which is 44, together
  // 51.
  ASSERT_EQ(good.size(), 51u);
  // The 31-byte and 33-byte digests also encode to 44 characters, so their pins have the right
  // total length and only the decoded size or the padding tells them apart.
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {good, true},
      {good.substr(7), false},                   // no prefix
      {good.substr(0, good.size() - 1), false},  // padding missing
      {"sha256:" + base::Base64Encode(digest, base::Base64Alphabet::URL), false},  // URL alphabet
      {"sha256:" + base::Base64Encode(std::string(31, 'a'), base::Base64Alphabet::Std), false},
      {"sha256:" + base::Base64Encode(std::string(33, 'a'), base::Base64Alphabet::Std), false},
      {" " + good, false},
      {"SHA256:" + good.substr(7), false},
  };
  for (const auto& c : cases) {
    // The two entry points must agree: a pin that ValidPin refuses must not yield a verifier
    // either.
    EXPECT_EQ(ValidPin(c.pin), c.ok) << c.pin;
    EXPECT_EQ(PeerVerifier(c.pin).has_value(), c.ok) << c.pin;
  }
  // A last character whose spare bits are set does not encode back.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spare = good;
  // Index 49 is the last character before the padding sign. The last two digest bytes fill 16 of
  // the 18 bits in three characters, so its two low bits are spare and zero. Here "8" (60) becomes
  // "/" (63), which names the same 32 bytes in a second spelling.
  spare[49] = alphabet[alphabet.find(spare[49]) | 3];
  ASSERT_NE(spare, good);
  EXPECT_FALSE(ValidPin(spare));
  EXPECT_EQ(PeerVerifier("x").error().message(),
            "peer pin must be sha256: followed by padded Base64 of a SHA-256 SPKI digest");
}

TEST(RemoteLinkIdentity, CertificateFollowsTheTable) {
  // Taken before the identities are made, so the validity start can be bounded against it at the
  // end of the test.
  auto before = base::Clock::now();
  Identity a = MustIdentity(1);
  Identity b = MustIdentity(1);
  Identity other = MustIdentity(2);
  // The pin depends on the key alone. Two identities of one key share it although each gets its
  // own serial number and therefore different certificate bytes.
  EXPECT_EQ(a.pin, b.pin);
  EXPECT_NE(a.serial_hex, b.serial_hex);
  EXPECT_NE(a.certificate[0], b.certificate[0]);
  EXPECT_NE(a.pin, other.pin);
  EXPECT_TRUE(ValidPin(a.pin));
  ASSERT_EQ(a.certificate.size(), 1u);

  // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a separate pointer
  // variable.
  const auto* p = reinterpret_cast<const unsigned char*>(a.certificate[0].data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(a.certificate[0].size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Tolv temporary remote identity");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  // This pointer is borrowed from cert: it is not freed on its own and must not be used after
  // X509_free.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed
  // The two extensions are the key usage and the extended key usage read next, so adding another
  // one to the certificate fails here.
  EXPECT_EQ(X509_get_ext_count(cert), 2);
  // OpenSSL answers UINT32_MAX for a certificate without the extension, so equality also proves
  // that it is present.
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  // Unlike the public key above, this list is a fresh copy that the caller must free, together
  // with its elements.
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  // Both purposes are needed because the same kind of identity serves at either end of the link.
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  X509_free(cert);

  using std::chrono::seconds;
  // The window opens about 60 seconds before creation. Certificate times hold whole seconds, so
  // the bounds of 59 and 62 leave room for rounding and for the time the call takes.
  EXPECT_LE(a.not_before, before - seconds(59));
  EXPECT_GE(a.not_before, before - seconds(62));
  // A day of 86400 seconds plus the 60 before creation gives 86460, with one second allowed for
  // rounding.
  EXPECT_NEAR(std::chrono::duration_cast<seconds>(a.not_after - a.not_before).count(),
              24 * 3600 + 60, 1);
  EXPECT_LE(a.serial_hex.size(), 32u);
}

TEST(RemoteLinkIdentity, SignerKinds) {
  // One byte short of the accepted length, so the size check itself is what answers.
  EXPECT_EQ(IdentityFromKey(std::vector<uint8_t>(63, 1)).error().message(),
            "invalid Ed25519 identity key");
  EXPECT_EQ(IdentityFromSigner({}).error().message(), "device identity signer is required");

  // A P-256 signer is the accepted alternative to Ed25519, and its pin has the same form. The two
  // refusals that follow are distinct: P-384 is the right key type on the wrong curve, RSA the
  // wrong type altogether.
  auto p256 = KeyDER(EVP_EC_gen("P-256"));
  auto id = IdentityFromSigner(p256);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(ValidPin(id->pin));

  auto p384 = KeyDER(EVP_EC_gen("P-384"));
  EXPECT_EQ(IdentityFromSigner(p384).error().message(), "device ECDSA signer must use P-256");
  auto rsa = KeyDER(EVP_RSA_gen(2048));
  EXPECT_EQ(IdentityFromSigner(rsa).error().message(),
            "device identity signer must use Ed25519 or P-256");
}

// A certificate of the key of seed fill whose window is [now+from, now+until).
std::string CertificateWithWindow(uint8_t fill, long from, long until) {
  // Ed25519 takes a 32-byte seed. The same fill as in MustIdentity gives the same key and so the
  // same pin, which lets a test vary only the dates.
  std::vector<uint8_t> seed(32, fill);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  // Both offsets are seconds from now and may be negative: -7200 and -3600 describe a certificate
  // that ended an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), until);
  X509_set_pubkey(cert, key);
  // Ed25519 hashes internally, so OpenSSL requires a null digest here and fails the signing if one
  // is given.
  X509_sign(cert, key, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(RemoteLinkVerifier, ChecksInOrder) {
  Identity peer = MustIdentity(3);
  auto check = PeerVerifier(peer.pin);
  ASSERT_TRUE(check.has_value());
  // 0x0304 is the protocol number of TLS 1.3 and 0x0303 that of TLS 1.2.
  web::TLSPeerState good{0x0304, std::string(kProtocol), peer.certificate};
  // The verifier returns an error value that is true when set, so EXPECT_FALSE means the peer was
  // accepted.
  EXPECT_FALSE((*check)(good));

  // Each case departs from the accepted state in one respect, so its message can be tied to one
  // check. The expired and future certificates carry the right key, and the other key comes in a
  // certificate valid now.
  struct Case {
    std::string name;
    web::TLSPeerState state;
    std::string want;
  } cases[] = {
      {"tls 1.2",
       {0x0303, std::string(kProtocol), peer.certificate},
       "peer did not negotiate the required TLS version and application protocol"},
      {"no protocol",
       {0x0304, "", peer.certificate},
       "peer did not negotiate the required TLS version and application protocol"},
      {"no certificate",
       {0x0304, std::string(kProtocol), {}},
       "peer did not provide an identity certificate"},
      {"expired",
       {0x0304, std::string(kProtocol), {CertificateWithWindow(3, -7200, -3600)}},
       "peer identity certificate is outside its validity period"},
      {"not yet valid",
       {0x0304, std::string(kProtocol), {CertificateWithWindow(3, 3600, 7200)}},
       "peer identity certificate is outside its validity period"},
      {"other key",
       {0x0304, std::string(kProtocol), MustIdentity(4).certificate},
       "peer identity does not match the paired public key"},
  };
  for (const auto& c : cases) EXPECT_EQ((*check)(c.state).message(), c.want) << c.name;
  // The same key in a certificate valid now passes: only the pin matters.
  web::TLSPeerState same_key{0x0304, std::string(kProtocol), {CertificateWithWindow(3, -10, 10)}};
  EXPECT_FALSE((*check)(same_key));
}

TEST(RemoteLinkConn, WritesAreCutIntoMessagesAndTextCloses) {
  auto [server, client] = SocketPair();
  WebSocketConn conn(std::move(server));
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The client must read while the server writes, or a write larger than the socket buffers could
  // block for good. Any failure or non-binary message ends the loop, so the test then fails on the
  // comparison instead of hanging.
  auto reader = std::async(std::launch::async, [&client] {
    std::vector<size_t> sizes;
    std::string all;
    while (all.size() < 100000) {
      auto m = client->ReadMessage();
      if (!m || m->type != web::MessageType::kBinary) break;
      sizes.push_back(m->data.size());
      all += m->data;
    }
    return std::make_pair(sizes, all);
  });
  auto wrote = conn.Write(data);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_EQ(*wrote, data.size());
  auto [sizes, all] = reader.get();
  // Three full messages carry 98304 bytes, which leaves 1696 of the 100000 for the last.
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(all, data);

  // Reads join messages; empty ones are skipped.
  ASSERT_FALSE(client->WriteMessage(web::MessageType::kBinary, "ab"));
  ASSERT_FALSE(client->WriteMessage(web::MessageType::kBinary, ""));
  ASSERT_FALSE(client->WriteMessage(web::MessageType::kBinary, "cde"));
  std::string got;
  // Two bytes are fewer than "cde" holds, so the connection has to keep the rest of a message for
  // the next call. The loop demands more than zero bytes each time, because zero would mean the
  // end of the stream rather than an empty message.
  char buf[2];
  while (got.size() < 5) {
    auto n = conn.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcde");

  ASSERT_FALSE(client->WriteMessage(web::MessageType::kText, "hi"));
  auto text = conn.Read(buf, sizeof buf);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "remote transport accepts only binary WebSocket messages");
  // Closing happened once; the peer sees the end.
  EXPECT_FALSE(client->ReadMessage().has_value());
  // Close may be called again after the link has already closed itself, and repeated calls give
  // the same answer.
  EXPECT_EQ(conn.Close().message(), conn.Close().message());
}

TEST(RemoteLinkConn, WriteDeadlines) {
  {
    auto [server, client] = SocketPair();
    WebSocketConn conn(std::move(server));
    // The deadline has passed before the write starts. Such a write fails with a timeout but
    // leaves the link usable, unlike the blocked write in the second block.
    conn.SetWriteDeadline(base::Clock::now() - std::chrono::seconds(1));
    auto late = conn.Write("nothing");
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(base::IsNetTimeout(late.error()));
    // Nothing went out: the next message the peer sees is the one after.
    conn.SetWriteDeadline({});
    // The deadline was cleared with a zero time point just before, so this write has no limit.
    ASSERT_TRUE(conn.Write("later").has_value());
    auto m = client->ReadMessage();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "later");
  }
  {
    // The peer reads nothing, so a large write blocks until its deadline
    // closes the link.
    auto [server, client] = SocketPair(4096);
    WebSocketConn conn(std::move(server));
    conn.SetWriteDeadline(base::Clock::now() + std::chrono::milliseconds(300));
    auto start = base::Clock::now();
    // 8 MiB is far more than the small buffers can hold, so the write is certain to still be going
    // on when the 300 milliseconds run out.
    auto blocked = conn.Write(std::string(8 << 20, 'z'));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(base::IsNetTimeout(blocked.error())) << blocked.error().message();
    // A wide bound that only tells a write stopped by its deadline from one that hangs, so a slow
    // machine does not fail it.
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));
    // The link is closed: the peer reaches its end after the messages
    // that went out whole.
    size_t messages = 0;
    while (client->ReadMessage().has_value()) ++messages;
    // At 32768 bytes a message the whole write would be 256 messages. Fewer must arrive, since it
    // was cut off.
    EXPECT_LT(messages, (8u << 20) / kMaxOutgoingMessage);
  }
}

struct LinkEnds {
  // Both results start as failures, so an end that never ran cannot pass for a finished handshake.
  base::Result<std::unique_ptr<web::Conn>> server = base::Fail("not run");
  base::Result<std::unique_ptr<web::Conn>> client = base::Fail("not run");
};

// Runs both ends of a link: the server of identity `host` expecting `phone_pin`,
// the client of `phone` expecting `host_pin`.
LinkEnds RunLink(const Identity& host, std::string_view phone_pin, const Identity& phone,
                 std::string_view host_pin, HandshakeOptions client_options,
                 HandshakeOptions server_options = {}) {
  auto [server_ws, client_ws] = SocketPair();
  // These two settings override what the caller passed. In TLS the client speaks first, so a
  // client that waited for a message would leave both ends waiting for each other.
  client_options.server = false;
  client_options.wait_first_message = false;
  LinkEnds ends;
  // The handshakes need each other's messages and so must run at the same time. The lambda is
  // mutable because it moves its socket on into Handshake.
  std::thread client([&, ws = std::move(client_ws)]() mutable {
    ends.client =
        Handshake(base::Context::Background(), std::move(ws), phone, host_pin, client_options);
  });
  ends.server =
      Handshake(base::Context::Background(), std::move(server_ws), host, phone_pin, server_options);
  // The thread writes into ends and refers to the caller's identities, so it must be finished
  // before either is read or goes away.
  client.join();
  return ends;
}

TEST(RemoteLinkHandshake, PinnedEndsTalk) {
  Identity host = MustIdentity(10);
  Identity phone = MustIdentity(11);
  auto ends = RunLink(host, phone.pin, phone, host.pin, {});
  ASSERT_TRUE(ends.server.has_value()) << ends.server.error().message();
  ASSERT_TRUE(ends.client.has_value()) << ends.client.error().message();
  std::string big(200000, 'q');
  // The write runs on its own thread because 200000 bytes may not fit into the sockets until the
  // reader below drains them.
  auto writer = std::async(std::launch::async, [&] { return (*ends.client)->Write(big); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    auto n = (*ends.server)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_TRUE(writer.get().has_value());
  EXPECT_EQ(got, big);

  // After a large write the record layer's buffer has grown: small writes
  // that follow, either way, still arrive exactly, each once.
  auto read_exactly = [&buf](web::Conn& conn, size_t n) {
    std::string out;
    // Each read is capped at what is still missing, so it cannot swallow bytes of the following
    // write. An error or the end returns a short string, which fails the caller's comparison
    // instead of looping forever.
    while (out.size() < n) {
      auto r = conn.Read(buf, std::min(sizeof buf, n - out.size()));
      if (!r || *r == 0) break;
      out.append(buf, *r);
    }
    return out;
  };
  for (const bool from_phone : {true, false}) {
    web::Conn& sender = from_phone ? **ends.client : **ends.server;
    web::Conn& receiver = from_phone ? **ends.server : **ends.client;
    std::string sent(300000, '\0');
    // Adding the direction flag shifts the pattern by one, so the two directions carry different
    // data.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13 + from_phone);
    auto large = std::async(std::launch::async, [&] { return sender.Write(sent); });
    EXPECT_EQ(read_exactly(receiver, sent.size()), sent) << from_phone;
    // Waiting for the large write first keeps a single writer on the connection when the small
    // ones begin.
    ASSERT_TRUE(large.get().has_value());
    // Sizes run from 37 to 1480 bytes and the letter changes with each piece, so a repeated or
    // lost piece shows up as a wrong comparison.
    for (int i = 1; i <= 40; ++i) {
      std::string piece(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26));
      ASSERT_TRUE(sender.Write(piece).has_value());
      EXPECT_EQ(read_exactly(receiver, piece.size()), piece) << from_phone << " " << i;
    }
    // Nothing was sent twice: the next bytes are the next write's.
    ASSERT_TRUE(sender.Write("end").has_value());
    EXPECT_EQ(read_exactly(receiver, 3), "end") << from_phone;
    // Nothing may be left over once the expected bytes are read: surplus here would mean that data
    // arrived twice.
    EXPECT_EQ(receiver.Buffered(), 0u) << from_phone;
  }
}

TEST(RemoteLinkHandshake, RefusedPeers) {
  Identity host = MustIdentity(20);
  Identity phone = MustIdentity(21);
  Identity stranger = MustIdentity(22);
  struct Case {
    std::string name;
    const Identity* presented;
    HandshakeOptions client;
  } cases[] = {
      {"another key", &stranger, {}},
      {"tls 1.2 only", &phone, {.min_version = 0x0303, .max_version = 0x0303}},
      {"no protocol", &phone, {.protocols = {}}},
      {"another protocol", &phone, {.protocols = {"h2"}}},
  };
  for (auto& c : cases) {
    // The host pins the phone in each case, while the client presents c.presented and correctly
    // expects the host. The refusal therefore has to come from the server's side.
    auto ends = RunLink(host, phone.pin, *c.presented, host.pin, c.client);
    ASSERT_FALSE(ends.server.has_value()) << c.name;
    EXPECT_TRUE(ends.server.error().message().starts_with("remote TLS handshake: "))
        << c.name << ": " << ends.server.error().message();
    // In TLS 1.3 the client sends its certificate in its last flight and does not wait for a
    // verdict, so its own handshake can succeed before the server refuses it. Both outcomes are
    // allowed.
    if (ends.client) {
      // A client whose handshake ended before the server refused it finds the
      // link closed.
      char b[8];
      auto n = (*ends.client)->Read(b, sizeof b);
      EXPECT_TRUE(!n.has_value() || *n == 0) << c.name;
    }
  }
  // The loop checks only the message prefix. This run shows that the verifier's own reason
  // survives inside the handshake error.
  auto ends = RunLink(host, phone.pin, stranger, host.pin, {});
  EXPECT_NE(
      ends.server.error().message().find("peer identity does not match the paired public key"),
      std::string::npos)
      << ends.server.error().message();
}

TEST(RemoteLinkHandshake, FirstMessage) {
  Identity host = MustIdentity(30);
  Identity phone = MustIdentity(31);
  {
    auto [server_ws, client_ws] = SocketPair();
    // The message is already waiting in the socket when Handshake starts, so no second thread is
    // needed.
    ASSERT_FALSE(client_ws->WriteMessage(web::MessageType::kText, "hello"));
    auto r = Handshake(base::Context::Background(), std::move(server_ws), host, phone.pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "peer did not send a binary TLS handshake");
    EXPECT_FALSE(client_ws->ReadMessage().has_value());  // the link was closed
  }
  {
    // The client end stays open and silent until the block ends. If it were dropped early, the
    // server would see a closed link instead of a timeout.
    auto [server_ws, client_ws] = SocketPair();
    HandshakeOptions quick;
    quick.first_message_wait = std::chrono::milliseconds(200);
    auto r = Handshake(base::Context::Background(), std::move(server_ws), host, phone.pin, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "waiting for paired device: context deadline exceeded");
    // The added text must wrap the deadline error, not replace it, so callers can still recognise
    // the cause.
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  }
  {
    auto [server_ws, client_ws] = SocketPair();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread later([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c();
    });
    auto r = Handshake(ctx, std::move(server_ws), host, phone.pin);
    // The join comes before the assertions: an ASSERT that returned early would destroy a joinable
    // thread and terminate the program.
    later.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  }
  {
    auto r = Handshake(base::Context::Background(), nullptr, host, phone.pin);
    EXPECT_EQ(r.error().message(), "WebSocket connection is required");
    auto [server_ws, client_ws] = SocketPair();
    r = Handshake(base::Context::Background(), std::move(server_ws), host, "sha256:bad");
    EXPECT_EQ(r.error().message(),
              "peer pin must be sha256: followed by padded Base64 of a SHA-256 SPKI digest");
    // Handshake owns the socket from the call on and closes it even when it refuses the arguments,
    // so the client does not wait on a dead link.
    EXPECT_FALSE(client_ws->ReadMessage().has_value());
  }
}

}  // namespace
}  // namespace tolv::browser::phonetls
