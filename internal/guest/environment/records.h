// The records through which the service and the environment commands agree
// on the environment: the environment record (environment.json) and the
// directory lookups built on it, the instance name within the socket budget
// of the vuvu home, the running record (tolv-running.json) with its
// configuration fingerprint, and the stop markers of environment commands
// that run as jobs.
//
// The functions take the configuration directory (or the state directory
// inside it) and keep no state; they rely on atomic replacement and
// exclusive creation instead of locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// ---- Environment record --------------------------------------------------------

struct EnvironmentRecord {
  std::string directory;
  std::string identity_directory;
  friend bool operator==(const EnvironmentRecord&, const EnvironmentRecord&) = default;
};

constexpr auto JsonFields(const EnvironmentRecord*) {
  return json::Fields(
      json::Field("directory", &EnvironmentRecord::directory),
      json::Field("identity_directory", &EnvironmentRecord::identity_directory, json::OmitEmpty));
}

// "环境工作目录记录无效，请保留原配置并导出诊断记录"
const base::Error& ErrEnvironmentRecordInvalid();

// Reads <config>/environment.json into out. A missing file leaves out empty
// and is no error; an unparsable record, a relative (or empty) directory or
// a relative identity directory gives ErrEnvironmentRecordInvalid() with out
// holding whatever was parsed; other read errors are returned.
base::Error LoadEnvironmentRecord(std::string_view config_dir, EnvironmentRecord* out);

// The configuration directory with "-downloads" appended; for a
// configuration inside ~/.tolv, its place inside ~/.tolv-downloads. Resolved
// when it exists.
std::string DefaultEnvironmentDir(std::string_view config_dir);

// The environment directory: the record's, else a workspace or the legacy
// "-workspace" folder whose instance exists, else the default. Never empty.
std::string EnvironmentDir(std::string_view config_dir);

// The record's identity directory, else EnvironmentDir.
std::string EnvironmentIdentityDir(std::string_view config_dir);

// The workspace rules for a folder chosen as a project (see
// mounts::ValidateWorkspace), with this configuration's environment
// directory allowed under a published workspace root.
base::Result<std::string> ValidateWorkspace(std::string_view path, std::string_view config_dir);

// ---- Instance names ----------------------------------------------------------------

// The fixed instance names beside the environment's own.
inline constexpr std::string_view kBaseInstance = "base";
inline constexpr std::string_view kBaseBuildingInstance = "base-building";

// The Vuvu instance name of an environment directory.
std::string InstanceName(std::string_view config_dir, std::string_view environment_dir);

// The vuvu home: with the storage-record flag the resolved configuration
// directory's state/vuvu; without, the physical path of <config>/state/vuvu.
base::Result<std::string> ProfileVuvuHome(std::string_view config_dir, bool storage_record);

// "Vuvu 虚拟机套接字路径过长"; a too-long socket path wraps it.
const base::Error& ErrVuvuSocketPath();

// Whether the longest socket path Vuvu makes in the instance directory stays
// within sun_path (107 bytes).
base::Error ValidateVuvuSocketPath(std::string_view instance_dir);

// ValidateVuvuSocketPath for base-building, base and the environment's own
// instance, in that order.
base::Error ValidateProfileVuvuSocketPaths(std::string_view config_dir);

// Whether the configuration runs its environment in a container: container.json
// exists (not followed when it is a link; only "does not exist" means no).
bool ContainerConfigured(std::string_view config_dir);

// The environment's instance folder: state/container/environment in
// container mode, else state/vuvu/<InstanceName>.
std::string InstanceDir(std::string_view config_dir);

// ---- Running record ------------------------------------------------------------------

inline constexpr std::string_view kRunningRecordName = "tolv-running.json";

// tolv-running.json, compact, written by the process that keeps the
// environment running.
struct RunningProfile {
  int64_t pid = 0;
  std::string started;
  std::string fingerprint;
  std::string job_id;

  // pid > 0, the process runs, and its start token matches.
  bool alive() const;
};

constexpr auto JsonFields(const RunningProfile*) {
  using R = RunningProfile;
  return json::Fields(json::Field("pid", &R::pid),
                      json::Field("started", &R::started, json::OmitEmpty),
                      json::Field("fingerprint", &R::fingerprint),
                      json::Field("job_id", &R::job_id, json::OmitEmpty));
}

// Records this process as the one that keeps the environment running, with
// the configuration's fingerprint and $TOLV_JOB_ID, in the instance folder
// (atomically, durably; no temporary file is left on failure).
base::Error RecordRunningAt(const Config& config, std::string_view instance_dir);
// RecordRunningAt on <state>/vuvu/<instance>; the instance must be one plain
// name ("invalid tolv instance name").
base::Error RecordRunning(const Config& config, std::string_view state_dir,
                          std::string_view instance);
// Refuses while a live environment of the state directory carries another
// fingerprint.
base::Error CheckRunning(const Config& config, std::string_view state_dir);

// Whether the process still carries the recorded start token (an empty
// token always matches; an unreadable one matches only where no process
// gives tokens).
bool ProcessStartMatches(int64_t pid, std::string_view started);
bool profileProcessAlive(int64_t pid);

// ---- Stop requests -------------------------------------------------------------------

// Whether the text is a job id of 12 to 64 lower-case hexadecimal digits.
bool ValidJobID(std::string_view id);

// Creates the stop marker <config>/stopped-jobs/<job id> (an existing one
// counts as success).
base::Error RequestJobStop(std::string_view config_dir, std::string_view job_id);

// The job id of the instance's running record, or "".
std::string InstanceJobID(std::string_view state_dir, std::string_view instance);

// ---- Small file helpers of the environment records ---------------------------------------

// At most limit bytes of the file (all when limit < 0); a missing file gives
// an error satisfying base::Is(err, base::ErrNotExist()).
base::Result<std::string> ReadFileBytes(const std::string& path, int64_t limit);

// Writes bytes into a new private file "<prefix><random>" in dir, syncs and
// closes it, then hands its path to place (which renames it into its
// place). The temporary file never stays behind; write, sync and close
// failures are reported together.
base::Error WriteThroughTemporary(const std::string& dir, std::string_view prefix,
                                  std::string_view bytes,
                                  const std::function<base::Error(const std::string& temp)>& place);

// Whether lstat sees something at the path; err gets errno otherwise.
bool PathExists(const std::string& path, int* err = nullptr);

}  // namespace tolv::guest::environment
