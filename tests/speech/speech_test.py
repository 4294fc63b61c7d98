#!/usr/bin/python3
"""Real-speech tests: tessivo-transcribe on the trained tiny.en model against
the reference runtime's results (reference.py) on the espeak-ng clips
(clips.py). Each group prints its table and exits non-zero on a failure.

    speech_test.py GROUP     GROUP: environment, parity, vad_regions, accuracy,
                             no_invented_text, vad_agreement

Environment: TESSIVO_SPEECH_MODEL_DIR, TESSIVO_SPEECH_PYTHON,
TESSIVO_SKIP_REAL_SPEECH, TESSIVO_TRANSCRIBE (the tool), TESSIVO_SPEECH_WORK
(clips, reference results and our results of this run), TESSIVO_SPEECH_THREADS.
"""
import json
import os
import re
import subprocess
import sys

SKIP = 77
INSTALL_HINT = "run `bash scripts/speech-env/install` (or scripts/install-deps); TESSIVO_SKIP_REAL_SPEECH=1 skips"

MODEL = os.environ.get("TESSIVO_SPEECH_MODEL_DIR", "")
PYTHON = os.environ.get("TESSIVO_SPEECH_PYTHON", "")
WORK = os.environ.get("TESSIVO_SPEECH_WORK", "")
TOOL = os.environ.get("TESSIVO_TRANSCRIBE", "")
THREADS = os.environ.get("TESSIVO_SPEECH_THREADS", "2")
HERE = os.path.dirname(os.path.abspath(__file__))

# Our tool's options for each reference run (reference.py RUNS).
PARITY_FLAGS = ["--language", "en", "--beam-size", "5", "--no-fallback"]
TOOL_RUNS = {
    "f32_ts": ["--compute-type", "float32", "--no-vad"] + PARITY_FLAGS,
    "f32_nots": ["--compute-type", "float32", "--no-vad", "--without-timestamps"] + PARITY_FLAGS,
    "int8_ts": ["--compute-type", "int8", "--no-vad"] + PARITY_FLAGS,
    "int8_nots": ["--compute-type", "int8", "--no-vad", "--without-timestamps"] + PARITY_FLAGS,
    "app_int8": ["--compute-type", "int8", "--language", "en", "--beam-size", "5"],
}

# Why an int8 text can differ: both runtimes quantise the weights per row and
# the activations at run time, but the reference's int8 kernels round and
# accumulate differently from ours (which sum exactly in int32), so where two
# beam hypotheses are nearly tied the other one can win. Each difference is
# put down to the side whose int8 text leaves its own float32 text.
def int8_cause(ours_int8, ours_f32, ref_int8, ref_f32):
    if ours_int8 == ours_f32 and ref_int8 != ref_f32:
        return "the reference's int8 text departs from float32 (ours keeps the float32 text)"
    if ours_int8 != ours_f32 and ref_int8 == ref_f32:
        return "our int8 text departs from float32 (the reference keeps it)"
    return "both int8 texts depart from float32, differently"


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def check_environment():
    skip = os.environ.get("TESSIVO_SKIP_REAL_SPEECH", "0") in ("1", "ON", "on", "TRUE", "true")
    missing = []
    if not os.path.isfile(os.path.join(MODEL, "model.bin")):
        missing.append(f"the trained tiny.en model (TESSIVO_SPEECH_MODEL_DIR={MODEL})")
    if not os.access(PYTHON, os.X_OK):
        missing.append(f"the reference runtime's Python ({PYTHON})")
    if missing:
        if skip:
            print("skipped (TESSIVO_SKIP_REAL_SPEECH): missing " + "; ".join(missing))
            sys.exit(SKIP)
        fail("missing " + "; ".join(missing) + ": " + INSTALL_HINT)


def clips():
    with open(os.path.join(WORK, "clips", "clips.json")) as f:
        return json.load(f)


def reference():
    with open(os.path.join(WORK, "reference", "reference.json")) as f:
        return json.load(f)["clips"]


def run_tool(args, files):
    cmd = [TOOL, "--model-dir", MODEL, "--threads", THREADS, "--json"] + args + files
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    results = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
    if len(results) != len(files):
        fail(f"{' '.join(cmd)} gave {len(results)} results for {len(files)} files (status {p.returncode}): {p.stderr}")
    for r in results:
        if "error" in r:
            fail(f"{r['file']}: {r['error']}")
    return {os.path.splitext(os.path.basename(r["file"]))[0]: r for r in results}


def ours(run, kinds=("speech",)):
    """Our results for a run, computed once per test run and kept in WORK/ours."""
    path = os.path.join(WORK, "ours", run + "-" + "-".join(kinds) + ".json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    files = [os.path.join(WORK, "clips", c["name"] + ".wav") for c in clips() if c["kind"] in kinds]
    result = run_tool(TOOL_RUNS[run], files)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(result, f)
    os.replace(path + ".tmp", path)
    return result


def table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for row in [header] + rows:
        print("  ".join(str(x).ljust(w) for x, w in zip(row, widths)).rstrip())


def segments_differ(mine, ref, duration):
    """The first difference between two segment lists, or None. The
    reference leaves a time past the end of the audio; ours clamps it."""
    if len(mine) != len(ref):
        return f"{len(mine)} segments, reference {len(ref)}"
    for i, (a, b) in enumerate(zip(mine, ref)):
        if a["tokens"] != b["tokens"]:
            return f"segment {i}: tokens {a['tokens']} vs {b['tokens']}"
        if a["text"] != b["text"] or a["seek"] != b["seek"]:
            return f"segment {i}: text/seek {a['text']!r}@{a['seek']} vs {b['text']!r}@{b['seek']}"
        for key in ("start", "end"):
            want = min(max(b[key], 0.0), duration)
            if abs(a[key] - want) > 1e-6:
                return f"segment {i}: {key} {a[key]} vs {b[key]}"
    return None


def group_parity():
    ref = reference()
    bad = []
    int8_diffs = []
    for run in ("f32_ts", "f32_nots", "int8_ts", "int8_nots"):
        mine = ours(run)
        rows = []
        for name, r in mine.items():
            e = ref[name][run]
            diff = segments_differ(r["segments"], e["segments"], r["duration"])
            same_text = r["text"] == e["text"]
            rows.append([name, "same" if diff is None else "DIFFERENT", "same" if same_text else "DIFFERENT",
                         r["text"][:70]])
            if run.startswith("f32") and diff is not None:
                bad.append(f"{run} {name}: {diff}")
            if run.startswith("int8") and not same_text:
                f32_run = run.replace("int8", "f32")
                cause = int8_cause(r["text"], ours(f32_run)[name]["text"], e["text"], ref[name][f32_run]["text"])
                int8_diffs.append((run, name, r["text"], e["text"], cause))
        print(f"\n{run}: ours against the reference")
        table(["clip", "segments+tokens", "text", "our text"], rows)
    print("\nint8 text differences, each with its cause:")
    for run, name, a, b, cause in int8_diffs:
        print(f"  {run} {name}: {cause}\n    ours:      {a}\n    reference: {b}")
    if not int8_diffs:
        print("  none")
    runs = 2 * len(ours("int8_ts"))
    if len(int8_diffs) * 4 > runs:
        bad.append(f"int8 text differs on {len(int8_diffs)} of {runs} runs (more than a quarter)")
    if bad:
        fail("\n  ".join(["float32 results must equal the reference's:"] + bad))
    print(f"\nparity: float32 identical on every clip; int8 text identical on {runs - len(int8_diffs)} of {runs}")


def group_resampled():
    """Files at other rates and channel counts: each runtime resamples with its
    own loader (ours: libsndfile and soxr; the reference: PyAV/FFmpeg), so the
    samples differ in the last bits and only the text is compared."""
    ref = reference()
    mine = ours("f32_ts", kinds=("resampled",))
    rows = []
    bad = []
    for c in clips():
        if c["kind"] != "resampled":
            continue
        a, b = mine[c["name"]]["text"], ref[c["name"]]["f32_ts"]["text"]
        at16 = ref[c["source"]]["f32_ts"]["text"]
        rows.append([c["name"], "same" if a == b else "DIFFERENT", "same" if a == at16 else "DIFFERENT", a[:60]])
        # Where the resamplers' last bits tip a near tie, ours must be at
        # least as close to what was said as the reference's.
        if a != b and wer(a, c["script"]) > wer(b, c["script"]):
            bad.append(f"{c['name']}: ours {a!r}, reference {b!r}")
        elif a != b:
            print(f"{c['name']}: the texts differ (resampler rounding), ours as close to the script:\n"
                  f"  ours:      {a}\n  reference: {b}")
    table(["clip", "text vs reference", "text vs the 16 kHz clip", "our text"], rows)
    if bad:
        fail("resampled input recognised differently from the reference:\n  " + "\n  ".join(bad))


def group_vad_regions():
    """Fed the reference VAD's regions, our procedure gives the reference's result."""
    ref = reference()
    rows = []
    bad = []
    for c in clips():
        if c["kind"] == "resampled":
            continue
        e = ref[c["name"]]
        regions = e["silero_regions"]
        if not regions or "f32_vad_ts" not in e:
            continue
        arg = ",".join(f"{s:.6f}-{t:.6f}" for s, t in regions)
        path = os.path.join(WORK, "clips", c["name"] + ".wav")
        r = run_tool(["--compute-type", "float32", "--speech-regions", arg] + PARITY_FLAGS, [path])[c["name"]]
        diff = segments_differ(r["segments"], e["f32_vad_ts"]["segments"], r["duration"])
        rows.append([c["name"], len(regions), "same" if diff is None else "DIFFERENT", r["text"][:60]])
        if diff is not None:
            bad.append(f"{c['name']}: {diff}")
    table(["clip", "regions", "segments+tokens+times", "text"], rows)
    if bad:
        fail("with the reference's speech regions our result differs:\n  " + "\n  ".join(bad))


NUMBER_WORDS = {"0": "zero", "1": "one", "2": "two", "3": "three", "4": "four", "5": "five", "6": "six",
                "7": "seven", "8": "eight", "9": "nine", "10": "ten", "12": "twelve"}


def words_of(text):
    text = text.lower().replace("dr.", "doctor").replace("$", " dollars ")
    words = re.findall(r"[a-z0-9']+", text)
    return [NUMBER_WORDS.get(w, w) for w in words]


def wer(hyp, ref):
    h, r = words_of(hyp), words_of(ref)
    d = list(range(len(h) + 1))
    for i, rw in enumerate(r, 1):
        prev, d[0] = d[0], i
        for j, hw in enumerate(h, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (rw != hw))
    return d[len(h)] / max(1, len(r))


def group_accuracy():
    """Word error rate against the script, as the app decodes (int8, VAD on)."""
    ref = reference()
    mine = ours("app_int8")
    rows = []
    total = []
    for c in clips():
        if c["kind"] != "speech":
            continue
        w, wr = wer(mine[c["name"]]["text"], c["script"]), wer(ref[c["name"]]["app_int8"]["text"], c["script"])
        total.append(w)
        rows.append([c["name"], f"{w:.2f}", f"{wr:.2f}", mine[c["name"]]["text"][:70]])
    table(["clip", "WER ours", "WER reference", "our text"], rows)
    mean = sum(total) / len(total)
    print(f"mean WER {mean:.3f}")
    # Loose bounds: a broken tokenizer, feature extractor or decoder gives
    # most words wrong; espeak-ng's voice and tiny.en's errors stay far below.
    worst = max(total)
    if mean > 0.25 or worst > 0.6:
        fail(f"word error rate too high: mean {mean:.2f} (bound 0.25), worst {worst:.2f} (bound 0.6)")


def group_no_invented_text():
    """Noise alone gives no text as the app decodes (VAD on): the dictation shows "Nothing detected"."""
    ref = reference()
    mine = ours("app_int8", kinds=("noise",))
    rows = []
    bad = []
    for name, r in mine.items():
        e = ref[name]
        rows.append([name, repr(r["text"]), repr(e["app_int8"]["text"]), repr(e["app_int8_novad"]["text"])])
        if r["text"].strip():
            bad.append(f"{name}: {r['text']!r}")
    table(["clip", "ours (VAD on)", "reference (VAD on)", "reference (VAD off)"], rows)
    if bad:
        fail("text invented from noise:\n  " + "\n  ".join(bad))


def overlap(a, b):
    total = 0.0
    for s, e in a:
        for t, u in b:
            total += max(0.0, min(e, u) - max(s, t))
    return total


def group_vad_agreement():
    """Our VAD's regions against Silero's: agreement reported, no word the reference keeps dropped."""
    ref = reference()
    speech = ours("app_int8")
    noise = ours("app_int8", kinds=("noise",))
    rows = []
    bad = []
    for c in clips():
        if c["kind"] == "resampled":
            continue
        r = (speech if c["kind"] == "speech" else noise)[c["name"]]
        mine = [(x["start"], x["end"]) for x in r["speech_regions"]]
        silero = [tuple(x) for x in ref[c["name"]]["silero_regions"]]
        both = overlap(mine, silero)
        union = sum(e - s for s, e in mine) + sum(e - s for s, e in silero) - both
        agreement = both / union if union > 0 else 1.0
        dropped = []
        for seg in ref[c["name"]].get("f32_words", {}).get("segments", []):
            for w in seg.get("words", []):
                mid = (w["start"] + w["end"]) / 2
                kept_by_ref = any(s - 0.05 <= mid <= e + 0.05 for s, e in silero)
                if kept_by_ref and not any(s - 0.05 <= mid <= e + 0.05 for s, e in mine):
                    dropped.append(w["word"].strip())
        rows.append([c["name"], f"{sum(e - s for s, e in mine):.2f}", f"{sum(e - s for s, e in silero):.2f}",
                     f"{agreement:.2f}", " ".join(dropped) or "-"])
        if dropped:
            bad.append(f"{c['name']}: {' '.join(dropped)}")
    table(["clip", "ours (s)", "Silero (s)", "agreement (IoU)", "words dropped that Silero keeps"], rows)
    if bad:
        fail("our VAD drops words the reference keeps:\n  " + "\n  ".join(bad))


def prepare():
    """Clips and the reference's results (the ctest fixture)."""
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "clips.py"), os.path.join(WORK, "clips")], check=True)
    cache = os.environ.get("TESSIVO_SPEECH_REFERENCE_CACHE", os.path.join(WORK, "reference"))
    subprocess.run([PYTHON, os.path.join(HERE, "reference.py"), MODEL, os.path.join(WORK, "clips"), cache,
                    "--threads", THREADS], check=True)
    os.makedirs(os.path.join(WORK, "reference"), exist_ok=True)
    if os.path.abspath(cache) != os.path.abspath(os.path.join(WORK, "reference")):
        with open(os.path.join(cache, "reference.json")) as f, \
                open(os.path.join(WORK, "reference", "reference.json"), "w") as g:
            g.write(f.read())
    # Our results are computed afresh in every run.
    for name in os.listdir(os.path.join(WORK, "ours")) if os.path.isdir(os.path.join(WORK, "ours")) else []:
        os.remove(os.path.join(WORK, "ours", name))


GROUPS = {
    "prepare": prepare,
    "parity": group_parity,
    "vad_regions": group_vad_regions,
    "resampled": group_resampled,
    "accuracy": group_accuracy,
    "no_invented_text": group_no_invented_text,
    "vad_agreement": group_vad_agreement,
}

if __name__ == "__main__":
    check_environment()
    GROUPS[sys.argv[1]]()
