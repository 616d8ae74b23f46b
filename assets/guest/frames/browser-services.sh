# The guest browser services. Runs under the caller's set -euo pipefail as
# the work account with sudo.
sudo rm -f /usr/local/lib/tailnet-client.mjs
@dir /usr/local/lib
@file /usr/local/lib/device-observation.mjs TOLV_DEVICE_OBSERVATION
@file /usr/local/lib/wait-services.py TOLV_WAIT_SERVICES
@toollib
@file /usr/local/lib/browser-homepage.mjs TOLV_BROWSER_HOMEPAGE
@file /usr/local/lib/browser-visibility.mjs TOLV_BROWSER_VISIBILITY
@file /usr/local/lib/browser-wheel.mjs TOLV_BROWSER_WHEEL
@file /usr/local/lib/display-density.mjs TOLV_DISPLAY_DENSITY
@dir /usr/local/libexec
@file /usr/local/libexec/display-governor TOLV_DISPLAY_GOVERNOR 0755
# The phone desktop view, whose client the controller imports.
@include phone-desktop-provision
@file /usr/local/lib/browser-phone.mjs PHONE_BROWSER_MODULE
@file /usr/local/lib/browser-phone-network.mjs PHONE_NETWORK_MODULE
@file /usr/local/lib/browser-extensions.mjs TOLV_BROWSER_EXTENSIONS
@file /usr/local/lib/browser-history.mjs TOLV_BROWSER_HISTORY
@file /usr/local/lib/browser-extension-archive.py TOLV_EXTENSION_ARCHIVE
@file /usr/local/lib/browser-private.mjs TOLV_BROWSER_PRIVATE
@file /usr/local/lib/browser-cookies.mjs TOLV_BROWSER_COOKIES
@file /usr/local/lib/browser-vault.mjs TOLV_BROWSER_VAULT
# The root file system's former resize request and its completion go first.
sudo rm -f /var/lib/rootfs-resize/request /var/lib/rootfs-resize/done
if ! systemd-detect-virt --container --quiet; then
@file /usr/local/libexec/memory-reserve SCRIPT 0755
@file /etc/systemd/system/memory-reserve.service UNIT
sudo systemctl daemon-reload
sudo systemctl enable memory-reserve.service >/dev/null 2>&1 || true
if ! sudo systemctl start memory-reserve.service; then
  echo "Compressed memory reserve unavailable; automatic host memory management remains enabled." >&2
fi
@dir /usr/local/sbin
@file /usr/local/sbin/rootfs-grow ROOTFS_GROW_EOF 0755
@file /etc/systemd/system/rootfs-grow.service UNIT
sudo systemctl daemon-reload
sudo systemctl enable rootfs-grow.service >/dev/null 2>&1 || true
sudo /usr/local/sbin/rootfs-grow || true
fi
@file /usr/local/libexec/service-log TOLV_LOG_RUN 0755
@dir /etc/systemd/journald@services.conf.d
@file /etc/systemd/journald@services.conf.d/limits.conf TOLV_JOURNAL
if systemctl is-active --quiet systemd-journald@services.service; then
  sudo systemctl restart systemd-journald@services.service || true
fi
@file /usr/local/libexec/audio-input TOLV_AUDIO_INPUT 0755
# Whether a program is installed: an executable file on the path.
tolv_have() {
  local found
  found=$(type -P "$1") && [ -f "$found" ] && [ -x "$found" ]
}
# The shared audio server.
if ! tolv_have pulseaudio || ! tolv_have parec; then
  tolv_desktop_apt update
  tolv_desktop_apt install -y --no-install-recommends pulseaudio pulseaudio-utils
fi
if ! getent group pulse-access >/dev/null; then
  sudo groupadd --system pulse-access
fi
sudo usermod -a -G pulse-access tolv
sudo usermod -a -G pulse-access tolv-browser
sudo install -d -m 0750 -o tolv -g pulse-access /run/audio-output
@dir /etc/pulse/client.conf.d
@file /etc/pulse/client.conf.d/99-audio-output.conf CLIENT 0644
@dir /etc/workbench
@file /etc/workbench/audio.pa PULSE 0644
@file /usr/local/libexec/audio-start SCRIPT 0755
@file /etc/systemd/system/audio-output.socket UNIT
@file /etc/systemd/system/audio-output.service UNIT
sudo systemctl daemon-reload
# A former server that holds the socket path itself gives it up first.
if systemctl is-active --quiet audio-output.service && ! systemctl is-active --quiet audio-output.socket; then
  sudo systemctl stop audio-output.service
fi
sudo systemctl enable audio-output.socket >/dev/null 2>&1 || true
sudo systemctl start audio-output.socket
@include shared-second
@dir /usr/local/lib/tolv-split
@file /usr/local/lib/tolv-split/manifest.json TOLV_MANIFEST
@file /usr/local/lib/tolv-split/control.html TOLV_HTML
@file /usr/local/lib/tolv-split/settings.html TOLV_SETTINGS_HTML
@file /usr/local/lib/tolv-split/control.js TOLV_CONTROL
@include clipboard-agent
@file /usr/local/lib/browser-clipboard.mjs TOLV_BROWSER_CLIPBOARD
@include input-and-file-bridges
@file /usr/local/libexec/image-input TOLV_IMAGE_INPUT 0755
@file /usr/local/lib/browser-uploads.mjs TOLV_BROWSER_UPLOADS
# The browser service block. The web viewer pauses while its static
# modules are republished.
sudo systemctl stop browser-web-viewer.socket browser-web-viewer.service >/dev/null 2>&1 || true
tolv_browser_packages_missing=0
for tolv_program in ip iptables Xtigervnc openbox xrandr xdotool ibus-daemon gnome-keyring-daemon gdbus; do
  if ! tolv_have "$tolv_program"; then
    tolv_browser_packages_missing=1
  fi
done
if ! /usr/bin/python3 -I -c 'import gi; gi.require_version("IBus", "1.0"); gi.require_version("Gtk", "3.0"); from gi.repository import IBus, Gtk' >/dev/null 2>&1; then
  tolv_browser_packages_missing=1
fi
if [ "$tolv_browser_packages_missing" = 1 ]; then
  tolv_desktop_apt install -y --no-install-recommends tigervnc-standalone-server tigervnc-tools openbox \
    x11-xserver-utils xdotool libgtk-3-0 ibus ibus-gtk3 gir1.2-ibus-1.0 gir1.2-gtk-3.0 python3-gi python3-xlib \
    xsettingsd iproute2 iptables gnome-keyring libglib2.0-bin
fi
tolv_novnc_root=/usr/share/novnc
# The web viewer's files come with noVNC; an older base may lack them.
if [ ! -f "$tolv_novnc_root/core/rfb.js" ] || [ ! -f "$tolv_novnc_root/vnc.html" ] || ! tolv_have websockify; then
  tolv_desktop_apt install -y --no-install-recommends novnc websockify
fi
@dir /etc/workbench
@dir /usr/local/lib
# New website passwords belong to the host vault. Keep existing browser data.
@dir /etc/chromium/policies/managed
@lines /etc/chromium/policies/managed/password-manager.json 0644
@lines /etc/chromium/policies/managed/command-line-warnings.json 0644
if ! tolv_have xdg-mime; then
  tolv_desktop_apt install -y --no-install-recommends xdg-utils
fi
@dir /usr/local/share/applications
@lines /usr/local/share/applications/tailnet-login.desktop
sudo -H -u tolv-browser xdg-mime default tailnet-login.desktop x-scheme-handler/tailscale
@file /usr/local/libexec/editor-start SCRIPT 0755
@file /etc/systemd/system/code-editor.service UNIT
@file /etc/systemd/system/code-editor.socket UNIT
@file /etc/systemd/system/code-editor-forward.service UNIT
@lines /etc/sudoers.d/editor-restart 0440
@file /etc/profile.d/workbench.sh SCRIPT
tolv_zsh_hook='[ -r /etc/profile.d/workbench.sh ] && . /etc/profile.d/workbench.sh'
if ! sudo grep -qxF "$tolv_zsh_hook" /etc/zsh/zshenv 2>/dev/null; then
  sudo install -d -m 0755 /etc/zsh
  printf '%s\n' "$tolv_zsh_hook" | sudo dd of=/etc/zsh/zshenv oflag=append conv=notrunc status=none
fi
@file /etc/workbench/openbox.xml WINDOW_CONFIG
@file /etc/systemd/system/browser-display.service UNIT
@file /etc/systemd/system/browser-window-manager.service UNIT
@file /etc/systemd/system/browser-session.service UNIT
@file /etc/systemd/system/display-governor.service UNIT
@file /etc/systemd/system/browser-web-viewer.socket UNIT
@file /etc/systemd/system/browser-web-viewer.service UNIT
sudo systemctl daemon-reload
if ! sudo grep -qxF '# WORKBENCH_TERMINAL_PROMPT' /home/tolv/.bashrc 2>/dev/null; then
  sudo -u tolv tee -a /home/tolv/.bashrc >/dev/null <<'PROMPT'
# WORKBENCH_TERMINAL_PROMPT
if [ "${WORKBENCH_TERMINAL:-}" = 1 ]; then
  PS1='\[\e[32m\]\u\[\e[0m\]:\[\e[34m\]\w\[\e[0m\]\$ '
fi
PROMPT
fi
@file /usr/local/lib/browser-downloads.mjs TOLV_BROWSER_DOWNLOADS
@file /usr/local/libexec/editor-migrate TOLV_EDITOR_MIGRATE 0755
sudo /usr/local/libexec/editor-migrate
@file /usr/local/libexec/apply-theme TOLV_APPLY_THEME 0755
# The Claude Desktop session program belongs to that session: it is only
# brought up to date where the session is installed.
if [ -e /usr/local/libexec/claude-desktop-session ]; then
@file /usr/local/libexec/claude-desktop-session TOLV_CLAUDE_SESSION 0755
fi
@file /usr/local/lib/browser-audit.mjs TOLV_BROWSER_AUDIT
@file /usr/local/lib/browser-launch.mjs TOLV_BROWSER_LAUNCH
@file /usr/local/lib/browser-agent.mjs TOLV_BROWSER_AGENT
@file /usr/local/lib/browser-start.mjs TOLV_BROWSER_START
@again /usr/local/libexec/save-download TOLV_DOWNLOAD_HELPER 0755
@lines /etc/sudoers.d/save-download 0440
# The web viewer: noVNC's client patched for its keyboard target and its
# clipboard transfers, the host clipboard bar, and the page's tag for it.
sudo /usr/bin/python3 -I - "$tolv_novnc_root" <<'TOLV_NOVNC_PATCH'
import os
import stat
import sys

# The viewer's keyboard listens on its whole screen element, so keys reach
# the guest while focus is anywhere inside the screen; clipboard text sent
# to the guest goes one transfer at a time: with the extended clipboard a
# text waits until the server has fetched the one before (or 2 s passed),
# and the server's own clipboard arriving meanwhile no longer discards it.
MARKER = "// tolv-patch 1: keyboard on the viewer's screen; clipboard transfers one at a time\n"
QUEUE = """    clipboardPasteFrom(text) {
        if (this._rfbConnectionState !== 'connected' || this._viewOnly) { return; }
        if (!this._tolvClipboardQueue) { this._tolvClipboardQueue = []; }
        if (this._tolvClipboardQueue.length >= 16) { this._tolvClipboardQueue.shift(); }
        this._tolvClipboardQueue.push(String(text));
        this._tolvClipboardNext();
    }

    _tolvClipboardNext() {
        while (!this._tolvClipboardPending && this._tolvClipboardQueue && this._tolvClipboardQueue.length > 0) {
            if (this._rfbConnectionState !== 'connected' || this._viewOnly) {
                this._tolvClipboardQueue = [];
                return;
            }
            this._tolvClipboardPasteNow(this._tolvClipboardQueue.shift());
            if (this._tolvClipboardPending) {
                this._tolvClipboardTimer = setTimeout(() => this._tolvClipboardDone(), 2000);
            }
        }
    }

    _tolvClipboardDone() {
        if (this._tolvClipboardTimer) { clearTimeout(this._tolvClipboardTimer); }
        this._tolvClipboardTimer = null;
        this._tolvClipboardPending = false;
        this._tolvClipboardNext();
    }

    _tolvClipboardPasteNow(text) {
"""
EDITS = [
    ("        this._keyboard = new Keyboard(this._canvas);\n",
     "        this._keyboard = new Keyboard(this._screen);\n"),
    ("    clipboardPasteFrom(text) {\n", QUEUE),
    ("            RFB.messages.extendedClipboardNotify(this._sock, [extendedClipboardFormatText]);\n"
     "        } else {\n",
     "            RFB.messages.extendedClipboardNotify(this._sock, [extendedClipboardFormatText]);\n"
     "            this._tolvClipboardPending = true;\n"
     "        } else {\n"),
    ("                        RFB.messages.extendedClipboardProvide(this._sock, [extendedClipboardFormatText], [this._clipboardText]);\n"
     "                    }\n"
     "                }\n"
     "\n"
     "            } else if (actions === extendedClipboardActionPeek) {\n",
     "                        RFB.messages.extendedClipboardProvide(this._sock, [extendedClipboardFormatText], [this._clipboardText]);\n"
     "                    }\n"
     "                }\n"
     "                if (this._tolvClipboardPending) { this._tolvClipboardDone(); }\n"
     "\n"
     "            } else if (actions === extendedClipboardActionPeek) {\n"),
    ("                // Ignore what we had in our clipboard client side.\n"
     "                this._clipboardText = null;\n",
     "                // Ignore what we had in our clipboard client side.\n"
     "                if (!this._tolvClipboardPending) { this._clipboardText = null; }\n"),
]


def fail(message):
    sys.stderr.write(message + "\n")
    raise SystemExit(1)


def read(folder, name):
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
    except FileNotFoundError:
        return None
    except OSError as err:
        fail("noVNC %s cannot be read: %s" % (name, err.strerror))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            fail("noVNC %s is not a regular file." % name)
        return f.read().decode("utf-8")


def publish(folder, name, text, mode):
    temp = ".%s.tolv-%d" % (name, os.getpid())
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(text.encode("utf-8"))
            f.flush()
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
        os.replace(temp, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        try:
            os.unlink(temp, dir_fd=folder)
        except FileNotFoundError:
            pass
        raise
    os.fsync(folder)


def patched(source):
    # The licence header, the package's opening comment, stays first.
    if not source.startswith("/*") or "*/\n" not in source:
        fail("noVNC rfb.js has no licence header; not patched.")
    end = source.index("*/\n") + 3
    body = source[end:]
    for old, new in EDITS:
        if body.count(old) != 1:
            fail("noVNC rfb.js has an unexpected form; not patched.")
        body = body.replace(old, new)
    return source[:end] + MARKER + body


core = os.open(os.path.join(sys.argv[1], "core"), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
current = read(core, "rfb.js")
if current is None:
    fail("noVNC rfb.js is missing.")
original = read(core, "rfb.tolv-original.js")
if MARKER in current:
    if original is None:
        fail("noVNC rfb.js is already patched but its original is missing; reinstall novnc.")
    source = original
else:
    # The package's own copy, kept as it came (a newer package replaces it).
    source = current
    if original != source:
        publish(core, "rfb.tolv-original.js", source, 0o644)
text = patched(source)
if text != current:
    publish(core, "rfb.js", text, 0o644)
TOLV_NOVNC_PATCH
@file /usr/share/novnc/tolv-clipboard.js TOLV_CLIPBOARD_JS
sudo /usr/bin/python3 -I - "$tolv_novnc_root" <<'PYCODE'
import os
import re
import sys

# Exactly one module tag for the clipboard bar, of the current version.
TAG = '<script type="module" crossorigin="anonymous" src="tolv-clipboard.js?tolv=8"></script>'
ANY_TAG = re.compile(r'[ \t]*<script\b[^>]*\bsrc="tolv-clipboard\.js(?:\?[^"]*)?"[^>]*>\s*</script>[ \t]*\n?')

root = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
try:
    fd = os.open("vnc.html", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=root)
except OSError as err:
    sys.stderr.write("noVNC vnc.html cannot be read: %s\n" % err.strerror)
    raise SystemExit(1)
with os.fdopen(fd, "rb") as f:
    page = f.read().decode("utf-8")
text = ANY_TAG.sub("", page)
close = text.rfind("</body>")
if close < 0:
    sys.stderr.write("noVNC vnc.html has no closing body tag; the clipboard bar is not added.\n")
    raise SystemExit(1)
line = text.rfind("\n", 0, close) + 1
before = text[line:close]
if before.strip():
    text = text[:close] + TAG + text[close:]
else:
    text = text[:line] + before + TAG + "\n" + text[line:]
if text != page:
    temp = ".vnc.html.tolv-%d" % os.getpid()
    out = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=root)
    try:
        with os.fdopen(out, "wb") as f:
            f.write(text.encode("utf-8"))
            f.flush()
            os.fchmod(f.fileno(), 0o644)
            os.fsync(f.fileno())
        os.replace(temp, "vnc.html", src_dir_fd=root, dst_dir_fd=root)
    except BaseException:
        try:
            os.unlink(temp, dir_fd=root)
        except FileNotFoundError:
            pass
        raise
    os.fsync(root)
PYCODE
