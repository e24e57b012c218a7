// The band check of `tonebeacon check`, on the page: the same stepped tones
// (0.2 s each, 0.05 s apart, both loudspeakers alike), measured the same way
// (a Hann-windowed probe of 0.1 s per tone, its level relative to a
// full-scale sine, never below -100 dB), and the same verdict (a tone
// carries when it arrives 10 dB or more over the noise at its frequency; the
// band carries when every tone inside it does).
//
// The command knows where its tones start; the page hearing another device
// does not, so it finds the sequence in what it recorded: the start at which
// the tones, each in its own slot, stand highest over their noise. The noise
// of each tone is its mean level outside the sequence.

export const TONE_SECONDS = 0.2;
export const GAP_SECONDS = 0.05;
export const RAMP_SECONDS = 0.01;
export const LEAD_SECONDS = 0.5; // of noise recorded before the tones play
export const CARRY_MARGIN_DB = 10;
const FLOOR_DB = -100;
const WINDOW_SECONDS = 0.1;
const HOP_SECONDS = 0.01;

export const BANDS = {
  low: {
    name: '18–19.7 kHz', lowHz: 18000, highHz: 19650,
    tones: [17000, 17500, 18000, 18291, 18582, 18874, 19165, 19456, 19650, 20000, 20500],
  },
  high: {
    name: '39–40.7 kHz', lowHz: 39000, highHz: 40650,
    tones: [37500, 38000, 38500, 39000, 39291, 39582, 39874, 40165, 40456, 40650, 41000, 41500],
  },
};

// Seconds from the start of the sequence (its first gap) to the end of its
// last gap.
export function sequenceSeconds(band) {
  return GAP_SECONDS + band.tones.length * (TONE_SECONDS + GAP_SECONDS);
}

// The stepped tones as one channel of float samples (-1..1), the command's
// samples before their rounding to 16 bits.
export function toneSamples(band, rate, amplitude) {
  const tone = Math.round(TONE_SECONDS * rate);
  const gap = Math.round(GAP_SECONDS * rate);
  const ramp = Math.round(RAMP_SECONDS * rate);
  const out = new Float32Array(gap + band.tones.length * (tone + gap));
  let at = gap;
  for (const hz of band.tones) {
    for (let n = 0; n < tone; ++n) {
      const edge = Math.min(n, tone - 1 - n);
      const w = edge < ramp ? 0.5 - 0.5 * Math.cos((Math.PI * edge) / ramp) : 1;
      out[at + n] = amplitude * w * Math.sin((2 * Math.PI * hz * n) / rate);
    }
    at += tone + gap;
  }
  return out;
}

class Probe {
  constructor(rate, hz) {
    const length = Math.round(WINDOW_SECONDS * rate);
    this.cosine = new Float64Array(length);
    this.sine = new Float64Array(length);
    let windowSum = 0;
    for (let i = 0; i < length; ++i) {
      const win = 0.5 - 0.5 * Math.cos((2 * Math.PI * (i + 0.5)) / length);
      windowSum += win;
      this.cosine[i] = win * Math.cos((2 * Math.PI * hz * i) / rate);
      this.sine[i] = win * Math.sin((2 * Math.PI * hz * i) / rate);
    }
    this.fullScale = (windowSum / 2) ** 2;
  }

  // The tone's power in the window from frame start, averaged over the
  // channels (each a Float32Array, -1..1), as a fraction of a full-scale sine.
  power(channels, start) {
    let total = 0;
    for (const x of channels) {
      let re = 0;
      let im = 0;
      for (let i = 0; i < this.cosine.length; ++i) {
        re += x[start + i] * this.cosine[i];
        im += x[start + i] * this.sine[i];
      }
      total += re * re + im * im;
    }
    return total / channels.length / this.fullScale;
  }
}

const dB = (power) => Math.max(FLOOR_DB, 10 * Math.log10(power + 1e-30));

// Measures a recording growing block by block: the level of every tone in
// every window (0.1 s, a step of 0.01 s apart), each computed once.
export class BandCheck {
  constructor(band, rate, maxSeconds = 20) {
    this.band = band;
    this.rate = rate;
    this.hop = Math.round(HOP_SECONDS * rate);
    this.probes = band.tones.map((hz) => new Probe(rate, hz));
    this.window = this.probes[0].cosine.length;
    this.capacity = Math.ceil(maxSeconds * rate);
    this.channels = null;
    this.frames = 0;
    this.levels = band.tones.map(() => []); // power per window
  }

  get full() { return this.frames >= this.capacity; }

  append(block) {
    if (!this.channels) this.channels = block.map(() => new Float32Array(this.capacity));
    const n = Math.min(block[0].length, this.capacity - this.frames);
    this.channels.forEach((c, i) => c.set((block[i] ?? block[0]).subarray(0, n), this.frames));
    this.frames += n;
    for (let w = this.levels[0].length; w * this.hop + this.window <= this.frames; ++w) {
      this.probes.forEach((p, k) => this.levels[k].push(p.power(this.channels, w * this.hop)));
    }
  }

  // The verdict once a whole sequence (and a little after it) is in what was
  // recorded, else null. minimumCarrying: how many tones must stand 10 dB over
  // their noise for a sequence to count as heard at all.
  result(minimumCarrying = 3) {
    const windows = this.levels[0].length;
    const slot = (TONE_SECONDS + GAP_SECONDS) / HOP_SECONDS;
    const first = GAP_SECONDS / HOP_SECONDS;
    // Windows inside a tone: it is 0.2 s long, the window 0.1 s.
    const inside = (TONE_SECONDS - WINDOW_SECONDS) / HOP_SECONDS;
    const span = Math.round(sequenceSeconds(this.band) / HOP_SECONDS);
    const tones = this.band.tones.length;
    const noiseOf = (k, start) => {
      let sum = 0;
      let count = 0;
      const levels = this.levels[k];
      for (let w = 0; w < windows; ++w) {
        if (w + this.window / this.hop > start && w < start + span) continue;
        sum += levels[w];
        count += 1;
      }
      return count ? sum / count : 0;
    };
    const peakOf = (k, start) => {
      let best = 0;
      const from = start + Math.round(first + k * slot);
      for (let w = from; w <= from + inside && w < windows; ++w) best = Math.max(best, this.levels[k][w]);
      return best;
    };
    // The start that stands highest: the sum of each tone's level in its own
    // slot over its level at the other tones' slots.
    let bestStart = -1;
    let bestScore = -Infinity;
    for (let start = 0; start + span <= windows; ++start) {
      let score = 0;
      for (let k = 0; k < tones; ++k) {
        const own = peakOf(k, start);
        const other = this.levels[k][start + Math.round(first + ((k + 1) % tones) * slot)];
        score += Math.min(40, Math.max(0, dB(own) - dB(other)));
      }
      if (score > bestScore) {
        bestScore = score;
        bestStart = start;
      }
    }
    if (bestStart < 0) return null;
    const results = this.band.tones.map((hz, k) => {
      const levelDb = dB(peakOf(k, bestStart));
      const noiseDb = dB(noiseOf(k, bestStart));
      const marginDb = levelDb - noiseDb;
      return { hz, inBand: hz >= this.band.lowHz && hz <= this.band.highHz, levelDb, noiseDb, marginDb,
        carries: marginDb >= CARRY_MARGIN_DB };
    });
    if (results.filter((t) => t.carries).length < minimumCarrying) return null;
    return verdict(this.band, results, bestStart * HOP_SECONDS);
  }
}

function listOf(values) {
  return values.length <= 1 ? values.join('')
    : `${values.slice(0, -1).join(', ')} and ${values[values.length - 1]}`;
}

// The command's verdict on measured tones.
export function verdict(band, tones, startSeconds = 0) {
  const inBand = tones.filter((t) => t.inBand);
  const missing = inBand.filter((t) => !t.carries);
  const weakest = inBand.reduce((a, t) => (a === null || t.marginDb < a.marginDb ? t : a), null);
  let sentence;
  if (missing.length === 0) {
    sentence = `The ${band.name} band carries: weakest tone ${weakest.hz} Hz, ${weakest.marginDb.toFixed(0)} dB over the noise.`;
  } else if (missing.length === inBand.length) {
    sentence = `The ${band.name} band does not carry: every tone is missing (under ${CARRY_MARGIN_DB} dB over the noise).`;
  } else {
    sentence = `The ${band.name} band does not carry: ${listOf(missing.map((t) => t.hz))} Hz missing ` +
      `(under ${CARRY_MARGIN_DB} dB over the noise); try a higher volume, a shorter distance, or the ` +
      'loudspeaker facing the microphone.';
  }
  return { carries: missing.length === 0, weakestHz: weakest?.hz ?? null,
    weakestMarginDb: weakest?.marginDb ?? null, tones, startSeconds, sentence };
}
