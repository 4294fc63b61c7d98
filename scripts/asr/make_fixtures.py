#!/usr/bin/python3
"""Writes random-weight Whisper model directories and their reference outputs.

    make_fixtures.py --out DIR [--set ci|bench] [--dims NAME ...] [--no-reference]

Layout of DIR (the same as the recorded reference-runtime set):

    inputs/                      speech.wav, speech_waveform.npy, features_<M>mel.npy, mel_window_<M>mel.npy
    <model>/model/               model.bin, config.json, vocabulary.(txt|json), tokenizer.json, ...
    <model>/golden_meta.json     n_mels, vocab size, the forced token path of logits_raw_forced.npy
    <model>/ref_float32/         encoder_output.npy, logits_raw_forced.npy, logits_greedy_timestamps.npy,
                                 generate.json, detect_language.json, transcribe_(no)timestamps.json
    fixtures.json                the models written, with their dimensions and file types

The reference outputs come from the PyTorch forward pass in whisper_oracle.py.
Everything is seeded: the same command writes the same files.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import sys
import time
import wave

# One BLAS thread: the products here are small and CI runs tests side by side.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ct2_model_writer as writer  # noqa: E402
from ct2_model_writer import Dims, Init, ModelRecipe  # noqa: E402

SAMPLE_RATE = 16000

# Small models for the tests: every file type, both vocabulary layouts and
# file formats, 80 and 128 mel bins, head sizes 16..64, odd layer counts.
CI_MODELS = [
    ModelRecipe("f1-f32-v2json-80mel-d64h1", Dims(80, 64, 1, 2, 1, "v2"), "float32", "vocabulary.json", 101,
              Init(eot_scale=2.0, eot_ramp=[6.0, 15.0, 70.0])),
    ModelRecipe("f2-f16-v2txt-80mel-d64h4", Dims(80, 64, 4, 2, 2, "v2"), "float16", "vocabulary.txt", 102, Init()),
    ModelRecipe("f3-int8-v3json-128mel-d128h2", Dims(128, 128, 2, 2, 2, "v3"), "int8", "vocabulary.json", 103,
              Init(pos_std=2.5, dec_self_qk=1.5, dec_self_vo=2.5, dec_cross_qk=2.5, dec_cross_vo=3.0,
                   dec_ffn=3.0, eot_scale=2.0, eot_ramp=[7.0, 15.0, 60.0])),
    ModelRecipe("f4-int8-v2txt-80mel-d96h3", Dims(80, 96, 3, 3, 3, "v2"), "int8", "vocabulary.txt", 104,
              Init(pos_std=2.5, dec_cross_qk=2.5, dec_cross_vo=3.0, dec_ffn=3.0, eot_scale=2.0,
                   eot_ramp=[7.0, 15.0, 60.0])),
    ModelRecipe("f5-f16-v3txt-128mel-d64h2", Dims(128, 64, 2, 1, 2, "v3"), "float16", "vocabulary.txt", 105,
              Init(eot_scale=2.0)),
]

# Models whose records also cover the other decoding options (patience, length penalty,
# forced prefix, previous text, translation, explicit suppress list, short max_length).
MORE_RUNS = {"f1-f32-v2json-80mel-d64h1", "f3-int8-v3json-128mel-d128h2"}

# Models that also get transcription records of inputs/long_speech.wav.
LONG_AUDIO = {"f2-f16-v2txt-80mel-d64h4"}

REAL_SIZE_INIT = Init(pos_std=2.5, dec_self_qk=1.5, dec_self_vo=2.0, dec_cross_qk=2.0, dec_cross_vo=2.5,
                      dec_ffn=2.5, eot_scale=2.0, eot_ramp=[7.0, 15.0, 60.0])


def real_size_model(name: str, quantization: str, vocabulary_file: str, seed: int) -> ModelRecipe:
    dims = writer.REAL_DIMS[name]
    # Embeddings scaled so that the logits spread about as much as in the small models.
    init = Init(**{**vars(REAL_SIZE_INIT), "emb_std": math.sqrt(64.0 / dims.n_state)})
    return ModelRecipe(name, Dims(**vars(dims)), quantization, vocabulary_file, seed, init)


# --------------------------------------------------------------------------------------------
# Input audio


def synthetic_speech(seconds: float = 5.3, seed: int = 7) -> np.ndarray:
    """A deterministic speech-like signal: voiced syllables with formants, fricatives, pauses.

    Returned as float32 in [-1, 1), quantised to 16-bit steps like a decoded WAV file.
    """
    rng = np.random.default_rng(seed)
    n = int(seconds * SAMPLE_RATE)
    out = np.zeros(n, dtype=np.float64)
    vowels = [(730, 1090, 2440), (270, 2290, 3010), (300, 870, 2240), (530, 1840, 2480), (570, 840, 2410),
              (440, 1020, 2240), (660, 1720, 2410)]
    pos = int(0.25 * SAMPLE_RATE)
    while pos < n - int(0.3 * SAMPLE_RATE):
        dur = int(rng.uniform(0.12, 0.32) * SAMPLE_RATE)
        t = np.arange(dur) / SAMPLE_RATE
        if rng.random() < 0.25:
            # Fricative: band-limited noise.
            noise = rng.standard_normal(dur)
            spectrum = np.fft.rfft(noise)
            freqs = np.fft.rfftfreq(dur, 1 / SAMPLE_RATE)
            centre = rng.uniform(3000, 6500)
            spectrum *= np.exp(-0.5 * ((freqs - centre) / 900.0) ** 2)
            seg = np.fft.irfft(spectrum, dur)
            seg *= 0.08 / (np.abs(seg).max() + 1e-9)
        else:
            f0 = rng.uniform(100, 200) * (1 + 0.15 * np.sin(2 * np.pi * rng.uniform(1, 3) * t))
            phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
            formants = vowels[int(rng.integers(len(vowels)))]
            seg = np.zeros(dur)
            for h in range(1, 40):
                fh = h * f0
                gain = sum(np.exp(-0.5 * ((fh - f) / 110.0) ** 2) / (1 + k) for k, f in enumerate(formants))
                gain *= (fh < 7800) / h ** 0.6
                seg += gain * np.sin(h * phase)
            seg *= rng.uniform(0.15, 0.35) / (np.abs(seg).max() + 1e-9)
        env = np.sin(np.pi * np.arange(dur) / dur) ** 0.7
        end = min(n, pos + dur)
        out[pos:end] += (seg * env)[: end - pos]
        pos = end + int(rng.uniform(0.0, 0.12) * SAMPLE_RATE) * (rng.random() < 0.6)
        if rng.random() < 0.08:
            pos += int(0.25 * SAMPLE_RATE)
    out += 0.002 * rng.standard_normal(n)  # room noise, so no frame is digital silence
    pcm = np.clip(np.round(out * 32768), -32768, 32767).astype(np.int16)
    return pcm.astype(np.float32) / 32768.0


def long_speech() -> np.ndarray:
    """42 s of the same kind of signal, louder from 32 s on: several windows, and the loudest
    frames (which set the log-mel floor of the whole clip) lie outside the first window."""
    x = synthetic_speech(42.0, seed=8).astype(np.float64)
    x[32 * SAMPLE_RATE:] *= 2.5
    pcm = np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)
    return pcm.astype(np.float32) / 32768.0


def write_wav(path: str, samples: np.ndarray) -> None:
    pcm = np.clip(np.round(samples.astype(np.float64) * 32768), -32768, 32767).astype("<i2")
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(pcm.tobytes())
    os.replace(tmp, path)


def save_npy(path: str, array: np.ndarray) -> None:
    tmp = path + ".tmp.npy"
    np.save(tmp, array)
    os.replace(tmp, path)


def save_json(path: str, value) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def write_inputs(out: str, mel_counts: set[int], reference: bool) -> np.ndarray:
    folder = os.path.join(out, "inputs")
    os.makedirs(folder, exist_ok=True)
    waveform = synthetic_speech()
    write_wav(os.path.join(folder, "speech.wav"), waveform)
    save_npy(os.path.join(folder, "speech_waveform.npy"), waveform)
    long = long_speech()
    write_wav(os.path.join(folder, "long_speech.wav"), long)
    save_npy(os.path.join(folder, "long_speech_waveform.npy"), long)
    if reference:
        import whisper_oracle as oracle

        for m in sorted(mel_counts):
            features = oracle.log_mel_features(waveform, m)
            save_npy(os.path.join(folder, f"features_{m}mel.npy"), features.astype(np.float32))
            save_npy(os.path.join(folder, f"mel_window_{m}mel.npy"),
                     oracle.first_window(features).astype(np.float32))
            save_npy(os.path.join(folder, f"long_features_{m}mel.npy"),
                     oracle.log_mel_features(long, m).astype(np.float32))
    return waveform, long


# --------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--out", required=True, help="output folder (created)")
    p.add_argument("--set", choices=["ci", "bench"], default="ci",
                   help="ci: small test models (default); bench: random models of the tiny, base, small sizes")
    p.add_argument("--dims", nargs="+", metavar="NAME",
                   help="models to write instead of a set: ci model names, tiny, base, small, medium, large-v3, "
                        "or custom (with the --d-model ... options)")
    p.add_argument("--no-reference", action="store_true", help="write only the models and the input audio")
    p.add_argument("--quantization", choices=["float32", "float16", "int8"], default="float16",
                   help="file type of real-size and custom models (default float16, like the hub files)")
    p.add_argument("--vocabulary-file", choices=["vocabulary.txt", "vocabulary.json"], default=None,
                   help="vocabulary file of real-size and custom models (default: txt, json for v3)")
    p.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1),
                   help="models written in parallel (default: 2, or 1 on a single core)")
    p.add_argument("--seed", type=int, default=1000, help="weight seed of real-size and custom models")
    g = p.add_argument_group("custom dimensions")
    g.add_argument("--name", default="custom")
    g.add_argument("--d-model", type=int, default=64)
    g.add_argument("--heads", type=int, default=2)
    g.add_argument("--enc-layers", type=int, default=2)
    g.add_argument("--dec-layers", type=int, default=2)
    g.add_argument("--mels", type=int, choices=[80, 128], default=80)
    g.add_argument("--flavour", choices=["v2", "v3"], default="v2")
    g.add_argument("--legacy-scalars", action="store_true",
                   help="leave out the decoder flags older converters did not write (alibi, zero embedding)")
    return p.parse_args(argv)


def selected_models(args) -> list[ModelRecipe]:
    if not args.dims:
        if args.set == "ci":
            return list(CI_MODELS)
        args.dims = ["tiny", "base", "small"]
    by_name = {m.name: m for m in CI_MODELS}
    models = []
    for i, name in enumerate(args.dims):
        if name in by_name:
            models.append(by_name[name])
        elif name in writer.REAL_DIMS:
            vocab_file = args.vocabulary_file or (
                "vocabulary.json" if writer.REAL_DIMS[name].flavour == "v3" else "vocabulary.txt")
            models.append(real_size_model(name, args.quantization, vocab_file, args.seed + i))
        elif name == "custom":
            dims = Dims(args.mels, args.d_model, args.heads, args.enc_layers, args.dec_layers, args.flavour)
            vocab_file = args.vocabulary_file or ("vocabulary.json" if args.flavour == "v3" else "vocabulary.txt")
            models.append(ModelRecipe(args.name, dims, args.quantization, vocab_file, args.seed + i, Init(),
                                      legacy_scalars=args.legacy_scalars))
        else:
            raise SystemExit(f"unknown model {name!r}; choose from {sorted(by_name) + list(writer.REAL_DIMS)} "
                             "or custom")
    return models


def write_one(job) -> float:
    out, recipe, (waveform, long), reference = job
    started = time.monotonic()
    folder = os.path.join(out, recipe.name)
    # A folder left by an earlier run may hold files this recipe no longer writes
    # (another vocabulary file, say): start afresh, but only in a fixture folder.
    if os.path.isdir(os.path.join(folder, "model")):
        shutil.rmtree(folder)
    writer.write_model_dir(os.path.join(folder, "model"), recipe)
    if reference:
        import whisper_oracle as oracle

        oracle.write_reference(folder, os.path.join(folder, "model"), waveform, more_runs=recipe.name in MORE_RUNS,
                               long_waveform=long if recipe.name in LONG_AUDIO else None)
    return time.monotonic() - started


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    started = time.monotonic()
    models = selected_models(args)
    os.makedirs(args.out, exist_ok=True)
    reference = not args.no_reference
    audio = write_inputs(args.out, {m.dims.n_mels for m in models}, reference)
    listing = []
    jobs = max(1, min(args.jobs, len(models)))
    if jobs > 1:
        import concurrent.futures
        import multiprocessing

        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("spawn")) as pool:
            done = list(pool.map(write_one, [(args.out, recipe, audio, reference) for recipe in models]))
    else:
        done = [write_one((args.out, recipe, audio, reference)) for recipe in models]
    for recipe, seconds in zip(models, done):
        print(f"{recipe.name}: written in {seconds:.1f} s", flush=True)
        listing.append({"name": recipe.name, "model_dir": os.path.join(recipe.name, "model"),
                        "quantization": recipe.quantization, "vocabulary_file": recipe.vocabulary_file,
                        "flavour": recipe.dims.flavour, "n_mels": recipe.dims.n_mels, "d_model": recipe.dims.n_state,
                        "heads": recipe.dims.n_head, "encoder_layers": recipe.dims.n_audio_layer,
                        "decoder_layers": recipe.dims.n_text_layer, "vocab_size": recipe.dims.n_vocab,
                        "reference": reference})
    save_json(os.path.join(args.out, "fixtures.json"), {"models": listing})
    print(f"{len(models)} model(s) in {args.out} ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
