// The page: listen through the microphone and show the code the moment it
// is heard (the decoding runs in a worker), send a beacon in a loop through
// Web Audio, or check that this device's microphone hears the band.
import { createTonebeacon } from './tonebeacon.mjs';
import { BANDS as CHECK_BANDS, LEAD_SECONDS, sequenceSeconds, toneSamples } from './bandcheck.mjs';

const LENGTHS = [8, 16, 20, 24, 27, 32, 37, 64];
const MODES = ['0 standard', '1 short', '2 long', '3 high band (96 kHz)', '4 audible (0.6–3.3 kHz)',
  '5 audible long'];
const AUDIBLE_MODE = 4;
const isAudible = (mode) => mode >= AUDIBLE_MODE;
const RATES = [44100, 48000, 96000];
// Below this level of what the receiver kept, in dB, the band is taken to be
// silent: white noise of one 16-bit step (RMS) gives about -93.5 dB, so a
// microphone's own noise lies above it, while a microphone or a browser that
// filters the band away, or resamples below 40 kHz, lies below.
const SILENT_BAND_DB = -96;
// The waterfall's band: 16 to 21 kHz around the low band, 37 to 42 kHz
// around the high band of mode 3, 0 to 4 kHz around the audible modes.
const BANDS = { low: [16000, 21000], high: [37000, 42000], audible: [0, 4000] };
const bandOf = (mode) => (mode === 3 ? BANDS.high : isAudible(mode) ? BANDS.audible : BANDS.low);
const bandName = (mode) => (mode === 3 ? '39–40.7 kHz' : isAudible(mode) ? '0.6–3.3 kHz' : '18–19.7 kHz');

const $ = (id) => document.getElementById(id);

function say(element, text, kind = 'info') {
  element.textContent = text;
  element.dataset.kind = kind;
  element.hidden = text === '';
}

// The listener's selectors start at "any": every length and mode is
// searched unless one is chosen. The sender's start at 20 bits in mode 0.
function fillSelects() {
  for (const select of document.querySelectorAll('select.bits')) {
    const listening = select.id === 'listen-bits';
    if (listening) select.add(new Option('any length', 'any', true, true));
    for (const bits of LENGTHS) select.add(new Option(`${bits} bits`, String(bits), false, !listening && bits === 20));
  }
  for (const select of document.querySelectorAll('select.mode')) {
    const listening = select.id === 'listen-mode';
    if (listening) select.add(new Option('any mode', 'any', true, true));
    MODES.forEach((name, mode) => select.add(new Option(name, String(mode), false, !listening && mode === 0)));
  }
}

// A listener selector's value: a number, or undefined for "any".
const chosen = (id) => ($(id).value === 'any' ? undefined : Number($(id).value));

// A new audio context at a rate that carries a beacon: the preferred rate
// when given, else the device's; 48000 Hz (resampled by the browser) when
// the device runs at another rate.
function audioContext(preferredRate) {
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return null;
  if (RATES.includes(preferredRate)) {
    try {
      return new Context({ sampleRate: preferredRate, latencyHint: 'interactive' });
    } catch { /* the device's rate then */ }
  }
  const context = new Context({ latencyHint: 'interactive' });
  if (RATES.includes(context.sampleRate)) return context;
  context.close();
  return new Context({ sampleRate: 48000, latencyHint: 'interactive' });
}

function modeThreeMessage(rate, what) {
  return `Mode 3 needs audio at 96000 Hz, but ${what} runs at ${rate} Hz: choose mode 0, 1, 2 or 4.`;
}

function codeLine(result, bits) {
  if (bits === 20 || bits === 27 || bits === 37 || bits === 64) return result.payload;
  const printable = /^[\x20-\x7e]*$/.test(result.payload);
  return `0x${result.payloadHex}` + (printable ? ` "${result.payload}"` : '');
}

// ---- send ------------------------------------------------------------------

function setupSend(tb) {
  const form = $('send-form');
  const button = $('play');
  const status = $('send-status');
  const volume = $('send-volume');
  let context = null;
  let source = null;

  volume.addEventListener('input', () => { $('send-volume-value').textContent = `${volume.value} %`; });
  // The audible modes start quieter, not to be unpleasant in a room.
  $('send-mode').addEventListener('change', () => {
    volume.value = isAudible(Number($('send-mode').value)) ? '15' : '50';
    $('send-volume-value').textContent = `${volume.value} %`;
  });

  function stop() {
    if (source) source.stop();
    source = null;
    button.textContent = 'Play';
  }

  function showTones(code, bits, mode, rate, frames) {
    const t = tb.tones({ code, bits, mode });
    const seconds = frames / rate;
    const box = $('send-tones');
    box.replaceChildren();
    const summary = document.createElement('p');
    summary.textContent = `${t.left.length} slots of ${Math.round(t.slotSeconds * 1000)} ms, ` +
      `${seconds.toFixed(2)} s per beacon at ${rate} Hz, looping.`;
    const table = document.createElement('table');
    for (const [name, tones] of [['left Hz', t.left], ['right Hz', t.right]]) {
      const row = table.insertRow();
      const head = document.createElement('th');
      head.textContent = name;
      row.append(head);
      tones.forEach((hz, s) => {
        const cell = row.insertCell();
        cell.textContent = String(hz);
        if (s < 2) cell.className = 'pilot';
      });
    }
    box.append(summary, table);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (source) { stop(); say(status, ''); return; }
    const bits = Number($('send-bits').value);
    const mode = Number($('send-mode').value);
    const code = $('send-code').value;
    context ??= audioContext();
    if (!context) { say(status, 'This browser has no Web Audio: it cannot play a beacon.', 'error'); return; }
    await context.resume();
    const rate = context.sampleRate;
    if (mode === 3 && rate !== 96000) { say(status, modeThreeMessage(rate, 'this browser\'s audio output'), 'error'); return; }
    let beacon;
    try {
      beacon = tb.encode({ code, bits, mode, rate, volume: Number(volume.value) });
    } catch (e) {
      say(status, e.message, 'error');
      return;
    }
    const frames = beacon.frames.length / 2;
    const buffer = context.createBuffer(2, frames, rate);
    for (let c = 0; c < 2; ++c) {
      const channel = buffer.getChannelData(c);
      for (let i = 0; i < frames; ++i) channel[i] = beacon.frames[2 * i + c] / 32768;
    }
    // One buffer played as a loop: the next beacon follows the last sample
    // of the one before it, with no gap.
    source = context.createBufferSource();
    source.buffer = buffer;
    source.loop = true;
    source.connect(context.destination);
    source.start();
    button.textContent = 'Stop';
    say(status, `Playing the beacon of ${JSON.stringify(code)} in a loop.`);
    showTones(code, bits, mode, rate, frames);
  });
  button.disabled = false;
}

// ---- the microphone ----------------------------------------------------------

// The level of what the microphone records, in dBFS, and its colour: what a
// beacon decodes from (green) between a microphone that records nothing
// (red, below the noise of any microphone) and one that clips (red).
const LEVEL_ZONES = [
  { below: -90, zone: 'silent', hint: 'nothing recorded' },
  { below: -3, zone: 'good', hint: '' },
  { below: Infinity, zone: 'loud', hint: 'too loud: the sound clips' },
];
// Above this, in dBFS, the sound below the beacon band is alive: the
// microphone records, even when the band itself is silent.
const LOW_BAND_ALIVE_DB = -70;

const PROCESSING_NAMES = { echoCancellation: 'echo cancellation', noiseSuppression: 'noise suppression' };

// The settings of voice processing that remove the band, as the browser
// reports them for the track it gave.
function processingLeftOn(track) {
  const settings = track.getSettings?.() ?? {};
  return Object.keys(PROCESSING_NAMES).filter((k) => settings[k] === true).map((k) => PROCESSING_NAMES[k]);
}

// Opens the microphone and a capture path that hands its blocks to
// `worker` over a port of their own. Resolves to the session's parts, or
// throws an Error whose message is the sentence to show.
async function openMicrophone(worker, start, preferredRate) {
  if (!navigator.mediaDevices?.getUserMedia) {
    throw new Error('This browser gives the page no microphone: open the page from https:// or from ' +
      'http://localhost (or 127.0.0.1), in a browser that records audio.');
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } },
      video: false,
    });
  } catch (e) {
    throw new Error({
      NotAllowedError: 'The microphone was refused: allow it for this page, then press Listen again.',
      NotFoundError: 'This device has no microphone the browser can use.',
      NotReadableError: 'The microphone is in use or failed to open: close other programs that record, then press Listen again.',
    }[e.name] ?? `The browser gives the page no microphone (${e.name}: ${e.message}).`);
  }
  const track = stream.getAudioTracks()[0];
  const context = audioContext(preferredRate ?? track.getSettings().sampleRate);
  const rate = context.sampleRate;
  const channels = Math.max(1, Math.min(2, track.getSettings().channelCount ?? 1));
  const close = () => {
    worker.postMessage({ type: 'stop' });
    stream.getTracks().forEach((t) => t.stop());
    context.close();
  };
  const refusal = start(rate);
  if (refusal) {
    close();
    throw new Error(refusal);
  }
  await context.audioWorklet.addModule(new URL('./capture-worklet.js', import.meta.url));
  await context.resume();
  const input = context.createMediaStreamSource(stream);
  const capture = new AudioWorkletNode(context, 'tonebeacon-capture', {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
    channelCount: channels, channelCountMode: 'explicit', channelInterpretation: 'discrete',
  });
  const channel = new MessageChannel();
  capture.port.postMessage({ port: channel.port1 }, [channel.port1]);
  // The capture node has to be pulled by the graph to run: a silent path
  // to the output.
  const mute = new GainNode(context, { gain: 0 });
  const analyser = new AnalyserNode(context, { fftSize: rate > 48000 ? 8192 : 4096, smoothingTimeConstant: 0 });
  input.connect(capture).connect(mute).connect(context.destination);
  input.connect(analyser);
  return { stream, track, context, rate, channels, analyser, port: channel.port2, close };
}

// ---- listen ----------------------------------------------------------------

class Waterfall {
  constructor(canvas, grid, legend) {
    this.canvas = canvas;
    this.grid = grid;
    this.legend = legend;
    this.context = canvas.getContext('2d');
  }

  start(analyser, rate, band, toneGrid) {
    this.analyser = analyser;
    this.rate = rate;
    this.band = band;
    this.spectrum = new Float32Array(analyser.frequencyBinCount);
    this.context.fillStyle = '#000';
    this.context.fillRect(0, 0, this.canvas.width, this.canvas.height);
    this.drawGrid(toneGrid);
    const loop = () => {
      if (!this.analyser) return;
      this.column();
      this.frame = requestAnimationFrame(loop);
    };
    this.frame = requestAnimationFrame(loop);
  }

  stop() {
    this.analyser = null;
    cancelAnimationFrame(this.frame);
  }

  y(hz) {
    const [low, high] = this.band;
    return this.canvas.height * (1 - (hz - low) / (high - low));
  }

  drawGrid(toneGrid) {
    const g = this.grid.getContext('2d');
    g.clearRect(0, 0, this.grid.width, this.grid.height);
    g.lineWidth = 1;
    const line = (hz, color) => {
      const y = Math.round(this.y(hz)) + 0.5;
      g.strokeStyle = color;
      g.beginPath();
      g.moveTo(0, y);
      g.lineTo(this.grid.width, y);
      g.stroke();
    };
    toneGrid.rows.forEach((hz) => line(hz, 'rgba(80, 200, 255, 0.35)'));
    toneGrid.columns.forEach((hz) => line(hz, 'rgba(255, 170, 60, 0.35)'));
    toneGrid.pilots.forEach((hz) => line(hz, 'rgba(255, 255, 255, 0.6)'));
    g.fillStyle = 'rgba(255, 255, 255, 0.8)';
    g.font = '11px system-ui, sans-serif';
    for (let khz = Math.ceil(this.band[0] / 1000); khz <= this.band[1] / 1000; ++khz) {
      g.fillText(`${khz} kHz`, 4, Math.min(this.grid.height - 3, Math.max(11, this.y(khz * 1000) - 2)));
    }
    this.legend.textContent = `${this.band[0] / 1000}–${this.band[1] / 1000} kHz, newest on the right. ` +
      'Lines: pilots (white), left channel tones (blue), right channel tones (orange).';
  }

  column() {
    const { canvas, context } = this;
    this.analyser.getFloatFrequencyData(this.spectrum);
    const w = canvas.width;
    const h = canvas.height;
    // One column of pixels written at once: a call per frame, not per pixel.
    if (!this.pixels || this.pixels.height !== h) this.pixels = context.createImageData(1, h);
    const data = this.pixels.data;
    context.drawImage(canvas, 1, 0, w - 1, h, 0, 0, w - 1, h);
    const binHz = this.rate / this.analyser.fftSize;
    for (let y = 0; y < h; ++y) {
      const hz = this.band[1] - ((y + 0.5) / h) * (this.band[1] - this.band[0]);
      const db = this.spectrum[Math.round(hz / binHz)] ?? -Infinity;
      // -120 dB black, -30 dB and above white, through blue and yellow.
      const v = Math.max(0, Math.min(1, (db + 120) / 90));
      data[4 * y] = Math.round(255 * Math.min(1, Math.max(0, 2 * v - 0.6)));
      data[4 * y + 1] = Math.min(255, Math.round(255 * Math.min(1, Math.max(0, 2 * v - 1)) + 60 * v));
      data[4 * y + 2] = Math.round(255 * Math.min(1, 1.6 * v));
      data[4 * y + 3] = 255;
    }
    context.putImageData(this.pixels, w - 1, 0);
  }
}

function showLevel(db, peakDb) {
  const shown = Number.isFinite(db) ? Math.max(-100, db) : -100;
  const bar = $('level-bar');
  bar.style.width = `${Math.max(0, Math.min(100, shown + 100))}%`;
  const { zone, hint } = LEVEL_ZONES.find((z) => Math.max(db, peakDb >= -0.1 ? 0 : -Infinity) < z.below);
  bar.dataset.zone = zone;
  $('level-text').textContent = (Number.isFinite(db) ? `${db.toFixed(1)} dB` : 'silence') + (hint ? ` (${hint})` : '');
}

// Whether this module carries a mode whose tones lie in the voice band.
function audibleMode(tb) {
  for (let mode = 4; mode < 8; ++mode) {
    try {
      const grid = tb.toneGrid(mode);
      if (Math.max(...grid.columns) < 8000) return mode;
    } catch { /* no such mode */ }
  }
  return null;
}

function setupListen(tb, worker) {
  const form = $('listen-form');
  const button = $('listen');
  const status = $('listen-status');
  const heard = $('heard');
  const history = $('history');
  const waterfall = new Waterfall($('waterfall'), $('grid'), $('waterfall-legend'));
  const audible = audibleMode(tb);
  let session = null;

  function stop() {
    if (!session) return;
    session.mic.close();
    waterfall.stop();
    session = null;
    button.textContent = 'Listen';
  }

  function warnProcessing(text) {
    say($('processing-text'), text, 'warning');
    $('processing').hidden = false;
    const offer = $('use-audible');
    offer.hidden = audible === null || Number($('listen-mode').value) === audible;
  }

  $('use-audible').addEventListener('click', async () => {
    $('listen-mode').value = String(audible);
    $('send-mode').value = String(audible);
    $('processing').hidden = true;
    stop();
    await listen();
  });

  $('copy').addEventListener('click', async () => {
    const code = $('heard-code').textContent;
    try {
      await navigator.clipboard.writeText(code);
      $('copy').textContent = 'Copied';
    } catch {
      // No clipboard for this page: select the code for the user to copy.
      getSelection().selectAllChildren($('heard-code'));
      $('copy').textContent = 'Selected';
    }
    setTimeout(() => { $('copy').textContent = 'Copy'; }, 1500);
  });

  function remember(code, at) {
    const latest = history.firstElementChild;
    if (latest?.dataset.code === code) {
      latest.dataset.count = String(Number(latest.dataset.count) + 1);
      latest.querySelector('time').textContent = at.toLocaleTimeString();
      latest.querySelector('.count').textContent = `×${latest.dataset.count}`;
      return;
    }
    const item = document.createElement('li');
    item.dataset.code = code;
    item.dataset.count = '1';
    const time = document.createElement('time');
    time.dateTime = at.toISOString();
    time.textContent = at.toLocaleTimeString();
    const text = document.createElement('code');
    text.textContent = code;
    const count = document.createElement('span');
    count.className = 'count';
    item.append(time, ' ', text, ' ', count);
    history.prepend(item);
    while (history.children.length > 20) history.lastElementChild.remove();
  }

  function onDecode(s, r) {
    if (r.decoded) {
      const code = codeLine(r, r.bits ?? s.bits);
      const at = new Date();
      const afterMs = Math.round(performance.now() - s.pressedAt);
      const isNew = $('heard-code').textContent !== code || heard.dataset.heard !== 'yes';
      $('heard-code').textContent = code;
      $('heard-detail').textContent = `heard at ${at.toLocaleTimeString()}` +
        (s.bits === undefined || s.mode === undefined ? ` (${r.bits} bits, mode ${r.mode})` : '') +
        (s.doppler ? `, speed ${r.speed.toFixed(2)} m/s` : '');
      $('copy').hidden = false;
      heard.dataset.heard = 'yes';
      heard.dataset.afterMs ??= String(afterMs);
      // The flash, restarted without forcing a layout.
      heard.getAnimations?.().forEach((a) => a.cancel());
      heard.animate?.([{ background: 'rgba(10, 124, 196, 0.45)' }, {}],
        { duration: 600, easing: 'ease-out' });
      if (isNew) $('announce').textContent = `Heard ${code}`;
      remember(code, at);
      say(status, '');
    } else if (r.diagnosis?.startsWith('heard a ')) {
      // The settings chosen miss a beacon the search of every setting hears.
      say(status, `Listening: ${r.diagnosis}. Choose "any length" and "any mode" to hear every beacon.`, 'warning');
    } else if (r.diagnosis) {
      say(status, `Listening: ${r.diagnosis}. A beacon needs both of its loudspeakers: check that ` +
        'the other one plays.', 'warning');
    } else if (!(r.levelDb > SILENT_BAND_DB)) {
      const band = bandName(s.mode ?? 0);
      if (r.recordingDb > LOW_BAND_ALIVE_DB) {
        say(status, '');
        warnProcessing(`The beacon band is silent while the sound below it is not: the browser's voice ` +
          `processing, or this microphone, removes ${band}.` +
          (audible !== null ? ' The audible mode is carried where this band is not.' : ' Try another device or browser.'));
      } else {
        say(status, `The beacon band is silent: this microphone, or the browser, passes nothing at ` +
          `${band}. Bring the sender closer, or try another device or browser.`, 'warning');
      }
    } else {
      say(status, `Listening: no beacon heard in the last ${r.seconds.toFixed(1)} s ` +
        `(band level ${r.levelDb.toFixed(1)} dB).`);
    }
  }

  async function listen() {
    const bits = chosen('listen-bits');
    const mode = chosen('listen-mode');
    const doppler = $('listen-doppler').checked;
    const pressedAt = performance.now();
    const s = { bits, mode, doppler, pressedAt };
    s.mic = await openMicrophone(worker, (rate) => (mode === 3 && rate !== 96000 ? modeThreeMessage(rate, 'this microphone') : null));
    session = s;
    const { rate, channels } = s.mic;
    s.mic.track.addEventListener('ended', () => {
      if (session === s) { stop(); say(status, 'The microphone was disconnected.', 'error'); }
    });
    worker.onmessage = ({ data }) => {
      if (session !== s) return;
      if (data.type === 'level') showLevel(data.db, data.peakDb);
      else if (data.type === 'decode') onDecode(s, data);
    };
    worker.postMessage({ type: 'start', rate, channels, bits, mode, doppler, port: s.mic.port }, [s.mic.port]);
    waterfall.start(s.mic.analyser, rate, bandOf(mode ?? 0), tb.toneGrid(mode ?? 0));
    button.textContent = 'Stop';
    const what = `${bits === undefined ? 'any length' : `${bits} bits`}, ${mode === undefined ? 'any mode' : `mode ${mode}`}`;
    say(status, `Listening at ${rate} Hz on ${channels === 1 ? 'one channel' : 'two channels'} for a beacon of ${what}.`);
    const processing = processingLeftOn(s.mic.track);
    if (processing.length > 0 && !isAudible(mode ?? 0)) {
      warnProcessing(`This browser left its voice processing on (${processing.join(' and ')}), which removes ` +
        `the beacon band: no beacon in ${mode === undefined ? 'modes 0 to 3' : `mode ${mode}`} can be heard.` +
        (audible !== null ? ' The audible mode is carried through it.' : ' Open the page in another browser, or outside the app that shows it.'));
    } else {
      $('processing').hidden = true;
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (session) { stop(); say(status, ''); return; }
    button.disabled = true;
    try {
      await listen();
    } catch (e) {
      stop();
      say(status, e.message.startsWith('This ') || e.message.startsWith('The ') ? e.message : `Listening failed: ${e.message}`, 'error');
    } finally {
      button.disabled = false;
    }
  });
  button.disabled = false;
  return { stop: () => stop() };
}

// ---- band check ------------------------------------------------------------

function setupCheck(tb, worker, listening) {
  const status = $('check-status');
  const buttons = [$('check-listen'), $('check-self')];
  let active = null;

  function finish() {
    if (!active) return;
    active.mic.close();
    active.player?.stop();
    active = null;
    buttons.forEach((b) => { b.disabled = false; });
  }

  function showResult(band, result) {
    const box = $('check-tones');
    box.replaceChildren();
    const table = document.createElement('table');
    const head = table.insertRow();
    for (const name of ['Hz', 'received dB', 'noise dB', 'margin dB', '']) {
      const th = document.createElement('th');
      th.textContent = name;
      head.append(th);
    }
    for (const t of result.tones) {
      const row = table.insertRow();
      row.dataset.carries = String(t.carries);
      row.dataset.inBand = String(t.inBand);
      for (const v of [t.hz, t.levelDb.toFixed(1), t.noiseDb.toFixed(1), t.marginDb.toFixed(1),
        (t.carries ? 'carries' : 'missing') + (t.inBand ? '' : ' (outside the band)')]) {
        row.insertCell().textContent = String(v);
      }
    }
    box.append(table);
    const verdict = $('check-verdict');
    verdict.textContent = result.sentence;
    verdict.dataset.carries = String(result.carries);
  }

  async function run(self) {
    listening.stop();
    const bandName = $('check-band').value;
    const band = CHECK_BANDS[bandName];
    buttons.forEach((b) => { b.disabled = true; });
    $('check-verdict').textContent = '';
    $('check-tones').replaceChildren();
    const a = {};
    a.mic = await openMicrophone(worker, (rate) => (bandName === 'high' && rate !== 96000
      ? `The 39–40.7 kHz band needs audio at 96000 Hz, but this microphone runs at ${rate} Hz.` : null),
    bandName === 'high' ? 96000 : undefined);
    active = a;
    worker.onmessage = ({ data }) => {
      if (active !== a) return;
      if (data.type === 'level') {
        showLevel(data.db, data.peakDb);
      } else if (data.type === 'check') {
        finish();
        if (data.result) {
          say(status, '');
          showResult(band, data.result);
        } else {
          say(status, `No check heard in ${data.seconds.toFixed(0)} s: ` +
            (self ? 'this device\'s loudspeaker did not reach its microphone.' : 'run tonebeacon check on a device near this one, then press Hear a check again.'), 'warning');
        }
      }
    };
    // Hearing another device: as long as a person needs to start the check
    // there; this device's own check: its tones and a little more.
    const checkSeconds = self ? LEAD_SECONDS + sequenceSeconds(band) + 1.5 : 20;
    worker.postMessage({ type: 'start', rate: a.mic.rate, channels: a.mic.channels, check: bandName, checkSeconds,
      port: a.mic.port }, [a.mic.port]);
    if (!self) {
      say(status, `Listening for a check of the ${band.name} band: run tonebeacon check${bandName === 'high' ? ' --rate 96000 --band high' : ''} on a device near this one.`);
      return;
    }
    // As the command does: the noise first, then the tones, both loudspeakers alike.
    const rate = a.mic.rate;
    const tones = toneSamples(band, rate, Number($('send-volume').value) / 100);
    const buffer = a.mic.context.createBuffer(2, tones.length, rate);
    buffer.copyToChannel(tones, 0);
    buffer.copyToChannel(tones, 1);
    a.player = a.mic.context.createBufferSource();
    a.player.buffer = buffer;
    a.player.connect(a.mic.context.destination);
    a.player.start(a.mic.context.currentTime + LEAD_SECONDS);
    say(status, `Playing the check's tones of the ${band.name} band through this device's loudspeaker and recording them.`);
  }

  buttons.forEach((button, i) => {
    button.addEventListener('click', async () => {
      if (active) return;
      try {
        await run(i === 1);
      } catch (e) {
        finish();
        say(status, e.message, 'error');
      }
    });
    button.disabled = false;
  });
}

async function main() {
  fillSelects();
  if ('serviceWorker' in navigator) {
    // Offline use after one visit; a page opened from a file has none.
    navigator.serviceWorker.register('./sw.js').catch(() => {});
  }
  let tb;
  try {
    tb = await createTonebeacon();
  } catch (e) {
    say($('page-status'), `The tonebeacon module could not be loaded (${e.message}). Serve this folder over http, for example with python3 -m http.server.`, 'error');
    return;
  }
  $('version').textContent = `Library ${tb.version}.`;
  const worker = new Worker(new URL('./listen-worker.mjs', import.meta.url), { type: 'module' });
  setupSend(tb);
  const listening = setupListen(tb, worker);
  setupCheck(tb, worker, listening);
  document.body.dataset.ready = 'yes';
}

main();
