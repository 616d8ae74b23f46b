/*
 * Drives the WSL2 driver against a fake WSL program, an in-memory registry and a fake Hyper-V
 * socket dialer. Text files in the "wsl" folder set the fake program's answers and exit codes, and
 * its recorded calls, with arguments separated by tabs, are what most checks read. The driver
 * copies host_ when it is built, so a test changes host_ before calling Configured. Start launches
 * threads, so tests of a running VM poll for calls or wait on the queue and callback instead of
 * assuming an order in time.
 */
#include "internal/vm/drivers/wsl2/driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fake_wsl/calls.h"
#include "internal/vm/config/downloader/fileutils.h"
#include "tests/fixtures/windows_fakes/hvsock_fake.h"
#include "internal/vm/drivers/wsl2/test_util.h"
#include "tests/support/paths.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using platform::RegistryRoot;
using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::WriteFile;

using test_util::kListHeader;

// A call the fake download made.
struct Fetch {
  // The two architectures are kept apart: arch belongs to the image, expected_arch to the
  // configuration.
  std::string dest, location, arch, description, expected_arch;
  bool decompress = false;
};

// Gives each test its own folders for the fake WSL, the instance and the temporary scripts, along
// with a host built from fakes. The log is captured as well, since some outcomes show up only
// there.
class WslDriverTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(Path("wsl").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("inst").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("tmp").c_str(), 0700), 0);
    env_.emplace("FAKE_WSL_DIR", Path("wsl"));
    // The port search needs this key; a registry without it makes the search fail and leaves the
    // port at 0.
    registry_.AddKey(RegistryRoot::kLocalMachine, kGuestCommunicationServicesKey);
    host_.wsl.program = TOLV_FAKE_WSL_PATH;
    host_.queries.registry = &registry_;
    // A fixed random value makes the chosen port predictable: 4242, or 0x1092 in the service id.
    host_.queries.random = [](uint64_t) { return uint64_t{4242}; };
    host_.hvsock = &dialer_;
    host_.temp_dir = Path("tmp");
    host_.download = [this](const base::Context&, const std::string& dest, const config::doradize::File& f,
                            bool decompress, const std::string& description, const std::string& arch)
        -> base::Result<std::string> {
      fetches_.push_back({dest, f.location, f.arch, description, arch, decompress});
      // Mirrors a download that is skipped because the image is for another architecture than the
      // configured one.
      if (f.arch != arch) {
        return base::Fail(base::WithCause(config::downloader::ErrDownloadSkipped().message() + ": " +
                                              base::QuoteBackquoted(f.location) + ": unsupported arch: " +
                                              base::QuoteBackquoted(f.arch),
                                          config::downloader::ErrDownloadSkipped()));
      }
      // The word "missing" in a location selects the failing answer, so a test can make the first
      // image fail and the second succeed.
      if (f.location.find("missing") != std::string::npos) {
        return base::Fail("failed to download " + base::QuoteBackquoted(f.location) + ": 404 Not Found");
      }
      // Writes the destination file, so a later look at basedisk finds it present.
      WriteFile(dest, "rootfs of " + f.location, 0644);
      return std::string("/cache/" + f.location);
    };
    base::log::SetSink([this](const base::log::Entry& e) {
      // The driver's tasks log from their own threads, so the list needs a lock.
      std::lock_guard lock(log_mu_);
      logged_.push_back(e.message);
    });
  }
  void TearDown() override {
    // The sink captures the fixture and has to be gone before the fixture is destroyed.
    base::log::SetSink({});
    TempDirTest::TearDown();
  }
  // File names such as "listing" or "boot.rc" choose which answer of the fake is set. An answer
  // stays until it is overwritten or removed, which matters where one test starts several drivers.
  void Answer(const std::string& file, const std::string& text) { WriteFile(Path("wsl/" + file), text, 0644); }
  std::vector<std::string> Calls() { return testing::FakeWslCalls(Path("wsl")); }
  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mu_);
    return std::find(logged_.begin(), logged_.end(), text) != logged_.end();
  }
  // Builds an x86_64 instance with two images, the first of which cannot be fetched. The parameter
  // changes the architecture of that first image only.
  std::shared_ptr<driver::Instance> MakeInstance(const std::string& images_arch = "x86_64") {
    auto inst = std::make_shared<driver::Instance>();
    inst->name = "x";
    inst->dir = Path("inst");
    inst->ssh_local_port = 60022;
    inst->config = std::make_shared<config::doradize::ZeviZEZI>();
    inst->config->arch = "x86_64";
    config::doradize::Image a;
    a.location = "https://example.invalid/missing.tar.xz";
    a.arch = images_arch;
    config::doradize::Image b;
    b.location = "https://example.invalid/rootfs.tar.zst";
    b.arch = "x86_64";
    inst->config->images = {a, b};
    return inst;
  }
  std::shared_ptr<VuvuWslDriver> Configured(std::shared_ptr<driver::Instance> inst) {
    auto d = std::make_shared<VuvuWslDriver>(host_);
    // The configured handle is dropped on return, so the caller's pointer is the one that keeps
    // the driver alive.
    auto c = d->Configure(base::Context::Background(), std::move(inst));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return d;
  }
  // Waits until the fake has recorded a call that starts with prefix.
  bool WaitForCall(const std::string& prefix) {
    // Up to 500 rounds of 20 ms, about ten seconds, before giving up.
    for (int i = 0; i < 500; ++i) {
      for (const auto& c : Calls()) {
        if (c.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  platform::MemoryRegistry registry_;
  testing::FakeHvSocketDialer dialer_;
  Host host_;
  std::vector<Fetch> fetches_;
  // Optional because the variable can only be set once SetUp has made the folder it names.
  std::optional<ScopedEnv> env_;
  std::mutex log_mu_;
  std::vector<std::string> logged_;
};

TEST_F(WslDriverTest, InfoOfANewDriverAndItsPort) {
  auto d = std::make_shared<VuvuWslDriver>(host_);
  EXPECT_EQ(d->vsock_port(), 4242u);
  // With a vsock port chosen, the agent is reached over the socket and needs no forwarding; with
  // port 0, further down, the answer is true.
  EXPECT_FALSE(d->ForwardGuestAgent(base::Context::Background()));
  EXPECT_EQ(*json::Encode(d->GetInfo(base::Context::Background())),
            R"({"name":"wsl2","vsockPort":4242,"virtioPort":"","features":{"dynamicSSHAddress":true,)"
            R"("staticSSHPort":true,"skipSocketForwarding":true,"noCloudInit":true,"rosettaEnabled":false,)"
            R"("rosettaBinFmt":false}})");

  // This host has no registry: the port stays 0 and the failure is logged
  // at debug level; a registry that fails otherwise is an error.
  std::vector<base::log::Level> levels;
  base::log::SetSink([&](const base::log::Entry& e) {
    if (e.message == "failed to get free VSock port") levels.push_back(e.level);
  });
  // The failure on a host without a registry is logged at debug level, so that level has to be
  // switched on for the sink to see it.
  base::log::SetLevel(base::log::Level::kDebug);
  auto plain = New();
  EXPECT_EQ(plain->vsock_port(), 0u);
  EXPECT_TRUE(plain->ForwardGuestAgent(base::Context::Background()));
  platform::MemoryRegistry empty;  // without the services key
  Host broken = host_;
  broken.queries.registry = &empty;
  EXPECT_EQ(std::make_shared<VuvuWslDriver>(broken)->vsock_port(), 0u);
  base::log::SetLevel(base::log::Level::kInfo);
  // The order follows the two constructions: first the driver on the plain host, then the one
  // whose registry lacks the key.
  EXPECT_EQ(levels, (std::vector<base::log::Level>{base::log::Level::kDebug, base::log::Level::kError}));

  ASSERT_TRUE(d->Configure(base::Context::Background(), MakeInstance()).has_value());
  // The folder is known only after Configure; a new driver has none to report.
  EXPECT_EQ(d->GetInfo(base::Context::Background()).instance_dir, Path("inst"));
}

TEST_F(WslDriverTest, ConfigureFillsTypesOrRefusesAndKeepsNothing) {
  auto inst = MakeInstance();
  auto d = Configured(inst);
  // MakeInstance sets neither type, so both values come from Configure, which fills them in the
  // caller's own configuration.
  EXPECT_EQ(inst->config->vm_type, "wsl2");
  EXPECT_EQ(inst->config->mount_type, "wsl2");
  EXPECT_EQ(d->instance(), inst);
  EXPECT_FALSE(d->Validate(base::Context::Background()));

  auto sshfs = MakeInstance();
  sshfs->config->mount_type = "reverse-sshfs";
  auto refused = std::make_shared<VuvuWslDriver>(host_);
  auto r = refused->Configure(base::Context::Background(), sshfs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "field `mountType` must be `wsl2` for WSL2 driver, got `reverse-sshfs`");
  // The refused instance was not stored, so Validate below fails for want of a configuration.
  EXPECT_EQ(refused->instance(), nullptr);
  EXPECT_TRUE(refused->Validate(base::Context::Background()));

  auto arm = MakeInstance();
  arm->config->arch = "aarch64";
  r = refused->Configure(base::Context::Background(), arm);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported arch: `aarch64`");
}

TEST_F(WslDriverTest, OperationsWithFixedAnswers) {
  auto inst = MakeInstance();
  // Set only so that the display name shows up in the RunGUI message.
  inst->config->video.display = "vnc";
  auto d = Configured(inst);
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(d->Create(ctx));
  EXPECT_FALSE(d->CreateDisk(ctx));
  EXPECT_FALSE(d->AdditionalSetupForSSH(ctx));
  EXPECT_FALSE(d->ChangeDisplayPassword(ctx, "secret"));
  EXPECT_EQ(*d->DisplayConnection(ctx), "");
  EXPECT_EQ(*d->SSHAddress(ctx), "127.0.0.1");
  // All four snapshot operations have to carry the same error value, not just the same text, so
  // that callers can test for it with Is.
  for (const base::Error& e : {d->CreateSnapshot(ctx, "s"), d->ApplySnapshot(ctx, "s"), d->DeleteSnapshot(ctx, "s"),
                               d->ListSnapshots(ctx).error()}) {
    EXPECT_TRUE(base::Is(e, driver::ErrUnimplemented()));
    EXPECT_EQ(e.message(), "unimplemented");
  }
  EXPECT_EQ(d->RunGUI(ctx).message(), "RunGUI is not supported for the given driver 'wsl' and display 'vnc'");
  auto scripts = d->BootScripts(ctx);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_TRUE(scripts->contains("boot.Linux/02-no-cloud-init-setup.sh"));
  EXPECT_TRUE(Calls().empty()) << "none of these asks WSL";
}

TEST_F(WslDriverTest, StartImportsBootsProvisionsAndStopsWithTheContext) {
  // The callback's state outlives the driver, whose tasks may call it.
  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  // A placeholder that would make the check below fail if the callback were not given an empty
  // error.
  base::Error end_err = base::Error::New("not called");
  auto inst = MakeInstance();
  auto d = Configured(inst);
  // Lists another distribution only, so "vuvu-x" counts as uninitialized and Start has to import
  // it.
  Answer("listing", std::string(kListHeader) + "* Ubuntu  Running  2\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(d->Start(ctx, [&](base::Error e) {
    std::lock_guard lock(mu);
    ++ends;
    end_err = e;
    cv.notify_all();
  }));
  // The keep-alive and the boot script run in separate tasks, so each call is awaited on its own
  // and no order between them is assumed.
  ASSERT_TRUE(WaitForCall("-d\tvuvu-x\tbash\t-c\tnohup sleep 2147483647d >/dev/null 2>&1"));
  ASSERT_TRUE(WaitForCall("-d\tvuvu-x\tbash\t-c\t" + base::ShellQuote(Path("tmp")) + "/vuvu-wsl2-boot-"));

  // The root filesystem came from the first image that could be fetched.
  ASSERT_EQ(fetches_.size(), 2u);
  EXPECT_EQ(fetches_[1].dest, Path("inst/basedisk"));
  EXPECT_TRUE(fetches_[1].decompress);
  EXPECT_EQ(fetches_[1].description, "the image");
  EXPECT_EQ(fetches_[1].expected_arch, "x86_64");
  EXPECT_TRUE(Logged("Download succeeded"));
  EXPECT_TRUE(Logged("Importing distro from `" + Path("inst/basedisk") + "` to `" + Path("inst") + "`"));

  std::vector<std::string> calls = Calls();
  // The first four calls are made by Start itself, one after another, so their order is fixed:
  // list, import, boot, wslpath. Only what follows comes from the tasks.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "--list\t--verbose");
  EXPECT_EQ(calls[1], "--import\tvuvu-x\t" + Path("inst") + "\t" + Path("inst/basedisk"));
  EXPECT_EQ(calls[2], "--distribution\tvuvu-x");
  EXPECT_TRUE(calls[3].starts_with("-d\tvuvu-x\tbash\t-c\twslpath -u " + base::ShellQuote(Path("tmp")) +
                                   "/vuvu-wsl2-boot-"))
      << calls[3];

  // The guest ran the boot script, which hands over to cidata/boot.sh; the
  // host's copy is removed after the run.
  for (int i = 0; i < 500 && ::access(Path("wsl/boot.sh.seen").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string seen = ReadFile(Path("wsl/boot.sh.seen"));
  EXPECT_NE(seen.find("/usr/bin/wslpath " + base::ShellQuote(Path("inst/cidata")) + ")"), std::string::npos) << seen;
  EXPECT_NE(seen.find("exec \"$VUVU_CIDATA_MNT/boot.sh\""), std::string::npos) << seen;
  bool removed = false;
  for (int i = 0; i < 500 && !removed; ++i) {
    removed = platform::testing::ListDir(Path("tmp")).empty();
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(removed);

  // The distribution runs now; the end of the context kills the keep-alive
  // (a late report, dropped) and terminates the running distribution.
  Answer("listing", std::string(kListHeader) + "  vuvu-x  Running  2\n");
  {
    std::lock_guard lock(mu);
    // As long as both tasks run without an error, the callback must not have been called.
    EXPECT_EQ(ends, 0);
  }
  // The listing was changed before this, because the task asks for the status after the context
  // ends and terminates only a distribution shown as running.
  cancel();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ends > 0; }));
    EXPECT_FALSE(end_err) << end_err.message();
  }
  auto q = d->error_queue();
  ASSERT_TRUE(q);
  // The queue is closed before the callback gets its empty error, so this Recv returns at once
  // instead of waiting.
  EXPECT_FALSE(q->Recv().has_value()) << "closed, with nothing reported";
  EXPECT_TRUE(WaitForCall("--terminate\tvuvu-x"));
  EXPECT_TRUE(Logged("Context closed, stopping vm"));
  // Destroying the driver joins its tasks, so ends can be read below without the lock.
  d.reset();
  EXPECT_EQ(ends, 1);
}

TEST_F(WslDriverTest, FailingBootScriptReachesTheQueueAndTheCallback) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Error> ends;
  auto d = Configured(MakeInstance());
  // A distribution that is listed, even stopped, skips the download and the import.
  Answer("listing", std::string(kListHeader) + "  vuvu-x  Stopped  2\n");
  Answer("boot.out", "cloud-init: no such user\n");
  // Makes the boot script fail with exit status 7, while the output above has to turn up quoted in
  // the message.
  Answer("boot.rc", "7\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(d->Start(ctx, [&](base::Error e) {
    std::lock_guard lock(mu);
    ends.push_back(e);
    cv.notify_all();
  }));
  // Blocks until the boot task reports; the context is still open, so the error is not dropped.
  auto got = d->error_queue()->Recv();
  ASSERT_TRUE(got.has_value());
  const std::string text = got->message();
  EXPECT_TRUE(text.starts_with("error running wslCommand that executes boot.sh ([")) << text;
  EXPECT_NE(text.find("]): exit status 7, check /var/log/vuvu-init.log for more details (out=\"cloud-init: no such "
                      "user\\n\")"),
            std::string::npos)
      << text;
  {
    std::unique_lock lock(mu);
    // The error enters the queue before the callback is called, so having received it does not
    // mean the callback has run yet.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ends.empty(); }));
    EXPECT_EQ(ends[0].message(), text);
  }
  // Listed already: nothing was downloaded or imported.
  EXPECT_TRUE(fetches_.empty());
  for (const auto& c : Calls()) EXPECT_FALSE(c.starts_with("--import")) << c;
  cancel();
  d.reset();
  // The end of both tasks would call the callback with an empty error, but the earlier report has
  // already used it up.
  EXPECT_EQ(ends.size(), 1u) << "the callback runs once";
}

TEST_F(WslDriverTest, KeepAliveEndingWhileRunningIsReported) {
  auto d = Configured(MakeInstance());
  Answer("listing", std::string(kListHeader) + "  vuvu-x  Stopped  2\n");
  Answer("keepalive.rc", "1\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // No callback is given; errors then reach the queue alone.
  ASSERT_FALSE(d->Start(ctx, {}));
  auto got = d->error_queue()->Recv();
  ASSERT_TRUE(got.has_value());
  // The keep-alive command ended while the context was still open, which counts as a failure.
  // After cancel the same exit would be dropped.
  EXPECT_EQ(got->message(), "error running wsl keepAlive command: exit status 1");
  cancel();
}

// Takes Start through its failing steps in the order it runs them, apart from the listing, which
// comes last. The blocks share one fake, so each removes or overwrites the answers that would
// disturb the next.
TEST_F(WslDriverTest, StartFailures) {
  const auto ctx = base::Context::Background();
  {
    SCOPED_TRACE("every image fails");
    auto inst = MakeInstance();
    // Only the image that cannot be fetched is left, so its error is what Start returns.
    inst->config->images.pop_back();
    auto d = Configured(inst);
    Answer("listing", std::string(kListHeader));
    base::Error e = d->Start(ctx, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "failed to download `https://example.invalid/missing.tar.xz`: 404 Not Found");
    EXPECT_EQ(::access(Path("inst/basedisk").c_str(), F_OK), -1);
  }
  {
    SCOPED_TRACE("import refused");
    fetches_.clear();
    // The listing is still the empty one from the block above, so the driver downloads the second
    // image and gets as far as the import.
    auto d = Configured(MakeInstance());
    Answer("import.out", "The distribution installation has become corrupted.\r\n");
    Answer("import.rc", "5\n");
    base::Error e = d->Start(ctx, {});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("failed to run `wsl.exe --import vuvu-x " + Path("inst") + " " +
                                        Path("inst/basedisk") + "`: exit status 5 (out=\""))
        << e.message();
    ::unlink(Path("wsl/import.rc").c_str());
  }
  {
    SCOPED_TRACE("boot refused");
    auto d = Configured(MakeInstance());
    // Listing the distribution as stopped takes Start past the import, straight to the boot
    // command. The next block relies on this listing too.
    Answer("listing", std::string(kListHeader) + "  vuvu-x  Stopped  2\n");
    Answer("distribution.rc", "1\n");
    base::Error e = d->Start(ctx, {});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("failed to run `wsl.exe --distribution vuvu-x`: exit status 1"))
        << e.message();
    ::unlink(Path("wsl/distribution.rc").c_str());
  }
  {
    SCOPED_TRACE("wslpath fails: the temporary script is removed");
    auto d = Configured(MakeInstance());
    // The script is written before wslpath is asked, so this failure is the one that has to clean
    // it up; no task exists yet to do it.
    Answer("wslpath.rc", "1\n");
    base::Error e = d->Start(ctx, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "failed to run wslpath command: exit status 1");
    EXPECT_TRUE(platform::testing::ListDir(Path("tmp")).empty());
  }
  {
    SCOPED_TRACE("the listing fails");
    auto d = Configured(MakeInstance());
    ::unlink(Path("wsl/listing").c_str());
    // With no listing to answer from, the very first call fails and Start returns the status error
    // unchanged.
    base::Error e = d->Start(ctx, {});
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("try running `wsl --list --verbose` to debug"), std::string::npos) << e.message();
  }
}

TEST_F(WslDriverTest, EnsureFsKeepsAPresentBasediskAndSkipsOtherArches) {
  // Configure accepts this, because the type check skips images whose architecture differs from
  // the configured x86_64. The mismatch shows only when the download is tried.
  auto inst = MakeInstance("aarch64");
  inst->config->images.pop_back();
  auto d = Configured(inst);
  base::Error e = d->EnsureFs(base::Context::Background());
  ASSERT_TRUE(e) << "only an image of another arch";
  EXPECT_NE(e.message().find("unsupported arch: `aarch64`"), std::string::npos) << e.message();

  // The file's content is not checked, only that it exists, so this text has to survive unchanged.
  WriteFile(Path("inst/basedisk"), "already here", 0644);
  fetches_.clear();
  EXPECT_FALSE(d->EnsureFs(base::Context::Background()));
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(ReadFile(Path("inst/basedisk")), "already here");
  // The message is logged for a basedisk that was already there as well, not just after a
  // download.
  EXPECT_TRUE(Logged("Download succeeded"));

  auto none = MakeInstance();
  none->config->images.clear();
  auto n = Configured(none);
  ::unlink(Path("inst/basedisk").c_str());
  // The message from the step before would otherwise still be found.
  logged_.clear();
  EXPECT_FALSE(n->EnsureFs(base::Context::Background()));
  EXPECT_FALSE(Logged("Download succeeded")) << "no images: nothing is fetched or logged";
}

// Follows the whole lookup: the registry gives the distribution's id, the process list gives the
// VM id on the command line with that id, and the dialer connects to the service of the chosen
// port.
TEST_F(WslDriverTest, GuestAgentConnectionOverTheVMsHyperVSocket) {
  std::string lxss = kLxssKey;
  registry_.AddKey(RegistryRoot::kCurrentUser, lxss);
  registry_.Set(RegistryRoot::kCurrentUser, lxss + "\\{0fd5e5b9-1111-2222-3333-444455556666}", "DistributionName",
                "vuvu-x");
  // Upper case on purpose: the dialer below offers the lower-case form, so the connection works
  // only if the id was normalized.
  const std::string vm_id = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  std::vector<std::string> asked;
  host_.queries.run = [&](const base::Context&, const std::string& program, const std::vector<std::string>& args)
      -> base::Result<std::string> {
    asked.push_back(program + " " + args.back());
    return std::string(R"([{"CommandLine":"wslhost.exe --distro-id {0fd5e5b9-1111-2222-3333-444455556666} )"
                       R"(--vm-id {)" + vm_id + R"(} --handle 1234"}])");
  };
  // Has to come after the query is replaced, since the driver takes its copy of the host here.
  auto d = Configured(MakeInstance());

  // The guest agent stand-in listens behind the VM's vsock service.
  const std::string sock = Path("ga.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The service id starts with the driver's port: 4242 is 0x1092, written with eight digits.
  dialer_.Offer("abcdef01-2345-6789-abcd-ef0123456789", "00001092-facb-11e6-bd58-64006a7986d3", sock);

  auto conn = d->GuestAgentConn(base::Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(conn->kind, "vsock");
  // The connection hands over a bare descriptor, so the test takes ownership to have it closed.
  platform::UniqueFd client(conn->fd);
  platform::UniqueFd server(::accept(listener, nullptr, nullptr));
  ::close(listener);
  ASSERT_TRUE(server);
  // A byte exchange proves that the returned descriptor really leads to the listener and is not
  // merely open.
  ASSERT_EQ(::write(client.get(), "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(server.get(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "powershell.exe Get-CimInstance Win32_Process -Filter \"name = 'wslhost.exe'\" | Select "
                      "CommandLine | ConvertTo-Json");

  // A VM id that is no GUID, and a service nobody listens on.
  host_.queries.run = [](const base::Context&, const std::string&, const std::vector<std::string>&)
      -> base::Result<std::string> {
    return std::string(R"([{"CommandLine":"wslhost.exe {0fd5e5b9-1111-2222-3333-444455556666} )"
                       R"(--vm-id {zzzzzzzz-2345-6789-abcd-ef0123456789}"}])");
  };
  auto bad = Configured(MakeInstance());
  auto r = bad->GuestAgentConn(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  // "z" is no hexadecimal digit, so parsing fails before anything is dialed.
  EXPECT_EQ(r.error().message(), "invalid GUID \"zzzzzzzz-2345-6789-abcd-ef0123456789\"");

  host_.queries.random = [](uint64_t) { return uint64_t{7}; };
  host_.queries.run = [&](const base::Context&, const std::string&, const std::vector<std::string>&)
      -> base::Result<std::string> {
    return std::string(R"([{"CommandLine":"{0fd5e5b9-1111-2222-3333-444455556666} --vm-id {)" + vm_id + R"(}"}])");
  };
  // The new driver picks port 7, for which nothing was offered, so the dial is refused; the id it
  // tried is checked below.
  auto other_port = Configured(MakeInstance());
  r = other_port->GuestAgentConn(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connect: connection refused");
  EXPECT_EQ(dialer_.dials().back().second, "00000007-facb-11e6-bd58-64006a7986d3");

  // On this host there is no Hyper-V socket to dial.
  host_.hvsock = &platform::HostHvSocketDialer();
  // Registry and process list are still faked, so the lookup succeeds and the missing socket
  // support is what fails.
  auto here = Configured(MakeInstance());
  r = here->GuestAgentConn(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), platform::ErrNoHvSocket()));
}

TEST_F(WslDriverTest, StopAndDeleteGoThroughWsl) {
  auto d = Configured(MakeInstance());
  const auto ctx = base::Context::Background();
  // No listing has been set up yet: Stop does not ask for the status but sends the terminate call
  // directly.
  EXPECT_FALSE(d->Stop(ctx));
  EXPECT_TRUE(Logged("Shutting down WSL2 VM"));
  Answer("listing", std::string(kListHeader));
  EXPECT_FALSE(d->Delete(ctx)) << "an uninitialized distribution is only logged";
  EXPECT_TRUE(Logged("WSL VM is not running or does not exist, skipping deletion"));
  // Exactly two calls: Stop's terminate and Delete's look at the listing. Nothing was removed,
  // because the distribution is not listed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--terminate\tvuvu-x", "--list\t--verbose"}));
  EXPECT_EQ(VSockServiceID(0x1092), "00001092-facb-11e6-bd58-64006a7986d3");
}

}  // namespace
}  // namespace tolv::vm::drivers::wsl2
