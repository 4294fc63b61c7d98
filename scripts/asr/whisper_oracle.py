"""An independent Whisper forward pass in PyTorch, used as the reference for the C++ runtime.

It reads a model directory in the CTranslate2 layout (model.bin, config.json,
vocabulary.txt or vocabulary.json, preprocessor_config.json) and computes, in
float64 by default:

- the log-mel features of a 16 kHz waveform and the first 30 s encoder window;
- the encoder output;
- decoder logits along a forced token path (teacher forcing);
- greedy and beam-search generation with the decoding rules of the reference
  runtime: suppressed tokens, blank suppression at the first free step,
  timestamp rules, maximum initial timestamp, patience, length penalty,
  score = cumulative log-probability / length ** length_penalty, and the
  no-speech probability;
- language detection.

int8 files are de-quantised (q / scale) and run in float, as the reference
runtime does at compute type float32.
"""

from __future__ import annotations

import copy
import hashlib
import json
import math
import os
import sys
import zlib

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ct2_model_writer as writer  # noqa: E402

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
N_FRAMES = 3000
LOWEST_FLOAT32 = -3.4028234663852886e38  # what disabled logits hold

# Small decoder steps are fastest on one thread; the encoder's large products use a few.
torch.set_num_threads(1)
ENCODER_THREADS = max(1, min(4, os.cpu_count() or 1))


# --------------------------------------------------------------------------------------------
# Log-mel features


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    min_log_hz, min_log_mel, logstep = 1000.0, 15.0, math.log(6.4) / 27.0
    lin = f / (200.0 / 3)
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-12) / min_log_hz) / logstep, lin)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    min_log_hz, min_log_mel, logstep = 1000.0, 15.0, math.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), (200.0 / 3) * m)


def mel_filters(n_mels: int, sr: int = SAMPLE_RATE, n_fft: int = N_FFT) -> np.ndarray:
    """Slaney-style mel filterbank [n_mels, n_fft/2 + 1] (area-normalised triangles, 0..sr/2)."""
    fft_freqs = np.arange(n_fft // 2 + 1, dtype=np.float64) * (sr / n_fft)
    mel_points = np.linspace(0.0, float(hz_to_mel(sr / 2.0)), n_mels + 2)
    hz = mel_to_hz(mel_points)
    diff = np.diff(hz)
    ramps = hz[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, fft_freqs.size))
    for i in range(n_mels):
        lower = -ramps[i] / diff[i]
        upper = ramps[i + 2] / diff[i + 1]
        weights[i] = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (hz[2:n_mels + 2] - hz[:n_mels]))[:, None]
    return weights


def log_mel_features(waveform: np.ndarray, n_mels: int) -> np.ndarray:
    """Log-mel spectrogram [n_mels, len//160 + 1] of the whole waveform (float64)."""
    x = np.asarray(waveform, dtype=np.float64)
    x = np.concatenate([x, np.zeros(HOP)])  # right padding of one hop
    x = np.pad(x, N_FFT // 2, mode="reflect")  # centred frames
    n_frames = 1 + (x.size - N_FFT) // HOP
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)  # periodic Hann
    index = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    power = np.abs(np.fft.rfft(x[index] * window, axis=1)) ** 2
    power = power[:-1]  # the last frame is dropped
    mel = mel_filters(n_mels) @ power.T
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def first_window(features: np.ndarray, start: int = 0) -> np.ndarray:
    """[1, n_mels, 3000]: up to 3000 content frames from `start`, padded with 0.0."""
    content = features.shape[1] - 1
    chunk = features[:, start:min(content, start + N_FRAMES)]
    out = np.zeros((features.shape[0], N_FRAMES), dtype=features.dtype)
    out[:, :chunk.shape[1]] = chunk
    return out[None]


# --------------------------------------------------------------------------------------------
# Model directory


def read_vocabulary(model_dir: str) -> list[str]:
    json_path = os.path.join(model_dir, "vocabulary.json")
    txt_path = os.path.join(model_dir, "vocabulary.txt")
    if os.path.exists(json_path):
        with open(json_path, encoding="utf-8") as f:
            return json.load(f)
    if os.path.exists(txt_path):
        with open(txt_path, "rb") as f:
            data = f.read().decode("utf-8")
        lines = data.split("\n")
        if lines and lines[-1] == "":
            lines.pop()  # no token after the final newline
        if lines and all(line.endswith("\r") for line in lines):
            lines = [line[:-1] for line in lines]
        return lines
    raise FileNotFoundError(f"{model_dir}: no vocabulary.json or vocabulary.txt")


class Tokens:
    """Special ids looked up by their strings."""

    def __init__(self, tokens: list[str]):
        self.tokens = tokens
        self.index: dict[str, int] = {}
        for i, t in enumerate(tokens):
            self.index.setdefault(t, i)
        self.size = len(tokens)
        self.sot = self.index["<|startoftranscript|>"]
        self.eot = self.index["<|endoftext|>"]
        self.no_timestamps = self.index["<|notimestamps|>"]
        self.no_speech = self.index.get("<|nospeech|>", self.index.get("<|nocaptions|>"))
        self.timestamp_begin = self.no_timestamps + 1
        self.multilingual = "" in self.index
        self.transcribe = self.index.get("<|transcribe|>")
        self.translate = self.index.get("<|translate|>")

    def id(self, token: str) -> int:
        return self.index[token]

    def decode(self, ids) -> str:
        data = b"".join(writer.token_chars_to_bytes(self.tokens[i]) for i in ids if i < self.eot)
        return data.decode("utf-8", errors="replace")


class WhisperOracle:
    def __init__(self, model_dir: str, dtype=torch.float64):
        self.model_dir = model_dir
        self.dtype = dtype
        self.file = writer.read_model_bin(os.path.join(model_dir, "model.bin"))
        with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.vocab = Tokens(read_vocabulary(model_dir))
        f = self.file
        self.n_head_enc = int(f.get("encoder/num_heads"))
        self.n_head_dec = int(f.get("decoder/num_heads"))
        self.d_model = f.get("encoder/layer_norm/gamma").shape[0]
        self.n_mels = f.get("encoder/conv1/weight").shape[1]
        self.n_vocab = f.get("decoder/embeddings/weight").shape[0]
        self.enc_layers = self._count("encoder/layer_")
        self.dec_layers = self._count("decoder/layer_")
        pre = os.path.join(model_dir, "preprocessor_config.json")
        if os.path.exists(pre):
            with open(pre, encoding="utf-8") as fp:
                size = json.load(fp).get("feature_size", self.n_mels)
            if size != self.n_mels:
                raise ValueError(f"{pre}: feature_size {size} but the model takes {self.n_mels} mels")
        if self.vocab.size != self.n_vocab:
            raise ValueError(f"vocabulary has {self.vocab.size} tokens, model {self.n_vocab}")
        self._cache: dict[str, torch.Tensor] = {}
        self._encoded: dict = {}
        self._generated: dict = {}

    def _count(self, prefix: str) -> int:
        n = 0
        while any(name.startswith(f"{prefix}{n}/") for name in self.file.variables):
            n += 1
        return n

    def w(self, name: str) -> torch.Tensor:
        if name not in self._cache:
            self._cache[name] = torch.from_numpy(self.file.float_weight(name)).to(self.dtype)
        return self._cache[name]

    # ---- layers

    def _ln(self, x, prefix):
        return F.layer_norm(x, (x.shape[-1],), self.w(prefix + "/gamma"), self.w(prefix + "/beta"), eps=1e-5)

    def _linear(self, x, prefix):
        return F.linear(x, self.w(prefix + "/weight"), self.w(prefix + "/bias"))

    def _ffn(self, x, prefix):
        h = self._ln(x, prefix + "/layer_norm")
        return self._linear(F.gelu(self._linear(h, prefix + "/linear_0")), prefix + "/linear_1")

    @staticmethod
    def _heads(x, n_head):
        b, t, d = x.shape
        return x.view(b, t, n_head, d // n_head).transpose(1, 2)

    @staticmethod
    def _attend(q, k, v, mask=None):
        dh = q.shape[-1]
        scores = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(dh))
        if mask is not None:
            scores = scores.masked_fill(~mask, float("-inf"))
        out = torch.softmax(scores, dim=-1) @ v
        b, h, t, _ = out.shape
        return out.transpose(1, 2).reshape(b, t, h * dh)

    # ---- encoder

    def encode(self, mel_window: np.ndarray) -> torch.Tensor:
        """[1, n_mels, T] features -> [1, T/2, d_model] (the same input is encoded once)."""
        raw = np.ascontiguousarray(mel_window)
        key = (raw.dtype.str, raw.shape, hashlib.sha1(raw.tobytes()).hexdigest())
        if key not in self._encoded:
            self._encoded[key] = self._encode_features(raw)
        return self._encoded[key]

    def _encode_features(self, mel_window: np.ndarray) -> torch.Tensor:
        x = torch.as_tensor(np.asarray(mel_window), dtype=self.dtype)
        if x.dim() == 2:
            x = x[None]
        if x.shape[1] != self.n_mels:
            raise ValueError(f"features have {x.shape[1]} mel bins, model takes {self.n_mels}")
        previous = torch.get_num_threads()
        torch.set_num_threads(ENCODER_THREADS)
        try:
            return self._encode(x)
        finally:
            torch.set_num_threads(previous)

    def _encode(self, x):
        x = F.gelu(F.conv1d(x, self.w("encoder/conv1/weight"), self.w("encoder/conv1/bias"), padding=1))
        x = F.gelu(F.conv1d(x, self.w("encoder/conv2/weight"), self.w("encoder/conv2/bias"), stride=2, padding=1))
        x = x.transpose(1, 2)
        x = x + self.w("encoder/position_encodings/encodings")[: x.shape[1]]
        d, H = self.d_model, self.n_head_enc
        for i in range(self.enc_layers):
            p = f"encoder/layer_{i}"
            h = self._ln(x, p + "/self_attention/layer_norm")
            qkv = self._linear(h, p + "/self_attention/linear_0")
            q, k, v = (self._heads(t, H) for t in qkv.split(d, dim=-1))
            x = x + self._linear(self._attend(q, k, v), p + "/self_attention/linear_1")
            x = x + self._ffn(x, p + "/ffn")
        return self._ln(x, "encoder/layer_norm")

    # ---- decoder

    def new_state(self, encoder_output: torch.Tensor) -> dict:
        """Cross-attention keys/values (computed once) and an empty self-attention cache."""
        d, H = self.d_model, self.n_head_dec
        enc = torch.as_tensor(encoder_output, dtype=self.dtype)
        cross = []
        for i in range(self.dec_layers):
            kv = self._linear(enc, f"decoder/layer_{i}/attention/linear_1")
            k, v = kv.split(d, dim=-1)
            cross.append((self._heads(k, H), self._heads(v, H)))
        return {"cross": cross, "self": [None] * self.dec_layers, "length": 0}

    def decode(self, state: dict, tokens) -> torch.Tensor:
        """Runs new tokens [B, t] through the decoder; returns logits [B, t, V] and extends the cache."""
        tokens = torch.as_tensor(tokens, dtype=torch.long)
        if tokens.dim() == 1:
            tokens = tokens[None]
        B, t = tokens.shape
        offset = state["length"]
        if offset + t > self.w("decoder/position_encodings/encodings").shape[0]:
            raise ValueError("decoder positions exhausted")
        d, H = self.d_model, self.n_head_dec
        x = self.w("decoder/embeddings/weight")[tokens] + self.w("decoder/position_encodings/encodings")[offset:offset + t]
        total = offset + t
        mask = (torch.arange(total)[None, :] <= (offset + torch.arange(t))[:, None])[None, None]
        for i in range(self.dec_layers):
            p = f"decoder/layer_{i}"
            h = self._ln(x, p + "/self_attention/layer_norm")
            qkv = self._linear(h, p + "/self_attention/linear_0")
            q, k, v = (self._heads(z, H) for z in qkv.split(d, dim=-1))
            cached = state["self"][i]
            if cached is not None:
                k = torch.cat([cached[0], k], dim=2)
                v = torch.cat([cached[1], v], dim=2)
            state["self"][i] = (k, v)
            x = x + self._linear(self._attend(q, k, v, mask), p + "/self_attention/linear_1")
            h = self._ln(x, p + "/attention/layer_norm")
            q = self._heads(self._linear(h, p + "/attention/linear_0"), H)
            ck, cv = state["cross"][i]
            # Every hypothesis attends to the same encoder output: one product for the batch.
            q = q.permute(1, 0, 2, 3).reshape(1, H, B * t, d // H)
            ctx = self._attend(q, ck, cv).view(B, t, d)
            x = x + self._linear(ctx, p + "/attention/linear_2")
            x = x + self._ffn(x, p + "/ffn")
        state["length"] = total
        x = self._ln(x, "decoder/layer_norm")
        return F.linear(x, self.w("decoder/projection/weight"))

    @staticmethod
    def reorder(state: dict, origins) -> None:
        index = torch.as_tensor(origins, dtype=torch.long)
        state["self"] = [(k.index_select(0, index), v.index_select(0, index)) for k, v in state["self"]]

    def forced_logits(self, encoder_output, tokens) -> torch.Tensor:
        """Teacher forcing: logits [len(tokens), V] after each prefix of `tokens`."""
        return self.decode(self.new_state(encoder_output), [list(tokens)])[0]

    # ---- language detection

    def detect_language(self, encoder_output) -> list[tuple[str, float]]:
        logits = self.decode(self.new_state(encoder_output), [[self.vocab.sot]])[0, -1]
        ids = sorted(self.config["lang_ids"])
        probs = torch.softmax(logits[ids], dim=-1).tolist()
        result = [(self.vocab.tokens[i], p) for i, p in zip(ids, probs)]
        result.sort(key=lambda item: -item[1])
        return result

    # ---- generation

    def generate(self, encoder_output, prompt, beam_size=5, patience=1.0, length_penalty=1.0, max_length=448,
                 suppress_blank=True, suppress_tokens=(-1,), max_initial_timestamp_index=50,
                 return_logits_vocab=False, return_raw_logits=False):
        """One hypothesis, with the reference runtime's decoding semantics.

        Returns a dict: sequences_ids (prompt excluded, forced prefix included, end-of-text
        excluded), score, no_speech_prob, and optionally the processed (`logits`) or raw
        (`raw_logits`) logits of every step of the best hypothesis (greedy only).
        """
        key = (id(encoder_output), tuple(prompt), beam_size, patience, length_penalty, max_length, suppress_blank,
               tuple(suppress_tokens or ()), max_initial_timestamp_index)
        plain = not (return_logits_vocab or return_raw_logits)
        if plain and key in self._generated and self._generated[key][0] is encoder_output:
            return copy.deepcopy(self._generated[key][1])
        result = self._generate(encoder_output, prompt, beam_size, patience, length_penalty, max_length,
                                suppress_blank, suppress_tokens, max_initial_timestamp_index, return_logits_vocab,
                                return_raw_logits)
        if plain:
            self._generated[key] = (encoder_output, copy.deepcopy(result))
        return result

    def _generate(self, encoder_output, prompt, beam_size, patience, length_penalty, max_length, suppress_blank,
                  suppress_tokens, max_initial_timestamp_index, return_logits_vocab, return_raw_logits):
        v = self.vocab
        prompt = list(prompt)
        if v.sot not in prompt:
            raise ValueError("the prompt has no <|startoftranscript|>")
        sot_index = prompt.index(v.sot)
        n = sot_index
        while n < len(prompt) and v.sot <= prompt[n] <= v.no_timestamps:
            n += 1
        prompt_length = n
        start_step = prompt_length - 1
        prefix = prompt[prompt_length:]
        timestamps = prompt[prompt_length - 1] != v.no_timestamps
        max_steps = min(max_length // 2, max_length - start_step)
        if max_steps <= 0:
            raise ValueError("max_length leaves no decoding step")

        suppressed = []
        if suppress_tokens:
            if -1 in suppress_tokens:
                suppressed = [t for t in suppress_tokens if t >= 0] + list(self.config.get("suppress_ids", []))
            else:
                suppressed = [t for t in suppress_tokens if t >= 0]
        suppressed = sorted(set(suppressed))
        begin_ids = list(self.config.get("suppress_ids_begin", []))
        max_initial = v.timestamp_begin + max_initial_timestamp_index if max_initial_timestamp_index is not None \
            else None

        state = self.new_state(encoder_output)
        logits_all = self.decode(state, [prompt[:prompt_length]])[0]
        no_speech_prob = None
        if v.no_speech is not None:
            no_speech_prob = float(torch.softmax(logits_all[sot_index], dim=-1)[v.no_speech])
        first_logits = logits_all[-1:]

        def process(raw, seq, step):
            logits = raw.clone()
            if suppressed:
                logits[suppressed] = LOWEST_FLOAT32
            if suppress_blank and step == len(prefix) and begin_ids:
                logits[begin_ids] = LOWEST_FLOAT32
            if timestamps:
                self._timestamp_rules(logits, seq, step, len(prefix), max_initial)
            return logits

        options = dict(beam_size=beam_size, patience=patience, length_penalty=length_penalty, max_steps=max_steps)
        if beam_size == 1:
            result = self._greedy(state, first_logits, prefix, process, options, return_logits_vocab,
                                  return_raw_logits)
        else:
            result = self._beam(state, first_logits, prefix, process, options)
        result["no_speech_prob"] = no_speech_prob
        return result

    def _timestamp_rules(self, logits, seq, step, sample_begin, max_initial):
        v = self.vocab
        ts0 = v.timestamp_begin
        logits[v.no_timestamps] = LOWEST_FLOAT32
        check = False
        if step == sample_begin:
            if step == 0:
                logits[:ts0] = LOWEST_FLOAT32
                if max_initial is not None:
                    logits[max_initial + 1:] = LOWEST_FLOAT32
        elif step > sample_begin:
            last = seq[step - 1]
            penult = seq[step - 2] if step - 1 > sample_begin else last
            if last >= ts0:
                if penult >= ts0:
                    logits[ts0:] = LOWEST_FLOAT32
                else:
                    logits[:v.eot] = LOWEST_FLOAT32
                    logits[ts0:last] = LOWEST_FLOAT32
                    check = True
            else:
                check = True
                for token in reversed(seq[sample_begin:step]):
                    if token >= ts0:
                        logits[ts0:token + 1] = LOWEST_FLOAT32
                        break
        if check:
            logprobs = torch.log_softmax(logits, dim=-1)
            if torch.logsumexp(logprobs[ts0:], dim=-1) > logprobs[:ts0].max():
                logits[:ts0] = LOWEST_FLOAT32

    def _greedy(self, state, first_logits, prefix, process, options, keep_logits, keep_raw):
        eot = self.vocab.eot
        seq, score, kept, raw_kept, margins = [], 0.0, [], [], []
        raw = first_logits[0]
        for step in range(options["max_steps"]):
            logits = process(raw, seq, step)
            if keep_logits:
                kept.append(logits.clone())
            if keep_raw:
                raw_kept.append(raw.clone())
            if step < len(prefix):
                token = prefix[step]
            else:
                logprobs = torch.log_softmax(logits, dim=-1)
                top = torch.topk(logprobs, 2)
                token = int(top.indices[0])
                margins.append(float(top.values[0] - top.values[1]))
                score += float(logprobs[token])
                if token == eot:
                    break
            seq.append(token)
            if step == options["max_steps"] - 1:
                break
            raw = self.decode(state, [[token]])[0, -1]
        length = len(seq)
        result = {"sequences_ids": seq, "score": score / (length ** options["length_penalty"]) if length else score,
                  "cumulative_logprob": score, "top1_margins": margins}
        if keep_logits:
            result["logits"] = torch.stack(kept)
        if keep_raw:
            result["raw_logits"] = torch.stack(raw_kept)
        return result

    def _beam(self, state, first_logits, prefix, process, options):
        eot = self.vocab.eot
        B = options["beam_size"]
        max_steps = options["max_steps"]
        needed = int(round(B * options["patience"]))
        beams = [([], 0.0)]  # (sequence, cumulative log-probability)
        logits_batch = first_logits
        finished = []
        for step in range(max_steps):
            last_step = step == max_steps - 1
            if step < len(prefix):
                # Forced prefix: one live beam, the prefix token, score unchanged.
                seq, cum = beams[0]
                beams = [(seq + [prefix[step]], cum)]
                origins = [0]
                if last_step:
                    finished.append((beams[0][0], cum))
                    break
            else:
                rows = []
                for b, (seq, cum) in enumerate(beams):
                    lp = torch.log_softmax(process(logits_batch[b], seq, step), dim=-1)
                    rows.append(lp + cum)
                total = torch.stack(rows).reshape(-1)
                top = torch.topk(total, 2 * B)
                V = logits_batch.shape[-1]
                cands = [(int(i) // V, int(i) % V, float(s)) for s, i in zip(top.values, top.indices)]
                chosen = []
                secondary = B
                for k in range(B):
                    origin, token, score = cands[k]
                    if token == eot or last_step:
                        seq = beams[origin][0] + ([] if token == eot else [token])
                        finished.append((seq, score))
                        replacement = None
                        for j in range(secondary, 2 * B):
                            if cands[j][1] != eot:
                                replacement = cands[j]
                                secondary = j + 1
                                break
                        if replacement is None:
                            continue
                        origin, token, score = replacement
                    chosen.append((origin, token, score))
                if last_step or len(finished) >= needed or not chosen:
                    break
                beams = [(beams[o][0] + [t], s) for o, t, s in chosen]
                origins = [o for o, _, _ in chosen]
            self.reorder(state, origins)
            logits_batch = self.decode(state, [[seq[-1]] for seq, _ in beams])[:, -1]
        lp = options["length_penalty"]
        ranked = sorted(((s / (len(q) ** lp) if len(q) else s, q, s) for q, s in finished), key=lambda r: -r[0])
        score, seq, cum = ranked[0]
        return {"sequences_ids": seq, "score": score, "cumulative_logprob": cum,
                "hypotheses": [{"sequences_ids": q, "score": s} for s, q, _ in ranked]}


# --------------------------------------------------------------------------------------------
# The transcription procedure (sliding 30 s windows), temperature 0 only


def transcription_suppress_tokens(oracle: WhisperOracle, suppress_tokens=(-1,)) -> list[int]:
    """suppress_tokens as the transcription layer resolves it: -1 = the non-speech tokens, plus the specials."""
    v = oracle.vocab
    if not suppress_tokens:
        return list(suppress_tokens or [])
    ids = [t for t in suppress_tokens if t >= 0]
    if -1 in suppress_tokens:
        ids += list(oracle.config.get("suppress_ids", []))  # the non-speech tokens and specials
    ids += [v.transcribe, v.translate, v.sot, v.id("<|startofprev|>"), v.id("<|startoflm|>"), v.no_speech]
    return sorted(set(ids))


def split_segments(v: Tokens, tokens, time_offset, segment_size, segment_duration, seek):
    """Segments of one window's tokens at timestamp pairs, and the next seek (in frames)."""
    ts0 = v.timestamp_begin
    segments = []
    single_ending = len(tokens) >= 2 and tokens[-2] < ts0 and tokens[-1] >= ts0
    consecutive = [i for i in range(1, len(tokens)) if tokens[i] >= ts0 and tokens[i - 1] >= ts0]
    if consecutive:
        slices = list(consecutive)
        if single_ending:
            slices.append(len(tokens))
        last = 0
        for current in slices:
            part = tokens[last:current]
            segments.append({"seek": seek, "start": time_offset + (part[0] - ts0) * 0.02,
                             "end": time_offset + (part[-1] - ts0) * 0.02, "tokens": part})
            last = current
        if single_ending:
            seek += segment_size
        else:
            seek += (tokens[last - 1] - ts0) * 2
    else:
        duration = segment_duration
        stamps = [t for t in tokens if t >= ts0]
        if stamps and stamps[-1] != ts0:
            duration = (stamps[-1] - ts0) * 0.02
        segments.append({"seek": seek, "start": time_offset, "end": time_offset + duration, "tokens": tokens})
        seek += segment_size
    return segments, seek


def transcribe(oracle: WhisperOracle, waveform: np.ndarray, language="en", task="transcribe", beam_size=5,
               patience=1, length_penalty=1, without_timestamps=False, condition_on_previous_text=True,
               max_initial_timestamp=1.0, suppress_blank=True, suppress_tokens=(-1,), initial_prompt_ids=None,
               compression_ratio_threshold=None, log_prob_threshold=None, no_speech_threshold=None):
    """The windowed transcription at temperature 0 (no fallback sampling); returns a record dict."""
    v = oracle.vocab
    features = log_mel_features(waveform, oracle.n_mels)
    content_frames = features.shape[-1] - 1
    suppress = transcription_suppress_tokens(oracle, suppress_tokens)
    sot_sequence = [v.sot]
    if v.multilingual:
        sot_sequence += [v.id(f"<|{language}|>"), v.transcribe if task == "transcribe" else v.translate]
    all_tokens = list(initial_prompt_ids or [])
    prompt_reset_since = 0
    seek, segments, calls = 0, [], []
    options = {"length_penalty": length_penalty, "repetition_penalty": 1, "no_repeat_ngram_size": 0,
               "max_length": 448, "return_scores": True, "return_no_speech_prob": True,
               "suppress_blank": suppress_blank, "suppress_tokens": suppress,
               "max_initial_timestamp_index": int(round(max_initial_timestamp / 0.02)),
               "beam_size": beam_size, "patience": patience}
    while seek < content_frames:
        time_offset = seek * 0.01
        segment_size = min(N_FRAMES, content_frames - seek)
        segment_duration = segment_size * 0.01
        window = np.zeros((1, features.shape[0], N_FRAMES))
        window[0, :, :segment_size] = features[:, seek:seek + segment_size]
        enc = oracle.encode(window.astype(np.float32))
        previous = all_tokens[prompt_reset_since:]
        prompt = []
        if previous:
            prompt = [v.id("<|startofprev|>")] + previous[-(448 // 2 - 1):]
        prompt += sot_sequence
        if without_timestamps:
            prompt.append(v.no_timestamps)
        out = oracle.generate(enc, prompt, beam_size=beam_size, patience=patience, length_penalty=length_penalty,
                              max_length=448, suppress_blank=suppress_blank, suppress_tokens=suppress,
                              max_initial_timestamp_index=options["max_initial_timestamp_index"])
        tokens = out["sequences_ids"]
        calls.append({"prompt": prompt, "options": options, "sequences_ids": [tokens], "scores": [out["score"]],
                      "no_speech_prob": out["no_speech_prob"]})
        seq_len = len(tokens)
        avg_logprob = out["score"] * (seq_len ** length_penalty) / (seq_len + 1)
        text = v.decode(tokens).strip().encode("utf-8")
        compression_ratio = len(text) / len(zlib.compress(text)) if text else 0.0
        if no_speech_threshold is not None and out["no_speech_prob"] > no_speech_threshold and not (
                log_prob_threshold is not None and avg_logprob > log_prob_threshold):
            seek += segment_size
            continue
        window_segments, seek = split_segments(v, tokens, time_offset, segment_size, segment_duration, seek)
        for seg in window_segments:
            seg_text = v.decode(seg["tokens"])
            if seg["start"] == seg["end"] or not seg_text.strip():
                continue
            all_tokens.extend(seg["tokens"])
            segments.append({"id": len(segments) + 1, "seek": seg["seek"], "start": round(seg["start"], 3),
                             "end": round(seg["end"], 3), "text": seg_text, "tokens": seg["tokens"],
                             "avg_logprob": avg_logprob, "no_speech_prob": out["no_speech_prob"],
                             "compression_ratio": compression_ratio, "temperature": 0.0})
        if not condition_on_previous_text:
            prompt_reset_since = len(all_tokens)
    return {"segments": segments, "text": "".join(s["text"] for s in segments),
            "text_stripped_joined": " ".join(s["text"].strip() for s in segments), "language": language,
            "duration": len(waveform) / SAMPLE_RATE, "n_samples": int(len(waveform)), "generate_calls": calls,
            "transcription_options": {"beam_size": beam_size, "patience": patience,
                                      "length_penalty": length_penalty, "temperatures": [0.0],
                                      "condition_on_previous_text": condition_on_previous_text,
                                      "suppress_blank": suppress_blank, "suppress_tokens": suppress,
                                      "without_timestamps": without_timestamps,
                                      "max_initial_timestamp": max_initial_timestamp}}


# --------------------------------------------------------------------------------------------
# Reference records in the layout of the recorded reference-runtime set


def _prompts(v: Tokens):
    base = [v.sot]
    if v.multilingual:
        base += [v.id("<|en|>"), v.transcribe]
    return base, base + [v.no_timestamps]


def _save_npy(path, array):
    tmp = path + ".tmp.npy"
    np.save(tmp, array)
    os.replace(tmp, path)


def _save_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def generate_runs(oracle: WhisperOracle, enc, more: bool = False):
    """The decoding runs recorded for each model (the first five as in the recorded set).

    With `more`, runs for the other decoding options follow: beam size 3 with patience 2 and
    a length penalty, a forced prefix after <|0.00|>, a previous-text prompt, translation from
    another language, a small maximum initial timestamp, an explicit suppress list, and a
    max_length that forces the last step.
    """
    v = oracle.vocab
    with_ts, without_ts = _prompts(v)
    common = dict(patience=1, length_penalty=1, max_length=448, return_scores=True, return_no_speech_prob=True,
                  suppress_blank=True, suppress_tokens=[-1], max_initial_timestamp_index=50)
    runs = [
        ("greedy_timestamps", with_ts, dict(common, beam_size=1)),
        ("greedy_notimestamps", without_ts, dict(common, beam_size=1)),
        ("beam5_timestamps", with_ts, dict(common, beam_size=5)),
        ("beam5_notimestamps", without_ts, dict(common, beam_size=5)),
        ("greedy_notimestamps_raw", without_ts, dict(common, beam_size=1, suppress_tokens=[], suppress_blank=False)),
    ]
    records, extras = [], {}
    for name, prompt, options in runs:
        records.append(_run_record(oracle, enc, name, prompt, options, extras))
    if more:
        raw = records[-1]["sequences_ids"]
        text = [t for t in raw if t < v.eot][:4] or [220]
        prev = [v.id("<|startofprev|>")] + text
        for name, prompt, options in [
            ("beam3_patience2_lp0.6_timestamps", with_ts, dict(common, beam_size=3, patience=2, length_penalty=0.6)),
            ("beam5_prefix_timestamps", with_ts + [v.timestamp_begin] + text[:2], dict(common, beam_size=5)),
            ("greedy_prefix_notimestamps", without_ts + text[:3], dict(common, beam_size=1)),
            ("greedy_previous_text_timestamps", prev + with_ts, dict(common, beam_size=1)),
            ("greedy_translate_de_timestamps", [v.sot, v.id("<|de|>"), v.translate] if v.multilingual else None,
             dict(common, beam_size=1)),
            ("greedy_max_initial_5_timestamps", with_ts, dict(common, beam_size=1, max_initial_timestamp_index=5)),
            ("greedy_suppress_list_notimestamps", without_ts,
             dict(common, beam_size=1, suppress_tokens=sorted(set(raw[:3])), suppress_blank=False)),
            ("beam5_max_length_30_timestamps", with_ts, dict(common, beam_size=5, max_length=30)),
            ("greedy_max_length_30_notimestamps", without_ts, dict(common, beam_size=1, max_length=30)),
        ]:
            if prompt is not None:
                records.append(_run_record(oracle, enc, name, prompt, options, extras))
    return records, extras


def _run_record(oracle, enc, name, prompt, options, extras):
    """One generate() run as a record of generate.json."""
    v = oracle.vocab
    kwargs = {k: options[k] for k in ("beam_size", "patience", "length_penalty", "max_length", "suppress_blank",
                                      "suppress_tokens", "max_initial_timestamp_index")}
    out = oracle.generate(enc, prompt, return_logits_vocab=(name == "greedy_timestamps"), **kwargs)
    seq = out["sequences_ids"]
    record = {"run": name, "prompt_ids": prompt, "prompt": [v.tokens[i] for i in prompt], "options": options,
              "sequences_ids": seq, "sequences": [v.tokens[i] for i in seq], "num_tokens": len(seq),
              "score": out["score"], "no_speech_prob": out["no_speech_prob"], "text": v.decode(seq)}
    if "top1_margins" in out:
        record["top1_margins"] = out["top1_margins"]
    if name == "greedy_timestamps":
        record["logits_file"] = "logits_greedy_timestamps.npy"
        record["logits_note"] = ("row k = logits used to choose sequences_ids[k], after suppress_tokens, "
                                 "suppress_blank and the timestamp rules; disabled entries hold the lowest "
                                 "float32 (-3.4028235e38)")
        extras["logits_greedy_timestamps"] = out["logits"][:6]
    return record


def forced_path(oracle: WhisperOracle, enc, raw_tokens, length=6):
    """The first `length` tokens of the unsuppressed greedy run, continued by argmax if it ended early."""
    v = oracle.vocab
    path = [t for t in raw_tokens[:length]]
    _, without_ts = _prompts(v)
    while len(path) < length:
        logits = oracle.forced_logits(enc, without_ts + path)[-1].clone()
        logits[v.eot] = float("-inf")
        path.append(int(torch.argmax(logits)))
    return path


def write_reference(folder: str, model_dir: str, waveform: np.ndarray, more_runs: bool = False,
                    long_waveform: np.ndarray | None = None) -> None:
    """Writes golden_meta.json and ref_float32/ for one model directory."""
    oracle = WhisperOracle(model_dir)
    v = oracle.vocab
    out = os.path.join(folder, "ref_float32")
    os.makedirs(out, exist_ok=True)
    features = log_mel_features(waveform, oracle.n_mels)
    window = first_window(features).astype(np.float32)
    enc = oracle.encode(window)
    _save_npy(os.path.join(out, "encoder_output.npy"), enc.numpy().astype(np.float32))

    records, extras = generate_runs(oracle, enc, more_runs)
    raw = next(r for r in records if r["run"] == "greedy_notimestamps_raw")
    path = forced_path(oracle, enc, raw["sequences_ids"])
    _, without_ts = _prompts(v)
    prompt_length = len(without_ts)
    rows = oracle.forced_logits(enc, without_ts + path)[prompt_length - 1:prompt_length + len(path)]
    _save_npy(os.path.join(out, "logits_raw_forced.npy"), rows.numpy().astype(np.float32))
    records.append({"run": "raw_forced_path", "prompt_ids": without_ts + path, "forced_prefix": path,
                    "options": {"beam_size": 1, "suppress_tokens": [], "suppress_blank": False,
                                "return_logits_vocab": True, "max_length": 22},
                    "logits_file": "logits_raw_forced.npy",
                    "logits_note": (f"row k (k = 0..{len(path)}) = raw decoder logits after "
                                    f"prompt_ids[:{prompt_length}+k], i.e. predicting the token after "
                                    "<|notimestamps|> and the first k forced tokens; nothing is suppressed"),
                    "argmax": [int(i) for i in torch.argmax(rows, dim=-1)]})
    _save_npy(os.path.join(out, "logits_greedy_timestamps.npy"),
              extras["logits_greedy_timestamps"].numpy().astype(np.float32))
    _save_json(os.path.join(out, "generate.json"), records)

    clips = [("", "speech.wav", waveform)]
    if long_waveform is not None:
        clips.append(("long_", "long_speech.wav", long_waveform))
    for prefix, audio_name, audio in clips:
        for kind, without in (("timestamps", False), ("notimestamps", True)):
            record = transcribe(oracle, audio, without_timestamps=without)
            record["audio"] = f"inputs/{audio_name}"
            record["call"] = ("transcribe(audio, language='en', task='transcribe', beam_size=5, temperature=0.0, "
                              f"without_timestamps={without}, no thresholds, condition_on_previous_text=True)")
            _save_json(os.path.join(out, f"transcribe_{prefix}{kind}.json"), record)
    if v.multilingual:
        langs = oracle.detect_language(enc)
        _save_json(os.path.join(out, "detect_language.json"),
                   {"input": "encoder_output.npy of this folder", "call": "detect_language(encoder_output)",
                    "top": list(langs[0]), "all": [list(item) for item in langs]})
    _save_json(os.path.join(folder, "golden_meta.json"), {
        "model_dir": "model", "n_mels": oracle.n_mels, "vocab_size": oracle.n_vocab, "path_tokens": path,
        "compute_types": {"float32": {"compute_type_used": "float32"}},
        "reference": "PyTorch oracle (scripts/asr/whisper_oracle.py), float64",
    })
