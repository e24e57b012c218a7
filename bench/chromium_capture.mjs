// Records what headless Chromium's microphone gives a page that asks for the
// browser's voice processing (echo cancellation, noise suppression and
// automatic gain on), with a WAV file as the fake microphone.
//   node bench/chromium_capture.mjs IN.wav SECONDS OUT.raw
// OUT.raw: mono 16-bit little-endian samples at 48000 Hz, from the moment the
// microphone opened, for SECONDS.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../web/test/chromium.mjs';
import { serve } from '../web/test/static-server.mjs';

const [input, seconds, output] = process.argv.slice(2);
const folder = mkdtempSync(join(tmpdir(), 'chromium-capture-'));
writeFileSync(join(folder, 'index.html'), '<!doctype html><title>capture</title>');
const server = await serve({ '/': folder });
const browser = await launchChromium([
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  `--use-file-for-fake-audio-capture=${input}`, '--autoplay-policy=no-user-gesture-required',
]);
try {
  await browser.navigate(`${server.url}/index.html`);
  const samples = await browser.evaluate(`(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true }, video: false });
    const context = new AudioContext({ sampleRate: 48000 });
    await context.resume();
    const source = context.createMediaStreamSource(stream);
    const tap = context.createScriptProcessor(4096, 1, 1);
    const chunks = [];
    tap.onaudioprocess = (e) => chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    source.connect(tap);
    tap.connect(context.destination);
    await new Promise((r) => setTimeout(r, ${Number(seconds) * 1000}));
    stream.getTracks().forEach((t) => t.stop());
    const n = chunks.reduce((s, c) => s + c.length, 0);
    const out = new Int16Array(n);
    let at = 0;
    for (const c of chunks) for (const v of c) out[at++] = Math.max(-32768, Math.min(32767, Math.round(v * 32768)));
    let text = '';
    const bytes = new Uint8Array(out.buffer);
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  })()`);
  writeFileSync(output, Buffer.from(samples, 'base64'));
} finally {
  await browser.close();
  server.close();
  rmSync(folder, { recursive: true, force: true });
}
