/*
 * Checks the guest's records on disk and the host inspection through their exact bytes and exact
 * messages. The helpers build one consistent set of data: Selected is a chosen plan, Prepared is
 * the same plan with a local file, and Record is an install record around the chosen one. Tests
 * save these into a temporary folder, change one detail and look at which function refuses it and
 * what is left on disk. Many steps build on the files of the step before, so their order within a
 * test matters. The inspection tests pass in a made-up prerequisites check instead of files.
 */
#include "internal/guest/guestos/guestos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::guestos {
namespace {

using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

const std::string kId = "0b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11";
// 128 hex digits are the full length of a SHA-512 digest, so the value is well formed though no
// image has it.
const std::string kSha = "sha512:" + std::string(128, 'c');

std::string Msg(const base::Error& e) { return e ? e.message() : std::string("<none>"); }

// Also sets the accepted image host, which the localhost URL relies on. The path stays empty,
// which is what marks the plan as not yet prepared.
hostimage::Plan Selected() {
  hostimage::SetAcceptedImageHost("localhost");
  hostimage::Plan p;
  p.host = hostimage::Identity{"debian-13", "13", "", "", "", "amd64"};
  p.version = "13";
  p.format = "qcow2";
  p.url = "https://localhost/image.qcow2";
  p.digest = kSha;
  p.bytes = 4096;
  return p;
}

// The image file itself is never created here; the record and template functions under test work
// from the plan alone.
hostimage::Plan Prepared(const std::string& dir) {
  hostimage::Plan p = Selected();
  p.path = dir + "/state/guest-media/debian-13/sha512-x.qcow2";
  // Larger than 2 to the power of 53, so a trip through a double would change it and break the
  // later comparison of whole plans.
  p.modified = 1700000000123456789;
  return p;
}

// Valid as it stands. media and sha256 are left empty because they are filled from the
// prepared-media record on loading.
Installation Record() {
  Installation r;
  r.version = 1;
  r.system = "debian-13";
  r.id = kId;
  r.source = Selected();
  return r;
}

class GuestOSTest : public platform::testing::TempDirTest {
 protected:
  // The template functions take this folder and keep their files in Media() below it; the install
  // record functions take dir_ itself.
  std::string State() const { return dir_ + "/state"; }
  std::string Media() const { return dir_ + "/state/guest-media"; }
};

// ---- Template ----------------------------------------------------------------------

TEST_F(GuestOSTest, TemplateBytesAndBinding) {
  hostimage::Plan p = Prepared(dir_);
  auto data = linuxTemplateData(p);
  ASSERT_TRUE(data);
  // The plan's amd64 is written as x86_64 and, below, arm64 as aarch64.
  EXPECT_EQ(*data, "{\"images\":[{\"arch\":\"x86_64\",\"digest\":\"" + kSha + "\",\"location\":\"" +
                       p.path + "\"}],\"minimumVuvuVersion\":\"2.0.0\"}");
  hostimage::Plan arm = p;
  arm.host.arch = "arm64";
  EXPECT_NE(linuxTemplateData(arm)->find("\"arch\":\"aarch64\""), std::string::npos);

  auto none = LinuxTemplate(State());
  ASSERT_TRUE(none);
  // With nothing bound, the built-in template is the answer rather than an error.
  EXPECT_EQ(*none, "template:debian-13");
  EXPECT_EQ(*LinuxSystem(State()), "debian-13");

  hostimage::Plan unprepared = Selected();
  // The template's location is the plan's path, so a plan without one cannot be bound.
  EXPECT_EQ(Msg(WriteLinuxTemplate(State(), unprepared)), "Linux 系统材料尚未准备好");

  ASSERT_FALSE(WriteLinuxTemplate(State(), p));
  std::string first = ReadFile(Media() + "/host-system.yaml");
  EXPECT_EQ(first, *data);
  EXPECT_EQ(ReadFile(Media() + "/host-system-source.json"), *hostimage::EncodeRecord(p));
  // Binding the same plan again succeeds and leaves the bytes as they were.
  ASSERT_FALSE(WriteLinuxTemplate(State(), p));
  EXPECT_EQ(ReadFile(Media() + "/host-system.yaml"), first);
  EXPECT_EQ(*LinuxTemplate(State()), Media() + "/host-system.yaml");
  EXPECT_EQ(*LinuxSystem(State()), "debian-13");

  hostimage::Plan other = p;
  // Only the digest differs, which is enough to make it another image for both binding and
  // clearing.
  other.digest = "sha512:" + std::string(128, 'd');
  EXPECT_EQ(Msg(WriteLinuxTemplate(State(), other)), "Linux 安装已绑定另一份系统材料");
  EXPECT_EQ(Msg(ClearLinuxTemplate(State(), other)), "本机系统模板归属已变化");
  // Both refusals must leave the existing binding whole.
  EXPECT_TRUE(Exists(Media() + "/host-system.yaml"));
  EXPECT_TRUE(Exists(Media() + "/host-system-source.json"));

  ASSERT_FALSE(ClearLinuxTemplate(State(), p));
  EXPECT_FALSE(Exists(Media() + "/host-system.yaml"));
  EXPECT_FALSE(Exists(Media() + "/host-system-source.json"));
  EXPECT_FALSE(ClearLinuxTemplate(State(), p));  // nothing bound
}

TEST_F(GuestOSTest, LocatorStates) {
  hostimage::Plan p = Prepared(dir_);
  // A record without a template.
  ASSERT_FALSE(hostimage::Save(Media(), p));
  // A record alone means that a system was chosen, so the built-in template must not step in for
  // the missing file.
  EXPECT_EQ(Msg(LinuxTemplate(State()).error()),
            "所选 Linux 系统的安装模板缺失，请恢复原环境资料；不会改用其他系统");
  // An abandoned Ubuntu record without a template.
  hostimage::Plan u;
  u.host = hostimage::Identity{"ubuntu-22.04", "22.04", "", "", "", "amd64"};
  u.format = "raw";
  // Save replaces the Debian record here, unlike the template binding, which refuses a different
  // plan.
  ASSERT_FALSE(hostimage::Save(Media(), u));
  auto ab = LinuxTemplate(State());
  ASSERT_FALSE(ab);
  // The error keeps its own type, so a caller can ask it for the system's name instead of reading
  // the message.
  ASSERT_NE(base::As<hostimage::AbandonedSystemError>(ab.error()), nullptr);
  EXPECT_EQ(base::As<hostimage::AbandonedSystemError>(ab.error())->System(), "ubuntu-22.04");
  EXPECT_NE(ab.error().message().find("Ubuntu"), std::string::npos);
  // ...and with a template.
  WriteFile(Media() + "/host-system.yaml", "{}", 0600);
  // The system is judged before the template's content: {} matches no plan, yet the error is still
  // the one for Ubuntu.
  EXPECT_NE(base::As<hostimage::AbandonedSystemError>(LinuxTemplate(State()).error()), nullptr);
  // A template that does not match its record.
  ASSERT_FALSE(hostimage::Save(Media(), p));
  // The Debian record is back, but the template still holds {}, which is not what that plan
  // produces.
  EXPECT_EQ(Msg(LinuxTemplate(State()).error()),
            "所选 Linux 系统的模板与来源不一致，请核对原环境资料");
  // A damaged record.
  WriteFile(Media() + "/host-system-source.json", "{", 0600);
  EXPECT_EQ(Msg(LinuxTemplate(State()).error()), "所选 Linux 系统来源记录无效，请恢复原环境资料");
  // An oversize template.
  WriteFile(Media() + "/host-system.yaml", std::string(32769, ' '), 0600);
  // One byte over the limit of 32768. The plan record is still damaged at this point, yet the
  // template's error is the one that comes back.
  EXPECT_EQ(Msg(LinuxTemplate(State()).error()), "本机系统安装模板无效");
  ::unlink((Media() + "/host-system.yaml").c_str());
  ::mkdir((Media() + "/host-system.yaml").c_str(), 0700);
  // A folder in the template's place gives the same error as an oversize file.
  EXPECT_EQ(Msg(LinuxTemplate(State()).error()), "本机系统安装模板无效");
}

// ---- Install record ----------------------------------------------------------------

TEST(InstallationTest, ValidationRules) {
  // One change to a valid record and the message Validate must then give.
  struct Case {
    std::string name;
    std::function<void(Installation&)> edit;
    std::string want;
  };
  const std::string hex64(64, 'a');
  // Messages are compared exactly, so a row also shows which rule speaks first. The nil id is well
  // formed as a UUID but still refused, and debian-12 fails because the source says debian-13.
  const Case cases[] = {
      {"valid", [](Installation&) {}, "<none>"},
      {"version 2", [](Installation& r) { r.version = 2; }, "客户机安装记录无效"},
      {"nil id", [](Installation& r) { r.id = "00000000-0000-0000-0000-000000000000"; }, "客户机安装记录无效"},
      {"bad id", [](Installation& r) { r.id = "nope"; }, "客户机安装记录无效"},
      {"system", [](Installation& r) { r.system = "fedora"; }, "客户机安装记录无效"},
      {"source kind", [](Installation& r) { r.source_kind = "linux-image"; }, "客户机镜像选择方式无效"},
      {"relative media", [](Installation& r) { r.media = "x.qcow2"; }, "请选择本机的安装镜像"},
      {"other system", [](Installation& r) { r.system = "debian-12"; }, "本机系统安装选择无效，请重新检查"},
      {"media not path", [](Installation& r) { r.media = "/a.qcow2"; }, "安装介质与已选择的本机系统来源不一致"},
      {"plan rule", [](Installation& r) { r.source->format = "raw"; }, "Linux 安装镜像与本机不匹配"},
      {"no source", [](Installation& r) { r.source.reset(); }, "缺少 Linux 本机系统安装来源"},
      {"macos ok",
       [](Installation& r) {
         // The macOS and Windows rows drop the source first, since it describes a Debian image.
         // The upper-case extension shows that case does not matter.
         r.source.reset();
         r.system = "macos";
         r.media = "/x/Restore.IPSW";
       },
       "<none>"},
      {"macos ext",
       [](Installation& r) {
         r.source.reset();
         r.system = "macos";
         r.media = "/x/a.iso";
       },
       "请选择 Apple 的 .ipsw 恢复镜像"},
      {"macos sha without media",
       [&](Installation& r) {
         r.source.reset();
         r.system = "macos";
         // A valid checksum is still refused when there is no medium for it to check.
         r.sha256 = hex64;
       },
       "SHA-256 只用于校验本机的 .ipsw 恢复镜像，请同时选择镜像文件"},
      {"macos short sha",
       [](Installation& r) {
         r.source.reset();
         r.system = "macos";
         r.media = "/a.ipsw";
         r.sha256 = "abc";
       },
       "恢复镜像的 SHA-256 格式无效，请填写完整的 64 位十六进制值"},
      {"windows ok",
       [&](Installation& r) {
         // Windows needs the ISO, its full checksum and the accepted editor terms together; the
         // next row leaves out only the terms.
         r.source.reset();
         r.system = "windows-11";
         r.media = "/w/Win11.ISO";
         r.editor_terms = true;
         r.sha256 = hex64;
       },
       "<none>"},
      {"windows no terms",
       [&](Installation& r) {
         r.source.reset();
         r.system = "windows-11";
         r.media = "/w/Win11.iso";
         r.sha256 = hex64;
       },
       "请选择 Windows 11 x64 ISO，并填写这份镜像的完整 SHA-256"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that no edit carries over into the next.
    Installation r = Record();
    c.edit(r);
    EXPECT_EQ(Msg(r.Validate()), c.want) << c.name;
  }
}

TEST(InstallationTest, UUIDForms) {
  const std::string want = kId;
  // Upper case, bare digits, braces and the urn:uuid: prefix all come down to the same lower-case
  // form with hyphens.
  for (std::string t : {kId, std::string("0B1E7C34-4E1A-4C55-9A8E-2F4D9F0E6A11"),
                        std::string("0b1e7c344e1a4c559a8e2f4d9f0e6a11"), "{" + kId + "}",
                        "urn:uuid:" + kId})
    EXPECT_EQ(CanonicalUUID(t).value_or("<none>"), want) << t;
  // In order: empty, one digit short, an underscore where a hyphen belongs, and an opening brace
  // without its closing one.
  for (std::string t : {std::string(""), std::string("0b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a1"),
                        std::string("0b1e7c34_4e1a-4c55-9a8e-2f4d9f0e6a11"), "{" + kId})
    EXPECT_FALSE(CanonicalUUID(t)) << t;
}

TEST_F(GuestOSTest, SaveLoadAndPreparedMedia) {
  auto none = LoadInstallation(dir_);
  // A missing record is a successful result holding nullopt; the two checks look at the result and
  // then at the optional inside it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Installation r = Record();
  // Saved with braces to show that the id is put into canonical form before it is written.
  r.id = "{" + kId + "}";
  ASSERT_FALSE(SaveInstallation(dir_, r));
  std::string bytes = ReadFile(dir_ + "/guest-install.json");
  // Empty optional fields are left out altogether, and the record ends with a newline.
  EXPECT_EQ(bytes, "{\"version\":1,\"system\":\"debian-13\",\"id\":\"" + kId + "\",\"source\":" +
                       *json::Encode(Selected()) + "}\n");
  struct stat st1{};
  ::stat((dir_ + "/guest-install.json").c_str(), &st1);
  // r still has its braces, so the comparison with the file must use the canonical id.
  ASSERT_FALSE(SaveInstallation(dir_, r));  // identical: nothing written
  struct stat st2{};
  ::stat((dir_ + "/guest-install.json").c_str(), &st2);
  // The same inode and the same modification time show that the file was neither replaced nor
  // written again.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
  Installation other = Record();
  // 8192 instead of 4096 bytes is the only difference, and it already makes another selection.
  other.source->bytes = 8192;
  EXPECT_EQ(Msg(SaveInstallation(dir_, other)), "已有其他安装选择，请继续原安装");
  EXPECT_EQ(ReadFile(dir_ + "/guest-install.json"), bytes);

  hostimage::Plan wrong_url = Prepared(dir_);
  // A prepared plan must agree with the selection; a different URL is enough to refuse it.
  wrong_url.url = "https://localhost/other.qcow2";
  EXPECT_EQ(Msg(RecordPreparedMedia(dir_, kId, wrong_url)), "已校验的系统材料与原安装选择不一致");
  // Here the plan is right and only the first digit of the id differs.
  EXPECT_EQ(Msg(RecordPreparedMedia(dir_, "9b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11", Prepared(dir_))),
            "安装选择已变化");

  hostimage::Plan prep = Prepared(dir_);
  ASSERT_FALSE(RecordPreparedMedia(dir_, kId, prep));
  // Unlike the install record, this one has no newline at the end.
  EXPECT_EQ(ReadFile(dir_ + "/guest-install-media-" + kId + ".json"),
            "{\"id\":\"" + kId + "\",\"source\":" + *json::Encode(prep) + "}");
  auto merged = LoadInstallation(dir_);
  ASSERT_TRUE(merged) << Msg(merged.error());
  ASSERT_TRUE(*merged);
  // Loading fills media and sha256 from the prepared plan and puts that plan in place of the
  // selected source.
  EXPECT_EQ((*merged)->media, prep.path);
  EXPECT_EQ((*merged)->sha256, kSha);  // a sha512 digest stays whole
  EXPECT_EQ(*(*merged)->source, prep);
  // The original selection is still the same one.
  EXPECT_FALSE(SaveInstallation(dir_, Record()));
}

TEST_F(GuestOSTest, Sha256DigestLosesItsPrefix) {
  Installation r = Record();
  // A sha256: digest is reduced to its 64 digits on loading, whereas a sha512: digest keeps its
  // prefix.
  r.source->digest = "sha256:" + std::string(64, 'e');
  ASSERT_FALSE(SaveInstallation(dir_, r));
  hostimage::Plan prep = Prepared(dir_);
  // The digests of selection and prepared plan have to match, or the media record would be
  // refused.
  prep.digest = r.source->digest;
  ASSERT_FALSE(RecordPreparedMedia(dir_, kId, prep));
  auto merged = LoadInstallation(dir_);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->sha256, std::string(64, 'e'));
}

TEST_F(GuestOSTest, DamagedRecords) {
  const std::string rec = dir_ + "/guest-install.json";
  // The same bytes that SaveInstallation writes for this selection, so each damage below starts
  // from an acceptable record.
  std::string good = "{\"version\":1,\"system\":\"debian-13\",\"id\":\"" + kId + "\",\"source\":" +
                     *json::Encode(Selected()) + "}\n";
  struct Case {
    std::string name, bytes, want;
  };
  // Padding with spaces keeps the JSON valid, so the oversize row fails by its 32769 bytes alone.
  const Case cases[] = {
      {"two values", good + good, "客户机安装记录格式无效"},
      {"unknown key", "{\"version\":1,\"x\":2}", "客户机安装记录格式无效"},
      {"oversize", good + std::string(32769 - good.size(), ' '), "客户机安装记录无法读取"},
      {"no source", "{\"version\":1,\"system\":\"debian-13\",\"id\":\"" + kId + "\"}",
       "缺少 Linux 本机系统安装来源"},
  };
  for (const auto& c : cases) {
    WriteFile(rec, c.bytes, 0600);
    auto got = LoadInstallation(dir_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Msg(got.error()), c.want) << c.name;
  }
  ::unlink(rec.c_str());
  WriteFile(dir_ + "/elsewhere.json", good, 0600);
  // The target holds a valid record, so it is the link itself that is refused.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere.json").c_str(), rec.c_str()), 0);
  EXPECT_EQ(Msg(LoadInstallation(dir_).error()), "客户机安装记录无法读取");
  ::unlink(rec.c_str());

  // A damaged prepared-media record.
  WriteFile(rec, good, 0600);
  const std::string media = dir_ + "/guest-install-media-" + kId + ".json";
  // The install record is good again, but loading fails as a whole instead of returning it without
  // its prepared medium.
  WriteFile(media, "{\"id\":\"" + kId + "\",", 0600);
  EXPECT_EQ(Msg(LoadInstallation(dir_).error()), "无法读取已校验的安装材料");
  WriteFile(media, std::string(32769, ' '), 0600);
  EXPECT_EQ(Msg(LoadInstallation(dir_).error()), "已校验的安装材料记录无效");
}

TEST_F(GuestOSTest, PublishNeverReplaces) {
  // Publishing the same bytes twice succeeds. A difference of equal length and a difference in
  // length give separate messages, and neither touches the file.
  ASSERT_FALSE(publishBinding(dir_, "r.json", "abcd"));
  EXPECT_FALSE(publishBinding(dir_, "r.json", "abcd"));
  EXPECT_EQ(Msg(publishBinding(dir_, "r.json", "abce")), "refusing to replace existing r.json");
  EXPECT_EQ(Msg(publishBinding(dir_, "r.json", "abc")), "unexpected existing r.json");
  EXPECT_EQ(ReadFile(dir_ + "/r.json"), "abcd");
  // The temporary file behind the hard link must be gone after success and refusal alike.
  for (const auto& name : platform::testing::ListDir(dir_))
    EXPECT_FALSE(name.starts_with(".guest-binding-")) << name;
}

TEST_F(GuestOSTest, WithdrawAndFinish) {
  ASSERT_FALSE(SaveInstallation(dir_, Record()));
  // The install record alone does not count as a started guest.
  auto unstarted = UnstartedInstallation(dir_, Record());
  ASSERT_TRUE(unstarted);
  EXPECT_TRUE(*unstarted);
  // The id guards against withdrawing a selection other than the one the caller saw.
  EXPECT_EQ(Msg(ClearUnstartedInstallation(dir_, "9b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11")),
            "客户机安装选择已改变");

  // The folder state/vuvu/base marks a guest whose creation has begun; from then on the selection
  // can no longer be withdrawn.
  ASSERT_EQ(::system(("mkdir -p " + State() + "/vuvu/base").c_str()), 0);
  EXPECT_FALSE(*UnstartedInstallation(dir_, Record()));
  EXPECT_EQ(Msg(ClearUnstartedInstallation(dir_, kId)), "已开始创建客户机，请继续原安装");
  EXPECT_TRUE(Exists(dir_ + "/guest-install.json"));

  // Finish: the template must name the system first.
  hostimage::Plan prep = Prepared(dir_);
  ASSERT_FALSE(RecordPreparedMedia(dir_, kId, prep));
  hostimage::Plan ubuntu;
  ubuntu.host = hostimage::Identity{"ubuntu-24.04", "24.04", "", "", "", "amd64"};
  ubuntu.format = "raw";
  ASSERT_FALSE(hostimage::Save(Media(), ubuntu));
  // The bound record names Ubuntu, so the Debian install cannot be completed. The record is
  // removed next, to let the right plan be bound.
  EXPECT_FALSE(FinishLinuxInstallation(dir_, kId).ok());
  ::unlink((Media() + "/host-system-source.json").c_str());
  EXPECT_EQ(Msg(FinishLinuxInstallation(dir_, "9b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11")),
            "Linux 安装记录已变化");
  ASSERT_FALSE(WriteLinuxTemplate(State(), prep));
  ASSERT_FALSE(FinishLinuxInstallation(dir_, kId));
  EXPECT_FALSE(Exists(dir_ + "/guest-install.json"));
  // The prepared-media record outlives the install record.
  EXPECT_TRUE(Exists(dir_ + "/guest-install-media-" + kId + ".json"));
  // A second finish is an error, not a silent success, because the record with that id is gone.
  EXPECT_EQ(Msg(FinishLinuxInstallation(dir_, kId)), "Linux 安装记录已变化");
}

TEST_F(GuestOSTest, WithdrawUnstartedRemovesBinding) {
  ASSERT_FALSE(SaveInstallation(dir_, Record()));
  hostimage::Plan prep = Prepared(dir_);
  ASSERT_FALSE(RecordPreparedMedia(dir_, kId, prep));
  ASSERT_FALSE(WriteLinuxTemplate(State(), prep));
  // A bound template does not count as a start either, so withdrawing works and takes the binding
  // with it.
  ASSERT_FALSE(ClearUnstartedInstallation(dir_, kId));
  EXPECT_FALSE(Exists(dir_ + "/guest-install.json"));
  EXPECT_FALSE(Exists(Media() + "/host-system.yaml"));
  EXPECT_TRUE(Exists(dir_ + "/guest-install-media-" + kId + ".json"));
}

// ---- Host inspection ---------------------------------------------------------------

TEST(InspectionTest, WindowsTable) {
  // The surrounding spaces and newline must be trimmed from the detail; text that is only white
  // space counts as none and gives the general advice.
  auto failing = [] { return CheckResult{false, "  缺少 QEMU\n"}; };
  auto silent = [] { return CheckResult{false, " \n"}; };
  auto passing = [] { return CheckResult{true, ""}; };
  struct Case {
    std::string arch;
    uint32_t build;
    PrereqCheck check;
    std::string support;
    bool passed;
    std::string detail;
  };
  // The first three rows fail although their check passes, since architecture and build decide
  // support. From build 19045 on amd64 the host is supported even when the check fails, so support
  // and passing are separate answers.
  const Case cases[] = {
      {"386", 22631, passing, "unsupported-host", false, "Debian 工作台需要原生 x64 或 ARM64 Windows。"},
      {"arm64", 22631, passing, "unsupported-host", false,
       "ARM64 Debian 工作台需要安装了 Windows Hypervisor Platform 更新的 Windows 11 24H2 或更高版本。"},
      {"amd64", 19044, passing, "unsupported-host", false,
       "Debian 工作台需要 64 位 Windows 10 22H2（19045）或 Windows 11。"},
      {"amd64", 19045, failing, "supported", false, "缺少 QEMU"},
      {"amd64", 19045, silent, "supported", false,
       "Windows 主机检查未通过，请运行 tolv agent doctor 查看原因。"},
      {"arm64", 26100, passing, "supported", true,
       "已检测到 Debian 工作台所需的 Windows Hypervisor Platform 与随附 QEMU。"},
  };
  for (const auto& c : cases) {
    Inspection in = windowsInspection(c.arch, c.build, c.check);
    EXPECT_EQ(in.guest, "debian-13");
    EXPECT_EQ(in.workbenchSupport, c.support) << c.arch << c.build;
    EXPECT_EQ(in.hostCheckPassed, c.passed) << c.arch << c.build;
    EXPECT_EQ(in.detail, c.detail) << c.arch << c.build;
    EXPECT_FALSE(in.undetermined);
  }
  auto text = json::Encode(windowsInspection("amd64", 19045, passing));
  // undetermined is false and therefore missing from the JSON.
  EXPECT_EQ(*text,
            "{\"guest\":\"debian-13\",\"hostCheckPassed\":true,\"workbenchSupport\":\"supported\","
            "\"detail\":\"已检测到 Debian 工作台所需的 Windows Hypervisor Platform 与随附 QEMU。\"}");
}

TEST(InspectionTest, LinuxInspect) {
  // The function passed in replaces the real prerequisites check, so the answer does not depend on
  // this machine.
  Inspection ok = Inspect(base::Context::Background(), [] { return CheckResult{true, ""}; });
  EXPECT_EQ(ok.workbenchSupport, "supported");
  EXPECT_TRUE(ok.hostCheckPassed);
  EXPECT_EQ(ok.detail, "已检测到 Debian 工作台所需的 KVM 与 QEMU。");
  // Without KVM the host still passes, and says what the guest runs on.
  Inspection tcg =
      Inspect(base::Context::Background(), [] { return CheckResult{true, "", false}; });
  EXPECT_TRUE(tcg.hostCheckPassed);
  EXPECT_EQ(tcg.detail,
            "已检测到 Debian 工作台所需的 QEMU；/dev/kvm 无法使用，环境将以 QEMU 的软件模拟（TCG）"
            "运行，速度较慢。");
  // A failed check without text falls back to the general advice; the next one shows its own text,
  // trimmed.
  Inspection bad = Inspect(base::Context::Background(), [] { return CheckResult{false, ""}; });
  EXPECT_EQ(bad.detail, "Linux 主机检查未通过，请运行 tolv agent doctor 查看原因。");
  Inspection text = Inspect(base::Context::Background(), [] { return CheckResult{false, "没有 /dev/kvm\n"}; });
  EXPECT_EQ(text.detail, "没有 /dev/kvm");
  // The real check runs and gives one of its answers.
  Inspection real = Inspect(base::Context::Background());
  // The outcome differs between machines, so only what holds for either answer is checked.
  EXPECT_EQ(real.guest, "debian-13");
  EXPECT_FALSE(real.detail.empty());
}

}  // namespace
}  // namespace tolv::guest::guestos
