// The page's receiver, off the main thread: the capture worklet sends its
// blocks here over a port of their own, this worker keeps the last 1.5
// beacon lengths, decodes about every half beacon and tells the page what it
// heard, the level of what it recorded, and (for a band check) the tones.
// Without a length or mode (bits, mode undefined: every one searched) it keeps
// 1.5 of the longest beacon searched, decodes once the shortest is in, then
// every half of the shortest, and never more often than its decodes allow.
import { createTonebeacon } from './tonebeacon.mjs';
import { BANDS, BandCheck } from './bandcheck.mjs';

const tbReady = createTonebeacon();
let session = null;

// The last `capacity` frames of every channel.
class Recent {
  constructor(channels, capacity) {
    this.data = Array.from({ length: channels }, () => new Float32Array(capacity));
    this.capacity = capacity;
    this.written = 0;
  }

  append(block) {
    const n = block[0].length;
    for (let c = 0; c < this.data.length; ++c) {
      const ring = this.data[c];
      const input = block[c] ?? block[0];
      for (let i = 0; i < n; ++i) ring[(this.written + i) % this.capacity] = input[i];
    }
    this.written += n;
  }

  // The last `frames` frames, interleaved.
  interleaved(frames) {
    const channels = this.data.length;
    const out = new Float32Array(frames * channels);
    const start = this.written - frames;
    for (let i = 0; i < frames; ++i) {
      const at = (start + i) % this.capacity;
      for (let c = 0; c < channels; ++c) out[i * channels + c] = this.data[c][at];
    }
    return out;
  }
}

// Mean power of the samples of a block and its largest magnitude.
function blockPower(block) {
  let sum = 0;
  let count = 0;
  let peak = 0;
  for (const channel of block) {
    for (const v of channel) {
      sum += v * v;
      const a = Math.abs(v);
      if (a > peak) peak = a;
    }
    count += channel.length;
  }
  return { power: count ? sum / count : 0, peak };
}

const toDb = (power) => (power > 0 ? 10 * Math.log10(power) : -Infinity);

function onBlock(s, block) {
  const { power, peak } = blockPower(block);
  // The level over about the last half second, so that a beep between
  // silences reads as the level it has, not as silence.
  s.levels.push(power);
  if (s.levels.length > s.levelBlocks) s.levels.shift();
  s.peak = Math.max(peak, s.peak * 0.9);
  const mean = s.levels.reduce((a, b) => a + b, 0) / s.levels.length;
  postMessage({ type: 'level', db: toDb(mean), peakDb: 20 * Math.log10(s.peak || 1e-12) });

  if (s.check) {
    s.check.append(block);
    s.sinceCheck += block[0].length;
    if (s.sinceCheck >= s.rate / 2 || s.check.full) {
      s.sinceCheck = 0;
      const result = s.check.result();
      if (result || s.check.full) {
        postMessage({ type: 'check', result, seconds: s.check.frames / s.rate });
        session = null;
      }
    }
    return;
  }

  s.recent.append(block);
  s.sinceDecode += block[0].length;
  // The first decode once a beacon length is in, then about every half
  // beacon, each on the last 1.5 beacon lengths.
  if (s.recent.written < s.first || s.sinceDecode < s.every) return;
  s.sinceDecode = 0;
  const frames = Math.min(s.recent.written, s.window);
  const samples = s.recent.interleaved(frames);
  const started = performance.now();
  const options = { rate: s.rate, channels: s.channels, doppler: s.doppler };
  if (s.bits !== undefined) options.bits = s.bits;
  options.mode = s.mode !== undefined ? s.mode : -1;
  const r = s.tb.decode(samples, options);
  const decodeMs = performance.now() - started;
  // The blocks that came while it decoded waited: the next decode comes
  // that much later, so that a slow search of every setting never falls behind.
  s.sinceDecode = -Math.round((decodeMs / 1000) * s.rate);
  postMessage({
    type: 'decode',
    ...r,
    recordingDb: toDb(mean),
    seconds: frames / s.rate,
    decodeMs,
  });
}

onmessage = async ({ data }) => {
  if (data.type === 'stop') {
    session = null;
    return;
  }
  if (data.type !== 'start') return;
  const tb = await tbReady;
  const { rate, channels, bits, mode, doppler, port, check, checkSeconds } = data;
  // The beacon lengths searched: the one chosen, or every length and mode
  // the rate carries.
  const lengths = bits !== undefined ? [bits] : [8, 16, 20, 24, 27, 32, 37, 64];
  const modes = mode !== undefined ? [mode] : (rate === 96000 ? [0, 1, 2, 3, 4, 5] : rate >= 44100 ? [0, 1, 2, 4, 5] : [4, 5]);
  const seconds = lengths.flatMap((b) => modes.map((m) => tb.duration(b, m)));
  const beaconFrames = check ? 0 : Math.round(Math.max(...seconds) * rate);
  const shortest = check ? 0 : Math.round(Math.min(...seconds) * rate);
  const s = {
    tb, rate, channels, bits, mode, doppler,
    window: Math.ceil(1.5 * beaconFrames),
    every: Math.max(1, Math.round(shortest / 2)),
    first: shortest,
    recent: check ? null : new Recent(channels, Math.ceil(1.5 * beaconFrames)),
    check: check ? new BandCheck(BANDS[check], rate, checkSeconds) : null,
    sinceDecode: 0,
    sinceCheck: 0,
    levels: [],
    levelBlocks: Math.max(1, Math.round(rate / 2 / 2048)),
    peak: 0,
  };
  session = s;
  port.onmessage = ({ data: block }) => {
    if (session === s) onBlock(s, block);
  };
  postMessage({ type: 'started' });
};
