// The guest's one work user. The base image logs in as its built-in account
// `tolv` (uid 1000); with a guest profile on an ordinary host that account
// becomes the profile's work user (renamed, its home moved, its group
// renamed; the built-in browser account likewise), the SSH server allows
// that user, sudo grants it, and the instance's ssh.config, seed volume and
// login record name it. An instance whose guest still has the built-in
// account (one set up before) is brought over at its next start, and an
// account of the profile's name that an earlier setup made beside the
// built-in one gives up its files to the work user's home and goes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/vm/instance/layout.h"

namespace tolv::vm::instance {

// The account the guest's SSH login is, as the instance folder records it
// (guest-login); the base image's account when there is no valid record.
std::string RecordedLogin(const Layout& layout);
base::Error RecordLogin(const Layout& layout, std::string_view user);

// Replaces the User line of an ssh.config (every Host block's); a file
// without one is an error and is left as it was.
base::Error SetSSHUser(const std::string& ssh_config, std::string_view user);

// What the guest's accounts become.
struct WorkAccounts {
  std::string user;          // the work user
  std::string browser;       // the browser account
  std::string home;          // the work user's home
  std::string browser_home;  // the browser account's home
  friend bool operator==(const WorkAccounts&, const WorkAccounts&) = default;
};

// The profile's accounts; none without a profile (the base image's
// accounts stay). A managed host's work user is the profile's too; its
// login is the control account (EnsureControlAccount).
std::optional<WorkAccounts> WorkAccountsFor(const guest::guestprofile::Profile* profile);

// The guest side, run as root with the arguments: a run id, the work user,
// the browser account, their homes, and the start stamp to remove after a
// change (so that the next start applies the components for the new home).
// It prints "workbench-accounts <id>: exit=<status>" last.
std::string AccountScript();

// Records the login the guest accepted at its boot when the record names
// another one (a start that ended between the change and its record), and
// gives the seed volume that account.
base::Error CatchUpLogin(const base::Context& ctx, const Layout& layout, const std::string& accepted,
                         const std::string& hostname);

struct BringOverOptions {
  std::string hostname;  // the guest's host name, for the seed volume
  // The bound of the whole change (the guest's login ends, the accounts
  // change, the SSH server reloads).
  std::chrono::seconds limit{300};
  std::function<void(std::string_view)> out;
};

// Makes the running guest's accounts the given ones when the recorded
// login is the base image's account: the account script runs as a
// transient unit of its own (the login it came through ends with the
// rename), then ssh.config, the login record and the seed volume name the
// work user. Nothing when the record already names it. A failure leaves
// ssh.config and the record as they were, and the guest's logins as the
// script found them.
base::Error BringOverWorkUser(const base::Context& ctx, const Layout& layout, const WorkAccounts& accounts,
                              const BringOverOptions& opts);

// On a managed host: the guest's SSH login becomes the control account
// tolv-ctl (the shared control-account script, run as root through the
// current login, with the instance's user key as tolv-ctl's one authorized
// key), and ssh.config, the login record and the seed volume name it; the
// work user keeps its files and loses its privileges. Run again on a guest
// that logs in as tolv-ctl already, it puts the same state in place again.
// Run after BringOverWorkUser (whose rename needs the work user's sudo).
base::Error EnsureControlAccount(const base::Context& ctx, const Layout& layout, const std::string& work_user,
                                 const BringOverOptions& opts);

// What a boot does before anything logs in as the work user: the profile's
// accounts brought over (when there are any and the guest still logs in as
// the base image's account or the work user), then, on a managed host, the
// control account.
base::Error SetUpGuestAccounts(const base::Context& ctx, const Layout& layout,
                               const std::optional<WorkAccounts>& accounts, bool managed_host,
                               const BringOverOptions& opts);

}  // namespace tolv::vm::instance
