#!/usr/bin/env python3
"""Echo.process on threads against the command per clip.

bench/python_threads.py [BUILD] [--clips N] [--rounds R]

Clips of 1 to 4 s of 16 kHz mono in memory through two taps, their outputs
kept: a ThreadPoolExecutor over Echo.process from 1 to 8 threads, given a
clip a task and given each thread its share of the clips as one task; the
same two pools over a control, hashlib's sha256 of as many bytes as take it
as long as a clip's render (the interpreter's own C code, which releases its
lock too), to show what the pool and the lock let any such call reach, and
the pool over a task that does nothing, its own cost;
Echo.process_many on 1 and 8 threads of its own; the pool a clip a task
over clips of 44.1 kHz stereo, whose renders take some five times as long;
and one `subprocess.run` of
the command per clip (its input written and its output read back, as a
caller holding arrays must), one at a time and eight at once. The
configurations run interleaved, in a rotated order each round; figures are
medians over the rounds.
"""

import argparse
import hashlib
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
ap.add_argument("--clips", type=int, default=400)
ap.add_argument("--rounds", type=int, default=5)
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
wide = [np.round(rng.standard_normal((int(44100 * rng.uniform(1, 4)), 2)) * 3000).astype(np.int16)
        for _ in range(max(1, args.clips // 4))]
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


pools = {n: ThreadPoolExecutor(n) for n in (1, 2, 4, 8)}


def pool(threads, job):
    return list(pools[threads].map(job, range(len(clips))))


def shares(threads, job):
    # Each thread's share of the clips in one task: the pool's queue and
    # futures paid once a thread, the lock still taken back after each call.
    def share(first):
        return [job(i) for i in range(first, len(clips), threads)]

    return list(pools[threads].map(share, range(threads)))


def library(i):
    return echo.process(clips[i], RATE)


def stereo(threads):
    return list(pools[threads].map(lambda x: echo.process(x, 44100), wide))


began = time.perf_counter()
for i in range(len(clips)):
    library(i)
render = (time.perf_counter() - began) / len(clips)
data = b"\0" * 65536
began = time.perf_counter()
for _ in range(200):
    hashlib.sha256(data).digest()
data = b"\0" * max(4096, int(len(data) * render / ((time.perf_counter() - began) / 200)))


def control(i):
    return hashlib.sha256(data).digest()


configs = {}
for n in (1, 2, 4, 8):
    configs["Echo.process, a clip a task, %d" % n] = lambda n=n: pool(n, library)
for n in (1, 8):
    configs["Echo.process, a share a task, %d" % n] = lambda n=n: shares(n, library)
for n in (1, 8):
    configs["nothing, a clip a task, %d" % n] = lambda n=n: pool(n, lambda i: None)
for n in (1, 8):
    configs["sha256, a clip a task, %d" % n] = lambda n=n: pool(n, control)
    configs["sha256, a share a task, %d" % n] = lambda n=n: shares(n, control)
for n in (1, 8):
    configs["44.1 kHz stereo, a clip a task, %d" % n] = lambda n=n: stereo(n)
configs["process_many, 1 thread"] = lambda: echo.process_many(clips, RATE, threads=1)
configs["process_many, 8 threads"] = lambda: echo.process_many(clips, RATE, threads=8)
configs["command per clip, 1 at a time"] = lambda: pool(1, by_command)
configs["command per clip, 8 at once"] = lambda: pool(8, by_command)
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
print("%d clips, %.0f s of 16 kHz mono, two taps, outputs kept; %d interleaved rounds, medians; %d cores" %
      (len(clips), seconds, args.rounds, os.cpu_count()))
print("the control: sha256 of %d KiB, as long as a clip's render (%.0f us)" % (len(data) // 1024, render * 1e6))
for k in names:
    count = len(wide) if k.startswith("44.1") else len(clips)
    print("  %-36s %8.1f ms   %7.1f us a clip" % (k, med[k] * 1e3, med[k] / count * 1e6))
one = med["Echo.process, a clip a task, 1"]
for n in (2, 4, 8):
    s = one / med["Echo.process, a clip a task, %d" % n]
    print("  Echo.process, a clip a task, 1 -> %d threads: %.2f times as fast, %.2f of linear" % (n, s, s / n))
for k in ("Echo.process, a share a task", "sha256, a clip a task", "sha256, a share a task",
          "44.1 kHz stereo, a clip a task"):
    s = med[k + ", 1"] / med[k + ", 8"]
    print("  %s, 1 -> 8 threads: %.2f times as fast, %.2f of linear" % (k, s, s / 8))
s = med["process_many, 1 thread"] / med["process_many, 8 threads"]
print("  process_many, 1 -> 8 threads: %.2f times as fast, %.2f of linear" % (s, s / 8))
for k in ("Echo.process, a clip a task, 8", "Echo.process, a share a task, 8", "process_many, 8 threads"):
    print("  a clip through %s against the command per clip: %.0f times as fast (one at a time), "
          "%.0f times (8 at once)" % (k, med["command per clip, 1 at a time"] / med[k], med["command per clip, 8 at once"] / med[k]))
