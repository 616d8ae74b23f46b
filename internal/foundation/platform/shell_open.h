// Opening a file of this computer with the desktop's default application,
// and showing one selected in the desktop's file manager.
//
// Open runs `gio open <file URI>` (or `xdg-open <file URI>` where gio is not
// installed) as a plain argument list, never through a shell. Reveal asks the
// file manager over the session bus (org.freedesktop.FileManager1.ShowItems)
// and, when there is no session bus or no file manager on it, opens the
// file's folder instead. Both block until the desktop has taken the request;
// run them on a task thread when the caller must stay responsive.
#pragma once

#include <chrono>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::platform {

// Opens the absolute path with the default application for its type. With
// gio: waits for gio to exit, not for the application it starts (which may
// keep gio's standard error), and gio's exit status decides; when ctx ends
// first gio is killed and the context's error is returned. With xdg-open
// (which, outside a desktop environment, runs the application and waits for
// it): xdg-open is started detached and watched for a few seconds; ending
// within them with words on standard error is a failure, still running is a
// success. Standard output goes to /dev/null; a failure carries the first few
// KiB of the opener's standard error.
base::Error OpenFile(const base::Context& ctx, const std::string& path);

struct RevealOptions {
  // How long the file manager may take to answer ShowItems.
  std::chrono::milliseconds bus_timeout{8000};
};

// Shows the absolute path selected in its folder: ShowItems([file URI], "")
// on the session bus. No session bus, or no program that owns (or can be
// started for) org.freedesktop.FileManager1: the folder that holds the path
// is opened with OpenFile instead. A file manager that answers with an
// error, or not within the timeout, gives an error and no fallback (it is
// there, and a second window would surprise the user). When ctx ends first
// the call is abandoned and the context's error is returned.
base::Error RevealFile(const base::Context& ctx, const std::string& path,
                       const RevealOptions& options = {});

// The folder that holds an absolute path ("/a/b/" and "/a/b" give "/a";
// "/a" gives "/"; "/" stays "/").
std::string ParentFolder(const std::string& path);

}  // namespace tolv::platform
