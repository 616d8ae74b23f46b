// The relay of the controller's event stream to the page: line by line,
// each unnamed event's data rewritten for the host, each event flushed at
// once, and every write bounded by 10 s.
#include <atomic>
#include <chrono>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::browser::browser {

namespace {

constexpr size_t kLineBufferLimit = (size_t{1} << 20) + 16;
constexpr size_t kLineLimit = (size_t{1} << 20) + 6;
constexpr auto kWriteLimit = std::chrono::seconds(10);

// Runs f with the reply's connection interrupted should it take longer than
// kWriteLimit.
template <class F>
auto WithinWriteLimit(const base::Context& ctx, web::ResponseWriter& w, F f) {
  auto [limited, cancel] = base::WithTimeout(ctx, kWriteLimit);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto stop = base::AfterFuncJoined(limited, [limited, expired, &w] {
    if (base::Is(limited.err(), base::ErrDeadlineExceeded())) {
      expired->store(true);
      (void)w.Interrupt();
    }
  });
  auto result = f();
  stop();
  cancel();
  return result;
}

// Reads one line at a time; the line end ("\n" or "\r\n") removed.
class LineReader {
 public:
  explicit LineReader(web::ResponseBody& body) : body_(body) {}
  // The next line; nullopt at the end of the stream (a last line without
  // an end is still returned); an error for a failed read or a line that
  // does not fit.
  base::Result<std::optional<std::string>> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kLineBufferLimit) return base::Fail(std::string("bufio.Scanner: token too long"));
      if (done_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      char chunk[16 * 1024];
      const size_t want = std::min(sizeof chunk, kLineBufferLimit - buf_.size());
      auto n = body_.Read(chunk, want);
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        done_ = true;
      } else {
        buf_.append(chunk, *n);
      }
    }
  }

 private:
  web::ResponseBody& body_;
  std::string buf_;
  size_t scanned_ = 0;
  bool done_ = false;
};

}  // namespace

base::Error Area::WriteEvents(const base::Context& ctx, web::ResponseWriter& w,
                              web::ResponseBody& stream) {
  LineReader reader(stream);
  bool named = false;
  for (;;) {
    auto next = reader.Next();
    if (!next) return next.error();
    if (!*next) return {};
    std::string line = std::move(**next);
    if (ctx.done()) return ctx.err();
    if (line.starts_with("event: ")) {
      named = line.size() > 7;
    } else if (line.starts_with("data: ") && !named) {
      auto host = StateForHost(std::string_view(line).substr(6));
      if (!host) return host.error();
      line = "data: " + *host;
    }
    if (line.size() > kLineLimit) return base::Error::New("浏览器事件超出大小限制");
    if (ctx.done()) return ctx.err();
    line.push_back('\n');
    auto wrote = WithinWriteLimit(ctx, w, [&] { return w.Write(line); });
    if (!wrote) return wrote.error();
    if (line == "\n") {
      base::Error flushed = WithinWriteLimit(ctx, w, [&] { return w.Flush(); });
      if (flushed) return flushed;
      named = false;
    }
  }
}

void Area::Events(web::ResponseWriter& w, web::Request& r) {
  auto stream = Subscribe(r.ctx);
  if (!stream) {
    return web::Error(w, "Browser unavailable", base::Is(stream.error(), ErrNotReady()) ? 409 : 502);
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Connection", "keep-alive");
  bool live = !r.ctx.done();
  if (live) {
    w.WriteHeader(200);
    live = !WithinWriteLimit(r.ctx, w, [&] { return w.Flush(); });
  }
  if (live) (void)WriteEvents(r.ctx, w, **stream);
  (void)(*stream)->Close();
}

}  // namespace tolv::browser::browser
