// Sound between the guest and the workbench page: what guest programs play,
// as raw PCM over a WebSocket to up to four windows, and the user's
// microphone from one window into the guest's microphone source, sent only
// while a guest program records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {
class WebSocket;
}

namespace tolv::desktop::audio {

inline constexpr int kMaxOutputClients = 4;
inline constexpr int kMaxInputClients = 1;
// One output frame: 960 stereo sample frames of 16 bits, 20 ms.
inline constexpr size_t kOutputFrame = 3840;
inline constexpr int64_t kOutputReadLimit = 1024;
inline constexpr int64_t kInputReadLimit = 16384;
// The longest demand line of the microphone helper, its line end included.
inline constexpr size_t kDemandLineLimit = 4096;
inline constexpr auto kAudioWriteLimit = std::chrono::seconds(2);

// The guest's recorder of the sink's monitor, and the microphone helper.
inline constexpr std::string_view kRecordCommand =
    "exec /usr/bin/parec --server=unix:/run/audio-output/native --record --raw --format=s16le "
    "--rate=48000 --channels=2 --device=null.monitor --latency-msec=20";
inline constexpr std::string_view kInputCommand = "exec /usr/local/libexec/audio-input null_input";

// The format records.
struct Format {
  std::string format = "s16le";
  int64_t sample_rate = 48000;
  int64_t channels = 2;
};
struct InputHandshake {
  std::string format = "s16le";
  int64_t sample_rate = 48000;
  int64_t channels = 1;
  bool demand = false;
};
struct Demand {
  bool demand = false;
};

// What the audio area needs of the service.
struct Core {
  std::mutex* mu = nullptr;  // the service lock; the stream counters live under it
  std::function<bool()> closing_locked;
  std::function<bool()> update_required;
  std::function<bool(const base::Context&)> vm_running;
  std::function<base::Result<std::string>(std::string_view script)> linux_template;
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  std::string origin;
};

// Sends the PCM of read in whole-sample-frame messages of at most 3,840
// bytes; an all-zero frame goes compressed (when negotiated), sound does
// not. Returns the error that ended it (the read's, or a send's).
base::Error SendAudioPCM(web::WebSocket& ws,
                         const std::function<base::Result<size_t>(char*, size_t)>& read);

class Audio {
 public:
  explicit Audio(Core core);

  // GET /api/audio and GET /api/audio/input.
  void Output(web::ResponseWriter& w, web::Request& r);
  void Input(web::ResponseWriter& w, web::Request& r);

  // The open streams (for tests and the status).
  int OutputClients();
  int InputClients();

 private:
  // 409 unless the environment runs, is current and the service is not
  // closing; false when it answered.
  bool CheckEnvironment(web::ResponseWriter& w, const web::Request& r);
  base::Result<proc::Command> GuestCommand(const std::string& line);

  Core core_;
  int output_clients_ = 0;  // guarded by *core_.mu
  int input_clients_ = 0;   // guarded by *core_.mu
};

}  // namespace tolv::desktop::audio
