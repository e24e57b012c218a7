// The page's band check against the command's: `tonebeacon check` played
// into a private PulseAudio server and recorded from its monitor, a room's
// noise added, is the microphone of headless Chromium; pressing "Hear a
// check" must give the command's verdict, tone by tone. Through a
// microphone whose band ends under 19 kHz the page names the tones it lost.
//
//   TONEBEACON_WEB_DIR=build/web TONEBEACON_COMMAND=build/tonebeacon node web/test/bandcheck.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium } from './chromium.mjs';
import { serve } from './static-server.mjs';

const webDir = process.env.TONEBEACON_WEB_DIR;
const command = process.env.TONEBEACON_COMMAND;
if (!webDir || !command) throw new Error('TONEBEACON_WEB_DIR and TONEBEACON_COMMAND must name the built web folder and command');
const buildDir = dirname(resolve(webDir));
let work;
let server;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tonebeacon-bandcheck-'));
  execFileSync('bash', [join(dirname(fileURLToPath(import.meta.url)), 'record-check.sh'), command, work], { stdio: 'inherit' });
  server = await serve({ '/': webDir });
});

after(async () => {
  await server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The page's verdict on a microphone that hears `file`.
async function pageCheck(file, screenshot) {
  const browser = await launchChromium([
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${file}`, '--autoplay-policy=no-user-gesture-required',
  ]);
  try {
    await browser.navigate(`${server.url}/index.html`);
    assert.ok(await browser.waitFor('document.body.dataset.ready === "yes"', 10000));
    await browser.click('#check-listen');
    const verdict = await browser.waitFor('document.getElementById("check-verdict").textContent', 15000);
    const status = await browser.evaluate('document.getElementById("check-status").textContent');
    assert.ok(verdict, `no verdict; the page says: ${status}`);
    const tones = await browser.evaluate(`[...document.querySelectorAll('#check-tones tr[data-carries]')].map((r) => ({
      hz: Number(r.cells[0].textContent), marginDb: Number(r.cells[3].textContent), carries: r.dataset.carries === 'true' }))`);
    writeFileSync(join(buildDir, screenshot), await browser.screenshot());
    return { verdict, tones };
  } finally {
    await browser.close();
  }
}

test('a recorded check gives the command\'s verdict, tone by tone', async () => {
  const cli = JSON.parse(readFileSync(join(work, 'check.json'), 'utf8'));
  const page = await pageCheck(join(work, 'check.wav'), 'web-bandcheck.png');
  assert.equal(cli.carries, true);
  assert.match(page.verdict, /^The 18–19\.7 kHz band carries: weakest tone \d+ Hz, \d+ dB over the noise\.$/);
  assert.deepEqual(page.tones.map((t) => [t.hz, t.carries]), cli.tones.map((t) => [t.hz, t.carries]));
  // The level received is the command's; the noise is the room's, which the
  // command's recording did not have.
  for (const t of page.tones) assert.ok(t.marginDb > 40, `${t.hz} Hz only ${t.marginDb} dB over the noise`);
  console.log(`figure: band check: page "${page.verdict}", command carries=${cli.carries}`);
});

test('through a microphone whose band ends under 19 kHz the page names the missing tones', async () => {
  const page = await pageCheck(join(work, 'check-cut.wav'), 'web-bandcheck-cut.png');
  assert.equal(page.verdict, 'The 18–19.7 kHz band does not carry: 19165, 19456 and 19650 Hz missing (under 10 dB over ' +
    'the noise); try a higher volume, a shorter distance, or the loudspeaker facing the microphone.');
  assert.deepEqual(page.tones.filter((t) => !t.carries).map((t) => t.hz), [19165, 19456, 19650, 20000, 20500]);
});
