"""Whisper runtime against the reference runtime (CTranslate2), side by side in one run.

    <speech-env>/bin/python bench/bench_asr_compare.py --bench-asr BUILD/bench/bench_asr \
        [--threads 1 4] [--repeat 3] [--rounds 3] [--tokens 50] [--audio speech.wav] MODEL_DIR...

Run it with the Python of the real-speech environment (scripts/speech-env/install), which holds
CTranslate2 and faster-whisper. For every model folder and thread count, both runtimes load the same
files in fresh processes, alternately, `--rounds` times (the medians are printed, so a machine busy
with other work disturbs both alike), and are timed stage by stage at compute type int8:

  load          model directory to a ready model (float16 file -> int8 weights)
  first window  the first 30 s window after load: features and encoder, cold
  encoder       one 30 s window, warm (median of --repeat)
  greedy/token  greedy decoding of exactly --tokens tokens, end of text suppressed, per token
                ((t(N) - t(1)) / (N - 1): the window's cross-attention keys and the prompt excluded)
  beam5/token   the same with beam 5
  dictation     a 5 s recording to its text: features, encoder, beam-5 decoding to end of text,
                detokenised (the reference with faster-whisper's feature extractor)
  peak MB       peak resident memory of the process (the reference's includes its Python
                interpreter, shown as "python MB" beside it)

It also prints the CPU, its instruction-set features, the kernel variant each runtime used and the
CPU's int8 GEMM peak measured with the fastest kernel variant this build has.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

TARGETS = {  # ours / reference must be at most this
    "encoder_s": 0.5,
    "greedy_token_s": 0.7,
    "beam5_token_s": 0.7,
    "load_s": 1.0,
    "peak_rss_mb": 1.0,
}


def read_wav(path: str):
    import numpy as np

    with wave.open(path) as w:
        if w.getsampwidth() != 2 or w.getframerate() != 16000 or w.getnchannels() != 1:
            raise SystemExit(f"{path}: need 16 kHz mono 16-bit PCM")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return data.astype(np.float32) / 32768.0


def model_dir(path: str) -> str:
    if not os.path.exists(os.path.join(path, "model.bin")) and os.path.exists(os.path.join(path, "model", "model.bin")):
        return os.path.join(path, "model")
    return path


def vocabulary(path: str) -> list[str]:
    if os.path.exists(os.path.join(path, "vocabulary.json")):
        with open(os.path.join(path, "vocabulary.json"), encoding="utf-8") as f:
            return json.load(f)
    with open(os.path.join(path, "vocabulary.txt"), encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


def reference_worker(args) -> None:
    """One reference run in this process; prints one JSON line."""
    import numpy as np

    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    import ctranslate2
    from faster_whisper.feature_extractor import FeatureExtractor

    samples = np.fromfile(args.samples, dtype=np.float32)
    path = model_dir(args.model)
    t0 = time.perf_counter()
    model = ctranslate2.models.Whisper(path, device="cpu", compute_type="int8", intra_threads=args.threads[0],
                                       inter_threads=1)
    load_s = time.perf_counter() - t0
    rss_after_load = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    fe = FeatureExtractor(feature_size=model.n_mels)

    def window():
        feats = fe(samples)
        content = feats[:, : feats.shape[1] - 1]
        out = np.zeros((1, model.n_mels, 3000), dtype=np.float32)
        out[0, :, : min(3000, content.shape[1])] = content[:, :3000]
        return ctranslate2.StorageView.from_array(out)

    t0 = time.perf_counter()
    enc = model.encode(window(), to_cpu=False)
    first_window_s = time.perf_counter() - t0
    x = window()
    enc_t = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        enc = model.encode(x, to_cpu=False)
        enc_t.append(time.perf_counter() - t0)

    vocab = vocabulary(path)
    ids = {t: i for i, t in enumerate(vocab) if t.startswith("<|")}
    prompt = [ids["<|startoftranscript|>"]]
    if model.is_multilingual:
        prompt += [ids["<|en|>"], ids["<|transcribe|>"]]
    prompt.append(ids["<|notimestamps|>"])
    eot = ids["<|endoftext|>"]

    def decode(beam: int, n: int):
        times, produced = [], 0
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            r = model.generate(enc, [prompt], beam_size=beam, max_length=max(len(prompt) - 1 + n, 2 * n),
                               suppress_tokens=[-1, eot], return_no_speech_prob=False)
            times.append(time.perf_counter() - t0)
            produced = len(r[0].sequences_ids[0])
        return statistics.median(times), produced

    def per_token(beam: int):
        t1, n1 = decode(beam, 1)
        tn, nn = decode(beam, args.tokens)
        return (tn - t1) / max(1, nn - n1), nn

    greedy_s, greedy_n = per_token(1)
    beam_s, beam_n = per_token(5)

    # The dictation as bench_asr does it: features, encoder, beam 5 to end of text, detokenised.
    dict_t, dict_tokens = [], 0
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        e = model.encode(window(), to_cpu=False)
        r = model.generate(e, [prompt], beam_size=5, suppress_tokens=[-1], return_no_speech_prob=True)
        "".join(vocab[i] for i in r[0].sequences_ids[0])
        dict_t.append(time.perf_counter() - t0)
        dict_tokens = len(r[0].sequences_ids[0])
    print(json.dumps({
        "runtime": "ctranslate2", "version": ctranslate2.__version__, "load_s": load_s,
        "rss_after_load_mb": rss_after_load, "first_window_s": first_window_s,
        "encoder_s": statistics.median(enc_t), "greedy_token_s": greedy_s, "greedy_tokens": greedy_n,
        "beam5_token_s": beam_s, "beam5_tokens": beam_n, "dictation_s": statistics.median(dict_t),
        "dictation_tokens": dict_tokens, "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, "python_mb": base_rss,
    }), flush=True)


def run_json(cmd: list[str], env=None) -> tuple[dict, str]:
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stderr[-2000:]}")
    line = [x for x in p.stdout.splitlines() if x.startswith("{")][-1]
    return json.loads(line), p.stderr


def reference_isa(stderr: str) -> str:
    picked = [line.split("[info]", 1)[-1].strip().lstrip("- ") for line in stderr.splitlines()
              if "Selected ISA" in line or "GEMM_S8 backend" in line or "SGEMM backend" in line]
    return "; ".join(picked) or "unknown"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bench-asr", help="the bench_asr executable of the build")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    p.add_argument("--repeat", type=int, default=3, help="timed repetitions inside one process (median)")
    p.add_argument("--rounds", type=int, default=3, help="fresh process pairs per configuration (median)")
    p.add_argument("--tokens", type=int, default=50)
    p.add_argument("--audio", help="16 kHz mono wav; its first 5 s are the dictation (default: espeak-ng speech)")
    p.add_argument("--worker", choices=["reference"], help=argparse.SUPPRESS)
    p.add_argument("--model", help=argparse.SUPPRESS)
    p.add_argument("--samples", help=argparse.SUPPRESS)
    p.add_argument("models", nargs="*")
    args = p.parse_args()
    if args.worker == "reference":
        reference_worker(args)
        return 0
    if not args.bench_asr or not args.models:
        p.error("--bench-asr and at least one model folder are needed")

    import numpy as np

    tmp = tempfile.mkdtemp(prefix="bench-asr-")
    samples_path = os.path.join(tmp, "speech5s.f32")
    if args.audio:
        audio = read_wav(args.audio)
    else:
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", wav,
                        "The quick brown fox jumps over the lazy dog, then rests by the river for a while."],
                       check=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-b", "16", os.path.join(tmp, "speech16.wav")],
                       check=True)
        audio = read_wav(os.path.join(tmp, "speech16.wav"))
    audio = np.pad(audio, (0, max(0, 5 * 16000 - len(audio))))[: 5 * 16000]
    audio.astype(np.float32).tofile(samples_path)

    me = os.path.abspath(__file__)
    env = dict(os.environ, CT2_VERBOSE="1")
    print("CPU and int8 GEMM peak (fastest kernel variant of this build, 2048^3):")
    for th in args.threads:
        peak, _ = run_json([args.bench_asr, "--peak", str(th)])
        if th == args.threads[0]:
            print(f"  cpu: {peak['cpu']}\n  features: {peak['features']}")
        print(f"  threads {th:2d}: int8 {peak['int8_gops']:.0f} GOP/s ({peak['isa']}), "
              f"float32 sgemm {peak['float32_gflops']:.0f} GFLOP/s")
    reached, missed = [], []
    for model in args.models:
        name = os.path.basename(os.path.normpath(model))
        if name == "model":
            name = os.path.basename(os.path.dirname(os.path.normpath(model)))
        for th in args.threads:
            ours_runs, ref_runs = [], []
            ref_kernels = ""
            for _ in range(args.rounds):
                o, _ = run_json([args.bench_asr, "--stages", model, "int8", str(th), str(args.repeat), samples_path,
                                 str(args.tokens)])
                ours_runs.append(o)
                r, err = run_json([sys.executable, me, "--worker", "reference", "--model", model, "--threads",
                                   str(th), "--repeat", str(args.repeat), "--samples", samples_path, "--tokens",
                                   str(args.tokens)], env=env)
                ref_runs.append(r)
                ref_kernels = reference_isa(err)
            med = lambda runs, key: statistics.median(x[key] for x in runs)  # noqa: E731
            print(f"\n{name}, {th} thread(s), int8; medians of {args.rounds} interleaved process pairs")
            print(f"  kernels: tessivo {ours_runs[0]['isa']}; CTranslate2 {ref_runs[0]['version']}: {ref_kernels}")
            print(f"  {'stage':<16} {'tessivo':>10} {'CTranslate2':>12} {'ratio':>7}  target")
            rows = [("load", "load_s", 1e3, "ms"), ("first window", "first_window_s", 1e3, "ms"),
                    ("encoder", "encoder_s", 1e3, "ms"), ("greedy/token", "greedy_token_s", 1e3, "ms"),
                    ("beam5/token", "beam5_token_s", 1e3, "ms"), ("dictation 5 s", "dictation_s", 1e3, "ms"),
                    ("peak memory", "peak_rss_mb", 1, "MB")]
            for label, key, scale, unit in rows:
                a, b = med(ours_runs, key) * scale, med(ref_runs, key) * scale
                ratio = a / b if b else float("nan")
                target = TARGETS.get(key)
                mark = ""
                if target is not None:
                    ok = ratio <= target
                    mark = f"<= {target:.1f}  {'reached' if ok else 'NOT reached'}"
                    (reached if ok else missed).append(f"{name} {th}t {label} {ratio:.2f}")
                print(f"  {label + ' ' + unit:<16} {a:10.1f} {b:12.1f} {ratio:7.2f}  {mark}")
            print(f"  tokens: greedy {ours_runs[0]['greedy_tokens']}/{ref_runs[0]['greedy_tokens']}, beam5 "
                  f"{ours_runs[0]['beam5_tokens']}/{ref_runs[0]['beam5_tokens']}, dictation "
                  f"{ours_runs[0]['dictation_tokens']}/{ref_runs[0]['dictation_tokens']}; reference python "
                  f"{med(ref_runs, 'python_mb'):.0f} MB before load")
            if th == 4 and name.startswith("base"):
                ms = med(ours_runs, "dictation_s") * 1e3
                ok = ms <= 300
                (reached if ok else missed).append(f"{name} 4t dictation {ms:.0f} ms (<= 300 ms)")
                print(f"  5 s dictation, base, beam 5, 4 threads: {ms:.0f} ms (target <= 300 ms: "
                      f"{'reached' if ok else 'NOT reached'})")
    print("\ntargets reached: " + (", ".join(reached) or "none"))
    print("targets not reached: " + (", ".join(missed) or "none"))
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
