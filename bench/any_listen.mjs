// Listening without settings in the WebAssembly build, in one node process
// on one thread: the streaming listener without settings beside the page's
// worker of before (a decode of every setting over the last 1.5 longest
// beacons, every half of the shortest beacon), on the same audio (48000 Hz
// stereo, SECONDS long) fed in the worklet's blocks, CPU per second of
// audio; and the page's worker as it is (the listener, and the decodes that
// say why nothing was heard). In white noise, then with a 20-bit beacon
// looping in it. Compiled
// whole before anything runs, as bench/peer_listen.mjs explains.
//   node bench/any_listen.mjs build/web [SECONDS]
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const eager = ['--no-liftoff', '--no-wasm-lazy-compilation'];
if (!eager.every((flag) => process.execArgv.includes(flag))) {
  const run = spawnSync(process.execPath, [...process.execArgv, ...eager, ...process.argv.slice(1)],
    { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

const [webDir, secondsArg] = process.argv.slice(2);
if (!webDir) {
  console.error('usage: node bench/any_listen.mjs WEB_DIR [SECONDS]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 30);
const rate = 48000;
const channels = 2;
const block = 2048;
const frames = seconds * rate;

const { createTonebeacon } = await import(pathToFileURL(join(resolve(webDir), 'tonebeacon.mjs')).href);
const tb = await createTonebeacon();

// Seeded white noise, 0.03 of full scale, with the beacon looping when given
// (each microphone hears both loudspeakers).
function audio(beacon) {
  let s = 7;
  const out = new Float32Array(frames * channels);
  for (let i = 0; i < out.length; ++i) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    const u = s / 4294967296;
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    const v = s / 4294967296;
    out[i] = 0.03 * Math.sqrt(-2 * Math.log(u + 1e-12)) * Math.cos(2 * Math.PI * v);
  }
  if (beacon) {
    const period = beacon.length / 2;
    for (let i = 0; i < frames; ++i) {
      const at = 2 * (i % period);
      out[2 * i] += (0.5 * beacon[at] + 0.5 * beacon[at + 1]) / 32768;
      out[2 * i + 1] += (0.6 * beacon[at] + 0.35 * beacon[at + 1]) / 32768;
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

const lengths = [8, 16, 20, 24, 27, 32, 37, 64];
const modes = [0, 1, 2, 4, 5];
const durations = lengths.flatMap((b) => modes.map((m) => tb.duration(b, m)));
const longest = Math.round(Math.max(...durations) * rate);
const shortest = Math.round(Math.min(...durations) * rate);

function listener(samples) {
  const l = tb.createListener({ rate, channels });
  const hits = [];
  const { ms } = cpuMs(() => {
    for (let at = 0; at < frames; at += block) {
      hits.push(...l.feed(samples.subarray(at * channels, Math.min(frames, at + block) * channels)));
    }
    hits.push(...l.close());
  });
  return { ms, heard: hits.map((h) => `${h.payload}/${h.bits}/${h.mode}`).join(' ') };
}

// The worker as it is: the listener, and, when nothing was told for 1.5
// lengths of a 20-bit beacon in mode 0, a decode of every setting over them
// (what tells the page the band level and why nothing was heard).
function worker(samples) {
  const l = tb.createListener({ rate, channels });
  const statusEvery = Math.ceil(1.5 * tb.duration(20, 0) * rate);
  const hits = [];
  let since = 0;
  let toldSince = 0;
  let decodes = 0;
  const { ms } = cpuMs(() => {
    for (let at = 0; at < frames; at += block) {
      const end = Math.min(frames, at + block);
      const got = l.feed(samples.subarray(at * channels, end * channels));
      const sounding = l.heard();
      toldSince += got.length + sounding.length;
      hits.push(...got);
      since += end - at;
      if (since < statusEvery) continue;
      since = 0;
      const quiet = toldSince === 0;
      toldSince = 0;
      if (!quiet) continue;
      tb.decode(samples.subarray((end - statusEvery) * channels, end * channels), { rate, channels, mode: -1 });
      ++decodes;
    }
    hits.push(...l.close());
  });
  return { ms, decodes };
}

// The worker of before: the first decode once the shortest beacon is in,
// then every half of it, each over the last 1.5 longest beacons; and, as
// the worker did, the next decode later by as much audio as the last one
// took time (so that it never fell behind: on a slow machine it decoded
// less often, and heard a beacon later).
function rounds(samples) {
  const window = Math.ceil(1.5 * longest);
  const every = Math.max(1, Math.round(shortest / 2));
  const heard = new Set();
  let decodes = 0;
  const { ms } = cpuMs(() => {
    for (let end = shortest; end <= frames;) {
      const from = Math.max(0, end - window);
      const started = performance.now();
      const r = tb.decode(samples.subarray(from * channels, end * channels), { rate, channels, mode: -1 });
      ++decodes;
      if (r.decoded) heard.add(`${r.payload}/${r.bits}/${r.mode}`);
      end += every + Math.round(((performance.now() - started) / 1000) * rate);
    }
  });
  return { ms, heard: [...heard].join(' '), decodes };
}

const beacon = tb.encode({ code: '123456', bits: 20, rate }).frames;
for (const [scene, samples] of [['noise', audio(null)], ['looping', audio(beacon)]]) {
  // Untimed first: each side once over the first 5 s.
  const warm = samples.subarray(0, 5 * rate * channels);
  tb.createListener({ rate, channels }).feed(warm);
  tb.decode(warm, { rate, channels, mode: -1 });
  const a = listener(samples);
  const w = worker(samples);
  const b = rounds(samples);
  console.log(`${scene}: listener without settings ${(a.ms / seconds).toFixed(2)} ms per audio-second ` +
    `(heard ${a.heard || 'nothing'}); the page's decodes of before ${(b.ms / seconds).toFixed(2)} ms ` +
    `(${b.decodes} decodes, heard ${b.heard || 'nothing'}); ratio ${(a.ms / b.ms).toFixed(3)}; ` +
    `the page's worker now (the listener and ${w.decodes} decodes saying why nothing was heard) ` +
    `${(w.ms / seconds).toFixed(2)} ms, ratio ${(w.ms / b.ms).toFixed(3)}`);
}
