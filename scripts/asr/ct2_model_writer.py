"""Random-weight Whisper models in the CTranslate2 directory format.

Writes and reads model.bin (binary version 6, model kind "WhisperSpec" revision 3),
config.json, vocabulary.txt / vocabulary.json, tokenizer.json and
preprocessor_config.json. The vocabulary has the real size and special-token
layout of the multilingual models ("v2": 51865 ids, "v3": 51866 ids) with a
synthetic byte-level BPE part, so tokenizers can be tested without shipping the
real merge table.

Only numpy is needed. Everything is deterministic for a given seed.
"""

from __future__ import annotations

import json
import math
import os
import random
import struct
from dataclasses import dataclass, field, asdict

import numpy as np

BINARY_VERSION = 6
MODEL_KIND = "WhisperSpec"
MODEL_REVISION = 3

DTYPE_CODES = {
    np.dtype(np.float32): 0,
    np.dtype(np.int8): 1,
    np.dtype(np.int16): 2,
    np.dtype(np.int32): 3,
    np.dtype(np.float16): 4,
}
CODE_DTYPES = {code: dtype for dtype, code in DTYPE_CODES.items()}
ITEMSIZE_DTYPES_V3 = {4: np.dtype(np.float32), 2: np.dtype(np.int16), 1: np.dtype(np.int8)}

ENCODER_POSITIONS = 1500
DECODER_POSITIONS = 448
N_TIMESTAMPS = 1501

LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
    "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
    "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
    "mg as tt haw ln ha ba jw su yue"
).split()

# Symbols whose tokens the recogniser never emits (besides " -" and " '").
NON_SPEECH_SYMBOLS = list('"#()*+/:;<=>@[\\]^_`{|}~「」『』') + (
    "<< >> <<< >>> -- --- -( -[ (' (\" (( )) ((( ))) [[ ]] {{ }} ♪♪ ♪♪♪".split()
)
MISC_SYMBOLS = list("♩♪♫♬♭♮♯")


# --------------------------------------------------------------------------------------------
# Byte-level alphabet


def bytes_to_unicode() -> list[str]:
    """Character for each byte value 0..255 (GPT-2's printable byte alphabet)."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {b: chr(b) for b in printable}
    n = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + n)
            n += 1
    return [table[b] for b in range(256)]


def byte_token_order() -> list[int]:
    """Byte values in the order of the first 256 vocabulary ids."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    return printable + [b for b in range(256) if b not in set(printable)]


BYTE_TO_CHAR = bytes_to_unicode()
CHAR_TO_BYTE = {c: b for b, c in enumerate(BYTE_TO_CHAR)}


def text_to_token_chars(text: str) -> str:
    return "".join(BYTE_TO_CHAR[b] for b in text.encode("utf-8"))


def token_chars_to_bytes(token: str) -> bytes:
    out = bytearray()
    for ch in token:
        if ch in CHAR_TO_BYTE:
            out.append(CHAR_TO_BYTE[ch])
        else:
            out += ch.encode("utf-8")
    return bytes(out)


# --------------------------------------------------------------------------------------------
# Vocabulary


@dataclass
class Vocabulary:
    flavour: str  # "v2" (51865 ids) or "v3" (51866 ids)
    tokens: list[str]
    merges: list[tuple[str, str]]
    n_regular: int  # ids below this are byte-level BPE tokens (the last one is "")

    @property
    def size(self) -> int:
        return len(self.tokens)

    def id(self, token: str) -> int:
        return self._index[token]

    def __post_init__(self):
        self._index = {}
        for i, t in enumerate(self.tokens):
            self._index.setdefault(t, i)

    # Special ids, looked up by string as the runtimes do.
    @property
    def eot(self):
        return self.id("<|endoftext|>")

    @property
    def sot(self):
        return self.id("<|startoftranscript|>")

    @property
    def no_speech(self):
        return self._index.get("<|nospeech|>", self._index.get("<|nocaptions|>"))

    @property
    def no_timestamps(self):
        return self.id("<|notimestamps|>")

    @property
    def timestamp_begin(self):
        return self.no_timestamps + 1

    @property
    def lang_ids(self) -> list[int]:
        return sorted(self.id(f"<|{code}|>") for code in self.languages)

    @property
    def languages(self) -> list[str]:
        return LANGUAGES[: 100 if self.flavour == "v3" else 99]

    def bpe(self, text: str) -> list[int]:
        """Byte-level BPE of one pre-tokenised piece (merges applied by rank)."""
        if not hasattr(self, "_ranks"):
            self._ranks = {pair: r for r, pair in enumerate(self.merges)}
        parts = list(text_to_token_chars(text))
        while len(parts) > 1:
            best = None
            for i in range(len(parts) - 1):
                r = self._ranks.get((parts[i], parts[i + 1]))
                if r is not None and (best is None or r < best[0]):
                    best = (r, i)
            if best is None:
                break
            r, _ = best
            a, b = self.merges[r]
            merged, i = [], 0
            while i < len(parts):
                if i + 1 < len(parts) and parts[i] == a and parts[i + 1] == b:
                    merged.append(a + b)
                    i += 2
                else:
                    merged.append(parts[i])
                    i += 1
            parts = merged
        return [self.id(p) for p in parts]

    def non_speech_tokens(self) -> list[int]:
        result = {self.bpe(" -")[0], self.bpe(" '")[0]}
        for symbol in NON_SPEECH_SYMBOLS + MISC_SYMBOLS:
            for text in (symbol, " " + symbol):
                ids = self.bpe(text)
                if len(ids) == 1 or symbol in MISC_SYMBOLS:
                    result.add(ids[0])
        return sorted(result)

    def suppress_ids(self) -> list[int]:
        extra = ["<|startoftranscript|>", "<|startoflm|>", "<|startofprev|>"]
        if self.flavour == "v3":
            extra += ["<|translate|>", "<|transcribe|>"]
        ids = self.non_speech_tokens() + [self.id(t) for t in extra] + [self.no_speech]
        return sorted(set(ids))

    def decode_bytes(self, ids) -> bytes:
        return b"".join(token_chars_to_bytes(self.tokens[i]) for i in ids if i < self.eot)

    def decode(self, ids) -> str:
        return self.decode_bytes(ids).decode("utf-8", errors="replace")


def _special_tokens(flavour: str) -> list[str]:
    langs = LANGUAGES[: 100 if flavour == "v3" else 99]
    nospeech = "<|nospeech|>" if flavour == "v3" else "<|nocaptions|>"
    specials = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{c}|>" for c in langs]
    specials += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", nospeech,
                 "<|notimestamps|>"]
    specials += ["<|%.2f|>" % (i * 0.02) for i in range(N_TIMESTAMPS)]
    return specials


# Letters the synthetic words are made of, per script. Multi-byte UTF-8 scripts
# make tokens that hold whole characters, and a few characters are left split
# across two tokens (their lead bytes are merged, the last byte is not).
_SCRIPTS = {
    "latin": ("bcdfghjklmnpqrstvwxz", "aeiouy", 60),
    "latin_accented": ("bcdfgklmnprstvzñçłšž", "aeiouéèêàáíóúüöäåæø", 10),
    "cyrillic": ("бвгджзклмнпрстфхцчшщ", "аеиоуыэюяё", 8),
    "greek": ("βγδζθκλμνξπρστφχψ", "αεηιουω", 4),
    "hebrew": ("בגדהוזחטכלמנסעפצקרשת", "אוי", 3),
    "arabic": ("بتثجحخدذرزسشصضطظعغفقكلمنهوي", "اوي", 3),
    "devanagari": ("कखगघचछजझटठडढणतथदधनपफबभमयरलवशसह", "ािीुूेैोौ", 2),
    "cjk": ("的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书",
            "", 6),
    "hangul": ("", "", 3),
    "kana": ("かきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわん", "アイウエオ", 3),
}


def _random_word(rng, script: str) -> str:
    cons, vows, _ = _SCRIPTS[script]
    if script == "cjk":
        return "".join(rng.choice(cons) for _ in range(rng.randrange(1, 4)))
    if script == "hangul":
        return "".join(chr(0xAC00 + rng.randrange(11172)) for _ in range(rng.randrange(1, 4)))
    if script == "kana":
        return "".join(rng.choice(cons) for _ in range(rng.randrange(2, 5)))
    word = ""
    for _ in range(rng.randrange(1, 5)):
        if rng.random() < 0.8:
            word += rng.choice(cons)
        word += rng.choice(vows)
        if rng.random() < 0.3:
            word += rng.choice(cons)
    if script.startswith("latin") and rng.random() < 0.25:
        word = word[0].upper() + word[1:]
    return word


_SEED_PIECES = [
    " the", " and", " of", " to", " a", " in", " is", " that", " it", " you", " we", " for",
    " quick", " brown", " fox", " jumps", " over", " lazy", " dog", " then", " by", " river",
    " while", " Hello", " world", " Tessivo", ".", ",", "?", "!", " -", " '", " \"", " (", " [",
    "<<", ">>", "<<<", ">>>", "--", "---", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}",
    " 1", " 2", " 10", " 2024", "  ", "   ", "\n", "\n\n", " ♪", "♪♪", " ♪♪", "♪♪♪",
    " é", " ü", " ß", " привет", " мир", " 日本", " 中国", " 한국어", " café", " naïve",
]


def build_vocabulary(flavour: str = "v2", seed: int = 1234) -> Vocabulary:
    """The full vocabulary: 50256 BPE tokens, "" at id 50256, then the specials."""
    if flavour not in ("v2", "v3"):
        raise ValueError(f"unknown vocabulary flavour {flavour!r}")
    n_bpe = 50256  # ids 0..50255; id 50256 is the empty token
    rng = random.Random(seed)
    tokens = [BYTE_TO_CHAR[b] for b in byte_token_order()]
    known = set(tokens)
    # A space before a symbol's first byte, as byte-level vocabularies have it.
    merges: list[tuple[str, str]] = [("Ġ", "â")]
    tokens.append("Ġâ")
    known.add("Ġâ")

    def add_chain(text: str, leave_last_byte: bool = False):
        """Merge the characters of `text` left to right into one token."""
        chars = text_to_token_chars(text)
        pieces = []
        # Whole UTF-8 characters first (merged byte by byte), then the word.
        for ch in text:
            cb = text_to_token_chars(ch)
            acc = cb[0]
            limit = len(cb) - 1 if (leave_last_byte and len(cb) > 2) else len(cb)
            for c in cb[1:limit]:
                if len(tokens) >= n_bpe:
                    return
                nxt = acc + c
                if nxt not in known:
                    merges.append((acc, c))
                    tokens.append(nxt)
                    known.add(nxt)
                acc = nxt
            pieces.append(acc)
            pieces.extend(cb[limit:])
        if leave_last_byte:
            return
        acc = pieces[0]
        for p in pieces[1:]:
            if len(tokens) >= n_bpe:
                return
            nxt = acc + p
            if nxt not in known:
                merges.append((acc, p))
                tokens.append(nxt)
                known.add(nxt)
            acc = nxt
        assert acc == chars

    for piece in _SEED_PIECES:
        add_chain(piece)
    # A few characters stay split: the lead bytes form a token, the last byte stays alone.
    for ch in "♫♬ツ語€":
        add_chain(ch, leave_last_byte=True)
    names = list(_SCRIPTS)
    weights = [_SCRIPTS[s][2] for s in names]
    while len(tokens) < n_bpe:
        script = rng.choices(names, weights)[0]
        word = _random_word(rng, script)
        if rng.random() < 0.7:
            word = " " + word
        add_chain(word)
    tokens.append("")  # id 50256
    n_regular = len(tokens)
    tokens += _special_tokens(flavour)
    return Vocabulary(flavour=flavour, tokens=tokens, merges=merges, n_regular=n_regular)


_VOCAB_CACHE: dict[tuple[str, int], Vocabulary] = {}


def vocabulary(flavour: str, seed: int = 1234) -> Vocabulary:
    key = (flavour, seed)
    if key not in _VOCAB_CACHE:
        _VOCAB_CACHE[key] = build_vocabulary(flavour, seed)
    return _VOCAB_CACHE[key]


# --------------------------------------------------------------------------------------------
# Dimensions and weights


@dataclass
class Dims:
    n_mels: int = 80
    n_state: int = 64
    n_head: int = 4
    n_audio_layer: int = 2
    n_text_layer: int = 2
    flavour: str = "v2"

    @property
    def n_vocab(self) -> int:
        return 51866 if self.flavour == "v3" else 51865


REAL_DIMS = {
    "tiny": Dims(80, 384, 6, 4, 4),
    "base": Dims(80, 512, 8, 6, 6),
    "small": Dims(80, 768, 12, 12, 12),
    "medium": Dims(80, 1024, 16, 24, 24),
    "large-v3": Dims(128, 1280, 20, 32, 32, "v3"),
}


@dataclass
class Init:
    """How the random weights are drawn (gains are relative to 1/sqrt(fan_in))."""

    emb_std: float = 1.0
    pos_std: float = 3.0
    gain_conv: float = 2.5
    enc_qk: float = 1.5
    enc_vo: float = 1.2
    enc_ffn: float = 1.2
    dec_self_qk: float = 2.0
    dec_self_vo: float = 3.0
    dec_cross_qk: float = 3.0
    dec_cross_vo: float = 4.0
    dec_ffn: float = 4.0
    bias_std: float = 0.05
    ln_std: float = 0.1
    eot_scale: float = 1.5
    ts_scale: float = 1.15
    # Decoder positions gain a component along the end-of-text embedding:
    # amplitude (in units of the position std), first position, ramp length.
    eot_ramp: list = field(default_factory=lambda: [6.0, 15.0, 60.0])


def sinusoids(length: int, channels: int, max_timescale: float = 10000.0) -> np.ndarray:
    inc = math.log(max_timescale) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2, dtype=np.float64))
    t = np.arange(length, dtype=np.float64)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1)


def make_weights(dims: Dims, init: Init, seed: int, vocab: Vocabulary) -> dict[str, np.ndarray]:
    """Float weights (values representable in float16, held as float32), CTranslate2 names."""
    rng = np.random.default_rng(seed)
    d, M, V, F = dims.n_state, dims.n_mels, dims.n_vocab, 4 * dims.n_state
    if d % dims.n_head:
        raise ValueError(f"d_model {d} is not a multiple of {dims.n_head} heads")
    if vocab.size != V:
        raise ValueError(f"vocabulary has {vocab.size} tokens, model needs {V}")
    w: dict[str, np.ndarray] = {}

    def normal(shape, std):
        return rng.standard_normal(shape) * std

    def matrix(out_f, in_f, gain):
        return normal((out_f, in_f), gain / math.sqrt(in_f))

    def bias(n):
        return normal((n,), init.bias_std)

    def norm(prefix):
        w[prefix + "/gamma"] = 1.0 + normal((d,), init.ln_std)
        w[prefix + "/beta"] = normal((d,), init.ln_std)

    def linear(prefix, weight, b):
        w[prefix + "/weight"] = weight
        w[prefix + "/bias"] = b

    def ffn(prefix, gain):
        norm(prefix + "/layer_norm")
        linear(prefix + "/linear_0", matrix(F, d, gain), bias(F))
        linear(prefix + "/linear_1", matrix(d, F, gain), bias(d))

    def self_attention(prefix, qk, vo):
        norm(prefix + "/layer_norm")
        wq, wk, wv = matrix(d, d, qk), matrix(d, d, qk), matrix(d, d, vo)
        linear(prefix + "/linear_0", np.concatenate([wq, wk, wv]),
               np.concatenate([bias(d), np.zeros(d), bias(d)]))
        linear(prefix + "/linear_1", matrix(d, d, vo), bias(d))

    # Encoder
    w["encoder/conv1/weight"] = normal((d, M, 3), init.gain_conv / math.sqrt(3 * M))
    w["encoder/conv1/bias"] = bias(d)
    w["encoder/conv2/weight"] = normal((d, d, 3), init.gain_conv / math.sqrt(3 * d))
    w["encoder/conv2/bias"] = bias(d)
    w["encoder/position_encodings/encodings"] = sinusoids(ENCODER_POSITIONS, d)
    for i in range(dims.n_audio_layer):
        p = f"encoder/layer_{i}"
        self_attention(p + "/self_attention", init.enc_qk, init.enc_vo)
        ffn(p + "/ffn", init.enc_ffn)
    norm("encoder/layer_norm")

    # Decoder
    emb = normal((V, d), init.emb_std)
    emb[vocab.eot] *= init.eot_scale
    emb[vocab.timestamp_begin:] *= init.ts_scale
    w["decoder/embeddings/weight"] = emb
    pos = normal((DECODER_POSITIONS, d), init.pos_std)
    amp, start, length = init.eot_ramp
    ramp = np.clip((np.arange(DECODER_POSITIONS) - start) / length, 0.0, 1.0)
    unit = emb[vocab.eot] / np.linalg.norm(emb[vocab.eot])
    pos += (amp * init.pos_std * math.sqrt(d)) * ramp[:, None] * unit[None, :]
    w["decoder/position_encodings/encodings"] = pos
    for i in range(dims.n_text_layer):
        p = f"decoder/layer_{i}"
        self_attention(p + "/self_attention", init.dec_self_qk, init.dec_self_vo)
        norm(p + "/attention/layer_norm")
        linear(p + "/attention/linear_0", matrix(d, d, init.dec_cross_qk), bias(d))
        wk, wv = matrix(d, d, init.dec_cross_qk), matrix(d, d, init.dec_cross_vo)
        linear(p + "/attention/linear_1", np.concatenate([wk, wv]), np.concatenate([np.zeros(d), bias(d)]))
        linear(p + "/attention/linear_2", matrix(d, d, init.dec_cross_vo), bias(d))
        ffn(p + "/ffn", init.dec_ffn)
    norm("decoder/layer_norm")

    # Every value representable in float16, so float16 and float32 files hold the same numbers.
    return {k: v.astype(np.float16).astype(np.float32) for k, v in w.items()}


def scalar_attributes(dims: Dims, legacy: bool = False) -> dict[str, np.ndarray]:
    attrs = {
        "encoder/num_heads": np.int16(dims.n_head),
        "decoder/num_heads": np.int16(dims.n_head),
        "decoder/pre_norm": np.int8(1),
        "decoder/activation": np.int8(3),  # GELU (erf)
        "decoder/alignment_layer": np.int16(-1),
        "decoder/alignment_heads": np.int16(1),
        "decoder/scale_embeddings": np.int8(0),
    }
    if not legacy:
        for name in ("alibi", "alibi_use_positive_positions", "scale_alibi", "start_from_zero_embedding"):
            attrs["decoder/" + name] = np.int8(0)
    return {k: np.asarray(v) for k, v in attrs.items()}


def _quantizable(name: str) -> bool:
    # Linear, convolution and embedding weights have a "<name>_scale" slot.
    return name.endswith("/weight")


def quantize_int8(weight: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per-row int8: scale = 127 / max|row| (127 for an all-zero row), q = rint(w * scale)."""
    w = weight.astype(np.float32)
    rows = w.reshape(w.shape[0], -1)
    amax = np.amax(np.abs(rows), axis=1)
    amax[amax == 0] = 127.0
    scale = (np.float32(127.0) / amax).astype(np.float32)
    q = np.rint(rows * scale[:, None]).astype(np.int8).reshape(w.shape)
    return q, scale


def convert(weights: dict[str, np.ndarray], quantization: str) -> dict[str, np.ndarray]:
    """Stored variables for a file type: "float32", "float16" or "int8"."""
    out: dict[str, np.ndarray] = {}
    for name, value in weights.items():
        if quantization == "float32":
            out[name] = value.astype(np.float32)
        elif quantization == "float16":
            out[name] = value.astype(np.float16)
        elif quantization == "int8":
            if _quantizable(name):
                q, scale = quantize_int8(value)
                out[name] = q
                out[name + "_scale"] = scale
            else:
                out[name] = value  # left in the source type
        else:
            raise ValueError(f"unknown quantization {quantization!r}")
    return out


# --------------------------------------------------------------------------------------------
# model.bin


def _pack_string(s: str) -> bytes:
    data = s.encode("utf-8")
    return struct.pack("<H", len(data) + 1) + data + b"\0"


def write_model_bin(path: str, variables: dict[str, np.ndarray], aliases: dict[str, str],
                    version: int = BINARY_VERSION) -> None:
    """Writes model.bin; variables in name order, then the alias section."""
    if version < 4:
        raise ValueError("only binary versions 4..6 are written")
    parts = [struct.pack("<I", version), _pack_string(MODEL_KIND), struct.pack("<I", MODEL_REVISION),
             struct.pack("<I", len(variables))]
    for name in sorted(variables):
        value = np.asarray(variables[name])
        value = np.ascontiguousarray(value).reshape(value.shape)  # keeps scalars at rank 0
        dtype = np.dtype(value.dtype).newbyteorder("<")
        parts.append(_pack_string(name))
        parts.append(struct.pack("<B", value.ndim))
        parts.append(struct.pack("<%dI" % value.ndim, *value.shape))
        parts.append(struct.pack("<B", DTYPE_CODES[np.dtype(value.dtype)]))
        data = value.astype(dtype).tobytes()
        parts.append(struct.pack("<I", len(data)))
        parts.append(data)
    parts.append(struct.pack("<I", len(aliases)))
    for alias, target in aliases.items():
        parts.append(_pack_string(alias) + _pack_string(target))
    _write_bytes(path, b"".join(parts))


@dataclass
class ModelFile:
    version: int
    kind: str
    revision: int
    variables: dict  # name -> numpy array (file dtype)
    aliases: dict  # alias -> target

    def get(self, name: str):
        if name in self.variables:
            return self.variables[name]
        target = self.aliases.get(name)
        if target is not None and target in self.variables:
            return self.variables[target]
        # A quantised alias shares its target's scale.
        if name.endswith("_scale") and name[: -len("_scale")] in self.aliases:
            return self.get(self.aliases[name[: -len("_scale")]] + "_scale")
        raise KeyError(name)

    def has(self, name: str) -> bool:
        try:
            self.get(name)
            return True
        except KeyError:
            return False

    def float_weight(self, name: str) -> np.ndarray:
        """The variable as float64, de-quantised (q / scale) when stored as int8."""
        value = self.get(name)
        if value.dtype == np.int8 and self.has(name + "_scale"):
            scale = self.get(name + "_scale").astype(np.float64)
            rows = value.reshape(value.shape[0], -1).astype(np.float64) / scale[:, None]
            return rows.reshape(value.shape)
        return value.astype(np.float64)


def read_model_bin(path: str) -> ModelFile:
    with open(path, "rb") as f:
        buf = f.read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(buf):
            raise ValueError(f"{path}: truncated at byte {pos} (need {n} more)")
        chunk = buf[pos:pos + n]
        pos += n
        return chunk

    def u(fmt):
        return struct.unpack("<" + fmt, take(struct.calcsize("<" + fmt)))[0]

    def string():
        n = u("H")
        if n == 0:
            raise ValueError(f"{path}: empty string at byte {pos}")
        return take(n)[:-1].decode("utf-8")

    version = u("I")
    if not 1 <= version <= BINARY_VERSION:
        raise ValueError(f"{path}: unsupported binary version {version}")
    kind, revision = ("", 1)
    if version >= 2:
        kind = string()
        revision = u("I")
    count = u("I")
    variables = {}
    for _ in range(count):
        name = string()
        rank = u("B")
        shape = tuple(u("I") for _ in range(rank))
        code = u("B")
        size = u("I")
        if version >= 4:
            dtype = CODE_DTYPES[code]
            nbytes = size
        else:
            dtype = ITEMSIZE_DTYPES_V3[code]
            nbytes = size * code
        numel = int(np.prod(shape)) if shape else 1
        if numel * dtype.itemsize != nbytes:
            raise ValueError(f"{path}: {name} has {nbytes} bytes for shape {shape}")
        data = np.frombuffer(take(nbytes), dtype=dtype.newbyteorder("<")).astype(dtype)
        variables[name] = data.reshape(shape) if shape else data.reshape(())
    aliases = {}
    if version >= 3:
        for _ in range(u("I")):
            alias = string()
            aliases[alias] = string()
    if pos != len(buf):
        raise ValueError(f"{path}: {len(buf) - pos} trailing bytes")
    return ModelFile(version, kind, revision, variables, aliases)


# --------------------------------------------------------------------------------------------
# The other files


def _write_bytes(path: str, data: bytes) -> None:
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _write_text(path: str, text: str) -> None:
    _write_bytes(path, text.encode("utf-8"))


def config_json(dims: Dims, vocab: Vocabulary) -> dict:
    return {
        "alignment_heads": [[layer, head] for layer in range(dims.n_text_layer // 2, dims.n_text_layer)
                            for head in range(dims.n_head)],
        "lang_ids": vocab.lang_ids,
        "suppress_ids": vocab.suppress_ids(),
        "suppress_ids_begin": [vocab.bpe(" ")[0], vocab.eot],
    }


def write_vocabulary_txt(path: str, vocab: Vocabulary) -> None:
    # One token per line, each followed by "\n", nothing escaped (id 50256 is an empty line).
    _write_text(path, "".join(t + "\n" for t in vocab.tokens))


def write_vocabulary_json(path: str, vocab: Vocabulary) -> None:
    _write_text(path, json.dumps(vocab.tokens, indent=2))


def tokenizer_json(vocab: Vocabulary) -> dict:
    def byte_level(prefix_space):
        return {"type": "ByteLevel", "add_prefix_space": prefix_space, "trim_offsets": True, "use_regex": True}

    added = [{"id": i, "content": vocab.tokens[i], "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i in range(vocab.n_regular, vocab.size)]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": byte_level(False),
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
        "decoder": byte_level(True),
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
            "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
            "vocab": {vocab.tokens[i]: i for i in range(vocab.n_regular)},
            "merges": [a + " " + b for a, b in vocab.merges],
        },
    }


PREPROCESSOR_128 = {
    "chunk_length": 30,
    "feature_extractor_type": "WhisperFeatureExtractor",
    "feature_size": 128,
    "hop_length": 160,
    "n_fft": 400,
    "n_samples": 480000,
    "nb_max_frames": 3000,
    "padding_side": "right",
    "padding_value": 0.0,
    "processor_class": "WhisperProcessor",
    "return_attention_mask": False,
    "sampling_rate": 16000,
}


@dataclass
class ModelRecipe:
    """One model directory to write."""

    name: str
    dims: Dims
    quantization: str = "float32"  # float32 | float16 | int8
    vocabulary_file: str = "vocabulary.json"  # vocabulary.json | vocabulary.txt
    seed: int = 1
    init: Init = field(default_factory=Init)
    tokenizer: bool = True
    preprocessor_config: bool | None = None  # default: only for 128 mels
    legacy_scalars: bool = False  # omit the alibi / zero-embedding flags, as older converters did


def write_model_dir(directory: str, recipe: ModelRecipe) -> dict[str, np.ndarray]:
    """Writes the model directory; returns the float weights it was made from."""
    os.makedirs(directory, exist_ok=True)
    vocab = vocabulary(recipe.dims.flavour)
    weights = make_weights(recipe.dims, recipe.init, recipe.seed, vocab)
    variables = convert(weights, recipe.quantization)
    variables.update(scalar_attributes(recipe.dims, legacy=recipe.legacy_scalars))
    write_model_bin(os.path.join(directory, "model.bin"), variables,
                    {"decoder/projection/weight": "decoder/embeddings/weight"})
    _write_text(os.path.join(directory, "config.json"),
                json.dumps(config_json(recipe.dims, vocab), indent=2, sort_keys=True) + "\n")
    if recipe.vocabulary_file == "vocabulary.txt":
        write_vocabulary_txt(os.path.join(directory, "vocabulary.txt"), vocab)
    elif recipe.vocabulary_file == "vocabulary.json":
        write_vocabulary_json(os.path.join(directory, "vocabulary.json"), vocab)
    else:
        raise ValueError(f"unknown vocabulary file {recipe.vocabulary_file!r}")
    if recipe.tokenizer:
        _write_text(os.path.join(directory, "tokenizer.json"), json.dumps(tokenizer_json(vocab), ensure_ascii=False))
    want_pre = recipe.preprocessor_config if recipe.preprocessor_config is not None else recipe.dims.n_mels == 128
    if want_pre:
        pre = dict(PREPROCESSOR_128, feature_size=recipe.dims.n_mels)
        _write_text(os.path.join(directory, "preprocessor_config.json"), json.dumps(pre, indent=2) + "\n")
    info = {
        "dims": {"n_mels": recipe.dims.n_mels, "n_vocab": recipe.dims.n_vocab, "n_state": recipe.dims.n_state,
                 "n_head": recipe.dims.n_head, "n_audio_layer": recipe.dims.n_audio_layer,
                 "n_text_layer": recipe.dims.n_text_layer},
        "seed": recipe.seed,
        "flavour": recipe.dims.flavour,
        "vocabulary_file": recipe.vocabulary_file,
        "n_params": int(sum(v.size for v in weights.values())),
        "init": asdict(recipe.init),
        "quantization": recipe.quantization,
        "writer": "scripts/asr/ct2_model_writer.py",
    }
    _write_text(os.path.join(directory, "model_info.json"), json.dumps(info, indent=2) + "\n")
    return weights
