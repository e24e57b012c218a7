// Capture on the audio thread: the microphone's samples, channel by
// channel, handed on in blocks of kBlockFrames frames: to the port the page
// sends (the receiver's worker), else to the page itself.
const kBlockFrames = 2048;

class TonebeaconCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.channels = [];
    this.filled = 0;
    this.out = this.port;
    this.port.onmessage = ({ data }) => {
      if (data?.port) this.out = data.port;
    };
  }

  flush() {
    if (this.filled === 0) return;
    const block = this.channels.map((c) => c.slice(0, this.filled));
    this.out.postMessage(block, block.map((c) => c.buffer));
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
