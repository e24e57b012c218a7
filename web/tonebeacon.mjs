// tonebeacon in JavaScript: the library's send and receive core, built to
// WebAssembly, behind a small API.
//
//   import { createTonebeacon } from 'tonebeacon';
//   const tb = await createTonebeacon();
//   const { rate, frames } = tb.encode({ code: '123456', bits: 20 });
//   const result = tb.decode(recorded, { rate: 48000, channels: 2, bits: 20 });
//
// Every call runs synchronously on the caller's thread. Bad arguments throw a
// TypeError (wrong kind of value) or a RangeError (value out of range) whose
// message is one sentence naming the argument and what it allows.
import createTonebeaconCore from './tonebeacon_core.mjs';

// Written by tools/sync_tables.py from the library's tables.
// tables: web-lists
const LENGTHS = [8, 16, 20, 24, 27, 32, 37, 64];
const RATES = [8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000];
const LENGTH_LIST = '8, 16, 20, 24, 27, 32, 37 or 64';
const RATE_LIST = '8000, 16000, 22050, 24000, 32000, 44100, 48000 or 96000';
// tables end
// The rates that carry each mode: the near-ultrasonic modes 0 to 2 need
// 44100 Hz or more, mode 3 96000 Hz; the audible modes 4 and 5 (tones from
// 600 to 3320 Hz) go at every rate. And the volume a beacon is made at when
// none is given: the audible modes are quieter, not to be unpleasant in a room.
const NEAR_ULTRASONIC_RATES = [44100, 48000, 96000];
const MODE_RATES = [NEAR_ULTRASONIC_RATES, NEAR_ULTRASONIC_RATES, NEAR_ULTRASONIC_RATES, [96000], RATES, RATES];
const MODE_LIST = '0, 1, 2, 3, 4 or 5';
const DEFAULT_VOLUME = [50, 50, 50, 50, 15, 15];

function wordList(values) {
  return values.length > 1 ? `${values.slice(0, -1).join(', ')} or ${values.at(-1)}` : String(values[0]);
}
const HIT_BYTES = 76; // payload[64], firstFrame, lastFrame, speed
const ANY_HIT_BYTES = 92; // payload[64], payloadBits, mode, firstFrame, lastFrame, speed, levelDb, evidenceMargin
const STREAM_HIT_BYTES = 88; // payload[64], firstFrame (64-bit), lastFrame (64-bit), speed, padding
const STREAM_HITS = 16; // room for the hits one feed hands out at a time
// payload[64], payloadBits, mode, firstFrame (64-bit), lastFrame (64-bit), speed, levelDb,
// evidenceMargin, padding
const LISTENER_HIT_BYTES = 104;
// DiagnoseBeaconBuffer's findings, as the command words them.
const HEARD_ONLY = { 1: 'heard only the left channel of a beacon', 2: 'heard only the right channel of a beacon' };
const RESULT_OK = 0;
const RESULT_NO_AUDIO = 1;
const RESULT_OUT_OF_MEMORY = 5;

// Bytes of the decoded payload of each length: raw bytes for 8/16/24/32 bits,
// six digits for 20, the number's digits for 27 (then zero bytes), one '0' or
// '1' character per bit for 37 and 64.
// tables: web-payload-bytes
const PAYLOAD_BYTES = { 8: 1, 16: 2, 20: 6, 24: 3, 27: 8, 32: 4, 37: 37, 64: 64 };
// tables end

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value.length > 40 ? value.slice(0, 40) + '…' : value);
  if (typeof value === 'number' || typeof value === 'boolean' || value == null) return String(value);
  if (ArrayBuffer.isView(value)) return `a ${value.constructor.name}`;
  if (Array.isArray(value)) return 'an array';
  return `a ${typeof value}`;
}

function optionsObject(options, call, required) {
  if (options === undefined && !required) return {};
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError(`${call} takes an options object, not ${describe(options)}.`);
  }
  return options;
}

function payloadLength(bits) {
  if (typeof bits !== 'number') {
    throw new TypeError(`bits must be a number (${LENGTH_LIST}), not ${describe(bits)}.`);
  }
  if (!LENGTHS.includes(bits)) {
    throw new RangeError(`bits ${bits} is not supported; use ${LENGTH_LIST}.`);
  }
  return bits;
}

function sampleRate(rate) {
  if (typeof rate !== 'number') {
    throw new TypeError(`rate must be a number (${RATE_LIST}), not ${describe(rate)}.`);
  }
  if (!RATES.includes(rate)) {
    throw new RangeError(`rate ${rate} Hz cannot carry a beacon; use ${RATE_LIST}.`);
  }
  return rate;
}

function beaconMode(mode, rate) {
  if (typeof mode !== 'number') {
    throw new TypeError(`mode must be a number (${MODE_LIST}), not ${describe(mode)}.`);
  }
  if (!Number.isInteger(mode) || mode < 0 || mode >= MODE_RATES.length) {
    throw new RangeError(`mode ${mode} is not supported; use ${MODE_LIST}.`);
  }
  if (rate !== undefined && !MODE_RATES[mode].includes(rate)) {
    const here = MODE_RATES.flatMap((rates, m) => (rates.includes(rate) ? [m] : []));
    throw new RangeError(`mode ${mode} needs rate ${wordList(MODE_RATES[mode])} (the rate is ${rate}); ` +
      `use mode ${wordList(here)} at this rate.`);
  }
  return mode;
}

// A volume below this percentage of full scale is refused unless asked for.
const QUIET_PERCENT = 5;

// The volume as the library reads it (up to 1 a fraction, above 1 a
// percentage); 0 and quiet volumes only with allowQuiet.
function beaconVolume(volume, allowQuiet = false) {
  if (typeof volume !== 'number') {
    throw new TypeError(`volume must be a number (a fraction 0..1 or a percentage up to 100), not ${describe(volume)}.`);
  }
  if (typeof allowQuiet !== 'boolean') {
    throw new TypeError(`allowQuiet must be true or false, not ${describe(allowQuiet)}.`);
  }
  if (!(volume >= 0 && volume <= 100)) {
    throw new RangeError(`volume ${volume} is not supported; use a fraction 0..1 or a percentage above 1 up to 100.`);
  }
  const percent = volume > 1 ? volume : 100 * volume;
  if (percent < QUIET_PERCENT && !allowQuiet) {
    const reading = volume === 0 ? 'is silence, a beacon nobody hears' : `is read as ${Number(percent.toPrecision(3))} %, under 5 % and too quiet to be heard`;
    throw new RangeError(`volume ${volume} ${reading}; 100 is full volume, 50 or 0.5 half (allowQuiet: true sends it anyway).`);
  }
  return volume;
}

// The code as the bytes of the C text, checked against its layout: 20 bits,
// one to six digits; 27 bits, one to eight digits; 37 and 64 bits, binary
// digits; 8 to 32 bits, at most bits / 8 bytes of UTF-8 text or a
// Uint8Array. The library itself reads more loosely (a digit group is read
// as far as it holds digits, longer texts are cut); the API refuses what
// would be read as another code.
function codeBytes(code, bits) {
  const raw = bits === 8 || bits === 16 || bits === 24 || bits === 32;
  if (raw && code instanceof Uint8Array) {
    let end = code.length;
    while (end > 0 && code[end - 1] === 0) --end;
    if (code.subarray(0, end).includes(0)) {
      throw new RangeError('code may hold zero bytes only at its end.');
    }
    if (end > bits / 8) {
      throw new RangeError(`code is ${end} bytes long; a ${bits}-bit code holds at most ${bits / 8}.`);
    }
    return { text: hex(code.subarray(0, end)), bytes: Uint8Array.from([...code.subarray(0, end), 0]) };
  }
  let text = code;
  if (typeof code === 'number' && (bits === 20 || bits === 27) && Number.isSafeInteger(code) && code >= 0) {
    text = String(code);
  }
  if (typeof text !== 'string') {
    throw new TypeError(`code must be a string, not ${describe(code)}.`);
  }
  if (text.includes('\0')) {
    throw new RangeError('code must not contain a NUL character.');
  }
  const bytes = new TextEncoder().encode(text);
  if (raw && bytes.length > bits / 8) {
    throw new RangeError(`code ${describe(text)} is ${bytes.length} bytes long; a ${bits}-bit code holds at most ${bits / 8}.`);
  }
  if (bits === 20 && !/^[0-9]{1,6}$/.test(text)) {
    throw new RangeError(`code ${describe(text)} is not a 20-bit code; use one to six digits.`);
  }
  if (bits === 27 && !/^[0-9]{1,8}$/.test(text)) {
    throw new RangeError(`code ${describe(text)} is not a 27-bit code; use one to eight digits.`);
  }
  if ((bits === 37 || bits === 64) && !new RegExp(`^[01]{1,${bits}}$`).test(text)) {
    throw new RangeError(`code ${describe(text)} is not a ${bits}-bit code; use 1 to ${bits} binary digits (0 or 1).`);
  }
  const withEnd = new Uint8Array(bytes.length + 1);
  withEnd.set(bytes);
  return { text, bytes: withEnd };
}

function latin1(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return s;
}

function hex(bytes) {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}

// The payload as text (one character per byte, the 27-bit layout without its
// trailing zero bytes) and as hexadecimal digits of the same bytes.
function payloadOf(bytes, bits) {
  let used = bytes.subarray(0, PAYLOAD_BYTES[bits]);
  if (bits === 27) {
    const end = used.indexOf(0);
    if (end >= 0) used = used.subarray(0, end);
  }
  return { payload: latin1(used), payloadHex: hex(used) };
}

// Float32 samples (-1..1) become the 16-bit values a recorder stores: scaled
// by 32768, rounded to the nearest integer (halves to even), saturated to
// -32768..32767 as a recorder clips. NaN and infinities are refused. An Int16
// sample s and the float s / 32768 give the same decode.
function toInt16(samples) {
  if (samples instanceof Int16Array) return samples;
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; ++i) {
    const v = samples[i] * 32768;
    if (v >= 32767) {
      if (v === Infinity) throw nonFiniteSample(samples, i);
      out[i] = 32767;
    } else if (v <= -32768) {
      if (v === -Infinity) throw nonFiniteSample(samples, i);
      out[i] = -32768;
    } else if (v === v) {
      out[i] = roundHalfEven(v);
    } else {
      throw nonFiniteSample(samples, i);
    }
  }
  return out;
}

// The error for samples[i], a NaN or an infinity.
function nonFiniteSample(samples, i) {
  if (samples[i] === samples[i]) {
    return new RangeError(`samples holds an infinite sample at index ${i}; floats must be finite, full scale -1..1 (beyond it they saturate).`);
  }
  return new RangeError(`samples holds a NaN sample at index ${i}; floats must be numbers, full scale -1..1 (beyond it they saturate).`);
}

function roundHalfEven(v) {
  const r = Math.round(v);
  return r - v === 0.5 && (r & 1) !== 0 ? r - 1 : r;
}

// anySettings: bits may be left out (every length: bits 0) and so may mode
// (mode 0 with bits, else every mode the rate carries: mode -1); mode -1
// asks for every mode whether bits is given or not.
function recordingArguments(samples, options, call, anySettings = false) {
  if (!(samples instanceof Int16Array || samples instanceof Float32Array)) {
    throw new TypeError(`${call} takes its samples as an Int16Array or a Float32Array, not ${describe(samples)}.`);
  }
  const o = optionsObject(options, call, true);
  const rate = sampleRate(o.rate);
  const channels = o.channels;
  if (typeof channels !== 'number') {
    throw new TypeError(`channels must be a number (1 or more), not ${describe(channels)}.`);
  }
  if (!Number.isInteger(channels) || channels < 1) {
    throw new RangeError(`channels ${channels} is not supported; use a whole number of 1 or more.`);
  }
  if (samples.length % channels !== 0) {
    throw new RangeError(`samples holds ${samples.length} values, not a whole number of ${channels}-channel frames.`);
  }
  if (samples.length / channels > 0x7fffffff) {
    throw new RangeError('samples holds more frames than a recording may have (2^31 - 1).');
  }
  const any = anySettings && o.bits === undefined;
  const bits = any ? 0 : payloadLength(o.bits);
  const mode = (any && o.mode === undefined) || (anySettings && o.mode === -1)
    ? -1 : beaconMode(o.mode === undefined ? 0 : o.mode, rate);
  const doppler = o.doppler === undefined ? false : o.doppler;
  if (typeof doppler !== 'boolean') {
    throw new TypeError(`doppler must be true or false, not ${describe(doppler)}.`);
  }
  return { rate, channels, bits, mode, doppler, frameCount: samples.length / channels };
}

class Tonebeacon {
  #core;

  constructor(core) {
    this.#core = core;
    /** The library's version, "major.minor.patch". */
    this.version = core.UTF8ToString(core._TonebeaconVersion());
  }

  // Memory of the module for the length of one call; freed whatever happens.
  #withMemory(sizes, body) {
    const core = this.#core;
    const pointers = [];
    try {
      for (const size of sizes) {
        const p = core._malloc(Math.max(size, 1));
        if (p === 0) throw new RangeError('the recording is too large for the memory of this page.');
        pointers.push(p);
      }
      return body(...pointers);
    } finally {
      for (const p of pointers) core._free(p);
    }
  }

  #check(result, call) {
    if (result === RESULT_OUT_OF_MEMORY) {
      throw new RangeError(`${call} ran out of memory.`);
    }
    if (result !== RESULT_OK && result !== RESULT_NO_AUDIO) {
      throw new RangeError(`${call} refused its arguments (result ${result}).`);
    }
  }

  /**
   * The beacon's interleaved stereo 16-bit frames, the samples CreateBeacon
   * writes to its file for the same arguments.
   */
  encode(options) {
    const o = optionsObject(options, 'encode', true);
    const bits = payloadLength(o.bits);
    const code = codeBytes(o.code, bits);
    const rate = sampleRate(o.rate === undefined ? 48000 : o.rate);
    const mode = beaconMode(o.mode === undefined ? 0 : o.mode, rate);
    const volume = beaconVolume(o.volume === undefined ? DEFAULT_VOLUME[mode] : o.volume, o.allowQuiet);
    const core = this.#core;
    return this.#withMemory([code.bytes.length, 4], (textPtr, countPtr) => {
      core.HEAPU8.set(code.bytes, textPtr);
      let result = core._CreateBeaconSamples(rate, volume, bits, textPtr, mode, 0, 0, countPtr);
      this.#check(result, 'encode');
      const count = core.HEAP32[countPtr >> 2];
      return this.#withMemory([count * 4], (framesPtr) => {
        result = core._CreateBeaconSamples(rate, volume, bits, textPtr, mode, framesPtr, count, countPtr);
        this.#check(result, 'encode');
        const frames = new Int16Array(core.HEAP16.buffer, framesPtr, 2 * count).slice();
        return { rate, frames };
      });
    });
  }

  // ScanAnyBeacon's hits in the frames at framesPtr: every one, with room made for all.
  #scanAny(framesPtr, a, bits, mode) {
    const core = this.#core;
    const run = (capacity) => this.#withMemory([capacity * ANY_HIT_BYTES, 4], (hitsPtr, countPtr) => {
      core.HEAP32[countPtr >> 2] = 0;
      const result = core._ScanAnyBeacon(framesPtr, a.frameCount, a.channels, a.rate, bits, mode,
        a.doppler ? 1 : 0, hitsPtr, capacity, countPtr);
      this.#check(result, 'scan');
      const found = core.HEAP32[countPtr >> 2];
      if (found > capacity) return { found };
      const hits = [];
      for (let h = 0; h < found; ++h) {
        const base = hitsPtr + h * ANY_HIT_BYTES;
        const heardBits = core.HEAP32[(base + 64) >> 2];
        hits.push({
          ...payloadOf(core.HEAPU8.slice(base, base + 64), heardBits),
          from: core.HEAP32[(base + 72) >> 2],
          to: core.HEAP32[(base + 76) >> 2],
          speed: a.doppler ? core.HEAPF32[(base + 80) >> 2] : null,
          bits: heardBits,
          mode: core.HEAP32[(base + 68) >> 2],
        });
      }
      return { found, hits };
    });
    let capacity = 16;
    for (;;) {
      const r = run(capacity);
      if (r.hits) return r.hits;
      capacity = r.found;
    }
  }

  /**
   * Decodes a recording: samples interleaved, channels per frame, at rate.
   * The whole recording is searched (a scan underneath): the latest beacon
   * heard in it, with its bits and mode. Without bits every length is
   * searched, without bits and mode every mode the rate carries; bits alone
   * means mode 0. A beacon that fills the last beacon length decodes as
   * DecodeBeaconBuffer decodes it. When the settings given hear nothing but
   * the full search hears a beacon, diagnosis names its settings.
   */
  decode(samples, options) {
    const a = recordingArguments(samples, options, 'decode', true);
    const ints = toInt16(samples);
    const core = this.#core;
    const latest = (hits) => hits.reduce((best, h) => (best === null || h.to >= best.to ? h : best), null);
    return this.#withMemory([ints.length * 2, 64, 4, 4, 8, 4], (framesPtr, payloadPtr, failedPtr, speedPtr, levelPtr, heardPtr) => {
      core.HEAP16.set(ints, framesPtr >> 1);
      core.HEAPU8.fill(0, payloadPtr, payloadPtr + 64);
      core.HEAPU8[failedPtr] = 1;
      core.HEAPF32[speedPtr >> 2] = 0;
      core.HEAPF64[levelPtr >> 3] = -Infinity;
      // The level (and the first decode with settings) as a decode of the
      // length and mode asked sees it: 20 bits and the rate's first mode when
      // not asked.
      const levelBits = a.bits !== 0 ? a.bits : 20;
      const levelMode = a.mode >= 0 ? a.mode : MODE_RATES.findIndex((rates) => rates.includes(a.rate));
      const result = core._DecodeBeaconBuffer(framesPtr, a.frameCount, a.channels, a.rate, levelBits, levelMode,
        a.bits !== 0 && a.mode >= 0 && a.doppler ? 1 : 0, payloadPtr, failedPtr, speedPtr, levelPtr);
      this.#check(result, 'decode');
      if (a.bits !== 0 && a.mode >= 0 && core.HEAPU8[failedPtr] === 0) {
        const bytes = core.HEAPU8.slice(payloadPtr, payloadPtr + 64);
        const speed = a.doppler ? core.HEAPF32[speedPtr >> 2] : null;
        return { decoded: true, ...payloadOf(bytes, a.bits), speed, levelDb: null, diagnosis: null, bits: a.bits, mode: a.mode };
      }
      if (result === RESULT_NO_AUDIO) {
        return { decoded: false, payload: null, payloadHex: null, speed: a.doppler ? core.HEAPF32[speedPtr >> 2] : null, levelDb: core.HEAPF64[levelPtr >> 3], diagnosis: null, bits: null, mode: null };
      }
      const heard = latest(this.#scanAny(framesPtr, a, a.bits, a.mode));
      if (heard !== null) {
        return {
          decoded: true, payload: heard.payload, payloadHex: heard.payloadHex, speed: heard.speed,
          levelDb: null, diagnosis: null, bits: heard.bits, mode: heard.mode,
        };
      }
      const missed = {
        decoded: false, payload: null, payloadHex: null, speed: a.doppler ? core.HEAPF32[speedPtr >> 2] : null,
        levelDb: core.HEAPF64[levelPtr >> 3], diagnosis: null, bits: null, mode: null,
      };
      if (a.bits !== 0 || a.mode >= 0) {
        const other = latest(this.#scanAny(framesPtr, a, 0, -1));
        if (other !== null) {
          const asked = [];
          if (a.bits !== 0 && other.bits !== a.bits) asked.push(`${a.bits} bits`);
          if (a.mode >= 0 && other.mode !== a.mode) asked.push(`mode ${a.mode}`);
          if (asked.length > 0) {
            missed.diagnosis = `heard a ${other.bits}-bit beacon in mode ${other.mode}; you asked for ${asked.join(' in ')}`;
            return missed;
          }
        }
      }
      core.HEAP32[heardPtr >> 2] = 0;
      const side = core._DiagnoseBeaconBuffer(framesPtr, a.frameCount, a.channels, a.rate, levelBits, levelMode,
        heardPtr) === 0 ? core.HEAP32[heardPtr >> 2] : 0;
      missed.diagnosis = HEARD_ONLY[side] ?? null;
      return missed;
    });
  }

  /**
   * Every beacon heard anywhere in a long recording, in order of time: from
   * and to are the first and last frame where it was heard, bits and mode
   * the settings it was heard with. Without bits every length is searched,
   * without bits and mode every mode the rate carries; the same frames are
   * never reported as two lengths or modes.
   */
  scan(samples, options) {
    const a = recordingArguments(samples, options, 'scan', true);
    const ints = toInt16(samples);
    const core = this.#core;
    if (a.bits === 0 || a.mode < 0) {
      return this.#withMemory([ints.length * 2], (framesPtr) => {
        core.HEAP16.set(ints, framesPtr >> 1);
        return this.#scanAny(framesPtr, a, a.bits, a.mode);
      });
    }
    const run = (capacity) => this.#withMemory([ints.length * 2, capacity * HIT_BYTES, 4], (framesPtr, hitsPtr, countPtr) => {
      core.HEAP16.set(ints, framesPtr >> 1);
      core.HEAP32[countPtr >> 2] = 0;
      const result = core._ScanBeaconBuffer(framesPtr, a.frameCount, a.channels, a.rate, a.bits, a.mode,
        a.doppler ? 1 : 0, hitsPtr, capacity, countPtr);
      this.#check(result, 'scan');
      const found = core.HEAP32[countPtr >> 2];
      if (found > capacity) return { found };
      const hits = [];
      for (let h = 0; h < found; ++h) {
        const base = hitsPtr + h * HIT_BYTES;
        const bytes = core.HEAPU8.slice(base, base + 64);
        hits.push({
          ...payloadOf(bytes, a.bits),
          from: core.HEAP32[(base + 64) >> 2],
          to: core.HEAP32[(base + 68) >> 2],
          speed: a.doppler ? core.HEAPF32[(base + 72) >> 2] : null,
          bits: a.bits,
          mode: a.mode,
        });
      }
      return { found, hits };
    });
    let capacity = 16;
    for (;;) {
      const r = run(capacity);
      if (r.hits) return r.hits;
      capacity = r.found;
    }
  }

  /**
   * A streaming listener: feed(samples) takes the next block of interleaved
   * samples (any number of whole frames) and returns the beacons it
   * completed; heard() the beacons still sounding, not yet returned (a
   * looping beacon completes only when it stops); close() ends the stream,
   * returns the rest and frees the listener. The hits, in order, are those scan finds in all the samples
   * fed; from and to count frames from the first one fed. Without bits every
   * length is listened for, without bits and mode every mode the rate
   * carries (mode -1: every mode), as scan searches them: each hit's bits
   * and mode are the settings it was heard with; a beacon is returned once,
   * a little after it ends (a looping one when it stops, heard() while it
   * loops on), and only the frames around a beacon's pilots are searched.
   */
  createListener(options) {
    const a = recordingArguments(new Int16Array(0), options, 'createListener', true);
    const core = this.#core;
    // Without a length or a mode: each hit says the settings it was heard with.
    const any = a.bits === 0 || a.mode < 0;
    const hitBytes = any ? LISTENER_HIT_BYTES : STREAM_HIT_BYTES;
    const feedCall = any ? core._ListenerFeedAny : core._ListenerFeed;
    const heardCall = any ? core._ListenerHeardAny : core._ListenerHeard;
    const handle = this.#withMemory([4], (handlePtr) => {
      const result = core._ListenerOpen(a.channels, a.rate, a.bits, a.mode, a.doppler ? 1 : 0, handlePtr);
      this.#check(result, 'createListener');
      return core.HEAP32[handlePtr >> 2];
    });
    const withMemory = (sizes, body) => this.#withMemory(sizes, body);
    const check = (result, call) => this.#check(result, call);
    let open = true;
    // Feeds count frames at framesPtr (0 with count 0: the end of the stream)
    // and collects every hit that comes out.
    // The hit records at hitsPtr, as the module wrote them.
    const readHits = (hitsPtr, got, hits) => {
      for (let h = 0; h < got; ++h) {
        const base = hitsPtr + h * hitBytes;
        const frame = (at) => core.HEAPU32[at >> 2] + core.HEAP32[(at + 4) >> 2] * 4294967296;
        if (any) {
          const bits = core.HEAP32[(base + 64) >> 2];
          hits.push({
            ...payloadOf(core.HEAPU8.slice(base, base + 64), bits),
            from: frame(base + 72),
            to: frame(base + 80),
            speed: a.doppler ? core.HEAPF32[(base + 88) >> 2] : null,
            bits,
            mode: core.HEAP32[(base + 68) >> 2],
          });
          continue;
        }
        hits.push({
          ...payloadOf(core.HEAPU8.slice(base, base + 64), a.bits),
          from: frame(base + 64),
          to: frame(base + 72),
          speed: a.doppler ? core.HEAPF32[(base + 80) >> 2] : null,
          bits: a.bits,
          mode: a.mode,
        });
      }
    };
    const drain = (framesPtr, count, call) => withMemory([STREAM_HITS * hitBytes, 4], (hitsPtr, countPtr) => {
      const hits = [];
      let from = framesPtr;
      let frames = count;
      for (;;) {
        const result = feedCall(handle, from, frames, hitsPtr, STREAM_HITS, countPtr);
        check(result, call);
        const got = core.HEAP32[countPtr >> 2];
        readHits(hitsPtr, got, hits);
        if (got < STREAM_HITS) return hits;
        // More hits wait: fetch them feeding no frame (a null pointer would end the stream).
        if (from !== 0) { from = hitsPtr; frames = 0; }
      }
    });
    return {
      feed(samples) {
        if (!open) throw new RangeError('feed was called on a closed listener; create another one.');
        if (!(samples instanceof Int16Array || samples instanceof Float32Array)) {
          throw new TypeError(`feed takes its samples as an Int16Array or a Float32Array, not ${describe(samples)}.`);
        }
        if (samples.length % a.channels !== 0) {
          throw new RangeError(`samples holds ${samples.length} values, not a whole number of ${a.channels}-channel frames.`);
        }
        if (samples.length / a.channels > 0x7fffffff) {
          throw new RangeError('samples holds more frames than one block may have (2^31 - 1).');
        }
        const frames = samples.length / a.channels;
        if (samples instanceof Int16Array) {
          return withMemory([samples.length * 2], (framesPtr) => {
            core.HEAP16.set(samples, framesPtr >> 1);
            return drain(framesPtr, frames, 'feed');
          });
        }
        // Floats become 16-bit values inside the module (toInt16's rule,
        // eight samples at a time), not in a loop of this thread.
        return withMemory([samples.length * 4, samples.length * 2], (floatsPtr, framesPtr) => {
          core.HEAPF32.set(samples, floatsPtr >> 2);
          const bad = core._tonebeaconSamplesToInt16(floatsPtr, samples.length, framesPtr);
          if (bad >= 0) throw nonFiniteSample(samples, bad);
          return drain(framesPtr, frames, 'feed');
        });
      },
      heard() {
        if (!open) return [];
        return withMemory([4], (countPtr) => {
          check(heardCall(handle, 0, 0, countPtr), 'heard');
          const count = core.HEAP32[countPtr >> 2];
          if (count === 0) return [];
          return withMemory([count * hitBytes], (hitsPtr) => {
            check(heardCall(handle, hitsPtr, count, countPtr), 'heard');
            const hits = [];
            readHits(hitsPtr, Math.min(count, core.HEAP32[countPtr >> 2]), hits);
            return hits;
          });
        });
      },
      close() {
        if (!open) return [];
        try {
          return drain(0, 0, 'close');
        } finally {
          open = false;
          core._ListenerClose(handle);
        }
      },
    };
  }

  /** Seconds of one beacon of bits bits in mode (getRecordTime). */
  duration(bits, mode = 0) {
    payloadLength(bits);
    beaconMode(mode);
    return shortestSingle(this.#core._getRecordTime(bits, mode));
  }

  /**
   * The tone plan of a mode in Hz: the two pilots (left, right), the eight
   * row tones of the left channel and the eight column tones of the right.
   */
  toneGrid(mode = 0) {
    beaconMode(mode);
    const core = this.#core;
    return this.#withMemory([18 * 4], (tonesPtr) => {
      this.#check(core._tonebeaconToneGrid(mode, tonesPtr), 'toneGrid');
      const t = Array.from(core.HEAP32.subarray(tonesPtr >> 2, (tonesPtr >> 2) + 18));
      return { pilots: t.slice(0, 2), rows: t.slice(2, 10), columns: t.slice(10, 18) };
    });
  }

  /**
   * The tone of each channel in every slot of a beacon, pilots first, and the
   * length of a slot in seconds.
   */
  tones(options) {
    const o = optionsObject(options, 'tones', true);
    const bits = payloadLength(o.bits);
    const code = codeBytes(o.code, bits);
    const mode = beaconMode(o.mode === undefined ? 0 : o.mode);
    const core = this.#core;
    const capacity = 2 + 128;
    return this.#withMemory([code.bytes.length, capacity * 4, capacity * 4, 4, 4], (textPtr, leftPtr, rightPtr, countPtr, slotPtr) => {
      core.HEAPU8.set(code.bytes, textPtr);
      const result = core._tonebeaconBeaconTones(bits, textPtr, mode, leftPtr, rightPtr, capacity, countPtr, slotPtr);
      this.#check(result, 'tones');
      const count = core.HEAP32[countPtr >> 2];
      return {
        left: Array.from(core.HEAP32.subarray(leftPtr >> 2, (leftPtr >> 2) + count)),
        right: Array.from(core.HEAP32.subarray(rightPtr >> 2, (rightPtr >> 2) + count)),
        slotSeconds: core.HEAPF32[slotPtr >> 2],
      };
    });
  }
}

function isNode() {
  return typeof process === 'object' && process !== null && typeof process.versions?.node === 'string';
}

// A single-precision result as the shortest decimal that reads back to it
// (0.84, not 0.8399999737739563).
function shortestSingle(x) {
  for (let digits = 1; digits < 9; digits++) {
    const shown = Number(x.toPrecision(digits));
    if (Math.fround(shown) === x) return shown;
  }
  return x;
}

/**
 * Loads the WebAssembly module. options go to the module's loader (for
 * example locateFile, to say where tonebeacon_core.wasm is served from, or
 * wasmBinary, its bytes). By default the module is read from beside this
 * file: fetched in a browser, read from the disk under node.
 */
export async function createTonebeacon(options = {}) {
  const settings = { ...optionsObject(options, 'createTonebeacon', false) };
  if (settings.wasmBinary === undefined && settings.locateFile === undefined && isNode()) {
    const { readFile } = await import('node:fs/promises');
    settings.wasmBinary = await readFile(new URL('./tonebeacon_core.wasm', import.meta.url));
  }
  const core = await createTonebeaconCore(settings);
  return new Tonebeacon(core);
}

export default createTonebeacon;
