// The guest link end to end: the guest-link driver against the stand-in
// guest over real SSH (one-shot scripts, the shared session with its guest
// program, the pinned host key), the SSH program and environment the
// product rule gives, the work user, the profile rewriting, the container
// backend through the fake engine, and the child environment of the Vuvu
// backend.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "tests/fixtures/fake_container_engine/records.h"
#include "tests/fixtures/guest_place.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

// The one key a Vuvu instance configuration must hold to load.
constexpr char kVuvuImages[] = "images:\n- location: https://example.invalid/guest.qcow2\n";

using namespace std::chrono_literals;
using nlohmann::json;

struct LinkOutcome {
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
    LinkOutcome up = Exec(TOLV_STANDIN_GUEST_PATH, up_args);
    ASSERT_EQ(up.code, 0) << up.err;
  }
  void TearDown() override {
    (void)Exec(TOLV_STANDIN_GUEST_PATH, {"down", instance_});
    (void)temp_.Remove();
  }

  LinkOutcome Exec(const std::string& program, std::vector<std::string> args,
                   std::string input = "", std::vector<std::string> env = {}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    proc::Command cmd;
    cmd.name = program;
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.in = proc::Input::Data(std::move(input));
    LinkOutcome o;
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
  LinkOutcome Tool(std::vector<std::string> args, std::string input = "",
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

  std::vector<json> Batch(const std::string& input, std::vector<std::string> env = {},
                          std::string program = GUEST_LINK_PATH) {
    LinkOutcome batch = Tool({"batch"}, input, std::move(env), std::move(program));
    EXPECT_EQ(batch.code, 0) << batch.err;
    std::vector<json> replies;
    std::stringstream lines(batch.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line, nlohmann::ordered_json::parse(line).dump()) << "not one compact line";
      replies.push_back(json::parse(line));
    }
    return replies;
  }
  static std::map<int, json> ById(const std::vector<json>& replies) {
    std::map<int, json> by_id;
    for (const json& r : replies) by_id[r["id"].get<int>()] = r;
    return by_id;
  }
  // A copy of the driver with a recording ssh where the product looks for
  // its own; gives the copy's path.
  std::string RecordingCopy() {
    const std::string bin = root_ + "/bin";
    std::filesystem::create_directories(bin + "/runtime/openssh");
    std::filesystem::copy_file(GUEST_LINK_PATH, bin + "/guest-link",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string recorder = bin + "/runtime/openssh/ssh";
    std::ofstream(recorder) << "#!/usr/bin/python3\n"
                               "import json, os, sys\n"
                               "with open("
                            << json(root_ + "/ssh-calls.jsonl").dump()
                            << ", 'a') as f:\n"
                               "    f.write(json.dumps({'args': sys.argv[1:], 'env': "
                               "dict(os.environ)}) + '\\n')\n"
                               "os.execv('/usr/bin/ssh', ['ssh'] + sys.argv[1:])\n";
    ::chmod(recorder.c_str(), 0755);
    return bin + "/guest-link";
  }
  std::vector<json> Calls() {
    std::vector<json> calls;
    std::stringstream lines(ReadFile(root_ + "/ssh-calls.jsonl"));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
  }

  platform::testing::TempDir temp_;
  std::string root_, config_, instance_;
  std::vector<std::string> extra_up_;
};

TEST_F(GuestLinkE2ETest, OneShotAndSharedScripts) {
  LinkOutcome run = Tool({"run", "printf '%s' \"it's\n中文\"; hostname >&2"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "it's\n中文");
  EXPECT_EQ(run.err, "");
  LinkOutcome quick = Tool({"quick", "echo quick"});
  ASSERT_EQ(quick.code, 0) << quick.err;
  EXPECT_EQ(quick.out, "quick\n");
  LinkOutcome failed = Tool({"run", "exit 3"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "exit status 3\n");
  LinkOutcome big = Tool({"run", "head -c 65537 /dev/zero"});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err, "guest control response exceeded its limit\n");
  LinkOutcome exact = Tool({"run", "head -c 65536 /dev/zero"});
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
  std::vector<json> replies = Batch(input);
  ASSERT_EQ(replies.size(), 7u);
  std::map<int, json> by_id = ById(replies);
  std::map<int, size_t> position;
  for (size_t i = 0; i < replies.size(); ++i) position[replies[i]["id"].get<int>()] = i;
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
  LinkOutcome keygen =
      Exec("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", root_ + "/other"});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  std::string other = ReadFile(root_ + "/other.pub");
  other = other.substr(0, other.find(' ', other.find(' ') + 1));
  ASSERT_FALSE(
      platform::WritePrivateFile(known, line.substr(0, line.find(' ')) + " " + other + "\n"));
  LinkOutcome run = Tool({"run", "echo reached"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "exit status 255\n");
  LinkOutcome quick = Tool({"quick", "echo reached"});
  EXPECT_EQ(quick.code, 1);
  EXPECT_EQ(quick.out, "");
}

TEST_F(GuestLinkE2ETest, ProductSSHProgramAndEnvironment) {
  // A copy of the driver with a recording ssh beside it, as the product
  // ships runtime/openssh/ssh beside its executable.
  const std::string copy = RecordingCopy();
  const std::string recorder = root_ + "/bin/runtime/openssh/ssh";
  LinkOutcome run =
      Tool({"run", "echo hi"}, "", {"SSH_AUTH_SOCK=/tmp/agent", "TOLV_SECRET=x"}, copy);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hi\n");
  std::vector<json> calls = Calls();
  ASSERT_FALSE(calls.empty());
  const json& call = calls[0];
  // The fixed option list itself is the unit tests'; here the copy must
  // run the program beside it with the arguments this program's link gives.
  e2e::FixedGuestPlace place(instance_, "vuvu-env-1");
  guest::guestlink::Link link(place, config_);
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
  e2e::FixedGuestPlace place(instance_, "vuvu-env-1");
  guest::guestlink::Link link(place, config_);
  // What the forward reaches: a listener on the guest's loopback that
  // greets like an SSH server, for a minute.
  auto free_port = testing::ProbeFreeLoopbackPort();
  ASSERT_TRUE(free_port);
  const int guest_port = *free_port;
  const std::string greeter_program =
      "import signal, socket\n"
      "signal.alarm(60)\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"127.0.0.1\", " +
      std::to_string(guest_port) +
      "))\n"
      "s.listen()\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    c.sendall(b\"SSH-2.0-guest\\r\\n\")\n"
      "    c.close()\n";
  LinkOutcome greeter = Tool({"run", "nohup python3 -c " + guest::guestlink::ShellQuote(greeter_program) +
                                         " >/dev/null 2>&1 </dev/null &"});
  ASSERT_EQ(greeter.code, 0) << greeter.err;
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
  LinkOutcome identity = Tool({"identity"});
  EXPECT_EQ(identity.out, "tolv\n/home/tolv\n");
  EXPECT_EQ(Tool({"wrap", "true"}).out, "true\n");
  LinkOutcome wrapped = Tool({"wrap", "true"}, "", {"TOLV_MANAGED_HOST=yes"});
  EXPECT_EQ(wrapped.out,
            "exec sudo -n -u tolv -H -- setpriv --no-new-privs /bin/sh -c "
            "'unset SUDO_COMMAND SUDO_USER SUDO_UID SUDO_GID\ntrue'\n");
  EXPECT_EQ(Tool({"rewrite"}, "sudo -u tolv id -u tolv\n").out, "sudo -u tolv id -u tolv\n");

  guest::guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sage42";
  ASSERT_TRUE(guest::guestprofile::Create(config_, o));
  EXPECT_EQ(Tool({"identity"}).out, "robin07\n/home/robin07\n");
  EXPECT_EQ(Tool({"rewrite"}, "sudo -u tolv-browser ls /home/tolv/x\n").out,
            "sudo -u sage42 ls /home/robin07/x\n");
  EXPECT_TRUE(Tool({"wrap", "true"}, "", {"TOLV_MANAGED_HOST=1"})
                  .out.starts_with("exec sudo -n -u robin07 "));

  // The stand-in has no browser controller, password or manifest: the
  // snapshot still gives its parts, the components state "null".
  LinkOutcome snapshot = Tool({"snapshot"});
  ASSERT_EQ(snapshot.code, 0) << snapshot.err;
  EXPECT_TRUE(snapshot.out.ends_with("\nnull")) << snapshot.out;
}

TEST_F(GuestLinkE2ETest, ContainerBackendThroughTheFakeEngine) {
  json config = UseFakeEngine(
      {{"info_storage", {{"stdout", "/var/lib/containers/storage\n"}}}, {"ls", {{"stdout", ""}}}});
  LinkOutcome load = Tool({"container-load"});
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_EQ(load.out.size(), 33u);
  LinkOutcome state = Tool({"container-state"});
  ASSERT_EQ(state.code, 0) << state.err;
  EXPECT_EQ(
      state.out,
      "{\"exists\":false,\"running\":false,\"ready\":false,\"memory_bytes\":1073741824,\"cpus\":2,"
      "\"storage_path\":\"/var/lib/containers/storage\",\"resources_verified\":false,\"pids\":0,"
      "\"mounts_ready\":false}\n");
  config["cpus"] = 0;
  ASSERT_FALSE(platform::WritePrivateFile(config_ + "/container.json", config.dump()));
  LinkOutcome bad = Tool({"container-load"});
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
    LinkOutcome o = Tool({"run", script});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }
};

TEST_F(ContainerAccessE2ETest, ProfileAccountsAndPinnedHostKey) {
  guest::guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sage42";
  ASSERT_TRUE(guest::guestprofile::Create(config_, o));
  auto rt = guest::containerenv::Runtime::Load(config_);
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
  EXPECT_EQ(std::filesystem::status(instance_ + "/overlay/_etc/upper/sudoers.d/tolv").permissions(),
            std::filesystem::perms(0440));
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

TEST_F(ContainerAccessE2ETest, HostSideKeyIsReplacedOnlyWhenEmpty) {
  auto rt = guest::containerenv::Runtime::Load(config_);
  ASSERT_TRUE(rt) << rt.error().message();
  const std::string key = rt->InstanceDir() + "/id_ed25519";
  ASSERT_FALSE(platform::EnsurePrivateDir(rt->InstanceDir()));
  ASSERT_FALSE(platform::WritePrivateFile(key, ""));
  ASSERT_FALSE(rt->InstallAccessInto(base::Context::Background(), "cid"));
  const std::string written = ReadFile(key);
  EXPECT_TRUE(written.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << written.size();
  EXPECT_EQ(std::filesystem::status(key).permissions(), std::filesystem::perms(0600));

  ASSERT_FALSE(platform::WritePrivateFile(key, "not a key\n"));
  EXPECT_EQ(rt->InstallAccessInto(base::Context::Background(), "cid").message(),
            "容器 SSH 密钥无效；未覆盖现有密钥");
  EXPECT_EQ(ReadFile(key), "not a key\n");
}

TEST_F(ContainerAccessE2ETest, ManagedHostControlAccount) {
  guest::containerenv::Options opts;
  opts.managed_host = [] { return true; };
  auto rt = guest::containerenv::Runtime::Load(config_, opts);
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

// As root the stand-in guest has the base image's accounts; the SSH login
// is a control account of its own with a password-free sudo rule.
class StandinLoginE2ETest : public GuestLinkE2ETest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the stand-in guest has the base image's accounts only as root";
    extra_up_ = {"--login", "tolv-ctl"};
    GuestLinkE2ETest::SetUp();
  }
};

TEST_F(StandinLoginE2ETest, OneShotArgumentsAndEnvironment) {
  const std::string copy = RecordingCopy();
  const std::string script = "printf '%s\\n' \"it's\" '中文'\nprintf 'two\\n'";
  LinkOutcome run = Tool({"run", script}, "", {"SSH_AUTH_SOCK=/tmp/agent", "TOLV_SECRET=x"}, copy);
  ASSERT_EQ(run.code, 0) << run.err;
  LinkOutcome local = Exec("/bin/bash", {"--noprofile", "--norc", "-c", script});
  EXPECT_EQ(run.out, local.out);
  EXPECT_EQ(run.out, "it's\n中文\ntwo\n");
  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto args = calls[0]["args"].get<std::vector<std::string>>();
  std::vector<std::string> want = {"-q", "-e", "none", "-F", instance_ + "/ssh.config"};
  for (const char* o :
       {"BatchMode=yes", "IdentitiesOnly=yes", "PermitLocalCommand=no",
        "PasswordAuthentication=no", "KbdInteractiveAuthentication=no", "ProxyCommand=none",
        "ProxyJump=none", "ConnectTimeout=8", "ServerAliveInterval=15", "ServerAliveCountMax=4",
        "ForwardAgent=no", "IdentityAgent=none", "ForwardX11=no", "ClearAllForwardings=yes",
        "ControlPath=none"}) {
    want.push_back("-o");
    want.push_back(o);
  }
  for (const std::string& a :
       {std::string("-T"), std::string("vuvu-env-1"), std::string("--"),
        "exec /bin/bash --noprofile --norc -c " + guest::guestlink::ShellQuote(script)})
    want.push_back(a);
  EXPECT_EQ(args, want);
  const auto env = calls[0]["env"].get<std::map<std::string, std::string>>();
  std::vector<std::string> keys;
  for (const auto& [k, v] : env) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"LANG", "LC_ALL", "PATH", "TERM", "TMPDIR"}));
  EXPECT_EQ(env.at("PATH"), root_ + "/bin/runtime/openssh");
  EXPECT_EQ(env.at("LANG"), "C");
  EXPECT_EQ(env.at("LC_ALL"), "C");
  EXPECT_EQ(env.at("TERM"), "xterm-256color");
  EXPECT_FALSE(env.at("TMPDIR").empty());
}

TEST_F(StandinLoginE2ETest, SharedSessionCases) {
  const std::string copy = RecordingCopy();
  const std::string big(1048576, 'a');
  const std::string input =
      "{\"id\":1,\"script\":\"sleep 1; echo slow\"}\n"
      "{\"id\":2,\"script\":\"echo fast\"}\n"
      "{\"id\":3,\"script\":\"exit 3\"}\n"
      "{\"id\":4,\"script\":\"head -c 70000 /dev/zero\"}\n"
      "{\"id\":5,\"script\":\"wc -c\",\"input\":\"" +
      big + "\",\"limit\":100}\n" + "{\"id\":6,\"script\":\"wc -c\",\"input\":\"" + big +
      "a\",\"limit\":100}\n"
      "{\"id\":7,\"script\":\"sleep 0.5; echo beside\"}\n"
      "{\"id\":8,\"script\":\"\"}\n"
      "{\"wait\":true}\n";
  std::vector<json> replies = Batch(input, {}, copy);
  ASSERT_EQ(replies.size(), 8u);
  auto by_id = ById(replies);
  size_t slow = 0, fast = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i]["id"] == 1) slow = i;
    if (replies[i]["id"] == 2) fast = i;
  }
  EXPECT_LT(fast, slow);
  EXPECT_EQ(by_id[1]["stdout"], "slow\n");
  EXPECT_EQ(by_id[2]["stdout"], "fast\n");
  EXPECT_EQ(by_id[3]["error"], "guest control script: exit status 3");
  EXPECT_EQ(by_id[4]["error"], "guest control response exceeded its limit");
  EXPECT_EQ(by_id[5]["used"], true);
  EXPECT_EQ(by_id[5]["stdout"], "1048576\n");
  EXPECT_EQ(by_id[6]["used"], false);
  EXPECT_EQ(by_id[6]["stdout"], "1048577\n");
  EXPECT_EQ(by_id[6]["error"], "");
  EXPECT_EQ(by_id[7]["used"], true);
  EXPECT_EQ(by_id[7]["stdout"], "beside\n");
  EXPECT_EQ(by_id[7]["error"], "");
  EXPECT_EQ(by_id[8]["used"], false);
  EXPECT_EQ(by_id[8]["error"], "");
  // One SSH process carried the session, running the guest program; the
  // one-shot ones ran bash.
  int sessions = 0;
  for (const json& call : Calls()) {
    const std::string last = call["args"].back();
    if (last.starts_with("exec /usr/bin/python3 -I -u -c ")) ++sessions;
    else EXPECT_TRUE(last.starts_with("exec /bin/bash --noprofile --norc -c ")) << last;
  }
  EXPECT_EQ(sessions, 1);
}

TEST_F(StandinLoginE2ETest, DeadlineKillsTheGuestProcessGroup) {
  const std::string input =
      "{\"id\":0,\"script\":\"true\"}\n{\"wait\":true}\n"
      "{\"id\":1,\"script\":\"sleep 37.25; echo late\",\"timeout_ms\":300}\n"
      "{\"wait\":true}\n"
      "{\"id\":2,\"script\":\"sleep 1; ps -eo args | grep -c '^sleep 37[.]25$' || true\"}\n";
  std::vector<json> replies = Batch(input);
  ASSERT_EQ(replies.size(), 3u);
  auto by_id = ById(replies);
  EXPECT_EQ(by_id[1]["used"], true);
  EXPECT_EQ(by_id[1]["error"], "context deadline exceeded");
  EXPECT_EQ(by_id[2]["used"], true);
  EXPECT_EQ(by_id[2]["stdout"], "0\n");
}

// Any reply counts as an answer, even the dropped one of a cancelled
// request; these scripts leave a process of another session holding their
// output, so no reply comes before the third deadline.
TEST_F(StandinLoginE2ETest, ThreeDeadlinesInARowAbandonTheSession) {
  // The session is open before the first deadline starts to run.
  std::string input = "{\"id\":0,\"script\":\"true\"}\n{\"wait\":true}\n";
  for (int id = 1; id <= 3; ++id)
    input += "{\"id\":" + std::to_string(id) +
             ",\"script\":\"setsid sleep 5; true\",\"timeout_ms\":300}\n{\"wait\":true}\n";
  input += "{\"id\":4,\"script\":\"echo after\"}\n";
  std::vector<json> replies = Batch(input);
  ASSERT_EQ(replies.size(), 5u);
  auto by_id = ById(replies);
  EXPECT_EQ(by_id[0]["used"], true);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(by_id[id]["used"], true);
    EXPECT_EQ(by_id[id]["error"], "context deadline exceeded");
  }
  EXPECT_EQ(by_id[4]["used"], false);
  EXPECT_EQ(by_id[4]["stdout"], "after\n");
  EXPECT_EQ(by_id[4]["error"], "");
}

TEST_F(StandinLoginE2ETest, WorkUserOnAManagedHost) {
  LinkOutcome wrap = Tool({"wrap", "id -un"}, "", {"TOLV_MANAGED_HOST=1"});
  EXPECT_EQ(wrap.out,
            "exec sudo -n -u tolv -H -- setpriv --no-new-privs /bin/sh -c 'unset SUDO_COMMAND "
            "SUDO_USER SUDO_UID SUDO_GID\nid -un'\n");
  EXPECT_EQ(Tool({"wrap", "id -un"}).out, "id -un\n");
  LinkOutcome wrapped =
      Tool({"wrap",
            "id -un; echo \"$HOME\"; echo \"user=${SUDO_USER-none}\"; grep NoNewPrivs "
            "/proc/self/status"},
           "", {"TOLV_MANAGED_HOST=1"});
  ASSERT_EQ(wrapped.code, 0);
  std::string script = wrapped.out;
  script.pop_back();
  LinkOutcome run = Tool({"run", script});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "tolv\n/home/tolv\nuser=none\nNoNewPrivs:\t1\n");
}

TEST_F(StandinLoginE2ETest, ConnectionSnapshot) {
  LinkOutcome setup =
      Tool({"run",
            "set -e; sudo -n mkdir -p /etc/workbench; "
            "printf '{\"port\":9}' | sudo -n tee /etc/workbench/browser-control.json >/dev/null; "
            "printf '{\"version\":1}' | sudo -n tee /etc/workbench/components.json >/dev/null; "
            "mkdir -p \"$HOME/.config/workbench\"; printf login-secret > "
            "\"$HOME/.config/workbench/browser-password\"; "
            "sudo -n mkdir -p /home/tolv/.config/workbench; "
            "printf work-secret | sudo -n tee /home/tolv/.config/workbench/browser-password "
            ">/dev/null; sudo -n chown -R tolv /home/tolv/.config; "
            "sudo -n chmod 0600 /home/tolv/.config/workbench/browser-password"});
  ASSERT_EQ(setup.code, 0) << setup.err;
  LinkOutcome snapshot = Tool({"snapshot"});
  ASSERT_EQ(snapshot.code, 0) << snapshot.err;
  EXPECT_EQ(snapshot.out, "{\"port\":9}\nlogin-secret\n{\"version\":1}");
  LinkOutcome managed = Tool({"snapshot"}, "", {"TOLV_MANAGED_HOST=1"});
  ASSERT_EQ(managed.code, 0) << managed.err;
  EXPECT_EQ(managed.out, "{\"port\":9}\nwork-secret\n{\"version\":1}");
  ASSERT_EQ(Tool({"run", "sudo -n touch /etc/workbench/components.updating"}).code, 0);
  EXPECT_EQ(Tool({"snapshot"}).out, "{\"port\":9}\nlogin-secret\n{\"updating\":true}\nupdating");
}

// The driver's operations that need no guest.
class DriverE2ETest : public GuestLinkE2ETest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    root_ = temp_.path();
    config_ = root_ + "/cfg";
    instance_ = config_ + "/state/vuvu/env-1";
    std::filesystem::create_directories(instance_);
  }
  void TearDown() override { (void)temp_.Remove(); }
};

TEST_F(DriverE2ETest, RewriteForTheStoredProfile) {
  const std::string vault =
      "# New website passwords belong to the host vault. Keep existing browser data.";
  const std::string text =
      "ls /home/tolv/.config /home/tolvx\ncd /home/tolv-browser\n"
      "sudo -u tolv-browser true; sudo -n -u tolv id; ALL=(tolv) x; -u tolv_x; chown tolv:tolv f\n"
      "tolv ALL=(ALL) NOPASSWD: ALL\n"
      "useradd --create-home --shell /bin/bash tolv-browser\n"
      "pwd.getpwnam('tolv') pwd.getpwnam(user)\n"
      "set-default-sink null\nset-default-source null_input\nparec --device=null.monitor\n"
      "/usr/bin/Xtigervnc :77 -geometry 2880x1800 --window-size=1440,900\n"
      "{\"name\": \"Tolv browser panes\", \"x\": \"/usr/local/lib/tolv-split/a\"}\n"
      "args = [\"--no-first-run\", \"x\"]\n" +
      vault + "\n";
  LinkOutcome plain = Tool({"rewrite"}, text);
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, text);

  guest::guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sam42";
  o.browser_home = "/home/web-7";
  o.gpu_backend = "virgl";
  o.webgl = "disabled";
  o.canvas = "blocked";
  o.display_width = 2560;
  o.display_height = 1600;
  o.browser_width = 1280;
  o.browser_height = 800;
  o.audio_model = "ag06mk2";
  auto created = guest::guestprofile::Create(config_, o);
  ASSERT_TRUE(created) << created.error().message();
  const guest::guestprofile::Profile& p = *created;
  LinkOutcome out = Tool({"rewrite"}, text);
  ASSERT_EQ(out.code, 0) << out.err;
  const std::string& r = out.out;
  const std::string sink = p.audio_name;
  ASSERT_TRUE(sink.starts_with("alsa_output.usb-")) << sink;
  std::string source = sink;
  source.replace(0, 11, "alsa_input");
  for (const std::string& want :
       {std::string("ls /home/robin07/.config /home/tolvx\ncd /home/web-7\n"),
        std::string("sudo -u sam42 true; sudo -n -u robin07 id; ALL=(robin07) x; -u tolv_x; "
                    "chown tolv:tolv f\n"),
        std::string("robin07 ALL=(ALL) NOPASSWD: ALL\n"),
        std::string("useradd --create-home --home-dir /home/web-7 --shell /bin/bash sam42\n"),
        std::string("pwd.getpwnam('robin07') pwd.getpwnam({'tolv': 'robin07', 'tolv-browser': "
                    "'sam42'}.get(user, user))\n"),
        "set-default-sink " + sink + "\nset-default-source " + source +
            "\nparec --device=" + sink + ".monitor\n",
        std::string("/usr/bin/Xtigervnc :77 -rendernode /dev/dri/renderD128 -geometry 2560x1600 "
                    "--window-size=1280,800\n"),
        "\"x\": \"/usr/local/lib/browser-panes-" + p.extension_suffix + "/a\"}\n",
        std::string("args = [\"--no-first-run\", \"--disable-reading-from-canvas\", "
                    "\"--disable-webgl\", \"--disable-3d-apis\", \"x\"]\n"),
        "\n\n" + vault + "\n"}) {
    EXPECT_NE(r.find(want), std::string::npos) << want << "\nin:\n" << r;
  }
  json name = p.extension_name;
  EXPECT_NE(r.find("{\"name\": " + name.dump()), std::string::npos) << r;
  EXPECT_EQ(r.find("# TOLV_VIRGL_SETUP"), r.rfind("# TOLV_VIRGL_SETUP"));
  EXPECT_LT(r.find("# TOLV_VIRGL_SETUP"), r.find(vault));
  // A second pass adds no block and no flag.
  LinkOutcome again = Tool({"rewrite"}, r);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, r);
}

TEST_F(DriverE2ETest, RewriteRefusesABadProfileWhileIdentityAnswers) {
  guest::guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sam42";
  ASSERT_TRUE(guest::guestprofile::Create(config_, o));
  const std::string path = config_ + "/guest-profile.json";
  json stored = json::parse(ReadFile(path));
  stored["browser_width"] = stored["display_width"].get<int64_t>() + 1;
  ASSERT_FALSE(platform::WritePrivateFile(path, stored.dump(2) + "\n"));
  std::optional<guest::guestprofile::Profile> loaded;
  const base::Error why = guest::guestprofile::Load(config_, loaded);
  ASSERT_TRUE(why);
  LinkOutcome bad = Tool({"rewrite"}, "id -u tolv\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, why.message() + "\n");
  EXPECT_EQ(Tool({"identity"}).out, "robin07\n/home/robin07\n");

  stored["browser_width"] = stored["display_width"];
  ASSERT_FALSE(platform::WritePrivateFile(path, stored.dump(2) + "\n"));
  ::chmod(path.c_str(), 0644);
  LinkOutcome open = Tool({"rewrite"}, "id -u tolv\n");
  EXPECT_EQ(open.code, 1);
  EXPECT_EQ(open.err, "private record is accessible to other users\n");
  EXPECT_EQ(Tool({"identity"}).out, "tolv\n/home/tolv\n");
}

// The container backend through the driver and the fake engine.
class ContainerDriverE2ETest : public DriverE2ETest {
 protected:
  void SetUp() override {
    DriverE2ETest::SetUp();
    engine_dir_ = root_ + "/engine";
    std::filesystem::create_directories(engine_dir_);
    std::filesystem::copy_file(TOLV_FAKE_CONTAINER_ENGINE, engine_dir_ + "/engine");
    ::chmod((engine_dir_ + "/engine").c_str(), 0755);
    ASSERT_FALSE(platform::EnsurePrivateDir(config_));
  }
  json Docker() {
    return {{"engine", "docker"},
            {"executable", engine_dir_ + "/engine"},
            {"socket", "unix:///run/user/1000/docker.sock"},
            {"image", "sha256:" + std::string(64, 'a')},
            {"cpus", 4},
            {"memory_bytes", 4294967296}};
  }
  void Configure(const std::string& text) {
    ASSERT_FALSE(platform::WritePrivateFile(config_ + "/container.json", text));
  }
  std::string Identity() {
    LinkOutcome load = Tool({"container-load"});
    EXPECT_EQ(load.code, 0) << load.err;
    return load.out.substr(0, load.out.size() - 1);
  }
  json Container(const std::string& identity, const std::string& name, bool running = false) {
    return testing::ConfinedContainer(identity, name, running);
  }
  void Scenario(const json& containers, const std::string& security =
                                            "[\"name=seccomp\",\"name=rootless\"]\nsystemd\n2\n") {
    std::string ids;
    for (const auto& c : containers) ids += c["Id"].get<std::string>() + "\n";
    json scenario = {{"info_security", {{"stdout", security}}},
                     {"info_storage", {{"stdout", "/home/u/.local/share/docker\n"}}},
                     {"ls", {{"stdout", ids}}},
                     {"inspect", {{"stdout", containers.dump()}}}};
    std::ofstream(engine_dir_ + "/scenario.json", std::ios::trunc) << scenario.dump();
    std::filesystem::remove(engine_dir_ + "/calls.jsonl");
  }
  std::vector<json> EngineCalls() {
    std::vector<json> calls;
    std::stringstream lines(ReadFile(engine_dir_ + "/calls.jsonl"));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
  }
  std::string engine_dir_;
};

TEST_F(ContainerDriverE2ETest, LoadRefusals) {
  struct Case {
    const char* name;
    std::function<std::string(json)> text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"extra key", [](json c) { c["x"] = 1; return c.dump(); }, "容器配置格式无效"},
      {"second object", [](json c) { return c.dump() + c.dump(); },
       "容器配置必须只有一个 JSON 对象"},
      {"engine", [](json c) { c["engine"] = "lxc"; return c.dump(); },
       "容器引擎必须是 rootless Docker 或 Podman"},
      {"windows path", [](json c) { c["executable"] = "C:\\docker.exe"; return c.dump(); },
       "容器引擎必须使用绝对路径"},
      {"socket query",
       [](json c) { c["socket"] = "unix:///run/docker.sock?x"; return c.dump(); },
       "Docker 必须使用独立的本机 rootless Unix socket"},
      {"socket fragment",
       [](json c) { c["socket"] = "unix:///run/docker.sock#x"; return c.dump(); },
       "Docker 必须使用独立的本机 rootless Unix socket"},
      {"podman socket", [](json c) { c["engine"] = "podman"; return c.dump(); },
       "Podman 运行环境不使用远程服务 socket"},
      {"tag", [](json c) { c["image"] = "debian:12"; return c.dump(); },
       "容器镜像必须固定为 SHA-256 image ID 或 registry digest"},
      {"cpus", [](json c) { c["cpus"] = 257; return c.dump(); }, "容器 CPU 或内存限制无效"},
      {"memory", [](json c) { c["memory_bytes"] = 536870911; return c.dump(); },
       "容器 CPU 或内存限制无效"},
      {"least memory", [](json c) { c["memory_bytes"] = 536870912; return c.dump(); }, ""},
  };
  for (const auto& c : cases) {
    Configure(c.text(Docker()));
    LinkOutcome load = Tool({"container-load"});
    EXPECT_EQ(load.code, *c.error ? 1 : 0) << c.name;
    EXPECT_EQ(load.err, *c.error ? std::string(c.error) + "\n" : "") << c.name;
  }
  Configure(Docker().dump());
  ::chmod((config_ + "/container.json").c_str(), 0644);
  EXPECT_EQ(Tool({"container-load"}).err, "private record is accessible to other users\n");
}

TEST_F(ContainerDriverE2ETest, EngineCallsAndEnvironment) {
  Configure(Docker().dump());
  const std::string id = Identity();
  EXPECT_EQ(id.size(), 32u);
  Scenario(json::array());
  LinkOutcome inspect = Tool({"container-inspect"}, "",
                             {"DOCKER_HOST=tcp://x", "DOCKER_CONFIG=/x", "DOCKER_CONTEXT=x",
                              "CONTAINER_HOST=x", "CONTAINER_CONNECTION=x", "KEEP_ME=1"});
  ASSERT_EQ(inspect.code, 0) << inspect.err;
  json in = json::parse(inspect.out);
  EXPECT_EQ(in["rootless"], true);
  EXPECT_EQ(in["state"]["exists"], false);
  std::vector<json> calls = EngineCalls();
  ASSERT_GE(calls.size(), 2u);
  const std::string instance = config_ + "/state/container/environment";
  const json prefix = {"--config", instance + "/client-config", "--host",
                       "unix:///run/user/1000/docker.sock"};
  bool saw_info = false, saw_ls = false;
  for (const json& call : calls) {
    std::vector<json> args = call["args"];
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(json(std::vector<json>(args.begin(), args.begin() + 4)), prefix);
    const json rest(std::vector<json>(args.begin() + 4, args.end()));
    if (rest == json({"info", "--format",
                      "{{json .SecurityOptions}}\n{{.CgroupDriver}}\n{{.CgroupVersion}}"}))
      saw_info = true;
    if (rest == json({"container", "ls", "--all", "--filter", "label=cn.tolv.profile=" + id,
                      "--format", "{{.ID}}"})) {
      EXPECT_TRUE(saw_info) << "info comes before the listing";
      saw_ls = true;
    }
    for (const char* gone :
         {"DOCKER_HOST", "DOCKER_CONFIG", "DOCKER_CONTEXT", "CONTAINER_HOST", "CONTAINER_CONNECTION"})
      EXPECT_FALSE(call["env"].contains(gone)) << gone;
    EXPECT_EQ(call["env"]["KEEP_ME"], "1");
  }
  EXPECT_TRUE(saw_info);
  EXPECT_TRUE(saw_ls);
}

TEST_F(ContainerDriverE2ETest, InspectionAnswers) {
  Configure(Docker().dump());
  const std::string id = Identity();
  const std::string name = "tolv-" + id;
  struct Case {
    const char* name;
    json containers;
    std::string security;
    std::string error;
  };
  json ptrace = Container(id, name);
  ptrace["HostConfig"]["CapAdd"] = {"CAP_SYS_PTRACE"};
  json slice = Container(id, name);
  slice["HostConfig"]["CgroupParent"] = "user.slice";
  const std::string rootless = "[\"name=seccomp\",\"name=rootless\"]\nsystemd\n2\n";
  const std::vector<Case> cases = {
      {"not rootless", json::array({Container(id, name)}), "[\"name=seccomp\"]\nsystemd\n2\n",
       "Tolv 容器必须由独立 rootless 引擎运行"},
      {"cgroupfs", json::array({Container(id, name)}), "[\"name=rootless\"]\ncgroupfs\n2\n",
       "容器引擎必须使用 systemd 和 cgroup v2，以执行 CPU、内存与进程数限额"},
      {"other identity", json::array({Container(std::string(32, '0'), "tolv-x")}), rootless,
       "容器身份与当前 Tolv 配置不匹配"},
      {"two current", json::array({Container(id, name), Container(id, "other")}), rootless,
       "容器标识不唯一"},
      {"ptrace", json::array({ptrace}), rootless, "容器存在额外系统权限"},
      {"cgroup parent", json::array({slice}), rootless,
       "已有容器缺少当前配置的宿主资源边界；保留原数据，拒绝无约束启动"},
      {"running", json::array({Container(id, name, true)}), rootless, "容器挂载检查仅支持 Linux"},
  };
  for (const auto& c : cases) {
    Scenario(c.containers, c.security);
    LinkOutcome in = Tool({"container-inspect"});
    EXPECT_EQ(in.code, 1) << c.name;
    EXPECT_EQ(in.err, c.error + "\n") << c.name;
  }

  Scenario(json::array({Container(id, name), Container(id, name + "-archive-0123abcd")}));
  LinkOutcome stopped = Tool({"container-inspect"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  json in = json::parse(stopped.out);
  EXPECT_EQ(in["state"]["container_id"], "c0ffee" + name);
  EXPECT_EQ(in["state"]["memory_bytes"], 4294967296);
  EXPECT_EQ(in["state"]["cpus"], 4);
  EXPECT_EQ(in["state"]["storage_path"], "/home/u/.local/share/docker");
  EXPECT_EQ(in["evidence"],
            "rootless 引擎；无默认网络或宿主目录挂载；等待运行中的网络与文件共享检查");

  Scenario(json::array({Container(id, name, true)}));
  LinkOutcome state = Tool({"container-state"});
  ASSERT_EQ(state.code, 0) << state.err;
  json st = json::parse(state.out);
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["memory_bytes"], 0);
  EXPECT_EQ(st["cpus"], 0);
  EXPECT_NE(state.out.find("容器挂载检查仅支持 Linux"), std::string::npos) << state.out;
  EXPECT_NE(state.out.find("容器资源边界仅支持 Linux"), std::string::npos) << state.out;

  std::ofstream(engine_dir_ + "/scenario.json", std::ios::trunc)
      << json({{"info_security", {{"stdout", rootless}}},
               {"ls", {{"stderr", "boom\n"}, {"exit", 1}}}})
             .dump();
  LinkOutcome boom = Tool({"container-state"});
  EXPECT_EQ(boom.code, 1);
  EXPECT_TRUE(boom.err.starts_with("容器引擎操作失败: ")) << boom.err;
  EXPECT_TRUE(boom.err.ends_with(": boom\n")) << boom.err;
}

TEST_F(ContainerDriverE2ETest, AccessScriptWaitingTooLongForSSH) {
  json podman = Docker();
  podman["engine"] = "podman";
  podman.erase("socket");
  Configure(podman.dump());
  std::ofstream(engine_dir_ + "/scenario.json", std::ios::trunc)
      << json({{"exec", {{{"exit", 75}}}}}).dump();
  guest::guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sam42";
  ASSERT_TRUE(guest::guestprofile::Create(config_, o));
  auto rt = guest::containerenv::Runtime::Load(config_);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(rt->InstallAccessInto(base::Context::Background(), "cid").message(),
            "容器 SSH 服务 30 秒内未就绪，请稍后重试启动；原容器文件已保留");
}

TEST_F(DriverE2ETest, VuvuChildEnvironmentKeepsOnlyTheUsersValue) {
  const std::string home = config_ + "/state/vuvu";
  LinkOutcome with = Tool({"vm-child-env", home}, "", {"VUVU_HOME=X", "vuvu_home=lower", "KEEP=1"});
  ASSERT_EQ(with.code, 0) << with.err;
  EXPECT_TRUE(with.out.ends_with("\nVUVU_HOME=X\n")) << with.out;
  EXPECT_EQ(with.out.find("VUVU_HOME="), with.out.rfind("VUVU_HOME="));
  EXPECT_EQ(with.out.find("vuvu_home="), std::string::npos) << with.out;
  EXPECT_NE(with.out.find("KEEP=1\n"), std::string::npos);
  LinkOutcome without = Tool({"vm-child-env", home}, "", {"KEEP=1"});
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_EQ(without.out.find("VUVU_HOME="), std::string::npos) << without.out;
}

TEST_F(DriverE2ETest, VuvuInstanceRecords) {
  const std::string home = config_ + "/state/vuvu";
  LinkOutcome missing = Tool({"vm-instance", home, "env-1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "no such VM: env-1\n");

  std::ofstream(instance_ + "/vuvu.yaml") << "cpus: [\n";
  LinkOutcome broken = Tool({"vm-instance", home, "env-1"});
  ASSERT_EQ(broken.code, 0) << broken.err;
  json b = json::parse(broken.out);
  EXPECT_EQ(b["status"], "Broken");
  EXPECT_NE(b["config_error"], "");
  EXPECT_EQ(b["orphaned"], false);

  std::ofstream(instance_ + "/vuvu.yaml") << kVuvuImages << "cpus: 2\nssh:\n  localPort: 60022\n";
  LinkOutcome stopped = Tool({"vm-instance", home, "env-1"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out,
            "{\"name\":\"env-1\",\"status\":\"Stopped\",\"dir\":\"" + instance_ +
                "\",\"vm_type\":\"qemu\",\"ssh_port_config\":60022,\"config_error\":\"\","
                "\"orphaned\":false}\n");
}

TEST_F(DriverE2ETest, VuvuIdentityRotationAndHostName) {
  const std::string home = config_ + "/state/vuvu";
  const std::string yaml = instance_ + "/vuvu.yaml";
  const std::string original = std::string("# the environment's VM\n") + kVuvuImages +
                               "cpus: 2  # two\nssh:\n  localPort: 60022\n";
  std::ofstream(yaml) << original;
  LinkOutcome no_identity = Tool({"vm-set-hostname", home, "env-1", "LAPTOP-ABC1234"});
  EXPECT_EQ(no_identity.code, 1);
  EXPECT_EQ(no_identity.err, "the Vuvu instance must be stopped and have a guest identity\n");
  EXPECT_EQ(ReadFile(yaml), original);

  json identity = {{"hostname", "DESKTOP-ABC1234"},
                   {"uuid", "0123abcd-0123-4abc-8def-0123456789ab"},
                   {"macAddress", "02:11:22:33:44:55"},
                   {"gatewayMacAddress", "02:11:22:33:44:55"}};
  LinkOutcome same_mac = Tool({"vm-rotate-identity", home, "env-1", identity.dump()});
  EXPECT_EQ(same_mac.code, 1);
  EXPECT_EQ(same_mac.err, "guest and gateway MAC must differ\n");
  EXPECT_EQ(ReadFile(yaml), original);
  for (const auto& e : std::filesystem::directory_iterator(instance_))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

  std::ofstream(instance_ + "/vz-identifier") << "x";
  std::ofstream(instance_ + "/cidata.iso") << "x";
  identity["gatewayMacAddress"] = "06:11:22:33:44:56";
  LinkOutcome rotated = Tool({"vm-rotate-identity", home, "env-1", identity.dump()});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(rotated.out, "{\"previous\":null,\"removed\":true}\n");
  const std::string written = ReadFile(yaml);
  EXPECT_TRUE(written.starts_with(original)) << written;
  EXPECT_NE(written.find("DESKTOP-ABC1234"), std::string::npos) << written;
  EXPECT_FALSE(std::filesystem::exists(instance_ + "/vz-identifier"));
  EXPECT_FALSE(std::filesystem::exists(instance_ + "/cidata.iso"));

  LinkOutcome renamed = Tool({"vm-set-hostname", home, "env-1", "LAPTOP-XYZ9876"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  std::string expected = written;
  expected.replace(expected.find("DESKTOP-ABC1234"), 15, "LAPTOP-XYZ9876");
  EXPECT_EQ(ReadFile(yaml), expected);
  LinkOutcome again = Tool({"vm-rotate-identity", home, "env-1", identity.dump()});
  ASSERT_EQ(again.code, 0) << again.err;
  json previous = identity;
  previous["hostname"] = "LAPTOP-XYZ9876";
  EXPECT_EQ(json::parse(again.out), (json{{"previous", previous}, {"removed", false}}));
}

TEST_F(GuestLinkE2ETest, VuvuChildEnvironment) {
  LinkOutcome without = Tool({"vm-child-env", config_ + "/state/vuvu"});
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_EQ(without.out.find("VUVU_HOME="), std::string::npos);
  LinkOutcome with = Tool({"vm-child-env", config_ + "/state/vuvu"}, "", {"VUVU_HOME=/user/vuvu"});
  ASSERT_EQ(with.code, 0);
  EXPECT_TRUE(with.out.ends_with("\nVUVU_HOME=/user/vuvu\n")) << with.out;
  EXPECT_EQ(with.out.find("VUVU_HOME="), with.out.rfind("VUVU_HOME="));
}

}  // namespace
}  // namespace tolv
