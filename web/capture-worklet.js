// Capture on the audio thread: the microphone's samples, channel by
// channel, handed to the page in blocks of kBlockFrames frames.
const kBlockFrames = 2048;

class TonebeaconCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.channels = [];
    this.filled = 0;
  }

  flush() {
    if (this.filled === 0) return;
    const block = this.channels.map((c) => c.slice(0, this.filled));
    this.port.postMessage(block, block.map((c) => c.buffer));
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (input.length === 0) return true;
    if (input.length !== this.channels.length) {
      this.flush();
      this.channels = input.map(() => new Float32Array(kBlockFrames));
    }
    const frames = input[0].length;
    let done = 0;
    while (done < frames) {
      const n = Math.min(frames - done, kBlockFrames - this.filled);
      for (let c = 0; c < input.length; ++c) {
        this.channels[c].set(input[c].subarray(done, done + n), this.filled);
      }
      this.filled += n;
      done += n;
      if (this.filled === kBlockFrames) this.flush();
    }
    return true;
  }
}

registerProcessor('tonebeacon-capture', TonebeaconCapture);
