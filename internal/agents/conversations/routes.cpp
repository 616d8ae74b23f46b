// The conversation route handlers.
#include <algorithm>
#include <filesystem>

#include "internal/agents/conversations/area.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::agents::conversations {

namespace {

struct MetadataInput {
  std::optional<std::string> title;
  std::optional<bool> pinned;
};
constexpr auto JsonFields(const MetadataInput*) {
  return json::Fields(json::Field("title", &MetadataInput::title),
                      json::Field("pinned", &MetadataInput::pinned));
}

struct EmptyInput {};
constexpr auto JsonFields(const EmptyInput*) { return json::Fields(); }

struct PurgeInput {
  bool confirm = false;
};
constexpr auto JsonFields(const PurgeInput*) {
  return json::Fields(json::Field("confirm", &PurgeInput::confirm));
}

struct MessageInput {
  std::string request_id;
  std::string text;
};
constexpr auto JsonFields(const MessageInput*) {
  return json::Fields(json::Field("request_id", &MessageInput::request_id),
                      json::Field("text", &MessageInput::text));
}

struct NewSessionInput {
  std::string workspace;
};
constexpr auto JsonFields(const NewSessionInput*) {
  return json::Fields(json::Field("workspace", &NewSessionInput::workspace));
}

struct OpenReply {
  std::string terminal_id;
};
constexpr auto JsonFields(const OpenReply*) {
  return json::Fields(json::Field("terminal_id", &OpenReply::terminal_id));
}

struct StopInput {
  std::string request_id;
};
constexpr auto JsonFields(const StopInput*) {
  return json::Fields(json::Field("request_id", &StopInput::request_id));
}

struct ApprovalInput {
  std::string request_id;
  std::string approval_id;
  std::optional<bool> allow;
};
constexpr auto JsonFields(const ApprovalInput*) {
  return json::Fields(json::Field("request_id", &ApprovalInput::request_id),
                      json::Field("approval_id", &ApprovalInput::approval_id),
                      json::Field("allow", &ApprovalInput::allow));
}

struct SessionList {
  std::vector<Summary> sessions;
};
constexpr auto JsonFields(const SessionList*) {
  return json::Fields(json::Field("sessions", &SessionList::sessions));
}

struct ProjectEntry {
  std::string path;
};
constexpr auto JsonFields(const ProjectEntry*) {
  return json::Fields(json::Field("path", &ProjectEntry::path));
}
struct ProjectList {
  std::vector<ProjectEntry> projects;
};
constexpr auto JsonFields(const ProjectList*) {
  return json::Fields(json::Field("projects", &ProjectList::projects));
}

bool IsDeniedRecordError(const base::Error& err) { return base::Is(err, ErrRecordNotFound()); }

struct MediaReply {
  std::string name;
  std::string path;
  int64_t size = 0;
  std::vector<std::string> pending;
};
constexpr auto JsonFields(const MediaReply*) {
  return json::Fields(json::Field("name", &MediaReply::name), json::Field("path", &MediaReply::path),
                      json::Field("size", &MediaReply::size),
                      json::Field("pending", &MediaReply::pending));
}

}  // namespace

std::string PromptWithMedia(const std::string& text, const std::vector<std::string>& media) {
  if (media.empty()) return text;
  std::string out = text + "\n\n" + std::string(kMediaHeading) + "\n";
  for (const std::string& path : media) out += "- " + path + "\n";
  out.pop_back();
  return out;
}

std::optional<View> Area::AuthorizedRecord(web::ResponseWriter& w, const std::string& id) {
  View view;
  {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec) {
      if (IsDeniedRecordError(rec.error())) {
        web::NotFound(w);
      } else {
        web::Error(w, "无法读取主机上的 CLI 会话记录", 500);
      }
      return std::nullopt;
    }
    if ((*rec)->deleted) {
      web::NotFound(w);
      return std::nullopt;
    }
    view = Snapshot(**rec);
  }
  if (!c_.project_workspace(view.workspace)) {
    web::Error(w, "项目未授权或已不可用", 403);
    return std::nullopt;
  }
  return view;
}

void Area::Sessions(web::ResponseWriter& w, web::Request& r) {
  bool archived = false;
  std::string_view query = r.raw_query;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair == "archived=1" || pair == "archived=true") archived = true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  auto list = store_->Summaries(c_.workspaces(), archived);
  if (!list) return web::Error(w, "无法读取主机上的 CLI 会话记录", 500);
  webjson::JSONReply(w, SessionList{std::move(*list)});
}

void Area::SessionView(web::ResponseWriter& w, web::Request& r) {
  std::optional<View> view = AuthorizedRecord(w, r.PathValue("id"));
  if (!view) return;
  webjson::JSONReply(w, *view);
}

void Area::SessionMetadata(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return;
  MetadataInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  auto view = UpdateSessionMetadata(id, in.title, in.pinned, &r.ctx);
  if (!view) return webjson::RequestError(w, view.error());
  webjson::JSONReply(w, *view);
}

base::Error Area::ChangeArchive(web::ResponseWriter& w, web::Request& r, bool archived) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return {};
  EmptyInput in;
  if (!webjson::ReadJSON(w, r, in)) return {};
  if (base::Error err = SetSessionArchived(id, archived, &r.ctx)) {
    webjson::RequestError(w, err);
    return err;
  }
  webjson::JSONReply(w, webjson::OkReply{});
  return {};
}

void Area::ArchiveSession(web::ResponseWriter& w, web::Request& r) {
  (void)ChangeArchive(w, r, true);
}

void Area::RestoreSession(web::ResponseWriter& w, web::Request& r) {
  (void)ChangeArchive(w, r, false);
}

void Area::PurgeSessionRoute(web::ResponseWriter& w, web::Request& r) {
  PurgeInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (!in.confirm) return web::Error(w, "需要确认永久删除该会话及 Claude Code 原始历史", 400);
  if (base::Error err = PurgeSession(r.ctx, r.PathValue("id")))
    return webjson::RequestError(w, err);
  webjson::JSONReply(w, webjson::OkReply{});
}

void Area::TerminalSessionMetadata(web::ResponseWriter& w, web::Request& r) {
  std::optional<std::string> id = c_.terminal_conversation(r.PathValue("id"));
  if (!id) return web::NotFound(w);
  if (id->empty()) return web::Error(w, "此终端没有共享 Claude Code 会话", 409);
  MetadataInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  auto view = UpdateSessionMetadata(*id, in.title, in.pinned, nullptr);
  if (!view) return webjson::RequestError(w, view.error());
  webjson::JSONReply(w, *view);
}

void Area::Message(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return;
  MessageInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (!IsRecordID(in.request_id) || base::TrimSpace(in.text).empty())
    return web::Error(w, "需要发送编号和消息内容", 400);
  auto view = SubmitMobileTurn(r.ctx, id, in.request_id, in.text);
  if (!view) return webjson::RequestError(w, view.error());
  webjson::JSONReply(w, *view);
}

void Area::SessionMedia(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<View> view = AuthorizedRecord(w, id);
  if (!view) return;
  if (!c_.save_media) return web::Error(w, "此环境不能接收附件", 501);
  const std::string name = url::QueryValue(r.raw_query, "name");
  if (name.empty()) return web::Error(w, "需要附件的文件名", 400);
  // Whether the conversation takes a message now, before the body is read.
  auto takes = [&]() -> std::optional<MediaRefusal> {
    std::lock_guard lock(store_->mu);
    auto rec = store_->RecordLocked(id);
    if (!rec || (*rec)->deleted) return MediaRefusal{"未找到会话", 404};
    if ((*rec)->archived) return MediaRefusal{"此会话已归档，请先撤销归档", 409};
    if ((*rec)->terminal) return MediaRefusal{"此会话由终端承载，请在终端中继续", 409};
    auto it = store_->media.find(id);
    if (it != store_->media.end() && it->second.size() >= kMaxPendingMedia)
      return MediaRefusal{"每条消息最多附加 16 个文件，请先发送消息", 409};
    if (it == store_->media.end() && store_->media.size() >= kMaxMediaRecords)
      return MediaRefusal{"待发送的附件过多，请先发送消息", 409};
    return std::nullopt;
  };
  {
    std::unique_lock<std::mutex> account = HoldAccount();
    if (r.ctx.done() || !c_.authorized(r.ctx)) return web::Error(w, std::string(kLocked), 423);
  }
  if (std::optional<MediaRefusal> refused = takes())
    return web::Error(w, refused->text, refused->status);
  auto saved = c_.save_media(view->workspace, kMediaFolder, name, r.body, r.content_length,
                             kMaxMedia, kMediaTooLarge);
  if (!saved) return web::Error(w, saved.error().text, saved.error().status);
  if (saved->unclean) w.header().Set("X-Tolv-Metadata-Warning", "metadata-may-remain");
  MediaReply reply;
  reply.name = saved->name;
  reply.size = saved->size;
  reply.path = c_.guest_path(view->workspace) + "/" + std::string(kMediaFolder) + "/" + saved->name;
  {
    std::lock_guard lock(store_->mu);
    // Another upload may have filled the message meanwhile: this file then
    // goes again.
    std::vector<std::string>& pending = store_->media[id];
    if (pending.size() >= kMaxPendingMedia) {
      std::error_code ec;
      std::filesystem::remove(view->workspace + "/" + std::string(kMediaFolder) + "/" + saved->name,
                              ec);
      return web::Error(w, "每条消息最多附加 16 个文件，请先发送消息", 409);
    }
    pending.push_back(reply.path);
    reply.pending = pending;
  }
  webjson::JSONReply(w, reply);
}

void Area::Stop(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return;
  StopInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  auto view = StopMobileTurn(id, in.request_id);
  if (!view) {
    if (IsDeniedRecordError(view.error())) return web::NotFound(w);
    return webjson::RequestError(w, view.error());
  }
  webjson::JSONReply(w, *view);
}

void Area::ApprovalResponse(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return;
  ApprovalInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (!IsRecordID(in.request_id) || !IsRecordID(in.approval_id) || !in.allow)
    return web::Error(w, "需要本次操作的完整确认", 400);
  auto view = AnswerApproval(r.ctx, id, in.request_id, in.approval_id, *in.allow);
  if (!view) {
    if (base::Is(view.error(), ErrLocked())) return web::Error(w, "请先解锁 Tolv", 423);
    return web::Error(w, view.error().message(), 409);
  }
  webjson::JSONReply(w, *view);
}

void Area::Projects(web::ResponseWriter& w, web::Request&) {
  ProjectList list;
  for (const std::string& p : c_.workspaces()) list.projects.push_back({p});
  webjson::JSONReply(w, list);
}

void Area::NewSession(web::ResponseWriter& w, web::Request& r) {
  NewSessionInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  auto view = NewMobileSession(r.ctx, in.workspace);
  if (!view) {
    if (base::Is(view.error(), ErrLocked())) return web::Error(w, view.error().message(), 423);
    return webjson::RequestError(w, view.error());
  }
  webjson::JSONReply(w, *view);
}

void Area::OpenTerminal(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return;
  EmptyInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  std::lock_guard connect(connect_mu);
  auto terminal = OpenInTerminal(r.ctx, id);
  if (!terminal) return web::Error(w, terminal.error().message(), 409);
  webjson::JSONReply(w, OpenReply{*terminal});
}

void Area::ContinueTerminal(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  if (!AuthorizedRecord(w, id)) return;
  EmptyInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  std::lock_guard connect(connect_mu);
  auto terminal = ContinueInTerminal(r.ctx, id);
  if (!terminal) {
    if (IsDeniedRecordError(terminal.error())) return web::NotFound(w);
    return web::Error(w, terminal.error().message(), 409);
  }
  webjson::JSONReply(w, OpenReply{*terminal});
}

}  // namespace tolv::agents::conversations
