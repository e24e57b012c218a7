// Listening continuously beside a peer, like for like: the WebAssembly
// builds of both, in one node process, one thread, the same amount of audio
// (60 s at 48000 Hz) fed in the same blocks, CPU per second of audio. The
// peer is ggwave's npm package, used only when the caller has installed it:
//   npm install --prefix /tmp/peer ggwave
//   node bench/peer_listen.mjs build/web /tmp/peer/node_modules/ggwave [SECONDS] [--silence-row]
// Each side hears white noise alone, and its own transmission repeating in
// that noise (ours: a 20-bit beacon, mode 0, both channels; the peer's: an
// 8-byte message in its fastest ultrasonic protocol, mono, which is what it
// reads). Ours is run in stereo and on one channel. Before each timed run,
// the same side hears the first few seconds of the same audio untimed, and
// both modules are compiled whole by the engine's optimising tier before
// anything runs (node's --no-liftoff --no-wasm-lazy-compilation; the script
// starts itself again with them when they are missing): otherwise each
// function is compiled the first time it runs, on another thread whose time
// counts too, and a minute of listening carries the one-time compile of every
// function a decode reaches (about 3 ms a second of ours, 1.5 of the peer's).
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const eager = ['--no-liftoff', '--no-wasm-lazy-compilation'];
if (!eager.every((flag) => process.execArgv.includes(flag))) {
  const run = spawnSync(process.execPath, [...process.execArgv, ...eager, ...process.argv.slice(1)],
    { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

const [webDir, peerDir, secondsArg] = process.argv.slice(2).filter((a) => !a.startsWith('--'));
if (!webDir || !peerDir) {
  console.error('usage: node bench/peer_listen.mjs WEB_DIR PEER_PACKAGE_DIR [SECONDS]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 60);
const rate = 48000;
const block = 1024;
const frames = seconds * rate;

const { createTonebeacon } = await import(pathToFileURL(join(resolve(webDir), 'tonebeacon.mjs')).href);
const tb = await createTonebeacon();
const peer = await createRequire(import.meta.url)(resolve(peerDir))();
peer.disableLog();

// Seeded white noise, 0.03 of full scale (about -30 dB); zeros (digital
// silence, where only our listener's gate runs) with --silence-row.
const silenceRow = process.argv.includes('--silence-row');
let silent = false;
function noise(count, seed) {
  let s = seed >>> 0;
  const out = new Float32Array(count);
  if (silent) return out;
  for (let i = 0; i < count; ++i) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    const u = s / 4294967296;
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    const v = s / 4294967296;
    out[i] = 0.03 * Math.sqrt(-2 * Math.log(u + 1e-12)) * Math.cos(2 * Math.PI * v);
  }
  return out;
}

// channels x frames samples of noise, with `signal` (interleaved, `signalChannels`
// wide, scaled to full scale 1) repeating from frame 0 when given.
function audio(channels, signal, signalChannels) {
  const out = noise(frames * channels, 7 + channels);
  if (signal) {
    const period = signal.length / signalChannels;
    for (let i = 0; i < frames; ++i) {
      for (let c = 0; c < channels; ++c) {
        // One microphone hears the channels of the signal mixed.
        const at = (i % period) * signalChannels;
        let v = 0;
        if (channels === signalChannels) {
          v = signal[at + c];
        } else {
          for (let k = 0; k < signalChannels; ++k) v += signal[at + k] / signalChannels;
        }
        out[i * channels + c] += v;
      }
    }
  }
  return out;
}

function cpuMs(body) {
  const start = process.cpuUsage();
  const result = body();
  const used = process.cpuUsage(start);
  return { ms: (used.user + used.system) / 1000, result };
}

// Frames heard untimed before each timed run.
const warmFrames = Math.min(frames, 5 * rate);

function ours(samples, channels) {
  const warm = tb.createListener({ rate, channels, bits: 20, mode: 0 });
  for (let at = 0; at < warmFrames; at += block) {
    warm.feed(samples.subarray(at * channels, Math.min(warmFrames, at + block) * channels));
  }
  warm.close();
  const listener = tb.createListener({ rate, channels, bits: 20, mode: 0 });
  const hits = [];
  const { ms } = cpuMs(() => {
    for (let at = 0; at < frames; at += block) {
      hits.push(...listener.feed(samples.subarray(at * channels, Math.min(frames, at + block) * channels)));
    }
    hits.push(...listener.close());
  });
  return { ms, heard: hits.length };
}

function theirs(samples) {
  const parameters = peer.getDefaultParameters();
  parameters.sampleRateInp = rate;
  parameters.sampleRateOut = rate;
  parameters.sampleFormatInp = peer.SampleFormat.GGWAVE_SAMPLE_FORMAT_F32;
  parameters.operatingMode = peer.GGWAVE_OPERATING_MODE_RX;
  const warm = peer.init(parameters);
  for (let at = 0; at < warmFrames; at += block) {
    const chunk = samples.subarray(at, Math.min(warmFrames, at + block));
    peer.decode(warm, new Int8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength));
  }
  peer.free(warm);
  const instance = peer.init(parameters);
  let heard = 0;
  const { ms } = cpuMs(() => {
    for (let at = 0; at < frames; at += block) {
      const chunk = samples.subarray(at, Math.min(frames, at + block));
      const bytes = new Int8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
      if (peer.decode(instance, bytes).length > 0) ++heard;
    }
  });
  peer.free(instance);
  return { ms, heard };
}

// The peer's message, repeating with 0.5 s of silence between copies.
function peerMessage() {
  const parameters = peer.getDefaultParameters();
  parameters.sampleRateOut = rate;
  parameters.sampleFormatOut = peer.SampleFormat.GGWAVE_SAMPLE_FORMAT_F32;
  parameters.operatingMode = peer.GGWAVE_OPERATING_MODE_TX;
  const instance = peer.init(parameters);
  const bytes = peer.encode(instance, 'tonebcn1', peer.ProtocolId.GGWAVE_PROTOCOL_ULTRASOUND_FASTEST, 25);
  const wave = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  peer.free(instance);
  const out = new Float32Array(wave.length + rate / 2);
  out.set(wave);
  return out;
}

const beacon = tb.encode({ code: '123456', bits: 20, rate });
const beaconFloat = Float32Array.from(beacon.frames, (v) => v / 32768);
const message = peerMessage();

const rows = [];
const kinds = [['noise', false], ['its own transmission repeating', true]];
if (silenceRow) kinds.push(['digital silence', false]);
for (const [name, withSignal] of kinds) {
  silent = name === 'digital silence';
  const stereo = ours(audio(2, withSignal ? beaconFloat : null, 2), 2);
  const mono = ours(audio(1, withSignal ? beaconFloat : null, 2), 1);
  const other = theirs(audio(1, withSignal ? message : null, 1));
  rows.push({ name, stereo, mono, other });
}
console.log(`${seconds} s at ${rate} Hz, blocks of ${block} frames, CPU per second of audio (one thread, node ${process.version}):`);
for (const { name, stereo, mono, other } of rows) {
  const per = (r) => (r.ms / seconds).toFixed(3);
  console.log(`${name}: tonebeacon stereo ${per(stereo)} ms (${stereo.heard} hits, ${(stereo.ms / other.ms).toFixed(2)}x the peer), ` +
    `mono ${per(mono)} ms (${mono.heard} hits, ${(mono.ms / other.ms).toFixed(2)}x); peer ${per(other)} ms (${other.heard} messages)`);
}
