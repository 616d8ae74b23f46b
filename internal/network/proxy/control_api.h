// The client side of the proxy core's REST control API on its private Unix
// socket: one request routine with fixed limits and a staged error
// (CoreError), the delay test with its user texts, and the readiness check
// that decides whether the running core is exactly the one the store
// describes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// The error of every core operation: the dotted stage that failed, the cause
// (reachable through the chain) and, for a stage "api.http-<status>", the
// status. Its text never carries the cause's own message, only the cause's
// kind (a nested CoreError's text is the exception).
class CoreError : public base::ErrorNode {
 public:
  CoreError(std::string stage, base::Error cause, int status)
      : stage_(std::move(stage)), cause_(std::move(cause)), status_(status) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override;
  const std::string& stage() const { return stage_; }
  const base::Error& cause() const { return cause_; }
  int status() const { return status_; }

 private:
  std::string stage_;
  base::Error cause_;
  int status_;
};

base::Error NewCoreError(std::string stage, base::Error cause = {}, int status = 0);

// The fixed word naming the kind of an error (the last rule of CoreError's
// text): the first kind of internal/foundation/base found along the chain.
std::string ErrorKindName(const base::Error& err);

// Reply limit of every API call.
inline constexpr size_t kCoreReplyLimit = 4 << 20;  // 4,194,304 bytes
inline constexpr auto kCoreDialTimeout = std::chrono::seconds(2);
inline constexpr auto kCoreCallTimeout = std::chrono::seconds(10);

// One HTTP request over the socket, on a connection of its own. body: sent
// as JSON when not null. reply: when not null, the body (at most 4 MiB) is
// stored there; a longer one fails with stage api.decode.
base::Error RequestOnSocketRaw(const base::Context& ctx, const std::string& socket,
                               std::string_view method, std::string_view path,
                               const json::Value* body, std::string* reply);

// The same with the reply decoded as JSON into a record (unknown keys
// ignored); a decode failure is stage api.decode.
template <class T>
base::Error RequestOnSocket(const base::Context& ctx, const std::string& socket,
                            std::string_view method, std::string_view path, const json::Value* body,
                            T* reply) {
  if (reply == nullptr) return RequestOnSocketRaw(ctx, socket, method, path, body, nullptr);
  std::string text;
  if (base::Error e = RequestOnSocketRaw(ctx, socket, method, path, body, &text)) return e;
  if (base::Error e = json::DecodeLenient(text, *reply)) return NewCoreError("api.decode", e);
  return {};
}

// RequestOnSocket under a child context of 10 s.
template <class T>
base::Error APIOnSocket(const base::Context& ctx, const std::string& socket,
                        std::string_view method, std::string_view path, const json::Value* body,
                        T* reply) {
  auto [child, cancel] = base::WithTimeout(ctx, kCoreCallTimeout);
  base::Error e = RequestOnSocket(child, socket, method, path, body, reply);
  cancel();
  return e;
}

// APIOnSocket on the configuration directory's control socket.
template <class T>
base::Error API(const base::Context& ctx, const std::string& config_dir, std::string_view method,
                std::string_view path, const json::Value* body, T* reply) {
  return APIOnSocket(ctx, Socket(config_dir), method, path, body, reply);
}
// The raw reply body (for callers that pass it on).
base::Result<std::string> APIRaw(const base::Context& ctx, const std::string& config_dir,
                                 std::string_view method, std::string_view path);

// The delay of a proxy or group towards url in milliseconds, as the core
// measures it within timeout (the call may take 5 s more).
base::Result<int64_t> ProbeDelay(const base::Context& ctx, const std::string& config_dir,
                                 std::string_view name, std::string_view url,
                                 std::chrono::milliseconds timeout);
// The path of a delay test.
std::string DelayPath(std::string_view name, std::string_view url,
                      std::chrono::milliseconds timeout);
// The user text of a failed delay test.
base::Error DelayError(const base::Error& err);

// Readiness of the core reachable on socket: its configuration, port,
// interface, unified delay, selection and relay groups are what the store
// and the bound interface say.
base::Error CheckRunningSocket(const base::Context& ctx, const std::string& socket,
                               const std::string& bound_interface, const Store& s);
// Readiness of the configuration directory's managed core.
base::Error CheckRunning(const base::Context& ctx, const std::string& config_dir, const Store& s);
// The stage name of a readiness error; "" for none.
std::string RunningStageError(const base::Error& err);
std::string RunningStage(const base::Context& ctx, const std::string& config_dir, const Store& s);
bool Running(const base::Context& ctx, const std::string& config_dir, const Store& s);

}  // namespace tolv::network::proxy
