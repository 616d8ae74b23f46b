#include "internal/vm/drivers/wsl2/hostquery.h"

#include <gtest/gtest.h>

namespace tolv::vm::drivers::wsl2 {
namespace {

using platform::RegistryRoot;

std::string Guid(uint32_t port) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", port);
  return std::string(buf) + "-facb-11e6-bd58-64006a7986d3";
}

TEST(HostQueryTest, VSockPortDrawSkipsUsedPorts) {
  platform::MemoryRegistry reg;
  reg.AddKey(RegistryRoot::kLocalMachine, kGuestCommunicationServicesKey);
  for (uint32_t p : {7u, 3u, 4u}) reg.AddKey(RegistryRoot::kLocalMachine, std::string(kGuestCommunicationServicesKey) + "\\" + Guid(p));
  reg.AddKey(RegistryRoot::kLocalMachine,
             std::string(kGuestCommunicationServicesKey) + "\\0000d5f3-0000-1000-8000-00805f9b34fb");
  std::vector<uint32_t> got;
  for (uint64_t draw = 0; draw <= 6; ++draw) {
    HostQueries q;
    q.registry = &reg;
    uint64_t asked = 0;
    q.random = [&](uint64_t n) {
      asked = n;
      return draw;
    };
    auto port = GetRandomFreeVSockPort(q, 0, 9);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(asked, 6u);
    got.push_back(*port);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 5, 6, 8, 9}));

  platform::MemoryRegistry zero;
  zero.AddKey(RegistryRoot::kLocalMachine, kGuestCommunicationServicesKey);
  zero.AddKey(RegistryRoot::kLocalMachine, std::string(kGuestCommunicationServicesKey) + "\\" + Guid(0));
  zero.AddKey(RegistryRoot::kLocalMachine,
              std::string(kGuestCommunicationServicesKey) + "\\0000000A-FACB-11E6-BD58-64006A7986D3");
  HostQueries q;
  q.registry = &zero;
  q.random = [](uint64_t) { return uint64_t{0}; };
  EXPECT_EQ(*GetRandomFreeVSockPort(q, 0, 20), 1u);
  q.random = [](uint64_t) { return uint64_t{9}; };
  EXPECT_EQ(*GetRandomFreeVSockPort(q, 0, 20), 11u) << "port 0x0A is in use";

  HostQueries host;  // this host has no registry
  EXPECT_TRUE(base::Is(GetRandomFreeVSockPort(host, 0, 10).error(), platform::ErrNoRegistry()));
}

TEST(HostQueryTest, DistroAndVMIds) {
  platform::MemoryRegistry reg;
  std::string lxss = kLxssKey;
  reg.AddKey(RegistryRoot::kCurrentUser, lxss);
  reg.Set(RegistryRoot::kCurrentUser, lxss + "\\{aaaa}", "DistributionName", "Ubuntu");
  reg.Set(RegistryRoot::kCurrentUser, lxss + "\\{bbbb}", "DistributionName", "vuvu-default");
  std::vector<std::vector<std::string>> calls;
  HostQueries q;
  q.registry = &reg;
  q.run = [&](const base::Context&, const std::string& program, const std::vector<std::string>& args) {
    calls.push_back(args);
    calls.back().insert(calls.back().begin(), program);
    return base::Result<std::string>(
        R"([{"CommandLine":"wslhost.exe {aaaa} --vm-id {11111111-2222-3333-4444-555555555555}"},)"
        R"({"CommandLine":"wslhost.exe {bbbb}"},)"
        R"({"CommandLine":"wslhost.exe {bbbb} --vm-id {66666666-7777-8888-9999-000000000000} x","Other":1}])");
  };
  EXPECT_EQ(*GetDistroID(q, "vuvu-default"), "{bbbb}");
  EXPECT_EQ(GetDistroID(q, "missing").error().message(), "failed to find matching DistroID for `missing`");
  EXPECT_TRUE(calls.empty()) << "no process is listed for an unknown distribution";
  auto vm = GetInstanceVMID(base::Context::Background(), q, "vuvu-default");
  ASSERT_TRUE(vm) << vm.error().message();
  EXPECT_EQ(*vm, "66666666-7777-8888-9999-000000000000");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"powershell.exe", "-nologo", "-noprofile",
                                                "Get-CimInstance Win32_Process -Filter \"name = 'wslhost.exe'\" | "
                                                "Select CommandLine | ConvertTo-Json"}));
}

TEST(HostQueryTest, TheFilterTakesOnlyPlainNames) {
  int runs = 0;
  HostQueries q;
  q.run = [&](const base::Context&, const std::string&, const std::vector<std::string>&) {
    ++runs;
    return base::Result<std::string>("[]");
  };
  for (std::string bad : {"a'b", "a b", "", "x\"; rm", "a|b"}) {
    auto r = GetProcessCommandLine(base::Context::Background(), q, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("is not a plain file name"), std::string::npos);
  }
  EXPECT_EQ(runs, 0);
  auto ok = GetProcessCommandLine(base::Context::Background(), q, "wsl-host_2.exe");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  q.run = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return base::Result<std::string>("not json");
  };
  EXPECT_EQ(GetProcessCommandLine(base::Context::Background(), q, "x.exe").error().message().rfind(
                "failed to unmarshal `not json` as []wsl2.CommandLineJSON: ", 0),
            0u);
}

}  // namespace
}  // namespace tolv::vm::drivers::wsl2
