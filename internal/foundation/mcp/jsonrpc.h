// JSON-RPC 2.0 messages as the Model Context Protocol carries them: requests,
// notifications, responses and errors, with ids kept as the raw JSON text the
// peer sent, and the codec that reads and writes one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::mcp {

using json::Value;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The largest message either side takes, in bytes of its JSON text.
inline constexpr size_t kMaxMessage = size_t{4} << 20;

struct RPCError {
  int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

enum class MessageKind { Request, Notification, Response };

struct Message {
  MessageKind kind = MessageKind::Request;
  // The id as raw JSON text ("1", "\"abc\""); empty for a notification.
  std::string id;
  std::string method;
  // The params of a request or notification (null when absent).
  Value params;
  // The result of a successful response.
  Value result;
  // The error of a failed response.
  std::optional<RPCError> error;
};

// The failure to read one message: kParseError for text that is not JSON,
// kInvalidRequest for JSON that is not a JSON-RPC 2.0 message.
struct ReadFailure {
  int code = kParseError;
  std::string message;
  // The id of the offending message when one could be read ("null" otherwise).
  std::string id = "null";
};

// Reads one message (a single JSON object; a batch is refused as invalid).
std::expected<Message, ReadFailure> ReadMessage(std::string_view text);

// One compact JSON line of each kind (no trailing line feed).
std::string WriteRequest(std::string_view id, std::string_view method, const Value& params);
std::string WriteNotification(std::string_view method, const Value& params);
std::string WriteResult(std::string_view id, const Value& result);
// The same with the result given as its JSON text, written as it is.
std::string WriteRawResult(std::string_view id, std::string_view result);
std::string WriteError(std::string_view id, int64_t code, std::string_view message,
                       const std::optional<Value>& data = std::nullopt);

// The compact JSON text of a value, its object keys in insertion order.
std::string Compact(const Value& v);

}  // namespace tolv::mcp
