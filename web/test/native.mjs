// The native library's answers (web/test/native_reference.c), request by request.
import { spawnSync } from 'node:child_process';

export function nativeHelper() {
  const helper = process.env.TONEBEACON_NATIVE_REFERENCE;
  if (!helper) throw new Error('TONEBEACON_NATIVE_REFERENCE must name the native reference program');
  return helper;
}

// requests: lines of the reference program's protocol; one parsed answer each.
export function askNative(requests) {
  const run = spawnSync(nativeHelper(), [], {
    input: requests.join('\n') + '\n',
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  if (run.status !== 0) throw new Error(`native reference failed (${run.status}): ${run.stderr}`);
  const answers = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
  if (answers.length !== requests.length) {
    throw new Error(`native reference answered ${answers.length} of ${requests.length} requests`);
  }
  for (const a of answers) if (a.error) throw new Error(`native reference: ${a.error}`);
  return answers;
}

export function hexOfText(text) {
  return text === '' ? '-' : Buffer.from(text, 'utf8').toString('hex');
}

export function floatFromBits(hex) {
  const view = new DataView(new ArrayBuffer(4));
  view.setUint32(0, parseInt(hex, 16));
  return view.getFloat32(0);
}

export function doubleFromBits(hex) {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, BigInt('0x' + hex));
  return view.getFloat64(0);
}

// A decode answer of the native program as the module's decode() returns it.
// DiagnoseBeaconBuffer's findings, as the module words them.
const HEARD_ONLY = { 1: 'heard only the left channel of a beacon', 2: 'heard only the right channel of a beacon' };

export function nativeDecodeResult(answer, bits, doppler) {
  const bytes = Buffer.from(answer.payload, 'hex');
  const count = { 8: 1, 16: 2, 20: 6, 24: 3, 27: 8, 32: 4, 37: 37, 64: 64 }[bits];
  let used = bytes.subarray(0, count);
  if (bits === 27 && used.indexOf(0) >= 0) used = used.subarray(0, used.indexOf(0));
  const decoded = answer.result <= 1 && answer.failed === 0;
  return {
    result: answer.result,
    decoded,
    payload: decoded ? used.toString('latin1') : null,
    payloadHex: decoded ? used.toString('hex') : null,
    speed: doppler ? floatFromBits(answer.speed) : null,
    levelDb: decoded ? null : answer.result === 1 ? -Infinity : doubleFromBits(answer.level),
    diagnosis: HEARD_ONLY[answer.diagnosis] ?? null,
  };
}
