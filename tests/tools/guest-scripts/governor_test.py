"""The display governor under Xtigervnc (its output VNC-0 and RandR modes),
with the hold periods shortened for the test.

Each wait is for a state the governor reaches on its own; its deadline is
generous, since a loaded machine can take seconds to start Python and
Xlib. What the test relies on is only the governor's own holds: the full
rate lasts 2 s after input, long enough for a poll to see it, and the
passive hold (8 s) leaves room before the idle rate."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import guestns

TOOL = None


@unittest.skipUnless(shutil.which("Xtigervnc") and shutil.which("xrandr") and shutil.which("xdotool"),
                     "needs Xtigervnc, xrandr and xdotool")
class GovernorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="governor-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        r, w = os.pipe()
        self.server = subprocess.Popen(["Xtigervnc", "-displayfd", str(w), "-geometry", "1600x1000", "-depth", "24",
                                        "-SecurityTypes", "None", "-rfbport", "-1", "-nolisten", "tcp", "-noreset"],
                                       pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.addCleanup(self.stop, self.server)
        # The activity socket in a cache folder that does not exist yet, as
        # in a fresh browser account's home.
        self.activity = os.path.join(self.dir, "home", ".cache", "display", "activity.sock")
        self.env = dict(os.environ, DISPLAY=self.display, DISPLAY_GOVERNOR_TEST_PERIODS="2,8",
                        DISPLAY_ACTIVITY_SOCKET=self.activity)
        script = os.path.join(self.dir, "display-governor")
        with open(script, "wb") as f:
            f.write(subprocess.run([TOOL, "file", "/usr/local/libexec/display-governor"], capture_output=True,
                                   check=True).stdout)
        self.governor = subprocess.Popen(["/usr/bin/python3", "-I", script], env=self.env, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, self.governor)

    stop = staticmethod(guestns.stop_process)

    def current(self):
        out = subprocess.run(["xrandr"], env=self.env, capture_output=True, text=True).stdout
        m = re.search(r"^\s+(\S+)\s+(\d+\.\d+)\*", out, re.M)
        return (m.group(1), round(float(m.group(2)))) if m else None

    def wait_for(self, want, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.current() == want:
                return True
            time.sleep(0.05)
        self.fail("display never showed %s; it shows %s" % (want, self.current()))

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def test_rates_follow_input(self):
        self.wait_for(("fps30-1600x1000", 30))
        verbose = subprocess.run(["xrandr", "--verbose"], env=self.env, capture_output=True, text=True).stdout
        block = verbose[verbose.index("fps30-1600x1000"):][:400]
        self.assertIn("49.352MHz", block)  # (1600 + 32) x (1000 + 8) x 30 = 49 351 680 Hz
        self.assertRegex(block, r"h: width  1600 start 1608 end 1616 total 1632")
        self.assertRegex(block, r"v: height 1000 start 1001 end 1002 total 1008")
        self.assertIn("+HSync -VSync", block)
        self.xdotool("key", "a")
        self.wait_for(("1600x1000", 60))
        self.wait_for(("fps30-1600x1000", 30))
        # The input bridge's probe key does not wake the display.
        self.xdotool("key", "F24")
        time.sleep(0.6)
        self.assertEqual(self.current(), ("fps30-1600x1000", 30))
        self.wait_for(("fps20-1600x1000", 20))

    def test_the_activity_socket_is_made_with_its_folder(self):
        self.wait_for(("fps30-1600x1000", 30))
        self.assertIsNone(self.governor.poll())
        self.assertTrue(stat.S_ISSOCK(os.stat(self.activity).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.activity)).st_mode), 0o700)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as viewer:
            viewer.connect(self.activity)

    def test_viewer_resize_and_termination(self):
        self.wait_for(("fps30-1600x1000", 30))
        subprocess.run(["xrandr", "--output", "VNC-0", "--mode", "1920x1080"], env=self.env, check=True)
        self.wait_for(("1920x1080", 60))
        self.wait_for(("fps30-1920x1080", 30))
        modes = subprocess.run(["xrandr"], env=self.env, capture_output=True, text=True).stdout
        self.assertNotIn("fps30-1600x1000", modes)
        self.governor.send_signal(signal.SIGTERM)
        self.assertEqual(self.governor.wait(10), 0)
        self.assertEqual(self.current(), ("1920x1080", 60))

    def test_termination_while_idle_ends_at_once(self):
        # At the idle rate nothing changes any more and the governor waits
        # up to a minute for the display; a stop must not wait with it.
        self.wait_for(("fps20-1600x1000", 20))
        self.governor.send_signal(signal.SIGTERM)
        self.assertEqual(self.governor.wait(30), 0)
        self.assertEqual(self.current(), ("1600x1000", 60))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)
