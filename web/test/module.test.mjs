// The WebAssembly module under node: round trips, the native library's
// samples and decisions bit for bit, and the refusal of bad arguments.
//
//   TONEBEACON_WEB_DIR=build/web TONEBEACON_NATIVE_REFERENCE=build/tonebeacon_web_reference \
//     node --test web/test/module.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { askNative, hexOfText, nativeDecodeResult } from './native.mjs';
import { noiseRecording, random, readWav, roomRecording, writeRaw, writeWav } from './recordings.mjs';

const webDir = process.env.TONEBEACON_WEB_DIR;
if (!webDir) throw new Error('TONEBEACON_WEB_DIR must name the built web folder (make web)');

// Written by tools/sync_tables.py from the library's tables.
// tables: module-test-lists
const RATES = [8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000];
const LENGTHS = [8, 16, 20, 24, 27, 32, 37, 64];
const MODES = [0, 1, 2, 3, 4, 5];
// tables end

// Every supported combination: mode 3 only at 96000 Hz, modes 0 to 2 at
// 44100 Hz and above, the audible modes 4 and 5 at every rate.
const COMBINATIONS = [];
for (const rate of RATES) {
  for (const mode of MODES) {
    if (mode === 3 && rate !== 96000) continue;
    if (mode < 3 && rate < 44100) continue;
    for (const bits of LENGTHS) COMBINATIONS.push({ rate, mode, bits });
  }
}

// A code for each length, different for every combination (seeded), and the
// payload text the decoder gives back for it.
function codeFor(bits, seed) {
  const next = random(seed);
  const digits = (n) => Array.from({ length: n }, () => Math.floor(next() * 10)).join('');
  const letters = (n) => Array.from({ length: n }, () => String.fromCharCode(33 + Math.floor(next() * 94))).join('');
  const binary = (n) => Array.from({ length: n }, () => (next() < 0.5 ? '0' : '1')).join('');
  switch (bits) {
    case 20: { const c = digits(6); return { code: c, payload: c }; }
    case 27: { const c = String(1 + Math.floor(next() * 99999999)); return { code: c, payload: c }; }
    case 37: case 64: { const c = binary(bits); return { code: c, payload: c }; }
    default: { const c = letters(bits / 8); return { code: c, payload: c }; }
  }
}

let tb;
let work;

before(async () => {
  const { createTonebeacon } = await import(pathToFileURL(join(webDir, 'tonebeacon.mjs')).href);
  tb = await createTonebeacon();
  work = mkdtempSync(join(tmpdir(), 'tonebeacon-web-'));
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

function label(c) {
  return `${c.bits} bits, mode ${c.mode}, ${c.rate} Hz`;
}

// 1.6 beacon lengths of the beacon looping from a seeded phase, as two
// microphones hear the two loudspeakers, with a little noise.
function recordingOf(frames, seed, { lengths = 1.6, noise = 30, gains } = {}) {
  const period = frames.length / 2;
  const next = random(seed);
  return roomRecording(frames, {
    frames: Math.round(lengths * period),
    phase: Math.floor(next() * period),
    noise,
    seed,
    gains,
  });
}

describe('round trip', () => {
  test('every rate, mode and length decodes to the code that was sent', () => {
    for (const [i, c] of COMBINATIONS.entries()) {
      const { code, payload } = codeFor(c.bits, 100 + i);
      const beacon = tb.encode({ code, bits: c.bits, rate: c.rate, mode: c.mode });
      assert.equal(beacon.rate, c.rate);
      const recording = recordingOf(beacon.frames, 1000 + i);
      const r = tb.decode(recording, { rate: c.rate, channels: 2, bits: c.bits, mode: c.mode });
      assert.deepEqual(
        { decoded: r.decoded, payload: r.payload },
        { decoded: true, payload },
        `${label(c)}, code ${code} (seed ${1000 + i})`,
      );
      assert.equal(r.payloadHex, Buffer.from(payload, 'latin1').toString('hex'));
      assert.equal(r.levelDb, null);
      assert.equal(r.speed, null);
    }
  });

  test('codes of every kind come back as sent', () => {
    const cases = [
      [{ code: Uint8Array.of(0xe9), bits: 8 }, 'e9'],
      [{ code: Uint8Array.of(0xff, 0x01, 0x00), bits: 24 }, 'ff0100'],
      [{ code: 'Z', bits: 16 }, '5a00'],
      [{ code: '', bits: 32 }, '00000000'],
      [{ code: 42, bits: 20 }, Buffer.from('000042').toString('hex')],
      [{ code: '7', bits: 27 }, Buffer.from('7').toString('hex')],
      [{ code: '101', bits: 37 }, Buffer.from('0'.repeat(34) + '101').toString('hex')],
    ];
    for (const [options, payloadHex] of cases) {
      const beacon = tb.encode(options);
      const r = tb.decode(recordingOf(beacon.frames, 5), { rate: 48000, channels: 2, bits: options.bits });
      assert.equal(r.payloadHex, payloadHex, JSON.stringify(options.code));
    }
  });

  test('Float32 samples decode as the 16-bit samples they scale', () => {
    const beacon = tb.encode({ code: '654321', bits: 20 });
    const ints = recordingOf(beacon.frames, 7, { noise: 400 });
    const floats = Float32Array.from(ints, (s) => s / 32768);
    const options = { rate: 48000, channels: 2, bits: 20, doppler: true };
    assert.deepEqual(tb.decode(floats, options), tb.decode(ints, options));
    // Values beyond -1..1 saturate.
    const wild = Float32Array.from(floats, (v) => v * 4);
    const clipped = Int16Array.from(ints, (s) => Math.max(-32768, Math.min(32767, 4 * s)));
    assert.deepEqual(tb.decode(wild, options), tb.decode(clipped, options));
  });

  test('scan finds every beacon of a long recording in order', () => {
    const first = tb.encode({ code: '111222', bits: 20 });
    const second = tb.encode({ code: '333444', bits: 20 });
    const a = recordingOf(first.frames, 3, { lengths: 3 });
    const silence = new Int16Array(2 * 48000);
    const b = recordingOf(second.frames, 4, { lengths: 3 });
    const long = new Int16Array(a.length + silence.length + b.length);
    long.set(a, 0);
    long.set(silence, a.length);
    long.set(b, a.length + silence.length);
    const hits = tb.scan(long, { rate: 48000, channels: 2, bits: 20 });
    assert.deepEqual(hits.map((h) => h.payload), ['111222', '333444']);
    const secondStart = (a.length + silence.length) / 2;
    assert.ok(hits[0].from >= 0 && hits[0].to < secondStart, JSON.stringify(hits[0]));
    assert.ok(hits[1].from >= a.length / 2 && hits[1].to < long.length / 2, JSON.stringify(hits[1]));
    assert.deepEqual(tb.scan(new Int16Array(4 * 48000), { rate: 48000, channels: 2, bits: 20 }), []);
  });
});

describe('the streaming listener', () => {
  test('blocks of any size give the hits scan finds in the whole recording', () => {
    const first = tb.encode({ code: '111222', bits: 20 });
    const second = tb.encode({ code: '333444', bits: 20 });
    const a = recordingOf(first.frames, 5, { lengths: 3, noise: 600 });
    const gap = noiseRecording({ frames: 2 * 48000, channels: 2, noise: 600, seed: 6 });
    const b = recordingOf(second.frames, 7, { lengths: 3, noise: 600 });
    const long = new Int16Array(a.length + 2 * gap.length + b.length);
    long.set(a, 0);
    long.set(gap, a.length);
    long.set(b, a.length + gap.length);
    long.set(gap, a.length + gap.length + b.length);
    const options = { rate: 48000, channels: 2, bits: 20 };
    const expected = tb.scan(long, options);
    assert.deepEqual(expected.map((h) => h.payload), ['111222', '333444']);
    for (const frames of [1, 4800, 77777]) {
      const listener = tb.createListener(options);
      const during = [];
      for (let at = 0; at < long.length; at += 2 * frames) {
        during.push(...listener.feed(long.subarray(at, Math.min(long.length, at + 2 * frames))));
      }
      const rest = listener.close();
      assert.deepEqual([...during, ...rest], expected, `blocks of ${frames} frames`);
      assert.deepEqual(during[0], expected[0], `blocks of ${frames}: the first beacon before the end`);
      assert.deepEqual(listener.close(), []);
      assert.throws(() => listener.feed(new Int16Array(2)), RangeError);
    }
    const floats = tb.createListener(options);
    const scaled = Float32Array.from(long, (v) => v / 32768);
    assert.deepEqual([...floats.feed(scaled), ...floats.close()], expected);
  });

  test('float blocks are taken as scan takes them: halves to even, saturated beyond full scale', () => {
    const recording = recordingOf(tb.encode({ code: '515253', bits: 20 }).frames, 3, { lengths: 3, noise: 600 });
    // Every sample half a step off and the signal four times full scale
    // in places: rounding or saturating otherwise than scan moves samples.
    const floats = Float32Array.from(recording, (v, i) => (i % 1000 < 20 ? 4 * v : v + 0.5) / 32768);
    const options = { rate: 48000, channels: 2, bits: 20 };
    const expected = tb.scan(floats, options);
    assert.deepEqual(expected.map((h) => h.payload), ['515253']);
    for (const frames of [3, 4800]) {
      const listener = tb.createListener(options);
      const hits = [];
      for (let at = 0; at < floats.length; at += 2 * frames) {
        hits.push(...listener.feed(floats.subarray(at, Math.min(floats.length, at + 2 * frames))));
      }
      assert.deepEqual([...hits, ...listener.close()], expected, `blocks of ${frames} frames`);
    }
  });

  test('a NaN or an infinite float is refused with its index', () => {
    // In the first eight samples, past them and in the last few of a block.
    for (const [index, value, message] of [
      [5, NaN, /NaN sample at index 5;/],
      [13, Infinity, /infinite sample at index 13;/],
      [38, -Infinity, /infinite sample at index 38;/],
    ]) {
      const listener = tb.createListener({ rate: 48000, channels: 2, bits: 20 });
      const block = new Float32Array(40).fill(0.25);
      block[index] = value;
      assert.throws(() => listener.feed(block), message);
      assert.deepEqual(listener.feed(new Float32Array(40)), []);
      listener.close();
    }
  });

  test('a looping beacon is heard while it sounds and returned once, when it stops', () => {
    const beacon = tb.encode({ code: '135790', bits: 20 });
    const loops = recordingOf(beacon.frames, 9, { lengths: 8, noise: 600 });
    const quiet = noiseRecording({ frames: 4 * 48000, channels: 2, noise: 600, seed: 10 });
    const long = new Int16Array(loops.length + quiet.length);
    long.set(loops, 0);
    long.set(quiet, loops.length);
    const options = { rate: 48000, channels: 2, bits: 20 };
    const expected = tb.scan(long, options);
    assert.deepEqual(expected.map((h) => h.payload), ['135790']);
    const listener = tb.createListener(options);
    const returned = [];
    let heardAt = null; // frames fed when it was first heard
    let returnedAt = null;
    for (let at = 0; at < long.length; at += 2 * 4800) {
      returned.push(...listener.feed(long.subarray(at, Math.min(long.length, at + 2 * 4800))));
      const fed = Math.min(long.length, at + 2 * 4800) / 2;
      if (returned.length > 0) returnedAt ??= fed;
      const heard = listener.heard();
      assert.ok(heard.length <= 1, JSON.stringify(heard));
      if (heard.length === 1) {
        assert.equal(heard[0].payload, '135790');
        assert.equal(returnedAt, null, 'heard again after it was returned');
        heardAt ??= fed;
      }
    }
    returned.push(...listener.close());
    assert.deepEqual(returned, expected);
    const period = beacon.frames.length / 2;
    assert.ok(heardAt !== null && heardAt < 3 * period + 48000, `first heard after ${heardAt} frames`);
    assert.ok(returnedAt !== null && returnedAt > loops.length / 2, `returned after ${returnedAt} frames`);
    assert.deepEqual(listener.heard(), []);
  });

  test('without bits and mode: every length and mode, the hits scan finds, each with its settings', () => {
    const first = tb.encode({ code: '111222', bits: 20 });
    const second = tb.encode({ code: 'Z', bits: 8, mode: 1 });
    const a = recordingOf(first.frames, 5, { lengths: 2, noise: 300 });
    const gap = noiseRecording({ frames: 48000, channels: 2, noise: 300, seed: 6 });
    const b = recordingOf(second.frames, 7, { lengths: 3, noise: 300 });
    const long = new Int16Array(a.length + 2 * gap.length + b.length);
    long.set(a, 0);
    long.set(gap, a.length);
    long.set(b, a.length + gap.length);
    long.set(gap, a.length + gap.length + b.length);
    const settings = (hits) => hits.map((h) => [h.payload, h.bits, h.mode]);
    const expected = tb.scan(long, { rate: 48000, channels: 2 });
    assert.deepEqual(settings(expected), [['111222', 20, 0], ['Z', 8, 1]]);
    for (const frames of [7, 4800, 77777]) {
      const listener = tb.createListener({ rate: 48000, channels: 2 });
      const hits = [];
      for (let at = 0; at < long.length; at += 2 * frames) {
        hits.push(...listener.feed(long.subarray(at, Math.min(long.length, at + 2 * frames))));
      }
      hits.push(...listener.close());
      assert.deepEqual(settings(hits), settings(expected), `blocks of ${frames} frames`);
      // The frames within a quarter beacon of the scan's.
      for (const [i, h] of hits.entries()) {
        const quarter = (i === 0 ? first : second).frames.length / 2 / 4;
        assert.ok(Math.abs(h.from - expected[i].from) <= quarter, `from ${h.from} vs ${expected[i].from}`);
        assert.ok(Math.abs(h.to - expected[i].to) <= quarter, `to ${h.to} vs ${expected[i].to}`);
      }
      assert.deepEqual(listener.heard(), []);
    }
    // A mode alone narrows it to that mode, every length.
    const modeOne = tb.createListener({ rate: 48000, channels: 2, mode: 1 });
    assert.deepEqual(settings([...modeOne.feed(long), ...modeOne.close()]), [['Z', 8, 1]]);
    // Bits with mode -1: that length in every mode.
    const twenty = tb.createListener({ rate: 48000, channels: 2, bits: 20, mode: -1 });
    assert.deepEqual(settings([...twenty.feed(long), ...twenty.close()]), [['111222', 20, 0]]);
    assert.throws(() => tb.createListener({ rate: 48000, channels: 2, mode: 3 }), /mode 3/);
  });

  test('bad arguments are refused with one sentence', () => {
    assert.throws(() => tb.createListener({ rate: 12345, channels: 2, bits: 20 }), /rate 12345/);
    assert.throws(() => tb.createListener({ rate: 48000, channels: 0, bits: 20 }), /channels 0/);
    assert.throws(() => tb.createListener({ rate: 48000, channels: 1, bits: 12 }), /bits 12/);
    const listener = tb.createListener({ rate: 48000, channels: 2, bits: 20 });
    assert.throws(() => listener.feed(new Int16Array(3)), /whole number of 2-channel frames/);
    assert.throws(() => listener.feed([1, 2]), TypeError);
    assert.deepEqual(listener.feed(new Int16Array(0)), []);
    assert.deepEqual(listener.close(), []);
  });
});

describe('the native library, bit for bit', () => {
  test('encode gives the samples of CreateBeacon\'s file', () => {
    const volumes = [50, 0.25, 100, 1, 0];
    const requests = [];
    const expected = [];
    for (const [i, c] of COMBINATIONS.entries()) {
      const { code } = codeFor(c.bits, 200 + i);
      const volume = volumes[i % volumes.length];
      const path = join(work, `beacon-${i}.wav`);
      requests.push(`encode ${c.rate} ${volume} ${c.bits} ${hexOfText(code)} ${c.mode} ${path}`);
      expected.push({ c, code, volume, path });
    }
    const answers = askNative(requests);
    for (const [i, e] of expected.entries()) {
      assert.equal(answers[i].result, 0, `CreateBeacon for ${label(e.c)}`);
      const file = readWav(e.path);
      const beacon = tb.encode({ code: e.code, bits: e.c.bits, rate: e.c.rate, mode: e.c.mode, volume: e.volume, allowQuiet: true });
      assert.equal(file.rate, beacon.rate);
      assert.equal(file.channels, 2);
      assert.ok(Buffer.from(beacon.frames.buffer).equals(Buffer.from(file.samples.buffer)),
        `${label(e.c)}, volume ${e.volume}: samples differ from CreateBeacon's file`);
      rmSync(e.path);
    }
  });

  test('decode and scan give the native results on the same recordings', () => {
    const cases = [];
    const add = (name, samples, o) => cases.push({ name, samples, ...o, doppler: o.doppler ?? false, scan: o.scan ?? true });
    for (const [i, c] of COMBINATIONS.entries()) {
      const { code } = codeFor(c.bits, 300 + i);
      const beacon = tb.encode({ code, bits: c.bits, rate: c.rate, mode: c.mode });
      // Every combination clear, every third one also noisy enough that
      // attempts fail and the level is reported; the scan on every fifth.
      add(`${label(c)} clear`, recordingOf(beacon.frames, 3000 + i), { ...c, channels: 2, doppler: i % 2 === 0, scan: i % 5 === 0 });
      if (i % 3 === 0) {
        add(`${label(c)} noisy`, recordingOf(beacon.frames, 4000 + i, { noise: 6000 }), { ...c, channels: 2, doppler: i % 2 === 1, scan: i % 5 === 3 });
      }
    }
    const beacon = tb.encode({ code: '123456', bits: 20 });
    add('mono', recordingOf(beacon.frames, 11, { gains: [[0.6, 0.6]] }), { rate: 48000, channels: 1, bits: 20, mode: 0 });
    add('five channels', recordingOf(beacon.frames, 12, { gains: [[0.9, 0.1], [0.1, 0.9], [0.5, 0.5], [0.2, 0.3], [0.7, 0.1]] }),
      { rate: 48000, channels: 5, bits: 20, mode: 0, doppler: true });
    add('shorter than a beacon', recordingOf(beacon.frames, 13, { lengths: 0.5 }), { rate: 48000, channels: 2, bits: 20, mode: 0 });
    add('white noise', noiseRecording({ frames: 72000, channels: 2, noise: 3000, seed: 14 }), { rate: 48000, channels: 2, bits: 20, mode: 0 });
    add('digital silence', new Int16Array(2 * 60000), { rate: 48000, channels: 2, bits: 20, mode: 0 });
    const leftOnly = recordingOf(beacon.frames, 17, { gains: [[1, 0], [0, 0]] });
    add('the left loudspeaker alone', leftOnly, { rate: 48000, channels: 2, bits: 20, mode: 0 });
    add('clipped', recordingOf(beacon.frames, 15, { gains: [[40, 12], [12, 40]] }), { rate: 48000, channels: 2, bits: 20, mode: 0 });
    add('no frames', new Int16Array(0), { rate: 48000, channels: 2, bits: 20, mode: 0 });
    // A room recording resampled by sox: a real file from a real tool.
    const room = join(work, 'room.wav');
    const resampled = join(work, 'room-44100.wav');
    writeWav(room, 48000, 2, recordingOf(beacon.frames, 16, { lengths: 2 }));
    execFileSync('sox', [room, '-b', '16', resampled, 'rate', '44100']);
    const sox = readWav(resampled);
    add('resampled by sox', sox.samples, { rate: 44100, channels: 2, bits: 20, mode: 0 });

    const requests = [];
    for (const [i, k] of cases.entries()) {
      k.path = join(work, `recording-${i}.raw`);
      writeRaw(k.path, k.samples);
      requests.push(`decode ${k.path} ${k.channels} ${k.rate} ${k.bits} ${k.mode} ${k.doppler ? 1 : 0}`);
      if (k.scan) requests.push(`scan ${k.path} ${k.channels} ${k.rate} ${k.bits} ${k.mode} ${k.doppler ? 1 : 0}`);
    }
    const answers = askNative(requests);
    let next = 0;
    let decodedCount = 0;
    let failedCount = 0;
    for (const k of cases) {
      const options = { rate: k.rate, channels: k.channels, bits: k.bits, mode: k.mode, doppler: k.doppler };
      const native = nativeDecodeResult(answers[next++], k.bits, k.doppler);
      const { result, ...expected } = native;
      assert.ok(result === 0 || result === 1, `${k.name}: native result ${result}`);
      const r = tb.decode(k.samples, options);
      // A beacon in the last beacon length decodes as DecodeBeaconBuffer
      // decodes it; else decode searches the whole recording.
      if (expected.decoded || !r.decoded) {
        const settings = expected.decoded ? { bits: k.bits, mode: k.mode } : { bits: null, mode: null };
        assert.deepEqual(r, { ...expected, ...settings }, k.name);
      } else {
        assert.deepEqual({ bits: r.bits, mode: r.mode }, { bits: k.bits, mode: k.mode }, k.name);
      }
      if (k.samples === leftOnly) assert.equal(r.diagnosis, 'heard only the left channel of a beacon');
      if (r.decoded) ++decodedCount; else ++failedCount;

      if (!k.scan) continue;
      const scanAnswer = answers[next++];
      const nativeHits = scanAnswer.hits.map((h) => {
        const one = nativeDecodeResult({ result: 0, failed: 0, payload: h.payload, speed: h.speed }, k.bits, k.doppler);
        return { payload: one.payload, payloadHex: one.payloadHex, from: h.from, to: h.to, speed: one.speed, bits: k.bits, mode: k.mode };
      });
      assert.deepEqual(tb.scan(k.samples, options), nativeHits, `${k.name} (scan)`);
    }
    // Both outcomes were compared, not only one.
    assert.ok(decodedCount >= COMBINATIONS.length && failedCount >= 4, `${decodedCount} decoded, ${failedCount} not`);
    assert.equal(next, answers.length);
  });
});

describe('without settings', () => {
  test('decode and scan find the length and mode, and name wrong settings', () => {
    const cases = [
      { code: '123456', bits: 20, rate: 48000, mode: 0, payload: '123456' },
      { code: 'OK', bits: 16, rate: 48000, mode: 1, payload: 'OK' },
      { code: '12345678', bits: 27, rate: 96000, mode: 3, payload: '12345678' },
      { code: 'A', bits: 8, rate: 16000, mode: 4, payload: 'A' },
    ];
    for (const [i, c] of cases.entries()) {
      const beacon = tb.encode({ code: c.code, bits: c.bits, rate: c.rate, mode: c.mode });
      const recording = recordingOf(beacon.frames, 700 + i, { lengths: 2 });
      const r = tb.decode(recording, { rate: c.rate, channels: 2 });
      assert.deepEqual({ decoded: r.decoded, payload: r.payload, bits: r.bits, mode: r.mode },
        { decoded: true, payload: c.payload, bits: c.bits, mode: c.mode }, JSON.stringify(c));
      const hits = tb.scan(recording, { rate: c.rate, channels: 2 });
      assert.deepEqual(hits.map((h) => [h.payload, h.bits, h.mode]), [[c.payload, c.bits, c.mode]]);
      assert.equal(tb.decode(recording, { rate: c.rate, channels: 2, mode: c.mode }).bits, c.bits);
    }
    const beacon = tb.encode({ code: 'OK', bits: 16, mode: 1 });
    const recording = recordingOf(beacon.frames, 9, { lengths: 3 });
    const wrong = tb.decode(recording, { rate: 48000, channels: 2, bits: 20, mode: 1 });
    assert.equal(wrong.decoded, false);
    assert.equal(wrong.diagnosis, 'heard a 16-bit beacon in mode 1; you asked for 20 bits');
    assert.equal(tb.decode(recording, { rate: 48000, channels: 2, bits: 16 }).diagnosis,
      'heard a 16-bit beacon in mode 1; you asked for mode 0');
    // The whole buffer: a beacon followed by silence, the latest of two.
    const first = tb.encode({ code: '123456', bits: 20 });
    const two = new Int16Array(first.frames.length + recording.length + 2 * 4800);
    two.set(first.frames, 0);
    two.set(recording, first.frames.length);
    const latest = tb.decode(two, { rate: 48000, channels: 2 });
    assert.deepEqual([latest.payload, latest.bits, latest.mode], ['OK', 16, 1]);
    assert.equal(tb.decode(two.subarray(0, first.frames.length + 9600), { rate: 48000, channels: 2, bits: 20 }).payload, '123456');
    const silence = tb.decode(new Int16Array(2 * 48000), { rate: 48000, channels: 2 });
    assert.deepEqual([silence.decoded, silence.bits, silence.diagnosis, silence.levelDb], [false, null, null, -Infinity]);
  });
});

describe('bad arguments', () => {
  const samples = new Int16Array(2 * 4800);
  const cases = [
    ['encode without options', () => tb.encode(), TypeError, /^encode takes an options object, not undefined\.$/],
    ['encode bits 12', () => tb.encode({ code: '1', bits: 12 }), RangeError, /^bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64\.$/],
    ['encode bits as text', () => tb.encode({ code: '1', bits: '20' }), TypeError, /^bits must be a number/],
    ['encode rate 11025', () => tb.encode({ code: '1', bits: 20, rate: 11025 }), RangeError, /^rate 11025 Hz cannot carry a beacon; use 8000, 16000, 22050, 24000, 32000, 44100, 48000 or 96000\.$/],
    ['encode mode 3 at 48000', () => tb.encode({ code: '1', bits: 20, mode: 3 }), RangeError, /^mode 3 needs rate 96000 \(the rate is 48000\)/],
    ['encode mode 6', () => tb.encode({ code: '1', bits: 20, mode: 6 }), RangeError, /^mode 6 is not supported; use 0, 1, 2, 3, 4 or 5\.$/],
    ['encode mode 0 at 16000', () => tb.encode({ code: '1', bits: 20, mode: 0, rate: 16000 }), RangeError, /^mode 0 needs rate 44100, 48000 or 96000 \(the rate is 16000\); use mode 4 or 5 at this rate\.$/],
    ['encode mode 0.5', () => tb.encode({ code: '1', bits: 20, mode: 0.5 }), RangeError, /^mode 0.5 is not supported/],
    ['encode volume 101', () => tb.encode({ code: '1', bits: 20, volume: 101 }), RangeError, /^volume 101 is not supported; use a fraction 0\.\.1 or a percentage above 1 up to 100\.$/],
    ['encode volume NaN', () => tb.encode({ code: '1', bits: 20, volume: NaN }), RangeError, /^volume NaN is not supported/],
    ['encode volume -1', () => tb.encode({ code: '1', bits: 20, volume: -1 }), RangeError, /^volume -1 is not supported/],
    ['encode volume 1.5', () => tb.encode({ code: '1', bits: 20, volume: 1.5 }), RangeError, /^volume 1\.5 is read as 1\.5 %, under 5 % and too quiet to be heard; 100 is full volume, 50 or 0\.5 half \(allowQuiet: true sends it anyway\)\.$/],
    ['encode volume 0', () => tb.encode({ code: '1', bits: 20, volume: 0 }), RangeError, /^volume 0 is silence, a beacon nobody hears; 100 is full volume/],
    ['encode allowQuiet "yes"', () => tb.encode({ code: '1', bits: 20, volume: 2, allowQuiet: 'yes' }), TypeError, /^allowQuiet must be true or false, not "yes"\.$/],
    ['encode code missing', () => tb.encode({ bits: 20 }), TypeError, /^code must be a string, not undefined\.$/],
    ['encode code with NUL', () => tb.encode({ code: 'a\0b', bits: 16 }), RangeError, /^code must not contain a NUL character\.$/],
    ['encode 20-bit letters', () => tb.encode({ code: '12x', bits: 20 }), RangeError, /^code "12x" is not a 20-bit code; use one to six digits\.$/],
    ['encode 20 bits, seven digits', () => tb.encode({ code: '1234567', bits: 20 }), RangeError, /^code "1234567" is not a 20-bit code/],
    ['encode 27-bit letters', () => tb.encode({ code: 'x1', bits: 27 }), RangeError, /^code "x1" is not a 27-bit code; use one to eight digits\.$/],
    ['encode 27 bits, negative', () => tb.encode({ code: -5, bits: 27 }), TypeError, /^code must be a string, not -5\.$/],
    ['encode 37 bits, not binary', () => tb.encode({ code: '0120', bits: 37 }), RangeError, /^code "0120" is not a 37-bit code; use 1 to 37 binary digits \(0 or 1\)\.$/],
    ['encode 64 bits, too long', () => tb.encode({ code: '1'.repeat(65), bits: 64 }), RangeError, /is not a 64-bit code/],
    ['encode 16 bits, too long', () => tb.encode({ code: 'Hey', bits: 16 }), RangeError, /^code "Hey" is 3 bytes long; a 16-bit code holds at most 2\.$/],
    ['encode 8 bits, two UTF-8 bytes', () => tb.encode({ code: 'é', bits: 8 }), RangeError, /is 2 bytes long; a 8-bit code holds at most 1\.$/],
    ['encode bytes with a zero inside', () => tb.encode({ code: Uint8Array.of(1, 0, 2), bits: 24 }), RangeError, /^code may hold zero bytes only at its end\.$/],
    ['encode bytes for 20 bits', () => tb.encode({ code: Uint8Array.of(1), bits: 20 }), TypeError, /^code must be a string, not a Uint8Array\.$/],
    ['decode an array', () => tb.decode([1, 2], { rate: 48000, channels: 2, bits: 20 }), TypeError, /^decode takes its samples as an Int16Array or a Float32Array, not an array\.$/],
    ['decode a Float64Array', () => tb.decode(new Float64Array(4), { rate: 48000, channels: 2, bits: 20 }), TypeError, /not a Float64Array\.$/],
    ['decode without options', () => tb.decode(samples), TypeError, /^decode takes an options object, not undefined\.$/],
    ['decode rate missing', () => tb.decode(samples, { channels: 2, bits: 20 }), TypeError, /^rate must be a number/],
    ['decode rate 11025', () => tb.decode(samples, { rate: 11025, channels: 2, bits: 20 }), RangeError, /^rate 11025 Hz cannot carry a beacon/],
    ['decode channels 0', () => tb.decode(samples, { rate: 48000, channels: 0, bits: 20 }), RangeError, /^channels 0 is not supported; use a whole number of 1 or more\.$/],
    ['decode channels missing', () => tb.decode(samples, { rate: 48000, bits: 20 }), TypeError, /^channels must be a number/],
    ['decode partial frame', () => tb.decode(new Int16Array(7), { rate: 48000, channels: 2, bits: 20 }), RangeError, /^samples holds 7 values, not a whole number of 2-channel frames\.$/],
    ['decode bits 9', () => tb.decode(samples, { rate: 48000, channels: 2, bits: 9 }), RangeError, /^bits 9 is not supported/],
    ['decode mode 3 at 44100', () => tb.decode(samples, { rate: 44100, channels: 2, bits: 20, mode: 3 }), RangeError, /^mode 3 needs rate 96000 \(the rate is 44100\)/],
    ['decode doppler 1', () => tb.decode(samples, { rate: 48000, channels: 2, bits: 20, doppler: 1 }), TypeError, /^doppler must be true or false, not 1\.$/],
    ['scan a string', () => tb.scan('x', { rate: 48000, channels: 2, bits: 20 }), TypeError, /^scan takes its samples as an Int16Array or a Float32Array, not "x"\.$/],
    ['scan channels 1.5', () => tb.scan(samples, { rate: 48000, channels: 1.5, bits: 20 }), RangeError, /^channels 1.5 is not supported/],
    ['duration bits 7', () => tb.duration(7), RangeError, /^bits 7 is not supported/],
    ['duration mode 6', () => tb.duration(20, 6), RangeError, /^mode 6 is not supported/],
    ['tones of an unreadable code', () => tb.tones({ code: '12x', bits: 20 }), RangeError, /^code "12x" is not a 20-bit code/],
  ];
  for (const [name, call, type, message] of cases) {
    test(name, () => {
      assert.throws(call, (e) => {
        assert.equal(e.constructor, type, `${name}: ${e}`);
        assert.match(e.message, message);
        assert.doesNotMatch(e.message.slice(0, -1), /[.!?]\s/, 'one sentence');
        return true;
      });
    });
  }

  // The rule every binding shares: each row of the README's table, tried
  // here, gives the answer of its JavaScript column.
  const table = readFileSync(new URL('../../README.md', import.meta.url), 'utf8')
    .split('<!-- bad-input table')[1].split('<!-- end of the bad-input table')[0]
    .split('\n').filter((line) => line.startsWith('|'));
  const columns = table[0].split('|').slice(1, -1).map((c) => c.trim());
  const rows = table.slice(2).map((line) => {
    const cells = line.split('|').slice(1, -1).map((c) => c.trim());
    return { id: cells[0].replaceAll('`', ''), value: cells[1], answer: cells[columns.indexOf('JavaScript')].match(/`([^`]*)`/)[1] };
  });
  const tableBeacon = () => tb.encode({ code: '123456', bits: 20 }).frames;
  const tableRecording = () => Float32Array.from([...tableBeacon(), ...tableBeacon()], (s) => s / 32768);
  function attempt(id, value) {
    const number = Number(value);
    const given = Number.isNaN(number) && value !== 'NaN' ? value : number;
    if (id.startsWith('sample-')) {
      const samples = tableRecording();
      samples[2000] = given;
      return tb.decode(samples, { rate: 48000, channels: 2, bits: 20 });
    }
    if (id.startsWith('volume-')) {
      return tb.encode({ code: '123456', bits: 20, volume: given, allowQuiet: id.endsWith('-allowed') });
    }
    if (id.startsWith('bits-')) return tb.encode({ code: '123456', bits: given });
    throw new Error(`the table has a case this test does not know: ${id}`);
  }
  test('the bad-input table has every kind of row', () => {
    const ids = rows.map((r) => r.id);
    for (const id of ['sample-nan', 'sample-infinite', 'sample-loud', 'volume-negative', 'volume-zero', 'volume-quiet', 'volume-text', 'bits-text']) {
      assert.ok(ids.includes(id), id);
    }
  });
  for (const row of rows) {
    test(`bad input ${row.id} (${row.value}): ${row.answer}`, () => {
      if (row.answer === 'RangeError' || row.answer === 'TypeError') {
        assert.throws(() => attempt(row.id, row.value), (e) => {
          assert.equal(e.constructor.name, row.answer, `${row.id}: ${e}`);
          assert.doesNotMatch(e.message.slice(0, -1), /[.!?]\s/, 'one sentence');
          return true;
        });
      } else if (row.answer === 'saturated') {
        const r = attempt(row.id, row.value);
        assert.equal(r.decoded, true);
        assert.equal(r.payload, '123456');
      } else if (row.answer === 'accepted') {
        const { frames } = attempt(row.id, row.value);
        assert.ok(frames.length > 0 && frames.some((s) => s !== 0));
      } else {
        assert.fail(`the JavaScript column says ${row.answer}, which this test does not know`);
      }
    });
  }

  test('a refused call leaves the module working and its memory free', () => {
    const beacon = tb.encode({ code: '123456', bits: 20 });
    const recording = recordingOf(beacon.frames, 21);
    const before = tb.decode(recording, { rate: 48000, channels: 2, bits: 20 });
    for (let i = 0; i < 200; ++i) {
      assert.throws(() => tb.encode({ code: 'zz', bits: 20 }), RangeError);
    }
    assert.deepEqual(tb.decode(recording, { rate: 48000, channels: 2, bits: 20 }), before);
  });
});

describe('the package', () => {
  test('package.json names tonebeacon at the library\'s version, with its declarations', () => {
    const pkg = JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8'));
    assert.equal(pkg.name, 'tonebeacon');
    assert.equal(pkg.version, tb.version);
    assert.match(tb.version, /^\d+\.\d+\.\d+$/);
    assert.equal(pkg.type, 'module');
    const declarations = readFileSync(join(webDir, pkg.types), 'utf8');
    for (const name of ['createTonebeacon', 'encode', 'decode', 'scan', 'duration', 'version', 'tones', 'toneGrid']) {
      assert.match(declarations, new RegExp(`\\b${name}\\b`), `${pkg.types} declares ${name}`);
    }
    for (const file of pkg.files) readFileSync(join(webDir, file));
  });

  test('the module holds no capture, file or console code: it only computes', async () => {
    const wasm = readFileSync(join(webDir, 'tonebeacon_core.wasm'));
    const loader = readFileSync(join(webDir, 'tonebeacon_core.mjs'), 'utf8');
    // What the WebAssembly code may ask of its host: memory, exceptions,
    // abort, and the environment (the module's own, which holds no
    // TONEBEACON_THREADS: with no threads to start, every task of the thread
    // pool runs on the caller's thread). No files, no console, no threads.
    const allowed = /^_*(abort|environ_get|environ_sizes_get|emscripten_memcpy_big|emscripten_resize_heap|emscripten_get_heap_max|getTempRet0|setTempRet0|llvm_eh_typeid_for|cxa_[a-z_]+|resumeException|invoke_[a-z]+|cxa_find_matching_catch_\d)$/;
    // The minified import names run from a to Z, then on to _ and $ and
    // two characters.
    const hostFunctions = [...loader.matchAll(/"[A-Za-z_$][A-Za-z0-9_$]?":(_+[A-Za-z0-9_]+|invoke_[a-z]+)/g)].map((m) => m[1]);
    assert.ok(hostFunctions.length > 0, 'the loader names the functions it hands the module');
    for (const name of hostFunctions) assert.match(name, allowed, `the module imports ${name}`);
    assert.equal(WebAssembly.Module.imports(new WebAssembly.Module(wasm)).length, hostFunctions.length);
  });

  test('duration is getRecordTime and the tone plan is the beacon\'s', () => {
    assert.equal(tb.duration(20), 0.84);
    assert.equal(tb.duration(64, 2), 3.77);
    const grid = tb.toneGrid(0);
    assert.deepEqual(grid.pilots, [18000, 18097]);
    assert.equal(grid.rows.length, 8);
    assert.deepEqual(tb.toneGrid(3).pilots, [39000, 39097]);
    const tones = tb.tones({ code: '123456', bits: 20 });
    assert.deepEqual(tones.left.slice(0, 4), [18000, 18000, 18485, 18194]);
    assert.deepEqual(tones.right.slice(0, 4), [18097, 18097, 19456, 19165]);
    assert.equal(tones.left.length, 14);
    assert.equal(Math.fround(tones.slotSeconds), Math.fround(0.06));
    // The audible plan: 600 Hz and up every 160 Hz, the same 60 ms slots in mode 4.
    assert.deepEqual(tb.toneGrid(4).pilots, [600, 760]);
    // 14 slots of 0.05 + 0.0099999998 s in single precision: 0.8399999, not 0.84.
    assert.ok(Math.abs(tb.duration(20, 4) - 0.84) < 1e-6, String(tb.duration(20, 4)));
    assert.ok(Math.abs(tb.duration(20, 5) - 1.4) < 1e-6, String(tb.duration(20, 5)));
  });
});
