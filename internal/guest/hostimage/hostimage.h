// The operating-system image a new Linux guest is built from: the image plan
// and its record, and the preparation of the image in a per-system cache
// folder (download with resumption, verification against the plan's digest,
// progress on the caller's stream).
//
// A cache folder holds, all made here and none ever deleted here:
//   <name>.<format>                  the complete, verified image
//   <name>.<format>.partial          the download in progress
//   <name>.<format>.partial.invalid-<UTC time>  a partial set aside
//   <name>.<format>.lock             the preparation's lock (byte 0)
//   host-system-source.json          the plan record of the last prepared image
// where <name> is the digest with ":" replaced by "-" (or the plan's key when
// the plan has no digest). Every file operation of a download is made
// relative to the opened cache folder and never follows a link out of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/client.h"

namespace tolv::guest::hostimage {

// The identity of a guest system (not the VM hardware identity).
struct Identity {
  std::string system;  // debian-12, debian-13; macos, windows-11, ubuntu-22.04, ubuntu-24.04
  std::string version;
  std::string build;
  std::string edition;
  std::string language;
  std::string arch;  // amd64 or arm64
  friend bool operator==(const Identity&, const Identity&) = default;
};

constexpr auto JsonFields(const Identity*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("system", &Identity::system), Field("version", &Identity::version),
                      Field("build", &Identity::build, OmitEmpty),
                      Field("edition", &Identity::edition, OmitEmpty),
                      Field("language", &Identity::language, OmitEmpty),
                      Field("arch", &Identity::arch));
}

// The largest image a plan may name: 64 GiB.
inline constexpr int64_t kMaxImageBytes = 68719476736;
// The plan record's file name (in a cache folder and in state/guest-media).
inline constexpr std::string_view kPlanRecordName = "host-system-source.json";
// What Load reads of a plan record at most.
inline constexpr int64_t kMaxPlanRecordBytes = 32768;

// An image plan: a plain value, copied and never shared.
struct Plan {
  Identity host;
  std::string version;  // equals host.version
  std::string build;
  std::string format;  // also the cache file's extension: qcow2 for Debian
  std::string url;     // https download location
  std::string digest;  // "sha256:<64 hex>" or "sha512:<128 hex>", lower case
  int64_t bytes = 0;   // expected size, 0 when unknown; always written
  std::string path;    // absolute, clean path of the image on this computer
  int64_t modified = 0;  // the file's mtime in ns since 1970 when verified
  std::string integrity_url;     // carried unchanged
  std::string integrity_sha256;  // carried unchanged

  friend bool operator==(const Plan&, const Plan&) = default;

  // The first failing validation rule's error, or none.
  base::Error Validate() const;
  // SHA-256 (64 lower-case hex digits) of the compact encoding, taken after
  // clearing path and modified when both url and digest are set.
  std::string Key() const;
  // dir joined with <name>.<format>.
  std::string CachedPath(const std::string& dir) const;
  // The bytes still to download into dir (0 when nothing is missing or the
  // size is unknown).
  int64_t RemainingBytes(const std::string& dir) const;
};

constexpr auto JsonFields(const Plan*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("host", &Plan::host), Field("version", &Plan::version),
      Field("build", &Plan::build, OmitEmpty), Field("format", &Plan::format),
      Field("url", &Plan::url, OmitEmpty), Field("digest", &Plan::digest, OmitEmpty),
      Field("bytes", &Plan::bytes), Field("path", &Plan::path, OmitEmpty),
      Field("modified", &Plan::modified, OmitEmpty),
      Field("integrity_url", &Plan::integrity_url, OmitEmpty),
      Field("integrity_sha256", &Plan::integrity_sha256, OmitEmpty));
}

// The host from which the Debian project publishes its cloud images (a
// build setting), unless replaced with SetAcceptedImageHost.
std::string AcceptedImageHost();
// Replaces the accepted image host for this process (tests and the harness).
void SetAcceptedImageHost(std::string host);

// debian-12 and debian-13.
bool IsInstallableSystem(std::string_view system);
// macos, windows-11, ubuntu-22.04 and ubuntu-24.04: readable, never installed.
bool IsRetiredSystem(std::string_view system);
// ubuntu-22.04 and ubuntu-24.04.
bool IsAbandonedUbuntu(std::string_view system);

// The record bytes: compact JSON and a newline.
base::Result<std::string> EncodeRecord(const Plan& plan);

// Validates plan and writes its record to dir (made with its parents, mode
// 0700) through a temporary file and a rename.
base::Error Save(const std::string& dir, const Plan& plan);
// Reads the record of dir: one JSON value from at most its first 32768
// bytes, unknown keys refused, then validated. A missing file gives the open
// error (base::ErrNotExist()).
base::Result<Plan> Load(const std::string& dir);

// Makes the plan's image available in dir and returns the prepared plan
// (path, digest, bytes and modified filled in). out receives the progress
// lines (nullptr discards them); transport carries the HTTP requests.
base::Result<Plan> Prepare(const base::Context& ctx, const std::string& dir, base::Writer* out,
                           std::shared_ptr<web::RoundTripper> transport, Plan plan);

// The abandoned Ubuntu system recorded in state/guest-media, or "".
std::string AbandonedEnvironment(const std::string& state_dir);

// An environment recorded for an Ubuntu guest that is no longer installed.
class AbandonedSystemError : public base::ErrorNode {
 public:
  explicit AbandonedSystemError(std::string system) : system_(std::move(system)) {}
  std::string message() const override;
  const std::string& System() const { return system_; }

 private:
  std::string system_;
};
base::Error NewAbandonedSystemError(std::string system);

namespace detail {
// The download-location rule for url and the plan's system.
base::Error TrustedURL(std::string_view url, std::string_view system);
// The digest rule: the algorithm ("sha256" or "sha512") or its error.
base::Result<std::string> DigestAlgorithm(std::string_view digest);
// A regular file (not followed) of more than 0 bytes whose size is size
// (any size when size is 0).
bool UsableFile(const std::string& path, int64_t size);
// The time stamp of a set-aside name: 20260102T030405.123456789 (UTC).
std::string SetAsideStamp(int64_t unix_ns);
}  // namespace detail

// Reads through src, counting the bytes and reporting progress on out: the
// line "TOLV_GUEST_BYTES <system> download|verify <received> <total>" and
// "<activity> x.x / y.y MiB（z%）" (or "<activity> x.x MiB" without a
// total), at the first read, at least every 3 s while data flows (by clock,
// the steady clock when empty), and at the end.
class progressReader : public base::Reader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  progressReader(const base::Context& ctx, base::Reader& src, base::Writer* out, int64_t received,
                 int64_t total, std::string activity, std::string system, Clock clock = {});
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  void Report();

  base::Context ctx_;
  base::Reader& src_;
  base::Writer* out_;
  int64_t received_;
  int64_t total_;
  std::string activity_;
  std::string system_;
  Clock clock_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace tolv::guest::hostimage
