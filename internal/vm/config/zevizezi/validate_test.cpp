/*
 * Pins the exact messages and their order by loading small YAML texts, filling in what the text
 * leaves out and running the validation on the result. The fixture gives each test a temporary
 * home and captures log messages, so warnings can be told apart from errors. Most tests go from
 * text to joined messages in one step, while some keep the filled record to change a field or
 * validate it again. The last test calls the single rules directly, without loading anything.
 */
#include "internal/vm/config/zevizezi/validate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/zevizezi/zevizezi.h"

namespace tolv::vm::config::zevizezi {
namespace {

class ValidateTest : public platform::testing::TempDirTest {
 protected:
  // The base set-up must run first because the paths below are built from `dir_`. The `g1`
  // directory is the one that holds the configuration path given to `Load`.
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/g1").c_str(), 0755), 0);
    // Names other than `VUVU_HOME` read as unset, so the developer's own environment cannot change
    // a result through this lookup.
    dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      if (name == "VUVU_HOME") return home_;
      return std::nullopt;
    });
    base::log::SetSink([this](const base::log::Entry& e) { logged_.push_back(e.message); });
  }
  // Both hooks capture `this`, so they are removed before the fixture goes away; otherwise a later
  // call would reach a dead object.
  void TearDown() override {
    base::log::SetSink({});
    dirnames::SetEnvLookup({});
    TempDirTest::TearDown();
  }
  // Loads the text with defaults and the VM type the resolution would give.
  doradize::ZeviZEZI Filled(const std::string& text, const std::string& vm_type = "qemu") {
    auto y = Load(base::Context::Background(), text, home_ + "/g1/vuvu.yaml");
    // A helper that returns a value cannot use `ASSERT_TRUE`, so a failed load is recorded here
    // and an empty record is returned below.
    EXPECT_TRUE(y.has_value()) << y.error().message();
    if (!y) return {};
    // A VM type written in the text wins; the argument fills only a gap.
    if (!y->vm_type) y->vm_type = vm_type;
    return *y;
  }
  // An empty string stands for no problems, which is how the passing cases below are written.
  std::string Problems(const std::string& text, const std::string& vm_type = "qemu") {
    return Validate(Filled(text, vm_type), false).message();
  }
  const std::string kImage = "images: [{location: https://example.invalid/i.img}]\n";
  std::string home_;
  std::vector<std::string> logged_;
};

TEST_F(ValidateTest, ValidConfigurationPasses) {
  EXPECT_EQ(Problems(kImage + "mounts: [{location: " + dir_ + ", writable: true}]\n"), "");
}

// Neither text includes `kImage`, so the missing images add a message to each result. It comes
// before the mount problem but after the `base` problem.
TEST_F(ValidateTest, ProblemsComeOnePerLineInCheckOrder) {
  EXPECT_EQ(Problems("mounts: [{location: rel/dir}]\n"),
            "field `images` must be set\nfield `mounts[0].location` must be an absolute path, got `rel/dir`");
  EXPECT_EQ(Problems("base: https://example.invalid/b.yaml\n"),
            "field `base` must be empty for YAML validation\nfield `images` must be set");
}

// The cause follows the field name: `4gigs` has a number with a bad suffix, while `GiB` has no
// number at all. A space before the unit and a lower-case `g` are both accepted.
TEST_F(ValidateTest, CausesStayTestable) {
  auto y = Filled(kImage + "memory: 4gigs\n");
  base::Error err = Validate(y, false);
  EXPECT_EQ(err.message(), "field `memory` has an invalid value: invalid suffix: 'gigs'");
  auto gib = Filled(kImage + "memory: GiB\n");
  EXPECT_EQ(Validate(gib, false).message(), "field `memory` has an invalid value: invalid size: 'GiB'");
  EXPECT_EQ(Problems(kImage + "memory: 4 GiB\ndisk: 4g\n"), "");
}

// Only `guestPort` is written, yet both ends of the guest and host ranges hold 22 when checked.
// That gives 1 + 2 * 2 = 5 messages, guest before host at each index.
TEST_F(ValidateTest, PortTwentyTwoGivesFiveMessages) {
  EXPECT_EQ(Problems(kImage + "portForwards: [{guestPort: 22}]\n"),
            "field `portForwards[0].guestPort` must not be 22\n"
            "field `portForwards[0].guestPortRange[0]` must not be 22\n"
            "field `portForwards[0].hostPortRange[0]` must not be 22\n"
            "field `portForwards[0].guestPortRange[1]` must not be 22\n"
            "field `portForwards[0].hostPortRange[1]` must not be 22");
}

TEST_F(ValidateTest, UnprintableParamValues) {
  // The script uses both keys, so no unused-parameter error mixes in. The tab in `A` is accepted,
  // while the two newlines in `B` give one message each.
  auto y = Filled(kImage + "param: {A: \"x\\ty\", B: \"l1\\nl2\\n\"}\nprovision: [{script: \"{{.Param.A}} {{.Param.B}}\"}]\n");
  EXPECT_EQ(Validate(y, false).message(),
            "param `B` value contains unprintable character '\\n'\nparam `B` value contains unprintable character '\\n'");
  // Replacing the map after loading tests the name rule alone: `1bad` starts with a digit, and its
  // value is printable.
  y.param = {{"1bad", "ok"}};
  EXPECT_EQ(Validate(y, false).message(), "param `1bad` name does not match regex `^[a-zA-Z][a-zA-Z0-9_]*$`");
}

// Neighbouring rows mark the edge of a rule: `/etc` is refused as a mount point but `/etc/app`
// passes, and `dns` passes on `hcs` but not on `qemu`. In the row with two provisioning steps, the
// missing path ends the check, so neither the odd permissions nor the `bogus` mode is reported.
TEST_F(ValidateTest, TableOfSingleRules) {
  struct Case {
    std::string text, vm_type, want;
  } cases[] = {
      {"os: windows\n", "qemu", "field `os` must be one of [`Linux` `Darwin` `FreeBSD` `Windows`]; got `windows`"},
      {"os: Windows\n", "hcs", "currently Windows guest is only supported on `qemu`; got `hcs`"},
      {"cpus: 0\n", "qemu", ""},
      {"mounts: [{location: /no/such/tolv, mountPoint: /etc}]\n", "qemu",
       "field `mounts[0].mountPoint` must not be a system path such as /etc or /usr"},
      {"mounts: [{location: /no/such/tolv, mountPoint: /etc/app}]\n", "qemu", ""},
      {"mountType: default\n", "qemu",
       "field `mountType` must be `reverse-sshfs` or `9p` or `virtiofs`, or `wsl2`, got `default`"},
      {"minimumVuvuVersion: 9.9.9\n", "qemu", ""},
      {"minimumVuvuVersion: latest\n", "qemu",
       "field `minimumVuvuVersion` must be a semvar value, got `latest`: invalid semantic version: latest"},
      {"probes: [{script: \"echo\"}]\n", "qemu", "field `probe[0].script` must start with a '#!' line"},
      {"portForwards: [{guestPort: 80, proto: TCP}]\n", "qemu", "field `portForwards[0].proto` must be `tcp`, `udp`, or `any`"},
      {"dns: [1.1.1.1]\n", "hcs", ""},
      {"dns: [1.1.1.1]\n", "qemu", "field `dns` must be empty when field `HostResolver.Enabled` is true"},
      {"user: {passwordlessSudo: false}\n", "wsl2",
       "`user.passwordlessSudo: false` is not supported on WSL2 guest\n`user.passwordlessSudo: false` requires `plain: true`"},
      {"tpm: true\narch: s390x\n", "qemu", "field `tpm` is not supported on architecture `s390x`"},
      {"tpm: true\narch: riscv64\n", "qemu", ""},
      {"audio: {interface: ac97}\n", "qemu", "invalid audio.interface \"ac97\", must be \"hda\" or \"virtio\""},
      {"additionalDisks: [\"bad name\"]\n", "qemu",
       "field `additionalDisks[0].name is invalid`: identifier `bad name` must match "
       "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$"},
      {"provision: [{mode: data, content: x, permissions: \"0x1A4\"}, {mode: bogus}]\n", "qemu",
       "field `provision[0].path` must not be empty when mode is `data`"},
      {"provision: [{mode: data, path: /etc/x, content: x, permissions: \"+644\"}]\n", "qemu", ""},
      {"provision: [{mode: system, script: x, permissions: \"644\"}]\n", "qemu",
       "field `provision[0].permissions` can only be set when mode is `data`, or `yq`"},
      {"networks: [{interface: eth0, socket: /no/such.sock}]\n", "qemu",
       "field `networks[0].interface` must not be set to `eth0` because it is reserved for slirp"},
  };
  for (const auto& c : cases) {
    std::string text = c.text.find("images") == std::string::npos ? kImage + c.text : c.text;
    EXPECT_EQ(Problems(text, c.vm_type), c.want) << c.text;
  }
  // cpus 0 in the file is filled; a record holding 0 fails.
  auto y = Filled(kImage);
  y.cpus = 0;
  EXPECT_EQ(Validate(y, false).message(), "field `cpus` must be set");
  // A negative count gives no message, so the rule pinned here turns on zero alone and not on the
  // sign.
  y.cpus = -1;
  EXPECT_EQ(Validate(y, false).message(), "");
}

// The slash counts too: 1 + 106 = 107 characters pass and 1 + 107 = 108 fail, as a Unix socket
// path of 108 bytes needs one for its ending NUL.
TEST_F(ValidateTest, HostSocketLength) {
  std::string s107 = "/" + std::string(106, 's');
  std::string s108 = "/" + std::string(107, 's');
  EXPECT_EQ(Problems(kImage + "portForwards: [{guestSocket: /g.sock, hostSocket: " + s107 + "}]\n"), "");
  EXPECT_EQ(Problems(kImage + "portForwards: [{guestSocket: /g.sock, hostSocket: " + s108 + "}]\n"),
            "field `portForwards[0].hostSocket` must be less than UNIX_PATH_MAX=108 characters, but is 108");
}

// An existing path that is not a directory is an error, while a missing one is at most a warning.
TEST_F(ValidateTest, MountLocations) {
  platform::testing::WriteFile(dir_ + "/file", "x", 0644);
  EXPECT_EQ(Problems(kImage + "mounts: [{location: " + dir_ + "/file}]\n"),
            "field `mounts[0].location` refers to a non-directory path: `" + dir_ + "/file`");
  // Messages from the first half are dropped, so the emptiness check below covers just this load
  // and the validation without warnings. The same record is then validated again with only `warn`
  // changed.
  logged_.clear();
  auto y = Filled(kImage + "mounts: [{location: " + dir_ + "/missing}]\n");
  EXPECT_EQ(Validate(y, false).message(), "");
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(Validate(y, true).message(), "");
  // Stops the test here if nothing was logged, since the next line reads the first element.
  ASSERT_FALSE(logged_.empty());
  EXPECT_NE(logged_[0].find("refers to a non-existent directory"), std::string::npos);
}

// `/a/b` lies inside `/a` and both are writable, so the outer mount must list each name the inner
// one does. `.env` is in both lists and gives no message; `secret` and `x/y` are missing from the
// outer. `x/y` is reported twice, once for not being a plain file name and once for being missing.
TEST_F(ValidateTest, ReadonlyNamesRules) {
  auto y = Filled(kImage + "mountType: reverse-sshfs\nmounts:\n- location: /a\n  writable: true\n"
                  "  sshfs: {sftpDriver: builtin, readonlyNames: [.env]}\n- location: /a/b\n  writable: true\n"
                  "  sshfs: {sftpDriver: builtin, readonlyNames: [.env, secret, \"x/y\"]}\n");
  EXPECT_EQ(Validate(y, false).message(),
            "field `mounts[1].sshfs.readonlyNames` must contain file names, got `x/y`\n"
            "field `mounts[0].sshfs.readonlyNames` must contain `secret`, as the writable mount `mounts[1]` inside "
            "it does\n"
            "field `mounts[0].sshfs.readonlyNames` must contain `x/y`, as the writable mount `mounts[1]` inside it "
            "does");
}

TEST_F(ValidateTest, RuleOperations) {
  EXPECT_TRUE(IsSupportedWindowsShell("C:\\Windows\\System32\\CMD.EXE"));
  EXPECT_TRUE(IsSupportedWindowsShell("pwsh.exe"));
  EXPECT_FALSE(IsSupportedWindowsShell("/bin/bash"));
  // The trailing slash is enough to make a known shell name fail.
  EXPECT_FALSE(IsSupportedWindowsShell("cmd.exe/"));
  EXPECT_TRUE(IsWithin("/a", "/a"));
  EXPECT_TRUE(IsWithin("/a", "/a/b"));
  // `/ab` begins with the text `/a` but is a sibling, so a plain prefix comparison would fail
  // here.
  EXPECT_FALSE(IsWithin("/a", "/ab"));
  EXPECT_FALSE(IsWithin("/a/b", "/a"));
  size_t n;
  // An error converts to true, so `EXPECT_FALSE` means the address parsed. `n` starts
  // uninitialised, so the call must write it on failure as well.
  EXPECT_FALSE(ParseMAC("52:55:55:aa:bb:cc", &n));
  EXPECT_EQ(n, 6u);
  // Three groups of four hex digits make the same 6 octets as six pairs.
  EXPECT_FALSE(ParseMAC("5255.55aa.bbcc", &n));
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(ParseMAC("nope", &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ValidateFileObject({"/x", "x86_64", "sha256:abc"}, "images[0]").message(),
            "field `images[0].digest` is invalid: sha256:abc: invalid checksum digest length");
  // The 32 digits are the right length for MD5, so it is the algorithm that is refused, unlike the
  // short SHA-256 digest above.
  EXPECT_EQ(ValidateFileObject({"/x", "x86_64", "md5:" + std::string(32, 'a')}, "images[0]").message(),
            "field `images[0].digest` is invalid: md5:" + std::string(32, 'a') + ": unsupported digest algorithm");
  // One call reports both the path and the architecture, and the empty digest adds nothing.
  EXPECT_EQ(ValidateFileObject({"~bob/x", "arm", ""}, "images[0]").message(),
            "field `images[0].location` refers to an invalid local file path: `~bob/x`: unexpandable path `~bob/x`\n"
            "field `arch` must be one of [x86_64 aarch64 armv7l ppc64le riscv64 s390x]; got `arm`");
  EXPECT_EQ(ValidatePort("p", -1).message(), "field `p` must be > 0");
  // 65536 is the first value refused at the top and 65535 the last accepted.
  EXPECT_EQ(ValidatePort("p", 65536).message(), "field `p` must be < 65536");
  EXPECT_FALSE(ValidatePort("p", 65535));
}

}  // namespace
}  // namespace tolv::vm::config::zevizezi
