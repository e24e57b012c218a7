// The page's receiver, off the main thread: the capture worklet sends its
// blocks here over a port of their own, and this worker tells the page what
// it heard, the level of what it recorded, and (for a band check) the tones.
//
// Every block goes to the module's streaming listener as it comes, so each
// sample is read once: for the length and mode chosen, or, without them
// ("any", the page's default), for every length and mode the rate carries
// (each mode's pilot gate on every sample, the search of every setting only
// around where one passed). Each beacon is told once: as soon as it has
// been heard for sure (a looping beacon while it loops) or when it
// completes. When nothing was heard for a while (1.5 beacon lengths; without
// settings, 1.5 of a 20-bit beacon), one decode of that time tells the
// page why (the band level, a beacon of other settings, one loudspeaker
// heard).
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

// True when the hit is a beacon already told (the same code over frames
// that meet its own, give or take slack frames; the beacon told is widened
// to it); else it is remembered.
function toldBefore(told, hit, slack) {
  for (const t of told) {
    if (t.payloadHex !== hit.payloadHex || hit.from > t.to + slack || hit.to + slack < t.from) continue;
    t.from = Math.min(t.from, hit.from);
    t.to = Math.max(t.to, hit.to);
    return true;
  }
  told.push({ payloadHex: hit.payloadHex, from: hit.from, to: hit.to });
  while (told.length > 16) told.shift();
  return false;
}

// A block through the streaming listener; `mean` is the recent level.
function listenBlock(s, block, mean) {
  const frames = block[0].length;
  const channels = s.channels;
  const samples = new Float32Array(frames * channels);
  for (let c = 0; c < channels; ++c) {
    const input = block[c] ?? block[0];
    for (let i = 0; i < frames; ++i) samples[i * channels + c] = input[i];
  }
  const started = performance.now();
  const completed = s.listener.feed(samples);
  const sounding = s.listener.heard();
  const decodeMs = performance.now() - started;
  for (const hit of [...completed, ...sounding]) {
    if (toldBefore(s.told, hit, s.beaconFrames)) continue;
    ++s.toldSinceStatus;
    postMessage({
      type: 'decode',
      decoded: true,
      payload: hit.payload,
      payloadHex: hit.payloadHex,
      speed: hit.speed,
      levelDb: null,
      diagnosis: null,
      bits: hit.bits,
      mode: hit.mode,
      recordingDb: toDb(mean),
      seconds: (hit.to - hit.from + 1) / s.rate,
      decodeMs,
    });
  }
  // Nothing heard for a while: why, from one decode of the last 1.5 beacon lengths.
  s.sinceStatus += frames;
  if (s.sinceStatus < s.statusEvery) return;
  s.sinceStatus = 0;
  const quiet = s.toldSinceStatus === 0 && sounding.length === 0;
  s.toldSinceStatus = 0;
  if (!quiet) return;
  const window = Math.min(s.recent.written, s.statusEvery);
  const statusStarted = performance.now();
  const options = { rate: s.rate, channels, mode: s.mode ?? -1, doppler: s.doppler };
  if (s.bits !== undefined) options.bits = s.bits;
  const r = s.tb.decode(s.recent.interleaved(window), options);
  // A beacon this decode hears is the listener's to tell.
  if (r.decoded) return;
  postMessage({
    type: 'decode',
    ...r,
    recordingDb: toDb(mean),
    seconds: window / s.rate,
    decodeMs: performance.now() - statusStarted,
  });
}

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
  listenBlock(s, block, mean);
}

// Ends a session: its listener's memory goes back to the module.
function endSession() {
  session?.listener?.close();
  session = null;
}

onmessage = async ({ data }) => {
  if (data.type === 'stop') {
    endSession();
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
  const s = {
    tb, rate, channels, bits, mode, doppler,
    window: Math.ceil(1.5 * beaconFrames),
    // How often a listening that heard nothing says why: every 1.5 beacon
    // lengths, or, without settings, every 1.5 lengths of a 20-bit beacon
    // in the first mode (about 1.3 s; 1.5 of the longest are 5.7 s).
    statusEvery: check ? 0 : Math.ceil(1.5 * rate * (bits !== undefined && mode !== undefined
      ? Math.max(...seconds) : tb.duration(bits ?? 20, mode ?? modes[0]))),
    recent: check ? null : new Recent(channels, Math.ceil(1.5 * beaconFrames)),
    check: check ? new BandCheck(BANDS[check], rate, checkSeconds) : null,
    sinceCheck: 0,
    levels: [],
    levelBlocks: Math.max(1, Math.round(rate / 2 / 2048)),
    peak: 0,
    listener: null,
    told: [],
    beaconFrames,
    sinceStatus: 0,
    toldSinceStatus: 0,
  };
  // The streaming listener, for the settings chosen or every one.
  if (!check) {
    const options = { rate, channels, mode: mode ?? -1, doppler };
    if (bits !== undefined) options.bits = bits;
    s.listener = tb.createListener(options);
  }
  endSession();
  session = s;
  port.onmessage = ({ data: block }) => {
    if (session === s) onBlock(s, block);
  };
  postMessage({ type: 'started' });
};
