// The vm-driver driver: image downloads against a local HTTP server and the
// disk image tools side by side with qemu-img, through the driver's command
// line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include "internal/foundation/json/nlohmann.h"
#include <string>
#include <vector>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/file_server/file_server.h"
#include "tests/fixtures/tool_run.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

using Result = testing::ToolResult;

// Checks vm-driver from the outside by running it with arguments and comparing its exit code,
// output and the files it leaves. RunProgram starts a given program, and VmDriver uses it for the
// binary under test. The fixtures put what a command needs into a temporary directory: a local
// HTTP server and cache, a raw image with holes, an instance with its own emulator script, or the
// listing of a WSL program. Where qemu-img is used, its result is the reference for the driver's
// own.
Result RunProgram(const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  return testing::RunTool(program, std::move(args), std::move(env));
}

Result VmDriver(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return RunProgram(VM_DRIVER_PATH, std::move(args), std::move(env));
}

// Makes repeatable test data. The first term alone would repeat every 256 bytes; adding i / 977
// shifts the sequence by one every 977 bytes, so a block that was copied twice or put at the wrong
// offset is likely to show. The first bytes are 0, 131 and 6, the last from 262 & 0xff.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

std::string Digest(const std::string& s) { return "sha256:" + crypto::Sha256Hex(s); }

using platform::testing::Exists;

// Returns the lines that begin with the prefix, without their newline. A last line with no newline
// counts too: "A 1\nB\nA 2" with the prefix "A " gives "A 1" and "A 2". Empty text gives an empty
// list.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.starts_with(prefix)) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

class VmDriverDownloadTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = testing::FileServer::Start();
    // Checked before the server is moved out of the result, since there is no value to take when
    // the start failed.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    cache_ = dir_ + "/cache";
  }
  std::unique_ptr<testing::FileServer> server_;
  std::string cache_;
};

TEST_F(VmDriverDownloadTest, FirstDownloadReportsProgressAndTheSecondUsesTheCache) {
  // 3 MiB, that is 3145728 bytes, which is also the total expected in the progress lines.
  std::string body = Pattern(3 << 20);
  server_->Put("/img", {body, "application/octet-stream", "Sun, 06 Nov 1994 08:49:37 GMT"});
  std::string url = server_->URL("/img");
  auto r = VmDriver({"download", url, dir_ + "/a", "--digest", Digest(body), "--cache", cache_},
                    {"TOLV_SETUP_PROGRESS=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["status"], "downloaded");
  EXPECT_EQ(j["validatedDigest"], true);
  EXPECT_EQ(j["contentType"], "application/octet-stream");
  // The HTTP date given to the server comes back in the ISO form in UTC.
  EXPECT_EQ(j["lastModified"], "1994-11-06T08:49:37Z");
  EXPECT_NE(r.err.find("Downloading " + url), std::string::npos) << r.err;
  auto bytes = Lines(r.err, "TOLV_IMAGE_BYTES ");
  ASSERT_GE(bytes.size(), 2u) << r.err;
  // The first progress line must report 0 bytes and the last one the full size. How many come
  // between them is left open.
  EXPECT_EQ(bytes.front(), "TOLV_IMAGE_BYTES 0 " + std::to_string(body.size()));
  EXPECT_EQ(bytes.back(), "TOLV_IMAGE_BYTES " + std::to_string(body.size()) + " " + std::to_string(body.size()));
  EXPECT_EQ(Lines(r.err, "TOLV_IMAGE_VERIFY").size(), 1u);
  // The last position of a byte count is compared with the first of the verify line, so the digest
  // check must be announced after the download has finished.
  EXPECT_GT(r.err.find("TOLV_IMAGE_VERIFY"), r.err.rfind("TOLV_IMAGE_BYTES"));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 3 MiB strings on a failure.
  EXPECT_TRUE(ReadFile(dir_ + "/a") == body);

  size_t requests = server_->Requests().size();
  auto again = VmDriver({"download", url, dir_ + "/b", "--digest", Digest(body), "--cache", cache_});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out)["status"], "used-cache");
  // An unchanged count shows that the cached copy was used without asking the server again, not
  // even whether the file is still current.
  EXPECT_EQ(server_->Requests().size(), requests);

  // Any other value of the variable writes no progress lines.
  auto quiet = VmDriver({"download", url, dir_ + "/c", "--digest", Digest(body), "--cache", dir_ + "/cache2"},
                        {"TOLV_SETUP_PROGRESS=true"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("TOLV_IMAGE_BYTES"), std::string::npos);
}

TEST_F(VmDriverDownloadTest, StallHalfwayIsResumedWithARange) {
  std::string body = Pattern(1 << 20);
  server_->Put("/img", {body});
  // The server stops sending after 524288 of the 1048576 bytes. The idle limit of one second
  // passed below makes the driver give up on the stalled transfer quickly.
  server_->SetMode({.stall_after = 1 << 19});
  auto r = VmDriver({"download", server_->URL("/img"), dir_ + "/a", "--digest", Digest(body), "--cache", cache_},
                    {"TOLV_DOWNLOAD_IDLE_SECONDS=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Image download interrupted; retry 1/3 will reuse saved partial data"), std::string::npos)
      << r.err;
  auto seen = server_->Requests();
  // Exactly two requests: the one that stalled and one that asks for the rest, from byte 524288
  // on. A restart from zero would have no such Range header.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header.Get("Range"), "bytes=" + std::to_string(1 << 19) + "-");
  EXPECT_TRUE(ReadFile(dir_ + "/a") == body);
}

TEST_F(VmDriverDownloadTest, MismatchNamesBothDigestsAndLeavesNothing) {
  std::string body = Pattern(10000);
  server_->Put("/img", {body});
  // Well formed with its 64 hex digits, so it is refused for not matching the content and not for
  // its shape.
  std::string wrong = "sha256:" + std::string(64, 'e');
  std::string url = server_->URL("/img");
  auto r = VmDriver({"download", url, dir_ + "/a", "--digest", wrong, "--cache", cache_});
  ASSERT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(wrong), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(Digest(body)), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(dir_ + "/a"));
  // The cache entry is named after the SHA-256 of the URL. Neither the finished file nor the
  // partial one may stay there, or a later download could pick up the wrong bytes.
  std::string entry = cache_ + "/download/by-url-sha256/" + crypto::Sha256Hex(url);
  EXPECT_FALSE(Exists(entry + "/data"));
  EXPECT_FALSE(Exists(entry + "/data.part"));
}

TEST_F(VmDriverDownloadTest, RelativeCacheDirIsRefused) {
  // No --cache option is given, so the directory comes from the variable.
  auto r = VmDriver({"download", server_->URL("/img"), dir_ + "/a"}, {"TOLV_VUVU_CACHE_DIR=rel/dir"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "TOLV_VUVU_CACHE_DIR must be absolute\n");
}

TEST_F(VmDriverDownloadTest, HalfFailedDecompressionIsDownloadedAgain) {
  std::string body = Pattern(1 << 20);
  WriteFile(dir_ + "/plain", body, 0644);
  // The paths are handed to the shell as $0 and $1 instead of being pasted into the command, so
  // characters special to the shell do no harm.
  auto gz = RunProgram("sh", {"-c", "gzip -c < \"$0\" > \"$1\"", dir_ + "/plain", dir_ + "/plain.gz"});
  ASSERT_EQ(gz.code, 0) << gz.err;
  std::string full = ReadFile(dir_ + "/plain.gz");
  // The server offers half of the gzip data as if it were the whole file. The transfer itself is
  // complete and no digest is given, so it is the decompression that fails.
  server_->Put("/img.gz", {full.substr(0, full.size() / 2), "application/gzip", ""});
  std::string url = server_->URL("/img.gz");
  auto r = VmDriver({"download", url, dir_ + "/out", "--decompress", "--cache", cache_});
  ASSERT_EQ(r.code, 1);
  EXPECT_FALSE(Exists(dir_ + "/out"));
  server_->Put("/img.gz", {full, "application/gzip", ""});
  auto again = VmDriver({"download", url, dir_ + "/out", "--decompress", "--cache", cache_});
  ASSERT_EQ(again.code, 0) << again.err;
  // The same URL and cache are used again, so the status has to be downloaded. Used-cache would
  // mean that the broken file had been kept.
  EXPECT_EQ(nlohmann::json::parse(again.out)["status"], "downloaded");
  EXPECT_TRUE(ReadFile(dir_ + "/out") == body);
}

class VmDriverImageTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    raw_ = dir_ + "/src.raw";
    // A 16 MiB image of zeros with data in two places: 1 MiB of pattern at the start and 4096
    // bytes of q at 9 MiB. The long empty stretches are what the test for holes relies on, and the
    // lone block far inside shows whether offsets are kept.
    std::string bytes(16 << 20, '\0');
    std::string p = Pattern(1 << 20);
    bytes.replace(0, p.size(), p);
    bytes.replace(9 << 20, 4096, std::string(4096, 'q'));
    WriteFile(raw_, bytes, 0644);
  }
  void QemuImg(std::vector<std::string> args) {
    auto r = RunProgram("qemu-img", std::move(args));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string raw_;
};

// Raw is the answer for content with no known image format, so plain text and an ISO both get it.
// Telling an ISO apart is left to the separate img-iso command.
TEST_F(VmDriverImageTest, DetectAndIsoAnswers) {
  WriteFile(dir_ + "/text", "hello\n", 0644);
  EXPECT_EQ(VmDriver({"img-detect", dir_ + "/text"}).out, "raw\n");
  EXPECT_EQ(VmDriver({"img-iso", dir_ + "/text"}).out, "no\n");
  for (std::string fmt : {"qcow2", "vmdk", "vhdx"}) {
    QemuImg({"convert", "-O", fmt, raw_, dir_ + "/i." + fmt});
    EXPECT_EQ(VmDriver({"img-detect", dir_ + "/i." + fmt}).out, fmt + "\n");
  }
  // The ISO part is left out where xorriso is not installed, while the rest of the test still
  // runs.
  if (proc::LookPath("xorriso")) {
    auto iso = RunProgram("xorriso", {"-as", "mkisofs", "-quiet", "-o", dir_ + "/c.iso", dir_ + "/text"});
    ASSERT_EQ(iso.code, 0) << iso.err;
    EXPECT_EQ(VmDriver({"img-detect", dir_ + "/c.iso"}).out, "raw\n");
    EXPECT_EQ(VmDriver({"img-iso", dir_ + "/c.iso"}).out, "yes\n");
  }
  auto info = VmDriver({"img-info", dir_ + "/i.qcow2"});
  ASSERT_EQ(info.code, 0) << info.err;
  auto j = nlohmann::json::parse(info.out);
  EXPECT_EQ(j["format"], "qcow2");
  // The virtual size is that of the raw source, 16 << 20 or 16777216 bytes, and not the smaller
  // size of the qcow2 file.
  EXPECT_EQ(j["virtual-size"], 16 << 20);
}

TEST_F(VmDriverImageTest, NativeConvertMatchesQemuImgAndKeepsHoles) {
  struct Case {
    std::string name;
    std::vector<std::string> opts;
  } cases[] = {{"zlib", {"-c"}},
               {"zstd", {"-c", "-o", "compression_type=zstd"}},
               {"extl2", {"-o", "extended_l2=on"}}};
  // Each variant makes qemu-img write a qcow2 file with different internals: zlib or zstd
  // compressed clusters, or extended L2 entries. The native reader must decode all three to the
  // same bytes as qemu-img does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"convert", "-O", "qcow2"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(raw_);
    args.push_back(dir_ + "/" + c.name + ".qcow2");
    QemuImg(args);
    auto r = VmDriver({"img-convert", "--native", dir_ + "/" + c.name + ".qcow2", dir_ + "/" + c.name + ".ours"});
    ASSERT_EQ(r.code, 0) << r.err;
    QemuImg({"convert", "-O", "raw", dir_ + "/" + c.name + ".qcow2", dir_ + "/" + c.name + ".theirs"});
    EXPECT_TRUE(ReadFile(dir_ + "/" + c.name + ".ours") == ReadFile(dir_ + "/" + c.name + ".theirs"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/" + c.name + ".ours").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16 << 20);
    // On Linux st_blocks counts units of 512 bytes, so this is the space really used. The data
    // takes a little over 1 MiB; a copy that wrote out its zeros would take about 16 MiB and go
    // over the limit of 4 MiB.
    EXPECT_LT(st.st_blocks * 512, 4 << 20) << "the holes were kept";
  }
}

TEST_F(VmDriverImageTest, BackingSizesAndUnreadableFormats) {
  QemuImg({"convert", "-O", "qcow2", raw_, dir_ + "/base.qcow2"});
  // The overlay holds no data of its own, so what is read from it comes from base.qcow2. That
  // makes the original raw image the right thing to compare with below.
  QemuImg({"create", "-f", "qcow2", "-b", dir_ + "/base.qcow2", "-F", "qcow2", dir_ + "/top.qcow2"});
  // A backing file makes the conversion read another file named inside the image, so it is refused
  // unless --allow-backing is given.
  auto refused = VmDriver({"img-convert", "--native", dir_ + "/top.qcow2", dir_ + "/t.raw"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("has an unexpected backing file"), std::string::npos) << refused.err;
  auto ok = VmDriver({"img-convert", "--native", "--allow-backing", dir_ + "/top.qcow2", dir_ + "/t.raw"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(ReadFile(dir_ + "/t.raw") == ReadFile(raw_));

  // Asks for 1 MiB although the image has 16 MiB. Shrinking would cut off data, so the command
  // fails and must leave no output file.
  auto small = VmDriver({"img-convert", "--native", dir_ + "/base.qcow2", dir_ + "/s.raw", "1MiB"});
  EXPECT_EQ(small.code, 1);
  EXPECT_NE(small.err.find("is smaller than the original image size"), std::string::npos) << small.err;
  EXPECT_FALSE(Exists(dir_ + "/s.raw"));

  // The driver recognises vhdx when detecting a format, but its native reader cannot read it and
  // has to say so.
  QemuImg({"convert", "-O", "vhdx", raw_, dir_ + "/i.vhdx"});
  auto vhdx = VmDriver({"img-convert", "--native", dir_ + "/i.vhdx", dir_ + "/v.raw"});
  EXPECT_EQ(vhdx.code, 1);
  EXPECT_NE(vhdx.err.find("is not readable"), std::string::npos) << vhdx.err;
}

TEST_F(VmDriverImageTest, ProxyAndCreate) {
  QemuImg({"convert", "-O", "qcow2", raw_, dir_ + "/p.qcow2"});
  // PATH names a directory that does not exist, so no qemu-img can be found. The conversion must
  // then fall back to the native reader and still give the right bytes.
  auto native = VmDriver({"img-convert", "--proxy", dir_ + "/p.qcow2", dir_ + "/n.raw"},
                         {"PATH=" + dir_ + "/empty-path"});
  ASSERT_EQ(native.code, 0) << native.err;
  EXPECT_TRUE(ReadFile(dir_ + "/n.raw") == ReadFile(raw_));
  std::string bin = dir_ + "/bin";
  ::mkdir(bin.c_str(), 0755);
  // This qemu-img is found but fails. The driver must pass on its message and stop, without trying
  // the native reader, which could read this image.
  WriteFile(bin + "/qemu-img", "#!/bin/sh\necho 'qemu-img says no' >&2\nexit 1\n", 0755);
  auto failing = VmDriver({"img-convert", "--proxy", dir_ + "/p.qcow2", dir_ + "/f.raw"},
                          {"PATH=" + bin + ":/usr/bin:/bin"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_NE(failing.err.find("qemu-img says no"), std::string::npos) << failing.err;
  EXPECT_FALSE(Exists(dir_ + "/f.raw"));

  std::string before = ReadFile(dir_ + "/p.qcow2");
  // The file exists already. Creating the disk again must succeed and leave it alone, since
  // replacing it would wipe a guest's data.
  auto again = VmDriver({"img-create", dir_ + "/p.qcow2", "64MiB"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(ReadFile(dir_ + "/p.qcow2") == before);
  auto fresh = VmDriver({"img-create", dir_ + "/new.qcow2", "64MiB"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(VmDriver({"img-detect", dir_ + "/new.qcow2"}).out, "qcow2\n");
  ASSERT_EQ(VmDriver({"img-resize", dir_ + "/new.qcow2", "128MiB"}).code, 0);
  // After the resize the virtual size is 128 << 20, or 134217728 bytes.
  EXPECT_EQ(nlohmann::json::parse(VmDriver({"img-info", dir_ + "/new.qcow2"}).out)["virtual-size"], 128 << 20);
}


// An instance "default" in D = <tmp>/home/default with the stand-in
// emulator in <tmp>/p/bin and its packaged firmware in <tmp>/p/share/qemu.
class VmDriverCmdlineTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    inst_ = dir_ + "/home/default";
    std::filesystem::create_directories(inst_);
    std::filesystem::create_directories(dir_ + "/p/bin");
    std::filesystem::create_directories(dir_ + "/p/share/qemu");
    std::string fake = ReadFile(std::string(VM_DRIVER_FIXTURES) + "/fake-qemu");
    // The same script serves under both names, the second for the s390x configuration in the
    // refusal test.
    for (const char* name : {"qemu-system-x86_64", "qemu-system-s390x"}) {
      WriteFile(dir_ + "/p/bin/" + name, fake, 0755);
    }
    // Lies in share/qemu beside the bin directory. The expected command line names this path, so
    // the firmware has to be found from the place of the emulator.
    WriteFile(dir_ + "/p/share/qemu/edk2-x86_64-code.fd", "firmware", 0644);
    WriteFile(inst_ + "/vuvu.yaml", ReadFile(std::string(VM_DRIVER_FIXTURES) + "/whole-list.yaml"), 0644);
    WriteFile(inst_ + "/disk", "", 0644);
  }
  // Runs the cmdline command, which prints the emulator's arguments one to a line. PATH has the
  // prepared bin directory in front, so its script is found before an installed QEMU.
  Result Cmdline(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"cmdline", inst_};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("VUVU_HOME=" + dir_ + "/home");
    env.push_back("HOME=" + dir_);
    env.push_back("PATH=" + dir_ + "/p/bin:/usr/bin:/bin");
    return VmDriver(args, env);
  }
  // Splits at each newline, so "-m\n4096\n" gives "-m" and "4096". Text after the last newline is
  // dropped, unlike in Lines.
  static std::vector<std::string> Args(const std::string& out) {
    std::vector<std::string> v;
    size_t pos = 0, nl;
    while ((nl = out.find('\n', pos)) != std::string::npos) {
      v.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return v;
  }
  // Starts from the fixture again each time and appends the given YAML, so calls do not add up and
  // Config("") restores the plain configuration.
  void Config(const std::string& extra_yaml) {
    WriteFile(inst_ + "/vuvu.yaml", ReadFile(std::string(VM_DRIVER_FIXTURES) + "/whole-list.yaml") + extra_yaml, 0644);
  }
  std::string inst_;
};

TEST_F(VmDriverCmdlineTest, WholeListUnderSoftwareEmulation) {
  auto r = Cmdline({"--accel", "tcg", "--version", "7.2.0"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The UUID, the MAC address and the serials in the list below have to agree with
  // whole-list.yaml. A change there needs the same change here.
  const std::string D = inst_, U = "6f1c3c1e-8f4e-4e55-9a8a-0d7a1e2b3c4d";
  std::vector<std::string> want = {
      "-m", "4096",
      "-device", "virtio-balloon,free-page-reporting=on,deflate-on-oom=on",
      "-cpu", "qemu64",
      "-machine", "q35,vmport=off",
      "-accel", "tcg,thread=multi,tb-size=512",
      "-global", "ICH9-LPC.disable_s3=1",
      "-global", "ICH9-LPC.disable_s4=1",
      "-smp", "4,sockets=1,cores=4,threads=1",
      "-drive", "if=pflash,format=raw,readonly=on,file=" + dir_ + "/p/share/qemu/edk2-x86_64-code.fd",
      "-device", "qemu-xhci,id=usb-bus",
      "-drive", "file=" + D + "/disk,if=none,discard=unmap,detect-zeroes=unmap,id=boot-disk",
      "-device", "virtio-blk-pci,drive=boot-disk,bootindex=1",
      "-boot", "order=c,splash-time=0,menu=on",
      "-drive", "id=cdrom0,if=none,format=raw,readonly=on,file=" + D + "/cidata.iso",
      "-device", "virtio-scsi,id=scsi0",
      "-device", "scsi-cd,bus=scsi0.0,drive=cdrom0",
      "-netdev", "stream,id=net0,server=off,addr.type=unix,addr.path=" + D + "/default_qemu.sock",
      "-device", "virtio-net-pci,netdev=net0,mac=52:55:55:12:34:56",
      "-device", "virtio-rng-pci",
      "-audiodev", "none,id=snd0",
      "-display", "none",
      "-vga", "none",
      "-parallel", "none",
      "-chardev", "socket,id=char-serial,path=" + D + "/serial.sock,server=on,wait=off,logfile=" + D + "/serial.log",
      "-serial", "chardev:char-serial",
      "-chardev", "socket,id=char-serial-virtio,path=" + D + "/serialv.sock,server=on,wait=off,logfile=" + D + "/serialv.log",
      "-device", "virtio-serial-pci,id=virtio-serial0,max_ports=1",
      "-device", "virtconsole,chardev=char-serial-virtio,id=console0",
      "-chardev", "socket,id=char-qmp,path=" + D + "/qmp.sock,server=on,wait=off",
      "-qmp", "chardev:char-qmp",
      "-chardev", "socket,path=" + D + "/ga.sock,server=on,wait=off,id=qga0",
      "-device", "virtio-serial",
      "-device", "virtserialport,chardev=qga0,name=io.deru-vo.guest_agent.0",
      "-uuid", U,
      "-smbios", "type=1,uuid=" + U + ",serial=SYS-A",
      "-smbios", "type=2,serial=BRD-B",
      "-smbios", "type=3,serial=CHS-C",
      "-name", "vuvu-default",
      "-pidfile", D + "/qemu.pid",
  };
  // Compares the complete list, so an added, missing or moved argument fails the test. Order
  // counts because flags and their values are separate elements.
  EXPECT_EQ(Args(r.out), want);
}

TEST_F(VmDriverCmdlineTest, ReconnectSuffixAndKVM) {
  struct Case {
    // The reconnect option depends on the QEMU version: milliseconds for 9.2.0, whole seconds for
    // 8.0.0 and no option for 7.2.0. The full value is compared, so an unexpected suffix fails as
    // well.
    std::string version, suffix;
  } cases[] = {{"9.2.0", ",reconnect-ms=500"}, {"8.0.0", ",reconnect=1"}, {"7.2.0", ""}};
  for (const auto& c : cases) {
    auto r = Cmdline({"--accel", "tcg", "--version", c.version});
    ASSERT_EQ(r.code, 0) << r.err;
    auto args = Args(r.out);
    auto net = std::find(args.begin(), args.end(), "-netdev");
    // The value is the element after the flag, so the flag has to be found before the iterator is
    // moved on.
    ASSERT_NE(net, args.end());
    EXPECT_EQ(*(net + 1), "stream,id=net0,server=off,addr.type=unix,addr.path=" + inst_ + "/default_qemu.sock" + c.suffix)
        << c.version;
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"-name", "vuvu-default", "-pidfile", inst_ + "/qemu.pid"}));
  }
  auto kvm = Cmdline({"--accel", "kvm", "--version", "7.2.0"});
  ASSERT_EQ(kvm.code, 0) << kvm.err;
  auto args = Args(kvm.out);
  auto machine = std::find(args.begin(), args.end(), "-machine");
  ASSERT_NE(machine, args.end());
  // With KVM the accelerator is part of the machine argument, and the CPU is host. The two -global
  // settings of the software emulation list must be gone.
  EXPECT_EQ(*(machine + 1), "q35,accel=kvm");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-cpu") + 1), "host");
  EXPECT_EQ(std::find(args.begin(), args.end(), "-global"), args.end());
  // Without --version the program is asked.
  auto probed = Cmdline({"--accel", "tcg"}, {"FAKE_QEMU_VERSION=9.2.1"});
  ASSERT_EQ(probed.code, 0) << probed.err;
  // The script reports 9.2.1, so the version read from the program must lead to the millisecond
  // form. The newline in the search makes it the end of the argument.
  EXPECT_NE(probed.out.find(",reconnect-ms=500\n"), std::string::npos);
}

TEST_F(VmDriverCmdlineTest, Refusals) {
  // This network has a MAC address but names no network, socket or VZNAT, so there is nothing to
  // attach it to. The interface name and metric in the message were not given here; they are
  // filled in on loading.
  Config("networks:\n  - macAddress: \"52:55:55:00:00:01\"\n");
  auto net = Cmdline({"--accel", "tcg", "--version", "7.2.0"});
  EXPECT_EQ(net.code, 1);
  EXPECT_NE(net.err.find("\ninvalid network spec {Vuvu: Socket: VZNAT:<nil> MACAddress:52:55:55:00:00:01 "
                         "Interface:vuvu0 Metric:100}\n"),
            std::string::npos)
      << net.err;

  // Replaces the configuration with an s390x one that asks for a TPM. The emulator script for that
  // architecture exists, so the refusal is about the TPM and not a missing program.
  WriteFile(inst_ + "/vuvu.yaml", "arch: s390x\nos: Linux\nmemory: 1GiB\ncpus: 1\nmountType: reverse-sshfs\ntpm: true\n", 0644);
  auto tpm = Cmdline({"--version", "7.2.0"});
  EXPECT_EQ(tpm.code, 1);
  EXPECT_EQ(tpm.err, "TPM is not supported for architecture `s390x`\n") << tpm.err;

  // Brings back the plain configuration, so that the version is the only thing left to refuse.
  Config("");
  auto old = Cmdline({"--accel", "tcg", "--version", "7.1.0"});
  EXPECT_EQ(old.code, 1);
  EXPECT_NE(old.err.find("QEMU 7.1.0 is too old, 7.2.0 or later required"), std::string::npos) << old.err;
  EXPECT_EQ(old.out, "");
}


class VmDriverPluginTest : public platform::testing::TempDirTest {};

TEST_F(VmDriverPluginTest, PluginsOnPathAndTheirExitCodes) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  // Both directories hold a hello plugin. The one in the earlier PATH directory must win, so the
  // list shows its description and not the other.
  WriteFile(a + "/roruzev-hello", "#!/bin/sh\n# <roruzev-desc>Says hi</roruzev-desc>\necho hi \"$@\"\nexit 3\n", 0755);
  WriteFile(b + "/roruzev-hello", "#!/bin/sh\n# <roruzev-desc>Shadowed</roruzev-desc>\n", 0755);
  // A compiled program: no description is read from it.
  auto cp = RunProgram("cp", {"/bin/true", b + "/roruzev-binary"});
  ASSERT_EQ(cp.code, 0) << cp.err;
  // Has the right name and a description but no execute permission, so it must not appear in the
  // list.
  WriteFile(a + "/roruzev-notexec", "#!/bin/sh\n# <roruzev-desc>x</roruzev-desc>\n", 0644);
  std::string path = "PATH=" + a + ":" + b + ":/usr/bin:/bin";
  auto list = VmDriver({"plugins"}, {path});
  ASSERT_EQ(list.code, 0) << list.err;
  // The list is sorted by name and not by directory: binary is in the second directory and still
  // comes first. Its description is empty, with the tab kept.
  EXPECT_EQ(list.out, "binary\t\nhello\tSays hi\n");
  auto run = VmDriver({"plugins", "run", "hello", "there"}, {path});
  // The plugin's own exit code 3 is passed through as that of vm-driver.
  EXPECT_EQ(run.code, 3);
  auto ok = VmDriver({"plugins", "run", "binary"}, {path});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

// Both operations must fail with the same message, which names the platform.
TEST(VmDriverAutostartTest, NotSupportedHere) {
  for (std::string op : {"register", "unregister"}) {
    auto r = VmDriver({"autostart", op});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "autostart is not supported on linux\n");
  }
}


class VmDriverSudoersTest : public platform::testing::TempDirTest {};

TEST_F(VmDriverSudoersTest, LinesForTheNetworksFile) {
  std::filesystem::create_directories(dir_ + "/home/_config");
  std::filesystem::create_directories(dir_ + "/opt");
  std::string daemon = dir_ + "/opt/socket_vmnet";
  WriteFile(daemon, "#!/bin/sh\n", 0755);
  WriteFile(dir_ + "/home/_config/networks.yaml",
            "paths:\n  socketVMNet: \"" + daemon + "\"\n  varRun: /private/var/run/vuvu\n"
            "group: everyone\nnetworks:\n"
            "  user-v2:\n    mode: user-v2\n"
            "  shared:\n    mode: shared\n    gateway: 192.168.105.1\n    dhcpEnd: 192.168.105.254\n    netmask: 255.255.255.0\n"
            "  bridged:\n    mode: bridged\n    interface: en0\n",
            0644);
  auto r = VmDriver({"sudoers"}, {"VUVU_HOME=" + dir_ + "/home"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string pid = "/private/var/run/vuvu/";
  // The user-v2 network gets no lines. The bridged one comes before shared although the file has
  // them the other way round, so the sections are sorted by name. The first command runs with the
  // group wheel and the daemon commands with root. Each backslash at a line end continues a
  // sudoers entry.
  std::string want =
      "%everyone ALL=(root:wheel) NOPASSWD:NOSETENV: /bin/mkdir -m 775 -p /private/var/run/vuvu\n"
      "\n# Manage \"bridged\" network daemons\n"
      "\n%everyone ALL=(root:root) NOPASSWD:NOSETENV: \\\n"
      "    " + daemon + " --pidfile=" + pid + "bridged_socket_vmnet.pid --socket-group=everyone --vmnet-mode=bridged"
      " --vmnet-interface=en0 " + pid + "socket_vmnet.bridged, \\\n"
      "    /usr/bin/pkill -F " + pid + "bridged_socket_vmnet.pid\n"
      "\n# Manage \"shared\" network daemons\n"
      "\n%everyone ALL=(root:root) NOPASSWD:NOSETENV: \\\n"
      "    " + daemon + " --pidfile=" + pid + "shared_socket_vmnet.pid --socket-group=everyone --vmnet-mode=shared"
      " --vmnet-gateway=192.168.105.1 --vmnet-dhcp-end=192.168.105.254 --vmnet-mask=255.255.255.0 " + pid +
      "socket_vmnet.shared, \\\n"
      "    /usr/bin/pkill -F " + pid + "shared_socket_vmnet.pid\n";
  EXPECT_EQ(r.out, want);
}

// The WSL2 driver's inspection against the fake WSL program, which prints
// its listing in UTF-16LE as WSL does.
class VmDriverWslTest : public platform::testing::TempDirTest {
 protected:
  // The first variable names the program to run instead of the real wsl, and the second the
  // directory where it finds the files that the test has written.
  Result WslList(const std::string& instance) {
    return VmDriver({"wsl-list", instance},
                    {"TOLV_FAKE_WSL=" + std::string(VM_DRIVER_FIXTURES) + "/../fake_wsl/wsl.exe", "FAKE_WSL_DIR=" + dir_});
  }
};

TEST_F(VmDriverWslTest, ListingStatesAndTheRunningGuestsAddress) {
  WriteFile(Path("listing"),
            "  NAME            STATE           VERSION\r\n"
            "* vuvu-dev        Running         2\r\n"
            "  vuvu-old        Stopped         2\r\n",
            0644);
  WriteFile(Path("bash.out"), "172.28.1.5\n", 0644);
  struct Case {
    // The instance dev is looked up as the distribution vuvu-dev; the star before it marks the
    // default one and must not disturb the match. An instance that is not listed is Uninitialized,
    // and only the running guest has an address.
    std::string instance, status, address;
  } cases[] = {{"dev", "Running", "172.28.1.5"}, {"old", "Stopped", ""}, {"new", "Uninitialized", ""}};
  for (const Case& c : cases) {
    auto r = WslList(c.instance);
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["status"], c.status) << c.instance;
    EXPECT_EQ(j["sshLocalPort"], 22) << c.instance;
    // Read with a default, because the key may be left out when there is no address. The errors
    // list below is treated in the same way.
    EXPECT_EQ(j.value("sshAddress", ""), c.address) << c.instance;
    EXPECT_TRUE(j.value("errors", nlohmann::json::array()).empty()) << r.out;
  }
}

TEST(VmDriverWslPorts, SeededDrawSkipsRegisteredPorts) {
  // Only 7 is free between 5 and 9 once 5, 6, 8 and 9 are registered.
  for (const char* seed : {"1", "2", "99"}) {
    // Both ends belong to the range, so 5 and 9 have to be registered too to leave just 7. Three
    // seeds give the same answer because there is no other choice.
    auto r = VmDriver({"wsl-ports", seed, "--range", "5", "9", "5", "6", "8", "9"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "7\n") << seed;
  }
  // With 5 and 6 both taken the search has to end in an error instead of going on for ever.
  auto full = VmDriver({"wsl-ports", "3", "--range", "5", "6", "5", "6"});
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find("no free vsock port between 5 and 6"), std::string::npos) << full.err;
  // Over the whole range the same seed gives the same port.
  auto a = VmDriver({"wsl-ports", "42"});
  auto b = VmDriver({"wsl-ports", "42"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // The limit is 2^31 - 1, the largest signed 32-bit number. The output ends in a newline, which
  // std::stoull leaves unread.
  EXPECT_LE(std::stoull(a.out), 2147483647ull);
}

TEST_F(VmDriverWslTest, NoDistributionsIsBroken) {
  // WSL prints a message here where the table would be. It has to be recognised as such and not
  // read as rows, which would make the instance look merely Uninitialized.
  WriteFile(Path("listing"),
            "Windows Subsystem for Linux has no installed distributions.\r\n"
            "Error code: Wsl/WSL_E_DEFAULT_DISTRO_NOT_FOUND\r\n",
            0644);
  WriteFile(Path("listing.rc"), "0\n", 0644);
  auto r = WslList("dev");
  // The inspection itself succeeds. The problem is reported in the JSON, as status Broken with a
  // single error.
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["status"], "Broken");
  ASSERT_EQ(j["errors"].size(), 1u) << r.out;
  EXPECT_NE(j["errors"][0].get<std::string>().find("because no distro is installed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolv
