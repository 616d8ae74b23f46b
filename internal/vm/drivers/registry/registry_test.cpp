/*
 * Exercises the registry with an in-process fake driver and with shell scripts that act as driver
 * programs. The fixture points discovery at the test folder, Script puts programs there, and Get,
 * ResolveVMType and InspectStatus then find and run them. The registry's tables are process-wide
 * and outlast a test, so each test uses driver names of its own; a reused name could resolve to an
 * entry left by an earlier one.
 */
#include "internal/vm/drivers/registry/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/util/dirnames.h"

namespace tolv::vm::drivers::registry {
namespace {

using config::doradize::Instance;
using config::doradize::ZeviZEZI;

// Replaces the environment lookup for the length of a test, so that driver discovery does not
// depend on the VUVU_DRIVERS_PATH of the machine.
class RegistryTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config::dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      // The missing folder comes first on purpose: discovery has to warn about it and still reach
      // dir_.
      if (name == "VUVU_DRIVERS_PATH") return "/no/such/dir:" + dir_;
      return std::nullopt;
    });
  }
  void TearDown() override {
    // The lookup captures this, so it is taken out before the fixture goes away.
    config::dirnames::SetEnvLookup({});
    TempDirTest::TearDown();
  }
  // A driver program that answers the instance it was given with another
  // status, and notes its arguments.
  void Script(const std::string& name, const std::string& body) {
    // The mode carries the execute bits, without which the script could not be started as a
    // program.
    platform::testing::WriteFile(dir_ + "/" + name, "#!/bin/sh\n" + body, 0755);
  }
  // The script saves its arguments beside itself, reads one line, strips the quotes, decodes the
  // Base64, swaps the status value with sed and sends the result back the same way. base64 -w0
  // matters: wrapped output would put raw line breaks inside the JSON string. The status goes into
  // a sed expression, so it must not contain characters such as "/" or "&".
  std::string Answering(const std::string& status) {
    return "echo \"$@\" > \"$0.args\"\n"
           "read line\n"
           "json=$(printf '%s' \"$line\" | tr -d '\"' | base64 -d)\n"
           "out=$(printf '%s' \"$json\" | sed 's/\"status\":\"[^\"]*\"/\"status\":\"" +
           status + "\"/')\n"
           "printf '\"%s\"\\n' \"$(printf '%s' \"$out\" | base64 -w0)\"\n";
  }
  // Gives the instance a name and a config of its own, so a test can tell whether both survive the
  // trip through a driver program.
  static Instance WithType(const std::string& type) {
    Instance i;
    i.name = "g1";
    i.config = std::make_shared<ZeviZEZI>();
    i.config->vm_type = type;
    return i;
  }
};

TEST_F(RegistryTest, ResolveVMType) {
  ZeviZEZI y;
  // A base::Error is true when it holds an error, so EXPECT_FALSE here means the call succeeded.
  EXPECT_FALSE(ResolveVMType(y));
  EXPECT_EQ(*y.vm_type, "qemu");
  y.vm_type = "vz";
  EXPECT_FALSE(ResolveVMType(y));
  y.vm_type = "nope";
  EXPECT_EQ(ResolveVMType(y).message(), "vmType `nope` is not a registered driver");
  y.vm_type = "";
  EXPECT_EQ(ResolveVMType(y).message(), "vmType `` is not a registered driver");
  // The same "vz" that ResolveVMType accepted above fails here, because inspection needs a
  // registered driver and the list of known types does not supply one.
  Instance vz = WithType("vz");
  EXPECT_EQ(InspectStatus(base::Context::Background(), &vz).error().message(), "unknown or unsupported VM type: vz");
  EXPECT_EQ(InspectStatus(base::Context::Background(), nullptr).error().message(),
            "instance or its configuration is not properly initialized");
}

// An internal driver that answers its Info and a fixed status.
class NamedDriver final : public driver::Driver {
 public:
  // The port serves as a mark that shows which factory call produced the driver.
  NamedDriver(std::string name, std::string status, int64_t port)
      : name_(std::move(name)), status_(std::move(status)), port_(port) {}
  base::Error AdditionalSetupForSSH(const base::Context&) override { return {}; }
  base::Error ApplySnapshot(const base::Context&, const std::string&) override { return driver::ErrUnimplemented(); }
  base::Result<std::map<std::string, std::string>> BootScripts(const base::Context&) override {
    return std::map<std::string, std::string>{};
  }
  base::Error ChangeDisplayPassword(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::shared_ptr<driver::ConfiguredDriver>> Configure(const base::Context&,
                                                                    std::shared_ptr<Instance>) override {
    return base::Fail(driver::ErrUnimplemented());
  }
  base::Error Create(const base::Context&) override { return {}; }
  base::Error CreateDisk(const base::Context&) override { return {}; }
  base::Error CreateSnapshot(const base::Context&, const std::string&) override { return driver::ErrUnimplemented(); }
  base::Error Delete(const base::Context&) override { return {}; }
  base::Error DeleteSnapshot(const base::Context&, const std::string&) override { return driver::ErrUnimplemented(); }
  base::Result<std::string> DisplayConnection(const base::Context&) override { return std::string(); }
  bool ForwardGuestAgent(const base::Context&) override { return false; }
  base::Result<driver::GuestAgentConnection> GuestAgentConn(const base::Context&) override {
    return driver::GuestAgentConnection{};
  }
  // Register reads the name from here to file the factory.
  driver::Info GetInfo(const base::Context&) override {
    driver::Info i;
    i.name = name_;
    i.vsock_port = port_;
    return i;
  }
  std::string InspectStatus(const base::Context&, Instance& inst) override {
    // A change to the caller's instance, by which the test sees that the internal path hands over
    // the object itself.
    inst.ssh_local_port = 22;
    return status_;
  }
  base::Result<std::string> ListSnapshots(const base::Context&) override { return std::string(); }
  base::Error RunGUI(const base::Context&) override { return {}; }
  base::Result<std::string> SSHAddress(const base::Context&) override { return std::string("127.0.0.1"); }
  base::Error Start(const base::Context&, std::function<void(base::Error)>) override { return {}; }
  base::Error Stop(const base::Context&) override { return {}; }
  base::Error Validate(const base::Context&) override { return {}; }

 private:
  std::string name_, status_;
  int64_t port_;
};

// Counts factory calls through made: one for the registration, then one for each lookup, including
// those inside InspectStatus and ResolveVMType.
TEST_F(RegistryTest, InternalDriversByFactory) {
  int made = 0;
  Register(base::Context::Background(), [&made] {
    ++made;
    return std::make_shared<NamedDriver>("test-internal", "Running", made);
  });
  EXPECT_EQ(made, 1) << "registering makes one driver to learn its name";
  auto a = Get("test-internal");
  auto b = Get("test-internal");
  ASSERT_TRUE(a.found && a.internal && b.internal);
  EXPECT_FALSE(a.external.has_value());
  EXPECT_NE(a.internal, b.internal) << "a new driver per lookup";
  // One call from Register and two from Get.
  EXPECT_EQ(made, 3);
  Instance i = WithType("test-internal");
  EXPECT_EQ(*InspectStatus(base::Context::Background(), &i), "Running");
  EXPECT_EQ(i.ssh_local_port, 22);
  ZeviZEZI y;
  y.vm_type = "test-internal";
  EXPECT_FALSE(ResolveVMType(y));

  // Only the first registration of a name counts.
  Register(base::Context::Background(), [] { return std::make_shared<NamedDriver>("test-internal", "Stopped", 99); });
  Instance j = WithType("test-internal");
  EXPECT_EQ(*InspectStatus(base::Context::Background(), &j), "Running");
  // made has reached 7 by this lookup, and that is the port. A port of 99 would mean the second
  // factory had replaced the first.
  EXPECT_NE(Get("test-internal").internal->GetInfo(base::Context::Background()).vsock_port, 99);

  // A known VM type that nothing registered cannot be inspected.
  Instance none = WithType("hcs");
  EXPECT_EQ(InspectStatus(base::Context::Background(), &none).error().message(), "unknown or unsupported VM type: hcs");
}

// Four files, of which only foo becomes an external driver: one lacks ".exe", one has a prefix in
// the wrong case, and one bears the name of an internal driver.
TEST_F(RegistryTest, ExternalDriverExchange) {
  Script("vuvu-driver-foo.exe", Answering("Running"));
  Script("vuvu-driver-nosuffix", Answering("Running"));
  Script("Vuvu-Driver-upper.exe", Answering("Running"));
  Script("vuvu-driver-internal2.exe", Answering("Running"));
  // Registered before the first lookup that scans the folder, so the scan already finds the name
  // taken.
  Register(base::Context::Background(), [] { return std::make_shared<NamedDriver>("internal2", "", 0); });
  ZeviZEZI y;
  y.vm_type = "foo";
  EXPECT_FALSE(ResolveVMType(y));
  y.vm_type = "nosuffix";
  EXPECT_TRUE(ResolveVMType(y));
  y.vm_type = "upper";
  EXPECT_TRUE(ResolveVMType(y));
  EXPECT_TRUE(Get("internal2").internal != nullptr) << "an internal driver wins over a program of its name";
  Instance i = WithType("foo");
  i.status = "";
  auto status = InspectStatus(base::Context::Background(), &i);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, "Running");
  EXPECT_EQ(i.status, "Running");
  // The whole instance was replaced by the program's answer, so name and config must have come
  // back through the JSON.
  EXPECT_EQ(i.name, "g1");
  ASSERT_TRUE(i.config);
  EXPECT_EQ(*i.config->vm_type, "foo");
  // The script's notes end in ".args", so later scans do not take them for a driver.
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/vuvu-driver-foo.exe.args"), "--inspect-status\n");
}

TEST_F(RegistryTest, ExternalDriverSeesTheHomeFixedForTheCall) {
  // The home is written before the answer, so it is on disk by the time InspectStatus returns.
  Script("vuvu-driver-home.exe", "printf '%s' \"$VUVU_HOME\" > \"$0.home\"\n" + Answering("Stopped"));
  Instance i = WithType("home");
  {
    // The scope has to cover the call, as RunInspectStatus reads the scoped home while it builds
    // the command.
    config::dirnames::HomeScope home(dir_ + "/h");
    ASSERT_TRUE(InspectStatus(base::Context::Background(), &i).has_value());
  }
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/vuvu-driver-home.exe.home"), dir_ + "/h");
}

// Three ways to fail: a non-zero exit without an answer, a clean exit with output that is no JSON
// string, and a good answer followed by a non-zero exit.
TEST_F(RegistryTest, ExternalDriverFailures) {
  // cat drains stdin first, so the program does not exit while its input is still being written.
  Script("vuvu-driver-boom.exe", "cat >/dev/null\necho boom >&2\nexit 3\n");
  Script("vuvu-driver-junk.exe", "cat >/dev/null\necho not-base64\n");
  Script("vuvu-driver-late.exe", Answering("Running") + "exit 4\n");
  Instance i = WithType("boom");
  auto s = InspectStatus(base::Context::Background(), &i);
  ASSERT_FALSE(s.has_value());
  // The line break that echo adds to "boom" is trimmed from the message.
  EXPECT_EQ(s.error().message(), "inspect status command failed: exit status 3; stderr: boom");
  Instance j = WithType("junk");
  EXPECT_FALSE(InspectStatus(base::Context::Background(), &j).has_value());
  Instance k = WithType("late");
  auto late = InspectStatus(base::Context::Background(), &k);
  ASSERT_FALSE(late.has_value());
  // Only the start is compared, since stderr text may follow it.
  EXPECT_TRUE(late.error().message().starts_with("inspect status command failed: exit status 4"));
  EXPECT_EQ(k.status, "");  // the caller's instance is left as it was
}

}  // namespace
}  // namespace tolv::vm::drivers::registry
