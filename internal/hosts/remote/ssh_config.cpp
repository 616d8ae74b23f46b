/*
 * Turns OpenSSH client configuration text into host profiles in two passes. The first pass walks
 * the lines, enforces the limits and the format, and collects pattern sets, directives and literal
 * aliases; a breach there refuses the whole file. The second pass resolves each alias against the
 * directives in file order and gives either a profile or a reason that skips this alias alone.
 * ReadSSHConfig finds the home directory and the user, ReadSSHConfigFile adds the checks on the
 * file itself, and both end in ParseSSHConfig.
 */
#include "internal/hosts/remote/ssh_config.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <variant>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/host.h"
#include "internal/hosts/remote/text_util.h"

namespace tolv::hosts::remote {
namespace {

// Measured without the newline but with any carriage return, and it holds for comment lines too.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kMaxKeywordChars = 64;
// Counted per Host line, with wildcard and negated patterns included.
constexpr size_t kMaxHostPatterns = 128;
constexpr size_t kMaxPatternBytes = 253;
// Counted over the whole file, on distinct literal names without regard to ASCII case.
constexpr size_t kMaxAliases = 100;
// Host lines are not counted, but repeated and ignored keywords are.
constexpr size_t kMaxDirectives = 8192;

constexpr std::string_view kReadFailed = "无法读取本机 SSH 配置，请确认文件存在且可读";
constexpr std::string_view kNotLocal = "SSH 配置需要位于本机磁盘";
constexpr std::string_view kBadValueCount = "SSH 配置参数数量无效";

// The error code tells the caller what kind of refusal it is: ssh_config_read for a file that
// cannot be reached or lies in the wrong place, ssh_config_invalid for unacceptable content or
// file type, ssh_config_limit for too many or too long entries.
base::Error ReadError(std::string_view message) {
  return Failure("ssh_config_read", std::string(message));
}
base::Error InvalidError(std::string_view message) {
  return Failure("ssh_config_invalid", std::string(message));
}
base::Error LimitError(std::string_view message) {
  return Failure("ssh_config_limit", std::string(message));
}

// File systems whose files live on another computer.
bool IsNetworkFileSystem(const struct statfs& fs) {
  // The type of f_type differs between architectures. The cast makes constants with the top bit
  // set, such as 0xFF534D42, compare as unsigned numbers.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x564C0000UL:  // ncpfs
      return true;
    // A type that is not listed counts as local.
    default:
      return false;
  }
}

// Hashes a followed by b as one message, without copying them into a joint string. A failure in
// OpenSSL gives an empty string, not an error.
std::string Sha256Hex(std::string_view a, std::string_view b) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest.data(), &n) == 1;
  // Freeing a null context is allowed, so success and failure share this one path.
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), n));
}

// One directive other than Host: the patterns in force where it stands (an
// index into the list of pattern sets), its keyword and its values.
struct Directive {
  // An index and not a pointer, because the list of pattern sets still grows while directives are
  // collected and may move its elements.
  size_t patterns;
  std::string key;
  // Holds at least one value, since a line with a keyword alone is refused. AliasProfile relies on
  // this when it takes the front element.
  std::vector<std::string> values;
};

// The keyword rule: a letter a to z first, then letters and digits.
bool ValidKeyword(std::string_view key) {
  // Expects a key that is already lower-cased: "Port" itself would fail here.
  if (key.empty() || key.size() > kMaxKeywordChars) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool OneValueAsciiEqualFold(const std::vector<std::string>& values, std::string_view want) {
  return values.size() == 1 && AsciiEqualFold(values[0], want);
}

const std::set<std::string, std::less<>>& IgnoredKeys() {
  // Keywords accepted with whatever values they have and without effect on the profile. The set is
  // built on the first call and never destroyed, so it remains usable while the program exits.
  static const auto* keys = new std::set<std::string, std::less<>>{"setenv",
                                                                   "sendenv",
                                                                   "loglevel",
                                                                   "forwardx11",
                                                                   "requesttty",
                                                                   "checkhostip",
                                                                   "compression",
                                                                   "controlpath",
                                                                   "localforward",
                                                                   "tcpkeepalive",
                                                                   "forwardagent",
                                                                   "identityfile",
                                                                   "ignoreunknown",
                                                                   "remoteforward",
                                                                   "controlmaster",
                                                                   "addkeystoagent",
                                                                   "connecttimeout",
                                                                   "controlpersist",
                                                                   "updatehostkeys",
                                                                   "dynamicforward",
                                                                   "hashknownhosts",
                                                                   "forwardx11trusted",
                                                                   "userknownhostsfile",
                                                                   "serveralivecountmax",
                                                                   "serveraliveinterval",
                                                                   "globalknownhostsfile",
                                                                   "stricthostkeychecking"};
  return *keys;
}

// Why one applied keyword cannot be kept; empty when it can.
std::string KeywordReason(const std::string& key, const std::vector<std::string>& values) {
  // Only the number of values is settled here; AliasProfile judges their content afterwards.
  if (key == "hostname" || key == "port" || key == "user" || key == "identityagent" ||
      key == "identitiesonly") {
    return values.size() == 1 ? "" : std::string(kBadValueCount);
  }
  // "none" switches proxying off, so it is the one value that leaves a direct connection.
  if (key == "proxyjump" || key == "proxycommand") {
    return OneValueAsciiEqualFold(values, "none") ? ""
                                                  : "依赖代理、跳板机或主机名规范化，请手动配置";
  }
  if (key == "addressfamily" || key == "pubkeyauthentication" || key == "canonicalizehostname") {
    // Each of these keywords passes with one value only. "AddressFamily ANY" is accepted, while
    // "AddressFamily inet" gives a reason that ends in "addressfamily".
    std::string_view want = key == "addressfamily"          ? "any"
                            : key == "pubkeyauthentication" ? "yes"
                                                            : "no";
    return OneValueAsciiEqualFold(values, want) ? "" : "Tolv 无法保留此连接设置：" + key;
  }
  if (key == "preferredauthentications") {
    if (values.size() == 1) {
      // Looks for publickey among the comma-separated methods. In "keyboard-interactive,PublicKey"
      // the first piece fails and the second matches once lower-cased. The last piece has no
      // comma, and substr with npos then takes all that remains.
      std::string_view rest = values[0];
      while (true) {
        size_t comma = rest.find(',');
        if (AsciiLower(rest.substr(0, comma)) == "publickey") return "";
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return "PreferredAuthentications 未包含 publickey，请手动选择认证方式";
  }
  if (IgnoredKeys().contains(key)) return "";
  // A keyword found in none of the groups stops the import of the alias, so that the user learns
  // which setting would have been lost.
  return "包含暂不支持的连接选项：" + key;
}

// Expands %h (the alias) and %% in a HostName; false for any other token.
bool ExpandHostName(std::string_view value, std::string_view alias, std::string& out) {
  // After a false result out may hold the part expanded so far.
  out.clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 1 >= value.size()) return false;
    // Moving past the second character keeps it from being read again: "%%h" gives "%h", not "%"
    // and the alias.
    char next = value[++i];
    if (next == '%') {
      out += '%';
    } else if (next == 'h') {
      out.append(alias);
    } else {
      return false;
    }
  }
  return true;
}

// Leaves port untouched when it returns false.
bool ParsePort(std::string_view text, int64_t& port) {
  // Blanks can survive inside quotes, so " 2022 " is read as 2022.
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The cap keeps a long run of digits from overflowing. Once at 1,000,000 the value stays
    // there, and the range check below refuses it.
    v = std::min<int64_t>(v * 10 + (c - '0'), 1'000'000);
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// The profile of one alias from the values that apply to it, or the reason
// it cannot be imported.
std::variant<HostProfile, std::string> AliasProfile(
    const std::string& alias, std::string_view local_user, const std::vector<std::string>& applied,
    const std::map<std::string, std::vector<std::string>, std::less<>>& values) {
  // Walks the keywords in file order, which the sorted map cannot give. With "Ciphers x" before
  // "User a b" the reported reason is the one for ciphers.
  for (const std::string& key : applied) {
    std::string reason = KeywordReason(key, values.at(key));
    if (!reason.empty()) return reason;
  }
  // Gives the first value of a keyword, or null when it does not apply to this alias. For the
  // keywords looked up here, the loop above has already made sure there is exactly one value.
  auto value = [&](std::string_view key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second.front();
  };
  if (const std::string* only = value("identitiesonly"); only && !AsciiEqualFold(*only, "no")) {
    return std::string("IdentitiesOnly 无法通过导入保留，请手动选择认证方式");
  }
  std::string host;
  // Without a HostName the alias itself is expanded, so an alias such as "a%b" is refused here as
  // well.
  if (!ExpandHostName(value("hostname") ? *value("hostname") : alias, alias, host)) {
    return std::string("主机名包含不支持的变量");
  }
  int64_t port = 22;
  if (const std::string* p = value("port"); p && !ParsePort(*p, port)) {
    return std::string("SSH 端口无效");
  }
  std::string agent;
  if (const std::string* a = value("identityagent")) {
    agent = std::string(base::TrimSpace(*a));
    // Must come before the SSH_AUTH_SOCK case, because an empty agent_socket means the default
    // agent, and a blank value would otherwise pass as that.
    if (agent.empty()) return std::string("IdentityAgent 不能为空，请手动选择认证方式");
    // The exact, case-sensitive word selects the default agent, the same result as having no
    // IdentityAgent line.
    if (agent == "SSH_AUTH_SOCK") {
      agent.clear();
    } else if (agent.find('%') != std::string::npos || agent.find("${") != std::string::npos) {
      return std::string("IdentityAgent 不支持变量展开，请填写完整的本机路径");
    } else if (agent == "~" || agent.starts_with("~/")) {
      // The one expansion a Unix agent path needs: the user's home directory.
      std::string home = platform::HomeDir();
      if (home.empty() || home.front() != '/') {
        return std::string("IdentityAgent 需要使用本机 Windows 命名管道");
      }
      // Drops only the tilde and keeps the slash: "~/a.sock" with the home /home/me becomes
      // /home/me/a.sock.
      agent = home + agent.substr(1);
    }
    // An empty path skips the check because it stands for the default agent. Relative paths and
    // the word "none" are turned away here.
    if (!agent.empty() && !ValidAgentSocket(platform::HostPlatform(), agent)) {
      return std::string("IdentityAgent 需要使用本机 Windows 命名管道");
    }
  }
  HostProfile p;
  p.name = alias;
  p.host = std::move(host);
  p.port = port;
  p.user = value("user") ? *value("user") : std::string(local_user);
  // The agent is the only method an import produces; an IdentityFile line is accepted but not
  // carried over.
  p.auth.kind = "agent";
  p.auth.agent_socket = std::move(agent);
  // A result that tests true is an error. Its own text is replaced by one general reason for the
  // alias.
  if (NormalizeProfile(p)) return std::string("主机名、用户名或端口不符合 Tolv 连接要求");
  return p;
}

}  // namespace

SSHConfigWords SplitSSHConfigLine(std::string_view line) {
  SSHConfigWords out;
  std::string word;
  // Kept apart from word being empty, so that a pair of quotes with nothing between them still
  // yields an empty word.
  bool building = false;
  bool quoted = false;
  // Ends the word in progress. It takes the index by reference, because after the keyword it also
  // steps over the separator.
  auto complete = [&](size_t& i) {
    if (!building) return;
    out.words.push_back(std::move(word));
    word.clear();
    building = false;
    if (out.words.size() != 1) return;
    // After the keyword: blanks, then at most one "=".
    size_t j = i + 1;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    // Only one "=" is taken. In "Port == 22" the second one is left over and becomes a word of its
    // own.
    if (j < line.size() && line[j] == '=') ++j;
    // One less than the next unread position, because the loop adds one.
    i = j - 1;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Applies in the middle of a word too: "al#ice" gives "al", and the push after the loop keeps
    // that part.
    if (!quoted && c == '#') break;
    // Tested before the quote toggle, so an escaped quote works the same inside and outside
    // quotes. A backslash before any other character stays as it is.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      word += '"';
      building = true;
      ++i;
      continue;
    }
    // A quote does not end the word, so a"b c"d is the single word "ab cd".
    if (c == '"') {
      quoted = !quoted;
      building = true;
      continue;
    }
    // "=" separates only while the keyword is being read. Later it is an ordinary character, which
    // keeps "A=b" in one piece.
    if (!quoted && (c == ' ' || c == '\t' || (c == '=' && out.words.empty()))) {
      complete(i);
      continue;
    }
    word += c;
    building = true;
  }
  if (building) out.words.push_back(std::move(word));
  out.quotes_closed = !quoted;
  return out;
}

bool SSHHostMatch(std::string_view pattern, std::string_view alias) {
  return base::GlobMatch(AsciiLower(pattern), AsciiLower(alias));
}

bool SSHHostApplies(const std::vector<std::string>& patterns, std::string_view alias) {
  bool matched = false;
  for (const std::string& pattern : patterns) {
    if (pattern.starts_with("!")) {
      // A negated match decides at once, whatever matched before it: for the alias "c" the
      // patterns "*" and "!c" give false. For the same reason a positive match below cannot return
      // early.
      if (SSHHostMatch(std::string_view(pattern).substr(1), alias)) return false;
    } else if (SSHHostMatch(pattern, alias)) {
      matched = true;
    }
  }
  return matched;
}

base::Result<SSHConfigPreview> ParseSSHConfig(std::string_view data, std::string_view local_user) {
  // Checked here as well as in ReadSSHConfigFile, since a caller may pass bytes from elsewhere.
  if (data.size() > kMaxSSHConfigBytes || data.find('\0') != std::string_view::npos ||
      !base::ValidUTF8(data)) {
    return base::Fail(InvalidError("SSH 配置过大或不是有效的 UTF-8 文本"));
  }
  SSHConfigPreview preview;
  // The zero byte marks where the file ends and the user name begins. The check above refuses zero
  // bytes in the data, so two different pairs cannot run together into the same input.
  preview.revision = Sha256Hex(data, std::string(1, '\0') + std::string(local_user));
  // Removed only after hashing, so the mark still counts in the revision. Left in place, it would
  // become part of the first keyword and make it invalid.
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);

  // Set 0 matches every alias and serves the directives that stand before the first Host line.
  std::vector<std::vector<std::string>> pattern_sets{{"*"}};
  std::vector<Directive> directives;
  std::vector<std::string> aliases;
  // Lower-cased names already seen. The list above keeps the first spelling, so "Work" followed by
  // "work" is one alias named "Work".
  std::set<std::string, std::less<>> alias_keys;

  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (line.size() > kMaxLineBytes) {
      return base::Fail(InvalidError("SSH 配置行过长或无法读取"));
    }
    // Allows for up to two carriage returns before the newline.
    for (int k = 0; k < 2 && line.ends_with('\r'); ++k) line.remove_suffix(1);

    SSHConfigWords split = SplitSSHConfigLine(line);
    if (!split.quotes_closed) return base::Fail(InvalidError("SSH 配置引号未闭合"));
    std::vector<std::string>& words = split.words;
    if (words.empty()) continue;
    std::string key = AsciiLower(words[0]);
    // Comes before the Include and Match test, so a malformed line is reported as such even when
    // one of those follows further down.
    if (words.size() < 2 || !ValidKeyword(key) ||
        std::any_of(words.begin(), words.end(),
                    [](const std::string& w) { return HasControl(w); })) {
      return base::Fail(InvalidError("SSH 配置指令格式无效"));
    }
    // Either keyword can change what applies to other aliases, so the whole file is refused and
    // not just one alias.
    if (key == "include" || key == "match") {
      return base::Fail(Failure("ssh_config_unsupported",
                                "暂不支持包含 Include 或 Match 的 SSH 配置，请手动添加主机；"
                                "不会执行配置中的命令"));
    }
    if (key == "host") {
      if (words.size() - 1 > kMaxHostPatterns) {
        return base::Fail(LimitError("单个 Host 段的匹配规则过多"));
      }
      std::vector<std::string> patterns;
      for (size_t i = 1; i < words.size(); ++i) {
        std::string pattern(base::TrimSpace(words[i]));
        if (pattern.size() > kMaxPatternBytes) {
          return base::Fail(LimitError("SSH 主机别名或匹配规则过长"));
        }
        // The insertion runs only for a literal name, thanks to the order of the two conditions;
        // wildcards and negations never become aliases.
        if (pattern.find_first_of("*?!") == std::string::npos &&
            alias_keys.insert(AsciiLower(pattern)).second) {
          // Copied, because the pattern is moved into the set just below.
          aliases.push_back(pattern);
        }
        patterns.push_back(std::move(pattern));
      }
      if (aliases.size() > kMaxAliases) {
        return base::Fail(LimitError("SSH 配置最多导入 100 个主机别名"));
      }
      pattern_sets.push_back(std::move(patterns));
      continue;
    }
    if (directives.size() >= kMaxDirectives) return base::Fail(LimitError("SSH 配置指令过多"));
    // The newest set is the one in force, hence the last index.
    directives.push_back(Directive{pattern_sets.size() - 1, std::move(key),
                                   std::vector<std::string>(words.begin() + 1, words.end())});
  }

  for (const std::string& alias : aliases) {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    // Keeps the order in which keywords were taken from the file, for the choice of the reason.
    std::vector<std::string> applied;
    // Whether each Host line's patterns apply, worked out once per alias.
    std::vector<signed char> applies(pattern_sets.size(), -1);
    for (const Directive& d : directives) {
      // With "Host *" and Port 22 ahead of "Host a" and Port 2222, the alias "a" keeps 22.
      if (values.contains(d.key)) continue;  // the first value wins
      // -1 means not yet worked out. The reference stores the answer for later directives under
      // the same Host line.
      signed char& known = applies[d.patterns];
      if (known < 0) known = SSHHostApplies(pattern_sets[d.patterns], alias) ? 1 : 0;
      if (known == 0) continue;
      values.emplace(d.key, d.values);
      applied.push_back(d.key);
    }
    auto result = AliasProfile(alias, local_user, applied, values);
    if (auto* reason = std::get_if<std::string>(&result)) {
      preview.skipped.push_back(SSHConfigSkip{alias, std::move(*reason)});
    } else {
      preview.hosts.push_back(std::move(std::get<HostProfile>(result)));
    }
  }
  return preview;
}

base::Result<SSHConfigPreview> ReadSSHConfigFile(const std::string& path,
                                                 std::string_view local_user) {
  if (path.empty() || path.front() != '/') return base::Fail(ReadError(kNotLocal));
  char resolved[PATH_MAX];
  // Follows links first, so the checks and the opening below concern the final target. Missing
  // files and dangling links fail here.
  if (::realpath(path.c_str(), resolved) == nullptr) return base::Fail(ReadError(kReadFailed));
  struct statfs fs {};
  if (::statfs(resolved, &fs) != 0) return base::Fail(ReadError(kReadFailed));
  // Checked before opening, so that a file found on a network file system is not opened at all.
  if (IsNetworkFileSystem(fs)) return base::Fail(ReadError(kNotLocal));
  // Non-blocking, so that a FIFO put in the file's place cannot hold the read.
  platform::UniqueFd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(ReadError(kReadFailed));
  struct stat st {};
  // Repeated on the open descriptor, because the path may have come to name another file since the
  // first check.
  if (::fstatfs(fd.get(), &fs) != 0 || IsNetworkFileSystem(fs)) {
    return base::Fail(ReadError(kNotLocal));
  }
  // Directories and FIFOs can be opened for reading, so they get this far and are refused by type.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      st.st_size > static_cast<off_t>(kMaxSSHConfigBytes)) {
    return base::Fail(InvalidError("SSH 配置必须是不超过 1 MiB 的普通文件"));
  }

  // The bytes may name private hosts and paths: they are wiped before the
  // reading returns, whatever its outcome.
  std::string data(kMaxSSHConfigBytes + 1, '\0');
  // Declared after data and therefore destroyed before it, while the buffer still exists. The
  // buffer has its full size from the start, so reading does not reallocate it.
  crypto::WipeOnExit wipe{data};
  size_t have = 0;
  // The buffer holds one byte more than the limit. A file that grew after the size check fills
  // that byte, and the parser then refuses the data as too large.
  while (have < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(InvalidError("SSH 配置过大或不是有效的 UTF-8 文本"));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Passes on only the bytes read; the zero bytes left in the buffer would make the parser refuse
  // the text.
  return ParseSSHConfig(std::string_view(data).substr(0, have), local_user);
}

std::string LocalUserName() {
  for (const char* name : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (v != nullptr && *v != '\0') return v;
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  // A lookup without an entry also returns 0, so found has to be checked too.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    // The name points into buf and is copied into the returned string before the buffer goes away.
    return found->pw_name;
  }
  return {};
}

base::Result<SSHConfigPreview> ReadSSHConfig() {
  std::string home = platform::HomeDir();
  // Only an absolute home is accepted; otherwise the path would depend on the current directory.
  if (home.empty() || home.front() != '/') {
    return base::Fail(ReadError("无法确定本机用户目录"));
  }
  return ReadSSHConfigFile(home + "/.ssh/config", LocalUserName());
}

}  // namespace tolv::hosts::remote
