// A guest profile for tests: a complete record whose work user ("sam42") is
// not the base image's "tolv".
#pragma once

namespace tolv::guest::guestprofile::testing {

inline constexpr char kSampleProfile[] =
    R"({"version":1,"hostname":"desk7","username":"sam42","browser_username":"robin07",)"
    R"("audio_name":"alsa_output.usb-desk7.analog-stereo","audio_description":"USB Audio",)"
    R"("display_width":1920,"display_height":1080,"browser_width":1280,"browser_height":800,)"
    R"("extension_name":"Pane tools","webgl":"native","canvas":"native",)"
    R"("extension_suffix":"0123456789abcdef"})";

}  // namespace tolv::guest::guestprofile::testing
