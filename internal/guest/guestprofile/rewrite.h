// Rewriting guest scripts for a profile.
//
// Every guest script and program the system carries is written once for
// the base image's built-in identity: the work account tolv (home
// /home/tolv), the browser account tolv-browser (home /home/tolv-browser),
// the audio output "null" with its microphone "null_input", a 2880x1800
// display, a 1440 by 900 first browser window, the browser-panes extension
// "Tolv browser panes" in /usr/local/lib/tolv-split, and no graphics flags.
// Linux turns those built-in values into the profile's, in the whole text
// (here-documents included). The forms it knows are the ones the scripts
// are written in; a built-in value spelt another way stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/guest/guestprofile/profile.h"

namespace tolv::guest::guestprofile {

// The script rewritten for the profile; unchanged without one (nullptr).
// Never fails.
std::string Linux(const Profile* profile, std::string_view script);

// The script rewritten for the profile stored in the configuration
// directory: unchanged when there is none, the profile's read error when it
// cannot be read.
base::Result<std::string> LinuxTemplate(const std::string& config_dir, std::string_view script);

// The browser's graphics command-line flags for the profile's graphics
// backend; none without a profile.
std::vector<std::string> GraphicsFlags(const Profile* profile);

}  // namespace tolv::guest::guestprofile
