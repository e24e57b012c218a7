// Writes the page's service worker into the built web folder: the template
// with the list of files it keeps for offline use and a digest of their
// bytes as its cache's name.
//   node web/tools/stamp-sw.mjs TEMPLATE OUT_DIR FILE...
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [template, out, ...files] = process.argv.slice(2);
const hash = createHash('sha256');
for (const name of files) {
  hash.update(name);
  hash.update(readFileSync(join(out, name)));
}
const list = ['./', ...files.map((f) => `./${f}`)];
const text = readFileSync(template, 'utf8')
  .replace('@DIGEST@', hash.digest('hex').slice(0, 16))
  .replace('@FILES@', JSON.stringify(list));
writeFileSync(join(out, 'sw.js'), text);
