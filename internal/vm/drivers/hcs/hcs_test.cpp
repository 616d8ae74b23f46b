/*
 * Runs the Hyper-V driver against fake compute and network services in a temporary directory. The
 * first tests compare the generated documents and the MAC address with literal values. The others
 * build a driver from the fixture's host_, configure it with an instance named "x", and check what
 * it returned, logged, wrote to disk and asked of the fakes. A driver gets its own copy of the
 * Host, so changes to host_ must come before the driver is made, while changes to a fake reach
 * existing drivers too. A base::Error is true when it carries a failure, so EXPECT_FALSE on a call
 * expects success.
 */
#include "internal/vm/drivers/hcs/hcs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/foundation/json/nlohmann.h"
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "tests/fixtures/windows_fakes/compute_fake.h"

namespace tolv::vm::drivers::hcs {
namespace {

using nlohmann::json;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

class HcsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(Path("inst").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("pipes").c_str(), 0700), 0);
    // The pipe directory is a setting of the platform layer and not of one driver, so TearDown has
    // to undo it.
    platform::SetPipeDirectory(Path("pipes"));
    host_.compute = &compute_;
    host_.network = &network_;
    // Keeps the address polling short: with the defaults, 50 attempts 2 seconds apart, a start
    // that gets no address would take about 100 seconds.
    host_.address_interval = std::chrono::milliseconds(1);
    base::log::SetSink([this](const base::log::Entry& e) {
      // The driver runs threads of its own, so an entry may arrive while the test's thread reads
      // the list.
      std::lock_guard lock(log_mu_);
      logged_.push_back(e.message);
    });
  }
  void TearDown() override {
    // The sink captured this fixture, so it must be gone before the fixture is destroyed; a later
    // log entry would otherwise write to a dead vector.
    base::log::SetSink({});
    platform::SetPipeDirectory("");
    TempDirTest::TearDown();
  }
  // Matches whole messages, not parts of them: a changed word or an added suffix in the driver's
  // log text makes this false.
  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mu_);
    return std::find(logged_.begin(), logged_.end(), text) != logged_.end();
  }
  // Returns a copy made under the lock, so the caller can loop over it while logging goes on.
  std::vector<std::string> LoggedLines() {
    std::lock_guard lock(log_mu_);
    return logged_;
  }
  // The smallest configuration that Configure accepts. Tests derive their expectations from these
  // values: the name "x" gives "vuvu-x", "vuvu-x-net", "vuvu-x-ep" and the pipe "vuvu-x-com1", and
  // "1.5GiB" becomes 1536 MiB in the machine's document.
  std::shared_ptr<driver::Instance> MakeInstance() {
    auto inst = std::make_shared<driver::Instance>();
    inst->name = "x";
    inst->dir = Path("inst");
    inst->ssh_local_port = 22;
    inst->config = std::make_shared<config::doradize::ZeviZEZI>();
    inst->config->arch = "x86_64";
    inst->config->cpus = 2;
    inst->config->memory = "1.5GiB";
    return inst;
  }
  std::shared_ptr<VuvuHcsDriver> Configured(std::shared_ptr<driver::Instance> inst = nullptr) {
    auto d = std::make_shared<VuvuHcsDriver>(host_);
    auto c = d->Configure(base::Context::Background(), inst ? inst : MakeInstance());
    // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
    // returns one. The error text is evaluated only when the check fails, so it is not read from a
    // successful result.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return d;
  }
  // The disk and seed files a start hands to the machine.
  void Files() {
    WriteFile(Path("inst/disk.vhdx"), "vhdxfile", 0644);
    WriteFile(Path("inst/cidata.iso"), "iso", 0644);
  }

  // host_ and each driver's copy of it point at these fakes without owning them. Drivers are
  // locals of the test bodies and so end before the fixture's members do.
  testing::FakeComputeService compute_;
  testing::FakeNetworkService network_;
  Host host_;
  std::mutex log_mu_;
  std::vector<std::string> logged_;
};

TEST(HcsDocuments, ComputeSystemDocumentHasTheServicesKeys) {
  // The paths contain backslashes on purpose: they come back unchanged from json::parse only if
  // the document escapes them. An unescaped "C:\vm" would be an invalid escape and the parse would
  // throw.
  std::string doc = BuildVMConfig("C:\\vm\\disk.vhdx", "C:\\vm\\cidata.iso", "ep-1", "52-55-55-01-02-03", 2,
                                  "\\\\.\\pipe\\vuvu-x-com1", 1536);
  EXPECT_EQ(doc.find('\n'), std::string::npos) << "no indentation";
  // Compared as parsed values, so the order of keys does not matter. Two names must agree inside
  // the document: BootThis refers to the Scsi entry by its key "Primary disk", and the adapter's
  // key is the endpoint id it also carries as EndpointId.
  json want = {
      {"SchemaVersion", {{"Major", 2}, {"Minor", 1}}},
      {"Owner", "Vuvu"},
      {"ShouldTerminateOnLastHandleClosed", true},
      {"VirtualMachine",
       {{"Chipset",
         {{"Uefi",
           {{"Console", "ComPort1"},
            {"BootThis", {{"DevicePath", "Primary disk"}, {"DiskNumber", 0}, {"DeviceType", "ScsiDrive"}}}}}}},
        {"ComputeTopology", {{"Memory", {{"Backing", "Virtual"}, {"SizeInMB", 1536}}}, {"Processor", {{"Count", 2}}}}},
        {"Devices",
         {{"Scsi",
           {{"Primary disk", {{"Attachments", {{"0", {{"Type", "VirtualDisk"}, {"Path", "C:\\vm\\disk.vhdx"}}}}}}},
            {"cidata", {{"Attachments", {{"0", {{"Type", "Iso"}, {"Path", "C:\\vm\\cidata.iso"}}}}}}}}},
          {"ComPorts", {{"0", {{"NamedPipe", "\\\\.\\pipe\\vuvu-x-com1"}}}}},
          {"NetworkAdapters", {{"ep-1", {{"EndpointId", "ep-1"}, {"MacAddress", "52-55-55-01-02-03"}}}}}}}}}};
  EXPECT_EQ(json::parse(doc), want) << doc;

  // The extra braces in Ipams, Subnets and Routes are significant. The JSON library turns a braced
  // list into an object only when every element is a pair that starts with a string, so one more
  // level gives an array holding one object.
  json net = {{"Name", "vuvu-x-net"},
              {"Type", "ICS"},
              {"Flags", 43},
              {"Ipams",
               {{{"Type", "Static"},
                 {"Subnets",
                  {{{"IpAddressPrefix", "192.168.10.0/24"},
                    {"Routes", {{{"NextHop", "192.168.10.1"}, {"DestinationPrefix", "0.0.0.0/0"}}}}}}}}}},
              {"SchemaVersion", {{"Major", 2}, {"Minor", 0}}}};
  EXPECT_EQ(json::parse(NetworkSettings("vuvu-x-net")), net);
  json ep = {{"Name", "vuvu-x-ep"},
             {"HostComputeNetwork", "net-1"},
             {"MacAddress", "52-55-55-AA-BB-CC"},
             {"SchemaVersion", {{"Major", 2}, {"Minor", 0}}}};
  EXPECT_EQ(json::parse(EndpointSettings("vuvu-x-ep", "net-1", "52-55-55-AA-BB-CC")), ep);
}

TEST(HcsDocuments, HnsMACAddressIsTheDerivedAddressInTheServicesForm) {
  // Both functions get the same directory, which lets the loop below compare them character by
  // character.
  std::string mac = HnsMACAddress("/home/u/.vuvu/x");
  std::string derived = config::zevizezi::MACAddress("/home/u/.vuvu/x");
  ASSERT_EQ(mac.size(), 17u);
  EXPECT_TRUE(mac.starts_with("52-55-55-")) << mac;
  for (size_t i = 0; i < mac.size(); ++i) {
    // Six pairs of digits and five separators make 17 characters, so separators stand at 2, 5, 8,
    // 11 and 14, the indexes that leave remainder 2.
    if (i % 3 == 2) {
      EXPECT_EQ(mac[i], '-');
      EXPECT_EQ(derived[i], ':');
    } else {
      // toupper and islower are defined only for values of unsigned char (and EOF), hence the
      // casts. Digits pass through toupper unchanged.
      EXPECT_EQ(mac[i], std::toupper(static_cast<unsigned char>(derived[i])));
      EXPECT_FALSE(std::islower(static_cast<unsigned char>(mac[i])));
    }
  }
}

TEST_F(HcsTest, ValidateConfigRules) {
  EXPECT_EQ(ValidateConfig(nullptr).message(), "configuration is nil");
  struct Case {
    std::string name;
    std::function<void(config::doradize::ZeviZEZI&)> change;
    std::string want;
  };
  // Each case changes one field of a configuration that is otherwise accepted, so the message can
  // only come from that field.
  const std::vector<Case> cases = {
      {"arch", [](auto& y) { y.arch = "aarch64"; }, "unsupported arch: `aarch64`"},
      {"windows", [](auto& y) { y.os = "Windows"; }, "currently Windows guest OS is only supported on QEMU"},
      {"tpm", [](auto& y) { y.tpm = true; }, "field `tpm` is not supported on HCS driver"},
      {"host resolver", [](auto& y) { y.host_resolver.enabled = true; },
       "the HCS driver does not support HostResolver.Enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for every case, so one case's change does not carry over to the next. vm_type is
    // set by hand because ValidateConfig is called directly here and filling it in is Configure's
    // work.
    config::doradize::ZeviZEZI y = *MakeInstance()->config;
    y.vm_type = "hcs";
    c.change(y);
    EXPECT_EQ(ValidateConfig(&y).message(), c.want);
  }

  // Configure on a plain configuration fills the types and the resolver.
  auto inst = MakeInstance();
  // Configure edits the configuration in place: the filled fields are read below through the
  // test's own pointer to the instance.
  auto d = Configured(inst);
  EXPECT_EQ(inst->config->vm_type, "hcs");
  EXPECT_EQ(inst->config->mount_type, "reverse-sshfs");
  EXPECT_EQ(inst->config->host_resolver.enabled, false);
  EXPECT_FALSE(d->Validate(base::Context::Background()));

  // Fields the driver does not take are warnings.
  logged_.clear();
  auto warned = MakeInstance();
  warned->config->guest_identity.emplace();
  warned->config->guest_identity->mac_address = "52:55:55:00:00:01";
  config::doradize::Mount m;
  m.location = "/home/u";
  m.writable = true;
  // The same mount twice shows that each entry gets its own warning with its index, and that the
  // warning lists the names of the fields that were set.
  warned->config->mounts = {m, m};
  warned->config->audio.device = "pa";
  ASSERT_TRUE(std::make_shared<VuvuHcsDriver>(host_)->Configure(base::Context::Background(), warned).has_value());
  EXPECT_TRUE(Logged("Ignoring: vmType hcs: [GuestIdentity]")) << ::testing::PrintToString(LoggedLines());
  EXPECT_TRUE(Logged("Ignoring: vmType hcs: mounts[0]: [Location Writable]"))
      << ::testing::PrintToString(LoggedLines());
  EXPECT_TRUE(Logged("Ignoring: vmType hcs: mounts[1]: [Location Writable]"));
  EXPECT_TRUE(Logged("Ignoring: vmType hcs: `audio.device`: pa"));

  auto arm = MakeInstance();
  arm->config->arch = "aarch64";
  auto refused = std::make_shared<VuvuHcsDriver>(host_);
  EXPECT_FALSE(refused->Configure(base::Context::Background(), arm).has_value());
  // A refused configuration is not kept, so the driver stays as unconfigured as before the call.
  EXPECT_EQ(refused->instance(), nullptr);
}

TEST_F(HcsTest, InfoAndFixedAnswers) {
  auto inst = MakeInstance();
  // Set because the RunGUI error checked below quotes the display value.
  inst->config->video.display = "none";
  auto d = Configured(inst);
  const auto ctx = base::Context::Background();
  // Compares the encoded text exactly, so the order of the fields counts too. The name is
  // qualified from the global namespace because plain json means the nlohmann type in this file.
  EXPECT_EQ(*::tolv::json::Encode(d->GetInfo(ctx)),
            R"({"name":"hcs","vsockPort":0,"virtioPort":"","instanceDir":")" + Path("inst") +
                R"(","features":{"dynamicSSHAddress":true,"staticSSHPort":true,"skipSocketForwarding":true,)"
                R"("noCloudInit":false,"rosettaEnabled":false,"rosettaBinFmt":false,"supportedImageFormats":["vhdx"]}})");
  EXPECT_TRUE(d->ForwardGuestAgent(ctx));
  auto ga = d->GuestAgentConn(ctx);
  ASSERT_TRUE(ga.has_value());
  EXPECT_EQ(ga->fd, -1);
  EXPECT_EQ(ga->kind, "");
  EXPECT_TRUE(base::Is(d->CreateSnapshot(ctx, "s"), driver::ErrUnimplemented()));
  EXPECT_TRUE(base::Is(d->ListSnapshots(ctx).error(), driver::ErrUnimplemented()));
  EXPECT_EQ(d->RunGUI(ctx).message(), "RunGUI is not supported for the given driver 'hcs' and display 'none'");
  EXPECT_EQ(d->SSHAddress(ctx).error().message(), "the SSH address is not known yet");
  // Stop and Delete succeed on a driver that never started. The two last checks show that they
  // deleted nothing and made no compute call.
  EXPECT_FALSE(d->Stop(ctx)) << "nothing was started";
  EXPECT_FALSE(d->Delete(ctx)) << "no network objects exist";
  EXPECT_TRUE(network_.deleted().empty());
  EXPECT_TRUE(compute_.calls().empty());
}

TEST_F(HcsTest, CreateDiskConvertsMovesOrLinks) {
  std::vector<std::vector<std::string>> ran;
  // Stands in for the process layer and has to be set before Configured copies host_. Only
  // qemu-img gets an output file, at its last argument; the last argument of the fsutil call is
  // "0" and not a path.
  host_.run = [&](const base::Context&, const std::vector<std::string>& argv, std::string*, std::string*) {
    ran.push_back(argv);
    if (argv[0] == "qemu-img") WriteFile(argv.back(), "vhdxfile converted", 0644);
    return base::Error();
  };
  const auto ctx = base::Context::Background();
  {
    SCOPED_TRACE("raw image converted, then linked");
    // The blocks of this test share one directory and depend on their order: each one starts from
    // the files the previous one left. These bytes carry no format signature, so the image is
    // taken as raw.
    WriteFile(Path("inst/image"), "raw bytes", 0644);
    auto d = Configured();
    ASSERT_FALSE(d->CreateDisk(ctx));
    ASSERT_EQ(ran.size(), 1u) << "no sparse flag to clear here";
    // The converter writes to disk.converting and the result is renamed afterwards. A file called
    // disk therefore exists only once a conversion has finished, which is what lets a later
    // CreateDisk trust its presence.
    EXPECT_EQ(ran[0], (std::vector<std::string>{"qemu-img", "convert", "-O", "vhdx", Path("inst/image"),
                                                Path("inst/disk.converting")}));
    EXPECT_EQ(ReadFile(Path("inst/disk")), "vhdxfile converted");
    struct stat a {}, b {};
    ASSERT_EQ(::stat(Path("inst/disk").c_str(), &a), 0);
    ASSERT_EQ(::stat(Path("inst/disk.vhdx").c_str(), &b), 0);
    // Equal inode numbers prove one file under two names; a copy would have equal contents but
    // another inode.
    EXPECT_EQ(a.st_ino, b.st_ino) << "disk.vhdx is a hard link to disk";
    EXPECT_EQ(::access(Path("inst/disk.converting").c_str(), F_OK), -1);
  }
  {
    SCOPED_TRACE("disk present: only the missing link is made");
    ::unlink(Path("inst/disk.vhdx").c_str());
    ran.clear();
    // With disk in place the image is not looked at again, so repeating CreateDisk after an
    // interrupted run costs no second conversion.
    ASSERT_FALSE(Configured()->CreateDisk(ctx));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(ReadFile(Path("inst/disk.vhdx")), "vhdxfile converted");
  }
  {
    SCOPED_TRACE("a VHDX image is moved");
    ::unlink(Path("inst/disk.vhdx").c_str());
    ::unlink(Path("inst/disk").c_str());
    // The leading "vhdxfile" is the VHDX signature by which the image is recognised. The mode 0600
    // is there to show that the moved file ends up with 0644.
    WriteFile(Path("inst/image"), "vhdxfile already", 0600);
    ASSERT_FALSE(Configured()->CreateDisk(ctx));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(::access(Path("inst/image").c_str(), F_OK), -1);
    EXPECT_EQ(ReadFile(Path("inst/disk")), "vhdxfile already");
    struct stat st {};
    ASSERT_EQ(::stat(Path("inst/disk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  {
    SCOPED_TRACE("a VMDK image is refused");
    ::unlink(Path("inst/disk.vhdx").c_str());
    ::unlink(Path("inst/disk").c_str());
    // "KDMV" is the signature of a VMDK image. The contents decide, since the file name is the
    // same in each block.
    WriteFile(Path("inst/image"), "KDMV....", 0644);
    EXPECT_EQ(Configured()->CreateDisk(ctx).message(), "disk type vmdk is not supported");
  }
  {
    SCOPED_TRACE("the sparse flag step, where files carry one");
    WriteFile(Path("inst/image"), "raw", 0644);
    // Only drivers made from here on see the flag, as each one copies host_.
    host_.clear_sparse_flag = true;
    ran.clear();
    ASSERT_FALSE(Configured()->CreateDisk(ctx));
    ASSERT_EQ(ran.size(), 2u);
    // The flag is cleared on disk.converting, before the rename, so disk never appears with the
    // flag still set.
    EXPECT_EQ(ran[1], (std::vector<std::string>{"fsutil", "sparse", "setflag", Path("inst/disk.converting"), "0"}));
  }
}

// The partial output must go and the image must stay: a leftover disk would be taken as finished
// by the next CreateDisk, and without the image there would be nothing to convert again.
TEST_F(HcsTest, FailedConversionLeavesNoDisk) {
  WriteFile(Path("inst/image"), "raw bytes", 0644);
  host_.run = [&](const base::Context&, const std::vector<std::string>& argv, std::string* out, std::string* err) {
    WriteFile(argv.back(), "vhdxfile half", 0644);  // a partial output, as a crashed converter leaves
    *out = "";
    *err = "qemu-img: write failed: No space left on device";
    return base::Error::New("exit status 1");
  };
  auto d = Configured();
  base::Error e = d->CreateDisk(base::Context::Background());
  ASSERT_TRUE(e);
  // The whole message is fixed here: the step, the command line in brackets, both captured
  // streams, and last the error of the run function.
  EXPECT_EQ(e.message(), "failed to convert to vhdx: failed to run [qemu-img convert -O vhdx " + Path("inst/image") +
                             " " + Path("inst/disk.converting") +
                             "]: stdout=``, stderr=`qemu-img: write failed: No space left on device`: exit status 1");
  EXPECT_EQ(::access(Path("inst/disk").c_str(), F_OK), -1);
  EXPECT_EQ(::access(Path("inst/disk.converting").c_str(), F_OK), -1);
  EXPECT_EQ(::access(Path("inst/disk.vhdx").c_str(), F_OK), -1);
  EXPECT_EQ(ReadFile(Path("inst/image")), "raw bytes");
}

TEST_F(HcsTest, CreateDiskWithTheRealConverter) {
  // host_.run is left empty in this test, so the driver starts the real program through the
  // process layer.
  if (::access("/usr/bin/qemu-img", X_OK) != 0) GTEST_SKIP() << "qemu-img is not installed";
  // A 1 MiB image of zeros with some text at offset 4096. The start of the file stays zero, so no
  // signature there marks it as another format.
  std::string data(1 << 20, '\0');
  data.replace(4096, 5, "hello");
  WriteFile(Path("inst/image"), data, 0644);
  ASSERT_FALSE(Configured()->CreateDisk(base::Context::Background()));
  std::string disk = ReadFile(Path("inst/disk"));
  ASSERT_GE(disk.size(), 8u);
  EXPECT_EQ(disk.substr(0, 8), "vhdxfile");
}

TEST_F(HcsTest, StartMakesTheMachineAndLearnsItsAddress) {
  Files();
  compute_.SetSerialOutput("UEFI boot\r\nTOLV-GUEST-UP\r\n");
  // The endpoint has no address until its third lookup, so Start has to poll and cannot rely on
  // the first answer.
  network_.AssignAddressAtLookup(3);
  auto d = Configured();
  std::mutex mu;
  std::condition_variable cv;
  // Optional, to tell "not called yet" from "called with an empty error", which is what an orderly
  // exit delivers.
  std::optional<base::Error> ended;
  // The exit may be reported from the driver's watcher thread, so the result is handed over under
  // the mutex.
  ASSERT_FALSE(d->Start(base::Context::Background(), [&](base::Error e) {
    std::lock_guard lock(mu);
    ended = e;
    cv.notify_all();
  }));
  EXPECT_EQ(*d->SSHAddress(base::Context::Background()), "192.168.10.4");

  // The network objects were made from the settings above.
  ASSERT_EQ(network_.network_settings().size(), 1u);
  EXPECT_EQ(network_.network_settings()[0], NetworkSettings("vuvu-x-net"));
  ASSERT_EQ(network_.endpoint_settings().size(), 1u);
  auto ep = network_.EndpointByName("vuvu-x-ep");
  ASSERT_TRUE(ep.has_value());
  // The endpoint must name its network by the id the service gave it, which is known only after
  // the network has been made or found.
  EXPECT_EQ(json::parse(network_.endpoint_settings()[0])["HostComputeNetwork"], ep->network_id);
  EXPECT_EQ(ep->mac_address, HnsMACAddress(Path("inst")));
  EXPECT_TRUE(Logged("HCS: the guest is expected to get 192.168.10.4 (MAC " + ep->mac_address + ")"));

  // The machine: its id, its document, its grants.
  auto systems = compute_.systems();
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0].id, "vuvu-x");
  EXPECT_EQ(systems[0].state, "Running");
  // Built from the driver's inputs and the endpoint the fake really holds, so the machine's
  // adapter and the network service agree on id and MAC address.
  EXPECT_EQ(systems[0].document, BuildVMConfig(Path("inst/disk.vhdx"), Path("inst/cidata.iso"), ep->id,
                                               ep->mac_address, 2, "\\\\.\\pipe\\vuvu-x-com1", 1536));
  // Access is granted to the machine's id, for the disk first and the ISO second.
  EXPECT_EQ(compute_.grants(), (std::vector<std::pair<std::string, std::string>>{
                                   {"vuvu-x", Path("inst/disk.vhdx")}, {"vuvu-x", Path("inst/cidata.iso")}}));
  EXPECT_EQ(compute_.open_operations(), 0u) << "every operation is closed";

  // What the machine wrote to its COM port is in serial.log.
  std::string serial;
  // The serial pump writes from another thread, so the file is polled for up to 200 times 10 ms,
  // about 2 seconds, in place of one early read.
  for (int i = 0; i < 200 && serial.find("TOLV-GUEST-UP") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    serial = ReadFile(Path("inst/serial.log"));
  }
  EXPECT_EQ(serial, "UEFI boot\r\nTOLV-GUEST-UP\r\n");

  // A reconnecting guest appends to the same log.
  {
    // The connection closes at the end of this block. That the dial succeeds after the machine's
    // own connection shows that the pipe goes on accepting clients.
    auto again = platform::DialPipe("\\\\.\\pipe\\vuvu-x-com1");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Six bytes are the five letters and the newline, without the string's terminating zero.
    ASSERT_EQ(::write(again->get(), "again\n", 6), 6);
  }
  for (int i = 0; i < 200 && serial.find("again") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    serial = ReadFile(Path("inst/serial.log"));
  }
  EXPECT_EQ(serial, "UEFI boot\r\nTOLV-GUEST-UP\r\nagain\n");

  // Inspection sees it running at the endpoint's address.
  driver::Instance seen;
  // Only the name is set, so the address and the port checked below must have been filled in by
  // the inspection itself.
  seen.name = "x";
  EXPECT_EQ(d->InspectStatus(base::Context::Background(), seen), "Running");
  EXPECT_EQ(seen.ssh_address, "192.168.10.4");
  EXPECT_EQ(seen.ssh_local_port, 22);

  // Stop terminates it (its exit reaches the callback and the queue) and
  // removes the network objects.
  ASSERT_FALSE(d->Stop(base::Context::Background()));
  {
    std::unique_lock lock(mu);
    // The predicate covers an exit that was reported before the wait began; without it that
    // notification would be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended.has_value(); }));
    EXPECT_FALSE(*ended) << ended->message();
  }
  // The same exit goes to the queue as well as to the callback, so a caller may use either.
  auto exit = d->exit_queue()->Recv();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(*exit);
  // The order matters: the endpoint belongs to the network and is removed before it.
  EXPECT_EQ(network_.deleted(), (std::vector<std::string>{"endpoint vuvu-x-ep", "network vuvu-x-net"}));
  EXPECT_FALSE(network_.HasNetwork("vuvu-x-net"));
  EXPECT_FALSE(platform::DialPipe("\\\\.\\pipe\\vuvu-x-com1").has_value()) << "the serial pipe is closed";
  driver::Instance after;
  after.name = "x";
  EXPECT_EQ(d->InspectStatus(base::Context::Background(), after), "") << "gone: the pid files decide";
  // The callback refers to mu, cv and ended, which were declared after d and would be destroyed
  // before it. Ending the driver here joins its threads while those locals still exist.
  d.reset();
}

TEST_F(HcsTest, StartWithoutAnAddressLeavesWhatItMade) {
  Files();
  // Zero means that the fake never assigns an address, so the start uses up all its attempts.
  network_.AssignAddressAtLookup(0);
  host_.address_attempts = 4;
  auto d = Configured();
  base::Error e = d->Start(base::Context::Background(), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "HNS did not assign an IP address to the endpoint `vuvu-x-ep`");
  // One lookup for each of the four attempts. Learning that there was no endpoint yet adds nothing
  // to the count, while finding an existing one counts as a lookup.
  EXPECT_EQ(network_.endpoint_lookups(), 4);
  EXPECT_TRUE(network_.HasNetwork("vuvu-x-net"));
  EXPECT_TRUE(network_.HasEndpoint("vuvu-x-ep"));
  EXPECT_EQ(compute_.systems().at(0).state, "Running");
  EXPECT_TRUE(platform::DialPipe("\\\\.\\pipe\\vuvu-x-com1").has_value()) << "the serial pipe still listens";

  // A service that cannot be asked fails before any machine is made.
  auto again = Configured();
  network_.FailLookups(base::Error::New("HNS is restarting"));
  EXPECT_EQ(again->Start(base::Context::Background(), {}).message(),
            "failed to look up the HCN network `vuvu-x-net`: HNS is restarting");
  EXPECT_EQ(compute_.systems().size(), 1u);
  // Lookups must work again before Stop, which has to find the network objects in order to remove
  // them.
  network_.FailLookups({});

  // Stop removes the leftovers; the machine (made to end with its last
  // handle) ends when the driver goes.
  ASSERT_FALSE(d->Stop(base::Context::Background()));
  EXPECT_FALSE(network_.HasEndpoint("vuvu-x-ep"));
  // Closes the last handle, and the document's ShouldTerminateOnLastHandleClosed then ends the
  // machine without a terminate call.
  d.reset();
  EXPECT_TRUE(compute_.systems().at(0).ended);
  EXPECT_EQ(compute_.open_handles(), 0u);
}

TEST_F(HcsTest, EndpointLookupFailuresArePolledThrough) {
  Files();
  host_.address_attempts = 3;
  network_.AddNetwork("net-9", "vuvu-x-net");
  // The endpoint names "net-9", the id of the network added just before. With any other network id
  // Start would refuse it instead of using it.
  network_.AddEndpoint({"ep-9", "vuvu-x-ep", "net-9", "52-55-55-00-00-09", {}});
  network_.AssignAddressAtLookup(0);
  // The lookup that finds the existing endpoint succeeds; every poll fails.
  network_.FailEndpointLookupsAfter(1, base::Error::New("HNS is restarting"));
  // The driver is a temporary and ends with this statement, so its threads are joined before the
  // counts and the log are read.
  base::Error e = Configured()->Start(base::Context::Background(), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "HNS did not assign an IP address to the endpoint `vuvu-x-ep`");
  EXPECT_EQ(network_.endpoint_lookups(), 4) << "one to find it, three polls";
  int warned = 0;
  for (const auto& line : LoggedLines()) {
    // A failed poll is logged and counts as "no address yet", so it uses up an attempt and does
    // not end the start. That is why the final error speaks of the missing address and not of the
    // restarting service.
    if (line == "failed to look up the HCN endpoint `vuvu-x-ep`: HNS is restarting") ++warned;
  }
  EXPECT_EQ(warned, 3);
  EXPECT_TRUE(network_.endpoint_settings().empty()) << "the existing endpoint was used";
}

TEST_F(HcsTest, StartRefusals) {
  Files();
  const auto ctx = base::Context::Background();
  network_.AddNetwork("net-1", "vuvu-x-net");
  // The endpoint has the right name but sits on "net-other", while the instance's network is
  // "net-1".
  network_.AddEndpoint({"ep-1", "vuvu-x-ep", "net-other", "52-55-55-00-00-01", {}});
  EXPECT_EQ(Configured()->Start(ctx, {}).message(), "endpoint `vuvu-x-ep` already exists on a different network");

  testing::FakeNetworkService broken;
  broken.FailLookups(base::Error::New("access denied"));
  host_.network = &broken;
  EXPECT_EQ(Configured()->Start(ctx, {}).message(), "failed to look up the HCN network `vuvu-x-net`: access denied");
  host_.network = &network_;

  testing::FakeNetworkService fresh;
  // The fixture's fake still holds the conflicting endpoint and would fail every start with the
  // first refusal, so the remaining cases use a new one.
  host_.network = &fresh;
  ::unlink(Path("inst/cidata.iso").c_str());
  base::Error grant = Configured()->Start(ctx, {});
  // Only the beginning is compared, as the rest is the text of the grant call. Grants come before
  // the machine is made, so a missing file leaves no compute system behind.
  EXPECT_TRUE(grant.message().starts_with("failed to grant VM access to `" + Path("inst/cidata.iso") + "`: "))
      << grant.message();
  EXPECT_TRUE(compute_.systems().empty());

  WriteFile(Path("inst/cidata.iso"), "iso", 0644);
  auto inst = MakeInstance();
  // Configure accepts this value; the size is parsed only by Start, which fails before it makes a
  // machine.
  inst->config->memory = "lots";
  EXPECT_TRUE(Configured(inst)->Start(ctx, {}));
  EXPECT_TRUE(compute_.systems().empty());

  compute_.FailCall("HcsCreateComputeSystem", base::Error::New("Windows error 5"));
  EXPECT_EQ(Configured()->Start(ctx, {}).message(),
            "create compute system error: HcsCreateComputeSystem: Windows error 5");
  // An empty error lifts the injected failure, so the next message can only come from
  // HcsCreateOperation. Both failures share one prefix and the call's name tells them apart.
  compute_.FailCall("HcsCreateComputeSystem", {});
  compute_.FailCall("HcsCreateOperation", base::Error::New("Windows error 8"));
  EXPECT_EQ(Configured()->Start(ctx, {}).message(), "create compute system error: HcsCreateOperation: Windows error 8");
}

TEST_F(HcsTest, InspectStatusFromTheComputeSystemAndEndpoint) {
  const auto ctx = base::Context::Background();
  // Not configured on purpose: inspection works from the instance it is given and needs none of
  // the driver's own.
  auto d = std::make_shared<VuvuHcsDriver>(host_);
  driver::Instance inst;
  inst.name = "x";
  // A leftover status, to show that inspection replaces it even when no compute system exists.
  inst.status = "was";
  EXPECT_EQ(d->InspectStatus(ctx, inst), "");
  EXPECT_EQ(inst.status, "");
  EXPECT_EQ(inst.ssh_local_port, 22);

  compute_.AddSystem("vuvu-x", "Paused");
  // A system that exists but is paused is reported as "Stopped".
  EXPECT_EQ(d->InspectStatus(ctx, inst), "Stopped");
  EXPECT_EQ(compute_.queries(), std::vector<std::string>{"{}"});

  testing::FakeComputeService running;
  running.AddSystem("vuvu-x", "Running");
  host_.compute = &running;
  // A new driver is needed because d keeps its copy of the old compute pointer. The network fake
  // is shared, so endpoints added below are seen by r as well.
  auto r = std::make_shared<VuvuHcsDriver>(host_);
  EXPECT_EQ(r->InspectStatus(ctx, inst), "Broken") << "no endpoint";
  network_.AddEndpoint({"ep-1", "vuvu-x-ep", "net-1", "52-55-55-00-00-01", {}});
  // Keeps the fake from assigning an address during the lookups, so a running machine without one
  // stays "Broken".
  network_.AssignAddressAtLookup(0);
  EXPECT_EQ(r->InspectStatus(ctx, inst), "Broken") << "no address yet";
  EXPECT_TRUE(Logged("the HCN endpoint for instance `x` does not have an IP address yet"));
  network_.AddEndpoint({"ep-1", "vuvu-x-ep", "net-1", "52-55-55-00-00-01", {{"192.168.10.7", 24}}});
  EXPECT_EQ(r->InspectStatus(ctx, inst), "Running");
  EXPECT_EQ(inst.ssh_address, "192.168.10.7");
  // The driver remembers the address an inspection found, so SSHAddress answers although this
  // driver never ran Start.
  EXPECT_EQ(*r->SSHAddress(ctx), "192.168.10.7");
  // Each inspection opens the system for itself and must close what it opened, whatever status it
  // returned.
  EXPECT_EQ(running.open_handles(), 0u);
  EXPECT_EQ(running.open_operations(), 0u);

  running.FailCall("HcsGetComputeSystemProperties", base::Error::New("Windows error 1"));
  // InspectStatus returns only a status, so the failure itself is left in the instance's errors. A
  // new instance for each failure keeps the count at one.
  driver::Instance broken;
  broken.name = "x";
  EXPECT_EQ(r->InspectStatus(ctx, broken), "Broken");
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_EQ(broken.errors[0].message(),
            "failed to inspect HCS sompute system: failed to get compute system properties: Windows error 1");

  // Moves the failure one step later: the query is now accepted and waiting for its result fails.
  // The message then also carries the result document the service returned.
  running.FailCall("HcsGetComputeSystemProperties", {});
  running.FailCall("HcsWaitForOperationResult", base::Error::New("Windows error 2"));
  driver::Instance waited;
  waited.name = "x";
  EXPECT_EQ(r->InspectStatus(ctx, waited), "Broken");
  ASSERT_EQ(waited.errors.size(), 1u);
  EXPECT_TRUE(waited.errors[0].message().ends_with(
      "failed to get compute system properties: hcsGetComputeSystemProperties: Windows error 2 (result=" +
      std::string(R"({"Id":"vuvu-x","State":"Running","SystemType":"VirtualMachine"})") + ")"))
      << waited.errors[0].message();

  // This host: no compute service, so no compute system.
  Host here;
  // A default Host uses the real platform layer. An absent service counts as "no such system" and
  // not as an error, so instances can still be listed on this host.
  auto h = std::make_shared<VuvuHcsDriver>(here);
  driver::Instance none;
  none.name = "x";
  EXPECT_EQ(h->InspectStatus(ctx, none), "");
  EXPECT_TRUE(none.errors.empty());
}

// A compute service whose open takes its time.
class SlowOpen final : public platform::ComputeService {
 public:
  // Borrows the wrapped service, which must outlive this object. Calls are passed on, so handles
  // and operations are still counted by the inner fake.
  explicit SlowOpen(platform::ComputeService& inner) : inner_(inner) {}
  platform::HcsOperation CreateOperation() override { return inner_.CreateOperation(); }
  base::Error LastError() override { return inner_.LastError(); }
  void CloseOperation(platform::HcsOperation op) override { inner_.CloseOperation(op); }
  base::Error WaitForOperationResult(platform::HcsOperation op, std::string* r) override {
    return inner_.WaitForOperationResult(op, r);
  }
  base::Error CreateComputeSystem(const std::string& id, const std::string& d, platform::HcsOperation op,
                                  platform::HcsSystem* s) override {
    return inner_.CreateComputeSystem(id, d, op, s);
  }
  base::Error StartComputeSystem(platform::HcsSystem s, platform::HcsOperation op) override {
    return inner_.StartComputeSystem(s, op);
  }
  base::Error TerminateComputeSystem(platform::HcsSystem s, platform::HcsOperation op) override {
    return inner_.TerminateComputeSystem(s, op);
  }
  // The only slow call. 300 ms is chosen to lie well beyond the limit and the cancellation used by
  // the test below.
  base::Error OpenComputeSystem(const std::string& id, uint32_t access, platform::HcsSystem* s) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return inner_.OpenComputeSystem(id, access, s);
  }
  void CloseComputeSystem(platform::HcsSystem s) override { inner_.CloseComputeSystem(s); }
  base::Error GetComputeSystemProperties(platform::HcsSystem s, platform::HcsOperation op,
                                         const std::string& q) override {
    return inner_.GetComputeSystemProperties(s, op, q);
  }
  base::Error WaitForComputeSystemExit(platform::HcsSystem s, std::string* r) override {
    return inner_.WaitForComputeSystemExit(s, r);
  }
  base::Error GrantVmAccess(const std::string& v, const std::string& p) override { return inner_.GrantVmAccess(v, p); }

 private:
  platform::ComputeService& inner_;
};

TEST_F(HcsTest, SlowOrCancelledCallsAreWaitedFor) {
  compute_.AddSystem("vuvu-x", "Running");
  SlowOpen slow(compute_);
  host_.compute = &slow;
  // The times give a fixed order: the limit passes at 50 ms, the cancellation comes at 100 ms and
  // the open returns at 300 ms, so both warnings are logged during a single call.
  host_.call_limit = std::chrono::milliseconds(50);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto state = GetComputeSystemState(ctx, host_, "vuvu-x");
  // Joined before the first ASSERT, which may return from the test; destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  // Neither the limit nor the cancellation turns into an error. The call is waited for and its
  // answer returned, since the service may still be using the caller's memory until it comes back.
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, "Running") << "the answer of the call that was waited for";
  EXPECT_TRUE(Logged("HCS syscall exceeded timeout; still waiting to avoid use-after-free in computecore.dll"));
  EXPECT_TRUE(Logged("HCS syscall context canceled; still waiting to avoid use-after-free in computecore.dll"));
  EXPECT_EQ(compute_.open_handles(), 0u);

  // The length 7 keeps the zero byte and the "x" after it; without it the string would end after
  // "vuvu-". Such an id must be reported as not found and must not open a system by its shortened
  // name.
  auto zero = GetComputeSystemState(base::Context::Background(), host_, std::string("vuvu-\0x", 7));
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(base::Is(zero.error(), ErrComputeSystemNotFound())) << "a name the service cannot take opens nothing";
}

}  // namespace
}  // namespace tolv::vm::drivers::hcs
