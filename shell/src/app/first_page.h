// The shell page's first document when the first status comes with it: the
// workbench frame can then be part of the document itself, so that the
// workbench starts loading while the page's scripts are still on their way.
#pragma once

#include <string>
#include <string_view>

#include "shell/src/app/commands.h"

namespace tolv::shell {

// The address the page frames for status: the sidecar's URL once it is
// ready, and only a workbench of this computer (http://127.0.0.1:<port>/...);
// empty otherwise. The page's own rule for its frame is the same.
std::string WorkbenchFrameAddress(const Json& status);

// html with the workbench frame for address as the first child of its
// `<div id="root"></div>`, the element the page's view adopts instead of
// making its own; html as it is when address is empty or html has no such
// element.
std::string WithWorkbenchFrame(std::string_view html, std::string_view address);

}  // namespace tolv::shell
