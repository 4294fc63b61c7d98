#!/usr/bin/python3
"""The real-speech test clips: spoken by espeak-ng (voices en-us and en-gb, two
speeds), converted to 16 kHz mono 16-bit by sox (without dither), mixed with noise by numpy
(fixed seeds, so the same command writes the same bytes).

    clips.py OUT_DIR     writes OUT_DIR/<name>.wav and OUT_DIR/clips.json
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000

PASSAGE = (
    "Good morning everyone. Before we start, I want to thank the volunteers who set up the hall last night. "
    "Today we will talk about the new library opening hours, the parking changes on the north side of the "
    "building, and the summer reading programme for children. The library will now open at nine in the morning "
    "and close at eight in the evening on weekdays. On Saturdays it closes at five. Parking behind the building "
    "is reserved for staff from next month, so please use the public car park across the road. Finally, the "
    "reading programme starts on the first Monday of July and runs for six weeks. Every child who reads ten "
    "books will get a small prize and a certificate."
)

# name, kind, voice, words per minute, what is said (a list: parts with 3 s pauses between), SNR in dB
SPEECH = [
    ("plain_us", "en-us", 175, ["The quick brown fox jumps over the lazy dog."], None),
    ("plain_gb_slow", "en-gb", 130, ["Please send the report to the whole team before lunch."], None),
    ("numbers_us", "en-us", 160, ["My flight leaves at seven forty five from gate twelve, and costs 320 dollars."], None),
    ("dates_gb", "en-gb", 175, ["The meeting moved from Tuesday the fourteenth of June to Friday the first of July."], None),
    ("names_us_slow", "en-us", 130, ["Alice Johnson and Peter Miller met Doctor Brown in San Francisco."], None),
    ("names_gb", "en-gb", 175, ["Winston Churchill and Charles Dickens both lived in London."], None),
    ("dictation_us", "en-us", 175,
     ["Well, first, we test it; then, if it works, we ship it. Right? Yes!"], None),
    ("question_gb_slow", "en-gb", 130, ["Could you tell me, please, where the nearest train station is?"], None),
    ("passage_us", "en-us", 160, [PASSAGE], None),
    ("pauses_gb", "en-gb", 160,
     ["I will read three short lines.", "This is the second line.", "And this is the last one."], None),
    ("noisy_us", "en-us", 160, ["We need more milk, bread and some fresh apples from the shop."], 10.0),
    ("noisy_gb_slow", "en-gb", 130, ["The weather tomorrow will be cold and windy with some rain."], 10.0),
]

# Speech clips saved at other rates and channel counts (sox, no dither): read
# and resampled to 16 kHz mono by each runtime's own audio loader.
RESAMPLED = [("plain_us", 44100, 2), ("names_gb", 8000, 1), ("dictation_us", 22050, 1), ("noisy_us", 48000, 2)]

NOISE = ["silence", "hiss", "mains_hum", "tones", "keyboard", "breathing"]


def espeak(text, voice, wpm, tmp):
    raw = os.path.join(tmp, "raw.wav")
    out = os.path.join(tmp, "16k.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(wpm), "-w", raw, text], check=True)
    subprocess.run(["sox", "-D", raw, "-r", str(RATE), "-c", "1", "-b", "16", out], check=True)
    with wave.open(out, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


def write_wav(path, x):
    pcm = np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def silence(seconds):
    return np.zeros(int(seconds * RATE))


def speech_clip(voice, wpm, parts, snr, seed, tmp):
    pieces = [silence(0.3)]
    for i, part in enumerate(parts):
        if i:
            pieces.append(silence(3.0))
        pieces.append(espeak(part, voice, wpm, tmp))
    pieces.append(silence(0.3))
    x = np.concatenate(pieces)
    if snr is not None:
        rng = np.random.default_rng(seed)
        voiced = x[np.abs(x) > 1e-3]
        p_speech = np.mean(voiced**2)
        noise = rng.standard_normal(len(x))
        noise *= np.sqrt(p_speech / 10 ** (snr / 10)) / np.sqrt(np.mean(noise**2))
        x = x + noise
    return x / max(1.0, np.max(np.abs(x)) / 0.95)


def noise_clip(kind, seconds=6.0):
    rng = np.random.default_rng(NOISE.index(kind) + 100)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    if kind == "silence":
        return rng.standard_normal(n) * 1e-4  # a quiet room through a real input: dither-level noise
    if kind == "hiss":
        return rng.standard_normal(n) * 0.02
    if kind == "mains_hum":
        return sum(0.05 / k * np.sin(2 * np.pi * 50 * k * t + k) for k in (1, 2, 3, 5)) + rng.standard_normal(n) * 1e-3
    if kind == "tones":  # a plain melody of sine notes with harmonics, 300 ms each
        notes = [262, 294, 330, 349, 392, 440, 494, 523]
        x = np.zeros(n)
        step = int(0.3 * RATE)
        for i in range(0, n - step, step):
            f = notes[rng.integers(len(notes))]
            tt = np.arange(step) / RATE
            env = np.minimum(1.0, tt / 0.01) * np.exp(-tt * 4)
            x[i:i + step] = env * 0.2 * (np.sin(2 * np.pi * f * tt) + 0.3 * np.sin(4 * np.pi * f * tt))
        return x
    if kind == "keyboard":  # short broadband clicks at typing intervals
        x = rng.standard_normal(n) * 5e-4
        i = int(0.2 * RATE)
        while i < n - 400:
            click = rng.standard_normal(300) * np.exp(-np.arange(300) / 40.0) * 0.3
            x[i:i + 300] += click
            i += int(rng.uniform(0.08, 0.35) * RATE)
        return x
    if kind == "breathing":  # low-passed noise swelling in and out every 3 s
        white = rng.standard_normal(n)
        lp = np.convolve(white, np.ones(8) / 8, mode="same")
        env = np.clip(np.sin(2 * np.pi * t / 3.0), 0, None) ** 2
        return lp * env * 0.08
    raise ValueError(kind)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    index = []
    with tempfile.TemporaryDirectory() as tmp:
        for seed, (name, voice, wpm, parts, snr) in enumerate(SPEECH):
            x = speech_clip(voice, wpm, parts, snr, seed, tmp)
            write_wav(os.path.join(out, name + ".wav"), x)
            index.append({"name": name, "kind": "speech", "voice": voice, "wpm": wpm, "script": " ".join(parts),
                          "snr_db": snr, "duration": len(x) / RATE})
    for kind in NOISE:
        x = noise_clip(kind)
        write_wav(os.path.join(out, kind + ".wav"), x)
        index.append({"name": kind, "kind": "noise", "duration": len(x) / RATE})
    for source, rate, channels in RESAMPLED:
        name = f"{source}_{rate}hz_{channels}ch"
        subprocess.run(["sox", "-D", os.path.join(out, source + ".wav"), "-r", str(rate), "-c", str(channels),
                        os.path.join(out, name + ".wav")], check=True)
        script = next(c["script"] for c in index if c["name"] == source)
        index.append({"name": name, "kind": "resampled", "source": source, "rate": rate, "channels": channels,
                      "script": script})
    with open(os.path.join(out, "clips.json"), "w") as f:
        json.dump(index, f, indent=1)


if __name__ == "__main__":
    main()
