/*
 * Runs a batch of requests as concurrent HTTP/2 streams on the calling thread, with no locking. Do
 * queues the requests in the nghttp2 session, then alternates Send and Receive until each stream
 * has closed. nghttp2 calls back from inside those two steps: ReadBody supplies request bytes
 * while frames are built, and OnHeader, OnData and OnClose fill the replies while input is parsed.
 * The streams table links a stream id to its request and reply, and frames for an id it lacks are
 * ignored.
 */
#include "internal/foundation/web/http2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "internal/foundation/base/text.h"

namespace tolv::web {

struct HTTP2Client::Impl {
  Conn& conn;
  HTTP2ClientOptions options;
  nghttp2_session* session = nullptr;
  // Owns neither pointer: request belongs to Do's caller, and reply points into Do's own vector.
  struct Pending {
    const HTTP2Request* request = nullptr;
    size_t sent = 0;
    HTTP2Reply* reply = nullptr;
    bool done = false;
  };
  std::map<int32_t, Pending*> streams;
  bool broken = false;

  explicit Impl(Conn& c, HTTP2ClientOptions o) : conn(c), options(o) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::OnClose);
    // nghttp2 hands this back to the callbacks as self, so the Impl must keep its address while
    // the session lives. The session copies the callback table, which can then be deleted.
    nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.stream_window)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The SETTINGS value covers single streams only; stream id 0 here means the whole connection.
    // With the defaults, eight streams can each fill their 8 MiB window before the 64 MiB
    // connection window runs out.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, options.connection_window);
  }
  ~Impl() { nghttp2_session_del(session); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto it = impl->streams.find(f->hd.stream_id);
    if (it == impl->streams.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nlen);
    std::string v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") {
      it->second->reply->status = std::atoi(v.c_str());
    } else {
      it->second->reply->header.Add(std::string(n), v);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto it = impl->streams.find(id);
    if (it != impl->streams.end())
      it->second->reply->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto it = impl->streams.find(id);
    if (it != impl->streams.end()) {
      // Set for a clean end too, where code is 0. The entry stays in the table because Do still
      // has to count it as done.
      it->second->done = true;
      it->second->reply->reset = code;
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* p = static_cast<Pending*>(src->ptr);
    const std::string& body = p->request->body;
    // A 40,000 byte body with len 16,384 goes out as 16,384, 16,384 and 7,232 bytes, the last with
    // EOF. An empty body gets EOF on the first call.
    size_t take = std::min(len, body.size() - p->sent);
    std::copy_n(body.data() + p->sent, take, buf);
    p->sent += take;
    if (p->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(take);
  }

  bool Send() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      // Copied because data is only valid until the next nghttp2_session_mem_send.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) return true;
    return conn.Write(out).has_value();
  }
  // Parsing can queue answers such as a SETTINGS acknowledgement or window updates, so callers
  // follow a successful Receive with Send.
  bool Receive() {
    char buf[64 * 1024];
    auto n = conn.Read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    return nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), *n) >= 0;
  }
};

HTTP2Client::HTTP2Client(Conn& conn, HTTP2ClientOptions options) : impl_(new Impl(conn, options)) {}
HTTP2Client::~HTTP2Client() { delete impl_; }

base::Result<std::vector<HTTP2Reply>> HTTP2Client::Do(const std::vector<HTTP2Request>& requests) {
  // Sized up front so that the reply pointers taken below stay valid.
  std::vector<HTTP2Reply> replies(requests.size());
  // Stable places for the data sources: the table is not changed while the
  // streams run.
  std::vector<std::unique_ptr<Impl::Pending>> pending;
  impl_->streams.clear();
  for (size_t i = 0; i < requests.size(); ++i) {
    const HTTP2Request& r = requests[i];
    // HTTP/2 wants the pseudo-header fields before the others, and field names in lower case.
    std::vector<std::pair<std::string, std::string>> fields = {{":method", r.method},
                                                               {":scheme", "https"},
                                                               {":path", r.path},
                                                               {":authority", r.authority}};
    for (const auto& f : r.header.fields())
      for (const auto& v : f.values) fields.emplace_back(base::AsciiLower(f.name), v);
    // Points into the strings of fields, so it is built only once fields has stopped growing.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto& p = pending.emplace_back(std::make_unique<Impl::Pending>());
    p->request = &r;
    p->reply = &replies[i];
    nghttp2_data_provider provider{};
    provider.source.ptr = p.get();
    provider.read_callback = &Impl::ReadBody;
    // This only queues the request: ReadBody cannot run before Send, by which time the stream is
    // in the table. Without a provider the HEADERS frame itself ends the stream.
    int32_t id =
        nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                               r.has_body || !r.body.empty() ? &provider : nullptr, nullptr);
    if (id < 0) return base::Fail(std::string("http2: submit: ") + nghttp2_strerror(id));
    impl_->streams[id] = p.get();
  }
  // True for an empty table, so an empty batch returns without reading.
  auto all_done = [&] {
    return std::all_of(impl_->streams.begin(), impl_->streams.end(),
                       [](const auto& e) { return e.second->done; });
  };
  if (!impl_->Send()) return base::Fail("http2: connection closed");
  while (!all_done()) {
    if (!impl_->Receive()) return base::Fail("http2: connection closed");
    if (!impl_->Send()) return base::Fail("http2: connection closed");
  }
  impl_->streams.clear();
  return replies;
}

void HTTP2Client::WaitClosed() {
  // Sends the queued settings even if Do was never called.
  impl_->Send();
  while (impl_->Receive()) impl_->Send();
}

}  // namespace tolv::web
