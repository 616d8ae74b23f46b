// The guest's sound in the service: the audio area's view of the core and
// its two stream routes.
#pragma once

#include "internal/audio/audio.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// What the audio area needs of this service.
audio::Core AudioCoreFor(Server& s);

// Makes the audio area (Server::audio_streams) and registers GET /api/audio
// and GET /api/audio/input.
void RegisterAudioRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
