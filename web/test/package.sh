#!/usr/bin/env bash
# The npm package as a user installs it: `npm pack` of the built web folder,
# `npm install ./tonebeacon-X.Y.Z.tgz` into a new project (no network), and
# a beacon made and decoded through the installed package.
#
#   package.sh BUILD/web
set -euo pipefail
web="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
tgz="$(npm pack --silent --pack-destination "$work" "$web" | tail -n 1)"
case "$tgz" in tonebeacon-*.tgz) ;; *) echo "npm pack wrote '$tgz'" >&2; exit 1 ;; esac
grep -qF "npm install ./$tgz" "$web/README.md" || { echo "the package's README does not show how to install it" >&2; exit 1; }
mkdir app && cd app
echo '{ "name": "app", "version": "1.0.0", "type": "module", "private": true }' > package.json
npm install --offline --no-audit --no-fund --silent "../$tgz"
cat > use.mjs <<'JS'
import { createTonebeacon } from 'tonebeacon';
const tb = await createTonebeacon();
const { frames } = tb.encode({ code: '123456', bits: 20 });
const r = tb.decode(frames, { rate: 48000, channels: 2, bits: 20 });
console.log(r.payload);
JS
out="$(node use.mjs)"
[ "$out" = 123456 ] || { echo "the installed package decoded '$out'" >&2; exit 1; }
echo "package: $tgz installs and decodes ($(du -k "../$tgz" | cut -f1) KiB)"
