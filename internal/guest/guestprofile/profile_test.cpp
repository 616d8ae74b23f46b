#include "internal/guest/guestprofile/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::guestprofile {
namespace {

using platform::testing::TempDirTest;

std::string Message(const base::Error& e) { return e ? e.message() : ""; }

Profile MustNew(const Options& o = {}) {
  auto p = New(o);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : Profile{};
}

TEST(AudioModelsTest, CatalogueHasTwelveEntriesInOrder) {
  auto models = AudioModels();
  ASSERT_EQ(models.size(), 12u);
  EXPECT_EQ(models.front().id, "scarlett-solo-4");
  EXPECT_EQ(models.front().label, "Focusrite Scarlett Solo USB");
  EXPECT_EQ(models.front().stem, "Focusrite_Scarlett_Solo");
  EXPECT_EQ(models[6].id, "umc202hd");
  EXPECT_EQ(models[6].model, "U-PHORIA UMC202HD");
  EXPECT_EQ(models.back().id, "ag06mk2");
  EXPECT_EQ(models.back().vendor, "Yamaha");
  for (const auto& m : models) EXPECT_FALSE(m.source.empty()) << m.id;
}

TEST(NewTest, EmptyRequestGivesCompleteProfile) {
  const std::regex natural(
      "(alex|sam|jordan|taylor|casey|jamie|morgan|robin|riley|lee|kai|chris|"
      "charlie|drew|micah|sage)[0-9]{2}");
  // "DESKTOP-" or "LAPTOP-" and seven characters, or a hardware catalogue
  // model prefix, "-" and six or seven characters, in either case.
  const std::regex host("(DESKTOP|LAPTOP)-[A-Z0-9]{7}|[A-Z0-9]{2,7}-[A-Z0-9]{6,7}|[a-z0-9]{2,7}-[a-z0-9]{6,7}");
  const std::regex suffix("[0-9a-f]{16}");
  const std::regex audio("alsa_output\\.usb-[A-Za-z0-9_]+_[A-Z0-9]{8}-00\\.analog-stereo");
  for (int i = 0; i < 50; ++i) {
    Profile p = MustNew();
    EXPECT_FALSE(Validate(p)) << Message(Validate(p));
    EXPECT_EQ(p.version, 1);
    EXPECT_TRUE(std::regex_match(p.username, natural)) << p.username;
    EXPECT_TRUE(std::regex_match(p.browser_username, natural)) << p.browser_username;
    EXPECT_NE(p.username, p.browser_username);
    EXPECT_TRUE(std::regex_match(p.hostname, host)) << p.hostname;
    EXPECT_TRUE(std::regex_match(p.extension_suffix, suffix)) << p.extension_suffix;
    EXPECT_TRUE(std::regex_match(p.audio_name, audio)) << p.audio_name;
    EXPECT_FALSE(p.audio_model.empty());
    EXPECT_EQ(p.webgl, "native");
    EXPECT_EQ(p.canvas, "native");
    EXPECT_TRUE(p.work_home.empty());
    EXPECT_LE(p.browser_width, p.display_width);
    EXPECT_LE(p.browser_height, p.display_height);
    // The description is the label of the model that named the device.
    for (const auto& m : AudioModels()) {
      if (m.id == p.audio_model) {
        EXPECT_EQ(p.audio_description, m.label);
        EXPECT_TRUE(p.audio_name.starts_with("alsa_output.usb-" + m.stem + "_"));
      }
    }
  }
}

TEST(NewTest, DisplayDrawnToHoldRequestedBrowserWindow) {
  std::set<std::pair<int64_t, int64_t>> seen;
  for (int i = 0; i < 60; ++i) {
    Options o;
    o.browser_width = 2560;
    o.browser_height = 1600;
    Profile p = MustNew(o);
    seen.insert({p.display_width, p.display_height});
  }
  std::set<std::pair<int64_t, int64_t>> allowed = {{2560, 1600}, {2880, 1800}, {3840, 2160}};
  for (const auto& s : seen) EXPECT_TRUE(allowed.count(s)) << s.first << "x" << s.second;
}

TEST(NewTest, SmallDisplayGivesBrowserOfDisplaySize) {
  Options o;
  o.display_width = 800;
  o.display_height = 600;
  Profile p = MustNew(o);
  EXPECT_EQ(p.browser_width, 800);
  EXPECT_EQ(p.browser_height, 600);
}

TEST(NewTest, RequestedValuesStay) {
  Options o;
  o.hostname = "myhost";
  o.username = "worker";
  o.browser_username = "surfer";
  o.audio_model = "ur22c";
  o.extension_name = "My Tabs";
  o.webgl = "disabled";
  o.canvas = "blocked";
  Profile p = MustNew(o);
  EXPECT_EQ(p.hostname, "myhost");
  EXPECT_EQ(p.username, "worker");
  EXPECT_EQ(p.browser_username, "surfer");
  EXPECT_EQ(p.audio_model, "ur22c");
  EXPECT_EQ(p.audio_description, "Steinberg UR22C");
  EXPECT_TRUE(p.audio_name.starts_with("alsa_output.usb-Steinberg_UR22C_"));
  EXPECT_EQ(p.extension_name, "My Tabs");
  EXPECT_EQ(p.webgl, "disabled");
  EXPECT_EQ(p.canvas, "blocked");
}

TEST(NewTest, RequestedAudioNameLeavesModelAsRequested) {
  Options o;
  o.audio_name = "my_sink";
  Profile p = MustNew(o);
  EXPECT_EQ(p.audio_name, "my_sink");
  EXPECT_TRUE(p.audio_model.empty());
  EXPECT_FALSE(p.audio_description.empty());
}

TEST(NewTest, InvalidRequestFails) {
  Options o;
  o.username = "tolv";
  auto p = New(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "Linux 账户须为 1–24 位小写字母、数字或下划线，以字母开头，且不能使用系统账户");
}

struct OptionCase {
  const char* name;
  Options options;
  const char* error;  // "" passes
};

Options With(auto f) {
  Options o;
  f(o);
  return o;
}

TEST(ValidateOptionsTest, Rules) {
  const std::string account =
      "Linux 账户须为 1–24 位小写字母、数字或下划线，以字母开头，且不能使用系统账户";
  const std::string size = "尺寸须同时填写宽高：宽 800–3840，高 600–2160";
  const std::string home = "主目录须为 /home/ 下独立的单层目录，仅含字母、数字、点、连字符或下划线";
  const std::vector<OptionCase> cases = {
      {"empty", {}, ""},
      {"host ok", With([](Options& o) { o.hostname = "a1-b"; }), ""},
      {"host digit first", With([](Options& o) { o.hostname = "1abc"; }),
       "主机名须为 1–15 位 ASCII 字母、数字或连字符，以字母开头，以字母或数字结尾"},
      {"host hyphen last", With([](Options& o) { o.hostname = "abc-"; }),
       "主机名须为 1–15 位 ASCII 字母、数字或连字符，以字母开头，以字母或数字结尾"},
      {"host 16", With([](Options& o) { o.hostname = "abcdefghijklmnop"; }),
       "主机名须为 1–15 位 ASCII 字母、数字或连字符，以字母开头，以字母或数字结尾"},
      {"user tolv", With([](Options& o) { o.username = "tolv"; }), account.c_str()},
      {"user www_data", With([](Options& o) { o.username = "www_data"; }), account.c_str()},
      {"browser reserved", With([](Options& o) { o.browser_username = "root"; }), account.c_str()},
      {"user one letter", With([](Options& o) { o.username = "a"; }), ""},
      {"user 24", With([](Options& o) { o.username = std::string(24, 'a'); }), ""},
      {"user 25", With([](Options& o) { o.username = std::string(25, 'a'); }), account.c_str()},
      {"user upper", With([](Options& o) { o.username = "Alex"; }), account.c_str()},
      {"same accounts", With([](Options& o) { o.username = o.browser_username = "alex01"; }),
       "工作账户与浏览器账户必须不同"},
      {"audio name upper first", With([](Options& o) { o.audio_name = "Sink"; }),
       "音频设备名须以小写字母开头，仅含 ASCII 字母、数字、点、连字符或下划线，最长 120 位"},
      {"audio name 121", With([](Options& o) { o.audio_name = std::string(121, 'a'); }),
       "音频设备名须以小写字母开头，仅含 ASCII 字母、数字、点、连字符或下划线，最长 120 位"},
      {"description bad", With([](Options& o) { o.audio_description = " lead"; }),
       "设备描述和扩展名称须为 1–64 位普通 ASCII 文字"},
      {"extension non-ascii", With([](Options& o) { o.extension_name = "标签"; }),
       "设备描述和扩展名称须为 1–64 位普通 ASCII 文字"},
      {"extension ok", With([](Options& o) { o.extension_name = "Tabs (v2) _x-y."; }), ""},
      {"width only", With([](Options& o) { o.display_width = 1920; }), size.c_str()},
      {"browser small", With([](Options& o) {
         o.browser_width = 799;
         o.browser_height = 600;
       }),
       size.c_str()},
      {"browser bigger", With([](Options& o) {
         o.display_width = 1920;
         o.display_height = 1080;
         o.browser_width = 1920;
         o.browser_height = 1200;
       }),
       "浏览器初始窗口不能大于虚拟显示"},
      {"webgl", With([](Options& o) { o.webgl = "on"; }), "WebGL 选项无效"},
      {"canvas", With([](Options& o) { o.canvas = "native "; }), "Canvas 读取选项无效"},
      {"home two levels", With([](Options& o) { o.work_home = "/home/a/b"; }), home.c_str()},
      {"home not under home", With([](Options& o) { o.work_home = "/srv/a"; }), home.c_str()},
      {"home reserved", With([](Options& o) { o.work_home = "/home/tolv-browser"; }),
       "主目录不能使用基础镜像的保留账户目录"},
      {"homes shared", With([](Options& o) { o.work_home = o.browser_home = "/home/shared"; }),
       "两个账户不能共用主目录"},
      {"graphics", With([](Options& o) { o.graphics_backend = "directx"; }), "图形渲染后端无效"},
      {"gpu", With([](Options& o) { o.gpu_backend = "venus"; }), "虚拟 GPU 后端无效"},
      {"webgl off with backend", With([](Options& o) {
         o.webgl = "disabled";
         o.graphics_backend = "opengl";
       }),
       "关闭 WebGL 时不能要求指定 3D 渲染后端"},
      {"webgl off auto", With([](Options& o) {
         o.webgl = "disabled";
         o.graphics_backend = "auto";
       }),
       ""},
      {"virgl vulkan", With([](Options& o) {
         o.gpu_backend = "virgl";
         o.graphics_backend = "vulkan";
       }),
       "当前 VirGL 路径仅提供 OpenGL；Vulkan 需要独立的 Venus/Gfxstream 支持"},
      {"model unknown", With([](Options& o) { o.audio_model = "nope"; }), "音频型号不存在"},
      {"model description", With([](Options& o) {
         o.audio_model = "ur22c";
         o.audio_description = "Other";
       }),
       "音频描述须与已选型号一致"},
      {"model name ok", With([](Options& o) {
         o.audio_model = "ag06mk2";
         o.audio_name = "alsa_output.usb-Yamaha_AG06MK2_X-00.analog-stereo";
       }),
       ""},
      {"model name other", With([](Options& o) {
         o.audio_model = "ur22c";
         o.audio_name = "alsa_output.usb-Yamaha_AG06MK2_X-00.analog-stereo";
       }),
       "音频设备名与已选型号不一致"},
      {"no model name free", With([](Options& o) {
         o.audio_name = "alsa_output.usb-Yamaha_AG06MK2_X-00.analog-stereo";
         o.audio_description = "Anything";
       }),
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(Validate(c.options)), c.error) << c.name;
  }
}

TEST(ValidateOptionsTest, FirstFailureWins) {
  Options o;
  o.hostname = "-bad";
  o.username = "tolv";
  EXPECT_EQ(Message(Validate(o)),
            "主机名须为 1–15 位 ASCII 字母、数字或连字符，以字母开头，以字母或数字结尾");
}

TEST(ValidatePlatformTest, Backends) {
  struct Case {
    const char* graphics;
    const char* gpu;
    const char* platform;
    const char* error;
  };
  const Case cases[] = {
      {"metal", "", "linux", "Metal 后端仅支持 macOS 客机"},
      {"metal", "", "darwin", ""},
      {"d3d11", "", "linux", "D3D11 后端仅支持 Windows 客机"},
      {"d3d11", "", "windows", ""},
      {"vulkan", "", "windows", "Vulkan 后端当前仅支持 Linux 客机"},
      {"vulkan", "", "linux", ""},
      {"", "virgl", "darwin", "VirGL 后端当前仅支持 Linux QEMU 客机"},
      {"opengl", "virgl", "linux", ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.graphics_backend = c.graphics;
    o.gpu_backend = c.gpu;
    EXPECT_EQ(Message(ValidatePlatform(o, c.platform)), c.error)
        << c.graphics << c.gpu << c.platform;
  }
}

TEST(ValidateProfileTest, Rules) {
  Profile good = MustNew();
  ASSERT_FALSE(Validate(good));
  Profile p = good;
  p.version = 2;
  EXPECT_EQ(Message(Validate(p)), "客机创建配置版本或扩展标识无效");
  p = good;
  p.extension_suffix = "ABCDEF0123456789";
  EXPECT_EQ(Message(Validate(p)), "客机创建配置版本或扩展标识无效");
  p = good;
  p.canvas.clear();
  EXPECT_EQ(Message(Validate(p)), "客机创建配置不完整");
  p = good;
  p.browser_width = 0;
  EXPECT_EQ(Message(Validate(p)), "客机创建配置不完整");
  p = good;
  p.work_home = "/home/" + p.browser_username;
  EXPECT_EQ(Message(Validate(p)), "两个账户不能共用主目录");
  p = good;
  p.username = "root";
  EXPECT_EQ(Message(Validate(p)),
            "Linux 账户须为 1–24 位小写字母、数字或下划线，以字母开头，且不能使用系统账户");
}

TEST(MatchesTest, EmptyFieldsMatchAnything) {
  Profile p = MustNew();
  EXPECT_TRUE(Matches(Options{}, p));
  Options r;
  r.username = p.username;
  r.display_width = p.display_width;
  EXPECT_TRUE(Matches(r, p));
  r.display_height = p.display_height + 1;
  EXPECT_FALSE(Matches(r, p));
  Options other;
  other.hostname = "different";
  EXPECT_FALSE(Matches(other, p));
  // The receiver's empty fields do not constrain; the argument's do not
  // matter.
  EXPECT_TRUE(Matches(Options{}, Options{}));
  EXPECT_FALSE(Matches(p, Options{}));
}

TEST(AccessorsTest, BuiltInIdentityWithoutProfile) {
  EXPECT_EQ(WorkUser(nullptr), "tolv");
  EXPECT_EQ(BrowserUser(nullptr), "tolv-browser");
  EXPECT_EQ(WorkHomePath(nullptr), "/home/tolv");
  EXPECT_EQ(BrowserHomePath(nullptr), "/home/tolv-browser");
  EXPECT_EQ(AudioInputName(nullptr), "null_input");
}

TEST(AccessorsTest, ProfileValues) {
  Profile p = MustNew();
  EXPECT_EQ(WorkUser(&p), p.username);
  EXPECT_EQ(WorkHomePath(&p), "/home/" + p.username);
  p.browser_home = "/home/web";
  EXPECT_EQ(BrowserHomePath(&p), "/home/web");
}

TEST(AudioInputNameTest, Forms) {
  Profile p;
  EXPECT_EQ(AudioInputName(&p), "null_input");
  p.audio_name = "alsa_output.usb-Foo_ABC-00.analog-stereo";
  EXPECT_EQ(AudioInputName(&p), "alsa_input.usb-Foo_ABC-00.analog-stereo");
  p.audio_name = "mysink";
  EXPECT_EQ(AudioInputName(&p), "mysink_input");
  p.audio_name = std::string(120, 'b');
  EXPECT_EQ(AudioInputName(&p), std::string(114, 'b') + "_input");
  p.audio_name = std::string(114, 'c');
  EXPECT_EQ(AudioInputName(&p), std::string(114, 'c') + "_input");
  p.audio_name = std::string(115, 'c');
  EXPECT_EQ(AudioInputName(&p), std::string(114, 'c') + "_input");
}

class StoreTest : public TempDirTest {
 protected:
  std::string File() const { return Path("guest-profile.json"); }
  void WriteRaw(const std::string& text) { ASSERT_FALSE(platform::WritePrivateFile(File(), text)); }
};

TEST_F(StoreTest, MissingFileIsNoProfile) {
  std::optional<Profile> p;
  EXPECT_FALSE(Load(dir_, p));
  EXPECT_FALSE(p);
}

TEST_F(StoreTest, CreateStoresPrivateIndentedJsonInKeyOrder) {
  auto created = Create(dir_, {});
  ASSERT_TRUE(created) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(File());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"hostname\": ")) << text;
  EXPECT_TRUE(text.ends_with("\"\n}\n")) << text;
  EXPECT_LT(text.find("\"canvas\""), text.find("\"extension_suffix\""));
  EXPECT_EQ(text.find("work_home"), std::string::npos);
  std::optional<Profile> loaded;
  EXPECT_FALSE(Load(dir_, loaded));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *created);
}

TEST_F(StoreTest, CreateKeepsStoredProfileWhateverTheRequest) {
  auto first = Create(dir_, {});
  ASSERT_TRUE(first);
  Options other;
  other.hostname = "otherhost";
  auto second = Create(dir_, other);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(StoreTest, ConcurrentCreatesStoreOneProfile) {
  std::vector<Profile> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto p = Create(dir_, {});
      if (p) results[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  std::optional<Profile> stored;
  ASSERT_FALSE(Load(dir_, stored));
  ASSERT_TRUE(stored);
  for (const auto& r : results) EXPECT_EQ(r, *stored);
  // No temporary file is left behind.
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir_);
       it != std::filesystem::directory_iterator(); ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(StoreTest, ReplaceValidatesThenReplaces) {
  auto first = Create(dir_, {});
  ASSERT_TRUE(first);
  Profile bad = *first;
  bad.version = 3;
  EXPECT_EQ(Message(Replace(dir_, bad)), "客机创建配置版本或扩展标识无效");
  std::optional<Profile> stored;
  ASSERT_FALSE(Load(dir_, stored));
  EXPECT_EQ(*stored, *first);
  Profile next = MustNew();
  EXPECT_FALSE(Replace(dir_, next));
  ASSERT_FALSE(Load(dir_, stored));
  EXPECT_EQ(*stored, next);
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir_);
       it != std::filesystem::directory_iterator(); ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(StoreTest, LoadRefusals) {
  Profile p = MustNew();
  auto one = json::EncodeIndented(p);
  ASSERT_TRUE(one);
  std::optional<Profile> out;

  WriteRaw(*one + "\n" + *one);
  EXPECT_EQ(Message(Load(dir_, out)), "客机创建配置须仅含一个 JSON 对象");

  std::string unknown = *one;
  unknown.insert(1, "\"extra\": 1,");
  WriteRaw(unknown);
  EXPECT_EQ(Message(Load(dir_, out)), "客机创建配置格式无效");

  WriteRaw("[1]");
  EXPECT_EQ(Message(Load(dir_, out)), "客机创建配置格式无效");

  WriteRaw(std::string(8193, ' '));
  EXPECT_EQ(Message(Load(dir_, out)), "客机创建配置超过大小限制");

  // 8192 bytes is within the limit: the padded profile reads.
  std::string padded = *one;
  padded.append(8192 - padded.size(), ' ');
  WriteRaw(padded);
  EXPECT_FALSE(Load(dir_, out));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, p);
}

TEST_F(StoreTest, LoadGivesInvalidProfileWithItsError) {
  Profile p = MustNew();
  p.audio_name.clear();
  auto text = json::EncodeIndented(p);
  ASSERT_TRUE(text);
  WriteRaw(*text);
  std::optional<Profile> out;
  EXPECT_EQ(Message(Load(dir_, out)), "客机创建配置不完整");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->username, p.username);
}

TEST_F(StoreTest, LoadRefusesSymlinkAndOpenFile) {
  Profile p = MustNew();
  auto text = json::EncodeIndented(p);
  ASSERT_TRUE(text);
  ASSERT_FALSE(platform::WritePrivateFile(Path("real.json"), *text));
  ASSERT_EQ(::symlink(Path("real.json").c_str(), File().c_str()), 0);
  std::optional<Profile> out;
  EXPECT_TRUE(Load(dir_, out));
  EXPECT_FALSE(out);
  ASSERT_EQ(::unlink(File().c_str()), 0);
  {
    std::ofstream f(File());
    f << *text;
  }
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  EXPECT_TRUE(Load(dir_, out));
}

TEST(RotateInPlaceTest, NoProfileGivesNone) {
  auto r = RotateInPlace(nullptr, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(RotateInPlaceTest, KeepsAccountsAndGraphicsDrawsIdentity) {
  Options o;
  o.work_home = "/home/workplace";
  o.gpu_backend = "virgl";
  o.graphics_backend = "opengl";
  o.canvas = "blocked";
  Profile current = MustNew(o);
  for (int i = 0; i < 10; ++i) {
    auto r = RotateInPlace(&current, {});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    const Profile& next = **r;
    EXPECT_EQ(next.username, current.username);
    EXPECT_EQ(next.browser_username, current.browser_username);
    EXPECT_EQ(next.work_home, "/home/workplace");
    EXPECT_EQ(next.gpu_backend, "virgl");
    EXPECT_EQ(next.graphics_backend, "opengl");
    EXPECT_EQ(next.canvas, "blocked");
    EXPECT_NE(next.audio_name, current.audio_name);
    EXPECT_NE(next.extension_suffix, current.extension_suffix);
    EXPECT_NE(next.hostname, current.hostname);
  }
}

TEST(RotateInPlaceTest, RequestedValuesReplaceKept) {
  Profile current = MustNew();
  Options requested;
  requested.hostname = current.hostname;
  requested.display_width = 1920;
  requested.display_height = 1080;
  requested.webgl = "disabled";
  auto r = RotateInPlace(&current, requested);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->hostname, current.hostname);
  EXPECT_EQ((*r)->display_width, 1920);
  EXPECT_EQ((*r)->webgl, "disabled");
}

}  // namespace
}  // namespace tolv::guest::guestprofile
