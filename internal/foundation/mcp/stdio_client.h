// The client side of MCP over stdio: a child process that speaks
// newline-delimited JSON-RPC 2.0 on its standard input and output. Start
// runs initialize and notifications/initialized; the client lists (following
// nextCursor) and calls, answers the server's "ping", answers -32601 to any
// other server request, ignores notifications, and sends
// notifications/cancelled when a call's context ends. A call whose context
// ends while its request is still being written (the server does not read)
// ends the session. A line of the server
// longer than the largest message (kMaxMessage) ends the session: the child
// is killed and every call fails with ErrConnectionClosed. Close ends the
// child's input and kills it when it has not exited 2 s later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/mcp/jsonrpc.h"
#include "internal/foundation/mcp/server.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::mcp {

// An error answer of the server.
class RPCErrorNode : public base::ErrorNode {
 public:
  explicit RPCErrorNode(RPCError e) : e_(std::move(e)) {}
  std::string message() const override { return e_.message; }
  const RPCError& error() const { return e_; }

 private:
  RPCError e_;
};

// "the server connection is closed": the child ended or Close was called.
const base::Error& ErrConnectionClosed();

class StdioClient {
 public:
  // Starts the program (its standard input and output become the
  // connection; standard error goes where cmd.err says) and initializes
  // within ctx. The program runs until Close or until life ends.
  static base::Result<std::unique_ptr<StdioClient>> Start(const base::Context& ctx, proc::Command cmd,
                                                          Implementation client,
                                                          const base::Context& life = base::Context::Background());
  ~StdioClient();
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // The initialize result (protocolVersion, capabilities, serverInfo, instructions).
  const Value& initialize_result() const { return init_; }

  base::Result<std::vector<Value>> ListTools(const base::Context& ctx);
  base::Result<std::vector<Value>> ListPrompts(const base::Context& ctx);
  base::Result<Value> CallTool(const base::Context& ctx, const std::string& name, const Value& arguments);
  base::Result<Value> GetPrompt(const base::Context& ctx, const std::string& name, const Value& arguments);
  // Any request; the result, an RPCErrorNode error, the context's error
  // (after notifications/cancelled) or an error that matches
  // ErrConnectionClosed (the transport failed).
  base::Result<Value> Request(const base::Context& ctx, const std::string& method, const Value& params);

  void Close();
  // How long Close waits for the child after ending its input.
  std::chrono::nanoseconds close_wait = std::chrono::seconds(2);

 private:
  StdioClient() = default;
  // One line; ends the session when ctx ends before the server took it.
  base::Error Send(const base::Context& ctx, const std::string& line);
  // One short line when it can be written at once; false otherwise.
  bool TrySend(const std::string& line);
  void ReadLoop();
  base::Result<std::vector<Value>> ListAll(const base::Context& ctx, const std::string& method, const char* key);

  std::unique_ptr<proc::Child> child_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 0;
  std::map<std::string, std::optional<Message>> pending_;
  bool closed_ = false;
  // What calls fail with once closed_ is set.
  base::Error closed_err_ = ErrConnectionClosed();
  std::once_flag close_once_;
  std::thread reader_;
  Value init_;
};

}  // namespace tolv::mcp
