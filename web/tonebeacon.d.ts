// Declarations of the tonebeacon module (tonebeacon.mjs).

// Written by tools/sync_tables.py from the library's tables.
// tables: typescript-types
/** Payload lengths in bits. */
export type PayloadBits = 8 | 16 | 20 | 24 | 27 | 32 | 37 | 64;
/** Sample rates that carry a beacon, in Hz. */
export type SampleRate = 8000 | 16000 | 22050 | 24000 | 32000 | 44100 | 48000 | 96000;
// tables end
/**
 * 0 standard (60 ms slots), 1 short (26 ms), 2 long (130 ms), 3 high band (96000 Hz only),
 * 4 audible (tones from 600 to 3320 Hz, 60 ms slots, any rate), 5 audible long (100 ms).
 */
// tables: typescript-modes
export type Mode = 0 | 1 | 2 | 3 | 4 | 5;
// tables end

export interface EncodeOptions {
  /**
   * The code. 20 bits: one to six digits (two numbers of three; "12" is
   * "000012"); 27 bits: one to eight digits; 37 and 64 bits: up to that many
   * binary digits ("0" or "1", zeros put in front); 8, 16, 24 and 32 bits: at
   * most 1, 2, 3 or 4 bytes, as UTF-8 text or a Uint8Array (missing bytes are
   * zero). A whole number is taken as its digits for 20 and 27 bits.
   */
  code: string | number | Uint8Array;
  bits: PayloadBits;
  /** Default 48000. */
  rate?: SampleRate;
  /** Default 0. */
  mode?: Mode;
  /**
   * A fraction 0..1, or a percentage above 1 up to 100. Default 50; 15 in the
   * audible modes. 0 and anything that reads as under 5 % throw unless allowQuiet.
   */
  volume?: number;
  /** Accept a volume under 5 % (0 gives a silent beacon). Default false. */
  allowQuiet?: boolean;
}

export interface Beacon {
  rate: SampleRate;
  /** Interleaved stereo frames (left, right): the samples CreateBeacon writes. */
  frames: Int16Array;
}

export interface RecordingOptions {
  rate: SampleRate;
  /** Channels per frame of the interleaved samples (the first four are used). */
  channels: number;
  bits: PayloadBits;
  /** Default 0. */
  mode?: Mode;
  /** Search for a moving sender and report its speed. Default false. */
  doppler?: boolean;
}

/**
 * decode and scan: without bits every payload length is searched, without
 * bits and mode every mode the rate carries; bits alone means mode 0.
 */
export interface SearchOptions extends Omit<RecordingOptions, 'bits' | 'mode'> {
  bits?: PayloadBits;
  /** -1: every mode the rate carries (also with bits). */
  mode?: Mode | -1;
}

export interface DecodeResult {
  decoded: boolean;
  /**
   * The payload, one character per byte (null when not decoded): six digits
   * for 20 bits, the number's digits for 27, "0"/"1" characters for 37 and
   * 64, the raw bytes for 8, 16, 24 and 32 bits.
   */
  payload: string | null;
  /** The payload's bytes in hexadecimal (null when not decoded). */
  payloadHex: string | null;
  /** m/s with doppler, else null. */
  speed: number | null;
  /** The level of what the receiver kept, in dB (null when decoded; -Infinity for silence). */
  levelDb: number | null;
  /**
   * When not decoded, why, when the receiver can tell: "heard a 16-bit
   * beacon in mode 0; you asked for 20 bits" (the search of every length and
   * mode hears a beacon the settings given do not), "heard only the left
   * channel of a beacon" (or the right: one loudspeaker is silent); else null.
   */
  diagnosis: string | null;
  /** The length and mode of the beacon decoded (null when not decoded). */
  bits: PayloadBits | null;
  mode: Mode | null;
}

export interface ScanHit {
  payload: string;
  payloadHex: string;
  /** First frame of the recording where the beacon was heard. */
  from: number;
  /** Last frame (inclusive). */
  to: number;
  /** m/s with doppler, else null. */
  speed: number | null;
  /** The length and mode it was heard with. */
  bits: PayloadBits;
  mode: Mode;
}

/** A streaming listener (createListener). */
export interface Listener {
  /**
   * Feeds the next block of interleaved samples (whole frames, any number)
   * and returns the beacons it completed, in order of time.
   */
  feed(samples: Int16Array | Float32Array): ScanHit[];
  /**
   * The beacons heard so far that feed has not returned yet: still sounding
   * (a looping beacon completes only when it stops), heard in three
   * stretches of a quarter beacon or more, `to` the last frame heard so far.
   * Each comes out of a later feed or close once it completes.
   */
  heard(): ScanHit[];
  /** Ends the stream: the beacons not yet returned. Frees the listener; later feeds throw. */
  close(): ScanHit[];
}

export interface ToneGrid {
  /** Left and right pilot tones, Hz. */
  pilots: [number, number];
  /** The eight row tones of the left channel, Hz. */
  rows: number[];
  /** The eight column tones of the right channel, Hz. */
  columns: number[];
}

export interface BeaconTones {
  /** The left channel's tone in every slot, pilots first, Hz. */
  left: number[];
  /** The right channel's tone in every slot, Hz. */
  right: number[];
  /** Length of one slot, seconds. */
  slotSeconds: number;
}

export interface Tonebeacon {
  /** The library's version, "major.minor.patch". */
  readonly version: string;
  /** The beacon for a code. Throws RangeError or TypeError for bad arguments. */
  encode(options: EncodeOptions): Beacon;
  /**
   * Decodes one beacon from interleaved samples (Float32 values are scaled by
   * 32768, rounded and saturated to 16 bits). Record at least one beacon
   * length, better 1.5 or 2.
   */
  decode(samples: Int16Array | Float32Array, options: SearchOptions): DecodeResult;
  /** Every beacon heard anywhere in a long recording, in order of time. */
  scan(samples: Int16Array | Float32Array, options: SearchOptions): ScanHit[];
  /**
   * A streaming listener for blocks of options.channels interleaved channels:
   * its hits are those scan finds in all the samples fed, frames counted from
   * the first one fed. Without bits (and mode) it listens for every length
   * (and mode), as scan searches them.
   */
  createListener(options: SearchOptions): Listener;
  /** Seconds of one beacon. */
  duration(bits: PayloadBits, mode?: Mode): number;
  /** The tone plan of a mode. */
  toneGrid(mode?: Mode): ToneGrid;
  /** The tones of one beacon, slot by slot. */
  tones(options: { code: string | number | Uint8Array; bits: PayloadBits; mode?: Mode }): BeaconTones;
}

export interface CreateOptions {
  /** Where the module's files are served from: given "tonebeacon_core.wasm", returns its URL. */
  locateFile?: (path: string, prefix: string) => string;
  /** The bytes of tonebeacon_core.wasm, when the caller has them. */
  wasmBinary?: ArrayBuffer | Uint8Array;
}

/** Loads the WebAssembly module (fetched beside this file, or read from disk under node). */
export function createTonebeacon(options?: CreateOptions): Promise<Tonebeacon>;
export default createTonebeacon;
