// The device observation: what a web page can see of this browser and
// display, collected inside an isolated local diagnostic document. It
// holds capabilities only: no page addresses, account data, device
// identifiers, serials, cookies or permission states.

// An expression for Runtime.evaluate (awaitPromise) that resolves to the
// observation.
export const OBSERVATION_EXPRESSION = `(async () => {
  const hints = {};
  if (navigator.userAgentData) {
    hints.brands = navigator.userAgentData.brands.map((b) => b.brand + ' ' + b.version);
    hints.mobile = navigator.userAgentData.mobile;
    hints.platform = navigator.userAgentData.platform;
    try {
      const high = await navigator.userAgentData.getHighEntropyValues(['architecture', 'bitness', 'platformVersion']);
      hints.architecture = high.architecture;
      hints.bitness = high.bitness;
      hints.platformVersion = high.platformVersion;
    } catch (e) {
      hints.error = 'unavailable';
    }
  }
  let webgl = null;
  try {
    const gl = document.createElement('canvas').getContext('webgl');
    if (gl) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      webgl = { vendor: info ? gl.getParameter(info.UNMASKED_VENDOR_WEBGL) : gl.getParameter(gl.VENDOR),
        renderer: info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER) };
    }
  } catch (e) {
    webgl = null;
  }
  let canvas = false;
  try {
    const c = document.createElement('canvas');
    c.width = 4;
    c.height = 4;
    c.getContext('2d').fillRect(0, 0, 2, 2);
    canvas = c.toDataURL().length > 22;
  } catch (e) {
    canvas = false;
  }
  return {
    userAgent: navigator.userAgent,
    platform: navigator.platform,
    clientHints: hints,
    languages: [...navigator.languages],
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    screen: { width: screen.width, height: screen.height, availWidth: screen.availWidth,
      availHeight: screen.availHeight, colorDepth: screen.colorDepth, pixelDepth: screen.pixelDepth },
    viewport: { width: innerWidth, height: innerHeight, devicePixelRatio },
    hardwareConcurrency: navigator.hardwareConcurrency || 0,
    deviceMemory: navigator.deviceMemory || 0,
    maxTouchPoints: navigator.maxTouchPoints || 0,
    webdriver: !!navigator.webdriver,
    webgl,
    canvas,
  };
})()`;
