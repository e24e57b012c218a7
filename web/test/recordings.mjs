// Recordings for the tests: a looping beacon as two microphones in a room
// hear it, seeded noise, and WAV files.
import { readFileSync, writeFileSync } from 'node:fs';

// A small seeded generator (mulberry32): the same seed, the same recording.
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function gaussian(next) {
  const u = Math.max(next(), 1e-12);
  return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * next());
}

// beacon: interleaved stereo 16-bit frames (left and right loudspeaker).
// The recording holds `frames` frames of the beacon looping from frame
// `phase`; microphone m hears gains[m][0] of the left loudspeaker and
// gains[m][1] of the right one, plus white noise of standard deviation
// `noise` (16-bit units), and with `echo` ({ delay, gain }) a reflection of
// both, `delay` frames later. Rounded and saturated to 16 bits.
export function roomRecording(beacon, { frames, phase = 0, gains = [[0.8, 0.3], [0.3, 0.8]], noise = 0, seed = 1, echo }) {
  const period = beacon.length / 2;
  const channels = gains.length;
  const next = random(seed);
  const out = new Int16Array(frames * channels);
  for (let i = 0; i < frames; ++i) {
    const j = (i + phase) % period;
    let left = beacon[2 * j];
    let right = beacon[2 * j + 1];
    if (echo) {
      const k = (((i + phase - echo.delay) % period) + period) % period;
      left += echo.gain * beacon[2 * k];
      right += echo.gain * beacon[2 * k + 1];
    }
    for (let m = 0; m < channels; ++m) {
      let v = gains[m][0] * left + gains[m][1] * right;
      if (noise > 0) v += noise * gaussian(next);
      out[i * channels + m] = Math.max(-32768, Math.min(32767, Math.round(v)));
    }
  }
  return out;
}

// Seeded white noise alone.
export function noiseRecording({ frames, channels, noise, seed }) {
  const next = random(seed);
  const out = new Int16Array(frames * channels);
  for (let i = 0; i < out.length; ++i) {
    out[i] = Math.max(-32768, Math.min(32767, Math.round(noise * gaussian(next))));
  }
  return out;
}

export function writeRaw(path, samples) {
  writeFileSync(path, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
}

// A 16-bit PCM WAV file with the plain 44-byte header.
export function writeWav(path, rate, channels, samples) {
  const header = Buffer.alloc(44);
  const dataBytes = samples.length * 2;
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(dataBytes, 40);
  writeFileSync(path, Buffer.concat([header, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength)]));
}

// The samples of a 16-bit PCM WAV file (any chunk layout).
export function readWav(path) {
  const bytes = readFileSync(path);
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${path} is not a WAV file`);
  }
  let rate = 0;
  let channels = 0;
  let bitsPerSample = 0;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = bytes.readUInt16LE(at + 10);
      rate = bytes.readUInt32LE(at + 12);
      bitsPerSample = bytes.readUInt16LE(at + 22);
    } else if (id === 'data') {
      if (bitsPerSample !== 16) throw new Error(`${path} holds ${bitsPerSample}-bit samples, not 16-bit`);
      const data = bytes.subarray(at + 8, at + 8 + size);
      const samples = new Int16Array(data.length / 2);
      for (let i = 0; i < samples.length; ++i) samples[i] = data.readInt16LE(2 * i);
      return { rate, channels, samples };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${path} has no data chunk`);
}
