#!/usr/bin/python3
"""Designs the conditioning band filters and writes src/dsp/filter_tables.cpp.

Run with Debian's /usr/bin/python3 (python3-scipy, python3-numpy). The build never
runs this script; its output is committed, and running it again must reproduce that
file byte for byte (`make check-filters`, and the check_filters test).

    design_filters.py [-o PATH]    write the tables (default: src/dsp/filter_tables.cpp)
    design_filters.py --check PATH regenerate into a temporary file and compare with PATH
    design_filters.py --report     measure the designed responses against their targets
    design_filters.py --search     rerun the search that chose the roll-off weights below

What is asked of scipy.signal.remez (Parks-McClellan), for every table:

  type='hilbert' with an even number of taps: an antisymmetric (type IV) filter,
    h[N-1-j] = -h[j]. Its response is zero at 0 Hz (the taps sum to 0), its phase is
    linear with a delay of (N-1)/2 samples, and it is not forced to zero at the Nyquist
    frequency, which lets the 44100 Hz table keep its passband up to 22050 Hz. A type II
    (symmetric) design would pass DC; a type III (odd length) one has the wrong length.

  Lower stopband 0..16000 Hz (high band 0..37000 Hz), desired 0, weight 1, and passband
    17000..21000 Hz (38000..42000 Hz), desired 1, weight 1: equal weights, so the
    stopband and passband deviations come out equal (equiripple in both), and the
    transition between them spans exactly 1000 Hz.

  Above the passband each table has a prescribed roll-off (`rolloff` in TABLES). Leaving that
    region as a free transition band does not work: remez lets the response swell there
    by tens of dB (or fails to converge at 206 taps). So the roll-off is asked for
    explicitly: a smooth target through the prescribed values (piecewise cubic Hermite in
    dB, flat at the passband edge), sampled every 250 Hz as 20 Hz wide bands with that
    desired amplitude and the weight k / max(A, 0.03). Dividing by the amplitude A makes
    the error roughly uniform in dB; below -30 dB the weight stops growing, since there
    the shape is loose. One scale k per table trades roll-off accuracy against the depth
    of the lower stopband.

  Upper stopband: 28800..48000 Hz for the low band at 96000 Hz; a 10 Hz band ending at
    the Nyquist frequency for 48000 Hz and for the high band. Desired 0 with weight W,
    chosen so that the stopband peak (or the value at the Nyquist frequency) is the
    prescribed -79.8 dB (-80 dB).

  The 44100 Hz table has no roll-off: its passband simply runs on to 22050 Hz.

  The audible tables (modes 4 and 5, one per supported rate): lower stopband 0..100 Hz
    (mains hum and handling rumble), passband 450..3450 Hz around the tones at
    600..3320 Hz, and an upper stopband from 3800 Hz to the Nyquist frequency, all with
    weight 1; both transitions span 350 Hz, which keeps the response in them below the
    passband (a wider upper one swells by 25 dB). At 8000 Hz the passband runs on to
    the Nyquist frequency instead. About six taps per kHz of rate give a stopband near
    -40 dB at every rate; the search does not apply to them (`equal` in TABLES).

How k and W were chosen (`--search`, deterministic): for every k on the grid
10^(-2 + i/40), i = 0..80, W is iterated to its upper-stopband target; a k is admissible when every
prescribed roll-off value above -30 dB is met within 0.3 dB, the response never rises
above the passband's upper limit anywhere above the passband, and it falls monotonically
from the first prescribed value until it is below -60 dB. Among admissible k the one
with the deepest lower stopband wins. The chosen k and W, rounded, are stored in TABLES
so that writing the tables does not depend on the search.

The lower-stopband peaks and passband tolerances in TABLES are limits the tables must
meet; with the bands above, the designs come out deeper and flatter (`--report`).

The coefficients are written as single-precision constants (%.9g, enough to round-trip),
the second half as the exact negation of the first.
"""

import argparse
import difflib
import os
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(REPO, "src", "dsp", "filter_tables.cpp")

ROLLOFF_STEP_HZ = 250.0   # spacing of the roll-off sample bands
ROLLOFF_HALF_WIDTH_HZ = 10.0
ROLLOFF_AMPLITUDE_FLOOR = 0.03  # weight stops growing below about -30 dB
NYQUIST_BAND_HZ = 10.0
GRID_DENSITY = 32
MAX_ITERATIONS = 200

# Response targets of each table on its own (the conditioning applies each twice).
#   stop / stopDb:     lower stopband and its ripple peak
#   passband / ripple: passband and its tolerance (+- dB)
#   rolloff:           prescribed values above the passband (Hz, dB)
#   upper:             ("band", from Hz, peak dB) or ("nyquist", None, dB at fs/2)
#   k, W:              chosen by --search (see the header)
TABLES = [
    dict(name="kLowBandFilter96k", fs=96000, taps=206,
         title="Low band at 96000 Hz",
         stop=(0.0, 16000.0), stopDb=-34.7, passband=(17000.0, 21000.0), ripple=0.17,
         rolloff=[(22000.0, -0.14), (23000.0, -1.2), (24000.0, -3.8), (25000.0, -8.5),
                  (26000.0, -15.7), (27000.0, -26.8), (28000.0, -45.6)],
         upper=("band", 28800.0, -79.8),
         k=0.398, W=74.89),
    dict(name="kLowBandFilter48k", fs=48000, taps=136,
         title="Low band at 48000 Hz",
         stop=(0.0, 16000.0), stopDb=-36.9, passband=(17000.0, 21000.0), ripple=0.13,
         rolloff=[(22000.0, -1.4), (22500.0, -3.9), (23000.0, -9.3), (23500.0, -20.4)],
         upper=("nyquist", None, -80.0),
         k=0.0447, W=21.95),
    dict(name="kLowBandFilter44k", fs=44100, taps=136,
         title="Low band at 44100 Hz",
         stop=(0.0, 16000.0), stopDb=-39.5, passband=(17000.0, 21000.0), ripple=0.1,
         rolloff=[], upper=None, flatTo=(22050.0, -0.16, 0.09),
         k=None, W=None),
    dict(name="kHighBandFilter96k", fs=96000, taps=206,
         title="High band at 96000 Hz",
         stop=(0.0, 37000.0), stopDb=-34.5, passband=(38000.0, 42000.0), ripple=0.17,
         rolloff=[(43500.0, -0.8), (45000.0, -4.1), (46000.0, -9.4), (47000.0, -20.3)],
         upper=("nyquist", None, -80.0),
         k=0.251, W=69.84),
]

AUDIBLE_TAPS = [(8000, 48), (16000, 96), (22050, 132), (24000, 144), (32000, 192),
                (44100, 264), (48000, 288), (96000, 576)]
for _fs, _taps in AUDIBLE_TAPS:
    TABLES.append(dict(
        name="kAudibleFilter%dk" % (_fs // 1000), fs=_fs, taps=_taps,
        title="Audible band at %d Hz" % _fs,
        stop=(0.0, 100.0), stopDb=-36.0, passband=(450.0, 3450.0), ripple=0.15,
        rolloff=[], upper=None if _fs == 8000 else ("band", 3800.0, -36.0),
        equal=True, k=None, W=1.0))
    if _fs == 8000:
        TABLES[-1]["flatTo"] = (4000.0, -0.15, 0.15)


def need_scipy():
    try:
        import numpy  # noqa: F401
        import scipy.signal  # noqa: F401
        import scipy.interpolate  # noqa: F401
    except ImportError as error:
        print("design_filters: needs numpy and scipy (python3-scipy): %s" % error,
              file=sys.stderr)
        sys.exit(77)


def db(x):
    import numpy as np
    return 20.0 * np.log10(np.maximum(np.abs(x), 1e-15))


def rolloff_target(t):
    """Sample frequencies and desired amplitudes of the roll-off bands."""
    import numpy as np
    from scipy.interpolate import PchipInterpolator
    if not t["rolloff"]:
        return []
    edge = t["passband"][1]
    # Two 0 dB anchors make the target flat where the passband ends.
    xs = [edge - 1000.0, edge] + [f for f, _ in t["rolloff"]]
    ys = [0.0, 0.0] + [v for _, v in t["rolloff"]]
    target = PchipInterpolator(xs, ys)
    last = t["rolloff"][-1][0]
    count = int(round((last - edge) / ROLLOFF_STEP_HZ))
    samples = []
    for i in range(1, count + 1):
        f = edge + i * ROLLOFF_STEP_HZ
        samples.append((f, 10.0 ** (float(target(f)) / 20.0)))
    return samples


def remez_bands(t, k, W):
    """Band edges, desired amplitudes and weights handed to remez."""
    fs = t["fs"]
    edges = [t["stop"][0], t["stop"][1]]
    desired = [0.0]
    weight = [1.0]
    pass_hi = t.get("flatTo", (t["passband"][1],))[0]
    edges += [t["passband"][0], pass_hi]
    desired.append(1.0)
    weight.append(1.0)
    for f, a in rolloff_target(t):
        edges += [f - ROLLOFF_HALF_WIDTH_HZ, f + ROLLOFF_HALF_WIDTH_HZ]
        desired.append(a)
        weight.append(k / max(a, ROLLOFF_AMPLITUDE_FLOOR))
    if t["upper"] is not None:
        kind, start, _ = t["upper"]
        if kind == "band":
            edges += [start, fs / 2.0]
        else:
            edges += [fs / 2.0 - NYQUIST_BAND_HZ, fs / 2.0]
        desired.append(0.0)
        weight.append(W)
    return edges, desired, weight


def design(t, k, W):
    """Antisymmetric taps in double precision, exactly antisymmetric."""
    import numpy as np
    import scipy.signal as signal
    edges, desired, weight = remez_bands(t, k, W)
    h = signal.remez(t["taps"], edges, desired, weight=weight, fs=t["fs"], type="hilbert",
                     maxiter=MAX_ITERATIONS, grid_density=GRID_DENSITY)
    half = t["taps"] // 2
    first = np.asarray(h[:half], dtype=np.float64)
    return np.concatenate([first, -first[::-1]])


def quantize(h):
    """The single-precision taps the library stores."""
    import numpy as np
    return np.asarray(h, dtype=np.float32)


def magnitude_grid(h, fs, step_hz):
    """|H| on 0, step, ..., fs/2 (zero-padded FFT; step must divide fs)."""
    import numpy as np
    n = int(round(fs / step_hz))
    spectrum = np.abs(np.fft.rfft(np.asarray(h, dtype=np.float64), n))
    freqs = np.arange(spectrum.size) * (fs / n)
    return freqs, spectrum


def magnitude_at(h, fs, f):
    """|H(f)| by a direct sum in double precision."""
    import numpy as np
    j = np.arange(len(h))
    return float(abs(np.sum(np.asarray(h, dtype=np.float64) *
                            np.exp(-2j * np.pi * f * j / fs))))


def measure(t, h, step_hz=1.0):
    """The figures the targets speak of, measured on a fine grid."""
    import numpy as np
    fs = t["fs"]
    f, mag = magnitude_grid(h, fs, step_hz)
    m = {}
    stop = (f >= t["stop"][0]) & (f <= t["stop"][1])
    band = (f >= t["passband"][0]) & (f <= t["passband"][1])
    m["stopPeak"] = float(mag[stop].max())
    m["passMin"] = float(mag[band].min())
    m["passMax"] = float(mag[band].max())
    above = f > t["passband"][1]
    m["aboveMax"] = float(mag[above].max())
    m["rolloff"] = [(fr, float(db(magnitude_at(h, fs, fr))), v) for fr, v in t["rolloff"]]
    if "flatTo" in t:
        flat = above & (f <= t["flatTo"][0])
        m["flatMin"] = float(db(mag[flat].min()))
        m["flatMax"] = float(db(mag[flat].max()))
    if t["upper"] is not None:
        kind, start, _ = t["upper"]
        if kind == "band":
            m["upper"] = float(db(mag[f >= start].max()))
        else:
            m["upper"] = float(db(magnitude_at(h, fs, fs / 2.0)))
    # Monotone fall from the first prescribed value until below -60 dB.
    m["monotone"] = True
    if t["rolloff"]:
        lo = f >= t["rolloff"][0][0]
        seg = db(mag[lo])
        below = np.nonzero(seg < -60.0)[0]
        seg = seg[: below[0] + 1] if below.size else seg
        m["monotone"] = bool(np.all(np.diff(seg) <= 1e-9))
    return m


def upper_error(t, m):
    return 0.0 if t["upper"] is None else m["upper"] - t["upper"][2]


def fit_upper_weight(t, k, W=1.0, rounds=8):
    """W that puts the upper stopband at its target level, for this k."""
    h = design(t, k, W)
    for _ in range(rounds):
        m = measure(t, h)
        W *= 10.0 ** (upper_error(t, m) / 20.0)
        h = design(t, k, W)
    return W, h


def admissible(t, m):
    pass_limit = 10.0 ** (t["ripple"] / 20.0)
    for _, got, want in m["rolloff"]:
        if want > -30.0 and abs(got - want) > 0.3:
            return False
    return m["aboveMax"] <= pass_limit and m["monotone"]


def search(t):
    """Deepest lower stopband among admissible roll-off weights (see the header)."""
    if t.get("equal") or (t["upper"] is None and not t["rolloff"]):
        return None, None
    best = None
    for i in range(0, 81):
        k = 10.0 ** (-2.0 + i / 40.0)
        try:
            W, h = fit_upper_weight(t, k)
        except ValueError:  # remez did not converge for this k
            continue
        m = measure(t, h)
        if admissible(t, m) and (best is None or m["stopPeak"] < best[0]):
            best = (m["stopPeak"], k, W)
    if best is None:
        raise SystemExit("design_filters: no admissible roll-off weight for " + t["name"])
    return best[1], best[2]


def round_significant(x, digits):
    return float("%.*g" % (digits, x))


def designed(t):
    k = t["k"] if t["k"] is not None else 0.0
    W = t["W"] if t["W"] is not None else 0.0
    return quantize(design(t, k, W))


def band_comment(t):
    lines = ["%s: %d taps, stopband %g-%g Hz, passband %g-%g Hz" % (
        t["title"], t["taps"], t["stop"][0], t["stop"][1], t["passband"][0],
        t.get("flatTo", (t["passband"][1],))[0])]
    if t["rolloff"]:
        lines[0] += ","
        lines.append("roll-off to %g dB at %g Hz" % (t["rolloff"][-1][1], t["rolloff"][-1][0]))
        kind, start, level = t["upper"]
        if kind == "band":
            lines[-1] += ", stopband from %g Hz at %g dB" % (start, level)
        else:
            lines[-1] += ", %g dB at %g Hz" % (level, t["fs"] / 2.0)
    elif t["upper"] is not None:
        lines[0] += ","
        lines.append("stopband from %g Hz" % t["upper"][1])
    lines[-1] += "."
    return ["// " + line for line in lines]


def render():
    out = []
    out.append("// Generated by tools/design_filters.py; do not edit. Regenerate with")
    out.append("// /usr/bin/python3 tools/design_filters.py, check with make check-filters.")
    out.append("// Antisymmetric (h[N-1-j] = -h[j]) equiripple band filters; entry 0 first,")
    out.append("// h[j] multiplies the sample j steps back. Responses: design_filters.py --report.")
    out.append('#include "dsp/dsp.h"')
    out.append("")
    out.append("namespace tonebeacon {")
    for t in TABLES:
        h = designed(t)
        out.append("")
        out += band_comment(t)
        out.append("const float %s[%d] = {" % (t["name"], t["taps"]))
        texts = ["%.9gf" % float(v) for v in h]
        per_line = 5
        for i in range(0, len(texts), per_line):
            out.append("    " + ", ".join(texts[i:i + per_line]) + ",")
        out.append("};")
    out.append("")
    out.append("}  // namespace tonebeacon")
    return "\n".join(out) + "\n"


def write(path, text):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


def check(path):
    with tempfile.TemporaryDirectory(prefix="design_filters.") as tmp:
        fresh = os.path.join(tmp, "filter_tables.cpp")
        write(fresh, render())
        with open(fresh, "rb") as f:
            new = f.read()
    with open(path, "rb") as f:
        old = f.read()
    if new == old:
        print("design_filters: %s is up to date" % path)
        return 0
    diff = difflib.unified_diff(old.decode("ascii", "replace").splitlines(True),
                                new.decode("ascii", "replace").splitlines(True),
                                path, "regenerated")
    sys.stdout.writelines(list(diff)[:200])
    print("design_filters: %s differs from what the script writes" % path)
    return 1


def report():
    import numpy as np
    print("Single-table responses of the stored (single-precision) taps, 0.5 Hz grid;")
    print("target figures in brackets.")
    for t in TABLES:
        h = designed(t)
        m = measure(t, h, step_hz=0.5)
        dev_stop = m["stopPeak"]
        dev_pass = max(m["passMax"] - 1.0, 1.0 - m["passMin"])
        print()
        print("%s (%d taps, %d Hz)%s" % (
            t["name"], t["taps"], t["fs"],
            "" if t["k"] is None else ", roll-off k %g, upper W %g" % (t["k"], t["W"])))
        print("  lower stopband %g-%g Hz peak   %7.2f dB  [%g dB]   deviation %.5f" % (
            t["stop"][0], t["stop"][1], db(dev_stop), t["stopDb"], dev_stop))
        print("  passband %g-%g Hz           %+.3f .. %+.3f dB  [+-%g dB]   deviation %.5f" % (
            t["passband"][0], t["passband"][1], db(m["passMin"]), db(m["passMax"]), t["ripple"],
            dev_pass))
        print("  stopband / passband deviation  %.3f" % (dev_stop / dev_pass))
        for f, got, want in m["rolloff"]:
            print("  at %7g Hz                   %7.2f dB  [%g dB]" % (f, got, want))
        if "flatTo" in t:
            print("  %g-%g Hz                   %+.3f .. %+.3f dB  [%g .. %+g dB]" % (
                t["passband"][1], t["flatTo"][0], m["flatMin"], m["flatMax"],
                t["flatTo"][1], t["flatTo"][2]))
        if t["upper"] is not None:
            kind, start, level = t["upper"]
            where = ("stopband %g-%g Hz peak" % (start, t["fs"] / 2.0) if kind == "band"
                     else "at %7g Hz" % (t["fs"] / 2.0))
            print("  %-29s %7.2f dB  [%g dB]" % (where, m["upper"], level))
        print("  highest value above the passband %+.3f dB; monotone roll-off: %s" % (
            db(m["aboveMax"]), "yes" if m["monotone"] else "no"))
        hd = np.asarray(h, dtype=np.float64)
        n = t["taps"]
        print("  sum of squares %.4f; h[0] %.6g, h[1] %.6g, h[N/2-2] %.6g, h[N/2-1] %.6g" % (
            float(np.sum(hd * hd)), hd[0], hd[1], hd[n // 2 - 2], hd[n // 2 - 1]))
    return 0


def run_search():
    print("Chosen roll-off weight k and upper stopband weight W per table:")
    status = 0
    for t in TABLES:
        k, W = search(t)
        if k is None:
            print("  %s: no roll-off weights to search" % t["name"])
            continue
        k, W = round_significant(k, 3), round_significant(W, 4)
        stored = (t["k"], t["W"])
        same = stored == (k, W)
        print("  %s: k=%r W=%r%s" % (t["name"], k, W, "" if same else
                                     "   (TABLES holds k=%r W=%r)" % stored))
        status |= 0 if same else 1
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default=DEFAULT_OUTPUT, help="file to write")
    parser.add_argument("--check", metavar="PATH", help="compare PATH with a fresh output")
    parser.add_argument("--report", action="store_true", help="measure the responses")
    parser.add_argument("--search", action="store_true", help="rerun the weight search")
    args = parser.parse_args()
    need_scipy()
    if args.search:
        return run_search()
    if args.report:
        return report()
    if args.check:
        return check(args.check)
    write(args.output, render())
    return 0


if __name__ == "__main__":
    sys.exit(main())
