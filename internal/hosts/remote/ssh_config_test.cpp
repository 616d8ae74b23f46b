/*
 * Tests the configuration reader from its smallest step to the whole: splitting lines, matching
 * patterns, refusing files, resolving aliases, the JSON form and the revision, and then the rules
 * for files on disk. Most tests are tables run by one loop, and the larger ones trace the case
 * name so that a failure points to its row. Both fixtures pin the host platform to linux and clear
 * the setting afterwards, since the check of agent paths depends on it. Tests whose result depends
 * on HOME or USER set these themselves.
 */
#include "internal/hosts/remote/ssh_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/test_util.h"

namespace tolv::hosts::remote {
namespace {

using testing::CodeOf;

using platform::testing::ScopedEnv;

// Pins the platform because AliasProfile passes it to the check of agent socket paths. Without the
// pin, the rows with agent paths could turn out differently on another system.
class SSHConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetHostPlatformForTesting("linux"); }
  void TearDown() override { platform::SetHostPlatformForTesting(""); }
};

TEST_F(SSHConfigTest, SplittingLinesIntoWords) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    // True unless a row says otherwise; just the rows with an open quote do.
    bool closed = true;
  };
  // The Port rows show that one "=" is taken with or without blanks around it, while a second one
  // becomes a value. In the SetEnv row "=" is plain text, because the keyword is already complete.
  // The rows with empty quotes make sure that an empty value is still counted as a word.
  const std::vector<Case> cases = {
      {"Host a b", {"Host", "a", "b"}},
      {"  \tHostName\t box.lan  ", {"HostName", "box.lan"}},
      {"Port=22", {"Port", "22"}},
      {"Port = 22", {"Port", "22"}},
      {"Port =22", {"Port", "22"}},
      {"Port= 22", {"Port", "22"}},
      {"Port == 22", {"Port", "=", "22"}},
      {"SetEnv A=b C=d", {"SetEnv", "A=b", "C=d"}},
      {"User al # comment", {"User", "al"}},
      {"User al#ice", {"User", "al"}},
      {"# only a comment", {}},
      {"", {}},
      {"User \"al#ice\"", {"User", "al#ice"}},
      {"HostName \"two words\" x", {"HostName", "two words", "x"}},
      {"User a\"b c\"d", {"User", "ab cd"}},
      {"IdentityAgent \"\"", {"IdentityAgent", ""}},
      {"User \"\" \"\"", {"User", "", ""}},
      {"User \\\"quoted\\\"", {"User", "\"quoted\""}},
      {"User \"in \\\" side\"", {"User", "in \" side"}},
      {"User a\\b", {"User", "a\\b"}},
      {"User \"open", {"User", "open"}, false},
      {"User \"a # b", {"User", "a # b"}, false},
  };
  for (const Case& c : cases) {
    SSHConfigWords got = SplitSSHConfigLine(c.line);
    EXPECT_EQ(got.words, c.words) << c.line;
    // The words are compared for unclosed lines as well, so the text gathered up to the end of the
    // line must still be returned.
    EXPECT_EQ(got.quotes_closed, c.closed) << c.line;
  }
}

TEST_F(SSHConfigTest, HostPatterns) {
  struct Case {
    std::string pattern, alias;
    bool match;
  };
  // In "*a" against "aaa" the star has to take in the first two letters; a matcher that settles
  // for the first "a" would fail. An empty pattern matches an empty alias and nothing else.
  const std::vector<Case> cases = {
      {"*", "anything", true},
      {"*", "", true},
      {"box", "BOX", true},
      {"Box", "box", true},
      {"box", "box2", false},
      {"*.lan", "a.lan", true},
      {"*.lan", "a.lan.x", false},
      {"a*b*c", "aXXbYYbZc", true},
      {"a*b*c", "aXXbYYbZ", false},
      {"b?x", "box", true},
      {"b?x", "bx", false},
      {"*a", "aaa", true},
      {"**", "x", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SSHHostMatch(c.pattern, c.alias), c.match) << c.pattern << " ~ " << c.alias;
  }
  EXPECT_TRUE(SSHHostApplies({"a", "b"}, "b"));
  // The star matches first, and the negation after it still wins.
  EXPECT_FALSE(SSHHostApplies({"*", "!c"}, "c"));
  EXPECT_TRUE(SSHHostApplies({"*", "!c"}, "d"));
  EXPECT_FALSE(SSHHostApplies({"!c"}, "d")) << "a negation alone applies to nothing";
  // The alias equals the second pattern apart from case, but the negated wildcard, also compared
  // without case, shuts it out.
  EXPECT_FALSE(SSHHostApplies({"!*.lan", "box.lan"}, "BOX.lan"));
}

TEST_F(SSHConfigTest, WholeFileRefusals) {
  const std::string kFormat = "SSH 配置指令格式无效";
  const std::string kUnsupported =
      "暂不支持包含 Include 或 Match 的 SSH 配置，请手动添加主机；不会执行配置中的命令";
  // This text and the next two go one past their limits: 129 patterns where 128 are allowed, 101
  // aliases where 100 are, and 8193 directives where 8192 are.
  std::string many_patterns = "Host";
  for (int i = 0; i < 129; ++i) many_patterns += " p" + std::to_string(i);
  std::string many_aliases;
  // The names must differ, because a repeated alias is counted once.
  for (int i = 0; i < 101; ++i) many_aliases += "Host h" + std::to_string(i) + "\n";
  std::string many_directives = "Host a\n";
  for (int i = 0; i < 8193; ++i) many_directives += "SendEnv X\n";

  struct Case {
    std::string name, text, code, message;
  };
  // The long line has 2 + 65535 = 65537 bytes, one over the limit, and being a comment does not
  // exempt it. The zero-byte row gives its length of 8, as the string would otherwise end at that
  // byte. The control row is split into two literals so that the "b" is not read as part of the
  // hex escape. "Host" alone before an Include shows that the format check comes first.
  const std::vector<Case> cases = {
      {"include after hosts", "Host a\n  HostName a.lan\ninclude other.conf\n",
       "ssh_config_unsupported", kUnsupported},
      {"INCLUDE", "INCLUDE x\nHost a\n", "ssh_config_unsupported", kUnsupported},
      {"match", "Host a\nMatch host a exec \"touch /tmp/x\"\n", "ssh_config_unsupported",
       kUnsupported},
      {"keyword alone", "Host a\nCompression\n", "ssh_config_invalid", kFormat},
      {"keyword with digit first", "1Port 22\n", "ssh_config_invalid", kFormat},
      {"keyword with underscore", "Po_rt 22\n", "ssh_config_invalid", kFormat},
      {"keyword too long", std::string(65, 'k') + " x\n", "ssh_config_invalid", kFormat},
      {"control in value",
       "User a\x01"
       "b\n",
       "ssh_config_invalid", kFormat},
      {"keyword check before include", "Host\nInclude x\n", "ssh_config_invalid", kFormat},
      {"unclosed quote", "Host a\n User \"dev\n", "ssh_config_invalid", "SSH 配置引号未闭合"},
      {"zero byte", std::string("Host a\0\n", 8), "ssh_config_invalid",
       "SSH 配置过大或不是有效的 UTF-8 文本"},
      {"invalid UTF-8", "Host caf\xC3\n", "ssh_config_invalid",
       "SSH 配置过大或不是有效的 UTF-8 文本"},
      {"over 1 MiB", std::string(kMaxSSHConfigBytes + 1, '\n'), "ssh_config_invalid",
       "SSH 配置过大或不是有效的 UTF-8 文本"},
      {"long line", "# " + std::string(64 * 1024 - 1, 'x') + "\n", "ssh_config_invalid",
       "SSH 配置行过长或无法读取"},
      {"129 patterns", many_patterns, "ssh_config_limit", "单个 Host 段的匹配规则过多"},
      {"long pattern", "Host " + std::string(254, 'a'), "ssh_config_limit",
       "SSH 主机别名或匹配规则过长"},
      {"101 aliases", many_aliases, "ssh_config_limit", "SSH 配置最多导入 100 个主机别名"},
      {"8193 directives", many_directives, "ssh_config_limit", "SSH 配置指令过多"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows differ only in their text; the local user plays no part in these refusals.
    auto preview = ParseSSHConfig(c.text, "me");
    ASSERT_FALSE(preview);
    EXPECT_EQ(CodeOf(preview.error()), c.code);
    EXPECT_EQ(preview.error().message(), c.message);
  }
}

TEST_F(SSHConfigTest, LimitsThemselvesAreAllowed) {
  std::string text = "Host";
  // The star at the end keeps these patterns from becoming aliases, so they use up nothing of the
  // alias limit.
  for (int i = 0; i < 128; ++i) text += " p" + std::to_string(i) + "*";
  // The longest pattern allowed, and also the first alias. The 99 that follow bring the count to
  // exactly 100.
  text += "\nHost " + std::string(253, 'a') + "\n";
  for (int i = 0; i < 99; ++i) text += "Host h" + std::to_string(i) + "\n";
  // SendEnv is an ignored keyword, so the many lines reach the directive limit without causing an
  // alias to be skipped.
  for (int i = 0; i < 8192; ++i) text += "SendEnv X\n";
  // A line of exactly 64 KiB (its carriage return included).
  text += "# " + std::string(64 * 1024 - 3, 'x') + "\r\n";
  auto preview = ParseSSHConfig(text, "me");
  ASSERT_TRUE(preview) << preview.error().message();
  // The 253-byte alias is too long for a host name of the profile rules.
  EXPECT_EQ(preview->hosts.size(), 99u);
  // The long name gets through the parser's own limit and is refused later, when its profile is
  // checked, so it costs one alias and not the file.
  ASSERT_EQ(preview->skipped.size(), 1u);
  EXPECT_EQ(preview->skipped[0].reason, "主机名、用户名或端口不符合 Tolv 连接要求");
}

// What became of one alias: a host "host:port user agent" or a skip reason.
std::map<std::string, std::string> Outcomes(const SSHConfigPreview& preview) {
  // The map sorts by name, which makes the comparison independent of file order; the order has a
  // test of its own below.
  std::map<std::string, std::string> out;
  for (const HostProfile& p : preview.hosts) {
    // The agent path is added only when there is one, so "a:22 me" also states that the default
    // agent is used.
    out[p.name] = p.host + ":" + std::to_string(p.port) + " " + p.user +
                  (p.auth.agent_socket.empty() ? "" : " " + p.auth.agent_socket);
  }
  for (const SSHConfigSkip& s : preview.skipped) out[s.name] = "skip: " + s.reason;
  return out;
}

TEST_F(SSHConfigTest, AliasOutcomes) {
  // Gives the row with "~/" a known home directory to expand to.
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::string name, text;
    std::map<std::string, std::string> outcomes;
  };
  const std::string kCount = "skip: SSH 配置参数数量无效";
  const std::string kProxy = "skip: 依赖代理、跳板机或主机名规范化，请手动配置";
  // On linux too, a relative agent path and the word "none" get this text.
  const std::string kPipe = "skip: IdentityAgent 需要使用本机 Windows 命名管道";
  // Rows come in pairs where the order matters: with "Host *" first its Port 22 wins for "a", and
  // with it last "a" keeps 2222. "Work" and "work" merge into one alias that takes its user from
  // the first section and its port from the second. "a%%b" expands to "a%b", which the profile
  // check then refuses. The quoted port shows that blanks around the digits are dropped.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"aliases and wildcards",
       "Host a b *.lan\n  HostName %h.internal\nHost !c\n",
       {{"a", "a.internal:22 me"}, {"b", "b.internal:22 me"}}},
      {"star section first wins",
       "Host *\n  Port 22\nHost a\n  Port 2222\nHost b\n",
       {{"a", "a:22 me"}, {"b", "b:22 me"}}},
      {"star section last",
       "Host a\n  Port 2222\nHost *\n  Port 22\nHost b\n",
       {{"a", "a:2222 me"}, {"b", "b:22 me"}}},
      {"directives before any Host apply to all",
       "User root\nHost a\n  User other\n",
       {{"a", "a:22 root"}}},
      {"negated pattern",
       "Host a b\nHost * !b\n  Port 2200\n",
       {{"a", "a:2200 me"}, {"b", "b:22 me"}}},
      {"alias spelled twice", "Host Work\n  User w\nHost work\n  Port 2\n", {{"Work", "Work:2 w"}}},
      {"hostname %h", "Host box\n  HostName %h-int\n", {{"box", "box-int:22 me"}}},
      {"hostname %r", "Host box\n  HostName %r.lan\n", {{"box", "skip: 主机名包含不支持的变量"}}},
      {"hostname trailing %",
       "Host box\n  HostName box%\n",
       {{"box", "skip: 主机名包含不支持的变量"}}},
      {"hostname %%",
       "Host box\n  HostName a%%b\n",
       {{"box", "skip: 主机名、用户名或端口不符合 Tolv 连接要求"}}},
      {"user", "Host a\n  User alice\n", {{"a", "a:22 alice"}}},
      {"user two words", "Host a\n  User al ice\n", {{"a", kCount}}},
      {"hostname two words", "Host a\n  HostName x y\n", {{"a", kCount}}},
      {"proxyjump none", "Host a\n  ProxyJump NONE\n  ProxyCommand none\n", {{"a", "a:22 me"}}},
      {"proxyjump host", "Host a\n  ProxyJump bastion\n", {{"a", kProxy}}},
      {"proxycommand", "Host a\n  ProxyCommand ssh -W %h:%p bastion\n", {{"a", kProxy}}},
      {"identityfile ignored",
       "Host a\n  IdentityFile ~/.ssh/id_ed25519\n  ForwardAgent yes\n",
       {{"a", "a:22 me"}}},
      {"preferred publickey",
       "Host a\n  PreferredAuthentications keyboard-interactive,PublicKey\n",
       {{"a", "a:22 me"}}},
      {"preferred password",
       "Host a\n  PreferredAuthentications password\n",
       {{"a", "skip: PreferredAuthentications 未包含 publickey，请手动选择认证方式"}}},
      {"unsupported option",
       "Host a\n  Ciphers aes256-ctr\n",
       {{"a", "skip: 包含暂不支持的连接选项：ciphers"}}},
      {"certificate file unsupported",
       "Host a\n  CertificateFile ~/.ssh/id-cert.pub\n",
       {{"a", "skip: 包含暂不支持的连接选项：certificatefile"}}},
      {"address family",
       "Host a\n  AddressFamily inet\nHost b\n  AddressFamily ANY\n",
       {{"a", "skip: Tolv 无法保留此连接设置：addressfamily"}, {"b", "b:22 me"}}},
      {"pubkey authentication",
       "Host a\n  PubkeyAuthentication no\n",
       {{"a", "skip: Tolv 无法保留此连接设置：pubkeyauthentication"}}},
      {"canonicalize",
       "Host a\n  CanonicalizeHostname yes\nHost b\n  CanonicalizeHostname no\n",
       {{"a", "skip: Tolv 无法保留此连接设置：canonicalizehostname"}, {"b", "b:22 me"}}},
      {"identities only",
       "Host a\n  IdentitiesOnly yes\nHost b\n  IdentitiesOnly No\n",
       {{"a", "skip: IdentitiesOnly 无法通过导入保留，请手动选择认证方式"}, {"b", "b:22 me"}}},
      {"port values",
       "Host a\n  Port 0\nHost b\n  Port 65536\nHost c\n  Port x22\nHost d\n  Port \" 2022 \"\n",
       {{"a", "skip: SSH 端口无效"},
        {"b", "skip: SSH 端口无效"},
        {"c", "skip: SSH 端口无效"},
        {"d", "d:2022 me"}}},
      {"first failing key gives the reason",
       "Host a\n  Ciphers x\n  User a b\n",
       {{"a", "skip: 包含暂不支持的连接选项：ciphers"}}},
      {"first failing key gives the reason, other order",
       "Host a\n  User a b\n  Ciphers x\n",
       {{"a", kCount}}},
      {"agent default", "Host a\n  IdentityAgent SSH_AUTH_SOCK\n", {{"a", "a:22 me"}}},
      {"agent path",
       "Host a\n  IdentityAgent /run/user/1000/ssh-agent.sock\n",
       {{"a", "a:22 me /run/user/1000/ssh-agent.sock"}}},
      {"agent home",
       "Host a\n  IdentityAgent ~/.1password/agent.sock\n",
       {{"a", "a:22 me /home/me/.1password/agent.sock"}}},
      {"agent empty",
       "Host a\n  IdentityAgent \"  \"\n",
       {{"a", "skip: IdentityAgent 不能为空，请手动选择认证方式"}}},
      {"agent variables",
       "Host a\n  IdentityAgent %d/agent\nHost b\n  IdentityAgent ${XDG}/a\n",
       {{"a", "skip: IdentityAgent 不支持变量展开，请填写完整的本机路径"},
        {"b", "skip: IdentityAgent 不支持变量展开，请填写完整的本机路径"}}},
      {"agent relative", "Host a\n  IdentityAgent agent.sock\n", {{"a", kPipe}}},
      {"agent none", "Host a\n  IdentityAgent none\n", {{"a", kPipe}}},
      {"comments and equals",
       "Host=a # the build box\n  HostName = \"box.lan\" #x\n  Port=2200\n",
       {{"a", "box.lan:2200 me"}}},
      {"windows line ends", "Host a\r\n  User dev\r\r\n", {{"a", "a:22 dev"}}},
      {"byte-order mark", "\xEF\xBB\xBFHost a\n", {{"a", "a:22 me"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "me" is the local user and therefore shows up in each outcome where no User line applies.
    auto preview = ParseSSHConfig(c.text, "me");
    ASSERT_TRUE(preview) << preview.error().message();
    // Compares the complete map, so an unexpected extra alias fails the test as surely as a
    // missing one.
    EXPECT_EQ(Outcomes(*preview), c.outcomes);
    for (const HostProfile& p : preview->hosts) {
      // An imported profile has not been saved, so it has no id yet.
      EXPECT_TRUE(p.id.empty());
      EXPECT_EQ(p.auth.kind, "agent");
      // The configuration supplies neither the platform nor the executable; these are the values a
      // profile has without it.
      EXPECT_EQ(p.platform, "linux");
      EXPECT_EQ(p.executable, "tolv");
      // Holds for the row with an IdentityFile line too: the keyword is accepted, but its path is
      // not taken over.
      EXPECT_TRUE(p.auth.identity_file.empty());
    }
  }
}

TEST_F(SSHConfigTest, PreviewKeepsFileOrderAndAnswersAsJSON) {
  // The names are out of alphabetical order on purpose, so sorting would be noticed. The second
  // "Host skipme" adds no new alias, but its Ciphers line still applies to the one from the first
  // line.
  auto preview = ParseSSHConfig("Host zed skipme alpha\nHost skipme\n  Ciphers x\n", "me");
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->hosts.size(), 2u);
  EXPECT_EQ(preview->hosts[0].name, "zed");
  EXPECT_EQ(preview->hosts[1].name, "alpha");
  auto text = json::Encode(*preview);
  ASSERT_TRUE(text);
  // Fixes the order of the fields. The auth object shows only its kind, so the empty agent and
  // identity paths must be left out.
  EXPECT_TRUE(
      text->starts_with("{\"hosts\":[{\"id\":\"\",\"name\":\"zed\",\"host\":\"zed\","
                        "\"port\":22,\"user\":\"me\",\"platform\":\"linux\","
                        "\"auth\":{\"kind\":\"agent\"},\"executable\":\"tolv\"},"))
      << *text;
  // The search text includes the closing brace, so the revision must be the last field.
  EXPECT_NE(text->find("\"skipped\":[{\"name\":\"skipme\",\"reason\":\"包含暂不支持的连接选项："
                       "ciphers\"}],\"revision\":\"" +
                       preview->revision + "\"}"),
            std::string::npos)
      << *text;

  auto empty = ParseSSHConfig("", "me");
  ASSERT_TRUE(empty);
  // Empty lists must appear as [] and not be left out or written as null.
  EXPECT_EQ(*json::Encode(*empty),
            "{\"hosts\":[],\"skipped\":[],\"revision\":\"" + empty->revision + "\"}");
}

TEST_F(SSHConfigTest, RevisionNamesTheBytesAndTheUser) {
  // The five readings contain no hosts, so only the revision tells them apart. Against the first,
  // one changes the user, one adds a newline, one adds a byte-order mark, and the last repeats it
  // unchanged.
  auto a = ParseSSHConfig("", "me");
  auto b = ParseSSHConfig("", "you");
  auto c = ParseSSHConfig("\n", "me");
  auto d = ParseSSHConfig("\xEF\xBB\xBF", "me");
  auto a_again = ParseSSHConfig("", "me");
  ASSERT_TRUE(a && b && c && d && a_again);
  // 32 bytes of digest written as two hexadecimal digits each.
  EXPECT_EQ(a->revision.size(), 64u);
  EXPECT_EQ(a->revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  // SHA-256 of "" + "\0" + "me".
  EXPECT_EQ(a->revision, "2fab494eee34bbb70cd7b91d4f57e778163a913690a7772a46e188841664eb23");
  EXPECT_EQ(a->revision, a_again->revision);
  EXPECT_NE(a->revision, b->revision);
  EXPECT_NE(a->revision, c->revision);
  EXPECT_NE(a->revision, d->revision) << "the byte-order mark is part of the file's bytes";
}

// Adds a temporary directory to the platform pin. The base class is set up first and torn down
// last, so the directory outlives the test's own settings.
class SSHConfigFileTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    platform::SetHostPlatformForTesting("linux");
  }
  void TearDown() override {
    platform::SetHostPlatformForTesting("");
    TempDirTest::TearDown();
  }
};

TEST_F(SSHConfigFileTest, FileRules) {
  const std::string kUnreadable = "无法读取本机 SSH 配置，请确认文件存在且可读";
  const std::string kNotRegular = "SSH 配置必须是不超过 1 MiB 的普通文件";
  platform::testing::WriteFile(Path("config"), "Host a\n", 0600);
  // One byte over the limit, with the next file exactly at it. Newlines alone are a valid
  // configuration, so size is the only thing that decides between the two.
  platform::testing::WriteFile(Path("big"), std::string(kMaxSSHConfigBytes + 1, '\n'), 0600);
  platform::testing::WriteFile(Path("at-cap"), std::string(kMaxSSHConfigBytes, '\n'), 0600);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  // No one writes to this FIFO. A blocking open for reading would wait for a writer and hang the
  // test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // The target is relative and is looked up from the directory of the link, so it names the
  // regular file written above.
  ASSERT_EQ(::symlink("config", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);

  struct Case {
    std::string name, path, code, message;
  };
  // An empty code means that the reading must succeed. The relative path is refused before the
  // file system is asked, and so gets the text about the local disk and not the one for a missing
  // file. The directory and the FIFO can be opened, so they fail by type with ssh_config_invalid.
  const std::vector<Case> cases = {
      {"regular", Path("config"), "", ""},
      {"link to regular", Path("link"), "", ""},
      {"exactly 1 MiB", Path("at-cap"), "", ""},
      {"missing", Path("missing"), "ssh_config_read", kUnreadable},
      {"dangling link", Path("dangling"), "ssh_config_read", kUnreadable},
      {"relative", "config", "ssh_config_read", "SSH 配置需要位于本机磁盘"},
      {"directory", Path("dir"), "ssh_config_invalid", kNotRegular},
      {"fifo", Path("fifo"), "ssh_config_invalid", kNotRegular},
      {"over 1 MiB", Path("big"), "ssh_config_invalid", kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = ReadSSHConfigFile(c.path, "me");
    if (c.code.empty()) {
      ASSERT_TRUE(preview) << preview.error().message();
      continue;
    }
    ASSERT_FALSE(preview);
    EXPECT_EQ(CodeOf(preview.error()), c.code);
    EXPECT_EQ(preview.error().message(), c.message);
  }
  auto via_link = ReadSSHConfigFile(Path("link"), "me");
  auto direct = ReadSSHConfigFile(Path("config"), "me");
  ASSERT_TRUE(via_link && direct);
  // The revision covers the bytes and the user but not the path, so reading through the link gives
  // the same one.
  EXPECT_EQ(via_link->revision, direct->revision);
  ASSERT_EQ(direct->hosts.size(), 1u);
  EXPECT_EQ(direct->hosts[0].name, "a");
}

TEST_F(SSHConfigFileTest, ReadsTheHomeConfigForTheLocalUser) {
  ASSERT_EQ(::mkdir(Path(".ssh").c_str(), 0700), 0);
  // Only "b" names a user, so "a" shows whether the local user is filled in.
  platform::testing::WriteFile(Path(".ssh/config"), "Host a\nHost b\n  User bob\n", 0600);
  ScopedEnv home("HOME", dir_.c_str());
  // USER is asked first, so LOGNAME and the password database cannot influence the result.
  ScopedEnv user("USER", "carol");
  EXPECT_EQ(LocalUserName(), "carol");
  auto preview = ReadSSHConfig();
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->hosts.size(), 2u);
  EXPECT_EQ(preview->hosts[0].user, "carol");
  EXPECT_EQ(preview->hosts[1].user, "bob");

  // Takes the place of the absolute HOME set above. Being declared later, it is destroyed first.
  ScopedEnv relative("HOME", "relative/home");
  // Must fail on the home directory itself, before a path to the configuration is put together.
  auto refused = ReadSSHConfig();
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "ssh_config_read");
  EXPECT_EQ(refused.error().message(), "无法确定本机用户目录");
}

}  // namespace
}  // namespace tolv::hosts::remote
