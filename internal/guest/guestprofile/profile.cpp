#include "internal/guest/guestprofile/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"
#include "internal/vm/store/identity.h"

namespace tolv::guest::guestprofile {

namespace {

// The audio model catalogue. The source addresses point at a reference
// page of each model.
constexpr std::string_view kAudioCatalogue = R"([
 {"id":"scarlett-solo-4","vendor":"Focusrite","model":"Scarlett Solo 4th Gen","label":"Focusrite Scarlett Solo USB","stem":"Focusrite_Scarlett_Solo","source":"https://audio-reference.invalid/focusrite/scarlett-solo-4"},
 {"id":"scarlett-2i2-4","vendor":"Focusrite","model":"Scarlett 2i2 4th Gen","label":"Focusrite Scarlett 2i2 USB","stem":"Focusrite_Scarlett_2i2","source":"https://audio-reference.invalid/focusrite/scarlett-2i2-4"},
 {"id":"scarlett-4i4-4","vendor":"Focusrite","model":"Scarlett 4i4 4th Gen","label":"Focusrite Scarlett 4i4 USB","stem":"Focusrite_Scarlett_4i4","source":"https://audio-reference.invalid/focusrite/scarlett-4i4-4"},
 {"id":"scarlett-16i16-4","vendor":"Focusrite","model":"Scarlett 16i16 4th Gen","label":"Focusrite Scarlett 16i16 USB","stem":"Focusrite_Scarlett_16i16","source":"https://audio-reference.invalid/focusrite/scarlett-16i16-4"},
 {"id":"scarlett-18i16-4","vendor":"Focusrite","model":"Scarlett 18i16 4th Gen","label":"Focusrite Scarlett 18i16 USB","stem":"Focusrite_Scarlett_18i16","source":"https://audio-reference.invalid/focusrite/scarlett-18i16-4"},
 {"id":"scarlett-18i20-4","vendor":"Focusrite","model":"Scarlett 18i20 4th Gen","label":"Focusrite Scarlett 18i20 USB","stem":"Focusrite_Scarlett_18i20","source":"https://audio-reference.invalid/focusrite/scarlett-18i20-4"},
 {"id":"umc202hd","vendor":"Behringer","model":"U-PHORIA UMC202HD","label":"Behringer UMC202HD","stem":"Behringer_UMC202HD","source":"https://audio-reference.invalid/behringer/umc202hd"},
 {"id":"ur22c","vendor":"Steinberg","model":"UR22C","label":"Steinberg UR22C","stem":"Steinberg_UR22C","source":"https://audio-reference.invalid/steinberg/ur22c"},
 {"id":"ur44c","vendor":"Steinberg","model":"UR44C","label":"Steinberg UR44C","stem":"Steinberg_UR44C","source":"https://audio-reference.invalid/steinberg/ur44c"},
 {"id":"ur816c","vendor":"Steinberg","model":"UR816C","label":"Steinberg UR816C","stem":"Steinberg_UR816C","source":"https://audio-reference.invalid/steinberg/ur816c"},
 {"id":"ag03mk2","vendor":"Yamaha","model":"AG03MK2","label":"Yamaha AG03MK2","stem":"Yamaha_AG03MK2","source":"https://audio-reference.invalid/yamaha/ag03mk2"},
 {"id":"ag06mk2","vendor":"Yamaha","model":"AG06MK2","label":"Yamaha AG06MK2","stem":"Yamaha_AG06MK2","source":"https://audio-reference.invalid/yamaha/ag06mk2"}
])";

constexpr std::array<std::string_view, 16> kNaturalNames = {
    "alex",  "sam", "jordan", "taylor", "casey",   "jamie", "morgan", "robin",
    "riley", "lee", "kai",    "chris",  "charlie", "drew",  "micah",  "sage"};

constexpr std::array<std::string_view, 27> kReservedAccounts = {"root",
                                                                "daemon",
                                                                "bin",
                                                                "sys",
                                                                "sync",
                                                                "games",
                                                                "man",
                                                                "lp",
                                                                "mail",
                                                                "news",
                                                                "uucp",
                                                                "proxy",
                                                                "www_data",
                                                                "backup",
                                                                "list",
                                                                "irc",
                                                                "gnats",
                                                                "nobody",
                                                                "systemd_network",
                                                                "systemd_timesync",
                                                                "messagebus",
                                                                "sshd",
                                                                "pulse",
                                                                "polkitd",
                                                                "tolv",
                                                                "tolvsetup",
                                                                "tolvprovision"};

struct Size {
  int64_t width;
  int64_t height;
};
constexpr std::array<Size, 6> kDisplaySizes = {
    {{1920, 1080}, {1920, 1200}, {2560, 1440}, {2560, 1600}, {2880, 1800}, {3840, 2160}}};
constexpr std::array<Size, 6> kBrowserSizes = {
    {{1024, 768}, {1280, 720}, {1280, 800}, {1366, 768}, {1440, 900}, {1600, 900}}};

constexpr std::array<std::string_view, 5> kExtensionNames = {
    "Tab Layout", "Browser Workspace", "Window Panels", "Tab Organizer", "Workspace Tools"};

constexpr std::string_view kBuiltinWorkUser = "tolv";
constexpr std::string_view kBuiltinBrowserUser = "tolv-browser";

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }

// A uniform integer in 0..n-1 from the cryptographic random source.
base::Result<uint32_t> Choose(uint32_t n) {
  if (n <= 1) return 0u;
  // Rejection sampling keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  for (;;) {
    auto r = platform::RandomUint32();
    if (!r) return base::Fail(r.error());
    if (*r < limit) return *r % n;
  }
}

base::Result<std::string> RandomText(size_t n) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = Choose(static_cast<uint32_t>(kChars.size()));
    if (!c) return base::Fail(c.error());
    out.push_back(kChars[*c]);
  }
  return out;
}

base::Result<std::string> NaturalUsername() {
  auto name = Choose(kNaturalNames.size());
  if (!name) return base::Fail(name.error());
  auto tens = Choose(100);
  if (!tens) return base::Fail(tens.error());
  std::string out(kNaturalNames[*name]);
  out.push_back(static_cast<char>('0' + *tens / 10));
  out.push_back(static_cast<char>('0' + *tens % 10));
  return out;
}

bool ValidHostname(std::string_view h) {
  if (h.empty() || h.size() > 15 || !IsLetter(h.front()) || !IsAlnum(h.back())) return false;
  return std::all_of(h.begin(), h.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

bool ValidAccount(std::string_view name) {
  if (name.empty() || name.size() > 24 || !IsLower(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return IsLower(c) || IsDigit(c) || c == '_'; })) {
    return false;
  }
  return std::find(kReservedAccounts.begin(), kReservedAccounts.end(), name) ==
         kReservedAccounts.end();
}

bool ValidAudioName(std::string_view name) {
  if (name.empty() || name.size() > 120 || !IsLower(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool ValidPlainText(std::string_view text) {
  if (text.empty() || text.size() > 64 || !IsAlnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return IsAlnum(c) || c == ' ' || c == '.' || c == '(' || c == ')' || c == '_' || c == '-';
  });
}

bool ValidSize(int64_t width, int64_t height) {
  if (width == 0 && height == 0) return true;
  return width >= 800 && width <= 3840 && height >= 600 && height <= 2160;
}

bool ValidHome(std::string_view home) {
  constexpr std::string_view kPrefix = "/home/";
  if (!home.starts_with(kPrefix)) return false;
  std::string_view element = home.substr(kPrefix.size());
  if (element.empty() || element.size() > 63 || !IsLetter(element.front())) return false;
  return std::all_of(element.begin(), element.end(),
                     [](char c) { return IsAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool ReservedHome(std::string_view home) {
  return home == "/home/tolv" || home == "/home/tolv-browser";
}

const AudioModel* FindModel(const std::vector<AudioModel>& models, std::string_view id) {
  for (const AudioModel& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

base::Error Fail(const char* text) { return base::Error::New(text); }

base::Error ValidateHardwareOptions(const Options& o) {
  for (const std::string* home : {&o.work_home, &o.browser_home}) {
    if (home->empty()) continue;
    if (!ValidHome(*home)) {
      return Fail("主目录须为 /home/ 下独立的单层目录，仅含字母、数字、点、连字符或下划线");
    }
    if (ReservedHome(*home)) return Fail("主目录不能使用基础镜像的保留账户目录");
  }
  if (!o.work_home.empty() && o.work_home == o.browser_home) return Fail("两个账户不能共用主目录");
  static constexpr std::array<std::string_view, 7> kGraphics = {
      "", "auto", "d3d11", "metal", "opengl", "vulkan", "software"};
  if (std::find(kGraphics.begin(), kGraphics.end(), o.graphics_backend) == kGraphics.end()) {
    return Fail("图形渲染后端无效");
  }
  if (!o.gpu_backend.empty() && o.gpu_backend != "default" && o.gpu_backend != "virgl") {
    return Fail("虚拟 GPU 后端无效");
  }
  if (o.webgl == "disabled" && !o.graphics_backend.empty() && o.graphics_backend != "auto") {
    return Fail("关闭 WebGL 时不能要求指定 3D 渲染后端");
  }
  if (o.gpu_backend == "virgl" && o.graphics_backend == "vulkan") {
    return Fail("当前 VirGL 路径仅提供 OpenGL；Vulkan 需要独立的 Venus/Gfxstream 支持");
  }
  if (!o.audio_model.empty()) {
    const auto models = AudioModels();
    const AudioModel* model = FindModel(models, o.audio_model);
    if (model == nullptr) return Fail("音频型号不存在");
    if (!o.audio_description.empty() && o.audio_description != model->label) {
      return Fail("音频描述须与已选型号一致");
    }
    if (!o.audio_name.empty() &&
        !o.audio_name.starts_with("alsa_output.usb-" + model->stem + "_")) {
      return Fail("音频设备名与已选型号不一致");
    }
  }
  return {};
}

bool ValidSuffix(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string EffectiveWorkHome(const Options& o) {
  return o.work_home.empty() ? "/home/" + o.username : o.work_home;
}
std::string EffectiveBrowserHome(const Options& o) {
  return o.browser_home.empty() ? "/home/" + o.browser_username : o.browser_home;
}

// The audio step of a draw.
base::Error ChooseAudio(Options& o) {
  const auto models = AudioModels();
  if (models.empty()) return Fail("音频型号库不可用");
  auto pick = Choose(static_cast<uint32_t>(models.size()));
  if (!pick) return pick.error();
  const AudioModel* model = &models[*pick];
  if (!o.audio_model.empty()) {
    model = FindModel(models, o.audio_model);
    if (model == nullptr) return Fail("音频型号不存在");
  }
  const bool name_requested = !o.audio_name.empty();
  const bool description_requested = !o.audio_description.empty();
  if (!name_requested) {
    auto text = RandomText(8);
    if (!text) return text.error();
    std::string upper = *text;
    for (char& c : upper) {
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    }
    o.audio_name = "alsa_output.usb-" + model->stem + "_" + upper + "-00.analog-stereo";
  }
  if (!description_requested) o.audio_description = model->label;
  if (!name_requested && !description_requested) o.audio_model = model->id;
  return {};
}

template <size_t N>
base::Result<Size> ChooseSize(const std::array<Size, N>& sizes, auto fits) {
  std::vector<Size> candidates;
  for (const Size& s : sizes) {
    if (fits(s)) candidates.push_back(s);
  }
  if (candidates.empty()) return base::Fail(Fail("no size fits"));
  auto pick = Choose(static_cast<uint32_t>(candidates.size()));
  if (!pick) return base::Fail(pick.error());
  return candidates[*pick];
}

}  // namespace

std::vector<AudioModel> AudioModels() {
  std::vector<AudioModel> out;
  if (json::DecodeStrict(kAudioCatalogue, out)) return {};
  return out;
}

base::Error Validate(const Options& o) {
  if (!o.hostname.empty() && !ValidHostname(o.hostname)) {
    return Fail("主机名须为 1–15 位 ASCII 字母、数字或连字符，以字母开头，以字母或数字结尾");
  }
  for (const std::string* name : {&o.username, &o.browser_username}) {
    if (!name->empty() && !ValidAccount(*name)) {
      return Fail("Linux 账户须为 1–24 位小写字母、数字或下划线，以字母开头，且不能使用系统账户");
    }
  }
  if (!o.username.empty() && o.username == o.browser_username)
    return Fail("工作账户与浏览器账户必须不同");
  if (!o.audio_name.empty() && !ValidAudioName(o.audio_name)) {
    return Fail(
        "音频设备名须以小写字母开头，仅含 ASCII 字母、数字、点、连字符或下划线，最长 120 位");
  }
  for (const std::string* text : {&o.audio_description, &o.extension_name}) {
    if (!text->empty() && !ValidPlainText(*text))
      return Fail("设备描述和扩展名称须为 1–64 位普通 ASCII 文字");
  }
  if (!ValidSize(o.display_width, o.display_height) ||
      !ValidSize(o.browser_width, o.browser_height)) {
    return Fail("尺寸须同时填写宽高：宽 800–3840，高 600–2160");
  }
  if (o.display_width != 0 && o.browser_width != 0 &&
      (o.browser_width > o.display_width || o.browser_height > o.display_height)) {
    return Fail("浏览器初始窗口不能大于虚拟显示");
  }
  if (!o.webgl.empty() && o.webgl != "native" && o.webgl != "disabled")
    return Fail("WebGL 选项无效");
  if (!o.canvas.empty() && o.canvas != "native" && o.canvas != "blocked")
    return Fail("Canvas 读取选项无效");
  return ValidateHardwareOptions(o);
}

base::Error Validate(const Profile& p) {
  if (p.version != 1 || !ValidSuffix(p.extension_suffix))
    return Fail("客机创建配置版本或扩展标识无效");
  if (p.hostname.empty() || p.username.empty() || p.browser_username.empty() ||
      p.audio_name.empty() || p.audio_description.empty() || p.extension_name.empty() ||
      p.webgl.empty() || p.canvas.empty() || p.display_width == 0 || p.browser_width == 0) {
    return Fail("客机创建配置不完整");
  }
  if (EffectiveWorkHome(p) == EffectiveBrowserHome(p)) return Fail("两个账户不能共用主目录");
  return Validate(p.options());
}

base::Error ValidatePlatform(const Options& o, std::string_view platform) {
  if (o.graphics_backend == "metal" && platform != "darwin")
    return Fail("Metal 后端仅支持 macOS 客机");
  if (o.graphics_backend == "d3d11" && platform != "windows")
    return Fail("D3D11 后端仅支持 Windows 客机");
  if (o.graphics_backend == "vulkan" && platform != "linux")
    return Fail("Vulkan 后端当前仅支持 Linux 客机");
  if (o.gpu_backend == "virgl" && platform != "linux")
    return Fail("VirGL 后端当前仅支持 Linux QEMU 客机");
  return {};
}

bool Matches(const Options& r, const Options& o) {
  auto same = [](const std::string& a, const std::string& b) { return a.empty() || a == b; };
  auto same_size = [](int64_t a, int64_t b) { return a == 0 || a == b; };
  return same(r.hostname, o.hostname) && same(r.username, o.username) &&
         same(r.work_home, o.work_home) && same(r.browser_home, o.browser_home) &&
         same(r.graphics_backend, o.graphics_backend) && same(r.gpu_backend, o.gpu_backend) &&
         same(r.audio_model, o.audio_model) && same(r.browser_username, o.browser_username) &&
         same(r.audio_name, o.audio_name) && same(r.audio_description, o.audio_description) &&
         same_size(r.display_width, o.display_width) &&
         same_size(r.display_height, o.display_height) &&
         same_size(r.browser_width, o.browser_width) &&
         same_size(r.browser_height, o.browser_height) &&
         same(r.extension_name, o.extension_name) && same(r.webgl, o.webgl) &&
         same(r.canvas, o.canvas);
}

base::Result<Profile> New(const Options& requested) {
  if (base::Error err = Validate(requested)) return base::Fail(err);
  Profile p;
  static_cast<Options&>(p) = requested;
  p.version = 1;
  if (p.hostname.empty()) {
    auto identity = vm::store::NewIdentity();
    if (!identity) return base::Fail(identity.error());
    p.hostname = identity->hostname;
  }
  if (p.username.empty()) {
    auto name = NaturalUsername();
    if (!name) return base::Fail(name.error());
    p.username = *name;
  }
  while (p.browser_username.empty() || p.browser_username == p.username) {
    auto name = NaturalUsername();
    if (!name) return base::Fail(name.error());
    p.browser_username = *name;
  }
  if (base::Error err = ChooseAudio(p)) return base::Fail(err);
  if (p.display_width == 0) {
    const int64_t bw = p.browser_width;
    const int64_t bh = p.browser_height;
    auto size = ChooseSize(kDisplaySizes, [&](Size s) { return s.width >= bw && s.height >= bh; });
    if (!size) return base::Fail(size.error());
    p.display_width = size->width;
    p.display_height = size->height;
  }
  if (p.browser_width == 0) {
    const int64_t dw = p.display_width;
    const int64_t dh = p.display_height;
    auto size = ChooseSize(kBrowserSizes, [&](Size s) { return s.width <= dw && s.height <= dh; });
    if (size) {
      p.browser_width = size->width;
      p.browser_height = size->height;
    } else {
      p.browser_width = dw;
      p.browser_height = dh;
    }
  }
  if (p.extension_name.empty()) {
    auto pick = Choose(kExtensionNames.size());
    if (!pick) return base::Fail(pick.error());
    p.extension_name = std::string(kExtensionNames[*pick]);
  }
  if (p.webgl.empty()) p.webgl = "native";
  if (p.canvas.empty()) p.canvas = "native";
  auto suffix = platform::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  p.extension_suffix = *suffix;
  if (base::Error err = Validate(p)) return base::Fail(err);
  return p;
}

base::Error Load(const std::string& dir, std::optional<Profile>& out) {
  out.reset();
  const std::string path = dir + "/" + std::string(kFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return {};
    return base::PathErr("lstat", path, code);
  }
  if (S_ISREG(st.st_mode) && st.st_size > kMaxFileBytes) return Fail("客机创建配置超过大小限制");
  auto bytes = records::ReadPrivateBytes(path, kMaxFileBytes + 1);
  if (!bytes) return bytes.error();
  if (static_cast<int64_t>(bytes->size()) > kMaxFileBytes) return Fail("客机创建配置超过大小限制");
  Profile p;
  if (base::Error err = json::DecodeStrict(*bytes, p)) {
    const auto* decode = base::As<json::DecodeError>(err);
    if (decode != nullptr && decode->type() == json::DecodeError::Type::TrailingData) {
      return Fail("客机创建配置须仅含一个 JSON 对象");
    }
    return Fail("客机创建配置格式无效");
  }
  out = std::move(p);
  return Validate(*out);
}

namespace {

base::Result<std::string> Encoded(const Profile& p) {
  auto text = json::EncodeIndented(p);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

}  // namespace

base::Result<Profile> Create(const std::string& dir, const Options& requested) {
  std::optional<Profile> stored;
  if (base::Error err = Load(dir, stored)) return base::Fail(err);
  if (stored) return *stored;
  auto p = New(requested);
  if (!p) return p;
  if (base::Error err = platform::EnsurePrivateDir(dir)) return base::Fail(err);
  auto text = Encoded(*p);
  if (!text) return base::Fail(text.error());
  const std::string path = dir + "/" + std::string(kFileName);
  if (base::Error err = platform::CreatePrivateFile(path, *text)) {
    if (!base::Is(err, base::ErrExist())) return base::Fail(err);
    // Another creator stored its profile first: that one stands.
    if (base::Error load = Load(dir, stored)) return base::Fail(load);
    if (!stored) return base::Fail(err);
    return *stored;
  }
  return p;
}

base::Error Replace(const std::string& dir, const Profile& profile) {
  if (base::Error err = Validate(profile)) return err;
  if (base::Error err = platform::EnsurePrivateDir(dir)) return err;
  auto text = Encoded(profile);
  if (!text) return text.error();
  platform::WriteOptions opts;
  opts.unnamed = false;
  opts.temp_name = [](std::string_view) {
    auto suffix = platform::RandomHex(8);
    return ".guest-profile-" + (suffix ? *suffix : std::string("tmp"));
  };
  return platform::WritePrivateFile(dir + "/" + std::string(kFileName), *text, opts);
}

base::Result<std::optional<Profile>> RotateInPlace(const Profile* current,
                                                   const Options& requested) {
  if (current == nullptr) return std::optional<Profile>();
  Options request;
  request.username = current->username;
  request.browser_username = current->browser_username;
  request.work_home = current->work_home;
  request.browser_home = current->browser_home;
  request.gpu_backend = current->gpu_backend;
  request.graphics_backend = current->graphics_backend;
  request.webgl = current->webgl;
  request.canvas = current->canvas;
  const bool host_requested = !requested.hostname.empty();
  if (host_requested) request.hostname = requested.hostname;
  if (requested.display_width != 0 || requested.display_height != 0) {
    request.display_width = requested.display_width;
    request.display_height = requested.display_height;
  }
  if (requested.browser_width != 0 || requested.browser_height != 0) {
    request.browser_width = requested.browser_width;
    request.browser_height = requested.browser_height;
  }
  if (!requested.extension_name.empty()) request.extension_name = requested.extension_name;
  if (!requested.webgl.empty()) request.webgl = requested.webgl;
  if (!requested.canvas.empty()) request.canvas = requested.canvas;
  if (!requested.graphics_backend.empty()) request.graphics_backend = requested.graphics_backend;
  for (int attempt = 0;; ++attempt) {
    auto drawn = New(request);
    if (!drawn) return base::Fail(drawn.error());
    if (attempt >= 8) return std::optional<Profile>(std::move(*drawn));
    const bool fresh = drawn->audio_name != current->audio_name &&
                       drawn->extension_suffix != current->extension_suffix &&
                       (host_requested || drawn->hostname != current->hostname);
    if (fresh) return std::optional<Profile>(std::move(*drawn));
  }
}

std::string WorkUser(const Profile* p) {
  return p == nullptr ? std::string(kBuiltinWorkUser) : p->username;
}
std::string BrowserUser(const Profile* p) {
  return p == nullptr ? std::string(kBuiltinBrowserUser) : p->browser_username;
}
std::string WorkHomePath(const Profile* p) {
  return p == nullptr ? "/home/" + std::string(kBuiltinWorkUser) : EffectiveWorkHome(*p);
}
std::string BrowserHomePath(const Profile* p) {
  return p == nullptr ? "/home/" + std::string(kBuiltinBrowserUser) : EffectiveBrowserHome(*p);
}

std::string AudioInputName(const Profile* p) {
  if (p == nullptr || p->audio_name.empty()) return "null_input";
  constexpr std::string_view kOutput = "alsa_output.";
  const std::string& name = p->audio_name;
  if (name.starts_with(kOutput)) return "alsa_input." + name.substr(kOutput.size());
  if (name.size() + 6 > 120) return name.substr(0, 114) + "_input";
  return name + "_input";
}

}  // namespace tolv::guest::guestprofile
