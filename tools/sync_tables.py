#!/usr/bin/env python3
"""Writes the lists of payload lengths, sample rates and modes that the other
languages keep (Python, the web module, the TypeScript types, the
module's tests, bash completion) from the library's own tables, as
tools/print_tables prints them.

Each list lives between two marker lines in its file:

    <comment> tables: NAME
    ...generated lines...
    <comment> tables end

  sync_tables.py --tables-program build/tonebeacon_tables          # rewrite
  sync_tables.py --tables-program build/tonebeacon_tables --check  # compare

With --check nothing is written: a file whose lines differ from what the
tables give is named with the difference, and the exit status is 1.
"""

import argparse
import difflib
import json
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

NUMBER_WORDS = {1: "one", 2: "two", 3: "three", 4: "four", 5: "five", 6: "six", 7: "seven",
                8: "eight", 9: "nine"}


def word_list(items):
    items = [str(i) for i in items]
    return ", ".join(items[:-1]) + " or " + items[-1] if len(items) > 1 else items[0]


def python_code_rule(length):
    """What the Python package's messages say a code of this length takes."""
    n, kind = length["textLength"], length["kind"]
    if kind == "bytes":
        return f"at most {n} byte" + ("s" if n > 1 else "")
    if kind == "digits":
        return f"exactly {NUMBER_WORDS[n]} digits, or an int from 0 to {10 ** n - 1}"
    if kind == "number":
        return f"one to {NUMBER_WORDS[n]} digits, or an int from 0 to {10 ** n - 1}"
    return f"exactly {n} characters 0 or 1, or an int from 0 to 2**{n} - 1"


def python_layouts(t):
    lines = ["LAYOUTS: Dict[int, Layout] = {"]
    for length in t["lengths"]:
        lines.append(f'    {length["bits"]}: Layout({length["bits"]}, {length["payloadBytes"]}, '
                     f'"{length["kind"]}", "{python_code_rule(length)}"),')
    lines.append("}")
    lines.append("")
    rates = ", ".join(str(r["rate"]) for r in t["rates"])
    lines.append(f"RATES: Tuple[int, ...] = ({rates})")
    lines.append("")
    lines.append("#: Mode number and its name; the high band needs "
                 + word_list(r["rate"] for r in t["rates"] if r["highBand"]) + " Hz.")
    lines.append("MODES: Dict[int, str] = {")
    lines.extend(f'    {m["mode"]}: "{m["name"]}",' for m in t["modes"])
    lines.append("}")
    high = [m["mode"] for m in t["modes"] if m["highBand"]]
    high_rates = [r["rate"] for r in t["rates"] if r["highBand"]]
    lines.append(f"HIGH_BAND_MODE = {high[0]}")
    lines.append(f"HIGH_BAND_RATE = {high_rates[0]}")
    return lines


def web_lists(t):
    bits = [length["bits"] for length in t["lengths"]]
    rates = [r["rate"] for r in t["rates"]]
    return [
        f"const LENGTHS = [{', '.join(map(str, bits))}];",
        f"const RATES = [{', '.join(map(str, rates))}];",
        f"const LENGTH_LIST = '{word_list(bits)}';",
        f"const RATE_LIST = '{word_list(rates)}';",
    ]


def web_payload_bytes(t):
    pairs = ", ".join(f'{length["bits"]}: {length["payloadBytes"]}' for length in t["lengths"])
    return [f"const PAYLOAD_BYTES = {{ {pairs} }};"]


def module_test_lists(t):
    return [
        f"const RATES = [{', '.join(str(r['rate']) for r in t['rates'])}];",
        f"const LENGTHS = [{', '.join(str(length['bits']) for length in t['lengths'])}];",
        f"const MODES = [{', '.join(str(m['mode']) for m in t['modes'])}];",
    ]


def typescript_types(t):
    bits = " | ".join(str(length["bits"]) for length in t["lengths"])
    rates = " | ".join(str(r["rate"]) for r in t["rates"])
    return [
        "/** Payload lengths in bits. */",
        f"export type PayloadBits = {bits};",
        "/** Sample rates that carry a beacon, in Hz. */",
        f"export type SampleRate = {rates};",
    ]


def typescript_modes(t):
    return [f"export type Mode = {' | '.join(str(m['mode']) for m in t['modes'])};"]


def bash_completion(t):
    bits = " ".join(str(length["bits"]) for length in t["lengths"])
    modes = " ".join(str(m["mode"]) for m in t["modes"])
    rates = " ".join(str(r["rate"]) for r in t["rates"])
    return [
        f'    --bits) COMPREPLY=($(compgen -W "{bits}" -- "$cur")); return ;;',
        f'    --mode) COMPREPLY=($(compgen -W "{modes}" -- "$cur")); return ;;',
        f'    --rate) COMPREPLY=($(compgen -W "{rates}" -- "$cur")); return ;;',
    ]


# File, comment lead of its marker lines, and the renderer of each list in it.
TARGETS = [
    ("python/tonebeacon/_layouts.py", "#", {"python-layouts": python_layouts}),
    ("web/tonebeacon.mjs", "//", {"web-lists": web_lists, "web-payload-bytes": web_payload_bytes}),
    ("web/tonebeacon.d.ts", "//", {"typescript-types": typescript_types,
                                   "typescript-modes": typescript_modes}),
    ("web/test/module.test.mjs", "//", {"module-test-lists": module_test_lists}),
    ("cli/tonebeacon.bash", "#", {"bash-completion": bash_completion}),
]


def regenerate(text, lead, renderers, tables, path):
    begin = re.compile(r"^(\s*)" + re.escape(lead) + r" tables: ([a-z-]+)$")
    end = lead + " tables end"
    out, lines, i, seen = [], text.split("\n"), 0, set()
    while i < len(lines):
        out.append(lines[i])
        m = begin.match(lines[i])
        i += 1
        if not m:
            continue
        name = m.group(2)
        if name not in renderers:
            raise SystemExit(f"{path}: unknown list '{name}'")
        seen.add(name)
        while i < len(lines) and lines[i].strip() != end:
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}: the list '{name}' has no '{end}' line")
        out.extend(renderers[name](tables))
    missing = set(renderers) - seen
    if missing:
        raise SystemExit(f"{path}: no marker for {', '.join(sorted(missing))}")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables-program", required=True,
                        help="the tonebeacon_tables program of a build")
    parser.add_argument("--check", action="store_true",
                        help="compare instead of writing; exit 1 when a file differs")
    args = parser.parse_args()
    tables = json.loads(subprocess.run([args.tables_program], check=True,
                                       capture_output=True, text=True).stdout)
    differs = False
    for name, lead, renderers in TARGETS:
        path = ROOT / name
        text = path.read_text()
        wanted = regenerate(text, lead, renderers, tables, name)
        if wanted == text:
            continue
        if args.check:
            differs = True
            sys.stdout.writelines(difflib.unified_diff(
                text.splitlines(True), wanted.splitlines(True), name, name + " (from the tables)"))
            print(f"sync_tables: {name} differs from the library's tables; run make tables")
        else:
            path.write_text(wanted)
            print(f"sync_tables: wrote {name}")
    return 1 if differs else 0


if __name__ == "__main__":
    sys.exit(main())
