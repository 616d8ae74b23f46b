/*
 * Answers each POST by reading its body under a size limit, parsing it as one JSON-RPC message and
 * passing a request to a server built for that call. Each check writes its own reply and returns,
 * so the factory runs only for a valid request. The reply format is chosen last, from the Accept
 * header.
 */
#include "internal/foundation/mcp/http_transport.h"

#include <string>

#include "internal/foundation/base/text.h"

namespace tolv::mcp {

namespace {

// The headers must be set before WriteHeader, which sends them. The length counts bytes, not
// characters.
void Reply(web::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// True when the Accept header names the media type (parameters ignored).
bool Accepts(const web::Header& h, std::string_view type) {
  for (const auto& value : h.Values("Accept")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      if (base::AsciiEqualFold(base::TrimSpace(item), type)) return true;
    }
  }
  return false;
}

}  // namespace

web::HandlerFunc StreamableHTTPHandler(ServerFactory factory) {
  return [factory = std::move(factory)](web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
      w.header().Set("Allow", "POST");
      web::Error(w, "method not allowed", 405);
      return;
    }
    auto body = web::ReadAllLimited(r.body, kMaxRequestBody);
    if (!body) {
      if (base::As<web::BodyTooLargeError>(body.error()) != nullptr) {
        web::Error(w, "request body exceeds " + std::to_string(kMaxRequestBody) + " bytes", 413);
      } else {
        web::Error(w, "failed to read body", 400);
      }
      return;
    }
    auto message = ReadMessage(*body);
    if (!message) {
      Reply(w, 400, WriteError(message.error().id, message.error().code, message.error().message));
      return;
    }
    // Notifications and responses are acknowledged here and reach no server.
    if (message->kind != MessageKind::Request) {
      w.WriteHeader(202);
      return;
    }
    auto server = factory(r);
    std::string answer = server->Handle(r.ctx, *message);
    bool events = Accepts(r.header, "text/event-stream") && !Accepts(r.header, "application/json");
    if (!events) {
      Reply(w, 200, answer);
      return;
    }
    // A single data line is enough only while the answer holds no raw newline, as a newline would
    // end the field.
    std::string event = "event: message\ndata: " + answer + "\n\n";
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.header().Set("Content-Length", std::to_string(event.size()));
    w.WriteHeader(200);
    (void)w.Write(event);
  };
}

}  // namespace tolv::mcp
