#!/usr/bin/env python3
"""Writes the program's own notification sounds into resources/sounds: short 16-bit mono PCM WAVs
made from sine tones with a soft attack and decay. Run again after changing a sound below."""

import math
import pathlib
import struct
import sys

RATE = 22050

# name: list of (frequency in Hz, start in s, length in s, loudness 0..1)
SOUNDS = {
    "Calm.wav": [(523.25, 0.00, 0.45, 0.35), (659.25, 0.12, 0.50, 0.30)],
    "Chime.wav": [(880.00, 0.00, 0.30, 0.35), (1318.51, 0.08, 0.45, 0.25), (1760.00, 0.16, 0.40, 0.15)],
    "Knock.wav": [(196.00, 0.00, 0.08, 0.55), (196.00, 0.16, 0.08, 0.55)],
    "Rise.wav": [(440.00, 0.00, 0.18, 0.30), (554.37, 0.14, 0.18, 0.30), (659.25, 0.28, 0.30, 0.30)],
}


def render(tones):
    length = max(start + duration for _, start, duration, _ in tones) + 0.05
    samples = [0.0] * int(length * RATE)
    for frequency, start, duration, loudness in tones:
        first = int(start * RATE)
        count = int(duration * RATE)
        for i in range(count):
            t = i / RATE
            envelope = min(1.0, t / 0.01) * math.exp(-4.0 * t / duration)
            samples[first + i] += loudness * envelope * math.sin(2 * math.pi * frequency * t)
    return b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767)))) for s in samples)


def wav(pcm):
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(pcm)) + pcm
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "resources" / "sounds"
    folder.mkdir(parents=True, exist_ok=True)
    for name, tones in SOUNDS.items():
        (folder / name).write_bytes(wav(render(tones)))


if __name__ == "__main__":
    main()
