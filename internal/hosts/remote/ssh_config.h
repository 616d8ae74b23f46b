// Reading the user's OpenSSH client configuration (~/.ssh/config) into host
// profiles that the client can reproduce faithfully: each alias becomes an
// agent-authenticated profile, or is listed with the reason it cannot be.
// The reader never runs anything the file names and refuses whole files that
// use Include or Match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/profile.h"

namespace tolv::hosts::remote {

inline constexpr size_t kMaxSSHConfigBytes = 1 << 20;

// An alias that cannot be imported, and why (a text for the user).
struct SSHConfigSkip {
  std::string name;
  std::string reason;

  friend bool operator==(const SSHConfigSkip&, const SSHConfigSkip&) = default;
};

constexpr auto JsonFields(const SSHConfigSkip*) {
  return json::Fields(json::Field("name", &SSHConfigSkip::name),
                      json::Field("reason", &SSHConfigSkip::reason));
}

// What the file offers: unsaved profiles named by their alias and the
// skipped aliases, both in the order the aliases first appear, and the
// revision that names the file's bytes together with the local user.
struct SSHConfigPreview {
  std::vector<HostProfile> hosts;
  std::vector<SSHConfigSkip> skipped;
  std::string revision;
};

constexpr auto JsonFields(const SSHConfigPreview*) {
  return json::Fields(json::Field("hosts", &SSHConfigPreview::hosts),
                      json::Field("skipped", &SSHConfigPreview::skipped),
                      json::Field("revision", &SSHConfigPreview::revision));
}

// Reads $HOME/.ssh/config for the local user (the default SSH user).
base::Result<SSHConfigPreview> ReadSSHConfig();

// Reads the configuration file at path: it must lie on a local file system
// (also once links are resolved) and be a regular file of at most 1 MiB.
base::Result<SSHConfigPreview> ReadSSHConfigFile(const std::string& path,
                                                 std::string_view local_user);

// Turns the bytes of a configuration file into the preview.
base::Result<SSHConfigPreview> ParseSSHConfig(std::string_view data, std::string_view local_user);

// The name of the local user: $USER, else $LOGNAME, else the password
// database entry of the effective user.
std::string LocalUserName();

// The words of one configuration line. Outside quotes "#" ends the line; a
// double quote toggles quoting and starts a word; \" is a literal quote;
// blanks separate words; the keyword may be followed by "=" (with or without
// blanks around it). quotes_closed is false when the line ends inside quotes.
struct SSHConfigWords {
  std::vector<std::string> words;
  bool quotes_closed = true;
};
SSHConfigWords SplitSSHConfigLine(std::string_view line);

// True when the host pattern (with "*" and "?") matches the alias, ignoring
// ASCII letter case.
bool SSHHostMatch(std::string_view pattern, std::string_view alias);
// True when a pattern without "!" matches the alias and no "!" pattern does.
bool SSHHostApplies(const std::vector<std::string>& patterns, std::string_view alias);

}  // namespace tolv::hosts::remote
