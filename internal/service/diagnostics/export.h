// Diagnostic bundles: one zip with a manifest, a read-me, the saved safety
// report, the redacted event files and, from a running guest, recent lines of
// its service journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/eventlog/store.h"

namespace tolv::zip {
class Writer;
}

namespace tolv::service::diagnostics {

// The fixed read-me of every bundle.
inline constexpr std::string_view kBundleReadme =
    "Tolv diagnostic bundle. Logs are redacted automatically. Review before sharing. No project "
    "files, terminal sessions, configuration or browser history are collected. Guest collection "
    "is best effort; see manifest.json.\n";

// Largest bundle, and largest sum of entries taken into a merged one.
inline constexpr int64_t kBundleMaxBytes = 100'663'296;
// Largest saved safety report that is carried into a bundle.
inline constexpr size_t kSafetyReportMaxBytes = 131'072;
// Most bytes of guest journal lines.
inline constexpr size_t kGuestLinesMaxBytes = 49'152;

// Guest-collection texts of the manifest.
inline constexpr std::string_view kGuestCollected = "collected recent service lines (max 48 KiB)";
inline constexpr std::string_view kGuestFailed = "guest collection failed";
inline constexpr std::string_view kGuestUnavailable = "environment unavailable";
inline constexpr std::string_view kGuestRecoveryPending = "environment storage recovery pending";
inline constexpr std::string_view kGuestDesktopPart = "desktop connection service";
inline constexpr std::string_view kGuestHostOnly =
    "controller unavailable or invalid; host logs only";

// Safety-report texts of the manifest.
inline constexpr std::string_view kSafetyNone = "no saved report";
inline constexpr std::string_view kSafetyUnavailable = "saved report unavailable";
inline constexpr std::string_view kSafetyInvalid = "saved report invalid or oversized";
inline constexpr std::string_view kSafetyIncluded =
    "saved report; compare created_at with incident time";

// What a caller puts into a bundle besides the store's own files.
struct ExportInput {
  std::string app_version;
  std::optional<std::string> guest_lines;  // none: no guest/services.log entry
  std::string guest_collection;            // redacted before it is written
};

// The saved safety report as a bundle carries it.
struct SafetySnapshot {
  std::optional<std::string> report;  // redacted, two-space indentation
  std::string text;                   // the manifest's safety_collection
};

// Writes a whole diagnostic bundle of the store's folder into out and closes
// it. Call it inside store.WithLock; it writes no events itself.
base::Error Export(const eventlog::Store& store, zip::Writer& out, const ExportInput& in);

// Reads `last-safety-report.json` in the folder above the store's folder.
SafetySnapshot SafetySnapshotOf(const eventlog::Store& store);

// Event lines from outside (another bundle): every line that decodes as an
// event is re-encoded with message and source redacted, others are dropped.
// A line over kMaxReadLineBytes fails.
base::Result<std::string> RedactEventLines(std::string_view text);

// A safety report from outside: its known keys with every text redacted,
// two-space indentation; a text that does not decode is redacted as a whole.
std::string RedactSafetyReport(std::string_view text);

// The manifest's toolchain value, e.g. "g++ 12.2.0".
std::string Toolchain();

// The journal collection program run in the guest: a shell line that feeds
// a Python program to python3 through a here-document.
std::string GuestJournalProgram();

// The guest service log runner: a Python program that runs its arguments
// and prints their output redacted with the store's rules.
std::string GuestRunner();

}  // namespace tolv::service::diagnostics
