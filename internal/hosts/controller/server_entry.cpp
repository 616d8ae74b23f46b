#include "internal/hosts/controller/server_entry.h"

#include <utility>

#include "internal/hosts/controller/controller_client.h"
#include "internal/foundation/platform/host.h"
#include "internal/hosts/remote/instance.h"
#include "internal/foundation/version/version.h"

namespace tolv::hosts::controller {

const base::Error& ErrOtherServiceKind() {
  return base::Sentinel<ErrOtherServiceKind>("此目录已被另一种 Tolv 服务使用，请核对配置路径");
}

base::Result<remote::ServerManifest> ServerEntry(const std::string& profile) {
  auto connected = ConnectController(profile);
  if (!connected) return base::Fail(connected.error());
  ControllerClient& c = **connected;
  if (c.launch.client_only || c.launch.desktop_gateway) return base::Fail(ErrOtherServiceKind());

  auto id = remote::ReadRemoteInstance(profile);
  if (!id) return base::Fail(id.error());
  // The session opened with this ticket is a remote-desktop client of the
  // service (its plugin sync and channels ask for that identity): a ticket
  // of that scope replaces the plain one the connection came with.
  remote::WipeString(c.launch.url);
  LaunchRequest ask;
  ask.token = c.record.token;
  ask.remote_desktop = true;
  LaunchResponse desktop;
  auto asked = Call(c, "POST", "/api/launch", JsonBody(ask), Into(desktop));
  if (!asked) return base::Fail(asked.error());
  if (*asked != 200) return base::Fail(ErrControllerUnavailable());
  auto launch = ParseLaunchURL(desktop.url);
  remote::WipeString(desktop.url);
  if (!launch) return base::Fail(launch.error());

  // The origin of control.json; a record without one is served on the
  // localhost origin that OpenController derived from its port.
  std::string origin = c.record.origin.empty() ? c.origin : c.record.origin;
  auto entry = remote::MakeRemoteEntry(profile, std::move(*id), version::Version(),
                                       std::string(platform::HostPlatform()), origin);
  remote::ServerManifest m;
  m.api_protocol = 1;
  m.instance_id = std::move(entry.instance_id);
  m.version = std::move(entry.version);
  m.platform = std::move(entry.platform);
  m.runtime = std::move(entry.runtime);
  m.capabilities = std::move(entry.capabilities);
  m.origin = std::move(entry.origin);
  m.ticket = std::move(launch->fragment);
  remote::WipeString(launch->fragment);
  return m;
}

}  // namespace tolv::hosts::controller
