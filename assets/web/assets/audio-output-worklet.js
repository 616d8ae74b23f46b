// Audio worklet that plays the guest's sound. The page receives the output
// stream's binary messages (48,000 Hz, 2 channels, interleaved signed 16-bit
// little-endian) and hands each one to this processor's port as an
// ArrayBuffer; the page's AudioContext runs at 48,000 Hz, so no resampling
// happens here.
//
// Frames wait in a ring buffer of at most MAX_BUFFERED_MS. Playback starts
// once START_BUFFERED_MS are there and starts over the same way after the
// buffer ran dry, so that network jitter gives a short gap rather than
// crackle. When more arrives than fits, the oldest frames are dropped to keep
// the delay bounded.

const SAMPLE_RATE = 48000;
const BYTES_PER_FRAME = 4;
const START_BUFFERED_MS = 40;
const MAX_BUFFERED_MS = 400;

class TolvAudioOutput extends AudioWorkletProcessor {
  constructor() {
    super();
    this.capacity = (SAMPLE_RATE * MAX_BUFFERED_MS) / 1000;
    this.startAt = (SAMPLE_RATE * START_BUFFERED_MS) / 1000;
    this.left = new Float32Array(this.capacity);
    this.right = new Float32Array(this.capacity);
    this.head = 0; // index of the oldest frame
    this.size = 0; // frames buffered
    this.playing = false;
    this.port.onmessage = (event) => this.push(event.data);
  }

  // Adds the whole frames of one message; a trailing partial frame is
  // ignored.
  push(data) {
    if (!(data instanceof ArrayBuffer)) return;
    const view = new DataView(data);
    const frames = Math.floor(data.byteLength / BYTES_PER_FRAME);
    for (let i = 0; i < frames; i++) {
      if (this.size === this.capacity) {
        this.head = (this.head + 1) % this.capacity;
        this.size -= 1;
      }
      const at = (this.head + this.size) % this.capacity;
      this.left[at] = view.getInt16(i * BYTES_PER_FRAME, true) / 32768;
      this.right[at] = view.getInt16(i * BYTES_PER_FRAME + 2, true) / 32768;
      this.size += 1;
    }
  }

  process(_inputs, outputs) {
    const output = outputs[0];
    if (!output || output.length === 0) return true;
    const length = output[0].length;
    if (!this.playing && this.size >= this.startAt) this.playing = true;
    for (let i = 0; i < length; i++) {
      let l = 0;
      let r = 0;
      if (this.playing && this.size > 0) {
        l = this.left[this.head];
        r = this.right[this.head];
        this.head = (this.head + 1) % this.capacity;
        this.size -= 1;
      }
      if (output.length === 1) {
        output[0][i] = (l + r) / 2;
      } else {
        output[0][i] = l;
        output[1][i] = r;
        for (let c = 2; c < output.length; c++) output[c][i] = 0;
      }
    }
    if (this.size === 0) this.playing = false;
    return true;
  }
}

registerProcessor('tolv-audio-output', TolvAudioOutput);
