// Audio worklet that captures the microphone for the guest. It mixes the
// input down to one channel and posts it to its port as ArrayBuffers of
// FRAME_BYTES (20 ms at 48,000 Hz, signed 16-bit little-endian), the
// messages the microphone stream takes. The page's AudioContext runs at
// 48,000 Hz and sends the messages only while the guest asks for sound.

const FRAME_SAMPLES = 960;
const FRAME_BYTES = FRAME_SAMPLES * 2;

// One sample in [-1, 1] as a signed 16-bit value; out of range is clamped.
function toInt16(sample) {
  const s = Math.max(-1, Math.min(1, Number.isFinite(sample) ? sample : 0));
  return s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
}

class TolvAudioInput extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frame = new ArrayBuffer(FRAME_BYTES);
    this.view = new DataView(this.frame);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const length = input[0].length;
    for (let i = 0; i < length; i++) {
      let sum = 0;
      for (let c = 0; c < input.length; c++) sum += input[c][i];
      this.view.setInt16(this.filled * 2, toInt16(sum / input.length), true);
      this.filled += 1;
      if (this.filled === FRAME_SAMPLES) {
        this.port.postMessage(this.frame, [this.frame]);
        this.frame = new ArrayBuffer(FRAME_BYTES);
        this.view = new DataView(this.frame);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor('tolv-audio-input', TolvAudioInput);
