/*
 * Supplies shell text and runs nothing itself: WslBootScript fills the host path into a bash
 * template, and BootScripts hands out a fixed setup script that exits at once unless
 * VUVU_CIDATA_NO_CLOUD_INIT is "1".
 */
#include "internal/vm/drivers/wsl2/boot.h"

#include "internal/foundation/base/text.h"
#include "internal/vm/config/util/textutil.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

// {{.CIDataPath}} receives the host path already quoted for the shell.
constexpr std::string_view kBootTemplate = R"sh(#!/bin/bash
set -eu -o pipefail

export LOG_FILE=/var/log/vuvu-init.log
exec > >(tee "$LOG_FILE") 2>&1

VUVU_CIDATA_MNT="$(/usr/bin/wslpath {{.CIDataPath}})"
export VUVU_CIDATA_MNT
exec "$VUVU_CIDATA_MNT/boot.sh"
)sh";

// For guests without cloud-init: the user, its SSH keys and sudo rule, and
// the well-known mount point of the start-up data.
constexpr std::string_view kNoCloudInitSetup = R"sh(#!/bin/sh
set -eu

[ "${VUVU_CIDATA_NO_CLOUD_INIT:-}" = "1" ] || exit 0

useradd --uid "$VUVU_CIDATA_UID" --comment "$VUVU_CIDATA_COMMENT" --home-dir "$VUVU_CIDATA_HOME" \
  --create-home --shell "$VUVU_CIDATA_SHELL" "$VUVU_CIDATA_USER"
VUVU_CIDATA_GID=$(id -g "$VUVU_CIDATA_USER")

mkdir -p "$VUVU_CIDATA_HOME/.ssh"
chmod 700 "$VUVU_CIDATA_HOME/.ssh"
cp "$VUVU_CIDATA_MNT/ssh_authorized_keys" "$VUVU_CIDATA_HOME/.ssh/authorized_keys"
chmod 600 "$VUVU_CIDATA_HOME/.ssh/authorized_keys"
chown -R "$VUVU_CIDATA_UID:$VUVU_CIDATA_GID" "$VUVU_CIDATA_HOME/.ssh"

echo "$VUVU_CIDATA_USER ALL=(ALL) NOPASSWD:ALL" >> /etc/sudoers.d/99_vuvu_sudoers

if [ "$VUVU_CIDATA_MNT" != "/mnt/vuvu-cidata" ]; then
  ln -sfn "$VUVU_CIDATA_MNT" /mnt/vuvu-cidata
fi
)sh";

}  // namespace

// The template assigns VUVU_CIDATA_MNT and exports it in two steps, because "export X=$(...)"
// would hide a failing wslpath from "set -e".
base::Result<std::string> WslBootScript(std::string_view cidata_path) {
  // The template leaves the path bare, so it must arrive quoted: an unquoted C:\Users\A B would
  // lose its backslashes and split into two words.
  auto out = config::textutil::ExecuteTemplate(kBootTemplate, {{"CIDataPath", base::ShellQuote(cidata_path)}});
  if (!out) {
    return base::Fail(base::WithCause("failed to construct wsl boot.sh script: " + out.error().message(), out.error()));
  }
  return out;
}

// Returns fresh copies, so a caller may change the map freely.
std::map<std::string, std::string> BootScripts() {
  return {{"boot.Linux/02-no-cloud-init-setup.sh", std::string(kNoCloudInitSetup)}};
}

}  // namespace tolv::vm::drivers::wsl2
