#!/usr/bin/python3
"""Consistency checks of a folder written by make_fixtures.py.

    check_fixtures.py DIR

For every model listed in DIR/fixtures.json: the model files hold exactly the
weights the writer draws for that recipe (float32/float16 values, int8 weights
and per-row scales); the vocabulary and config have the real special-token
layout; the oracle's cached step-by-step decoding equals teacher forcing; and
the recorded token sequences obey the decoding rules they were made with.
Exit status 0 when everything holds, 1 otherwise.
"""

from __future__ import annotations

import json
import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ct2_model_writer as writer  # noqa: E402
import make_fixtures  # noqa: E402
import whisper_oracle as oracle_mod  # noqa: E402

failures: list[str] = []
passed = 0


def check(ok: bool, what: str, detail: str = "") -> None:
    global passed
    if ok:
        passed += 1
        print(f"  ok    {what} {detail}")
    else:
        failures.append(what)
        print(f"  FAIL  {what} {detail}")


def check_weights(name: str, recipe, model_dir: str) -> None:
    vocab = writer.vocabulary(recipe.dims.flavour)
    expected = writer.make_weights(recipe.dims, recipe.init, recipe.seed, vocab)
    stored = writer.read_model_bin(os.path.join(model_dir, "model.bin"))
    bad = []
    for var, w in expected.items():
        value = stored.variables[var]
        if recipe.quantization == "int8" and var.endswith("/weight"):
            q, scale = writer.quantize_int8(w)
            ok = value.dtype == np.int8 and np.array_equal(value, q) and np.array_equal(
                stored.variables[var + "_scale"], scale)
        else:
            want_dtype = np.float16 if recipe.quantization == "float16" else np.float32
            ok = value.dtype == want_dtype and np.array_equal(value.astype(np.float32), w)
        if not ok:
            bad.append(var)
    check(not bad, f"{name} model.bin holds the drawn weights ({recipe.quantization})", f"bad: {bad[:3]}" if bad else "")
    check(stored.aliases == {"decoder/projection/weight": "decoder/embeddings/weight"}, f"{name} tied projection")
    check(int(stored.variables["encoder/num_heads"]) == recipe.dims.n_head and stored.variables[
        "encoder/num_heads"].ndim == 0, f"{name} scalar attributes")


def check_vocabulary(name: str, recipe, model_dir: str) -> None:
    tokens = oracle_mod.read_vocabulary(model_dir)
    v3 = recipe.dims.flavour == "v3"
    check(len(tokens) == (51866 if v3 else 51865), f"{name} vocabulary size", str(len(tokens)))
    byte_chars = writer.bytes_to_unicode()
    check(tokens[:256] == [byte_chars[b] for b in writer.byte_token_order()] and tokens[220] == "Ġ",
          f"{name} byte tokens first, GPT-2 order")
    check(tokens[50256] == "" and len(set(tokens)) == len(tokens), f"{name} empty token at 50256, no duplicates")
    layout = {50257: "<|endoftext|>", 50258: "<|startoftranscript|>", 50259: "<|en|>",
              50362 + v3: "<|nospeech|>" if v3 else "<|nocaptions|>", 50363 + v3: "<|notimestamps|>",
              50364 + v3: "<|0.00|>", len(tokens) - 1: "<|30.00|>", 50359 + v3: "<|transcribe|>"}
    if v3:
        layout[50358] = "<|yue|>"
    check(all(tokens[i] == t for i, t in layout.items()), f"{name} special-token layout")
    partial = [t for t in tokens[256:50256] if _incomplete_utf8(writer.token_chars_to_bytes(t))]
    check(len(partial) > 0, f"{name} tokens ending inside a multi-byte character", f"{len(partial)} of them")
    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    eot, sot = 50257, 50258
    langs = list(range(sot + 1, sot + 1 + (100 if v3 else 99)))
    check(config["lang_ids"] == langs and config["suppress_ids_begin"] == [220, eot], f"{name} config ids")
    specials = {sot, 50360 + v3, 50361 + v3, 50362 + v3}
    check(specials <= set(config["suppress_ids"]) and all(i < eot for i in set(config["suppress_ids"]) - specials
                                                              - {50358 + v3, 50359 + v3}),
          f"{name} suppress_ids", f"{len(config['suppress_ids'])} ids")
    tok = os.path.join(model_dir, "tokenizer.json")
    if os.path.exists(tok):
        with open(tok, encoding="utf-8") as f:
            t = json.load(f)
        vocab_ok = all(tokens[i] == s for s, i in t["model"]["vocab"].items()) and len(t["model"]["vocab"]) == 50257
        added_ok = [a["id"] for a in t["added_tokens"]] == list(range(50257, len(tokens)))
        check(vocab_ok and added_ok, f"{name} tokenizer.json agrees with the vocabulary")
    if recipe.vocabulary_file == "vocabulary.txt":
        with open(os.path.join(model_dir, "vocabulary.txt"), "rb") as f:
            raw = f.read()
        check(raw.count(b"\n") == len(tokens) and raw.endswith(b"\n"), f"{name} vocabulary.txt one line per token")


def _incomplete_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
        return False
    except UnicodeDecodeError as e:
        return e.start > 0 or len(data) > 1


def check_oracle(name: str, folder: str, o: oracle_mod.WhisperOracle) -> None:
    enc = torch.from_numpy(np.load(os.path.join(folder, "ref_float32", "encoder_output.npy"))).double()
    meta = json.load(open(os.path.join(folder, "golden_meta.json")))
    v = o.vocab
    prompt = [v.sot, v.id("<|en|>"), v.transcribe, v.no_timestamps]
    path = meta["path_tokens"]
    full = o.forced_logits(enc, prompt + path)
    state = o.new_state(enc)
    steps = [o.decode(state, [prompt])[0, -1]]
    for token in path:
        steps.append(o.decode(state, [[token]])[0, -1])
    diff = float((torch.stack(steps) - full[len(prompt) - 1:]).abs().max())
    check(diff < 1e-8, f"{name} cached decoding = teacher forcing", f"max abs diff {diff:.1e}")


def check_runs(name: str, folder: str, o: oracle_mod.WhisperOracle) -> None:
    v = o.vocab
    ts0 = v.timestamp_begin
    runs = json.load(open(os.path.join(folder, "ref_float32", "generate.json")))
    for run in runs:
        if "sequences_ids" not in run:
            continue
        seq = run["sequences_ids"]
        opts = run["options"]
        label = f"{name} {run['run']}"
        problems = []
        if not seq or len(seq) >= 224:
            problems.append(f"length {len(seq)}")
        if v.eot in seq or v.no_timestamps in seq:
            problems.append("end-of-text or <|notimestamps|> inside")
        if opts["suppress_tokens"] == [-1]:
            hit = set(seq) & set(o.config["suppress_ids"])
            if hit:
                problems.append(f"suppressed ids {sorted(hit)[:3]}")
        if v.no_timestamps not in run["prompt_ids"]:
            if not (ts0 <= seq[0] <= ts0 + opts["max_initial_timestamp_index"]):
                problems.append("does not start with a timestamp <= max initial")
            stamps = [t for t in seq if t >= ts0]
            if stamps != sorted(stamps):
                problems.append("timestamps decrease")
            for i in range(2, len(seq)):
                if seq[i] >= ts0 and seq[i - 1] >= ts0 and seq[i - 2] >= ts0:
                    problems.append("three timestamps in a row")
                    break
        check(not problems, f"{label} obeys the decoding rules", "; ".join(problems))


def check_transcriptions(name: str, folder: str, o: oracle_mod.WhisperOracle) -> None:
    v = o.vocab
    for path in sorted(os.listdir(os.path.join(folder, "ref_float32"))):
        if not path.startswith("transcribe_"):
            continue
        t = json.load(open(os.path.join(folder, "ref_float32", path)))
        label = f"{name} {path}"
        problems = []
        if t["text"] != "".join(seg["text"] for seg in t["segments"]):
            problems.append("text is not the joined segment texts")
        calls = t["generate_calls"]
        window_count = math.ceil((t["n_samples"] // 160) / 3000)
        if path.startswith("transcribe_long_") and len(calls) < 2:
            problems.append(f"{len(calls)} window(s) for {t['duration']} s")
        for call in calls[1:]:
            if call["prompt"][0] != v.id("<|startofprev|>"):
                problems.append("a later window is not prompted with the previous text")
        if [s["id"] for s in t["segments"]] != list(range(1, len(t["segments"]) + 1)):
            problems.append("segment ids")
        check(not problems and len(calls) <= 2 * window_count, f"{label} is consistent",
              "; ".join(problems) or f"({len(calls)} windows, {len(t['segments'])} segments)")


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    listing = json.load(open(os.path.join(root, "fixtures.json")))["models"]
    recipes = {m.name: m for m in make_fixtures.CI_MODELS}
    for entry in listing:
        name = entry["name"]
        folder = os.path.join(root, name)
        model_dir = os.path.join(root, entry["model_dir"])
        print(name)
        recipe = recipes.get(name)
        if recipe is not None:
            check_weights(name, recipe, model_dir)
            check_vocabulary(name, recipe, model_dir)
        if entry["reference"]:
            o = oracle_mod.WhisperOracle(model_dir)
            check_oracle(name, folder, o)
            check_runs(name, folder, o)
            check_transcriptions(name, folder, o)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
