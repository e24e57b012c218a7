// Writes the page's PNG icons (the picture of icon.svg: a dot sending two
// waves) at the sizes an installed web app needs, with no image tool:
//   node web/tools/icons.mjs OUT_DIR
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// Coverage of one pixel (4 x 4 samples) by the icon, in the 512-unit square.
function inside(x, y) {
  const r = 96;
  const cx = Math.min(Math.max(x, r), 512 - r);
  const cy = Math.min(Math.max(y, r), 512 - r);
  if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return 'none';
  if ((x - 160) ** 2 + (y - 256) ** 2 <= 44 * 44) return 'white';
  const d = Math.hypot(x - 160, y - 256);
  const angle = Math.abs(Math.atan2(y - 256, x - 160));
  if (angle < 0.8 && (Math.abs(d - 120) <= 18 || Math.abs(d - 200) <= 18)) return 'white';
  return 'blue';
}

function png(size) {
  const rows = [];
  for (let py = 0; py < size; ++py) {
    const row = Buffer.alloc(1 + 4 * size);
    for (let px = 0; px < size; ++px) {
      let white = 0;
      let blue = 0;
      for (let sy = 0; sy < 4; ++sy) {
        for (let sx = 0; sx < 4; ++sx) {
          const k = inside(((px + (sx + 0.5) / 4) * 512) / size, ((py + (sy + 0.5) / 4) * 512) / size);
          if (k === 'white') ++white;
          else if (k === 'blue') ++blue;
        }
      }
      const a = (white + blue) / 16;
      const w = a ? white / (white + blue) : 0;
      row.set([Math.round(10 + 245 * w), Math.round(124 + 131 * w), Math.round(196 + 59 * w), Math.round(255 * a)], 1 + 4 * px);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

const out = process.argv[2] ?? '.';
for (const size of [192, 512]) writeFileSync(join(out, `icon-${size}.png`), png(size));
