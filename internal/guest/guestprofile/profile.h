// The guest profile: the identity one environment presents from the inside.
//
// The names and homes of the guest's two Linux accounts (the work account
// and the browser account), its host name, the virtual display and first
// browser window sizes, the audio device guest programs see, the display
// name and folder suffix of the browser-panes extension, and the browser's
// graphics, GPU, WebGL and canvas settings. A profile is drawn at random
// once, before the environment is created, stored in guest-profile.json in
// the configuration directory, and read by every part that writes or runs
// something in the guest. Guest scripts are written for the base image's
// built-in identity and rewritten for the profile by Linux (rewrite.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::guestprofile {

// What a user may choose. Every field may be left empty (or 0): the value
// is then drawn or defaulted.
struct Options {
  std::string hostname;
  std::string username;
  std::string work_home;         // empty: /home/<username>
  std::string browser_home;      // empty: /home/<browser_username>
  std::string graphics_backend;  // "auto", "d3d11", "metal", "opengl", "vulkan", "software"
  std::string gpu_backend;       // "default", "virgl"
  std::string audio_model;       // the id of a catalogue entry
  std::string browser_username;
  std::string audio_name;
  std::string audio_description;
  int64_t display_width = 0;
  int64_t display_height = 0;
  int64_t browser_width = 0;
  int64_t browser_height = 0;
  std::string extension_name;
  std::string webgl;   // "native" or "disabled"
  std::string canvas;  // "native" or "blocked"

  friend bool operator==(const Options&, const Options&) = default;
};

#define TOLV_GUESTPROFILE_OPTION_FIELDS(T)                                                \
  json::Field("hostname", &T::hostname), json::Field("username", &T::username),           \
      json::Field("work_home", &T::work_home, json::OmitEmpty),                           \
      json::Field("browser_home", &T::browser_home, json::OmitEmpty),                     \
      json::Field("graphics_backend", &T::graphics_backend, json::OmitEmpty),             \
      json::Field("gpu_backend", &T::gpu_backend, json::OmitEmpty),                       \
      json::Field("audio_model", &T::audio_model, json::OmitEmpty),                       \
      json::Field("browser_username", &T::browser_username),                              \
      json::Field("audio_name", &T::audio_name),                                          \
      json::Field("audio_description", &T::audio_description),                            \
      json::Field("display_width", &T::display_width),                                    \
      json::Field("display_height", &T::display_height),                                  \
      json::Field("browser_width", &T::browser_width),                                    \
      json::Field("browser_height", &T::browser_height),                                  \
      json::Field("extension_name", &T::extension_name), json::Field("webgl", &T::webgl), \
      json::Field("canvas", &T::canvas)

constexpr auto JsonFields(const Options*) {
  return json::Fields(TOLV_GUESTPROFILE_OPTION_FIELDS(Options));
}

// A stored profile: version 1, the options (their keys at the top level of
// the same object) and the extension folder suffix (16 lower-case hex
// digits: /usr/local/lib/browser-panes-<suffix> in the guest).
struct Profile : Options {
  int64_t version = 0;
  std::string extension_suffix;

  const Options& options() const { return *this; }
  friend bool operator==(const Profile&, const Profile&) = default;
};

constexpr auto JsonFields(const Profile*) {
  return json::Fields(json::Field("version", &Profile::version),
                      TOLV_GUESTPROFILE_OPTION_FIELDS(Profile),
                      json::Field("extension_suffix", &Profile::extension_suffix));
}

#undef TOLV_GUESTPROFILE_OPTION_FIELDS

// One entry of the audio model catalogue. label is the device description
// guest programs see; stem forms the device name; source is a reference
// page address (data only).
struct AudioModel {
  std::string id;
  std::string vendor;
  std::string model;
  std::string label;
  std::string stem;
  std::string source;
};

constexpr auto JsonFields(const AudioModel*) {
  return json::Fields(
      json::Field("id", &AudioModel::id), json::Field("vendor", &AudioModel::vendor),
      json::Field("model", &AudioModel::model), json::Field("label", &AudioModel::label),
      json::Field("stem", &AudioModel::stem), json::Field("source", &AudioModel::source));
}

// The file name of the stored profile in the configuration directory.
inline constexpr std::string_view kFileName = "guest-profile.json";
// The largest stored profile.
inline constexpr int64_t kMaxFileBytes = 8192;

// The catalogue, parsed on each call; empty when it cannot be parsed.
std::vector<AudioModel> AudioModels();

// Draws a profile: validates the request and draws every field it leaves
// empty. Nothing is stored.
base::Result<Profile> New(const Options& requested);

// Reads <dir>/guest-profile.json into out. A missing file leaves out empty
// and is no error. A profile that decodes but fails Validate is set in out
// and its error returned.
base::Error Load(const std::string& dir, std::optional<Profile>& out);

// The stored profile when there is one (the request is then ignored), else
// a new one drawn from the request and stored without ever replacing a file
// another creator stored first.
base::Result<Profile> Create(const std::string& dir, const Options& requested);

// Validates and stores a profile, replacing any stored one atomically.
base::Error Replace(const std::string& dir, const Profile& profile);

// The new identity of a guest reset in place: keeps the accounts, homes and
// graphics settings of the current profile, takes what the request sets,
// draws the rest afresh. No current profile gives none. Nothing is stored.
base::Result<std::optional<Profile>> RotateInPlace(const Profile* current,
                                                   const Options& requested);

// The option rules; the first failure is the result.
base::Error Validate(const Options& options);
// The profile rules, then the option rules.
base::Error Validate(const Profile& profile);
// The backends that the guest platform ("darwin", "windows", "linux")
// supports.
base::Error ValidatePlatform(const Options& options, std::string_view platform);

// Whether every string the receiver sets equals the argument's and every
// size it sets (non-zero) equals the argument's.
bool Matches(const Options& receiver, const Options& other);

// Accessors, safe on a missing profile (nullptr): the base image's built-in
// identity then.
std::string WorkUser(const Profile* p);
std::string BrowserUser(const Profile* p);
std::string WorkHomePath(const Profile* p);
std::string BrowserHomePath(const Profile* p);
// The virtual microphone's source name.
std::string AudioInputName(const Profile* p);

}  // namespace tolv::guest::guestprofile
