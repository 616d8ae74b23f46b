// The guest's sound in the page. The output stream (GET /api/audio) carries
// what guest programs play; the microphone stream (GET /api/audio/input)
// carries the user's microphone into the guest, but only while a guest
// program records: the service sends demand records ({"demand":true} or
// false, one per line) and the page captures and sends only between a true
// and the next false. Each stream's plain GET names its format first; a
// WebSocket is opened only for the format these worklets handle
// (audio-output-worklet.js, audio-input-worklet.js: signed 16-bit little-
// endian at 48,000 Hz). Browsers start sound only after a user gesture, so
// the page starts both streams on the first press or key after the
// environment is ready, and again after a stream ended.

import { socketURL } from './stream-socket.js';

export const OUTPUT_FORMAT = { format: 's16le', sample_rate: 48000, channels: 2 };
export const INPUT_FORMAT = { format: 's16le', sample_rate: 48000, channels: 1 };

// Whether a format record is the one wanted.
export function playable(record, want) {
  return (
    !!record &&
    typeof record === 'object' &&
    record.format === want.format &&
    record.sample_rate === want.sample_rate &&
    record.channels === want.channels
  );
}

// The format record of a stream's plain GET; null when it cannot be read.
async function readFormat(win, path) {
  try {
    const r = await win.fetch(path, { credentials: 'same-origin' });
    if (!r.ok) return null;
    return JSON.parse(await r.text());
  } catch {
    return null;
  }
}

// The JSON records of a text message (one per line); broken lines are left
// out.
function records(text) {
  const out = [];
  for (const line of String(text).split('\n')) {
    if (!line.trim()) continue;
    try {
      out.push(JSON.parse(line));
    } catch {
      // not a record
    }
  }
  return out;
}

// Plays the output stream; null when the service offers another format or
// none. onEnd runs once when the stream ends.
export async function startGuestSound(win, onEnd = () => {}) {
  const format = await readFormat(win, '/api/audio');
  if (!playable(format, OUTPUT_FORMAT)) return null;
  const context = new win.AudioContext({ sampleRate: OUTPUT_FORMAT.sample_rate });
  await context.audioWorklet.addModule('/assets/audio-output-worklet.js');
  const node = new win.AudioWorkletNode(context, 'tolv-audio-output', {
    outputChannelCount: [OUTPUT_FORMAT.channels],
  });
  node.connect(context.destination);
  const socket = new win.WebSocket(socketURL(win, '/api/audio'));
  socket.binaryType = 'arraybuffer';
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    socket.close();
    context.close();
    onEnd();
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') {
      // The stream's first message repeats its format.
      if (!records(event.data).every((r) => playable(r, OUTPUT_FORMAT))) end();
      return;
    }
    node.port.postMessage(event.data, [event.data]);
  };
  socket.onclose = end;
  socket.onerror = end;
  return { socket, context, stop: end };
}

// Sends the microphone while the guest asks for it; null when the service
// offers another format or none. The microphone is opened on a demand and
// closed again when the demand ends.
export async function startGuestMicrophone(win, onEnd = () => {}) {
  const format = await readFormat(win, '/api/audio/input');
  if (!playable(format, INPUT_FORMAT)) return null;
  const socket = new win.WebSocket(socketURL(win, '/api/audio/input'));
  socket.binaryType = 'arraybuffer';
  const state = { demand: false, capture: null, ended: false };

  const stopCapture = () => {
    const capture = state.capture;
    state.capture = null;
    if (!capture) return;
    capture.then((c) => c && c.stop()).catch(() => {});
  };
  const startCapture = async () => {
    const stream = await win.navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
    });
    const context = new win.AudioContext({ sampleRate: INPUT_FORMAT.sample_rate });
    await context.audioWorklet.addModule('/assets/audio-input-worklet.js');
    const source = context.createMediaStreamSource(stream);
    const node = new win.AudioWorkletNode(context, 'tolv-audio-input');
    node.port.onmessage = (event) => {
      // Only what the last demand record allows reaches the guest.
      if (state.demand && !state.ended && socket.readyState === 1) socket.send(event.data);
    };
    source.connect(node);
    return {
      stop() {
        for (const track of stream.getTracks()) track.stop();
        context.close();
      },
    };
  };
  const end = () => {
    if (state.ended) return;
    state.ended = true;
    state.demand = false;
    stopCapture();
    socket.close();
    onEnd();
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') return;
    for (const record of records(event.data)) {
      if (typeof record.demand !== 'boolean') continue;
      state.demand = record.demand;
      if (state.demand && !state.capture) {
        state.capture = startCapture().catch(() => null);
      } else if (!state.demand) {
        stopCapture();
      }
    }
  };
  socket.onclose = end;
  socket.onerror = end;
  return { socket, state, stop: end };
}

// Starts the guest's sound and microphone on the page's next user gesture,
// and again on a later one after a stream ended (or could not start, as
// before the environment is ready).
export function mountGuestAudio(win) {
  const streams = { sound: null, microphone: null, starting: false };
  const start = async () => {
    if (streams.starting || (streams.sound && streams.microphone)) return;
    streams.starting = true;
    try {
      if (!streams.sound) {
        streams.sound = await startGuestSound(win, () => {
          streams.sound = null;
        });
      }
      if (!streams.microphone) {
        streams.microphone = await startGuestMicrophone(win, () => {
          streams.microphone = null;
        });
      }
    } catch {
      // No sound in this page (no audio support); a later gesture tries again.
    } finally {
      streams.starting = false;
    }
  };
  win.addEventListener('pointerdown', start);
  win.addEventListener('keydown', start);
  return streams;
}
