// Compiled, never run: the declarations describe the API as a TypeScript
// user calls it (tsc --strict --noEmit), and refuse what the API refuses.
import createDefault, { createTonebeacon, DecodeResult, Listener, ScanHit, Tonebeacon } from '../tonebeacon';

async function use(): Promise<void> {
  const tb: Tonebeacon = await createTonebeacon();
  const same: Tonebeacon = await createDefault({ locateFile: (path) => `/static/${path}` });
  const beacon = tb.encode({ code: '123456', bits: 20, rate: 48000, mode: 0, volume: 50 });
  const frames: Int16Array = beacon.frames;
  const rate: 8000 | 16000 | 22050 | 24000 | 32000 | 44100 | 48000 | 96000 = beacon.rate;
  tb.encode({ code: 42, bits: 27 });
  tb.encode({ code: Uint8Array.of(0xe9), bits: 8 });
  const r: DecodeResult = tb.decode(frames, { rate, channels: 2, bits: 20, doppler: true });
  const text: string | null = r.payload;
  const level: number | null = r.levelDb;
  const hits: ScanHit[] = tb.scan(new Float32Array(96000), { rate: 48000, channels: 2, bits: 20 });
  const from: number = hits[0].from;
  const seconds: number = tb.duration(64, 2);
  const version: string = same.version;
  const grid = tb.toneGrid(3).pilots;
  const tones = tb.tones({ code: '1', bits: 37 }).slotSeconds;
  const listener: Listener = tb.createListener({ rate: 48000, channels: 2, bits: 20 });
  const sounding: ScanHit[] = listener.heard();
  const heard: ScanHit[] = [...listener.feed(new Int16Array(4800)), ...sounding, ...listener.close()];
  const any: DecodeResult = tb.decode(frames, { rate: 48000, channels: 2 });
  const found: number | null = any.bits;
  const modes: number[] = tb.scan(frames, { rate: 48000, channels: 2, mode: 1 }).map((h) => h.mode);
  void [text, level, from, seconds, version, grid, tones, heard, found, modes];

  // @ts-expect-error: 12 is not a payload length
  tb.encode({ code: '1', bits: 12 });
  // @ts-expect-error: the rate is a number of the table
  tb.decode(frames, { rate: 11025, channels: 2, bits: 20 });
  // @ts-expect-error: samples are typed arrays
  tb.decode([0, 0], { rate: 48000, channels: 2, bits: 20 });
  // @ts-expect-error: channels is required
  tb.scan(frames, { rate: 48000, bits: 20 });
  // Without a length: every length and mode.
  tb.createListener({ rate: 48000, channels: 2 }).close();
  // @ts-expect-error: 9 is no mode
  tb.createListener({ rate: 48000, channels: 2, mode: 9 });
  // @ts-expect-error: a listener's blocks are typed arrays
  listener.feed([0, 0]);
  // @ts-expect-error: version is read-only
  tb.version = '9.9.9';
}

void use;
