// The reply writer of a server connection (server_impl.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/splice.h"

namespace tolv::web {

struct ServerConn;
class ServerBody;

// The ResponseWriter of one request on a server connection.
class ConnWriter : public ResponseWriter, public PipeWriter {
 public:
  ConnWriter(Server::Impl& srv, ServerConn& c, const Request& req, ServerBody& body,
             bool close_after)
      : srv_(srv),
        c_(c),
        req_(req),
        body_(body),
        head_(req.method == "HEAD"),
        http10_(req.proto == "HTTP/1.0"),
        close_after_(close_after) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Error Flush() override;
  base::Result<size_t> WriteFromPipe(SplicePipe& pipe) override;
  base::Result<std::unique_ptr<Conn>> Hijack() override;
  base::Error Interrupt() override;

  // Completes the reply after the handler returned.
  void Finish();

  // Throws away a reply that has not gone out, for the 500 after a panic.
  bool Reset();

  bool hijacked() const { return hijacked_; }
  const bool* head_sent_flag() const { return &head_sent_; }
  bool close_after() const { return close_after_ || static_cast<bool>(write_err_); }
  bool write_failed() const { return static_cast<bool>(write_err_); }
  void set_close_after() { close_after_ = true; }

 private:
  void AppendStatusLine(int status, std::string* out) const;
  static bool ValidFieldName(std::string_view name);
  static void AppendFields(const Header& h, std::string* out);

  // Builds the status line and header once, into out_.
  void SendHead(bool final);

  // Whether an unread request body can be skipped after the reply.
  bool final_body_ok() const;

  // Sends the head (if waiting), the kept-back body bytes and `more`, framed
  // as one chunk when the reply is chunked, and the last chunk when `last`.
  void SendBody(std::string_view more, bool last);

  void Send(std::span<const std::string_view> pieces);
  void Send(std::initializer_list<std::string_view> pieces);

  Server::Impl& srv_;
  ServerConn& c_;
  const Request& req_;
  ServerBody& body_;
  const bool head_;
  const bool http10_;
  bool close_after_;

  Header header_;
  Header sent_header_;  // the header as it was at WriteHeader
  int status_ = 200;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;  // Content-Length the handler set
  int64_t written_ = 0;    // body bytes the handler wrote
  std::string pending_;    // body bytes not yet sent
  std::string out_;        // the head, built and not yet sent
  // The trailer fields announced in the head ("Trailer"), sent after the
  // last chunk with the values the handler set by then.
  std::vector<std::string> trailer_names_;
  base::Error write_err_;
};

}  // namespace tolv::web
