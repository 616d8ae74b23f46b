// Deployment of the remote service from a server bundle: finding and
// checking the bundle beside the client program, streaming it to the
// lifecycle script's "install" with progress phases, and turning a failed
// lifecycle step into the user's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"
#include "internal/hosts/remote/entry.h"
#include "internal/hosts/remote/exec.h"

namespace tolv::hosts::remote {

// A failed lifecycle step as the user's failure: a known exit status of the
// script gives "cloud_setup_failed" with its message, anything else
// "server_entry_failed".
base::Error DeploymentError(const base::Error& err);

// The "payload_missing" failure of a missing bundle or digest file for the
// architecture ("amd64" or "arm64").
base::Error MissingPayload(std::string_view arch);

// An opened server bundle and its expected digest.
struct ServerBundle {
  std::string path;
  std::string digest;  // 64 lower-case hexadecimal digits
  int64_t size = 0;
  platform::UniqueFd fd;
};

// The bundle name for an architecture: "cloud-linux-<arch>.tar".
std::string BundleName(std::string_view arch);

// Finds "cloud-linux-<arch>.tar" and its ".sha256" file in dir, reads the
// digest and opens the bundle. Every failure is a "payload_missing" error.
base::Result<ServerBundle> OpenServerBundle(std::string_view dir, std::string_view arch);

// Counts the bytes passed from a source and reports whole percentages of
// size as phases: "cloud_upload_<n>" while below 100, "cloud_install" at
// 100; each percentage at most once.
class UploadProgress : public InputSource {
 public:
  UploadProgress(InputSource& inner, int64_t size, PhaseFunc phase)
      : inner_(inner), size_(size), phase_(std::move(phase)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Counts n more bytes sent.
  void Advance(int64_t n);
  int64_t sent() const { return sent_; }

 private:
  InputSource& inner_;
  int64_t size_;
  int64_t sent_ = 0;
  int last_ = 0;
  PhaseFunc phase_;
};

// Runs the lifecycle action "install" with the bundle on its standard input:
// phase "cloud_upload_0", then the upload phases. A failure of the
// installation is a DeploymentError.
base::Error InstallBundle(const base::Context& ctx, RemoteExec& exec, const PhaseFunc& phase,
                          const EntryTarget& target, ServerBundle& bundle);

}  // namespace tolv::hosts::remote
