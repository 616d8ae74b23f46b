// The identity of a workbench instance and of a connection: the permanent
// instance id of a configuration directory (remote-instance.json), the
// remote manifest a full service publishes with it, and the binding of a
// command-line client of the local service to the connection it acts for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/foundation/web/client.h"

namespace tolv::hosts::remote {

inline constexpr std::string_view kInstanceFileName = "remote-instance.json";

// "远程实例身份记录无效，请保留数据并检查配置".
const base::Error& ErrInvalidInstanceRecord();

// The instance id kept in <dir>/remote-instance.json, made once (32 random
// bytes as 64 lower-case hex digits) and written as a private record when
// the file does not exist. A record that is not private is refused with the
// check's error; one that does not read, decode or hold a valid id gives
// ErrInvalidInstanceRecord() and is left alone.
base::Result<std::string> EnsureRemoteInstance(const std::string& dir);

// Reads the instance id kept in <dir>/remote-instance.json without making
// one. A record that is not private is refused with the check's error; a
// missing one, or one that does not read, decode or hold a valid id, gives
// ErrInvalidInstanceRecord() (wrapping the cause).
base::Result<std::string> ReadRemoteInstance(const std::string& dir);

// What GET /api/remote/manifest answers.
struct RemoteEntry {
  int64_t api_protocol = 1;
  std::string instance_id;
  std::string version;
  std::string platform;
  std::string runtime;
  std::string origin;
  std::string ticket;
  std::string remote_view;
  std::map<std::string, bool> capabilities;
};

constexpr auto JsonFields(const RemoteEntry*) {
  return json::Fields(json::Field("api_protocol", &RemoteEntry::api_protocol),
                      json::Field("instance_id", &RemoteEntry::instance_id),
                      json::Field("version", &RemoteEntry::version),
                      json::Field("platform", &RemoteEntry::platform),
                      json::Field("runtime", &RemoteEntry::runtime),
                      json::Field("origin", &RemoteEntry::origin),
                      json::Field("ticket", &RemoteEntry::ticket, json::OmitEmpty),
                      json::Field("remote_view", &RemoteEntry::remote_view, json::OmitEmpty),
                      json::Field("capabilities", &RemoteEntry::capabilities));
}

// The manifest of the service of config_dir: runtime "container" when
// container.json exists there, else "vuvu"; every capability on (the
// full service accepts client folder shares too).
RemoteEntry MakeRemoteEntry(const std::string& config_dir, std::string instance_id,
                            std::string version, std::string platform, std::string origin);

// The outcome of binding: the context read (also on refusal), the
// connection id every later request must carry (empty when nothing was
// bound) and the refusal.
struct Binding {
  ClientContext context;
  std::string bound_id;
  base::Error err;
};

// Reads GET <origin>/api/client/context through client and checks that the
// service still shows the connection the command acts for (connection_id,
// may be empty). On success the caller wraps its transport in a
// ConnectionTransport with bound_id.
Binding BindConnection(web::Client& client, const base::Context& ctx, std::string_view origin,
                       std::string_view connection_id);

}  // namespace tolv::hosts::remote
