// Trailer fields end to end: the server sends what a handler announced and
// set after its body, the client hands them out once the body is read, and
// the reverse proxy carries them on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/reverse_proxy.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::web {
namespace {

constexpr std::string_view kStatusField = "X-Tolv-Clipboard-Status";

// A download that announces its status, streams a body in two flushed
// pieces and sets the status afterwards.
void StatusDownload(ResponseWriter& w, Request& r) {
  w.header().Set("Content-Type", "application/x-tar");
  // The name has to be announced before the first Write, while the head can still change. The
  // value set at the end then travels after the body.
  w.header().Set("Trailer", std::string(kStatusField));
  (void)w.Write("first ");
  (void)w.Flush();
  (void)w.Write("second");
  w.header().Set(kStatusField, r.path == "/fail" ? "failed" : "ok");
}

// Puts a read failure into the returned text, so a failed comparison prints the error instead of
// just a missing body.
std::string ReadBody(ClientResponse& resp) {
  auto all = ReadAll(resp.body.get());
  return all ? *all : "<read failed: " + all.error().message() + ">";
}

TEST(Trailer, AnnouncedNamesAreCanonicalOnceAndNeverFramingFields) {
  Header h;
  // Two field lines form one list. Spaces are trimmed, "x-one" is put in canonical case and its
  // repeat dropped, and the order of first appearance is kept.
  h.Add("Trailer", "x-one, X-Two ,x-one");
  // The names that control framing, Set-Cookie and the empty entry between two commas are all left
  // out, so only x-three remains of this line.
  h.Add("Trailer", "Content-Length,Transfer-Encoding, trailer, Set-Cookie,,x-three");
  EXPECT_EQ(AnnouncedTrailers(h), (std::vector<std::string>{"X-One", "X-Two", "X-Three"}));

  ResponseRecorder rec;
  rec.header().Set("Trailer", "X-One");
  (void)rec.Write("body");
  rec.header().Set("X-One", "1");
  // Set after the body just like X-One but never announced, so it must not show up as a trailer.
  rec.header().Set("X-Other", "not announced");
  EXPECT_EQ(rec.trailer().Get("X-One"), "1");
  EXPECT_FALSE(rec.trailer().Has("X-Other"));
}

TEST(Trailer, ServerSendsTheValuesSetAfterTheBodyAfterTheLastChunk) {
  testing::TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/length") {
      // A declared length leaves no room for a trailer: none is announced.
      w.header().Set("Trailer", std::string(kStatusField));
      w.header().Set("Content-Length", "4");
      (void)w.Write("body");
      w.header().Set(kStatusField, "ok");
      return;
    }
    if (r.path == "/empty") {
      w.header().Set("Trailer", std::string(kStatusField));
      // Sends a head without any body bytes, so the trailer has to follow the closing chunk
      // directly.
      w.WriteHeader(200);
      w.header().Set(kStatusField, "ok");
      return;
    }
    StatusDownload(w, r);
  });
  struct Case {
    std::string request;
    // A chunk is its size in hexadecimal, then its bytes: "6" and "second". The chunk of size 0
    // ends the body, the trailer fields follow, and an empty line closes the reply.
    std::string want_tail;  // how the reply ends
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n",
       "6\r\nsecond\r\n0\r\nX-Tolv-Clipboard-Status: ok\r\n\r\n", true},
      {"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n",
       "6\r\nsecond\r\n0\r\nX-Tolv-Clipboard-Status: failed\r\n\r\n", true},
      // Nothing written but the trailer: still a chunked body that ends with it.
      {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n0\r\nX-Tolv-Clipboard-Status: ok\r\n\r\n",
       true},
      {"GET /length HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\nbody", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testing::RawClient raw(server.port());
    ASSERT_TRUE(raw.Send(c.request));
    auto head = raw.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << *head;
    EXPECT_EQ(head->find("Trailer: X-Tolv-Clipboard-Status") != std::string::npos, c.chunked)
        << *head;
    // The value set after the body is not in the head.
    EXPECT_EQ(head->find("X-Tolv-Clipboard-Status: "), std::string::npos) << *head;
    // Starts from the head because the tails for /empty and /length begin with the blank line that
    // ends it.
    std::string all = *head;
    // The connection may stay open after the reply, so reading cannot wait for its end. A chunked
    // reply is read up to the trailer's name and then to the closing blank line, the other by its
    // declared 4 bytes.
    auto rest = c.chunked ? raw.ReadUntil("0\r\nX-Tolv-Clipboard-Status") : raw.ReadExactly(4);
    ASSERT_TRUE(rest.has_value());
    all += *rest;
    if (c.chunked) {
      auto end = raw.ReadUntil("\r\n\r\n");
      ASSERT_TRUE(end.has_value());
      all += *end;
    }
    EXPECT_TRUE(all.ends_with(c.want_tail)) << all;
  }
  // HTTP/1.0 has no chunks: the body ends with the connection, no trailer.
  testing::RawClient old(server.port());
  ASSERT_TRUE(old.Send("GET /ok HTTP/1.0\r\n\r\n"));
  // Here the close marks the end of the body, so everything up to it is the reply.
  const std::string reply = old.ReadToEOF();
  EXPECT_TRUE(reply.ends_with("\r\n\r\nfirst second")) << reply;
  EXPECT_EQ(reply.find("Trailer"), std::string::npos) << reply;
}

TEST(Trailer, ClientHandsOutTheTrailerOnceTheBodyIsReadAndKeepsTheConnection) {
  testing::TestServer server(StatusDownload);
  auto transport = std::make_shared<Transport>();
  Client client(ClientOptions{.transport = transport});
  // Both requests go through one transport, which the count of dials below relies on.
  for (const std::string path : {"/ok", "/fail"}) {
    auto resp = client.Get(base::Context::Background(), server.URL(path));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->header.Get("Trailer"), kStatusField);
    // The trailer arrives behind the last chunk, so it cannot be known while the body is unread.
    EXPECT_FALSE(resp->body->trailer().Has(kStatusField)) << "not before the end";
    EXPECT_EQ(ReadBody(*resp), "first second");
    EXPECT_EQ(resp->body->trailer().Get(kStatusField), path == "/ok" ? "ok" : "failed");
    EXPECT_FALSE(resp->header.Has(kStatusField));
  }
  // One dial for two requests shows that the trailer was read to its end. Leftover bytes would be
  // taken for the start of the next reply.
  EXPECT_EQ(transport->Dials(), 1u) << "a reply with a trailer leaves the connection reusable";

  // A body wrapped for its end still shows the trailer.
  auto resp = client.Get(base::Context::Background(), server.URL("/ok"));
  ASSERT_TRUE(resp.has_value());
  // The wrapper takes the body over, so from here on it is read, and asked for its trailer,
  // through wrapped.
  auto wrapped = WithFinish(std::move(resp->body), [] {});
  auto all = ReadAll(wrapped.get());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(wrapped->trailer().Get(kStatusField), "ok");
}

// The handler takes over the connection and writes the reply by hand, which gives the test full
// control over the size of the trailer.
TEST(Trailer, ClientRefusesATrailerPastTheHeadLimit) {
  testing::TestServer server([](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    if (!conn) return;
    (void)(*conn)->Write(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Big\r\n\r\n"
        "3\r\nabc\r\n0\r\nX-Big: " +
        std::string(300 * 1024, 'b') + "\r\n\r\n");
    (void)(*conn)->Close();
  });
  TransportOptions options;
  // The limit is 65536 bytes and the trailer's value 307200. The head itself is far below the
  // limit, so Get succeeds and the error appears only when the body is read.
  options.max_response_header_bytes = 64 * 1024;
  Client client(ClientOptions{.transport = std::make_shared<Transport>(options)});
  auto resp = client.Get(base::Context::Background(), server.URL("/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto all = ReadAll(resp->body.get());
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(base::Is(all.error(), ErrResponseHeaderTooLarge())) << all.error().message();
  // Nothing of the refused trailer is handed out, not even a part of it.
  EXPECT_TRUE(resp->body->trailer().empty());
}

TEST(Trailer, ReverseProxyCarriesTheBackendsTrailer) {
  testing::TestServer backend(StatusDownload);
  auto target = url::Parse(backend.URL("/"));
  ASSERT_TRUE(target.has_value());
  ReverseProxyOptions options;
  options.director = SingleHostDirector(*target);
  // Declared before front, whose handler comes from it, so it is destroyed after that server.
  ReverseProxy proxy(std::move(options));
  testing::TestServer front(proxy.Handler());
  Client client;
  for (const std::string path : {"/ok", "/fail"}) {
    auto resp = client.Get(base::Context::Background(), front.URL(path));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    // The announcement has to pass through the proxy along with the value, and both outcomes are
    // tried so that a fixed value could not pass.
    EXPECT_EQ(resp->header.Get("Trailer"), kStatusField);
    EXPECT_EQ(ReadBody(*resp), "first second");
    EXPECT_EQ(resp->body->trailer().Get(kStatusField), path == "/ok" ? "ok" : "failed");
  }
}

}  // namespace
}  // namespace tolv::web
