#include "internal/guest/guestprofile/rewrite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::guest::guestprofile {
namespace {

Profile Sample() {
  Profile p;
  p.version = 1;
  p.hostname = "DESKTOP-ABC1234";
  p.username = "robin07";
  p.browser_username = "sage42";
  p.audio_name = "alsa_output.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo";
  p.audio_description = "Steinberg UR22C";
  p.audio_model = "ur22c";
  p.display_width = 1920;
  p.display_height = 1200;
  p.browser_width = 1366;
  p.browser_height = 768;
  p.extension_name = "Tab Layout";
  p.webgl = "native";
  p.canvas = "native";
  p.extension_suffix = "0123456789abcdef";
  return p;
}

TEST(LinuxTest, WithoutProfileTextIsUnchanged) {
  const std::string text = std::string("id -u tolv\n/home/tolv/x\n\xff\x00 bytes", 29);
  EXPECT_EQ(Linux(nullptr, text), text);
}

TEST(LinuxTest, Homes) {
  Profile p = Sample();
  EXPECT_EQ(Linux(&p, "/home/tolv/.config"), "/home/robin07/.config");
  EXPECT_EQ(Linux(&p, "cd /home/tolv-browser"), "cd /home/sage42");
  EXPECT_EQ(Linux(&p, "a=\"/home/tolv\" b='/home/tolv-browser' c=/home/tolv d"),
            "a=\"/home/robin07\" b='/home/sage42' c=/home/robin07 d");
  EXPECT_EQ(Linux(&p, "/home/tolvx"), "/home/tolvx");
  EXPECT_EQ(Linux(&p, "/home/tolv-browserx"), "/home/tolv-browserx");
  p.work_home = "/home/workplace";
  p.browser_home = "/home/web";
  EXPECT_EQ(Linux(&p, "/home/tolv/a /home/tolv-browser/b"), "/home/workplace/a /home/web/b");
}

TEST(LinuxTest, AccountRules) {
  Profile p = Sample();
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"sudo -u tolv-browser true", "sudo -u sage42 true"},
      {"sudo -n -u tolv", "sudo -n -u robin07"},
      {"ALL=(tolv) NOPASSWD", "ALL=(robin07) NOPASSWD"},
      {"-u tolv_x", "-u tolv_x"},
      {"-u tolvx", "-u tolvx"},
      {"User=tolv\nGroup=tolv-browser\n", "User=robin07\nGroup=sage42\n"},
      {"[\"-u\", \"tolv-browser\"]", "[\"-u\", \"sage42\"]"},
      {"chown -o tolv -g tolv-browser", "chown -o robin07 -g sage42"},
      {"id tolv; id -u tolv-browser", "id robin07; id -u sage42"},
      {"loginctl enable-linger tolv", "loginctl enable-linger robin07"},
      {"useradd -G pulse-access tolv-browser", "useradd -G pulse-access sage42"},
      {"pwd.getpwnam('tolv') grp.getgrnam(\"tolv-browser\")",
       "pwd.getpwnam('robin07') grp.getgrnam(\"sage42\")"},
      {"user = tolv\n", "user = robin07\n"},
      {"echo tolv", "echo tolv"},
  };
  for (const auto& c : cases) EXPECT_EQ(Linux(&p, c.in), c.out) << c.in;
}

TEST(LinuxTest, SudoRulesAndBrowserCreation) {
  Profile p = Sample();
  EXPECT_EQ(Linux(&p, "tolv ALL=(ALL) NOPASSWD: ALL\ntolv-browser ALL=(root) /bin/true\n"),
            "robin07 ALL=(ALL) NOPASSWD: ALL\nsage42 ALL=(root) /bin/true\n");
  EXPECT_EQ(Linux(&p, "useradd --create-home --shell /bin/bash tolv-browser"),
            "useradd --create-home --home-dir /home/sage42 --shell /bin/bash sage42");
  p.browser_home = "/home/web";
  EXPECT_EQ(Linux(&p, "useradd --create-home --shell /bin/bash tolv-browser"),
            "useradd --create-home --home-dir /home/web --shell /bin/bash sage42");
}

TEST(LinuxTest, AccountLookupsInPrograms) {
  Profile p = Sample();
  EXPECT_EQ(Linux(&p, "pwd.getpwnam(user)"),
            "pwd.getpwnam({'tolv': 'robin07', 'tolv-browser': 'sage42'}.get(user, user))");
  EXPECT_EQ(Linux(&p, "pwd.getpwnam(sys.argv[2]).pw_uid"),
            "pwd.getpwnam({'tolv': 'robin07', 'tolv-browser': 'sage42'}.get(sys.argv[2], "
            "sys.argv[2])).pw_uid");
}

TEST(LinuxTest, AudioDevices) {
  Profile p = Sample();
  const std::string in =
      "load-module module-null-sink sink_name=null rate=48000 channels=2 format=s16le\n"
      "load-module module-pipe-source source_name=null_input file=/run/audio-output/input.fifo "
      "format=s16le rate=48000 channels=1\n"
      "set-default-sink null\n"
      "set-default-source null_input\n"
      "set-default-source null.monitor\n"
      "parec --device=null.monitor\n"
      "audio-input null_input\n";
  const std::string out =
      "load-module module-null-sink "
      "sink_name=alsa_output.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo "
      "rate=48000 channels=2 format=s16le sink_properties=\"device.description='Steinberg "
      "UR22C'\"\n"
      "load-module module-pipe-source "
      "source_name=alsa_input.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo "
      "file=/run/audio-output/input.fifo format=s16le rate=48000 channels=1 "
      "source_properties=\"device.description='Steinberg UR22C'\"\n"
      "set-default-sink alsa_output.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo\n"
      "set-default-source alsa_input.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo\n"
      "set-default-source alsa_output.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo.monitor\n"
      "parec --device=alsa_output.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo.monitor\n"
      "audio-input alsa_input.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo\n";
  EXPECT_EQ(Linux(&p, in), out);
  // The sink line without its newline is another spelling and stays.
  EXPECT_EQ(Linux(&p, "set-default-sink null"), "set-default-sink null");
}

TEST(LinuxTest, Sizes) {
  Profile p = Sample();
  EXPECT_EQ(Linux(&p, "-geometry 2880x1800 --window-size=1440,900"),
            "-geometry 1920x1200 --window-size=1366,768");
}

TEST(LinuxTest, ExtensionNameEscapedAndFolder) {
  Profile p = Sample();
  p.extension_name = "A \"quoted\" <name>";
  EXPECT_EQ(Linux(&p, "{\"name\": \"Tolv browser panes\", \"x\": \"/usr/local/lib/tolv-split/a\"}"),
            "{\"name\": \"A \\\"quoted\\\" \\u003cname\\u003e\", \"x\": "
            "\"/usr/local/lib/browser-panes-0123456789abcdef/a\"}");
}

TEST(LinuxTest, BrowserFlagsInReverseOrderAndOnce) {
  Profile p = Sample();
  p.webgl = "disabled";
  p.canvas = "blocked";
  const std::string once = Linux(&p, "args = [\"--no-first-run\", \"x\"]");
  EXPECT_EQ(once,
            "args = [\"--no-first-run\", \"--disable-reading-from-canvas\", \"--disable-webgl\", "
            "\"--disable-3d-apis\", \"x\"]");
  EXPECT_EQ(Linux(&p, once), once);
  p.webgl = "native";
  p.canvas = "native";
  p.graphics_backend = "software";
  EXPECT_EQ(Linux(&p, "[\"--no-first-run\","),
            "[\"--no-first-run\", \"--use-angle=swiftshader\", \"--use-gl=angle\",");
}

TEST(LinuxTest, VirGL) {
  Profile p = Sample();
  p.gpu_backend = "virgl";
  const std::string vault =
      "# New website passwords belong to the host vault. Keep existing browser data.";
  const std::string in =
      "/usr/bin/Xtigervnc :77 -geometry 2880x1800\n" + vault + "\nrest\n" + vault + "\n";
  const std::string out = Linux(&p, in);
  EXPECT_TRUE(
      out.starts_with("/usr/bin/Xtigervnc :77 -rendernode /dev/dri/renderD128 -geometry 1920x1200\n"
                      "# TOLV_VIRGL_SETUP\n"))
      << out;
  EXPECT_NE(out.find("sudo usermod -aG \"$tolv_render_group\" robin07\n"
                     "sudo usermod -aG \"$tolv_render_group\" sage42\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n\n" + vault + "\nrest\n" + vault + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("# TOLV_VIRGL_SETUP"), out.rfind("# TOLV_VIRGL_SETUP"));
  EXPECT_NE(out.find("libgl1-mesa-dri libegl1 mesa-vulkan-drivers"), std::string::npos);
  // Rewriting again adds no second block.
  const std::string again = Linux(&p, out);
  EXPECT_EQ(again.find("# TOLV_VIRGL_SETUP"), again.rfind("# TOLV_VIRGL_SETUP"));
  // A text that already holds the block gets the render node, no block.
  const std::string marked =
      Linux(&p, "# TOLV_VIRGL_SETUP\nXtigervnc \"$DISPLAY\" -geometry x\n" + vault);
  EXPECT_EQ(
      marked,
      "# TOLV_VIRGL_SETUP\nXtigervnc \"$DISPLAY\" -rendernode /dev/dri/renderD128 -geometry x\n" +
          vault);
  // Without the vault line nothing is inserted.
  EXPECT_EQ(Linux(&p, "plain\n"), "plain\n");
  // Without VirGL the render node is not added.
  p.gpu_backend.clear();
  EXPECT_EQ(Linux(&p, "/usr/bin/Xtigervnc :77 -geometry \n" + vault),
            "/usr/bin/Xtigervnc :77 -geometry \n" + vault);
}

TEST(LinuxTemplateTest, StoredProfileOrNone) {
  platform::testing::TempDir dir;
  ASSERT_TRUE(dir);
  EXPECT_EQ(*LinuxTemplate(dir.path(), "id -u tolv"), "id -u tolv");
  Options o;
  o.username = "robin07";
  ASSERT_TRUE(Create(dir.path(), o));
  EXPECT_EQ(*LinuxTemplate(dir.path(), "id -u tolv"), "id -u robin07");
  std::ofstream(dir.path() + "/guest-profile.json", std::ios::trunc) << "{}";
  EXPECT_FALSE(LinuxTemplate(dir.path(), "id -u tolv"));
}

TEST(GraphicsFlagsTest, Table) {
  Profile p = Sample();
  EXPECT_TRUE(GraphicsFlags(nullptr).empty());
  EXPECT_TRUE(GraphicsFlags(&p).empty());
  p.graphics_backend = "auto";
  EXPECT_TRUE(GraphicsFlags(&p).empty());
  p.graphics_backend = "vulkan";
  EXPECT_EQ(GraphicsFlags(&p), (std::vector<std::string>{"--use-gl=angle", "--use-angle=vulkan",
                                                         "--enable-zero-copy"}));
  p.graphics_backend = "d3d11";
  EXPECT_EQ(GraphicsFlags(&p)[1], "--use-angle=d3d11");
  p.graphics_backend = "opengl";
  EXPECT_EQ(GraphicsFlags(&p),
            (std::vector<std::string>{"--use-gl=angle", "--use-angle=gl", "--enable-zero-copy"}));
  p.graphics_backend = "software";
  EXPECT_EQ(GraphicsFlags(&p),
            (std::vector<std::string>{"--use-gl=angle", "--use-angle=swiftshader"}));
}

}  // namespace
}  // namespace tolv::guest::guestprofile
