// Whether this session's GL draws in software. Web views then paint without
// accelerated compositing: with a software GL every composited frame is
// drawn by the CPU through a GL emulation, and compiling its shaders makes
// the first frames of a page several times slower than plain painting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::shell {

// A lookup of an environment variable: its value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// True when the environment asks Mesa for software GL (LIBGL_ALWAYS_SOFTWARE
// true, or GALLIUM_DRIVER naming a software driver), or when there is no GPU
// device at all: no render node ("renderD…") in dri_dir and no nvidia_device
// (the proprietary driver's, which may come without a render node).
bool SoftwareGraphics(const EnvLookup& env, const std::string& dri_dir = "/dev/dri",
                      const std::string& nvidia_device = "/dev/nvidia0");

// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(std::string_view name);

}  // namespace tolv::shell
