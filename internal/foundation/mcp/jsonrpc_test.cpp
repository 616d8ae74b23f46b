/*
 * Pins down the JSON-RPC codec by exact text: how ReadMessage sorts messages by kind, which code
 * and id a refusal carries, and the bytes the Write functions give. The cases call the codec
 * directly, with no server or transport, and share no state.
 */
#include "internal/foundation/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace tolv::mcp {
namespace {

TEST(JSONRPC, ReadsEachKindAndKeepsRawIds) {
  auto req = ReadMessage(R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, MessageKind::Request);
  // The id keeps its JSON quotes, five characters for a-1, so a reply can splice it back in and
  // the string "7" stays distinct from the number 7.
  EXPECT_EQ(req->id, "\"a-1\"");
  EXPECT_EQ(req->method, "ping");

  auto num = ReadMessage(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->id, "7");

  auto note = ReadMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, MessageKind::Notification);
  EXPECT_TRUE(note->id.empty());

  auto resp = ReadMessage(R"({"jsonrpc":"2.0","id":3,"result":{"x":1}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->kind, MessageKind::Response);
  EXPECT_EQ(resp->result["x"], 1);

  auto err = ReadMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})");
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->error);
  EXPECT_EQ(err->error->code, -32601);
  EXPECT_EQ(err->error->message, "nope");
}

TEST(JSONRPC, RefusesWhatIsNotAMessage) {
  struct Case {
    const char* text;
    int code;
    // The id expected in the failure: a usable one is still recovered from a refused message, so
    // the error can be matched to its request, while an object id such as {} falls back to null.
    const char* id;
  } cases[] = {
      {"{not json", kParseError, "null"},
      {"", kParseError, "null"},
      {"[]", kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest, "1"},
      {R"({"id":1,"method":"ping"})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1}})", kInvalidRequest, "1"},
  };
  for (const auto& c : cases) {
    auto m = ReadMessage(c.text);
    // A message read by mistake ends the test here, since error() below has meaning only on a
    // failure.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, c.code) << c.text;
    EXPECT_EQ(m.error().id, c.id) << c.text;
  }
}

TEST(JSONRPC, WritesCompactMessages) {
  EXPECT_EQ(WriteRequest("1", "tools/list", Value::object()),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  EXPECT_EQ(WriteNotification("notifications/cancelled", Value{{"requestId", 2}}),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  EXPECT_EQ(WriteResult("\"x\"", Value::object()), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  // An empty id is written as null, the form for a reply to text whose id could not be read.
  EXPECT_EQ(WriteError("", kParseError, "Parse error"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

}  // namespace
}  // namespace tolv::mcp
