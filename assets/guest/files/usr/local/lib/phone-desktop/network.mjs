// Starts the phone network proxy of the browser services for the phone
// desktop view, and writes its port to the file "proxy" of the runtime
// directory (mode 0600), where the phone display's link opener reads it.
import fs from 'node:fs';
import path from 'node:path';
import { startPhoneProxy } from '/usr/local/lib/browser-phone-network.mjs';

const runtime = process.env.PHONE_RUNTIME || '/run/phone-desktop';

function portOf(proxy) {
  if (Number.isInteger(proxy)) return proxy;
  if (proxy && Number.isInteger(proxy.port)) return proxy.port;
  if (proxy && typeof proxy.address === 'function') {
    const address = proxy.address();
    if (address && Number.isInteger(address.port)) return address.port;
  }
  return null;
}

const proxy = await startPhoneProxy();
const port = portOf(proxy);
if (port === null || port < 1 || port > 65535) {
  console.error('phone network proxy gave no port');
  process.exit(1);
}
const target = path.join(runtime, 'proxy');
const temp = path.join(runtime, '.proxy.tmp');
fs.rmSync(temp, { force: true });
const fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
  fs.constants.O_NOFOLLOW, 0o600);
try {
  fs.writeSync(fd, `${port}\n`);
  fs.fsyncSync(fd);
} finally {
  fs.closeSync(fd);
}
fs.renameSync(temp, target);
