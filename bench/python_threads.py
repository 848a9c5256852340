#!/usr/bin/env python3
"""Echo.process on threads against the command per clip.

bench/python_threads.py [BUILD] [--clips N] [--rounds R]

Clips of 1 to 4 s of 16 kHz mono in memory through two taps: a
ThreadPoolExecutor of 8 over Echo.process, against one `subprocess.run` of
the command per clip (its input written and its output read back, as a
caller holding arrays must), one at a time and eight at once; the pool from
1 to 8 threads; and Echo.process_many on 1 and 8 threads of its own. The configurations run interleaved, in a rotated order
each round; figures are medians over the rounds.
"""

import argparse
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=str(pathlib.Path(__file__).resolve().parents[1] / "build"))
ap.add_argument("--clips", type=int, default=96)
ap.add_argument("--rounds", type=int, default=7)
args = ap.parse_args()
sys.path.insert(0, os.path.join(args.build, "python"))

import numpy as np  # noqa: E402

import vaultrine  # noqa: E402

CLI = os.path.join(args.build, "bin", "vaultrine")
RATE = 16000
TAPS = ["250ms:0.5", "375ms:0.3"]
echo = vaultrine.Echo(taps=TAPS)
rng = np.random.default_rng(1)
clips = [np.round(rng.standard_normal(int(RATE * rng.uniform(1, 4))) * 3000).astype(np.int16) for _ in range(args.clips)]
seconds = sum(len(c) for c in clips) / RATE
work = pathlib.Path(tempfile.mkdtemp(prefix="vaultrine-pybench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))


def wav(path, x):
    data = x.astype("<i2").tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    body = b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def by_command(i):
    src, dst = work / ("in%d.wav" % i), work / ("out%d.wav" % i)
    wav(src, clips[i])
    subprocess.run([CLI, "-q", "--tap", TAPS[0], "--tap", TAPS[1], str(src), str(dst)], check=True)
    out = np.frombuffer(dst.read_bytes()[44:], "<i2")
    src.unlink()
    dst.unlink()
    return out


def pool(threads, job):
    with ThreadPoolExecutor(threads) as p:
        return list(p.map(job, range(len(clips))))


def library(i):
    return echo.process(clips[i], RATE)


configs = {
    "library, 1 thread": lambda: pool(1, library),
    "library, 2 threads": lambda: pool(2, library),
    "library, 4 threads": lambda: pool(4, library),
    "library, 8 threads": lambda: pool(8, library),
    "process_many, 1 thread": lambda: echo.process_many(clips, RATE, threads=1),
    "process_many, 8 threads": lambda: echo.process_many(clips, RATE, threads=8),
    "command per clip, 1 at a time": lambda: pool(1, by_command),
    "command per clip, 8 at once": lambda: pool(8, by_command),
}
# The same samples both ways, before anything is timed.
assert all(np.array_equal(a.reshape(-1), b) for a, b in zip(pool(8, library), pool(8, by_command)))

times = {k: [] for k in configs}
names = list(configs)
for r in range(args.rounds):
    for k in names[r % len(names):] + names[: r % len(names)]:
        began = time.perf_counter()
        configs[k]()
        times[k].append(time.perf_counter() - began)
work.rmdir()

med = {k: statistics.median(v) for k, v in times.items()}
print("%d clips, %.0f s of 16 kHz mono, two taps; %d interleaved rounds, medians; %d cores" %
      (len(clips), seconds, args.rounds, os.cpu_count()))
for k in names:
    print("  %-32s %8.1f ms   %7.1f us a clip" % (k, med[k] * 1e3, med[k] / len(clips) * 1e6))
one = med["library, 1 thread"]
for n in (2, 4, 8):
    s = one / med["library, %d threads" % n]
    print("  scaling 1 -> %d threads: %.2f times as fast, %.2f of linear" % (n, s, s / n))
s = med["process_many, 1 thread"] / med["process_many, 8 threads"]
print("  process_many, 1 -> 8 threads: %.2f times as fast, %.2f of linear" % (s, s / 8))
for k in ("library, 8 threads", "process_many, 8 threads"):
    print("  a clip through %s against the command per clip: %.0f times as fast (one at a time), "
          "%.0f times (8 at once)" % (k, med["command per clip, 1 at a time"] / med[k], med["command per clip, 8 at once"] / med[k]))
