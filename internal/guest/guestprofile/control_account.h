// The control account of a managed host's guest: the administrative login
// `tolv-ctl` (uid and gid 1099, home /home/tolv-ctl 0700, shell /bin/sh) that
// alone may use sudo and log in over SSH, while the work user loses every
// way to privilege (out of sudo, wheel and adm, its password and root's
// locked, /etc/sudoers.d/tolv gone). Every backend whose guest runs on a
// managed host (the container's, the virtual machine's) runs this one
// script as root.
#pragma once

#include <string>
#include <string_view>

namespace tolv::guest::guestprofile {

inline constexpr std::string_view kControlUser = "tolv-ctl";
inline constexpr int kControlUID = 1099;
inline constexpr std::string_view kControlHome = "/home/tolv-ctl";

// The shell text (for /bin/sh with errors and unset variables fatal; the
// caller puts "set -eu" first) whose one argument is the work user. It
// makes sure of the control account and its home, runs between (the
// caller's own step, empty for none) once the account exists and before
// anything is taken away, then takes the work user's privileges, grants
// tolv-ctl sudo (checked with visudo -cf), makes the SSH server allow only
// tolv-ctl, checks the SSH server's configuration and reloads it.
std::string ControlAccountScript(std::string_view between = {});

}  // namespace tolv::guest::guestprofile
