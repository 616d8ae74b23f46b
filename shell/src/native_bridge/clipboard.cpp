#include "shell/src/native_bridge/clipboard.h"

#include <utility>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "shell/src/native_bridge/file_selections.h"
#include "shell/src/native_bridge/transfers.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kTooLongText[] = "剪贴板文本不能超过 2 MB。";

// The payload's "text" exactly as sent, or nothing when it is absent or not
// a string (or the payload is not an object).
const std::string* RawPayloadText(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("text");
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Whether the payload's "formats" list names this format.
bool WantsFormat(const Json& payload, std::string_view format) {
  if (!payload.is_object()) return false;
  auto it = payload.find("formats");
  if (it == payload.end() || !it->is_array()) return false;
  for (const Json& f : *it) {
    if (f.is_string() && f.get_ref<const std::string&>() == format) return true;
  }
  return false;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool IsPngPicture(std::string_view bytes) {
  return bytes.size() > kPngSignature.size() && bytes.size() <= kClipboardPngLimit &&
         bytes.starts_with(kPngSignature);
}

// A request to the host clipboard cache, as `clipboard-files cache` reads it.
std::vector<std::string> CacheWords(std::string_view action, const std::string& cache_id) {
  return {"cache", Json{{"action", action}, {"cache_id", cache_id}}.dump()};
}

// Hands back a host cache entry nobody holds any more. A failed release
// only leaves the entry to the cache's own clean-up once this program ends.
void ReleaseCache(const ClipboardFilesRun& run, const std::string& cache_id) {
  if (!cache_id.empty()) (void)run(CacheWords("release", cache_id));
}

// Forgets the files remembered (under the caller's lock) and gives the
// cache entry they held, for the caller to release outside the lock.
std::string ForgetFilesLocked(ClipboardSyncMemory& memory) {
  memory.paths.clear();
  memory.id.clear();
  memory.written = false;
  return std::exchange(memory.cache_id, std::string());
}

void ForgetFiles(ClipboardSyncMemory& memory, const ClipboardFilesRun& run) {
  std::string cache_id;
  {
    std::lock_guard lock(memory.mu);
    cache_id = ForgetFilesLocked(memory);
  }
  ReleaseCache(run, cache_id);
}

// The selection id of the files the clipboard holds, sending them first
// when they have not been shared at this revision; nothing when there are
// none or they cannot be sent.
struct SharedAnswer {
  std::string value;
  // The revision the workbench is told: the write's own for content that
  // came from it, so that a later owner change of the clipboard does not
  // send that content back.
  uint32_t revision = 0;
};

std::optional<SharedAnswer> SharedFiles(ClipboardPort& clipboard, uint32_t revision,
                                        ClipboardSyncMemory& memory, const ClipboardFilesRun& run) {
  std::vector<std::string> files = ClipboardFiles(clipboard);
  if (files.empty()) return std::nullopt;
  std::lock_guard sending(memory.send_mu);
  {
    std::lock_guard lock(memory.mu);
    if (!memory.id.empty() && memory.paths == files &&
        (memory.written || memory.revision == revision)) {
      memory.revision = revision;
      return SharedAnswer{memory.id, memory.written ? memory.written_revision : revision};
    }
    if (memory.refused_revision == revision && memory.refused_paths == files) return std::nullopt;
  }
  std::vector<std::string> words{"send"};
  words.insert(words.end(), files.begin(), files.end());
  auto reply = run(std::move(words));
  const Json* id = nullptr;
  if (reply && reply->is_object()) {
    auto it = reply->find("files");
    // The workbench takes a selection id in its hyphenated form only.
    if (it != reply->end() && it->is_string() && it->get_ref<const std::string&>().size() == 36 &&
        IsUuid(it->get_ref<const std::string&>())) {
      id = &*it;
    }
  }
  std::string old_cache;
  {
    std::lock_guard lock(memory.mu);
    if (!id) {
      memory.refused_paths = std::move(files);
      memory.refused_revision = revision;
      return std::nullopt;
    }
    old_cache = ForgetFilesLocked(memory);
    memory.paths = std::move(files);
    memory.id = id->get<std::string>();
    memory.revision = revision;
  }
  ReleaseCache(run, old_cache);
  return SharedAnswer{id->get<std::string>(), revision};
}

// The picture in standard base64, encoded once per picture, remembered as
// read at this revision.
SharedAnswer SharedPicture(ClipboardSyncMemory& memory, std::string png, uint32_t revision) {
  std::lock_guard lock(memory.mu);
  if (memory.png != png || memory.png_base64.empty()) {
    memory.png_base64 = base::Base64Encode(png, base::Base64Alphabet::Std);
    memory.png = std::move(png);
  }
  memory.png_revision = revision;
  memory.png_answer_revision =
      memory.written_png_revision && memory.written_png == memory.png ? *memory.written_png_revision
                                                                      : revision;
  return SharedAnswer{memory.png_base64, memory.png_answer_revision};
}

// The paths a receive reply names: 1 to 100 non-empty texts.
std::optional<std::vector<std::string>> ReceivedPaths(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("paths");
  if (it == reply.end() || !it->is_array() || it->empty() || it->size() > kClipboardMaxFiles) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const Json& p : *it) {
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) return std::nullopt;
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

base::Result<Json> WriteSharedFiles(ClipboardPort& clipboard, const Json& value,
                                    ClipboardSyncMemory& memory, const ClipboardFilesRun& run) {
  const std::string id = value.is_string()
                             ? std::string(base::TrimSpace(value.get_ref<const std::string&>()))
                             : std::string();
  if (!IsUuid(id)) return base::Fail(std::string(kClipboardFilesIdText));
  auto reply = run({"receive", id});
  if (!reply) return base::Fail(reply.error());
  std::string cache_id;
  if (reply->is_object() && reply->contains("cache_id") && (*reply)["cache_id"].is_string()) {
    cache_id = (*reply)["cache_id"].get<std::string>();
  }
  auto paths = ReceivedPaths(*reply);
  if (!paths) {
    ReleaseCache(run, cache_id);
    return base::Fail(std::string(kClipboardFilesFailedText));
  }
  if (base::Error err = clipboard.WriteFiles(*paths)) {
    // The clipboard did not take them: nobody holds the new entry.
    ReleaseCache(run, cache_id);
    return base::Fail(err);
  }
  const uint32_t revision = clipboard.SequenceNumber();
  if (!cache_id.empty()) (void)run(CacheWords("publish", cache_id));
  std::string old_cache;
  {
    std::lock_guard lock(memory.mu);
    old_cache = ForgetFilesLocked(memory);
    memory.paths = std::move(*paths);
    memory.id = id;
    memory.revision = revision;
    memory.written = true;
    memory.written_revision = revision;
    memory.cache_id = cache_id;
  }
  ReleaseCache(run, old_cache);
  return Json{{"revision", revision}};
}

base::Result<Json> WriteSharedPicture(ClipboardPort& clipboard, const std::string& base64,
                                      ClipboardSyncMemory& memory) {
  auto png = base::Base64DecodeStrict(base64);
  if (!png || !IsPngPicture(*png)) return base::Fail(std::string(kClipboardPictureText));
  // Writing the same picture again would only move the revision.
  if (clipboard.ReadPng() != *png) {
    if (base::Error err = clipboard.WritePng(*png)) return base::Fail(err);
  }
  const uint32_t revision = clipboard.SequenceNumber();
  std::lock_guard lock(memory.mu);
  memory.written_png = std::move(*png);
  memory.written_png_revision = revision;
  memory.png_revision.reset();
  return Json{{"revision", revision}};
}

}  // namespace

std::string ClipboardLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string ClipboardText(ClipboardPort& clipboard) {
  std::string text = clipboard.ReadText();
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (base::ValidUTF8(text)) return text;
  return base::ToValidUTF8(text);
}

std::vector<std::string> ClipboardFiles(ClipboardPort& clipboard) {
  std::vector<std::string> raw = clipboard.ReadFiles();
  std::vector<std::string> paths;
  if (raw.empty() || raw.size() > kClipboardMaxFiles) return paths;
  for (const std::string& entry : raw) {
    if (entry.empty() || entry.size() > kClipboardMaxPathBytes) continue;
    std::string_view trimmed = base::TrimSpace(entry);
    if (!trimmed.empty()) paths.emplace_back(trimmed);
  }
  return paths;
}

base::Error WriteClipboardText(ClipboardPort& clipboard, std::string_view text) {
  return clipboard.WriteText(ClipboardLineEnds(text));
}

base::Result<Json> ClipboardRead(ClipboardPort& clipboard) {
  return Json(ClipboardText(clipboard));
}

base::Result<Json> ClipboardWrite(ClipboardPort& clipboard, const Json& payload) {
  const std::string* text = RawPayloadText(payload);
  std::string_view value = text ? std::string_view(*text) : std::string_view();
  if (value.size() > kClipboardTextLimit) return base::Fail(kTooLongText);
  if (base::Error err = WriteClipboardText(clipboard, value)) return base::Fail(err);
  return Json(true);
}

base::Result<Json> ClipboardRevision(ClipboardPort& clipboard) {
  return Json(clipboard.SequenceNumber());
}

base::Result<Json> ClipboardSyncRead(ClipboardPort& clipboard, const Json& payload,
                                     ClipboardSyncMemory& memory, const ClipboardFilesRun& run) {
  // The revision first: a change between the two reads then shows as a
  // newer revision on the next poll instead of being missed.
  const uint32_t revision = clipboard.SequenceNumber();
  Json out = Json::object();
  out["revision"] = revision;
  if (WantsFormat(payload, "files")) {
    if (auto shared = SharedFiles(clipboard, revision, memory, run)) {
      out["revision"] = shared->revision;
      out["files"] = std::move(shared->value);
      return out;
    }
  }
  if (WantsFormat(payload, "png")) {
    {
      // The revision moves with every change: a picture already read at
      // this revision is not fetched again on every poll.
      std::lock_guard lock(memory.mu);
      if (memory.png_revision == revision && !memory.png_base64.empty()) {
        out["revision"] = memory.png_answer_revision;
        out["png"] = memory.png_base64;
        return out;
      }
    }
    if (std::string png = clipboard.ReadPng(); IsPngPicture(png)) {
      SharedAnswer shared = SharedPicture(memory, std::move(png), revision);
      out["revision"] = shared.revision;
      out["png"] = std::move(shared.value);
      return out;
    }
  }
  if (WantsFormat(payload, "files")) {
    // A clipboard that moved on from its files: a later copy of the same
    // files is a new one, and files taken from the workbench are handed
    // back to the host cache.
    std::string cache_id;
    {
      std::lock_guard lock(memory.mu);
      if (memory.revision != revision) cache_id = ForgetFilesLocked(memory);
    }
    ReleaseCache(run, cache_id);
  }
  out["text"] = ClipboardText(clipboard);
  return out;
}

base::Result<Json> ClipboardSyncWrite(ClipboardPort& clipboard, const Json& payload,
                                      ClipboardSyncMemory& memory, const ClipboardFilesRun& run) {
  if (payload.is_object()) {
    if (auto it = payload.find("files"); it != payload.end()) {
      return WriteSharedFiles(clipboard, *it, memory, run);
    }
    if (auto it = payload.find("png"); it != payload.end()) {
      if (!it->is_string()) return base::Fail(std::string(kClipboardPictureText));
      ForgetFiles(memory, run);
      return WriteSharedPicture(clipboard, it->get_ref<const std::string&>(), memory);
    }
  }
  if (const std::string* text = RawPayloadText(payload)) {
    if (text->size() > kClipboardTextLimit) return base::Fail(kTooLongText);
    // Writing the same text again would only move the revision and make the
    // other side think the clipboard changed.
    if (ClipboardLineEnds(ClipboardText(clipboard)) != ClipboardLineEnds(*text)) {
      ForgetFiles(memory, run);
      if (base::Error err = WriteClipboardText(clipboard, *text)) return base::Fail(err);
    }
  }
  Json out = Json::object();
  out["revision"] = clipboard.SequenceNumber();
  return out;
}

base::Result<Json> ClipboardSyncCancel() { return Json(true); }

base::Result<Json> ClipboardReadContent(ClipboardPort& clipboard, FileSelectionCache& selections) {
  std::vector<std::string> files = ClipboardFiles(clipboard);
  if (!files.empty()) {
    // A refused list (a folder among the files, say) is not an error here:
    // the clipboard is then read as text.
    if (auto ticket = selections.Register(std::move(files))) return TicketJson(*ticket);
  }
  Json out = Json::object();
  out["text"] = ClipboardText(clipboard);
  return out;
}

}  // namespace tolv::shell
