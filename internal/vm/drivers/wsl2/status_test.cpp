/*
 * Tests the reading of WSL's listing on plain strings, and the functions that run commands against
 * a fake WSL program. A FakeWsl test puts the fake's answers into a temporary folder, calls the
 * driver with wsl_, then checks the result and, in many cases, the exact list of calls. An answer
 * file holds a command's output, and its ".rc" neighbour the exit status. Files stay until they
 * are replaced or removed, so a later step in a test starts from what the earlier steps left.
 */
#include "internal/vm/drivers/wsl2/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fake_wsl/calls.h"
#include "internal/vm/drivers/wsl2/test_util.h"
#include "tests/support/paths.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::WriteFile;

using test_util::kListHeader;

TEST(ParseListing, StateOfTheInstancesDistribution) {
  struct Case {
    std::string name, listing, want;
  };
  // The instance is "x" throughout, so the distribution looked for is vuvu-x. The vuvu-xy row
  // guards against matching by prefix, and the last one has the name both with and without the
  // default mark but with no state after it.
  const std::vector<Case> cases = {
      {"default mark skipped", std::string(kListHeader) + "* vuvu-x          Running         2\n", "Running"},
      {"plain line", std::string(kListHeader) + "  Ubuntu  Stopped  2\n  vuvu-x  Stopped  2\n", "Stopped"},
      {"CRLF line ends", "  NAME  STATE  VERSION\r\n  vuvu-x  Installing  2\r\n", "Installing"},
      {"not listed", std::string(kListHeader) + "* Ubuntu  Running  2\n  vuvu-xy  Running  2\n", "Uninitialized"},
      {"header never matches", "  NAME  STATE  VERSION\n", "Uninitialized"},
      {"a name without a state column is passed over", "vuvu-x\n* vuvu-x\n", "Uninitialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = ParseListing(c.listing, "x");
    EXPECT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.state, c.want);
  }
}

TEST(ParseListing, BrokenWhenWslCannotTell) {
  State empty = ParseListing("", "x");
  EXPECT_EQ(empty.state, "Broken");
  ASSERT_TRUE(empty.err);
  EXPECT_NE(empty.err.message().find("`x`"), std::string::npos) << empty.err.message();
  EXPECT_NE(empty.err.message().find("wsl --list --verbose"), std::string::npos);

  // Both messages below start from this same text; only the error code added to the first one
  // changes the advice given to the user.
  const std::string none = "Windows Subsystem for Linux has no installed distributions.\r\n";
  State no_distro = ParseListing(none + "Error code: Wsl/WSL_E_DEFAULT_DISTRO_NOT_FOUND\r\n", "x");
  EXPECT_EQ(no_distro.state, "Broken");
  EXPECT_EQ(no_distro.err.message(),
            "failed to read instance state for instance `x` because no distro is installed,try running `wsl "
            "--install -d Ubuntu` and then re-running Vuvu");
  State no_kernel = ParseListing(none, "x");
  EXPECT_EQ(no_kernel.state, "Broken");
  EXPECT_NE(no_kernel.err.message().find("because there is no WSL kernel installed"), std::string::npos);
}

// The fake WSL program of tests/fixtures answers from the files of a folder.
class FakeWsl : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The variable is set after the base SetUp because it points the fake at this test's own
    // folder, dir_. The optional lets ScopedEnv be built here instead of with the fixture, and it
    // lasts as long as the fixture does.
    env_.emplace("FAKE_WSL_DIR", dir_);
    wsl_.program = TOLV_FAKE_WSL_PATH;
  }
  void Answer(const std::string& file, const std::string& text) { WriteFile(Path(file), text, 0644); }
  // Gives one entry for each run of the fake, its arguments joined by tabs, so a comparison with a
  // whole list also catches calls that should not have been made.
  std::vector<std::string> Calls() { return testing::FakeWslCalls(dir_); }
  Wsl wsl_;
  std::optional<ScopedEnv> env_;
};

TEST_F(FakeWsl, StatusReadsTheUtf16Listing) {
  Answer("listing", std::string(kListHeader) + "* vuvu-dev        Running         2\r\n");
  State s = GetWslStatus(base::Context::Background(), wsl_, "dev");
  EXPECT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(s.state, "Running");
  EXPECT_EQ(Calls(), std::vector<std::string>{"--list\t--verbose"});
}

TEST_F(FakeWsl, FailedListingCarriesItsOutput) {
  Answer("listing", "The service cannot be started.\r\n");
  Answer("listing.rc", "3\n");
  State s = GetWslStatus(base::Context::Background(), wsl_, "dev");
  // A listing that fails to run gives an empty state, not "Broken"; it is InspectStatus that turns
  // the error into that word.
  EXPECT_TRUE(s.state.empty());
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(s.err.message().starts_with("failed to run `wsl --list --verbose`, err: ")) << s.err.message();
  // The answer contains a line end, so the message shows it in double quotes with escapes, which
  // is why the backslashes are doubled here.
  EXPECT_NE(s.err.message().find("(out=\"The service cannot be started.\\r\\n\")"), std::string::npos)
      << s.err.message();
}

TEST_F(FakeWsl, InspectStatusOfARunningDistribution) {
  Answer("listing", std::string(kListHeader) + "  vuvu-dev  Running  2\n");
  Answer("bash.out", "172.28.1.5 10.0.0.2\n");
  config::doradize::Instance inst;
  inst.name = "dev";
  // A port set beforehand shows that the inspection replaces it with 22.
  inst.ssh_local_port = 60022;
  EXPECT_EQ(InspectStatus(base::Context::Background(), wsl_, inst), "Running");
  EXPECT_EQ(inst.status, "Running");
  EXPECT_EQ(inst.ssh_local_port, 22);
  EXPECT_EQ(inst.ssh_address, "172.28.1.5 10.0.0.2") << "the first command's output is taken as it is";
  EXPECT_TRUE(inst.errors.empty());
  // Two calls and no more: the listing, then the first address command, whose success keeps the
  // two fallbacks from running.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--list\t--verbose", "-d\tvuvu-dev\tbash\t-c\thostname -I | cut -d ' ' -f1"}));
}

TEST_F(FakeWsl, InspectStatusAsksNoAddressUnlessRunning) {
  Answer("listing", std::string(kListHeader) + "  vuvu-dev  Stopped  2\n");
  // An address is ready to be given, so the empty ssh_address and the single call show that it was
  // not asked for, rather than that asking failed.
  Answer("bash.out", "172.28.1.5\n");
  config::doradize::Instance inst;
  inst.name = "dev";
  EXPECT_EQ(InspectStatus(base::Context::Background(), wsl_, inst), "Stopped");
  EXPECT_EQ(inst.ssh_local_port, 22);
  EXPECT_TRUE(inst.ssh_address.empty());
  EXPECT_EQ(Calls().size(), 1u);

  Answer("calls", "");
  ::unlink(Path("listing").c_str());  // WSL prints nothing: broken
  config::doradize::Instance broken;
  broken.name = "dev";
  EXPECT_EQ(InspectStatus(base::Context::Background(), wsl_, broken), "Broken");
  EXPECT_EQ(broken.ssh_local_port, 22);
  // One error, from the empty listing; a broken instance is not asked for its address, which would
  // have added nothing but a second one.
  ASSERT_EQ(broken.errors.size(), 1u);
}

TEST_F(FakeWsl, AddressFallsBackToTheRouteThenHostname) {
  // There is no answer for bash, so the first command fails and sh is the second call.
  Answer("sh.out", "172.28.1.9\n");
  auto a = GetSSHAddress(base::Context::Background(), wsl_, "dev");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(*a, "172.28.1.9");
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "-d\tvuvu-dev\tsh\t-c\tip route get 1 | awk '{gsub(\"^.*src \",\"\"); print $1; exit}'");

  ::unlink(Path("sh.out").c_str());
  // With the answer for sh gone as well, the third command is reached. The blanks around the
  // address show that the text is trimmed before it is parsed and returned.
  Answer("hostname.out", " 172.28.1.10 \n");
  a = GetSSHAddress(base::Context::Background(), wsl_, "dev");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(*a, "172.28.1.10");
}

TEST_F(FakeWsl, LoopbackOrFailedHostnameIsRefusedWithItsOutput) {
  // A text with a line end is quoted with escapes rather than backquotes.
  struct Case {
    std::string answer, out;
  } cases[] = {{"127.0.1.1\n", "(out=\"127.0.1.1\\n\")"}, {"::1\n", "(out=\"::1\\n\")"},
               {"guest\n", "(out=\"guest\\n\")"}, {"127.0.0.1", "(out=`127.0.0.1`)"}};
  for (const auto& [answer, out] : cases) {
    Answer("hostname.out", answer);
    auto a = GetSSHAddress(base::Context::Background(), wsl_, "dev");
    ASSERT_FALSE(a.has_value()) << answer;
    EXPECT_TRUE(a.error().message().starts_with("failed to get hostname for instance `dev`, err: "))
        << a.error().message();
    EXPECT_NE(a.error().message().find(out), std::string::npos) << a.error().message();
  }
  // Here the command fails with status 2, so the error is the run's own and the printed text is
  // only quoted, not parsed.
  Answer("hostname.out", "oops\n");
  Answer("hostname.rc", "2\n");
  auto a = GetSSHAddress(base::Context::Background(), wsl_, "dev");
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().message().find("err: exit status 2 (out=\"oops\\n\")"), std::string::npos) << a.error().message();

  config::doradize::Instance inst;
  inst.name = "dev";
  // A failed address lookup must not wipe an address found earlier. The status stays "Running" as
  // well, since it comes from the listing alone; the failure shows only in errors.
  inst.ssh_address = "keep";
  Answer("listing", "  vuvu-dev  Running  2\n");
  EXPECT_EQ(InspectStatus(base::Context::Background(), wsl_, inst), "Running");
  EXPECT_EQ(inst.ssh_address, "keep");
  EXPECT_EQ(inst.errors.size(), 1u);
}

TEST_F(FakeWsl, StopTerminatesTheDistribution) {
  // Without an answer file the fake's terminate succeeds, which gives the plain case first. One
  // call is expected, as stopping does not read the listing.
  EXPECT_FALSE(StopVM(base::Context::Background(), wsl_, "dev"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"--terminate\tvuvu-dev"});
  Answer("terminate.out", "There is no distribution with the supplied name.\r\n");
  Answer("terminate.rc", "1\n");
  base::Error err = StopVM(base::Context::Background(), wsl_, "dev");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to run `wsl.exe --terminate vuvu-dev`: ")) << err.message();
  EXPECT_NE(err.message().find("(out=\"There is no distribution with the supplied name.\\r\\n\")"),
            std::string::npos)
      << err.message();
}

TEST_F(FakeWsl, DeleteUnregistersOnlyAListedDistribution) {
  for (const char* state : {"Running", "Stopped", "Installing"}) {
    // The call log is emptied in each round, so the two calls expected below belong to this state
    // alone.
    Answer("calls", "");
    Answer("listing", std::string(kListHeader) + "  vuvu-dev  " + state + "  2\n");
    EXPECT_FALSE(DeleteVM(base::Context::Background(), wsl_, "dev")) << state;
    EXPECT_EQ(Calls(), (std::vector<std::string>{"--list\t--verbose", "--unregister\tvuvu-dev"})) << state;
  }
  Answer("calls", "");
  // Only another distribution is listed. Deleting then succeeds without an unregister call, so a
  // deletion can be repeated.
  Answer("listing", std::string(kListHeader) + "  Ubuntu  Running  2\n");
  EXPECT_FALSE(DeleteVM(base::Context::Background(), wsl_, "dev"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"--list\t--verbose"});

  Answer("listing", std::string(kListHeader) + "  vuvu-dev  Stopped  2\n");
  // The listing is read without trouble here, so the error must come from the unregister step and
  // name that command.
  Answer("unregister.rc", "4\n");
  base::Error err = DeleteVM(base::Context::Background(), wsl_, "dev");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to run `wsl.exe --unregister vuvu-dev`: ")) << err.message();

  // WSL printing nothing is an error reading the state: nothing is removed.
  Answer("calls", "");
  ::unlink(Path("listing").c_str());
  err = DeleteVM(base::Context::Background(), wsl_, "dev");
  ASSERT_TRUE(err);
  EXPECT_EQ(Calls(), std::vector<std::string>{"--list\t--verbose"});
}

}  // namespace
}  // namespace tolv::vm::drivers::wsl2
