#include "internal/foundation/platform/data_protection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include "internal/foundation/json/nlohmann.h"
#include <sstream>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/secret_store.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/keyring.h"
#include "tests/support/paths.h"

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFile;
using tolv::testing::Keyring;
using tolv::testing::ScopedEnv;

constexpr char kSchema[] = "org.tolv.DataProtection";

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

uint8_t SourceOf(const std::string& blob) { return static_cast<uint8_t>(blob.at(4)); }

std::string HexOf(std::string_view bytes) {
  if (bytes.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

class DataProtectionTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = Path("data");
    // Nothing listens here, so the keyring is unavailable unless a test
    // starts one.
    SetBus("unix:path=" + Path("no-such-bus"));
    data_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_);
  }
  void TearDown() override {
    keyring_.reset();
    data_env_.reset();
    bus_env_.reset();
    TempDirTest::TearDown();
  }

  // The earlier value goes back first, so that the original one is what the
  // last restore brings back.
  void SetBus(const std::string& address) {
    bus_env_.reset();
    bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address);
  }

  void StartKeyring() {
    auto k = Keyring::Start(Path(""));
    ASSERT_TRUE(k) << k.error().message();
    keyring_ = std::move(*k);
    SetBus(keyring_->address());
  }

  // A protector as a fresh process of this user would make it.
  std::unique_ptr<DataProtector> NewProtector(std::chrono::milliseconds timeout = 2s) {
    return std::make_unique<DataProtector>(
        DataProtector::Options{.keyring = SecretServiceKeyStore(timeout)});
  }

  struct ToolLine {
    std::string status;  // "ok", "cannot-seal", "cannot-open" or "error"
    std::string data;    // the output bytes, or the error text
  };
  // Runs the operations in a new process with this test's environment.
  std::vector<ToolLine> RunTool(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.name = TOLV_DATA_PROTECTION_TOOL;
    cmd.args = std::move(args);
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << out.error().message();
    std::vector<ToolLine> lines;
    if (!out) return lines;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
      size_t sp = line.find(' ');
      ToolLine l{line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)};
      if (l.status == "ok") l.data = Unhex(l.data);
      lines.push_back(std::move(l));
    }
    return lines;
  }

  std::string KeyFile() const { return data_ + "/Tolv/data-protection/user-key.json"; }

  std::string data_;
  std::unique_ptr<ScopedEnv> bus_env_;
  std::unique_ptr<ScopedEnv> data_env_;
  std::unique_ptr<Keyring> keyring_;
};

TEST_F(DataProtectionTest, KeyFileRoundTripWithoutKeyring) {
  auto p = NewProtector();
  const std::string secret = std::string("token\0with nul \xff", 16);
  auto blob = p->Protect("credentials", secret);
  ASSERT_TRUE(blob) << blob.error().message();

  ASSERT_GE(blob->size(), 21u + 12u + secret.size() + 16u);
  EXPECT_EQ(blob->substr(0, 4), "TDP1");
  EXPECT_EQ(SourceOf(*blob), 2);
  EXPECT_EQ(blob->size(), 21u + 12u + secret.size() + 16u);
  EXPECT_EQ(blob->find("token"), std::string::npos);

  // The key file: a private record in a private folder, naming the key the
  // blob names.
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(data_ + "/Tolv/data-protection"), 0700u);
  auto doc = nlohmann::json::parse(ReadFile(KeyFile()));
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["key_id"], HexOf(blob->substr(5, 16)));
  EXPECT_EQ(doc["key"].get<std::string>().size(), 44u);

  auto back = p->Unprotect("credentials", *blob);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, secret);

  // Another process of the same user opens it, and seals under the same key
  // without replacing the file.
  const std::string before = ReadFile(KeyFile());
  auto q = NewProtector();
  auto again = q->Unprotect("credentials", *blob);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, secret);
  auto other = q->Protect("", "");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->substr(5, 16), blob->substr(5, 16));
  EXPECT_NE(other->substr(21, 12), blob->substr(21, 12)) << "nonces repeat";
  EXPECT_EQ(ReadFile(KeyFile()), before);
  auto empty = q->Unprotect("", *other);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

// The keyring cases run each protector in a process of its own (the test
// program itself never talks to the keyring): a fresh process is what these
// cases are about, and the process's session bus connection stays with the
// first bus it reaches.
TEST_F(DataProtectionTest, KeyringRoundTripWritesNoKeyFile) {
  StartKeyring();
  if (HasFatalFailure()) return;
  const std::string secret = "refresh-token";
  auto reachable = RunTool({"keyring", "-", "-"});
  ASSERT_EQ(reachable.size(), 1u);
  ASSERT_EQ(reachable[0].status, "ok") << reachable[0].data;
  auto first = RunTool({"protect", "credentials", HexOf(secret)});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, "ok") << first[0].data;
  const std::string blob = first[0].data;
  EXPECT_EQ(SourceOf(blob), 1);
  EXPECT_FALSE(Exists(data_ + "/Tolv")) << "the key file path was used";

  // A new process finds the key in the keyring: it opens the blob, and
  // seals under the same key rather than making a second one.
  auto second = RunTool({"unprotect", "credentials", HexOf(blob), "protect", "other", "-"});
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(second[0].status, "ok") << second[0].data;
  EXPECT_EQ(second[0].data, secret);
  ASSERT_EQ(second[1].status, "ok") << second[1].data;
  EXPECT_EQ(SourceOf(second[1].data), 1);
  EXPECT_EQ(second[1].data.substr(5, 16), blob.substr(5, 16));
  auto items = keyring_->CountItems(kSchema);
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(*items, 1);
  EXPECT_FALSE(Exists(data_ + "/Tolv"));

  // The purpose binds here as well.
  auto wrong = RunTool({"unprotect", "other purpose", HexOf(blob)});
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].status, "cannot-open");

  // Without the keyring its blobs do not open: the key file (made now for
  // sealing) is no substitute.
  keyring_.reset();
  SetBus("unix:path=" + Path("no-such-bus"));
  auto gone = RunTool({"protect", "p", "-", "unprotect", "credentials", HexOf(blob)});
  ASSERT_EQ(gone.size(), 2u);
  ASSERT_EQ(gone[0].status, "ok") << gone[0].data;
  EXPECT_EQ(SourceOf(gone[0].data), 2);
  EXPECT_EQ(gone[1].status, "cannot-open");
}

TEST_F(DataProtectionTest, LockedCollectionFallsBackWithoutPrompt) {
  StartKeyring();
  if (HasFatalFailure()) return;
  auto before = RunTool({"protect", "p", HexOf("sealed while unlocked")});
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0].status, "ok") << before[0].data;
  const std::string keyring_blob = before[0].data;
  ASSERT_EQ(SourceOf(keyring_blob), 1);
  ASSERT_FALSE(keyring_->LockDefaultCollection());

  // A long deadline: a refusal that comes quickly came from the lock check,
  // not from waiting for the keyring (or a user) to answer.
  const auto start = std::chrono::steady_clock::now();
  auto after = RunTool({"--timeout-ms", "60000", "protect", "p", HexOf("sealed while locked"),
                        "unprotect", "p", HexOf(keyring_blob)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(after.size(), 2u);
  ASSERT_EQ(after[0].status, "ok") << after[0].data;
  EXPECT_EQ(SourceOf(after[0].data), 2);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(after[1].status, "cannot-open") << after[1].data;
  EXPECT_LT(took, 30s) << "waited for an answer instead of refusing";

  // The key-file blob opens in another process, and nothing unlocked the
  // collection meanwhile.
  auto later = RunTool(
      {"--timeout-ms", "60000", "unprotect", "p", HexOf(after[0].data), "protect", "p", "-"});
  ASSERT_EQ(later.size(), 2u);
  ASSERT_EQ(later[0].status, "ok") << later[0].data;
  EXPECT_EQ(later[0].data, "sealed while locked");
  ASSERT_EQ(later[1].status, "ok") << later[1].data;
  EXPECT_EQ(SourceOf(later[1].data), 2);
}

TEST_F(DataProtectionTest, RefusesWhatItDidNotSeal) {
  auto p = NewProtector();
  auto sealed = p->Protect("credentials", "the secret text");
  ASSERT_TRUE(sealed) << sealed.error().message();
  const std::string blob = *sealed;

  auto flip = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    std::string purpose;
    std::string blob;
  };
  const Case cases[] = {
      {"wrong purpose", "credentials2", blob},
      {"empty purpose", "", blob},
      {"unknown version", "credentials", "TDP2" + blob.substr(4)},
      {"unknown key source", "credentials", blob.substr(0, 4) + '\x03' + blob.substr(5)},
      {"other key source", "credentials", flip(4).replace(4, 1, 1, '\x01')},
      {"changed key id", "credentials", flip(10)},
      {"changed nonce", "credentials", flip(25)},
      {"changed ciphertext", "credentials", flip(33)},
      {"changed tag", "credentials", flip(blob.size() - 1)},
      {"cut short", "credentials", blob.substr(0, blob.size() - 1)},
      {"header only", "credentials", blob.substr(0, 21 + 12 + 15)},
      {"empty", "credentials", ""},
  };
  for (const Case& c : cases) {
    auto r = p->Unprotect(c.purpose, c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrCannotOpen())) << c.name << ": " << r.error().message();
  }

  // Another user: a data directory of its own, so a key of its own.
  ScopedEnv other("XDG_DATA_HOME", Path("other-user"));
  auto theirs = NewProtector();
  auto r = theirs->Unprotect("credentials", blob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCannotOpen())) << r.error().message();
  // Their own blob, moved across, does not open here either.
  auto their_blob = theirs->Protect("credentials", "the secret text");
  ASSERT_TRUE(their_blob) << their_blob.error().message();
  EXPECT_FALSE(p->Unprotect("credentials", *their_blob));
}

TEST_F(DataProtectionTest, RefusesAKeyFileThatIsNotPrivateAndLeavesItAlone) {
  // A valid key file first, then each way of spoiling it.
  auto blob = NewProtector()->Protect("p", "secret");
  ASSERT_TRUE(blob) << blob.error().message();
  const std::string good = ReadFile(KeyFile());
  const std::string folder = data_ + "/Tolv/data-protection";
  auto doc = nlohmann::json::parse(good);

  struct Case {
    const char* name;
    std::string text;
    mode_t file_mode;
    mode_t folder_mode;
  };
  auto with = [&](const char* member, nlohmann::json value) {
    auto d = doc;
    d[member] = std::move(value);
    return d.dump(2);
  };
  std::string upper = doc["key_id"].get<std::string>();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unpadded = doc["key"].get<std::string>();
  unpadded.pop_back();
  const Case cases[] = {
      {"file readable by the group", good, 0640, 0700},
      {"file readable by all", good, 0644, 0700},
      {"folder open to all", good, 0600, 0755},
      {"version 2", with("version", 2), 0600, 0700},
      {"extra member", with("note", "x"), 0600, 0700},
      {"upper-case key id", with("key_id", upper), 0600, 0700},
      {"unpadded key", with("key", unpadded), 0600, 0700},
      {"short key", with("key", "AAAA"), 0600, 0700},
      {"not JSON", "{", 0600, 0700},
  };
  for (const Case& c : cases) {
    testing::WriteFile(KeyFile(), c.text, c.file_mode);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);

    auto opened = NewProtector()->Unprotect("p", *blob);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(base::Is(opened.error(), ErrCannotOpen())) << c.name;
    auto sealed = NewProtector()->Protect("p", "more");
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_TRUE(base::Is(sealed.error(), ErrCannotSeal())) << c.name;

    EXPECT_EQ(ReadFile(KeyFile()), c.text) << c.name;
    EXPECT_EQ(ModeOf(KeyFile()), c.file_mode) << c.name;
    EXPECT_EQ(ModeOf(folder), c.folder_mode) << c.name;
  }

  // A symbolic link in place of the key file is refused as well.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  testing::WriteFile(Path("elsewhere.json"), good, 0600);
  ASSERT_EQ(::unlink(KeyFile().c_str()), 0);
  ASSERT_EQ(::symlink(Path("elsewhere.json").c_str(), KeyFile().c_str()), 0);
  EXPECT_FALSE(NewProtector()->Unprotect("p", *blob));
  EXPECT_FALSE(NewProtector()->Protect("p", "more"));

  // Restored, the original key opens the blob again.
  ASSERT_EQ(::unlink(KeyFile().c_str()), 0);
  testing::WriteFile(KeyFile(), good, 0600);
  auto opened = NewProtector()->Unprotect("p", *blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "secret");
}

TEST_F(DataProtectionTest, SilentBusCountsAsUnavailable) {
  // A socket that accepts and never answers.
  const std::string socket_path = Path("silent");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path);

  auto p = NewProtector(300ms);
  auto sealed = p->Protect("p", "data");
  ::close(fd);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(SourceOf(*sealed), 2);
}

}  // namespace
}  // namespace tolv::platform
