/*
 * Answers the workbench's four requests about submitted plugin drafts. List has the drafts service
 * snapshot each submission and passes on the snapshot's digest; HandleFile shows files from that
 * snapshot, and HandleInstall takes the digest back and goes on only if its own copy hashes to the
 * same value. So a listing has to come before a preview or an install. Installing builds the
 * plugin in a staging folder first and swaps it into the plugins folder by rename, under an
 * operation lock that can be shared with other parts of the environment.
 */
#include "internal/tools/hosttools/draft_review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/market_api.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/foundation/platform/fd.h"
#include "internal/tools/plugins/archive.h"
#include "internal/tools/plugins/drafts.h"
#include "internal/tools/plugins/market.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::hosttools {

// The order here is the key order of the JSON. Fields without OmitEmpty are sent even when empty,
// so a draft that could not be read still carries "permissions":[] and "files":[] but has no
// "digest" key.
constexpr auto JsonFields(const DraftView*) {
  using V = DraftView;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("id", &V::id), Field("name", &V::name),
      Field("display_name", &V::display_name, OmitEmpty), Field("version", &V::version),
      Field("description", &V::description), Field("summary", &V::summary, OmitEmpty),
      Field("target", &V::target), Field("recommended_kind", &V::recommended_kind),
      Field("platforms", &V::platforms, OmitEmpty), Field("permissions", &V::permissions),
      Field("categories", &V::categories, OmitEmpty),
      Field("contributes", &V::contributes, OmitEmpty),
      Field("submitted_at", &V::submitted_at, OmitEmpty), Field("tools", &V::tools, OmitEmpty),
      Field("warnings", &V::warnings, OmitEmpty), Field("files", &V::files),
      Field("digest", &V::digest, OmitEmpty), Field("exists", &V::exists),
      Field("existing_version", &V::existing_version, OmitEmpty),
      Field("existing_source", &V::existing_source, OmitEmpty),
      Field("protected", &V::is_protected, OmitEmpty));
}
constexpr auto JsonFields(const DraftsListView*) {
  return json::Fields(json::Field("ready", &DraftsListView::ready),
                      json::Field("drafts", &DraftsListView::drafts));
}

namespace {

// In bytes: 256 * 1024. A file of exactly this size is still shown; one byte more and it counts as
// having no installed copy.
constexpr int64_t kInstalledPreviewLimit = 262144;

// What HandleFile sends. When text is false, content stays empty and is left out. installed_exists
// may be true without installed_content, namely when the installed copy is not text.
struct DraftFileReply {
  std::string id;
  std::string path;
  bool text = false;
  std::string content;
  bool installed_exists = false;
  std::string installed_content;
  bool changed = false;
};
constexpr auto JsonFields(const DraftFileReply*) {
  using R = DraftFileReply;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("id", &R::id), Field("path", &R::path), Field("text", &R::text),
                      Field("content", &R::content, OmitEmpty),
                      Field("installed_exists", &R::installed_exists, OmitEmpty),
                      Field("installed_content", &R::installed_content, OmitEmpty),
                      Field("changed", &R::changed));
}

// The user's answer to a listed draft. An empty kind leaves the choice to the draft's validation,
// digest is the one from the listing, and the two flags are separate consents: replace for any
// installed plugin of that name, confirm_overwrite in addition for a default or market plugin.
struct DraftInstallRequest {
  std::string id;
  std::string kind;
  bool replace = false;
  bool confirm_overwrite = false;
  std::string digest;
};
constexpr auto JsonFields(const DraftInstallRequest*) {
  using R = DraftInstallRequest;
  using json::Field;
  return json::Fields(Field("id", &R::id), Field("kind", &R::kind), Field("replace", &R::replace),
                      Field("confirm_overwrite", &R::confirm_overwrite),
                      Field("digest", &R::digest));
}

struct DraftDiscardRequest {
  std::string id;
};
constexpr auto JsonFields(const DraftDiscardRequest*) {
  return json::Fields(json::Field("id", &DraftDiscardRequest::id));
}

struct DraftDiscardReply {
  std::string discarded;
};
constexpr auto JsonFields(const DraftDiscardReply*) {
  return json::Fields(json::Field("discarded", &DraftDiscardReply::discarded));
}

void Refuse(web::ResponseWriter& w, std::string text) {
  webjson::RequestError(w, base::Error::New(std::move(text)));
}

// The installed copy of a previewed file: a plain file of at most 256 KiB.
std::optional<std::string> InstalledFile(const std::string& path) {
  // lstat does not follow links, so a link at this path is treated as no installed copy, like a
  // folder or an oversized file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kInstalledPreviewLimit) {
    return std::nullopt;
  }
  // The path may change after lstat; O_NOFOLLOW makes open fail if the last component has become a
  // link by then.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Asking for one byte beyond the limit reveals a file that grew after lstat: 262145 bytes read
  // means too large, not cut off.
  auto bytes = platform::ReadFull(fd.get(), kInstalledPreviewLimit + 1, path);
  if (!bytes || static_cast<int64_t>(bytes->size()) > kInstalledPreviewLimit) return std::nullopt;
  return *bytes;
}

}  // namespace

DraftReview::DraftReview(DraftReviewEnv env) : env_(std::move(env)) {}

DraftsListView DraftReview::List(const base::Context& ctx) {
  DraftsListView view;
  if (env_.client_only || !env_.drafts) return view;
  DraftListing listed = env_.drafts->ListSubmittedDrafts(ctx);
  // Set before the error check, so a listing that failed in a ready environment is reported as
  // ready with no drafts, while the cause goes only to the log.
  view.ready = listed.ready;
  if (listed.err) {
    eventlog::Log("warn", "host-tools", "list drafts error=" + listed.err.message());
    return view;
  }
  for (const DraftSubmission& sub : listed.drafts) {
    // Names that break the plugin name rule are dropped without an entry, because the name becomes
    // the id that the other requests use.
    if (!plugins::ValidPluginName(sub.name)) continue;
    const ExistingPlugin present = env_.drafts->ExistingPluginSource(sub.name);
    DraftView v;
    v.id = sub.name;
    v.name = sub.name;
    v.exists = present.present;
    v.existing_version = present.version;
    v.existing_source = present.source;
    v.is_protected = present.is_protected;
    auto snap = env_.drafts->SnapshotDraft(ctx, sub.name);
    // A draft whose snapshot fails stays visible, with the reason as its only warning. It gets no
    // digest, and target and kind are fixed fallbacks since there is no manifest to take them
    // from.
    if (!snap) {
      eventlog::Log("warn", "host-tools",
                    "snapshot draft " + sub.name + " error=" + snap.error().message());
      v.target = "workspace";
      v.recommended_kind = "guest";
      v.warnings = {"无法读取或校验这个草稿，暂时不能安装：" + snap.error().message()};
      view.drafts.push_back(std::move(v));
      continue;
    }
    // A reference into snap, which has to stay alive until the entry is filled. The moves below
    // take only files and digest and leave the manifest intact.
    const plugins::Manifest& m = snap->manifest;
    v.display_name = m.display_name;
    v.version = m.version;
    v.description = m.description;
    v.summary = sub.summary;
    // Only the exact kind "host" gives local and host; any other value is shown as workspace and
    // guest.
    const bool host = m.kind == "host";
    v.target = host ? "local" : "workspace";
    v.recommended_kind = host ? "host" : "guest";
    v.platforms = m.platforms;
    v.permissions = m.permission_list();
    v.categories = plugins::ShownCategories(m.categories);
    v.contributes = HostContributes(m);
    v.submitted_at = sub.submitted_at;
    v.tools = sub.tools;
    v.warnings = sub.warnings;
    v.files = std::move(snap->files);
    v.digest = std::move(snap->digest);
    view.drafts.push_back(std::move(v));
  }
  return view;
}

// The listing does not ask for a control window, unlike the other three handlers.
void DraftReview::HandleList(web::ResponseWriter& w, web::Request& r) {
  webjson::JSONReply(w, List(r.ctx));
}

void DraftReview::HandleFile(web::ResponseWriter& w, web::Request& r) {
  if (!ControlView(r)) return web::Error(w, "请在受信任的 Tolv 窗口查看插件草稿", 403);
  if (env_.client_only || !env_.drafts) return web::Error(w, "此环境不支持插件草稿", 409);
  DraftFileReply reply;
  reply.id = url::QueryValue(r.raw_query, "id");
  reply.path = url::QueryValue(r.raw_query, "path");
  auto content = env_.drafts->ReadReviewedDraftFile(reply.id, reply.path);
  // A file or snapshot that is not there becomes a 404; other failures, such as a malformed path,
  // go out as request errors.
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist()))
      return web::Error(w, "404 page not found", 404);
    return webjson::RequestError(w, content.error());
  }
  reply.text = IsDraftText(*content);
  if (reply.text) reply.content = *content;
  // Installing turns the draft's extension.json into plugin.json, so that is the file to compare
  // with: the path extension.json of echo-kit is set beside plugins/echo-kit/plugin.json.
  const std::string installed_name = reply.path == "extension.json" ? "plugin.json" : reply.path;
  // Stays true when there is no installed copy or when that copy is not text; only a text
  // comparison below can clear it.
  reply.changed = true;
  if (std::optional<std::string> installed =
          InstalledFile(PluginsDir() + "/" + reply.id + "/" + installed_name)) {
    reply.installed_exists = true;
    if (IsDraftText(*installed)) {
      reply.installed_content = *installed;
      reply.changed = reply.installed_content != reply.content;
    }
  }
  webjson::JSONReply(w, reply);
}

// Runs from cheap refusals to lasting changes. Up to the step that sets the present plugin aside,
// work happens only in the staging folder, so an earlier return leaves the installed plugins as
// they were.
void DraftReview::HandleInstall(web::ResponseWriter& w, web::Request& r) {
  // 1-3.
  DraftInstallRequest req;
  if (!webjson::ReadJSON(w, r, req, webjson::kDefaultBodyLimit)) return;
  if (!ControlView(r)) return web::Error(w, "请在受信任的 Tolv 窗口安装插件草稿", 403);
  if (env_.client_only || !env_.drafts) return web::Error(w, "此环境不支持插件安装", 409);
  std::mutex& op = env_.op ? *env_.op : own_op_;
  // Does not wait: a busy environment gives 409 at once. When the lock is taken, it is held until
  // the handler returns, so the swap and the restart of the tools run under it too.
  std::unique_lock held(op, std::try_to_lock);
  if (!held.owns_lock()) return web::Error(w, "环境正在执行其他操作，请稍后再试", 409);

  // 4-5.
  if (!plugins::ValidPluginName(req.id)) return Refuse(w, "插件名称无效");
  // Matched exactly, so "Guest" is refused. Empty passes and goes on to ValidateDraftDir.
  if (!req.kind.empty() && req.kind != "guest" && req.kind != "host") {
    return Refuse(w, "运行位置必须为 guest 或 host");
  }
  // Looked up once under the lock; the same answer decides the refusals here and the set-aside
  // step later.
  const ExistingPlugin present = env_.drafts->ExistingPluginSource(req.id);
  if (present.is_protected) return Refuse(w, "内置核心插件不允许被草稿覆盖");
  if (present.present && !req.replace) return Refuse(w, "同名插件已安装，请确认覆盖后再安装");
  if (present.present && present.source == "default" && !req.confirm_overwrite) {
    return Refuse(w, "覆盖默认预装插件需要二次确认");
  }
  // The market is asked only when its answer matters: with confirm_overwrite given, or with
  // nothing installed under the name, no entry could lead to a refusal.
  if (present.present && !req.confirm_overwrite && env_.api && env_.api->Market()) {
    for (const plugins::MarketEntry& e : env_.api->Market()->Entries(r.ctx, false).entries) {
      if (e.name == req.id) return Refuse(w, "覆盖来自插件市场的同名插件需要二次确认");
    }
  }

  // 6: the staging folder goes with the request, whatever the outcome.
  auto stage = plugins::StageDir::Make(PluginsDir(), ".installing-draft-");
  if (!stage) return webjson::RequestError(w, stage.error());

  // 7-9: the reviewed snapshot, copied and hashed again.
  auto snapshot = env_.drafts->ReviewedDraftDir(req.id, req.digest);
  if (!snapshot) return webjson::RequestError(w, snapshot.error());
  if (base::Error err = CopyPlainTree(*snapshot, stage->path())) {
    return webjson::RequestError(w, base::WithCause("读取草稿失败：" + err.message(), err));
  }
  auto copied = ReadDraftTree(stage->path());
  // The staged copy is hashed, not the source, so the bytes compared are the ones installed. This
  // must come before plugin.json is written, since that changes the tree and with it the digest.
  if (!copied || copied->digest != req.digest) {
    return Refuse(w, "草稿在审核后发生了变化，请刷新待审核草稿并重新查看");
  }

  // 10-11.
  auto checked = plugins::ValidateDraftDir(stage->path(), req.id, req.kind);
  if (!checked) {
    return webjson::RequestError(
        w, base::WithCause("草稿校验失败：" + checked.error().message(), checked.error()));
  }
  {
    // The manifest produced by the validation replaces whatever the draft had under this name, and
    // extension.json is removed, leaving the installed plugin with one manifest.
    const std::string manifest = stage->path() + "/plugin.json";
    platform::UniqueFd fd(
        ::open(manifest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return webjson::RequestError(w, base::PathErr("open", manifest, errno));
    base::Error err = platform::WriteFull(fd.get(), checked->plugin_json.data(),
                                          checked->plugin_json.size(), manifest);
    // close can be the call that reports a failed write, so its result counts too.
    if (!err) err = fd.Close();
    // The mode given to open is reduced by the umask and ignored for a file that already exists;
    // chmod sets 0644 in both cases.
    if (!err && ::chmod(manifest.c_str(), 0644) != 0) err = base::PathErr("chmod", manifest, errno);
    if (err) return webjson::RequestError(w, err);
    (void)::unlink((stage->path() + "/extension.json").c_str());
  }
  // Packing serves only as a check here and the result is not used. It runs while the present
  // plugin is still untouched.
  if (auto packed = plugins::ArchivePlugin(stage->path(), req.id); !packed) {
    return webjson::RequestError(
        w, base::WithCause("草稿打包校验失败：" + packed.error().message(), packed.error()));
  }

  // 12: into place, the present plugin set aside first.
  const std::string target = PluginsDir() + "/" + req.id;
  // Empty means nothing was moved away, so a failed rename has nothing to put back.
  std::string set_aside;
  if (present.present) {
    // The running tools are closed before the folder of the present plugin moves.
    if (env_.close_tools) env_.close_tools();
    auto moved = SetAsideHostPlugin(env_.config_dir, req.id,
                                    env_.now ? env_.now() : std::chrono::system_clock::now());
    if (!moved) return webjson::RequestError(w, moved.error());
    set_aside = *moved;
  }
  // The staging folder lies inside the plugins folder, so this is a rename within one parent and
  // the plugin appears whole. If it fails, errno is captured first and then the old copy is moved
  // back.
  if (::rename(stage->path().c_str(), target.c_str()) != 0) {
    base::Error err = base::PathErr("rename", stage->path(), errno);
    if (!set_aside.empty()) (void)::rename(set_aside.c_str(), target.c_str());
    return webjson::RequestError(w, err);
  }

  // 13-16.
  if (env_.grants) (void)env_.grants->RevokePlugin(req.id);
  // Settings are dropped only when a plugin was replaced, while grants are revoked on a first
  // install too, so a new copy does not inherit permissions given earlier under its name.
  if (present.present && env_.settings) env_.settings->Forget(req.id);
  if (env_.api) (void)env_.api->RecordHostPluginOn(req.id, true);
  // The plugin is already in place, so a draft that cannot be removed is only logged and the
  // request still succeeds.
  if (base::Error err = env_.drafts->DiscardSubmittedDraft(r.ctx, req.id)) {
    eventlog::Log("warn", "host-tools",
                  "discard installed draft " + req.id + " error=" + err.message());
  }

  // 17-18.
  if (env_.close_tools) env_.close_tools();
  // Tools start again when the environment is ready, or when the API is absent or shows itself as
  // not enabled. Enabled but not ready is the case that skips the start.
  const bool ready = env_.ready && env_.ready();
  if ((ready || !(env_.api && env_.api->View().enabled)) && env_.ensure_tools)
    (void)env_.ensure_tools();
  if (env_.api) return webjson::JSONReply(w, env_.api->View());
  webjson::JSONReply(w, HostToolsView{});
}

// The id is not checked here; DiscardSubmittedDraft refuses a bad one, and its error becomes the
// reply.
void DraftReview::HandleDiscard(web::ResponseWriter& w, web::Request& r) {
  DraftDiscardRequest req;
  if (!webjson::ReadJSON(w, r, req, webjson::kDefaultBodyLimit)) return;
  if (!ControlView(r)) return web::Error(w, "请在受信任的 Tolv 窗口管理插件草稿", 403);
  if (env_.client_only || !env_.drafts) return web::Error(w, "此环境不支持插件草稿", 409);
  if (base::Error err = env_.drafts->DiscardSubmittedDraft(r.ctx, req.id))
    return webjson::RequestError(w, err);
  webjson::JSONReply(w, DraftDiscardReply{req.id});
}

}  // namespace tolv::tools::hosttools
