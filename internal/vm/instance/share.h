// The environment folder's share: the one mount of an instance's vuvu.yaml
// (the folder at its guest path, writable, over reverse SSHFS served by the
// built-in SFTP server), the rewrite that gives an older instance that
// mount, and the keeper's mounts in the guest: for each reverse-SSHFS mount
// one SSH process into the guest runs sshfs in slave mode on the mount
// point while this process serves the host folder, confined, on that
// process's standard input and output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/instance/layout.h"

namespace tolv::vm::instance {

// One reverse-SSHFS mount.
struct ShareSpec {
  std::string location;     // the host folder
  std::string mount_point;  // where the guest sees it
  bool writable = true;
  std::vector<std::string> readonly_names;
  friend bool operator==(const ShareSpec&, const ShareSpec&) = default;
};

// The environment folder's share: location the folder, mount point its
// guest path, writable, no read-only names.
ShareSpec EnvironmentShare(const std::string& environment_dir);

// The share of the instance's environment: the environment folder of its
// configuration folder.
ShareSpec EnvironmentShareOf(const Layout& layout);

// The configuration text with `mountType` "reverse-sshfs" and `mounts`
// exactly this one share (sshfs.sftpDriver "builtin"); every other key is
// kept. Nullopt when the text already says so. A text that does not parse
// as an object is an error.
base::Result<std::optional<std::string>> WithShare(std::string_view config_text, const ShareSpec& share);

// The configuration text checked as a start checks it: its defaults filled
// and every rule of the configuration validation (mounts, read-only names,
// mount type among them) applied. path is where the text lives.
base::Error ValidateConfigText(const base::Context& ctx, std::string_view config_text, const std::string& path);

// WithShare and then ValidateConfigText on the result: the new text, or
// nullopt when the text already had the share (and passes the validation).
base::Result<std::optional<std::string>> SharedConfig(const base::Context& ctx, std::string_view config_text,
                                                      const ShareSpec& share, const std::string& path);

// The reverse-SSHFS mounts of a configuration text, defaults filled (none
// when its mount type is another one).
base::Result<std::vector<ShareSpec>> ReverseSSHFSMounts(const base::Context& ctx, std::string_view config_text,
                                                        const std::string& path);

// The mounts of a running guest, kept for its life: each is mounted once
// at Start (in the background), mounted again when its SSH process ends
// while the guest runs, and unmounted by Close.
class GuestShares {
 public:
  // How one mount reaches the guest: a command run there as the work user
  // (its standard output on success), and the command line of the SSH
  // process whose far end runs a command. The keeper's own use goes through
  // the instance's ssh.config.
  struct Guest {
    std::function<base::Result<std::string>(const base::Context&, const std::string&)> run;
    std::function<base::Result<proc::Command>(const std::string&)> ssh_command;
  };
  struct Options {
    // The budget of one mount (preparation, SSH process, verification).
    std::chrono::seconds mount_budget{60};
    // Attempts of the first mount before it counts as failed.
    int first_attempts = 3;
    // The pause before a mount whose SSH process ended is made again.
    std::chrono::milliseconds remount_pause{1000};
    // Lines for the keeper's log.
    std::function<void(std::string_view)> log;
    // The guest account whose files the mounts show as (a managed host's
    // work user, whose login is another account); empty: the login's own.
    std::string owner_user;
  };

  static std::unique_ptr<GuestShares> Start(Guest guest, std::vector<ShareSpec> shares, Options opts);
  static std::unique_ptr<GuestShares> Start(const Layout& layout, std::vector<ShareSpec> shares,
                                            Options opts);
  ~GuestShares();

  // Waits until each mount was made once or gave up: the first failure
  // ("无法把 <folder> 共享进 Linux 环境：<reason>"), or none.
  base::Error WaitMounted(const base::Context& ctx);
  // How many times each mount has been made so far, in order (tests).
  std::vector<int> MountCounts() const;
  // The process ids of the live SSH processes of the mounts (tests).
  std::vector<int> SSHPids() const;
  // Stops every mount: its SSH process killed, its serving ended, no
  // further mount made.
  void Close();

  struct State;

 private:
  explicit GuestShares(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tolv::vm::instance
