#!/usr/bin/env python3
"""Wrong codes from what an audible beacon shares its band with: speech in several
languages, music, and speech over a beacon of another code.

    TONEBEACON_LIBRARY=build/libtonebeacon.so PYTHONPATH=python \\
        /usr/bin/python3 bench/false_codes.py [--trials N] [--seed S] [--modes 4 5]
            [--kinds speech music speech-over-beacon] [--jobs J]

The material, made once per run:
  speech   espeak-ng reading sentences in ten languages (en, de, fr, es, it, pt, nl, pl, ru,
           cmn), each in four voices and at two speeds, about 20 minutes in all;
  music    the piano recording shipped with emscripten's tests (60 s) and seeded
           synthetic piano: chords and melodies of decaying harmonic notes, the steady
           partials a tone detector is most easily fooled by.

Each trial, seeded by (seed, kind, mode, trial), takes a stretch of 1.5 beacon lengths at a
random offset (stretches of the same material overlap: they are not independent draws),
gives it a random level from -40 to -10 dBFS RMS and a little white noise, and decodes it at
a random rate of 8000, 16000 or 48000 Hz for 20 bits. Any decoded code counts as wrong.
speech-over-beacon: the looping beacon of a random code, heard from a random phase, with
speech 0 to 12 dB louder than it; a decode of any other code is wrong (the rows also show
how often the beacon itself was heard).

Prints per kind and mode: trials, wrong codes, and the 95 % upper bound of the wrong-code
rate (3 / trials when none was wrong; the exact binomial bound otherwise).
"""

import argparse
import math
import multiprocessing
import os
import subprocess
import sys
import tempfile
import zlib

import numpy as np

import tonebeacon

RATE = 48000
RATES = (8000, 16000, 48000)
MUSIC_FILE = "/usr/share/emscripten/tests/sounds/the_entertainer.ogg"

# Everyday sentences of our own, a few per language.
SENTENCES = {
    "en": ["The next train to the airport leaves from platform four in ten minutes.",
           "Please remember to take your ticket and all your belongings with you.",
           "We are sorry, the shop closes early today because of the holiday.",
           "Could you tell me how to get to the museum from here?"],
    "de": ["Der nächste Zug nach München fährt in zehn Minuten von Gleis vier.",
           "Bitte denken Sie an Ihre Fahrkarte und an Ihr Gepäck.",
           "Heute schließt das Geschäft wegen des Feiertags schon früher.",
           "Können Sie mir sagen, wie ich von hier zum Museum komme?"],
    "fr": ["Le prochain train pour l'aéroport part du quai quatre dans dix minutes.",
           "N'oubliez pas votre billet ni vos affaires en quittant la voiture.",
           "Le magasin ferme plus tôt aujourd'hui à cause du jour férié.",
           "Pourriez-vous m'indiquer le chemin du musée, s'il vous plaît ?"],
    "es": ["El próximo tren al aeropuerto sale del andén cuatro en diez minutos.",
           "Por favor, no olvide su billete ni sus pertenencias.",
           "Hoy la tienda cierra antes por el día festivo.",
           "¿Me podría decir cómo llegar al museo desde aquí?"],
    "it": ["Il prossimo treno per l'aeroporto parte dal binario quattro tra dieci minuti.",
           "Si prega di non dimenticare il biglietto e i propri bagagli.",
           "Oggi il negozio chiude prima a causa della festa.",
           "Mi può dire come arrivare al museo da qui?"],
    "pt": ["O próximo comboio para o aeroporto parte da linha quatro dentro de dez minutos.",
           "Por favor, não se esqueça do seu bilhete nem dos seus pertences.",
           "Hoje a loja fecha mais cedo por causa do feriado.",
           "Pode dizer-me como chegar ao museu a partir daqui?"],
    "nl": ["De volgende trein naar het vliegveld vertrekt over tien minuten van spoor vier.",
           "Vergeet uw kaartje en uw bagage niet mee te nemen.",
           "Vandaag sluit de winkel eerder vanwege de feestdag.",
           "Kunt u mij vertellen hoe ik van hier naar het museum kom?"],
    "pl": ["Następny pociąg na lotnisko odjeżdża z peronu czwartego za dziesięć minut.",
           "Prosimy pamiętać o bilecie i wszystkich swoich rzeczach.",
           "Dzisiaj sklep zamykamy wcześniej z powodu święta.",
           "Czy może mi pan powiedzieć, jak dojść stąd do muzeum?"],
    "ru": ["Следующий поезд в аэропорт отправится с четвёртой платформы через десять минут.",
           "Пожалуйста, не забудьте свой билет и личные вещи.",
           "Сегодня магазин закрывается раньше из-за праздника.",
           "Скажите, пожалуйста, как пройти отсюда к музею?"],
    "cmn": ["下一班去机场的火车十分钟后从四号站台出发。",
            "请记得带好您的车票和随身物品。",
            "今天因为放假，商店提前关门。",
            "请问从这里怎么去博物馆？"],
}
VOICES = ["", "+m3", "+f2", "+f4"]
SPEEDS = [150, 190]


def read_audio(path):
    out = subprocess.run(["sox", path, "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16",
                          "-c", "1", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.int16).astype(np.float64)


def make_speech(folder):
    pieces = []
    for lang, lines in SENTENCES.items():
        for voice in VOICES:
            for speed in SPEEDS:
                path = os.path.join(folder, "speech.wav")
                subprocess.run(["espeak-ng", "-v", lang + voice, "-s", str(speed), "-w", path,
                                "  ".join(lines)], check=True, capture_output=True)
                pieces.append(read_audio(path))
    return np.concatenate(pieces)


def make_music(seed):
    rng = np.random.default_rng(seed)
    parts = [read_audio(MUSIC_FILE)]
    out = np.zeros(RATE * 120)
    at = 0
    while at < len(out) - RATE:
        length = int(rng.uniform(0.12, 0.8) * RATE)
        t = np.arange(2 * length) / RATE
        notes = rng.integers(40, 80, int(rng.integers(1, 5)))  # MIDI notes, chords of 1..4
        for note in notes:
            f0 = 440.0 * 2.0 ** ((note - 69) / 12.0)
            for k in range(1, 9):
                if k * f0 < RATE / 2:
                    out[at:at + 2 * length] += (np.sin(2 * np.pi * k * f0 * t) / k ** 1.3 *
                                                np.exp(-t * (2.0 + k)))[: len(out) - at]
        at += length
    parts.append(out)
    return np.concatenate(parts)


MATERIAL = {}


def window(x, frames, rng):
    at = int(rng.integers(0, len(x) - frames))
    return x[at:at + frames].copy()


def level(x, rng, low=-40.0, high=-10.0):
    x = x / max(np.sqrt(np.mean(x ** 2)), 1e-9) * 32768.0 * 10.0 ** (rng.uniform(low, high) / 20.0)
    return x + rng.normal(0.0, 3.0, len(x))


def resampled(x, rate):
    if rate == RATE:
        return x
    out = subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "floating-point", "-b", "64",
                          "-c", "1", "-", "-t", "raw", "-r", str(rate), "-e", "floating-point",
                          "-b", "64", "-"], input=x.tobytes(), check=True,
                         capture_output=True).stdout
    return np.frombuffer(out, dtype=np.float64)


def trial(job):
    seed, kind, mode, index = job
    rng = np.random.default_rng([zlib.crc32(str(p).encode()) for p in (seed, kind, mode, index)])
    beacon_frames = int(round(tonebeacon.duration(20, mode) * RATE))
    frames = int(1.5 * beacon_frames)
    rate = int(rng.choice(RATES))
    sent = None
    if kind == "music":
        x = level(window(MATERIAL["music"], frames, rng), rng)
    else:
        x = level(window(MATERIAL["speech"], frames, rng), rng)
        if kind == "speech-over-beacon":
            sent = "%06d" % int(rng.integers(0, 1000000))
            beacon = tonebeacon.encode(sent, 20, rate=RATE, mode=mode)
            loop = beacon[(int(rng.integers(0, len(beacon))) + np.arange(frames)) % len(beacon)]
            b = loop.astype(np.float64).sum(axis=1)
            b *= np.sqrt(np.mean(x ** 2)) / np.sqrt(np.mean(b ** 2)) * 10.0 ** (
                -rng.uniform(0.0, 12.0) / 20.0)
            x = x + b
    x = resampled(x, rate)
    samples = np.clip(np.rint(x), -32768, 32767).astype(np.int16).reshape(-1, 1)
    result = tonebeacon.decode(samples, rate, 20, mode=mode)
    if not result.decoded:
        return kind, mode, "none"
    return kind, mode, "heard" if sent is not None and result.payload == sent else "wrong"


def upper_bound(wrong, n):
    """The 95 % one-sided upper bound of a binomial rate (Clopper-Pearson)."""
    if wrong == 0:
        return 1.0 - 0.05 ** (1.0 / n)  # about 3 / n
    lo, hi = wrong / n, 1.0
    for _ in range(60):
        mid = (lo + hi) / 2
        tail = sum(math.comb(n, k) * mid ** k * (1 - mid) ** (n - k) for k in range(wrong + 1))
        lo, hi = (mid, hi) if tail > 0.05 else (lo, mid)
    return hi


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--modes", type=int, nargs="+", default=[4, 5])
    parser.add_argument("--kinds", nargs="+", default=["speech", "music", "speech-over-beacon"])
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="false_codes.") as folder:
        MATERIAL["speech"] = make_speech(folder)
    MATERIAL["music"] = make_music(a.seed)
    print("seed %d; speech %.0f s, music %.0f s; %d trials per row, 20 bits" % (
        a.seed, len(MATERIAL["speech"]) / RATE, len(MATERIAL["music"]) / RATE, a.trials))
    jobs = [(a.seed, k, m, i) for k in a.kinds for m in a.modes for i in range(a.trials)]
    counts = {}
    with multiprocessing.Pool(a.jobs) as pool:
        for kind, mode, outcome in pool.imap_unordered(trial, jobs, chunksize=64):
            row = counts.setdefault((kind, mode), {"none": 0, "heard": 0, "wrong": 0})
            row[outcome] += 1
    print("%-20s %4s %8s %8s %7s %16s" % ("kind", "mode", "trials", "heard", "wrong",
                                          "wrong ≤ (95 %)"))
    for k in a.kinds:
        for m in a.modes:
            row = counts[(k, m)]
            n = sum(row.values())
            heard = "%.1f%%" % (100.0 * row["heard"] / n) if k == "speech-over-beacon" else "-"
            print("%-20s %4d %8d %8s %7d %16.2g" % (k, m, n, heard, row["wrong"],
                                                    upper_bound(row["wrong"], n)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
