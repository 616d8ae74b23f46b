// Starting the guest's Chromium: its command line and its process, which
// the browser controller drives over descriptors 3 and 4. Kept small: the
// controller's entry starts Chromium with it while the controller's own
// modules are still loading.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
const PROFILE_DIR = '/home/tolv-browser/profile';

// A profile lock left under the guest's earlier host name keeps Chromium
// from starting; the guest's shared unlocker removes it (and leaves a lock
// of this host to Chromium). True when it removed one.
export const PROFILE_UNLOCK = '/usr/local/libexec/profile-unlock';

export function clearForeignProfileLock(profileDir, program = PROFILE_UNLOCK) {
  // No lock, nothing to clear: the unlocker (a few processes, under
  // emulation a noticeable part of the browser's start) is not run.
  try {
    fs.readlinkSync(path.join(profileDir, 'SingletonLock'));
  } catch {
    return false;
  }
  try {
    return execFileSync(program, [profileDir], { stdio: ['ignore', 'pipe', 'ignore'], encoding: 'utf8' }) !== '';
  } catch {
    return false;
  }
}

// Chromium runs below the controller and the guest's own services: on a
// small guest a starting browser keeps every processor busy, and the
// controller's answers, a new SSH connection into the guest and its login
// session must not wait behind it. Its helper processes inherit the lower
// priority from it.
export const BROWSER_NICE = 10;
const NICE_PROGRAM = '/usr/bin/nice';

export function spawnBrowser(program, args, options) {
  return spawn(NICE_PROGRAM, ['-n', String(BROWSER_NICE), '--', program, ...args], options);
}

export function chromiumArgs(lang) {
  const args = [
    "--remote-debugging-pipe",
    "--user-data-dir=/home/tolv-browser/profile",
    "--no-first-run",
    "--no-default-browser-check",
    "--window-size=1440,900",
    "--window-position=0,0",
    "--load-extension=/usr/local/lib/tolv-split",
    "--enable-unsafe-extension-debugging",
    "--disable-session-crashed-bubble",
    "--password-store=basic",
    // The address bar shows its suggestions in the native views of the
    // browser, not in pages of its own: each of those pages (the
    // suggestions, and the ones of the AI mode) is made ready in a renderer
    // of its own at every start, more CPU under emulation than the rest of
    // the browser start.
    "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup",
  ];
  if (typeof lang === 'string' && /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(lang)) args.push('--lang=' + lang);
  return args;
}

// Starts Chromium as the controller drives it: the profile cleared of a
// foreign lock, the controller's command line (options may name another
// program, profile or extension folder, and add arguments), DevTools on
// descriptors 3 and 4. Its exit is awaited from the start, so that an end
// before the controller attaches is not missed.
export function launchBrowser(options = {}) {
  clearForeignProfileLock(options.profileDir || PROFILE_DIR, options.profileUnlock);
  const program = options.program || CHROMIUM;
  const args = [...chromiumArgs(process.env.BROWSER_LANG), ...(options.extraArgs || [])];
  if (options.profileDir) {
    const i = args.findIndex((a) => a.startsWith('--user-data-dir='));
    args[i] = '--user-data-dir=' + options.profileDir;
  }
  if (options.splitDir) {
    const i = args.findIndex((a) => a.startsWith('--load-extension='));
    args[i] = '--load-extension=' + options.splitDir;
  }
  args.push('about:blank');
  const child = spawnBrowser(program, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  child.stderr.resume();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.on('error', () => {});
  return { child, exited };
}
