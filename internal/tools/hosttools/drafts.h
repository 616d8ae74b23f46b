// Plugin drafts that agents submit in the guest, and the host's review
// snapshots of them: the listing of the guest's submissions folder, the copy
// of one submission out of the guest through a checked tar stream into a
// snapshot folder of the configuration directory, the tree digest that names
// a snapshot, single-file reads for previews, plain copies of a snapshot,
// the plugin already present under a name, and the removal of a submission.
// The host reviews and installs only its own snapshot: the guest's folder is
// read once per listing and never again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/guest_runner.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::hosttools {

// The guest's submissions folder, relative to the work user's home.
inline constexpr std::string_view kDraftSubmissionsDir = ".local/share/plugin-submissions";
// The review folder in the configuration directory.
inline constexpr std::string_view kDraftReviewDir = "plugin-draft-review";

// pluginDraftFileInfo: one file of a draft.
struct DraftFileInfo {
  std::string path;  // relative, forward slashes
  int64_t size = 0;
  std::string sha256;
  bool text = false;
};
constexpr auto JsonFields(const DraftFileInfo*) {
  return json::Fields(json::Field("path", &DraftFileInfo::path),
                      json::Field("size", &DraftFileInfo::size),
                      json::Field("sha256", &DraftFileInfo::sha256, json::OmitEmpty),
                      json::Field("text", &DraftFileInfo::text));
}

// pluginDraftSubmission: submission.json as the studio writes it.
struct DraftSubmission {
  std::string id;
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::string summary;
  std::string target;
  std::vector<std::string> platforms;
  std::vector<std::string> permissions;
  std::vector<std::string> categories;
  std::optional<plugins::Contributes> contributes;
  std::string submitted_at;
  std::vector<ToolInfo> tools;
  std::vector<std::string> warnings;
  std::vector<DraftFileInfo> files;
};

// A checked review snapshot.
struct DraftSnapshot {
  plugins::Manifest manifest;
  std::vector<DraftFileInfo> files;
  std::string digest;
};

// The plugin present under a name.
struct ExistingPlugin {
  bool present = false;
  std::string version;
  std::string source;  // "builtin", "default" or "installed"
  bool is_protected = false;
};

struct DraftListing {
  std::vector<DraftSubmission> drafts;
  bool ready = false;  // the guest could be asked
  base::Error err;
};

struct PluginDraftsEnv {
  std::string config_dir;
  // Runs the guest commands. Absent: the guest cannot be asked.
  std::shared_ptr<GuestRunner> guest;
  // The environment's ready flag, read under the service's lock. Absent:
  // never ready.
  std::function<bool()> ready;
};

class PluginDrafts {
 public:
  explicit PluginDrafts(PluginDraftsEnv env);

  // listSubmittedDrafts.
  DraftListing ListSubmittedDrafts(const base::Context& ctx);
  // snapshotDraft: replaces the draft's snapshot.
  base::Result<DraftSnapshot> SnapshotDraft(const base::Context& ctx, std::string_view name);
  // reviewedDraftDir: the snapshot folder while it still has the digest.
  base::Result<std::string> ReviewedDraftDir(std::string_view name, std::string_view digest);
  // readReviewedDraftFile: a file of the snapshot, at most 256 KiB;
  // base::ErrNotExist() when it is missing or not a plain file.
  base::Result<std::string> ReadReviewedDraftFile(std::string_view name, std::string_view path);
  // fetchSubmittedDraftToDir: fills the empty folder with the submission's
  // files.
  base::Error FetchSubmittedDraftToDir(const base::Context& ctx, std::string_view name,
                                       const std::string& dir);
  // discardSubmittedDraft: removes the snapshot and the guest submission.
  base::Error DiscardSubmittedDraft(const base::Context& ctx, std::string_view name);
  // existingPluginSource (the name is not checked).
  ExistingPlugin ExistingPluginSource(std::string_view name) const;

  // The snapshot folder of a name (not checked).
  std::string SnapshotDir(std::string_view name) const;
  std::string ReviewDir() const;

 private:
  bool Ready() const { return env_.ready && env_.ready(); }
  base::Result<GuestCommandResult> RunScript(const base::Context& ctx, std::string_view script,
                                             std::string_view name, std::chrono::milliseconds limit,
                                             size_t out_limit);

  PluginDraftsEnv env_;
};

// draftTree: the plain files below dir in walk order, and the tree digest.
struct DraftTree {
  std::vector<DraftFileInfo> files;
  std::string digest;
};
base::Result<DraftTree> ReadDraftTree(const std::string& dir);

// Whether a file's content counts as text: no NUL byte, valid UTF-8.
bool IsDraftText(std::string_view bytes);

// validDraftRelPath.
bool ValidDraftRelPath(std::string_view path);

// extractPlainTar: unpacks an uncompressed tar stream into dir, whose
// entries must be plain files and folders below it.
base::Error ExtractPlainTar(std::string_view tar, const std::string& dir);

// copyPlainTree: copies the plain folder src into the folder dst.
base::Error CopyPlainTree(const std::string& src, const std::string& dst);

// The guest programs: the listing program (Python) and the fetch and
// discard scripts (sh), as embedded.
std::string_view DraftListProgram();
std::string_view DraftFetchScript();
std::string_view DraftDiscardScript();

}  // namespace tolv::tools::hosttools
