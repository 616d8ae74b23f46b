// The guest link end to end: the guest-link driver against the stand-in
// guest over real SSH (one-shot scripts, the shared session with its guest
// program, the pinned host key), the SSH program and environment the
// product rule gives, the work user, the profile rewriting, the container
// backend through the fake engine, and the child environment of the Vuvu
// backend.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/containerenv/containerenv.h"
#include "internal/guestlink/link.h"
#include "internal/guestprofile/profile.h"
#include "internal/platform/private_files.h"
#include "internal/platform/test_temp_dir.h"
#include "internal/proc/proc.h"
#include "internal/ssh/openssh.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GuestLinkE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    root_ = temp_.path();
    config_ = root_ + "/cfg";
    instance_ = config_ + "/state/vuvu/env-1";
    std::filesystem::create_directories(instance_);
    std::vector<std::string> up_args = {"up", instance_};
    up_args.insert(up_args.end(), extra_up_.begin(), extra_up_.end());
    Outcome up = Exec(TOLV_STANDIN_GUEST_PATH, up_args);
    ASSERT_EQ(up.code, 0) << up.err;
  }
  void TearDown() override {
    (void)Exec(TOLV_STANDIN_GUEST_PATH, {"down", instance_});
    (void)temp_.Remove();
  }

  Outcome Exec(const std::string& program, std::vector<std::string> args, std::string input = "",
               std::vector<std::string> env = {}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    proc::Command cmd;
    cmd.name = program;
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.in = proc::Input::Data(std::move(input));
    Outcome o;
    auto out = proc::Run(ctx, cmd);
    cancel();
    if (out) {
      o.code = 0;
      o.out = out->out;
      o.err = out->err;
    } else if (const auto* exit = base::As<proc::ExitError>(out.error())) {
      o.code = exit->status().code;
      o.err = exit->stderr_tail();
    }
    return o;
  }
  Outcome Tool(std::vector<std::string> args, std::string input = "",
               std::vector<std::string> env = {}, std::string program = GUEST_LINK_PATH) {
    std::vector<std::string> full = {"--config", config_, "--instance-dir", instance_};
    full.insert(full.end(), args.begin(), args.end());
    return Exec(program, std::move(full), std::move(input), std::move(env));
  }

  // A copy of the fake container engine with this scenario beside it, and
  // a Podman container.json naming it; gives the configuration.
  json UseFakeEngine(const json& scenario) {
    const std::string engine = root_ + "/engine/engine";
    std::filesystem::create_directories(root_ + "/engine");
    std::filesystem::copy_file(TOLV_FAKE_CONTAINER_ENGINE, engine);
    ::chmod(engine.c_str(), 0755);
    std::ofstream(root_ + "/engine/scenario.json") << scenario.dump();
    json config = {{"engine", "podman"},
                   {"executable", engine},
                   {"image", "sha256:" + std::string(64, 'a')},
                   {"cpus", 2},
                   {"memory_bytes", 1073741824}};
    EXPECT_FALSE(platform::WritePrivateFile(config_ + "/container.json", config.dump()));
    return config;
  }

  platform::testing::TempDir temp_;
  std::string root_, config_, instance_;
  std::vector<std::string> extra_up_;
};

TEST_F(GuestLinkE2ETest, OneShotAndSharedScripts) {
  Outcome run = Tool({"run", "printf '%s' \"it's\n中文\"; hostname >&2"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "it's\n中文");
  EXPECT_EQ(run.err, "");
  Outcome quick = Tool({"quick", "echo quick"});
  ASSERT_EQ(quick.code, 0) << quick.err;
  EXPECT_EQ(quick.out, "quick\n");
  Outcome failed = Tool({"run", "exit 3"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "exit status 3\n");
  Outcome big = Tool({"run", "head -c 65537 /dev/zero"});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err, "guest control response exceeded its limit\n");
  Outcome exact = Tool({"run", "head -c 65536 /dev/zero"});
  EXPECT_EQ(exact.code, 0);
  EXPECT_EQ(exact.out.size(), 65536u);
}

TEST_F(GuestLinkE2ETest, BatchOverOneSession) {
  const std::string input =
      "{\"id\":1,\"script\":\"sleep 1; echo one\"}\n"
      "{\"id\":2,\"script\":\"echo two\"}\n"
      "{\"id\":3,\"script\":\"cat; echo e >&2\",\"input\":\"abc\",\"limit\":10}\n"
      "{\"wait\":true}\n"
      "{\"id\":4,\"script\":\"\"}\n"
      "{\"id\":5,\"script\":\"sleep 20\",\"timeout_ms\":300}\n"
      "{\"id\":6,\"script\":\"head -c 100000 /dev/zero\"}\n"
      "{\"id\":7,\"script\":\"cat\",\"input\":\"0123456789abc\",\"limit\":10}\n";
  Outcome batch = Tool({"batch"}, input);
  ASSERT_EQ(batch.code, 0) << batch.err;
  std::vector<json> replies;
  std::stringstream lines(batch.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
  ASSERT_EQ(replies.size(), 7u) << batch.out;
  EXPECT_TRUE(batch.out.starts_with("{\"id\":")) << batch.out;
  std::map<int, json> by_id;
  std::map<int, size_t> position;
  for (size_t i = 0; i < replies.size(); ++i) {
    by_id[replies[i]["id"].get<int>()] = replies[i];
    position[replies[i]["id"].get<int>()] = i;
  }
  // In completion order: the quick ones before the slow one sent first.
  EXPECT_LT(position[2], position[1]);
  EXPECT_LT(position[3], position[1]);
  EXPECT_EQ(by_id[2]["stdout"], "two\n");
  EXPECT_EQ(by_id[1]["stdout"], "one\n");
  EXPECT_EQ(by_id[3]["stdout"], "abc");
  EXPECT_EQ(by_id[3]["stderr"], "e\n");
  EXPECT_EQ(by_id[4]["used"], false);
  EXPECT_EQ(by_id[4]["error"], "");
  EXPECT_EQ(by_id[5]["used"], true);
  EXPECT_EQ(by_id[5]["error"], "context deadline exceeded");
  EXPECT_EQ(by_id[6]["error"], "guest control response exceeded its limit");
  EXPECT_EQ(by_id[7]["error"], "guest control response exceeded its limit");
  for (const auto& r : replies) {
    if (r["id"] != 4) {
      EXPECT_EQ(r["used"], true) << r.dump();
    }
  }
}

TEST_F(GuestLinkE2ETest, ChangedHostKeyFailsTheLink) {
  ASSERT_EQ(Tool({"run", "true"}).code, 0);
  // Another host key for the same address: ssh.config pins the first one.
  const std::string known = instance_ + "/known_hosts";
  const std::string line = ReadFile(known);
  Outcome keygen =
      Exec("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", root_ + "/other"});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  std::string other = ReadFile(root_ + "/other.pub");
  other = other.substr(0, other.find(' ', other.find(' ') + 1));
  ASSERT_FALSE(
      platform::WritePrivateFile(known, line.substr(0, line.find(' ')) + " " + other + "\n"));
  Outcome run = Tool({"run", "echo reached"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "exit status 255\n");
  Outcome quick = Tool({"quick", "echo reached"});
  EXPECT_EQ(quick.code, 1);
  EXPECT_EQ(quick.out, "");
}

// The guest link of this program, for the SSH processes it prepares.
class LinkPlace : public guestlink::Place {
 public:
  explicit LinkPlace(std::string dir) : dir_(std::move(dir)) {}
  std::string InstanceDir() override { return dir_; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::string SSHTarget() override { return "vuvu-env-1"; }

 private:
  std::string dir_;
};

TEST_F(GuestLinkE2ETest, ProductSSHProgramAndEnvironment) {
  // A copy of the driver with a recording ssh beside it, as the product
  // ships runtime/openssh/ssh beside its executable.
  const std::string bin = root_ + "/bin";
  std::filesystem::create_directories(bin + "/runtime/openssh");
  std::filesystem::copy_file(GUEST_LINK_PATH, bin + "/guest-link");
  const std::string recorder = bin + "/runtime/openssh/ssh";
  std::ofstream(recorder)
      << "#!/usr/bin/python3\n"
         "import json, os, sys\n"
         "with open("
      << json(root_ + "/ssh-calls.jsonl").dump()
      << ", 'a') as f:\n"
         "    f.write(json.dumps({'args': sys.argv[1:], 'env': dict(os.environ)}) + '\\n')\n"
         "os.execv('/usr/bin/ssh', ['ssh'] + sys.argv[1:])\n";
  ::chmod(recorder.c_str(), 0755);
  Outcome run = Tool({"run", "echo hi"}, "", {"SSH_AUTH_SOCK=/tmp/agent", "TOLV_SECRET=x"},
                     bin + "/guest-link");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hi\n");
  std::stringstream calls(ReadFile(root_ + "/ssh-calls.jsonl"));
  std::string first;
  ASSERT_TRUE(std::getline(calls, first));
  json call = json::parse(first);
  // The fixed option list itself is the unit tests'; here the copy must
  // run the program beside it with the arguments this program's link gives.
  LinkPlace place(instance_);
  guestlink::Link link(place, config_);
  const std::vector<std::string> expected =
      link.SSHProgram(recorder, "-q", false,
                      {"-T", "vuvu-env-1", "--", "exec /bin/bash --noprofile --norc -c 'echo hi'"})
          .args;
  EXPECT_EQ(call["args"].get<std::vector<std::string>>(), expected);
  std::map<std::string, std::string> want;
  for (const std::string& e : ssh::SshEnvironment(recorder))
    want[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  const auto env = call["env"].get<std::map<std::string, std::string>>();
  EXPECT_EQ(env, want);
}

// The link's SSH process in this program: forwards among the extra
// arguments take effect only with forwarding on.
TEST_F(GuestLinkE2ETest, ForwardsOnlyWithForwarding) {
  LinkPlace place(instance_);
  guestlink::Link link(place, config_);
  const std::string config = ReadFile(instance_ + "/ssh.config");
  const size_t at = config.find("Port ");
  ASSERT_NE(at, std::string::npos);
  const int guest_port = std::stoi(config.substr(at + 5));
  for (bool forwarding : {false, true}) {
    auto local = testing::ProbeFreeLoopbackPort();
    ASSERT_TRUE(local);
    const std::string forward =
        "127.0.0.1:" + std::to_string(*local) + ":127.0.0.1:" + std::to_string(guest_port);
    proc::Command cmd = link.SSH(forwarding, {"-N", "-L", forward, "vuvu-env-1"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto child = proc::Start(ctx, std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    bool answered = false;
    for (int i = 0; i < 40 && !answered; ++i) {
      answered = testing::AnswersSsh(*local);
      if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, forwarding) << "forwarding " << forwarding;
    cancel();
    (void)(*child)->Wait();
  }
}

TEST_F(GuestLinkE2ETest, WorkUserProfileAndSnapshot) {
  Outcome identity = Tool({"identity"});
  EXPECT_EQ(identity.out, "tolv\n/home/tolv\n");
  EXPECT_EQ(Tool({"wrap", "true"}).out, "true\n");
  Outcome wrapped = Tool({"wrap", "true"}, "", {"TOLV_MANAGED_HOST=yes"});
  EXPECT_EQ(wrapped.out,
            "exec sudo -n -u tolv -H -- setpriv --no-new-privs /bin/sh -c "
            "'unset SUDO_COMMAND SUDO_USER SUDO_UID SUDO_GID\ntrue'\n");
  EXPECT_EQ(Tool({"rewrite"}, "sudo -u tolv id -u tolv\n").out, "sudo -u tolv id -u tolv\n");

  guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sage42";
  ASSERT_TRUE(guestprofile::Create(config_, o));
  EXPECT_EQ(Tool({"identity"}).out, "robin07\n/home/robin07\n");
  EXPECT_EQ(Tool({"rewrite"}, "sudo -u tolv-browser ls /home/tolv/x\n").out,
            "sudo -u sage42 ls /home/robin07/x\n");
  EXPECT_TRUE(Tool({"wrap", "true"}, "", {"TOLV_MANAGED_HOST=1"})
                  .out.starts_with("exec sudo -n -u robin07 "));

  // The stand-in has no browser controller, password or manifest: the
  // snapshot still gives its parts, the components state "null".
  Outcome snapshot = Tool({"snapshot"});
  ASSERT_EQ(snapshot.code, 0) << snapshot.err;
  EXPECT_TRUE(snapshot.out.ends_with("\nnull")) << snapshot.out;
}

TEST_F(GuestLinkE2ETest, ContainerBackendThroughTheFakeEngine) {
  json config = UseFakeEngine(
      {{"info_storage", {{"stdout", "/var/lib/containers/storage\n"}}}, {"ls", {{"stdout", ""}}}});
  Outcome load = Tool({"container-load"});
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_EQ(load.out.size(), 33u);
  Outcome state = Tool({"container-state"});
  ASSERT_EQ(state.code, 0) << state.err;
  EXPECT_EQ(
      state.out,
      "{\"exists\":false,\"running\":false,\"ready\":false,\"memory_bytes\":1073741824,\"cpus\":2,"
      "\"storage_path\":\"/var/lib/containers/storage\",\"resources_verified\":false,\"pids\":0,"
      "\"mounts_ready\":false}\n");
  config["cpus"] = 0;
  ASSERT_FALSE(platform::WritePrivateFile(config_ + "/container.json", config.dump()));
  Outcome bad = Tool({"container-load"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "容器 CPU 或内存限制无效\n");
}

// The container access scripts run for real in the stand-in guest: the fake
// engine hands each `exec` to the guest over SSH, as root.
class ContainerAccessE2ETest : public GuestLinkE2ETest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the stand-in guest has the base image's accounts only as root";
    // A login of its own: the managed host's script locks root's password.
    extra_up_ = {"--login", "standin"};
    GuestLinkE2ETest::SetUp();
    const json ssh = {"/usr/bin/ssh", "-F", instance_ + "/ssh.config", "vuvu-env-1", "--",
                      "sudo",         "-n"};
    UseFakeEngine({{"exec", {{{"ssh", ssh}}}}});
  }
  // A file of the guest's /etc as its overlay holds it.
  std::string GuestEtc(const std::string& path) {
    return ReadFile(instance_ + "/overlay/_etc/upper/" + path);
  }
  std::string Guest(const std::string& script) {
    Outcome o = Tool({"run", script});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }
};

TEST_F(ContainerAccessE2ETest, ProfileAccountsAndPinnedHostKey) {
  guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sage42";
  ASSERT_TRUE(guestprofile::Create(config_, o));
  auto rt = containerenv::Runtime::Load(config_);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_FALSE(rt->InstallAccessInto(base::Context::Background(), "cid"));

  // The guest is asked through its own alias: container.json would make
  // the link's target "tolv-container".
  const std::string container_json = ReadFile(config_ + "/container.json");
  ASSERT_FALSE(platform::RemoveAll(config_ + "/container.json"));
  EXPECT_EQ(
      Guest("id -u robin07; id -gn robin07; id -un sage42; test -d /home/robin07 && echo home; "
            "test -e /home/tolv || echo moved"),
      "1000\nrobin07\nsage42\nhome\nmoved\n");
  EXPECT_EQ(GuestEtc("sudoers.d/tolv"), "robin07 ALL=(ALL:ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(GuestEtc("ssh/sshd_config.d/10-tolv.conf"), "AllowUsers robin07\n");
  const std::string key_line = Guest("cat /etc/ssh/tolv_authorized_keys");
  EXPECT_TRUE(key_line.starts_with("ssh-ed25519 ")) << key_line;
  const std::string pub = Guest("cat /etc/ssh/ssh_host_ed25519_key.pub");
  const std::string known = ReadFile(rt->InstanceDir() + "/known_hosts");
  EXPECT_EQ(known, "tolv-container-" + rt->identity() + " " +
                       pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n");

  // Again: the accounts are already the profile's; the pin holds. A new
  // host key in the guest is refused and the pin stays.
  ASSERT_FALSE(platform::WritePrivateFile(config_ + "/container.json", container_json));
  ASSERT_FALSE(rt->InstallAccessInto(base::Context::Background(), "cid"));
  EXPECT_EQ(ReadFile(rt->InstanceDir() + "/known_hosts"), known);
  ASSERT_FALSE(platform::RemoveAll(config_ + "/container.json"));
  Guest("sudo -n rm -f /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub");
  ASSERT_FALSE(platform::WritePrivateFile(config_ + "/container.json", container_json));
  EXPECT_EQ(rt->InstallAccessInto(base::Context::Background(), "cid").message(),
            "容器 SSH 主机密钥已变化；拒绝覆盖信任记录");
  EXPECT_EQ(ReadFile(rt->InstanceDir() + "/known_hosts"), known);
}

TEST_F(ContainerAccessE2ETest, ManagedHostControlAccount) {
  containerenv::Options opts;
  opts.managed_host = [] { return true; };
  auto rt = containerenv::Runtime::Load(config_, opts);
  ASSERT_TRUE(rt) << rt.error().message();
  base::Error err = rt->InstallAccessInto(base::Context::Background(), "cid");
  ASSERT_FALSE(err) << err.message() << ": "
                    << (base::Unwrap(err) ? base::Unwrap(err).message() : "");
  // The guest's files say what the control script did.
  EXPECT_EQ(GuestEtc("sudoers.d/tolv-ctl"), "tolv-ctl ALL=(ALL:ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(GuestEtc("ssh/sshd_config.d/10-tolv.conf"), "AllowUsers tolv-ctl\n");
  EXPECT_FALSE(std::filesystem::exists(instance_ + "/overlay/_etc/upper/sudoers.d/tolv"));
  const std::string passwd = GuestEtc("passwd");
  EXPECT_NE(passwd.find("tolv-ctl:x:1099:1099::/home/tolv-ctl:/bin/sh\n"), std::string::npos)
      << passwd;
  const std::string shadow = GuestEtc("shadow");
  EXPECT_NE(shadow.find("\ntolv:!"), std::string::npos);
  EXPECT_TRUE(shadow.starts_with("root:!")) << shadow.substr(0, 20);
  EXPECT_TRUE(std::filesystem::exists(rt->InstanceDir() + "/known_hosts"));
}

TEST_F(GuestLinkE2ETest, VuvuChildEnvironment) {
  Outcome without = Tool({"vm-child-env", config_ + "/state/vuvu"});
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_EQ(without.out.find("VUVU_HOME="), std::string::npos);
  Outcome with = Tool({"vm-child-env", config_ + "/state/vuvu"}, "", {"VUVU_HOME=/user/vuvu"});
  ASSERT_EQ(with.code, 0);
  EXPECT_TRUE(with.out.ends_with("\nVUVU_HOME=/user/vuvu\n")) << with.out;
  EXPECT_EQ(with.out.find("VUVU_HOME="), with.out.rfind("VUVU_HOME="));
}

}  // namespace
}  // namespace tolv
