#include "internal/foundation/web/http2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/mime.h"

namespace tolv::web {
namespace {

// How much of a reply waits in memory for the peer's window before a
// handler's Write blocks.
constexpr size_t kOutputCap = 1 << 20;
// Reply bytes held back before they are sent without a flush: a small
// reply leaves as one write with its head and its end.
constexpr size_t kCoalesceBytes = 16 * 1024;
// The most framed bytes gathered before they are written.
constexpr size_t kSendPiece = 128 * 1024;

class Session;

// One stream: its request body as it arrives and its reply as the handler
// writes it. mu guards everything below it.
struct Stream {
  int32_t id = 0;
  Request request;
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  std::string body_in;
  bool body_done = false;
  bool closed = false;  // the stream is gone (reset or finished)
  size_t header_bytes = 0;
  // The reply.
  std::string out;
  size_t out_pos = 0;
  bool out_done = false;
  bool submitted = false;  // the response head went to the session
};

class StreamBody : public Body {
 public:
  StreamBody(Session* session, Stream* stream) : session_(session), stream_(stream) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Session* session_;
  Stream* stream_;
};

class StreamWriter : public ResponseWriter {
 public:
  StreamWriter(Session* session, std::shared_ptr<Stream> stream)
      : session_(session), stream_(std::move(stream)) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Error Flush() override;
  base::Error Interrupt() override;
  // Sends the head if nothing was written and ends the reply.
  void Finish();

 private:
  Session* session_;
  std::shared_ptr<Stream> stream_;
  Header header_;
  bool wrote_header_ = false;
};

class Session {
 public:
  Session(const base::Context& ctx, Conn& conn, const HTTP2ServerOptions& options)
      : ctx_(ctx), conn_(conn), options_(options) {}

  base::Error Run();

  // Sends what the session has queued (lock order: write_mu_, then mu_).
  void Flush();
  // Queues the response head of a stream and its data source.
  void Submit(const std::shared_ptr<Stream>& s, int status, const Header& header);
  // Tells the session that a stream has more reply bytes (or its end),
  // sending them now when flush is set.
  void Resume(int32_t id, bool flush = true);
  // Gives the peer back window for n bytes of a stream's body.
  void Consume(int32_t id, size_t n);
  void Reset(int32_t id);
  void CloseConn() { conn_.Close(); }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self);
  static ssize_t ReadReply(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void* self);

  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void Start(const std::shared_ptr<Stream>& s);
  // A worker thread's hand-off slot: parked, it waits for its own job, so
  // that handing a stream over wakes exactly that thread, which then takes
  // no lock another thread may hold.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu
    bool go = false;            // guarded by mu: a job was handed over, or the pool stops
  };
  // Runs job on an idle worker of the session, or on a new one when none
  // is idle: every running stream has a worker of its own. False when no
  // worker could be started (the system is out of threads or memory).
  bool Dispatch(std::function<void()> job);
  void WorkerLoop(std::function<void()> job);
  // Lets the workers end once their jobs are done, and joins them.
  void StopWorkers();
  void IdleWatch();

  base::Context ctx_;
  Conn& conn_;
  const HTTP2ServerOptions& options_;
  std::mutex write_mu_;
  std::mutex mu_;  // the nghttp2 session and the stream table
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  // The workers: idle ones are parked, the one that worked last on top,
  // since its thread is the likeliest to be warm.
  std::mutex pool_mu_;
  std::vector<Worker*> parked_;
  std::vector<std::thread> workers_;
  bool pool_stop_ = false;
  // The idle watch: open streams and the time the last one closed.
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  int open_ = 0;
  base::Clock::time_point idle_since_ = base::Clock::now();
  bool stopping_ = false;
};

base::Result<size_t> StreamBody::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lock(stream_->mu);
  stream_->cv.wait(
      lock, [&] { return !stream_->body_in.empty() || stream_->body_done || stream_->closed; });
  if (stream_->body_in.empty()) {
    if (stream_->body_done) return size_t{0};
    return base::Fail("http2: stream closed");
  }
  size_t take = std::min(n, stream_->body_in.size());
  std::copy_n(stream_->body_in.data(), take, buf);
  stream_->body_in.erase(0, take);
  lock.unlock();
  session_->Consume(stream_->id, take);
  return take;
}

void StreamWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  session_->Submit(stream_, status, header_);
}

base::Result<size_t> StreamWriter::Write(std::string_view data) {
  if (!wrote_header_) {
    if (!header_.Has("Content-Type") && !data.empty())
      header_.Set("Content-Type", DetectContentType(data));
    WriteHeader(200);
  }
  if (data.empty()) return size_t{0};
  bool send_now = false;
  {
    std::unique_lock lock(stream_->mu);
    stream_->cv.wait(lock, [&] {
      return stream_->closed || stream_->out.size() - stream_->out_pos < kOutputCap;
    });
    if (stream_->closed) return base::Fail("http2: stream closed");
    if (stream_->out_pos > 0) {
      stream_->out.erase(0, stream_->out_pos);
      stream_->out_pos = 0;
    }
    stream_->out.append(data);
    // Small writes wait for more, the reply's end or a flush.
    send_now = stream_->out.size() - stream_->out_pos >= kCoalesceBytes;
  }
  session_->Resume(stream_->id, send_now);
  return data.size();
}

base::Error StreamWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  session_->Resume(stream_->id, true);
  return {};
}

base::Error StreamWriter::Interrupt() {
  session_->Reset(stream_->id);
  return {};
}

void StreamWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  {
    std::lock_guard lock(stream_->mu);
    stream_->out_done = true;
  }
  session_->Resume(stream_->id);
}

void Session::Flush() {
  std::lock_guard writing(write_mu_);
  std::string out;
  for (bool more = true; more;) {
    out.clear();
    {
      std::lock_guard lock(mu_);
      more = false;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        // A large reply leaves in pieces, so the peer starts reading while
        // the rest is framed.
        if (out.size() >= kSendPiece) {
          more = true;
          break;
        }
      }
    }
    if (!out.empty() && !conn_.Write(out)) {
      conn_.Close();
      return;
    }
  }
}

void Session::Submit(const std::shared_ptr<Stream>& s, int status, const Header& header) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& f : header.fields()) {
    std::string name = base::AsciiLower(f.name);
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" ||
        name == "upgrade" || name == "proxy-connection") {
      continue;
    }
    for (const auto& v : f.values) fields.emplace_back(name, v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &Session::ReadReply;
  {
    std::lock_guard lock(mu_);
    std::lock_guard slock(s->mu);
    if (s->closed) return;
    s->submitted = true;
    nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &provider);
  }
  // The head goes out with the first body bytes, the reply's end or an
  // explicit flush, so a small reply is one write.
}

void Session::Resume(int32_t id, bool flush) {
  {
    std::lock_guard lock(mu_);
    if (streams_.contains(id)) nghttp2_session_resume_data(session_, id);
  }
  if (flush) Flush();
}

void Session::Consume(int32_t id, size_t n) {
  {
    std::lock_guard lock(mu_);
    nghttp2_session_consume_connection(session_, n);
    if (streams_.contains(id)) nghttp2_session_consume_stream(session_, id, n);
  }
  Flush();
}

void Session::Reset(int32_t id) {
  {
    std::lock_guard lock(mu_);
    if (streams_.contains(id))
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  Flush();
}

ssize_t Session::ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  std::lock_guard lock(s->mu);
  size_t left = s->out.size() - s->out_pos;
  if (left == 0) {
    if (s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t take = std::min(len, left);
  std::copy_n(s->out.data() + s->out_pos, take, buf);
  s->out_pos += take;
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
    if (s->out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  s->cv.notify_all();
  return static_cast<ssize_t>(take);
}

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto* session = static_cast<Session*>(self);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  s->request.proto = "HTTP/2.0";
  s->request.method.clear();
  s->request.remote_addr = session->conn_.RemoteAddr();
  session->streams_[s->id] = s;
  {
    std::lock_guard lock(session->idle_mu_);
    ++session->open_;
  }
  return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self) {
  auto* session = static_cast<Session*>(self);
  auto s = session->Find(f->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += nlen + vlen + 32;
  if (s->header_bytes > session->options_.max_header_bytes)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string v(reinterpret_cast<const char*>(value), vlen);
  Request& r = s->request;
  if (n == ":method") {
    r.method = v;
  } else if (n == ":path") {
    r.target = v;
  } else if (n == ":authority") {
    r.host = v;
  } else if (n.starts_with(":")) {
    // :scheme and others carry nothing a handler reads.
  } else if (n == "host") {
    if (r.host.empty()) r.host = v;
  } else {
    r.header.Add(std::string(n), v);
  }
  return 0;
}

void Session::Start(const std::shared_ptr<Stream>& s) {
  Request& r = s->request;
  std::string_view target = r.target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  auto path = url::Unescape(target.substr(0, q));
  if (r.method.empty() || target.empty() || target[0] != '/' || !path) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  r.path = *path;
  if (std::string cl = r.header.Get("Content-Length"); !cl.empty()) {
    r.content_length = std::strtoll(cl.c_str(), nullptr, 10);
  } else {
    r.content_length = s->body_done ? 0 : -1;
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  r.ctx = ctx;
  s->cancel = cancel;
  const bool started = Dispatch([this, s] {
    StreamBody body(this, s.get());
    s->request.body = &body;
    StreamWriter w(this, s);
    try {
      options_.handler(w, s->request);
    } catch (...) {
      Reset(s->id);
    }
    w.Finish();
    s->request.body = nullptr;
  });
  // The peer may try the request again, on this connection or another.
  if (!started) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
}

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto* session = static_cast<Session*>(self);
  auto s = session->Find(f->hd.stream_id);
  if (!s) return 0;
  const bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end) s->body_done = true;
    session->Start(s);
  } else if (f->hd.type == NGHTTP2_DATA && end) {
    std::lock_guard lock(s->mu);
    s->body_done = true;
    s->cv.notify_all();
  }
  return 0;
}

int Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* self) {
  auto* session = static_cast<Session*>(self);
  auto s = session->Find(id);
  if (!s) {
    nghttp2_session_consume_connection(session->session_, len);
    return 0;
  }
  std::lock_guard lock(s->mu);
  s->body_in.append(reinterpret_cast<const char*>(data), len);
  s->cv.notify_all();
  return 0;
}

int Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto* session = static_cast<Session*>(self);
  auto s = session->Find(id);
  if (!s) return 0;
  session->streams_.erase(id);
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
  if (s->cancel) s->cancel();
  // The idle watch is not woken: it looks again by itself (IdleWatch), so a
  // stream's end, which runs before the reply's last bytes are written,
  // wakes no other thread.
  std::lock_guard lock(session->idle_mu_);
  if (--session->open_ == 0) session->idle_since_ = base::Clock::now();
  return 0;
}

bool Session::Dispatch(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(pool_mu_);
    if (parked_.empty()) {
      // Called from nghttp2's callbacks: nothing may be thrown through them.
      try {
        workers_.emplace_back([this, job = std::move(job)]() mutable { WorkerLoop(std::move(job)); });
      } catch (...) {
        return false;
      }
      return true;
    }
    w = parked_.back();
    parked_.pop_back();
  }
  // Unparked, the worker is this call's alone: it wakes to its own lock,
  // free by then, and runs the job. It cannot end before the notify below
  // reaches it: only StopWorkers ends workers, and it runs on the reading
  // thread, as this call does.
  {
    std::lock_guard lock(w->mu);
    w->job = std::move(job);
    w->go = true;
  }
  w->cv.notify_one();
  return true;
}

void Session::WorkerLoop(std::function<void()> job) {
  Worker self;
  for (;;) {
    job();
    job = nullptr;
    {
      std::lock_guard lock(pool_mu_);
      if (pool_stop_) return;
      parked_.push_back(&self);
    }
    std::unique_lock lock(self.mu);
    self.cv.wait(lock, [&] { return self.go; });
    self.go = false;
    if (!self.job) return;  // the pool stops
    job = std::move(self.job);
    self.job = nullptr;
  }
}

void Session::StopWorkers() {
  std::vector<std::thread> workers;
  std::vector<Worker*> parked;
  {
    std::lock_guard lock(pool_mu_);
    pool_stop_ = true;
    parked.swap(parked_);
    workers.swap(workers_);
  }
  // A parked worker is woken with no job and ends; a busy one sees the stop
  // once its job is done. The notify is made under the worker's lock: once
  // woken, the worker may end and take its slot with it.
  for (Worker* w : parked) {
    std::lock_guard lock(w->mu);
    w->go = true;
    w->cv.notify_one();
  }
  for (auto& t : workers) t.join();
}

void Session::IdleWatch() {
  std::unique_lock lock(idle_mu_);
  while (!stopping_) {
    // With streams open the connection cannot be idle for a whole time-out
    // before the next look.
    if (open_ > 0) {
      idle_cv_.wait_for(lock, options_.idle_timeout);
      continue;
    }
    auto until = idle_since_ + options_.idle_timeout;
    if (base::Clock::now() >= until) {
      lock.unlock();
      conn_.Close();
      return;
    }
    idle_cv_.wait_until(lock, until);
  }
}

base::Error Session::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window is given back as handlers read their bodies, so a peer can
  // never have more than a window of body waiting in memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_bytes)},
  };
  {
    std::lock_guard lock(mu_);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          options_.connection_window);
  }
  Flush();

  auto unwatch = base::AfterFuncJoined(ctx_, [this] { conn_.Close(); });
  std::thread idle([this] { IdleWatch(); });
  char buf[64 * 1024];
  for (;;) {
    auto n = conn_.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    ssize_t rc;
    {
      std::lock_guard lock(mu_);
      rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), *n);
    }
    if (rc < 0) break;
    Flush();
    bool more;
    {
      std::lock_guard lock(mu_);
      more = nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
    }
    if (!more) break;
  }
  unwatch();
  conn_.Close();
  // Every stream ends: its handler's reads and writes fail and its context
  // is cancelled.
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : streams_) {
      {
        std::lock_guard slock(s->mu);
        s->closed = true;
        s->cv.notify_all();
      }
      if (s->cancel) s->cancel();
    }
  }
  StopWorkers();
  {
    std::lock_guard lock(idle_mu_);
    stopping_ = true;
    idle_cv_.notify_all();
  }
  idle.join();
  {
    std::lock_guard lock(mu_);
    streams_.clear();
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  return ctx_.err();
}

}  // namespace

base::Error ServeHTTP2(const base::Context& ctx, Conn& conn, const HTTP2ServerOptions& options) {
  Session session(ctx, conn, options);
  return session.Run();
}

}  // namespace tolv::web
