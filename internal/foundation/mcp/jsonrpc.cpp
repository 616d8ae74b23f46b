/*
 * Converts between JSON-RPC 2.0 text and messages. An id is kept as its JSON text from reading to
 * writing, so the number 7 and the string "7" stay distinct and a reply repeats exactly what the
 * peer sent. ReadMessage sorts a message by its members: method with an id is a request, method
 * without one a notification, and no method a response. The writers build the members after the id
 * and let Envelope add the rest.
 */
#include "internal/foundation/mcp/jsonrpc.h"

namespace tolv::mcp {

std::string Compact(const Value& v) {
  // Object keys keep the order they were added in (peers and agents read
  // records in their declared order); bytes that are not UTF-8 become U+FFFD.
  try {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

namespace {

// Null passes here because a response may carry it; a request with a null id is refused later.
bool ValidId(const Value& id) { return id.is_string() || id.is_number() || id.is_null(); }

}  // namespace

std::expected<Message, ReadFailure> ReadMessage(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(ReadFailure{kParseError, "Parse error", "null"});
  const Value& v = *parsed;
  if (!v.is_object()) return std::unexpected(ReadFailure{kInvalidRequest, "Invalid Request", "null"});
  std::string id;
  bool has_id = v.contains("id");
  if (has_id) {
    if (!ValidId(v["id"])) return std::unexpected(ReadFailure{kInvalidRequest, "Invalid Request", "null"});
    id = Compact(v["id"]);
  }
  // From here on a failure carries the id that was read, so the peer can match the error to its
  // request.
  auto invalid = [&] { return std::unexpected(ReadFailure{kInvalidRequest, "Invalid Request", has_id ? id : "null"}); };
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get<std::string>() != "2.0") return invalid();
  Message m;
  auto method = v.find("method");
  if (method != v.end()) {
    if (!method->is_string()) return invalid();
    m.method = method->get<std::string>();
    if (auto p = v.find("params"); p != v.end()) {
      if (!p->is_object() && !p->is_array()) return invalid();
      m.params = *p;
    }
    if (has_id) {
      if (v["id"].is_null()) return invalid();
      m.kind = MessageKind::Request;
      m.id = id;
    } else {
      m.kind = MessageKind::Notification;
    }
    return m;
  }
  if (!has_id) return invalid();
  m.kind = MessageKind::Response;
  m.id = id;
  auto result = v.find("result");
  auto error = v.find("error");
  // The two presence flags are equal when both members are there or both are missing, and either
  // case is refused. A result of null counts as present.
  if ((result != v.end()) == (error != v.end())) return invalid();
  if (result != v.end()) {
    m.result = *result;
    return m;
  }
  if (!error->is_object()) return invalid();
  RPCError e;
  auto code = error->find("code");
  if (code == error->end() || !code->is_number_integer()) return invalid();
  e.code = code->get<int64_t>();
  // Only the code is required. A message that is missing or not a string leaves the text empty
  // instead of failing the whole response.
  if (auto msg = error->find("message"); msg != error->end() && msg->is_string()) e.message = msg->get<std::string>();
  if (auto data = error->find("data"); data != error->end()) e.data = *data;
  m.error = std::move(e);
  return m;
}

namespace {

// The id and tail are pasted in unchanged, so both must already be valid JSON text. For id 7 and
// method "ping" without params the outcome is {"jsonrpc":"2.0","id":7,"method":"ping"}.
std::string Envelope(std::string_view id, std::string_view tail) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!id.empty()) {
    out += ",\"id\":";
    out += id;
  }
  out += tail;
  out += '}';
  return out;
}

}  // namespace

std::string WriteRequest(std::string_view id, std::string_view method, const Value& params) {
  std::string tail = ",\"method\":";
  json::AppendQuoted(tail, method);
  if (!params.is_null()) tail += ",\"params\":" + Compact(params);
  return Envelope(id, tail);
}

std::string WriteNotification(std::string_view method, const Value& params) {
  // The empty id makes Envelope leave the member out, which is what marks a notification.
  return WriteRequest("", method, params);
}

std::string WriteResult(std::string_view id, const Value& result) { return WriteRawResult(id, Compact(result)); }

// The result is not parsed or checked; text that is not valid JSON would spoil the whole message.
std::string WriteRawResult(std::string_view id, std::string_view result) {
  std::string tail = ",\"result\":";
  tail += result;
  return Envelope(id, tail);
}

std::string WriteError(std::string_view id, int64_t code, std::string_view message,
                       const std::optional<Value>& data) {
  std::string tail = ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::AppendQuoted(tail, message);
  if (data) tail += ",\"data\":" + Compact(*data);
  tail += '}';
  // An error without a known id must still say "id":null. An empty id passed on would drop the
  // member.
  return Envelope(id.empty() ? "null" : id, tail);
}

}  // namespace tolv::mcp
