// The browser controller as its unit runs it. Chromium starts as soon as
// the input session allows, and the controller's modules load meanwhile:
// under emulation loading them takes seconds that Chromium's own start
// need not wait for.
import { launchBrowser } from '/usr/local/lib/browser-launch.mjs';
import { inputSessionReady } from '/usr/local/lib/native-input.mjs';

let launched = null;
// Until the controller takes over its signals: a stop ends Chromium too.
const early = () => {
  if (launched) launched.child.kill('SIGTERM');
  process.exit(0);
};
process.on('SIGTERM', early);
process.on('SIGINT', early);
try {
  await inputSessionReady();
  launched = launchBrowser();
} catch (e) {
  process.stderr.write('browser controller could not start: ' + (e && e.message) + '\n');
  process.exit(1);
}
const { runController } = await import('/usr/local/lib/browser-agent.mjs');
process.off('SIGTERM', early);
process.off('SIGINT', early);
runController({ launched });
