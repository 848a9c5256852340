"""What the Python tests share: the command under test, WAV files written and
read with numpy alone, and the command run on them."""

import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
CLI = os.environ.get("VAULTRINE_TEST_CLI") or str(HERE.parents[1] / "build" / "bin" / "vaultrine")


def writewav(path, x, rate, bits=None):
    """x as a WAV file: int16 as 16-bit PCM (or 24-bit with bits=24, x then
    holding the 24-bit values), float32 and float64 as IEEE floats."""
    x = np.asarray(x)
    if x.ndim == 1:
        x = x[:, np.newaxis]
    channels = x.shape[1]
    if x.dtype.kind == "f":
        code, bits = 3, x.dtype.itemsize * 8
        data = x.astype(x.dtype.newbyteorder("<")).tobytes()
    elif bits == 24:
        code = 1
        v = x.astype("<i4").reshape(-1)
        data = np.stack([v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF], axis=1).astype(np.uint8).tobytes()
    else:
        code, bits = 1, 16
        data = x.astype("<i2").tobytes()
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", code, channels, rate, rate * align, align, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    pathlib.Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def readwav(path):
    """A 16-bit PCM WAV as (int16 of shape (frames, channels), rate)."""
    raw = pathlib.Path(path).read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", path
    at, channels, rate, data = 12, None, None, None
    while at + 8 <= len(raw):
        kind, size = raw[at : at + 4], struct.unpack("<I", raw[at + 4 : at + 8])[0]
        body = raw[at + 8 : at + 8 + size]
        if kind == b"fmt ":
            code, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            assert (code, bits) in ((1, 16), (0xFFFE, 16)), (code, bits)
        elif kind == b"data":
            data = body
        at += 8 + size + (size & 1)
    return np.frombuffer(data, "<i2").astype(np.int16).reshape(-1, channels), rate


def runcli(*args, check=True, quiet=True):
    run = subprocess.run([CLI, *(["-q"] if quiet else []), *map(str, args)], capture_output=True, text=True)
    if check:
        assert run.returncode == 0, run.stderr
    return run


@pytest.fixture(scope="session")
def cli():
    if not os.access(CLI, os.X_OK):
        pytest.fail("no command at %s (set VAULTRINE_TEST_CLI)" % CLI)
    return CLI


def signal(frames, channels, seed):
    """A test signal: notes and noise, a quarter of full scale, int16."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)
    out = np.empty((frames, channels))
    for c in range(channels):
        tone = np.sin(2 * np.pi * (220 + 110 * c) * t / 16000) * np.exp(-(t % 6000) / 1500)
        out[:, c] = 0.25 * tone + 0.02 * rng.standard_normal(frames)
    return np.round(out * 32767).astype(np.int16)
