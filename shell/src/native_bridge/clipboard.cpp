#include "shell/src/native_bridge/clipboard.h"

#include <utility>

#include "internal/base/text.h"
#include "shell/src/native_bridge/file_selections.h"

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

base::Result<Json> ClipboardSyncRead(ClipboardPort& clipboard) {
  // The revision first: a change between the two reads then shows as a
  // newer revision on the next poll instead of being missed.
  const uint32_t revision = clipboard.SequenceNumber();
  Json out = Json::object();
  out["revision"] = revision;
  out["text"] = ClipboardText(clipboard);
  return out;
}

base::Result<Json> ClipboardSyncWrite(ClipboardPort& clipboard, const Json& payload) {
  if (const std::string* text = RawPayloadText(payload)) {
    if (text->size() > kClipboardTextLimit) return base::Fail(kTooLongText);
    // Writing the same text again would only move the revision and make the
    // other side think the clipboard changed.
    if (ClipboardLineEnds(ClipboardText(clipboard)) != ClipboardLineEnds(*text)) {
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
