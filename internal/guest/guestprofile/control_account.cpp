#include "internal/guest/guestprofile/control_account.h"

namespace tolv::guest::guestprofile {
namespace {

constexpr char kMakeAccount[] = R"SH(work=$1
[ "$work" != tolv-ctl ]
if ! getent group tolv-ctl >/dev/null; then groupadd -g 1099 tolv-ctl; fi
[ "$(getent group tolv-ctl | cut -d: -f3)" = 1099 ]
if ! id -u tolv-ctl >/dev/null 2>&1; then
  useradd -u 1099 -g 1099 -d /home/tolv-ctl -m -s /bin/sh tolv-ctl
else
  [ "$(id -u tolv-ctl)" = 1099 ]
  [ "$(id -g tolv-ctl)" = 1099 ]
  usermod -d /home/tolv-ctl -s /bin/sh tolv-ctl
fi
mkdir -p /home/tolv-ctl
chown 1099:1099 /home/tolv-ctl
chmod 0700 /home/tolv-ctl
)SH";

constexpr char kTakeOver[] = R"SH(chmod 0700 /root
rm -f /etc/sudoers.d/tolv
for group in sudo wheel adm; do
  if getent group "$group" >/dev/null && id -nG "$work" | tr ' ' '\n' | grep -qx "$group"; then
    gpasswd -d "$work" "$group" >/dev/null
  fi
done
usermod -L root
usermod -L "$work"
umask 077
printf 'tolv-ctl ALL=(ALL:ALL) NOPASSWD: ALL\n' > /etc/sudoers.d/tolv-ctl
chmod 0440 /etc/sudoers.d/tolv-ctl
visudo -cf /etc/sudoers.d/tolv-ctl >/dev/null
conf=/etc/ssh/sshd_config.d/10-tolv.conf
if grep -q '^AllowUsers' "$conf"; then
  awk '{ if ($0 ~ /^AllowUsers/) print "AllowUsers tolv-ctl"; else print }' "$conf" > "$conf.tolv-new"
  cat "$conf.tolv-new" > "$conf"
  rm -f "$conf.tolv-new"
else
  printf '\nAllowUsers tolv-ctl\n' >> "$conf"
fi
grep -qx 'AllowUsers tolv-ctl' "$conf"
sshd -t
systemctl reload ssh
)SH";

}  // namespace

std::string ControlAccountScript(std::string_view between) {
  std::string script = kMakeAccount;
  if (!between.empty()) {
    script += between;
    if (!script.ends_with('\n')) script += '\n';
  }
  script += kTakeOver;
  return script;
}

}  // namespace tolv::guest::guestprofile
