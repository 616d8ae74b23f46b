"""The session openers in a private guest (guestns): claude-desktop-start
against a systemctl stand-in whose start plays the unit's side of the key
hand-over, and desktop-app-open handing a link to a registered application.
"""

import json
import os
import subprocess
import sys
import unittest

import guestns

TOOL = None
PROGRAMS = ("/usr/local/lib/desktop-start.sh", "/usr/local/libexec/claude-desktop-start",
            "/usr/local/bin/desktop-app-open", "/usr/local/bin/client_runtime.py")

# systemctl: start behaves as /run/unit-behaviour says; everything is logged.
SYSTEMCTL = r"""#!/bin/bash
printf '%s\n' "$*" >>/run/systemctl.log
verb=$1
unit=${*: -1}
case $verb in
  is-active) test -e "/run/active-$unit" ;;
  is-failed) test -e "/run/failed-$unit" ;;
  reset-failed) rm -f "/run/failed-$unit" ;;
  stop)
    rm -f "/run/active-$unit"
    # A start still waiting for the unit ends with it.
    if [ -s /run/start.pid ]; then kill "$(cat /run/start.pid)" 2>/dev/null; rm -f /run/start.pid; fi ;;
  start)
    # A real unit takes a while before it opens its pipe.
    sleep 0.5
    case $(cat /run/unit-behaviour) in
      ready)
        install -d -m 0700 -o tolv -g tolv /run/desktop-session
        sudo -u tolv mkfifo -m 0600 /run/desktop-session/unlock
        sudo -u tolv sh -c 'cat /run/desktop-session/unlock >/run/desktop-session/key-received'
        rm -f /run/desktop-session/unlock
        touch "/run/active-$unit" ;;
      wrong-key)
        install -d -m 0700 -o tolv -g tolv /run/desktop-session
        sudo -u tolv mkfifo -m 0600 /run/desktop-session/unlock
        sudo -u tolv sh -c 'cat /run/desktop-session/unlock >/dev/null'
        exit 1 ;;
      no-display) exit 1 ;;
      hang)
        echo $$ >/run/start.pid
        exec sleep 30 </dev/null >/dev/null 2>&1 ;;
    esac ;;
esac
"""


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class SessionTest(unittest.TestCase):
    def guest(self, body):
        setup = (guestns.install_programs(TOOL, PROGRAMS) +
                 "install -m 0755 /dev/stdin /usr/local/sbin/systemctl <<'STUB'\n" + SYSTEMCTL + "STUB\n"
                 # Without a pseudo terminal or a PAM session sudo becomes the
                 # command itself, a root process the opener cannot signal.
                 "printf 'tolv ALL=(ALL) NOPASSWD: ALL\\nDefaults:tolv !use_pty, !pam_session, !pam_setcred\\n'"
                 " >/etc/sudoers.d/work-all\n"
                 "install -m 0666 /dev/null /run/systemctl.log\n"
                 "set +e\n")
        r = guestns.run(setup + body + "\ntrue\n", timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def start(self, behaviour, key="k3y\n"):
        return ("echo %s >/run/unit-behaviour\n"
                "printf '%s' | sudo -u tolv -H /usr/local/libexec/claude-desktop-start; echo \"exit=$?\"\n"
                % (behaviour, key.replace("\n", "\\n")))

    def test_start_hands_the_key_and_succeeds(self):
        r = self.guest(self.start("ready") + "cat /run/desktop-session/key-received; echo\n"
                       "touch /run/desktop-session/keyring-ready\n" + self.start("ready", key="") +
                       "rm /run/desktop-session/keyring-ready\n" + self.start("ready"))
        self.assertIn("exit=0\nk3y\n\nexit=0\n", r.stdout)
        self.assertIn("exit=1", r.stdout.split("exit=0\nk3y\n\nexit=0\n", 1)[1])
        self.assertIn("请先保存并关闭现有 Claude Desktop，再使用 Tolv 账户重新打开。", r.stderr)

    def test_failures_stop_the_unit(self):
        r = self.guest("touch /run/failed-desktop-session.service\n" + self.start("no-display") +
                       "echo ==\n" + self.start("wrong-key") + "echo ==\ncat /run/systemctl.log\n")
        first, second, log = r.stdout.split("==\n")
        self.assertIn("exit=1", first)
        self.assertIn("exit=1", second)
        self.assertIn("图形会话未能启动。", r.stderr)
        self.assertIn("Claude Desktop 未能启动或密钥环未能解锁；已有登录数据保持不变。", r.stderr)
        self.assertIn("reset-failed desktop-session.service", log)
        self.assertEqual(log.count("stop --no-block desktop-session.service"), 2)

    def test_signals_exit_and_stop_the_unit(self):
        body = ""
        for sig in ("HUP", "INT", "TERM"):
            body += ("echo hang >/run/unit-behaviour\n"
                     "rm -f /run/start.pid\n"
                     # A background job of a script ignores SIGINT; the opener
                     # gets the default dispositions back, as under a terminal.
                     "sudo -u tolv -H /usr/bin/python3 -c 'import os, signal; "
                     "signal.signal(signal.SIGINT, signal.SIG_DFL); "
                     "os.execv(\"/usr/local/libexec/claude-desktop-start\", [\"claude-desktop-start\"])' </dev/null &\n"
                     # The signal comes once the opener waits for the unit.
                     "for i in $(seq 600); do [ -s /run/start.pid ] && break; sleep 0.05; done\n"
                     "pkill -%s -f -x '/bin/bash /usr/local/libexec/claude-desktop-start'\n"
                     "wait $!; echo \"%s=$?\"\n" % (sig, sig))
        r = self.guest(body + "grep -c 'stop --no-block' /run/systemctl.log\n")
        self.assertIn("HUP=129", r.stdout)
        self.assertIn("INT=130", r.stdout)
        self.assertIn("TERM=143", r.stdout)
        self.assertTrue(r.stdout.strip().endswith("3"), r.stdout)

    def test_desktop_app_open_hands_the_link(self):
        app_id = "0123456789abcdef01234567"
        body = (
            "install -d -m 0755 /usr/local/lib/desktop-apps/%(id)s\n"
            "printf 'other-app 111111111111111111111111\\nmyapp %(id)s\\nmyapp 222222222222222222222222\\n'"
            " >/usr/local/lib/desktop-apps/schemes\n"
            "cat >/usr/local/lib/desktop-apps/%(id)s/app.json <<'JSON'\n"
            '{"command": ["/run/recorder", "--flag"]}\nJSON\n'
            "install -m 0755 /dev/stdin /run/recorder <<'REC'\n"
            "#!/bin/bash\n"
            "{ printf 'arg=%%s\\n' \"$@\"; echo \"display=$DISPLAY\"; echo \"xauth=$XAUTHORITY\";"
            " echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; echo \"browser=$BROWSER\"; echo \"pwd=$PWD\"; } >/run/desktop-%(id)s/recorded\n"
            "REC\n"
            "install -d -m 0700 -o tolv -g tolv /run/desktop-%(id)s\n"
            "echo :91 >/run/desktop-%(id)s/display; echo unix:path=/run/desktop-%(id)s/bus >/run/desktop-%(id)s/bus-address\n"
            "printf 'myapp://done?code=1' | sudo -u tolv -H /usr/local/bin/desktop-app-open --stdin; echo \"inactive=$?\"\n"
            "touch /run/active-desktop-%(id)s.service\n"
            "printf 'myapp://done?code=1' | sudo -u tolv -H /usr/local/bin/desktop-app-open --stdin; echo \"exit=$?\"\n"
            "cat /run/desktop-%(id)s/recorded\n" % {"id": app_id})
        r = self.guest(body)
        self.assertIn("inactive=1", r.stdout)
        self.assertIn("应用尚未打开", r.stderr)
        self.assertIn("exit=0", r.stdout, r.stderr)
        self.assertIn("arg=--flag\narg=myapp://done?code=1\n", r.stdout)
        self.assertIn("display=:91\n", r.stdout)
        self.assertIn("xauth=/run/desktop-%s/Xauthority\n" % app_id, r.stdout)
        self.assertIn("bus=unix:path=/run/desktop-%s/bus\n" % app_id, r.stdout)
        self.assertIn("browser=/run/desktop-%s/bin/xdg-open\n" % app_id, r.stdout)
        self.assertIn("pwd=/home/tolv\n", r.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)
