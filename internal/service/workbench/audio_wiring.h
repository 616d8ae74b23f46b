// The guest's sound in the service: the audio area's view of the core and
// its two stream routes.
#pragma once

#include "internal/desktop/audio/audio.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the audio area needs of this service.
desktop::audio::Core AudioCoreFor(Server& s);

// Makes the audio area (Server::audio_streams) and registers GET /api/audio
// and GET /api/audio/input.
void RegisterAudioRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
