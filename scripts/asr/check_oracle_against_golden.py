#!/usr/bin/python3
"""Checks the PyTorch oracle against outputs recorded from the reference runtime.

    check_oracle_against_golden.py GOLDEN_DIR

GOLDEN_DIR holds inputs/ and one folder per model (model/, golden_meta.json,
ref_float32/). For every model the oracle must reproduce, at float32: the
features, the encoder output, the raw logits along the forced path, the
processed logits of the greedy timestamp run, every generate() run's tokens,
score and no-speech probability, the language probabilities, and the
windowed transcription records (segments, times, tokens, text). The model
writer must rewrite every model.bin and vocabulary file byte for byte, and its
int8 quantiser must give the stored int8 weights from their float16 twin.

Exit status: 0 all reproduced, 1 a mismatch, 77 no golden folder (skipped).
"""

from __future__ import annotations

import filecmp
import json
import os
import shutil
import sys
import tempfile
import time

# One BLAS thread: the products here are small and CI runs tests side by side.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ct2_model_writer as writer  # noqa: E402
import whisper_oracle as oracle_mod  # noqa: E402

SKIP = 77

# float64 oracle against a float32 runtime.
FEATURE_ATOL = 2e-4
ENCODER_RTOL = 1e-4  # max abs difference / max |x|
LOGITS_ATOL = 2e-3
SCORE_ATOL = 1e-4
PROB_ATOL = 1e-4


class Checker:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, ok: bool, what: str, detail: str = ""):
        if ok:
            self.passed += 1
            print(f"  ok    {what} {detail}")
        else:
            self.failures.append(what)
            print(f"  FAIL  {what} {detail}")


def compare_features(golden: str, c: Checker):
    inputs = os.path.join(golden, "inputs")
    waveform = np.load(os.path.join(inputs, "speech_waveform.npy"))
    for m in (80, 128):
        path = os.path.join(inputs, f"features_{m}mel.npy")
        if not os.path.exists(path):
            continue
        want = np.load(path)
        got = oracle_mod.log_mel_features(waveform, m)
        diff = np.abs(got - want).max() if got.shape == want.shape else float("inf")
        c.check(diff <= FEATURE_ATOL, f"features {m} mel", f"shape {got.shape} max abs diff {diff:.2e}")
        window_path = os.path.join(inputs, f"mel_window_{m}mel.npy")
        if os.path.exists(window_path):
            w_want = np.load(window_path)
            w_got = oracle_mod.first_window(got)
            diff = np.abs(w_got - w_want).max() if w_got.shape == w_want.shape else float("inf")
            c.check(diff <= FEATURE_ATOL, f"mel window {m} mel", f"max abs diff {diff:.2e}")


def compare_writer(golden: str, name: str, c: Checker):
    """The writer reproduces the reference converter's files byte for byte."""
    model_dir = os.path.join(golden, name, "model")
    model_bin = os.path.join(model_dir, "model.bin")
    parsed = writer.read_model_bin(model_bin)
    tmp = tempfile.mkdtemp(prefix="oracle-check-")
    try:
        out = os.path.join(tmp, "model.bin")
        writer.write_model_bin(out, parsed.variables, parsed.aliases, version=parsed.version)
        c.check(filecmp.cmp(out, model_bin, shallow=False), f"{name} model.bin rewritten byte for byte",
                f"(version {parsed.version}, {len(parsed.variables)} variables, aliases {parsed.aliases})")
        tokens = oracle_mod.read_vocabulary(model_dir)
        vocab = writer.Vocabulary("v3" if len(tokens) == 51866 else "v2", tokens, [], 50257)
        for file_name, write in (("vocabulary.txt", writer.write_vocabulary_txt),
                                 ("vocabulary.json", writer.write_vocabulary_json)):
            path = os.path.join(model_dir, file_name)
            if os.path.exists(path):
                write(os.path.join(tmp, file_name), vocab)
                c.check(filecmp.cmp(os.path.join(tmp, file_name), path, shallow=False),
                        f"{name} {file_name} rewritten byte for byte")
        with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
            text = f.read()
        c.check(json.dumps(json.loads(text), indent=2, sort_keys=True) + "\n" == text,
                f"{name} config.json layout")
    finally:
        shutil.rmtree(tmp)


def compare_quantizer(golden: str, c: Checker):
    """int8 files: quantising the float16 twin's weights gives the stored int8 values and scales."""
    for name in sorted(os.listdir(golden)):
        if "-int8-" not in name:
            continue
        twin = name.replace("-int8-", "-f16-")
        if not os.path.isdir(os.path.join(golden, twin)):
            continue
        q_file = writer.read_model_bin(os.path.join(golden, name, "model", "model.bin"))
        f_file = writer.read_model_bin(os.path.join(golden, twin, "model", "model.bin"))
        bad = []
        for var, value in q_file.variables.items():
            if value.dtype != np.int8 or value.ndim == 0:
                continue
            q, scale = writer.quantize_int8(f_file.variables[var].astype(np.float32))
            if not (np.array_equal(q, value) and np.array_equal(scale, q_file.variables[var + "_scale"])):
                bad.append(var)
        c.check(not bad, f"{name} int8 weights and scales = per-row quantisation of {twin}",
                f"mismatches: {bad[:3]}" if bad else "")


def compare_model(golden: str, name: str, c: Checker):
    folder = os.path.join(golden, name)
    ref = os.path.join(folder, "ref_float32")
    meta = json.load(open(os.path.join(folder, "golden_meta.json")))
    t0 = time.monotonic()
    o = oracle_mod.WhisperOracle(os.path.join(folder, meta.get("model_dir", "model")))
    print(f"{name}: d_model {o.d_model}, heads {o.n_head_enc}, layers {o.enc_layers}/{o.dec_layers}, "
          f"{o.n_mels} mels, vocab {o.n_vocab}")
    c.check(o.n_mels == meta["n_mels"] and o.n_vocab == meta["vocab_size"], f"{name} dimensions")
    window = np.load(os.path.join(golden, "inputs", f"mel_window_{o.n_mels}mel.npy"))
    enc = o.encode(window)
    want = np.load(os.path.join(ref, "encoder_output.npy"))
    got = enc.numpy()
    rel = np.abs(got - want).max() / np.abs(want).max()
    c.check(got.shape == want.shape and rel <= ENCODER_RTOL, f"{name} encoder output", f"rel diff {rel:.2e}")

    runs = json.load(open(os.path.join(ref, "generate.json")))
    for run in runs:
        label = f"{name} {run['run']}"
        if run["run"] == "raw_forced_path":
            want = np.load(os.path.join(ref, run["logits_file"]))
            prompt = run["prompt_ids"]
            start = len(prompt) - len(run["forced_prefix"]) - 1
            rows = o.forced_logits(enc, prompt)[start:start + want.shape[0]].numpy()
            diff = np.abs(rows - want).max()
            c.check(diff <= LOGITS_ATOL, f"{label} logits", f"max abs diff {diff:.2e}")
            c.check(list(np.argmax(rows, axis=-1)) == run["argmax"], f"{label} argmax")
            continue
        opts = run["options"]
        out = o.generate(enc, run["prompt_ids"], beam_size=opts["beam_size"], patience=opts["patience"],
                         length_penalty=opts["length_penalty"], max_length=opts["max_length"],
                         suppress_blank=opts["suppress_blank"], suppress_tokens=opts["suppress_tokens"],
                         max_initial_timestamp_index=opts["max_initial_timestamp_index"],
                         return_logits_vocab="logits_file" in run)
        same = out["sequences_ids"] == run["sequences_ids"]
        detail = "" if same else f"\n        got  {out['sequences_ids']}\n        want {run['sequences_ids']}"
        c.check(same, f"{label} tokens ({len(run['sequences_ids'])})", detail)
        c.check(abs(out["score"] - run["score"]) <= SCORE_ATOL, f"{label} score",
                f"{out['score']:.7f} vs {run['score']:.7f}")
        ns_ok = abs(out["no_speech_prob"] - run["no_speech_prob"]) <= 1e-3 * run["no_speech_prob"] + 1e-30
        c.check(ns_ok, f"{label} no_speech_prob", f"{out['no_speech_prob']:.6e} vs {run['no_speech_prob']:.6e}")
        if "logits_file" in run:
            want = np.load(os.path.join(ref, run["logits_file"]))
            got = out["logits"][: want.shape[0]].numpy()
            low_want = want <= -3e38
            low_got = got <= -3e38
            finite = ~low_want
            diff = np.abs(got[finite] - want[finite]).max()
            c.check(got.shape == want.shape and (low_want == low_got).all() and diff <= LOGITS_ATOL,
                    f"{label} processed logits", f"max abs diff {diff:.2e}, disabled sets equal "
                    f"{bool((low_want == low_got).all())}")

    waveform = np.load(os.path.join(golden, "inputs", "speech_waveform.npy"))
    for kind in ("timestamps", "notimestamps"):
        path = os.path.join(ref, f"transcribe_{kind}.json")
        if not os.path.exists(path):
            continue
        want = json.load(open(path))
        opts = want["transcription_options"]
        got = oracle_mod.transcribe(o, waveform, language=want["language"], beam_size=opts["beam_size"],
                                    patience=opts["patience"], length_penalty=opts["length_penalty"],
                                    without_timestamps=opts["without_timestamps"],
                                    condition_on_previous_text=opts["condition_on_previous_text"],
                                    max_initial_timestamp=opts["max_initial_timestamp"],
                                    suppress_blank=opts["suppress_blank"], suppress_tokens=[-1])
        c.check(got["transcription_options"]["suppress_tokens"] == opts["suppress_tokens"],
                f"{name} transcribe_{kind} suppress list")
        c.check([call["prompt"] for call in got["generate_calls"]] == [call["prompt"] for call in
                                                                        want["generate_calls"]],
                f"{name} transcribe_{kind} windows and prompts", f"({len(want['generate_calls'])} windows)")
        fields_ok = len(got["segments"]) == len(want["segments"])
        for a, b in zip(got["segments"], want["segments"]):
            for key in ("id", "seek", "text", "tokens"):
                fields_ok &= a[key] == b[key]
            for key in ("start", "end", "compression_ratio"):
                fields_ok &= abs(a[key] - b[key]) <= 1e-6
            for key in ("avg_logprob",):
                fields_ok &= abs(a[key] - b[key]) <= SCORE_ATOL
        c.check(fields_ok and got["text"] == want["text"], f"{name} transcribe_{kind} segments",
                f"({len(want['segments'])} segments)")

    lang_path = os.path.join(ref, "detect_language.json")
    if os.path.exists(lang_path):
        want = json.load(open(lang_path))["all"]
        got = dict(o.detect_language(enc))
        diff = max(abs(got[t] - p) for t, p in want)
        c.check(len(got) == len(want) and diff <= PROB_ATOL, f"{name} language probabilities",
                f"max abs diff {diff:.2e}, top {want[0][0]}")
    print(f"{name}: {time.monotonic() - t0:.1f} s")


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    golden = argv[1]
    if not os.path.isdir(os.path.join(golden, "inputs")):
        print(f"no golden set at {golden}; skipped")
        return SKIP
    c = Checker()
    compare_features(golden, c)
    compare_quantizer(golden, c)
    for name in sorted(os.listdir(golden)):
        if os.path.exists(os.path.join(golden, name, "golden_meta.json")):
            compare_writer(golden, name, c)
            compare_model(golden, name, c)
    print(f"{c.passed} passed, {len(c.failures)} failed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
