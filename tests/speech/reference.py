"""The reference runtime's results on the real-speech clips, run with the
speech environment's Python (faster-whisper with CTranslate2).

    reference.py MODEL_DIR CLIPS_DIR CACHE_DIR [--threads N]

Writes CACHE_DIR/reference.json: for every clip and run (see RUNS) the
segments, tokens and text; Silero VAD's speech regions (as faster-whisper's
voice-activity filter computes them) and word times. Each result is also kept
under CACHE_DIR/runs/, named by a hash of the clip's bytes, the run and the
package versions, so a later run on unchanged clips decodes nothing.
"""
import hashlib
import json
import os
import sys
import time

import ctranslate2
import faster_whisper
from faster_whisper import WhisperModel
from faster_whisper.audio import decode_audio
from faster_whisper.vad import VadOptions, get_speech_timestamps

# Decoding as the comparison runs it: beam 5, temperature 0, no quality checks.
PARITY = dict(language="en", beam_size=5, temperature=0.0, compression_ratio_threshold=None,
              log_prob_threshold=None, no_speech_threshold=None)
# Decoding as the app runs it: beam 5, the default fallback and thresholds, VAD on.
APP = dict(language="en", beam_size=5, vad_filter=True)

RUNS = {
    "f32_ts": ("float32", dict(PARITY, without_timestamps=False)),
    "f32_nots": ("float32", dict(PARITY, without_timestamps=True)),
    "int8_ts": ("int8", dict(PARITY, without_timestamps=False)),
    "int8_nots": ("int8", dict(PARITY, without_timestamps=True)),
    "f32_vad_ts": ("float32", dict(PARITY, without_timestamps=False, vad_filter=True)),
    "f32_words": ("float32", dict(PARITY, word_timestamps=True)),
    "app_int8": ("int8", APP),
    "app_int8_novad": ("int8", dict(APP, vad_filter=False)),
}
SPEECH_ONLY = {"f32_ts", "f32_nots", "int8_ts", "int8_nots", "f32_words"}
NOISE_ONLY = {"app_int8_novad"}


def file_hash(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def result_of(segments, info):
    out = {"language": info.language, "duration": info.duration, "segments": []}
    for s in segments:
        seg = {"id": s.id, "seek": s.seek, "start": s.start, "end": s.end, "text": s.text, "tokens": list(s.tokens),
               "avg_logprob": s.avg_logprob, "no_speech_prob": s.no_speech_prob, "temperature": s.temperature}
        if s.words:
            seg["words"] = [{"word": w.word, "start": w.start, "end": w.end} for w in s.words]
        out["segments"].append(seg)
    out["text"] = " ".join(s["text"].strip() for s in out["segments"] if s["text"].strip())
    return out


def main():
    model_dir, clips_dir, cache_dir = sys.argv[1:4]
    threads = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2
    runs_dir = os.path.join(cache_dir, "runs")
    os.makedirs(runs_dir, exist_ok=True)
    with open(os.path.join(clips_dir, "clips.json")) as f:
        clips = json.load(f)
    versions = f"fw{faster_whisper.__version__}-ct2{ctranslate2.__version__}-{file_hash(os.path.join(model_dir, 'model.bin'))[:16]}"
    models = {}
    record = {"versions": versions, "threads": threads, "clips": {}}
    started = time.monotonic()
    decoded = 0
    used = set()
    for clip in clips:
        path = os.path.join(clips_dir, clip["name"] + ".wav")
        digest = file_hash(path)
        entry = {}
        for run, (compute_type, options) in RUNS.items():
            if clip["kind"] == "resampled" and run != "f32_ts":
                continue
            if (run in SPEECH_ONLY and clip["kind"] == "noise") or (run in NOISE_ONLY and clip["kind"] != "noise"):
                continue
            key = hashlib.sha256(json.dumps([versions, digest, run, compute_type, options], sort_keys=True)
                                 .encode()).hexdigest()[:32]
            used.add(key)
            cached = os.path.join(runs_dir, key + ".json")
            if os.path.exists(cached):
                with open(cached) as f:
                    entry[run] = json.load(f)
                continue
            if compute_type not in models:
                models[compute_type] = WhisperModel(model_dir, device="cpu", compute_type=compute_type,
                                                    cpu_threads=threads)
            segments, info = models[compute_type].transcribe(path, **options)
            entry[run] = result_of(list(segments), info)
            decoded += 1
            with open(cached + ".tmp", "w") as f:
                json.dump(entry[run], f)
            os.replace(cached + ".tmp", cached)
        if clip["kind"] == "resampled":
            record["clips"][clip["name"]] = entry
            continue
        audio = decode_audio(path, sampling_rate=16000)
        entry["silero_regions"] = [[c["start"] / 16000, c["end"] / 16000]
                                   for c in get_speech_timestamps(audio, VadOptions())]
        record["clips"][clip["name"]] = entry
    # Results of clips or versions no longer in use go.
    for name in os.listdir(runs_dir):
        if name.endswith(".json") and name[:-5] not in used:
            os.remove(os.path.join(runs_dir, name))
    with open(os.path.join(cache_dir, "reference.json.tmp"), "w") as f:
        json.dump(record, f, indent=1)
    os.replace(os.path.join(cache_dir, "reference.json.tmp"), os.path.join(cache_dir, "reference.json"))
    print(f"reference: {decoded} runs decoded, {len(clips)} clips, {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
