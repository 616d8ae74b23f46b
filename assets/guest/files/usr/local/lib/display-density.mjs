// The display density of the browser's X display through XSETTINGS: a
// scale of 0.75 to 4, rounded to 1/64, gives Xft/DPI = round(scale × 96 ×
// 1024); the GTK theme is Adwaita or Adwaita-dark with the prefer-dark
// setting for light and dark. The settings file is published by a rename
// and xsettingsd is told to read it again.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const SETTINGS_FILE = '/home/tolv-browser/.config/xsettingsd/xsettingsd.conf';

export function roundScale(scale) {
  if (typeof scale !== 'number' || !Number.isFinite(scale) || scale < 0.75 || scale > 4) {
    const err = new Error('画面像素密度无效');
    err.status = 400;
    throw err;
  }
  return Math.round(scale * 64) / 64;
}

export function xftDpi(scale) {
  return Math.round(roundScale(scale) * 96 * 1024);
}

export function densitySettings(scale, variant) {
  const dark = variant === 'dark';
  return [
    `Xft/DPI ${xftDpi(scale)}`,
    'Xft/Antialias 1',
    'Xft/Hinting 1',
    'Xft/HintStyle "hintslight"',
    `Net/ThemeName "${dark ? 'Adwaita-dark' : 'Adwaita'}"`,
    `Gtk/ApplicationPreferDarkTheme ${dark ? 1 : 0}`,
    '',
  ].join('\n');
}

export class Density {
  constructor(options = {}) {
    this.file = options.file || SETTINGS_FILE;
    this.program = options.program || '/usr/bin/xsettingsd';
    this.scale = 1;
    this.variant = '';
    this.child = null;
  }

  publish() {
    const text = densitySettings(this.scale, this.variant);
    const dir = path.dirname(this.file);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    try {
      if (fs.readFileSync(this.file, 'utf8') === text) return false;
    } catch {
      // first write
    }
    const temp = path.join(dir, '.xsettingsd-' + crypto.randomBytes(6).toString('hex'));
    fs.writeFileSync(temp, text, { mode: 0o600, flag: 'wx' });
    fs.renameSync(temp, this.file);
    return true;
  }

  // Starts xsettingsd on the first change, or asks it to reload.
  apply(scale, variant) {
    if (scale !== undefined) this.scale = roundScale(scale);
    if (variant !== undefined) this.variant = variant;
    const changed = this.publish();
    if (!fs.existsSync(this.program)) return { ok: true, scale: this.scale, dpi: xftDpi(this.scale), dynamic: false };
    if (!this.child || this.child.exitCode !== null) {
      this.child = spawn(this.program, ['-c', this.file], { stdio: 'ignore' });
      this.child.on('error', () => {});
    } else if (changed) {
      this.child.kill('SIGHUP');
    }
    return { ok: true, scale: this.scale, dpi: xftDpi(this.scale), dynamic: true };
  }

  stop() {
    if (this.child && this.child.exitCode === null) this.child.kill('SIGTERM');
  }
}
