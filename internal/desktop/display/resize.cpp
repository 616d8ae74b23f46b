/*
 * Turns the size of a view into a bash script that gives a guest output a mode of that size. A
 * request goes through ReadDisplaySize, which checks it and derives the density text; the script
 * builders put size and text into templates; DisplayResizeReply compares the script's output with
 * that same text. The density text must therefore match to the letter on both sides. Nothing is
 * kept between calls.
 */
#include "internal/desktop/display/resize.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/desktop/display/displays.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::display {

namespace {

constexpr std::string_view kBadSize = "画面尺寸无效";
constexpr std::string_view kDesktopDir = "/run/desktop-session";

// The search goes on behind the inserted text, so a replacement that contains the mark is not
// expanded again. The mark must not be empty: an empty one would match at every step and the loop
// would never end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Strips every trailing newline, not just one, so the closing word of the here-document follows
// the last command directly.
std::string WithoutFinalNewline(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

struct SizeBody {
  int64_t width = 0;
  int64_t height = 0;
  double scale = 0;
};
constexpr auto JsonFields(const SizeBody*) {
  return json::Fields(json::Field("width", &SizeBody::width),
                      json::Field("height", &SizeBody::height),
                      json::Field("scale", &SizeBody::scale));
}

struct ResizeReply {
  bool ok = true;
  double scale = 0;
};
constexpr auto JsonFields(const ResizeReply*) {
  return json::Fields(json::Field("ok", &ResizeReply::ok),
                      json::Field("scale", &ResizeReply::scale, json::OmitEmpty));
}

}  // namespace

std::string DensityText(double scale) {
  if (scale == 0) return "";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double: 1.5
  // stays "1.5", not "1.500000". A value too long for the buffer, such as 1e100 with its 101
  // digits, gives "".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

bool ReadDisplaySize(web::ResponseWriter& w, web::Request& r, DisplaySize& size) {
  SizeBody body;
  if (!webjson::ReadJSON(w, r, body)) return false;
  if (body.width < 320 || body.height < 240 || body.width > 8192 || body.height > 8192) {
    web::Error(w, kBadSize, 400);
    return false;
  }
  // Zero means no density was asked, whether sent or left out. The range is tested positively and
  // then negated, so a NaN, which fails every comparison, is refused as well.
  if (body.scale != 0 && !(body.scale >= 0.75 && body.scale <= 4)) {
    web::Error(w, kBadSize, 400);
    return false;
  }
  // The result is filled only after all checks, so a refused request leaves the caller's size
  // untouched.
  size.width = body.width;
  size.height = body.height;
  size.scale = body.scale;
  size.scale_text = DensityText(body.scale);
  return true;
}

void DisplayResizeReply(web::ResponseWriter& w, std::string_view scale_text,
                        std::string_view output, double scale) {
  ResizeReply reply;
  if (!scale_text.empty()) {
    // Without a newline find gives npos, and substr then takes the whole output.
    std::string_view first = output.substr(0, output.find('\n'));
    if (base::TrimSpace(first) == "scale " + std::string(scale_text)) reply.scale = scale;
  }
  webjson::JSONReply(w, reply);
}

std::string DisplayResizeScript(std::string_view dir, std::string_view environment,
                                std::string_view size_record, std::string_view modes_wrapper,
                                int64_t width, int64_t height, std::string_view scale_text) {
  const std::string name = "mode-" + std::to_string(width) + "x" + std::to_string(height);
  char clock[64];
  // Pixel clock in MHz: total width times total height times 60 frames a second. For 1280x800 that
  // is 1312 * 808 * 60 = 63,605,760, printed as "63.606". At 8192x8192 the product is
  // 4,046,208,000, past 32 bits, so the 64-bit arithmetic matters.
  std::snprintf(clock, sizeof clock, "%.3f",
                static_cast<double>((width + 32) * (height + 8) * 60) / 1'000'000.0);
  const std::string timing = std::string(clock) + " " + std::to_string(width) + " " +
                             std::to_string(width + 8) + " " + std::to_string(width + 16) + " " +
                             std::to_string(width + 32) + " " + std::to_string(height) + " " +
                             std::to_string(height + 1) + " " + std::to_string(height + 2) + " " +
                             std::to_string(height + 8);
  std::string modes = WithoutFinalNewline(GuestFile("resize_modes.sh"));
  ReplaceAll(modes, "@NAME@", base::ShellQuote(name));
  // Unquoted, unlike the name: these are nine numbers built above, meant as separate words.
  ReplaceAll(modes, "@TIMING@", timing);
  if (!modes_wrapper.empty()) {
    // The quoted delimiter keeps the outer shell from expanding anything, so the wrapper reads the
    // mode commands exactly as written here.
    modes = std::string(modes_wrapper) + " <<'DISPLAY_MODES'\n" + modes + "\nDISPLAY_MODES";
  }
  std::string script(GuestFile("resize.sh"));
  // The caller's pieces go in last, so nothing in them is taken for a mark.
  ReplaceAll(script, "@DIR@", base::ShellQuote(dir));
  ReplaceAll(script, "@SCALE@", base::ShellQuote(scale_text));
  // From here on the pieces are shell code and go in as they are, while the directory and the
  // density above are quoted as data.
  ReplaceAll(script, "@MODES@", modes);
  ReplaceAll(script, "@SIZE_RECORD@", size_record);
  ReplaceAll(script, "@ENVIRONMENT@", environment);
  return script;
}

std::string DesktopResizeScript(int64_t width, int64_t height, std::string_view scale_text) {
  // "$scale" is left for the script to expand, so the file records the density decided at run
  // time. The record comes before the layout check: with a layout file present the size is still
  // noted, and then the script ends with status 0.
  const std::string record =
      "printf '%s %s %s\\n' " + std::to_string(width) + " " + std::to_string(height) +
      " \"$scale\" >/run/desktop-session/desktop-size\n"
      "if [ -e /run/phone-desktop/layout.json ]; then exit 0; fi";
  return DisplayResizeScript(kDesktopDir,
                             "export DISPLAY=:78 XAUTHORITY=/run/desktop-session/Xauthority",
                             record, "", width, height, scale_text);
}

}  // namespace tolv::desktop::display
