// The agent's way to a workbench service: find and prove the service of a
// configuration file, open a session with it, send one request with the
// rights of the web workbench and turn the reply into data or an agent
// error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/foundation/json/codec.h"

namespace tolv::agents::agentcli {

// Limits.
inline constexpr auto kRawRequestTimeout = std::chrono::seconds(120);
inline constexpr size_t kErrorBodyLimit = 64 * 1024;
inline constexpr size_t kJSONBodyLimit = 32 * 1024 * 1024;

// Whether two configuration paths name the same file: equal after lexical
// cleaning, or equal final names in the same directory on disk.
bool SameControllerConfig(std::string_view a, std::string_view b);

// Nothing when the service behind the client is the same build and
// protocol, neither client-only nor a desktop gateway, and serves the
// configuration file; else controller_mismatch or config_path_mismatch.
base::Error CheckController(const hosts::controller::ControllerClient& c, const std::string& config_path);

// The connected, checked client of the configuration file's own service,
// with an open session and the trusted-view cookie.
base::Result<hosts::controller::ControllerClientPtr> Connect(const base::Context& ctx,
                                                      const std::string& config_path);

// Makes sure the configuration file's service runs and is acceptable,
// starting it when none runs.
base::Error StartService(const base::Context& ctx, const std::string& config_path);

// The client for a scope ("", "local", "desktop", "selected", "client").
base::Result<hosts::controller::ControllerClientPtr> ConnectTarget(const base::Context& ctx,
                                                            const std::string& config_path,
                                                            const std::string& scope,
                                                            const std::string& connection);

// The outcome of one raw request, filled as far as the request got.
struct Response {
  int http_status = 0;
  std::string content_type;
  std::string recovery;
  json::Raw body;
  std::string path;
};
constexpr auto JsonFields(const Response*) {
  using R = Response;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("http_status", &R::http_status),
                      Field("content_type", &R::content_type, OmitEmpty),
                      Field("recovery", &R::recovery, OmitEmpty), Field("body", &R::body, OmitEmpty),
                      Field("path", &R::path, OmitEmpty));
}

// A request body: a stream, or none.
struct RequestBody {
  std::shared_ptr<base::Reader> reader;  // null: no body
  int64_t length = -1;                   // -1: unknown
};

// A body of bytes held in memory.
RequestBody TextBody(std::string text);

struct RequestSpec {
  std::string scope;
  std::string connection;
  std::string method;
  std::string path;
  RequestBody body;
  std::string content_type;  // empty: no Content-Type header
  std::string output;        // empty: the body is returned
};

// The checks of a raw request that come before any connection: the path,
// the method, reserved paths, the scope rules and the output file.
base::Error CheckRequest(const RequestSpec& spec);

// Sends one raw request. The response is filled as far as the request got;
// the error is an agent error except for failures to build the request or
// write the output file.
base::Error Request(const base::Context& ctx, const std::string& config_path,
                    const RequestSpec& spec, Response& out);

// Calls a catalogue operation by name with the input (empty: {}); gives the
// reply body (empty when there is none).
base::Result<std::string> CallTarget(const base::Context& ctx, const std::string& config_path,
                                     const std::string& scope, const std::string& connection,
                                     const std::string& name, const std::string& input);

}  // namespace tolv::agents::agentcli
