// The review of plugin drafts in the workbench: the list of submitted
// drafts (each one snapshotted and checked again at every listing), a
// preview of one snapshot file beside the installed copy, the install of a
// reviewed snapshot as a host or guest plugin, named by the digest the user
// was shown, and the discard of a draft.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/api_shared.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::hosttools {

class HostGrantStore;
class HostToolsApi;
class PluginSettings;

// pluginDraftView: one entry of the listing.
struct DraftView {
  std::string id;
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::string summary;
  std::string target;
  std::string recommended_kind;
  std::vector<std::string> platforms;
  std::vector<std::string> permissions;
  std::vector<std::string> categories;
  std::optional<HostContributesView> contributes;
  std::string submitted_at;
  std::vector<ToolInfo> tools;
  std::vector<std::string> warnings;
  std::vector<DraftFileInfo> files;
  std::string digest;
  bool exists = false;
  std::string existing_version;
  std::string existing_source;
  bool is_protected = false;
};

// pluginDraftsListView.
struct DraftsListView {
  bool ready = false;
  std::vector<DraftView> drafts;
};

struct DraftReviewEnv {
  std::string config_dir;
  bool client_only = false;
  std::shared_ptr<PluginDrafts> drafts;
  // The host-tools API: its view, the plugin switch and the market list.
  std::shared_ptr<HostToolsApi> api;
  // The environment's ready flag, read under the service's lock. Absent:
  // not ready.
  std::function<bool()> ready;
  // The request comes from a window that may control plugins. Absent: none
  // does.
  std::function<bool(const web::Request&)> plugin_control_view;
  // The operation lock, only ever tried. Absent: an own lock.
  std::mutex* op = nullptr;
  // closeHostTools and ensureHostTools. Absent: nothing to close or start.
  std::function<void()> close_tools;
  std::function<base::Error()> ensure_tools;
  // Absent: no grants or settings to forget.
  std::shared_ptr<HostGrantStore> grants;
  std::shared_ptr<PluginSettings> settings;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class DraftReview {
 public:
  explicit DraftReview(DraftReviewEnv env);

  // getHostPluginDrafts: GET /api/host-tools/drafts.
  void HandleList(web::ResponseWriter& w, web::Request& r);
  // getHostPluginDraftFile: GET /api/host-tools/drafts/file.
  void HandleFile(web::ResponseWriter& w, web::Request& r);
  // installHostPluginDraft: POST /api/host-tools/drafts/install.
  void HandleInstall(web::ResponseWriter& w, web::Request& r);
  // discardHostPluginDraft: POST /api/host-tools/drafts/discard.
  void HandleDiscard(web::ResponseWriter& w, web::Request& r);

  // The listing itself.
  DraftsListView List(const base::Context& ctx);

 private:
  bool ControlView(const web::Request& r) const {
    return env_.plugin_control_view && env_.plugin_control_view(r);
  }
  std::string PluginsDir() const { return env_.config_dir + "/plugins"; }

  DraftReviewEnv env_;
  std::mutex own_op_;
};

}  // namespace tolv::tools::hosttools
