// The page: send a beacon in a loop through Web Audio, or listen through the
// microphone and show the code the moment it is heard.
import { createTonebeacon } from './tonebeacon.mjs';

// Written by tools/sync_tables.py from the library's tables.
// tables: page-lists
const LENGTHS = [8, 16, 20, 24, 27, 32, 37, 64];
const MODES = ['0 standard', '1 short', '2 long', '3 high band (96 kHz)'];
const RATES = [44100, 48000, 96000];
// tables end
// Below this level of what the receiver kept, in dB, the band is taken to be
// silent: white noise of one 16-bit step (RMS) gives about -93.5 dB, so a
// microphone's own noise lies above it, while a microphone or a browser that
// filters the band away, or resamples below 40 kHz, lies below.
const SILENT_BAND_DB = -96;
// The waterfall's band: 16 to 21 kHz around the low band, 37 to 42 kHz
// around the high band of mode 3.
const BANDS = { low: [16000, 21000], high: [37000, 42000] };

const $ = (id) => document.getElementById(id);

function say(element, text, kind = 'info') {
  element.textContent = text;
  element.dataset.kind = kind;
  element.hidden = text === '';
}

function fillSelects() {
  for (const select of document.querySelectorAll('select.bits')) {
    for (const bits of LENGTHS) select.add(new Option(`${bits} bits`, String(bits), false, bits === 20));
  }
  for (const select of document.querySelectorAll('select.mode')) {
    MODES.forEach((name, mode) => select.add(new Option(name, String(mode), false, mode === 0)));
  }
}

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
  return `Mode 3 needs audio at 96000 Hz, but ${what} runs at ${rate} Hz: choose mode 0, 1 or 2.`;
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

// ---- listen ----------------------------------------------------------------

// The last `capacity` frames of every channel.
class Recent {
  constructor(channels, capacity) {
    this.data = Array.from({ length: channels }, () => new Float32Array(capacity));
    this.capacity = capacity;
    this.written = 0;
  }

  append(block) {
    const n = block[0].length;
    for (let c = 0; c < this.data.length; ++c) {
      const ring = this.data[c];
      const input = block[c] ?? block[0];
      for (let i = 0; i < n; ++i) ring[(this.written + i) % this.capacity] = input[i];
    }
    this.written += n;
  }

  // The last `frames` frames, interleaved.
  interleaved(frames) {
    const channels = this.data.length;
    const out = new Float32Array(frames * channels);
    const start = this.written - frames;
    for (let i = 0; i < frames; ++i) {
      const at = (start + i) % this.capacity;
      for (let c = 0; c < channels; ++c) out[i * channels + c] = this.data[c][at];
    }
    return out;
  }
}

function levelOf(block) {
  let sum = 0;
  let count = 0;
  for (const channel of block) {
    for (const v of channel) sum += v * v;
    count += channel.length;
  }
  return count ? 10 * Math.log10(sum / count) : -Infinity;
}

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
    context.drawImage(canvas, 1, 0, w - 1, h, 0, 0, w - 1, h);
    const binHz = this.rate / this.analyser.fftSize;
    for (let y = 0; y < h; ++y) {
      const hz = this.band[1] - ((y + 0.5) / h) * (this.band[1] - this.band[0]);
      const db = this.spectrum[Math.round(hz / binHz)] ?? -Infinity;
      // -120 dB black, -30 dB and above white, through blue and yellow.
      const v = Math.max(0, Math.min(1, (db + 120) / 90));
      const r = Math.round(255 * Math.min(1, Math.max(0, 2 * v - 0.6)));
      const gg = Math.round(255 * Math.min(1, Math.max(0, 2 * v - 1)) + 60 * v);
      const b = Math.round(255 * Math.min(1, 1.6 * v));
      context.fillStyle = `rgb(${r},${Math.min(255, gg)},${b})`;
      context.fillRect(w - 1, y, 1, 1);
    }
  }
}

function setupListen(tb) {
  const form = $('listen-form');
  const button = $('listen');
  const status = $('listen-status');
  const heard = $('heard');
  const waterfall = new Waterfall($('waterfall'), $('grid'), $('waterfall-legend'));
  let session = null;

  function stop() {
    if (!session) return;
    session.stream.getTracks().forEach((t) => t.stop());
    session.context.close();
    waterfall.stop();
    session = null;
    button.textContent = 'Listen';
  }

  function showLevel(db) {
    const shown = Number.isFinite(db) ? Math.max(-100, db) : -100;
    $('level-bar').style.width = `${Math.max(0, Math.min(100, shown + 100))}%`;
    $('level-text').textContent = Number.isFinite(db) ? `${db.toFixed(1)} dB` : 'silence';
  }

  function decodeNow(s) {
    const frames = Math.min(s.recent.written, s.window);
    const samples = s.recent.interleaved(frames);
    const r = tb.decode(samples, { rate: s.rate, channels: s.channels, bits: s.bits, mode: s.mode, doppler: s.doppler });
    if (r.decoded) {
      const afterMs = Math.round(performance.now() - s.pressedAt);
      $('heard-code').textContent = codeLine(r, s.bits);
      $('heard-detail').textContent = `heard at ${new Date().toLocaleTimeString()}` +
        (s.doppler ? `, speed ${r.speed.toFixed(2)} m/s` : '');
      heard.dataset.heard = 'yes';
      heard.dataset.afterMs ??= String(afterMs);
      heard.classList.remove('flash');
      void heard.offsetWidth;
      heard.classList.add('flash');
      say(status, '');
    } else if (!(r.levelDb > SILENT_BAND_DB)) {
      say(status, `The beacon band is silent: this microphone, or the browser, passes nothing at ` +
        `${s.mode === 3 ? '39–40.7' : '18–19.7'} kHz. Bring the sender closer, or try another device or browser.`, 'warning');
    } else {
      say(status, `Listening: no beacon heard in the last ${(frames / s.rate).toFixed(1)} s ` +
        `(band level ${r.levelDb.toFixed(1)} dB).`);
    }
  }

  async function start() {
    const bits = Number($('listen-bits').value);
    const mode = Number($('listen-mode').value);
    const doppler = $('listen-doppler').checked;
    const pressedAt = performance.now();
    if (!navigator.mediaDevices?.getUserMedia) {
      say(status, 'This browser gives the page no microphone: open the page from https:// or from ' +
        'http://localhost (or 127.0.0.1), in a browser that records audio.', 'error');
      return;
    }
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } },
        video: false,
      });
    } catch (e) {
      const text = {
        NotAllowedError: 'The microphone was refused: allow it for this page, then press Listen again.',
        NotFoundError: 'This device has no microphone the browser can use.',
        NotReadableError: 'The microphone is in use or failed to open: close other programs that record, then press Listen again.',
      }[e.name] ?? `The browser gives the page no microphone (${e.name}: ${e.message}).`;
      say(status, text, 'error');
      return;
    }
    const track = stream.getAudioTracks()[0];
    const context = audioContext(track.getSettings().sampleRate);
    const rate = context.sampleRate;
    if (mode === 3 && rate !== 96000) {
      stream.getTracks().forEach((t) => t.stop());
      context.close();
      say(status, modeThreeMessage(rate, 'this microphone'), 'error');
      return;
    }
    await context.audioWorklet.addModule(new URL('./capture-worklet.js', import.meta.url));
    await context.resume();
    const input = context.createMediaStreamSource(stream);
    const channels = Math.max(1, Math.min(2, track.getSettings().channelCount ?? 1));
    const capture = new AudioWorkletNode(context, 'tonebeacon-capture', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
      channelCount: channels, channelCountMode: 'explicit', channelInterpretation: 'discrete',
    });
    // The capture node has to be pulled by the graph to run: a silent path
    // to the output.
    const mute = new GainNode(context, { gain: 0 });
    const analyser = new AnalyserNode(context, { fftSize: rate > 48000 ? 8192 : 4096, smoothingTimeConstant: 0 });
    input.connect(capture).connect(mute).connect(context.destination);
    input.connect(analyser);

    const beaconFrames = Math.round(tb.duration(bits, mode) * rate);
    session = {
      stream, context, rate, bits, mode, doppler, channels, pressedAt,
      window: Math.ceil(1.5 * beaconFrames),
      every: Math.max(1, Math.round(beaconFrames / 2)),
      first: beaconFrames,
      recent: new Recent(channels, Math.ceil(1.5 * beaconFrames)),
      sinceDecode: 0,
    };
    const s = session;
    capture.port.onmessage = ({ data: block }) => {
      if (session !== s) return;
      s.recent.append(block);
      s.sinceDecode += block[0].length;
      showLevel(levelOf(block));
      // The first decode once a beacon length is in, then about every half
      // beacon, each on the last 1.5 beacon lengths.
      if (s.recent.written >= s.first && s.sinceDecode >= s.every) {
        s.sinceDecode = 0;
        decodeNow(s);
      }
    };
    track.addEventListener('ended', () => {
      if (session === s) { stop(); say(status, 'The microphone was disconnected.', 'error'); }
    });
    waterfall.start(analyser, rate, mode === 3 ? BANDS.high : BANDS.low, tb.toneGrid(mode));
    button.textContent = 'Stop';
    say(status, `Listening at ${rate} Hz on ${channels === 1 ? 'one channel' : 'two channels'} for a ${bits}-bit beacon in mode ${mode}.`);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (session) { stop(); say(status, ''); return; }
    button.disabled = true;
    try {
      await start();
    } catch (e) {
      stop();
      say(status, `Listening failed: ${e.message}`, 'error');
    } finally {
      button.disabled = false;
    }
  });
  button.disabled = false;
}

async function main() {
  fillSelects();
  let tb;
  try {
    tb = await createTonebeacon();
  } catch (e) {
    say($('page-status'), `The tonebeacon module could not be loaded (${e.message}). Serve this folder over http, for example with python3 -m http.server.`, 'error');
    return;
  }
  $('version').textContent = `Library ${tb.version}.`;
  setupSend(tb);
  setupListen(tb);
  document.body.dataset.ready = 'yes';
}

main();
