// The WebAssembly decode beside the native one, like for like: the recording
// of the browser test's decode figure (1.5 s of a 20-bit beacon in a room at
// 48000 Hz, stereo), decoded by each module under node and by each native
// reference program (web/test/native_reference.c, built as
// tonebeacon_web_reference), medians of REPEATS decodes after a warm-up, in
// rounds that alternate the builds so that each round sees the same load.
//   node bench/wasm_decode.mjs [--rounds N] [--repeats N] WEB_DIR:NATIVE_REFERENCE ...
// Each pair is one build: its module's folder (build/web) and its native
// program. The first pair is the reference of the ratios printed.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { roomRecording, writeRaw } from '../web/test/recordings.mjs';

const args = process.argv.slice(2);
let rounds = 5;
let repeats = 31;
const builds = [];
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--rounds') rounds = Number(args[++i]);
  else if (args[i] === '--repeats') repeats = Number(args[++i]);
  else builds.push(args[i]);
}
if (builds.length === 0 || !builds.every((b) => b.includes(':')) || !(rounds >= 1) || !(repeats >= 1)) {
  console.error('usage: node bench/wasm_decode.mjs [--rounds N] [--repeats N] WEB_DIR:NATIVE_REFERENCE ...');
  process.exit(2);
}

const CODE = '123456';
const options = { rate: 48000, channels: 2, bits: 20 };
const work = mkdtempSync(join(tmpdir(), 'wasm-decode-'));
const rawPath = join(work, 'decode-1.5s.raw');

const sides = [];
for (const pair of builds) {
  const at = pair.lastIndexOf(':');
  const webDir = resolve(pair.slice(0, at));
  const native = resolve(pair.slice(at + 1));
  const { createTonebeacon } = await import(pathToFileURL(join(webDir, 'tonebeacon.mjs')).href + `?${sides.length}`);
  sides.push({ webDir, native, tb: await createTonebeacon(), node: [], nativeMs: [] });
}

// The browser test's recording, from the first module's beacon.
const beacon = sides[0].tb.encode({ code: CODE, bits: 20 });
const samples = roomRecording(beacon.frames, { frames: 72000, phase: 12345, noise: 300, seed: 7 });
writeRaw(rawPath, samples);

function nodeMedian(tb) {
  for (let i = 0; i < 20; ++i) tb.decode(samples, options);
  const ms = [];
  for (let i = 0; i < repeats; ++i) {
    const t = performance.now();
    const r = tb.decode(samples, options);
    ms.push(performance.now() - t);
    if (r.payload !== CODE) throw new Error(`decoded ${r.payload}, not ${CODE}`);
  }
  ms.sort((a, b) => a - b);
  return ms[repeats >> 1];
}

function nativeMedian(program) {
  const run = spawnSync(program, [], {
    input: `time ${rawPath} 2 48000 20 0 ${repeats}\n`, encoding: 'utf8', env: { ...process.env, TONEBEACON_THREADS: '1' },
  });
  if (run.status !== 0) throw new Error(`${program} failed: ${run.stderr}`);
  return JSON.parse(run.stdout.trim()).medianMs;
}

for (let r = 0; r < rounds; ++r) {
  for (const side of sides) {
    side.nativeMs.push(nativeMedian(side.native));
    side.node.push(nodeMedian(side.tb));
  }
}
rmSync(work, { recursive: true, force: true });

const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
const range = (v) => `${Math.min(...v).toFixed(2)}-${Math.max(...v).toFixed(2)}`;
const ref = sides[0];
for (const side of sides) {
  const ratios = side.node.map((ms, i) => ms / side.nativeMs[i]);
  console.log(`${side.webDir}: native ${median(side.nativeMs).toFixed(3)} ms (${range(side.nativeMs)}), ` +
    `node ${median(side.node).toFixed(3)} ms (${range(side.node)}), node/native x${median(ratios).toFixed(2)} ` +
    `(${range(ratios)} over ${rounds} rounds)`);
  if (side !== ref) {
    const toRef = side.node.map((ms, i) => ms / ref.node[i]);
    const nativeToRef = side.nativeMs.map((ms, i) => ms / ref.nativeMs[i]);
    console.log(`  against ${ref.webDir}: node x${median(toRef).toFixed(2)} (${range(toRef)}), ` +
      `native x${median(nativeToRef).toFixed(2)} (${range(nativeToRef)})`);
  }
}
