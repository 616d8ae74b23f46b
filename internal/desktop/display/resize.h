// Display resize: a guest display follows the size of the view that shows
// it and, where its session runs a settings manager, the view's pixel
// density. One guest script per resize sets a video mode of exactly that
// size on the VNC server's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/web/http.h"

namespace tolv::desktop::display {

// The limit of the default session's resize script.
inline constexpr auto kResizeLimit = std::chrono::seconds(8);

// A checked resize request.
struct DisplaySize {
  int64_t width = 0;
  int64_t height = 0;
  std::string scale_text;  // the density as the guest gets it; "" for none
  double scale = 0;
};

// The density as text: the shortest decimal form without an exponent
// ("1.5", "2", "0.75"); "" for 0.
std::string DensityText(double scale);

// Reads the request body (width, height, scale) and checks it; false when
// it has answered (400 "画面尺寸无效", or readJSON's own refusal).
bool ReadDisplaySize(web::ResponseWriter& w, web::Request& r, DisplaySize& size);

// {"ok":true}, with "scale" when a density was asked and the script's first
// line reports it.
void DisplayResizeReply(web::ResponseWriter& w, std::string_view scale_text,
                        std::string_view output, double scale);

// The resize script of one display. dir is the runtime directory (one of
// the program's own paths), environment makes the display reachable,
// size_record runs once the density is decided, modes_wrapper (when not
// empty) runs the mode commands from a here-document ended by DISPLAY_MODES.
std::string DisplayResizeScript(std::string_view dir, std::string_view environment,
                                std::string_view size_record, std::string_view modes_wrapper,
                                int64_t width, int64_t height, std::string_view scale_text);

// The default Claude Desktop session's script: display :78, the size
// record in desktop-size, and no change while a phone holds the display.
std::string DesktopResizeScript(int64_t width, int64_t height, std::string_view scale_text);

}  // namespace tolv::desktop::display
