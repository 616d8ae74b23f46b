// Pasted images and text: the token of the focused input, and the delivery
// into a browser page, the default desktop session or a terminal.
#include <optional>
#include <span>
#include <string>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::fileinput {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxImage = 20 << 20;
// The base64 length of kMaxImage bytes: 20971520 bytes fill 6990507 groups of three, the last one
// padded, and four characters a group make 27962028. It has to change together with kMaxImage.
constexpr size_t kMaxImageText = 27962028;
// kMaxImageText plus 4096 bytes for the rest of the JSON body.
constexpr int64_t kImageBody = 27966124;
constexpr int64_t kTextBody = 12587008;
constexpr size_t kMaxText = 2 << 20;
constexpr uint64_t kMaxPixels = 40000000;
constexpr size_t kGuestImageAnswer = 4096;

// One body shape serves PasteStart, PasteCancel, Text and Image. Each handler checks the fields it
// uses itself, because which ones are needed depends on the route and the target.
struct ImageInputRequest {
  std::string png;
  // Optional, so that Text can refuse a missing field yet accept an empty string.
  std::optional<std::string> text;
  std::string surface;
  std::string target;
  std::string id;
  std::string transfer;
  std::string context;
  uint32_t window = 0;
  int32_t pid = 0;
};
constexpr auto JsonFields(const ImageInputRequest*) {
  using R = ImageInputRequest;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("png", &R::png), Field("text", &R::text, OmitEmpty),
                      Field("surface", &R::surface, OmitEmpty), Field("target", &R::target),
                      Field("id", &R::id), Field("transfer", &R::transfer, OmitEmpty),
                      Field("context", &R::context, OmitEmpty),
                      Field("window", &R::window, OmitEmpty), Field("pid", &R::pid, OmitEmpty));
}

// The value is encoded before the header is touched, so an encoding failure can still be sent as a
// 500; after WriteHeader(200) the status is fixed.
void Reply(web::ResponseWriter& w, const json::Value& v) {
  auto text = json::Write(v);
  if (!text) return web::Error(w, "响应编码失败", 500);
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*text + "\n");
}

// The focused input of a page: its context, or nothing.
std::optional<std::string> FocusedContext(const Core& c, const base::Context& ctx,
                                          const std::string& page) {
  // Each failure from here on ends as nullopt, so callers cannot tell an unfocused page from a
  // browser that did not answer. A token comes back when available is the boolean true and context
  // has the form IsInputContext accepts.
  if (!c.browser_action) return std::nullopt;
  json::Value ask = {{"action", "ime"}, {"target", "browser"}, {"id", page}, {"mode", "status"}};
  auto body = json::Write(ask);
  if (!body) return std::nullopt;
  auto reply = c.browser_action(ctx, *body);
  if (!reply) return std::nullopt;
  auto doc = json::Parse(*reply);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto available = doc->find("available");
  auto context = doc->find("context");
  if (available == doc->end() || !available->is_boolean() || !available->get<bool>()) return std::nullopt;
  if (context == doc->end() || !context->is_string()) return std::nullopt;
  std::string text = context->get<std::string>();
  if (!IsInputContext(text)) return std::nullopt;
  return text;
}

}  // namespace

bool IsInputContext(std::string_view context) { return base::IsLowerHex(context, 32); }

// Returns the bytes that SanitizeBytes makes, not the ones passed in, so callers must send on the
// result and drop their input.
base::Result<std::string> ValidateInputImage(std::string_view png) {
  if (png.empty() || png.size() > kMaxImage) return base::Fail(std::string("图片数据无效"));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  auto header = imaging::DecodeHeader(bytes);
  // The header is judged before VerifyPNG gets the bytes, so a small file that claims huge
  // dimensions is refused early. The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in
  // 32 bits and pass the limit.
  if (!header || header->format != imaging::Format::kPNG || header->width == 0 ||
      header->height == 0 || uint64_t{header->width} * header->height > kMaxPixels) {
    return base::Fail(std::string("需要有效的 PNG 图片，且不能超过 4000 万像素"));
  }
  if (imaging::VerifyPNG(bytes)) return base::Fail(std::string("图片已损坏，请重新复制或选择图片"));
  return metaclean::SanitizeBytes("image.png", png);
}

base::Result<std::string> DecodeInputImage(std::string_view base64) {
  // The text length is tested first, so an oversized string is not decoded at all. The decoded
  // size needs its own test below: 27962028 characters without padding decode to 20971521 bytes,
  // one more than kMaxImage.
  if (base64.size() > kMaxImageText) return base::Fail(std::string("图片不能超过 20 MB"));
  auto decoded = base::Base64DecodeStrict(base64);
  if (!decoded || decoded->empty() || decoded->size() > kMaxImage)
    return base::Fail(std::string("图片数据无效"));
  return ValidateInputImage(*decoded);
}

// Pipes the image into the guest's image-input command and returns its JSON answer once the saved
// path in it has passed the check. The command is written for the default account, and
// linux_template, where set, rewrites it for the guest's work user.
base::Result<json::Value> Area::GuestImage(const base::Context& ctx, const std::string& png) {
  std::string command = WorkUserPrefix() + "/usr/local/libexec/image-input save";
  if (c_.linux_template) {
    auto rewritten = c_.linux_template(command);
    if (!rewritten) return base::Fail(rewritten.error());
    command = *rewritten;
  }
  base::BytesSource body(png);
  GuestRun run = RunGuest(ctx, command, &body, kGuestImageAnswer);
  // The order matters: a run that did not start has no answer to judge, and a broken or oversized
  // answer is reported as such before the exit of the process is looked at.
  if (!run.started) return base::Fail(std::string("无法连接 Tolv 环境"));
  if (run.read || run.oversized) return base::Fail(std::string("图片传递响应无效"));
  if (run.process) {
    return base::Fail(
        std::string("图片未能传入 Tolv，请确认目标已打开并支持图片；环境组件过旧时请先更新环境"));
  }
  auto doc = json::Parse(run.out);
  if (!doc || !doc->is_object()) return base::Fail(std::string("图片传递响应无效"));
  // The length 4 is given so that the NUL counts as one of the characters; a view made from the
  // bare literal would end before it and hold three.
  const bool ok = AnswerPathUnder(*doc,
                                  {"/home/tolv/.local/share/workbench/attachments/image-",
                                   "/home/tolv/.local/share/tolv/attachments/image-"},
                                  std::string_view("'\r\n\0", 4));
  if (!ok) return base::Fail(std::string("图片保存路径无效"));
  return *doc;
}

// First step of a paste. What it hands out binds the later request to the input chosen now: the
// terminal's own id, a transfer UUID for the desktop, or the focus token of a browser page. Image
// and Text expect that value back.
void Area::PasteStart(web::ResponseWriter& w, web::Request& r) {
  ImageInputRequest in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (in.target == "browser" && (in.id.empty() || in.id.size() > 256))
    return web::Error(w, "请选择粘贴的网页", 400);
  if (!FileTargetReady(in.target, in.id))
    return web::Error(w, "粘贴接收位置已关闭，请重新点击输入框", 409);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 10s);
  base::ScopeExit end([&cancel] { cancel(); });
  if (in.target == "terminal") return Reply(w, {{"available", true}, {"context", in.id}});
  if (in.target == "desktop") {
    json::Value start = {{"kind", "image"}, {"window", in.window}, {"pid", in.pid},
                         {"surface", in.surface}};
    auto text = json::Write(start);
    // Stays empty when encoding fails, the guest call fails or the answer has no UUID as its id;
    // all three end in the same 409.
    std::optional<std::string> id;
    if (text) {
      base::BytesSource body(*text);
      auto answer = GuestFilesForDesktop(ctx, "", "desktop", "POST", "/start", &body, "");
      if (answer) {
        if (auto it = answer->find("id"); it != answer->end() && it->is_string() &&
                                          IsUUID(it->get<std::string>())) {
          id = it->get<std::string>();
        }
      }
    }
    if (!id) {
      return web::Error(w, "粘贴目标未能绑定，请重新点击输入框。旧客机需要先同步环境组件", 409);
    }
    return Reply(w, {{"available", true}, {"transfer", *id}});
  }
  auto context = FocusedContext(c_, ctx, in.id);
  if (!context) return web::Error(w, "图片接收位置尚未聚焦，请点击输入框后重试", 409);
  Reply(w, {{"available", true}, {"context", *context}});
}

void Area::PasteCancel(web::ResponseWriter& w, web::Request& r) {
  ImageInputRequest in;
  if (!webjson::ReadJSON(w, r, in)) return;
  // Of the three targets, only the desktop had PasteStart open a transfer in the guest, so the
  // others have nothing to cancel. The guest's answer is ignored and the reply is ok either way.
  if (in.target == "desktop" && IsUUID(in.transfer)) {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, 5s);
    json::Value id = {{"id", in.transfer}};
    if (auto text = json::Write(id)) {
      base::BytesSource body(*text);
      (void)GuestFilesForDesktop(ctx, "", "desktop", "POST", "/cancel", &body, "");
    }
    cancel();
  }
  Reply(w, {{"ok", true}});
}

void Area::Text(web::ResponseWriter& w, web::Request& r) {
  ImageInputRequest in;
  if (!webjson::ReadJSON(w, r, in, kTextBody)) return;
  if (in.target != "browser" || in.id.empty() || in.id.size() > 256 || !in.text ||
      in.text->size() > kMaxText) {
    return web::Error(w, "粘贴文字或目标无效，文本最多 2 MiB", 400);
  }
  if (!FileTargetReady("browser", in.id)) return web::Error(w, "网页已关闭或环境尚未就绪", 409);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 30s);
  base::ScopeExit end([&cancel] { cancel(); });
  // Empty text succeeds before the context is looked at, so it needs no token and makes no guest
  // call.
  if (in.text->empty()) return Reply(w, {{"ok", true}});
  if (!IsInputContext(in.context)) return web::Error(w, "粘贴目标尚未绑定，请重新点击输入框", 409);
  json::Value paste = {{"id", in.id}, {"text", *in.text}, {"context", in.context}};
  auto body = json::Write(paste);
  // The token travels with the text, and a failed call is answered with 409, the same status as a
  // token of the wrong form.
  if (!body || !c_.guest_api || !c_.guest_api(ctx, "POST", "/paste-text", *body))
    return web::Error(w, "文字未能交给原输入位置，请核对页面与客机组件后重试", 409);
  Reply(w, {{"ok", true}});
}

void Area::Image(web::ResponseWriter& w, web::Request& r) {
  ImageInputRequest in;
  if (!webjson::ReadJSON(w, r, in, kImageBody)) return;
  const bool kind_ok = in.target == "browser" || in.target == "desktop" || in.target == "terminal";
  // A desktop paste may leave id empty, since it is addressed by its transfer; browser and
  // terminal need one.
  if (!kind_ok || in.id.size() > 256 || (in.target != "desktop" && in.id.empty()))
    return web::Error(w, "图片目标无效", 400);
  bool ready = false, terminal_open = false;
  {
    // Both answers are read under one lock, so they describe the same moment. The lock is released
    // before the image is decoded and the guest is called, which can take seconds.
    std::lock_guard lock(*c_.mu);
    ready = c_.ready_locked();
    if (ready && in.target == "terminal")
      terminal_open = c_.terminal_open_locked && c_.terminal_open_locked(in.id);
  }
  if (!ready) return web::Error(w, "环境尚未就绪", 409);
  if (in.target == "terminal" && !terminal_open) return web::Error(w, "终端已关闭", 409);
  auto png = DecodeInputImage(in.png);
  if (!png) return webjson::RequestError(w, png.error());
  // The 20 seconds start after decoding, so they cover the guest calls alone.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 20s);
  base::ScopeExit end([&cancel] { cancel(); });
  if (in.target == "browser") {
    if (!in.context.empty()) {
      // A request with a context is held to it: the page is asked again, and if the focus has
      // moved since PasteStart the tokens differ and nothing is pasted.
      auto now = FocusedContext(c_, ctx, in.id);
      if (!now || *now != in.context) return web::Error(w, "图片接收位置已变化，请重新粘贴", 409);
    }
    // Encoded again from the cleaned bytes; in.png still holds the image as it was sent.
    const std::string encoded =
        json::Base64Encode(reinterpret_cast<const uint8_t*>(png->data()), png->size());
    json::Value paste = {{"id", in.id}, {"png", encoded}, {"transfer", in.transfer}};
    auto body = json::Write(paste);
    if (!body || !c_.guest_api || !c_.guest_api(ctx, "POST", "/paste-image", *body)) {
      return web::Error(
          w, "图片未能粘贴，请点击支持图片的输入框后重试；环境组件过旧时请先更新环境", 502);
    }
    return Reply(w, {{"ok", true}});
  }
  if (in.target == "desktop") {
    // The transfer is the UUID from PasteStart. The image is uploaded to it first and finish-image
    // then completes it, so a failed upload returns before the finish.
    if (!IsUUID(in.transfer)) return web::Error(w, "图片目标尚未绑定，请重新点击输入框后粘贴", 409);
    constexpr std::string_view kNotDelivered =
        "图片未能交给原输入位置，请核对窗口和客机组件后重新粘贴";
    base::BytesSource image(*png);
    const std::string query = url::EncodeQuery({{"id", in.transfer}, {"name", "image.png"}});
    if (!GuestFilesForDesktop(ctx, "", "desktop", "POST", "/upload?" + query, &image, ""))
      return web::Error(w, kNotDelivered, 409);
    json::Value id = {{"id", in.transfer}};
    auto text = json::Write(id);
    if (!text) return web::Error(w, kNotDelivered, 409);
    base::BytesSource finish_body(*text);
    auto finished =
        GuestFilesForDesktop(ctx, "", "desktop", "POST", "/finish-image", &finish_body, "");
    if (!finished) return web::Error(w, kNotDelivered, 409);
    return Reply(w, *finished);
  }
  // What is left is the terminal: the image becomes a file in the guest, and the reply carries its
  // path.
  auto saved = GuestImage(ctx, *png);
  if (!saved) return web::Error(w, saved.error().message(), 502);
  Reply(w, *saved);
}

}  // namespace tolv::files::fileinput
