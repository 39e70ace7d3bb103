#!/usr/bin/env python3
"""Writes the two scan cue sounds (assets/sounds/scan_click.wav and
scan_alert.wav): short synthesised tones, 16-bit mono PCM at 44.1 kHz, the
format QSoundEffect plays without a decoder. Run it again after changing a
tone; the output is deterministic."""

import math
import os
import struct
import wave

RATE = 44100
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "assets", "sounds")


def tone(freq, ms, volume, decay):
    n = int(RATE * ms / 1000)
    attack = int(RATE * 0.002)
    samples = []
    for i in range(n):
        t = i / RATE
        env = math.exp(-decay * t) * min(1.0, i / attack if attack else 1.0)
        # Fade the last 3 ms so the clip ends without a pop.
        tail = n - i
        env *= min(1.0, tail / (RATE * 0.003))
        samples.append(volume * env * math.sin(2 * math.pi * freq * t))
    return samples


def silence(ms):
    return [0.0] * int(RATE * ms / 1000)


def write(name, samples):
    path = os.path.join(OUT, name)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples))


def main():
    os.makedirs(OUT, exist_ok=True)
    # A soft tick: a high tone that dies away within a few tens of ms.
    click = [a + b for a, b in zip(tone(2200, 45, 0.45, 90), tone(3300, 45, 0.15, 140))]
    write("scan_click.wav", click)
    # Two falling notes, clearly unlike the click.
    alert = tone(880, 130, 0.5, 9) + silence(30) + tone(587, 180, 0.5, 8)
    write("scan_alert.wav", alert)


if __name__ == "__main__":
    main()
