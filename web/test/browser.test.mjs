// The web page in headless Chromium: a room recording of a looping beacon is
// the microphone; pressing Listen must show its code within 5 seconds. Also
// the page's plain messages, its one-column layout on a phone, and the
// decode time in the browser against node and the native library (printed).
//
//   TONEBEACON_WEB_DIR=build/web TONEBEACON_NATIVE_REFERENCE=build/tonebeacon_web_reference \
//     node web/test/browser.test.mjs
// The screenshots go beside the web folder: build/web-listen.png and
// build/web-phone.png.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { launchChromium } from './chromium.mjs';
import { askNative } from './native.mjs';
import { random, roomRecording, writeRaw, writeWav } from './recordings.mjs';
import { serve } from './static-server.mjs';

const webDir = process.env.TONEBEACON_WEB_DIR;
if (!webDir) throw new Error('TONEBEACON_WEB_DIR must name the built web folder (make web)');
const buildDir = dirname(resolve(webDir));
const CODE = '123456';

let tb;
let work;
let server;
let browser;
let roomPath;
let audiblePath;
let shortPath;
const AUDIBLE_CODE = '654321';

before(async () => {
  const { createTonebeacon } = await import(pathToFileURL(join(webDir, 'tonebeacon.mjs')).href);
  tb = await createTonebeacon();
  work = mkdtempSync(join(tmpdir(), 'tonebeacon-browser-'));
  // Four periods of the beacon from a seeded phase, so that the fake
  // microphone's loop of the file is the beacon's own loop: two microphones,
  // each nearer one loudspeaker, a wall's reflection 3.1 ms later, and noise
  // 40 dB below full scale.
  const writeRoom = (path, encoded, noise, seed) => {
    const period = encoded.frames.length / 2;
    writeWav(path, 48000, 2, roomRecording(encoded.frames, {
      frames: 4 * period,
      phase: Math.floor(random(seed)() * period),
      gains: [[0.5, 0.2], [0.2, 0.5]],
      echo: { delay: 149, gain: 0.3 },
      noise,
      seed,
    }));
  };
  const beacon = tb.encode({ code: CODE, bits: 20 });
  roomPath = join(work, 'room-recording.wav');
  writeRoom(roomPath, beacon, 330, 2024);
  // The same room with an audible beacon (mode 4) of another code, for a
  // browser whose voice processing removes the near-ultrasonic band.
  audiblePath = join(work, 'audible-room-recording.wav');
  writeRoom(audiblePath, tb.encode({ code: AUDIBLE_CODE, bits: 20, mode: 4 }), 100, 2025);
  // A 16-bit beacon in the same room, for a page told another length.
  shortPath = join(work, 'short-room-recording.wav');
  writeRoom(shortPath, tb.encode({ code: 'AB', bits: 16 }), 330, 2026);
  // 1.5 s of another room recording, for the decode times.
  writeRaw(join(work, 'decode-1.5s.raw'), roomRecording(beacon.frames, {
    frames: 72000, phase: 12345, noise: 300, seed: 7,
  }));

  server = await serve({ '/': webDir, '/fixtures/': work });
  browser = await launchChromium([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${roomPath}`,
    '--autoplay-policy=no-user-gesture-required',
    '--window-size=1280,1000',
  ]);
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 1000, deviceScaleFactor: 1, mobile: false });
  await browser.navigate(`${server.url}/index.html`);
  const ready = await browser.waitFor('document.body.dataset.ready === "yes"', 10000);
  assert.ok(ready, `the page did not load its module: ${browser.console.join(' | ')}`);
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('pressing Listen shows the code of the room recording within 5 seconds', async () => {
  const pressed = Date.now();
  await browser.click('#listen');
  const heard = await browser.waitFor(
    'document.getElementById("heard").dataset.heard === "yes" && document.getElementById("heard-code").textContent', 8000);
  const elapsed = Date.now() - pressed;
  const pageMs = await browser.evaluate('Number(document.getElementById("heard").dataset.afterMs)');
  const status = await browser.evaluate('document.getElementById("listen-status").textContent');
  assert.equal(heard, CODE, `nothing decoded; the page says: ${status} | ${browser.console.join(' | ')}`);
  assert.ok(elapsed <= 5000, `the code took ${elapsed} ms`);
  console.log(`figure: Listen to code: ${pageMs} ms in the page, ${elapsed} ms seen by the test`);

  // The level moves and the waterfall shows the band (its pilot row is bright).
  const level = await browser.evaluate('document.getElementById("level-text").textContent');
  assert.match(level, /^-?\d+\.\d dB$/);
  await new Promise((r) => setTimeout(r, 1500));
  const bright = await browser.evaluate(`(() => {
    const c = document.getElementById('waterfall');
    const y = Math.round(c.height * (1 - (18000 - 16000) / 5000));
    const d = c.getContext('2d').getImageData(c.width - 60, y - 1, 60, 3).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
    const q = c.getContext('2d').getImageData(c.width - 60, c.height - 10, 60, 3).data;
    let quiet = 0;
    for (let i = 0; i < q.length; i += 4) quiet += q[i] + q[i + 1] + q[i + 2];
    return { pilot: sum / (d.length / 4), below: quiet / (q.length / 4) };
  })()`);
  assert.ok(bright.pilot > bright.below + 60, `waterfall at 18 kHz ${bright.pilot}, at 16 kHz ${bright.below}`);
  writeFileSync(join(buildDir, 'web-listen.png'), await browser.screenshot());
});

test('the page says plainly when the audio rate cannot carry mode 3', async () => {
  await browser.evaluate('document.getElementById("send-mode").value = "3"');
  await browser.click('#play');
  const message = await browser.waitFor('document.getElementById("send-status").textContent', 3000);
  const rate = await browser.evaluate('new AudioContext().sampleRate');
  assert.equal(message, `Mode 3 needs audio at 96000 Hz, but this browser's audio output runs at ${rate} Hz: choose mode 0, 1, 2 or 4.`);
  // Mode 0 plays and shows the beacon's tones.
  await browser.evaluate('document.getElementById("send-mode").value = "0"');
  await browser.click('#play');
  const tones = await browser.waitFor('document.querySelector("#send-tones table")?.rows[0].cells.length', 3000);
  assert.equal(tones, 1 + 14);
  assert.match(await browser.evaluate('document.getElementById("send-status").textContent'), /^Playing the beacon of "123456" in a loop\.$/);
  assert.equal(await browser.evaluate('document.getElementById("play").textContent'), 'Stop');
  await browser.click('#play');
});

test('the page says plainly when the band is silent and when the browser gives no microphone', async () => {
  // A microphone that hears a voice-band tone and nothing near the beacon's band.
  const tonePath = join(work, 'voice-band.wav');
  const frames = 48000;
  const tone = new Int16Array(2 * frames);
  for (let i = 0; i < frames; ++i) tone[2 * i] = tone[2 * i + 1] = Math.round(3000 * Math.sin((2 * Math.PI * 1000 * i) / 48000));
  writeWav(tonePath, 48000, 2, tone);
  const quiet = await launchChromium([
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${tonePath}`, '--autoplay-policy=no-user-gesture-required',
    '--host-resolver-rules=MAP kiosk.test 127.0.0.1',
  ]);
  try {
    await quiet.navigate(`${server.url}/index.html`);
    assert.ok(await quiet.waitFor('document.body.dataset.ready === "yes"', 10000));
    await quiet.click('#listen');
    // The voice band is alive and the beacon band is not: what voice
    // processing, or a microphone that filters the band, gives.
    const silent = await quiet.waitFor(
      '(t => t.startsWith("The beacon band is silent") && t)(document.getElementById("processing-text").textContent)', 5000);
    assert.equal(silent, "The beacon band is silent while the sound below it is not: the browser's voice processing, " +
      'or this microphone, removes 18–19.7 kHz. The audible mode is carried where this band is not.');
    assert.equal(await quiet.evaluate('document.getElementById("processing").hidden'), false);
    assert.equal(await quiet.evaluate('document.getElementById("heard").dataset.heard'), undefined);
    // The level is what the microphone records, the same in the bar and the text.
    assert.match(await quiet.evaluate('document.getElementById("level-text").textContent'), /^-\d+\.\d dB$/);
    assert.equal(await quiet.evaluate('document.getElementById("level-bar").dataset.zone'), 'good');
    // The band check of this device hears no check through a microphone
    // that carries no tone of the band, and says so.
    await quiet.click('#check-self');
    const noCheck = await quiet.waitFor('document.getElementById("check-status").dataset.kind === "warning" && ' +
      'document.getElementById("check-status").textContent', 10000);
    assert.match(noCheck, /^No check heard in \d s: this device's loudspeaker did not reach its microphone\.$/);
    // Served over plain http from a name that is not this machine's, as a
    // phone opens a laptop's page: no secure context, so no microphone.
    await quiet.navigate(`${server.url.replace('127.0.0.1', 'kiosk.test')}/index.html`);
    assert.ok(await quiet.waitFor('document.body.dataset.ready === "yes"', 10000));
    await quiet.click('#listen');
    const none = await quiet.waitFor('document.getElementById("listen-status").textContent', 5000);
    assert.equal(none, 'This browser gives the page no microphone: open the page from https:// or from ' +
      'http://localhost (or 127.0.0.1), in a browser that records audio.');
  } finally {
    await quiet.close();
  }
});

test('on a phone the panes stand in one column, Listen first', async () => {
  const columns = () => browser.evaluate(`(() => {
    const [a, b] = ['listen-pane', 'send-pane'].map((id) => document.getElementById(id).getBoundingClientRect());
    return { sameColumn: a.left === b.left && b.top >= a.bottom, wider: document.documentElement.scrollWidth > innerWidth };
  })()`);
  assert.deepEqual(await columns(), { sameColumn: false, wider: false });
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 2, mobile: true });
  assert.deepEqual(await columns(), { sameColumn: true, wider: false });
  writeFileSync(join(buildDir, 'web-phone.png'), await browser.screenshot());
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 1000, deviceScaleFactor: 1, mobile: false });
});

test('decode time of 1.5 s at 48000 Hz in stereo: Chromium, node, native', async () => {
  // After a warm-up (the engine compiles the module's hot functions again
  // once they run often), the median of 31.
  const warmUp = 20;
  const repeats = 31;
  const inPage = await browser.evaluate(`(async () => {
    const { createTonebeacon } = await import('/tonebeacon.mjs');
    const tb = await createTonebeacon();
    const samples = new Int16Array(await (await fetch('/fixtures/decode-1.5s.raw')).arrayBuffer());
    const options = { rate: 48000, channels: 2, bits: 20 };
    const first = tb.decode(samples, options);
    for (let i = 0; i < ${warmUp}; ++i) tb.decode(samples, options);
    const ms = [];
    for (let i = 0; i < ${repeats}; ++i) {
      const t = performance.now();
      tb.decode(samples, options);
      ms.push(performance.now() - t);
    }
    ms.sort((a, b) => a - b);
    return { payload: first.payload, median: ms[${repeats} >> 1] };
  })()`);
  const { readFileSync } = await import('node:fs');
  const raw = readFileSync(join(work, 'decode-1.5s.raw'));
  const samples = new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
  const options = { rate: 48000, channels: 2, bits: 20 };
  const inNode = tb.decode(samples, options);
  for (let i = 0; i < warmUp; ++i) tb.decode(samples, options);
  const ms = [];
  for (let i = 0; i < repeats; ++i) {
    const t = performance.now();
    tb.decode(samples, options);
    ms.push(performance.now() - t);
  }
  ms.sort((a, b) => a - b);
  const [native] = askNative([`time ${join(work, 'decode-1.5s.raw')} 2 48000 20 0 ${repeats}`]);
  assert.equal(inPage.payload, CODE);
  assert.equal(inNode.payload, CODE);
  const nodeMs = ms[repeats >> 1];
  console.log(`figure: decode of 1.5 s, 48000 Hz stereo (median of ${repeats}): native ${native.medianMs.toFixed(2)} ms, ` +
    `node ${nodeMs.toFixed(2)} ms (x${(nodeMs / native.medianMs).toFixed(2)}), ` +
    `Chromium ${inPage.median.toFixed(2)} ms (x${(inPage.median / native.medianMs).toFixed(2)})`);
});

// A browser whose microphone is the room recording, as a phone or a laptop.
async function roomBrowser(extraFlags = [], microphone = roomPath) {
  return launchChromium([
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${microphone}`, '--autoplay-policy=no-user-gesture-required',
    ...extraFlags,
  ]);
}

async function key(page, name, code) {
  const event = { key: name, code: name, windowsVirtualKeyCode: code, ...(name === 'Enter' ? { text: '\r' } : {}) };
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', ...event });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...event });
}

test('on a phone, Listen from the keyboard: the code above the fold, the largest text, in the history and announced; ' +
  'while it listens for 20 s the module never runs on the main thread', async () => {
  const phone = await roomBrowser(['--window-size=390,844']);
  try {
    await phone.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 3, mobile: true });
    await phone.navigate(`${server.url}/index.html`);
    assert.ok(await phone.waitFor('document.body.dataset.ready === "yes"', 10000));
    // Long tasks (over 50 ms), and the lateness of a 5 ms timer: how long
    // the main thread was ever busy at a stretch.
    await phone.evaluate(`window.longTasks = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push(e.duration); })
        .observe({ type: 'longtask' });
      window.worstGap = 0;
      let last = performance.now();
      setInterval(() => { const now = performance.now(); worstGap = Math.max(worstGap, now - last - 5); last = now; }, 5);
      true`);
    // The first stop of the keyboard is the Listen button.
    await key(phone, 'Tab', 9);
    assert.equal(await phone.evaluate('document.activeElement.id'), 'listen');
    await key(phone, 'Enter', 13);
    const heard = await phone.waitFor(
      'document.getElementById("heard").dataset.heard === "yes" && document.getElementById("heard-code").textContent', 8000);
    assert.equal(heard, CODE, `nothing decoded: ${await phone.evaluate('document.getElementById("listen-status").textContent')}`);
    const layout = await phone.evaluate(`(() => {
      const code = document.getElementById('heard-code');
      const box = code.getBoundingClientRect();
      const size = (e) => parseFloat(getComputedStyle(e).fontSize);
      const others = [...document.querySelectorAll('body *')].filter((e) => e !== code && e.offsetParent !== null &&
        [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ''));
      return { top: box.top, bottom: box.bottom, left: box.left, right: box.right, codeSize: size(code),
        largestOther: Math.max(...others.map(size)), wider: document.documentElement.scrollWidth > innerWidth };
    })()`);
    assert.ok(layout.top >= 0 && layout.left >= 0 && layout.bottom <= 844 && layout.right <= 390,
      `the code's box ${JSON.stringify(layout)} is not inside 390 x 844`);
    assert.ok(layout.codeSize > layout.largestOther, `the code is ${layout.codeSize} px, other text up to ${layout.largestOther} px`);
    assert.equal(layout.wider, false);
    assert.equal(await phone.evaluate('document.querySelector("#history li code").textContent'), CODE);
    assert.equal(await phone.evaluate('document.getElementById("announce").textContent'), `Heard ${CODE}`);
    assert.equal(await phone.evaluate('document.getElementById("copy").hidden'), false);
    writeFileSync(join(buildDir, 'web-phone-heard.png'), await phone.screenshot());

    // The main thread sampled while the page listens: the decoding is the
    // worker's, so none of the main thread's time is in the module.
    await phone.send('Profiler.enable');
    await phone.send('Profiler.setSamplingInterval', { interval: 500 });
    await phone.send('Profiler.start');
    await new Promise((r) => setTimeout(r, 20000));
    const { profile } = await phone.send('Profiler.stop');
    const inModule = new Set(profile.nodes.filter((n) => /\.wasm$|^wasm:/.test(n.callFrame.url)).map((n) => n.id));
    const moduleSamples = profile.samples.filter((id) => inModule.has(id)).length;
    const tasks = await phone.evaluate('longTasks');
    const worstGap = await phone.evaluate('worstGap');
    const stillListening = await phone.evaluate('document.getElementById("listen").textContent');
    const count = await phone.evaluate('Number(document.querySelector("#history li").dataset.count)');
    console.log(`figure: main thread while listening for 20 s on a phone: ${tasks.length} tasks over 50 ms` +
      (tasks.length ? `, the longest ${Math.max(...tasks).toFixed(0)} ms` : '') +
      `; a 5 ms timer at most ${worstGap.toFixed(1)} ms late; the code heard ${count} times; ` +
      `${moduleSamples} of the main thread's ${profile.samples.length} samples in the module`);
    assert.equal(stillListening, 'Stop');
    // The page's default listens for every length and mode through the
    // streaming listener: the looping beacon is told once.
    assert.equal(count, 1, `the looping code was told ${count} times in 20 s`);
    assert.ok(profile.samples.length > 1000, `the profile holds only ${profile.samples.length} samples`);
    assert.equal(moduleSamples, 0, 'the main thread ran the module while the page listened');
  } finally {
    await phone.close();
  }
});

test('voice processing left on by the browser is named, with no beacon claimed; the audible mode is heard through it', async () => {
  const forced = await roomBrowser([], audiblePath);
  try {
    // What an app's web view or a browser that ignores the page's
    // constraints gives: processing on, whatever the page asked.
    await forced.send('Page.addScriptToEvaluateOnNewDocument', { source: `(() => {
      const devices = navigator.mediaDevices;
      const real = devices.getUserMedia.bind(devices);
      devices.getUserMedia = (c) => real({ ...c, audio: { ...(c.audio || {}), echoCancellation: true, noiseSuppression: true } });
    })();` });
    await forced.navigate(`${server.url}/index.html`);
    assert.ok(await forced.waitFor('document.body.dataset.ready === "yes"', 10000));
    await forced.click('#listen');
    const text = await forced.waitFor('!document.getElementById("processing").hidden && ' +
      'document.getElementById("processing-text").textContent', 5000);
    assert.equal(text, 'This browser left its voice processing on (echo cancellation and noise suppression), which ' +
      'removes the beacon band: no beacon in modes 0 to 3 can be heard. The audible mode is carried through it.');
    writeFileSync(join(buildDir, 'web-processing.png'), await forced.screenshot());
    assert.equal(await forced.evaluate('document.getElementById("heard").dataset.heard'), undefined);
    // The offer: one press listens in the audible mode, through the same
    // echo cancellation and noise suppression, and hears its code.
    assert.equal(await forced.evaluate('document.getElementById("use-audible").hidden'), false);
    await forced.click('#use-audible');
    const heard = await forced.waitFor(
      'document.getElementById("heard").dataset.heard === "yes" && document.getElementById("heard-code").textContent', 8000);
    assert.equal(heard, AUDIBLE_CODE);
    assert.equal(await forced.evaluate('document.getElementById("listen-mode").value'), '4');
  } finally {
    await forced.close();
  }
});

test('with a length and a mode chosen the streaming listener tells the looping beacon once, within 5 seconds', async () => {
  const own = await roomBrowser();
  try {
    await own.navigate(`${server.url}/index.html`);
    assert.ok(await own.waitFor('document.body.dataset.ready === "yes"', 10000));
    await own.evaluate('document.getElementById("listen-bits").value = "20"; document.getElementById("listen-mode").value = "0"; true');
    const pressed = Date.now();
    await own.click('#listen');
    const heard = await own.waitFor(
      'document.getElementById("heard").dataset.heard === "yes" && document.getElementById("heard-code").textContent', 8000);
    const elapsed = Date.now() - pressed;
    assert.equal(heard, CODE, `nothing decoded: ${await own.evaluate('document.getElementById("listen-status").textContent')}`);
    assert.ok(elapsed <= 5000, `the code took ${elapsed} ms`);
    // The fake microphone loops the file, which is the beacon's own loop:
    // one beacon heard for as long as it sounds, told once.
    await new Promise((r) => setTimeout(r, 8000));
    const history = await own.evaluate('[...document.querySelectorAll("#history li")].map((li) => [li.dataset.code, li.dataset.count])');
    console.log(`figure: the streaming listener: code in ${elapsed} ms; after 8 s more the history holds ${JSON.stringify(history)}`);
    assert.deepEqual(history, [[CODE, '1']]);
    assert.equal(await own.evaluate('document.getElementById("listen").textContent'), 'Stop');
  } finally {
    await own.close();
  }
});

test('a page told 20 bits names the 16-bit beacon it hears instead, and claims no code', async () => {
  const expected = 'Listening: heard a 16-bit beacon in mode 0; you asked for 20 bits. ' +
    'Choose "any length" and "any mode" to hear every beacon.';
  // The streaming listener (mode 0 chosen) and the search of every mode.
  for (const mode of ['0', 'any']) {
    const wrong = await roomBrowser([], shortPath);
    try {
      await wrong.navigate(`${server.url}/index.html`);
      assert.ok(await wrong.waitFor('document.body.dataset.ready === "yes"', 10000));
      await wrong.evaluate(`document.getElementById("listen-bits").value = "20"; document.getElementById("listen-mode").value = "${mode}"; true`);
      await wrong.click('#listen');
      const said = await wrong.waitFor(
        `document.getElementById("listen-status").textContent.startsWith("Listening: heard a ") && document.getElementById("listen-status").textContent`, 8000);
      assert.equal(said, expected, `mode ${mode}: ${await wrong.evaluate('document.getElementById("listen-status").textContent')}`);
      assert.equal(await wrong.evaluate('document.getElementById("heard").dataset.heard'), undefined, `mode ${mode}`);
      if (mode === '0') writeFileSync(join(buildDir, 'web-wrong-settings.png'), await wrong.screenshot());
    } finally {
      await wrong.close();
    }
  }
});

test('after one visit the page loads and decodes with the network off', async () => {
  const own = await serve({ '/': webDir });
  const offline = await roomBrowser();
  try {
    const url = `${own.url}/index.html`;
    await offline.navigate(url);
    assert.ok(await offline.waitFor('document.body.dataset.ready === "yes"', 10000));
    assert.ok(await offline.waitFor('navigator.serviceWorker.controller !== null', 10000), 'no service worker took the page');
    const kept = await offline.evaluate(`(async () => {
      const [name] = await caches.keys();
      return (await (await caches.open(name)).keys()).map((r) => new URL(r.url).pathname).sort();
    })()`);
    for (const file of ['/', '/index.html', '/app.mjs', '/listen-worker.mjs', '/tonebeacon_core.wasm', '/manifest.webmanifest']) {
      assert.ok(kept.includes(file), `${file} is not kept for offline use (${kept.join(' ')})`);
    }
    await own.close();
    await offline.navigate(url);
    assert.ok(await offline.waitFor('document.body.dataset.ready === "yes"', 10000),
      `the page did not load offline: ${offline.console.join(' | ')}`);
    // The network is off: what the page did not keep cannot be fetched.
    const reached = await offline.evaluate(`fetch('/README.md').then(() => true, () => false)`);
    assert.equal(reached, false);
    await offline.click('#listen');
    const heard = await offline.waitFor(
      'document.getElementById("heard").dataset.heard === "yes" && document.getElementById("heard-code").textContent', 8000);
    console.log(`figure: offline reload: ${kept.length} files from the service worker's cache, code heard: ${heard}`);
    assert.equal(heard, CODE);
  } finally {
    await offline.close();
    await own.close();
  }
});
