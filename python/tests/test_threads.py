"""Renders release the interpreter's lock: they run at once on Python's
threads, each giving what it gives alone. (How much faster is bench's to
tell: bench/python_threads.py.)"""

import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vaultrine
from conftest import signal, writewav

ECHO = vaultrine.Echo(taps=["250ms:0.5", "130ms:0.3", "77ms:0.2"], feedback=40, damp=0.5)


def test_processes_on_four_threads_run_at_once_and_give_their_own_output():
    # 2 minutes of stereo each: renders long beside the beats below.
    clips = [np.tile(signal(44100, 2, seed), (120, 1)).astype(np.float64) / 32768 for seed in range(4)]
    began = time.perf_counter()
    alone = [ECHO.process(c, 44100) for c in clips]
    shortest = (time.perf_counter() - began) / len(clips)

    # A thread that beats while they render: a render holding the lock would
    # silence it for the whole of that render.
    beats, over = [], threading.Event()

    def beat():
        while not over.is_set():
            beats.append(time.perf_counter())
            time.sleep(0.001)

    heart = threading.Thread(target=beat)
    heart.start()
    try:
        with ThreadPoolExecutor(4) as pool:
            done = list(pool.map(lambda i: (i, ECHO.process(clips[i % 4], 44100)), range(8)))
    finally:
        over.set()
        heart.join()
    longest_silence = max(np.diff(beats))
    assert longest_silence < shortest / 2, (longest_silence, shortest)
    for i, y in done:
        assert np.array_equal(y, alone[i % 4])


def test_process_many_gives_each_clips_process_in_order():
    clips = [signal(4000 + 811 * i, 1 + i % 2, i) for i in range(11)]
    clips[3] = (clips[3] / 40000.0).astype(np.float32)
    clips[8] = clips[8] / 30000.0
    many = ECHO.process_many(clips, 16000, threads=4)
    assert len(many) == len(clips)
    for x, y in zip(clips, many):
        assert np.array_equal(y, ECHO.process(x, 16000))
    assert ECHO.process_many([], 16000, threads=8) == []


@pytest.mark.parametrize("bad,message", [
    (np.zeros((100, 3), np.int16), "clip 2 has 3 channels; vaultrine takes mono or stereo"),
    (np.array([0.5, np.nan]), "clip 2: samples must be finite: nan at frame 1, channel 0"),
    (np.zeros((2, 900), np.int16), "clip 2: samples of shape (2, 900) have their frames along the second axis"),
], ids=["3 channels", "NaN", "frames on the second axis"])
def test_process_many_names_the_clip_that_fails(bad, message):
    clips = [signal(4000, 1, 1), signal(4000, 2, 2), bad, signal(4000, 1, 3)]
    with pytest.raises(ValueError) as e:
        ECHO.process_many(clips, 16000, threads=3)
    assert str(e.value).startswith(message)


FIFO_RENDER = r"""
import sys, threading, vaultrine
source, fifo, out = sys.argv[1:]
echo = vaultrine.Echo(taps=["250ms:0.5", "130ms:0.3", "77ms:0.2"], feedback=40, damp=0.5)
t = threading.Thread(target=lambda: echo.render(fifo, out, input_type="wav"))
t.start()
with open(fifo, "wb") as f:
    f.write(open(source, "rb").read())
t.join()
print("written")
"""


def test_a_file_render_waits_for_its_input_without_the_lock(tmp_path):
    # The render blocks opening a FIFO until a writer comes: the writer's
    # thread could not come if the render held the lock, and both would hang.
    writewav(tmp_path / "in.wav", signal(16000, 2, 1), 16000)
    ECHO.render(tmp_path / "in.wav", tmp_path / "plain.wav")
    os.mkfifo(tmp_path / "fifo")
    try:
        run = subprocess.run([sys.executable, "-c", FIFO_RENDER, str(tmp_path / "in.wav"), str(tmp_path / "fifo"),
                              str(tmp_path / "out.wav")], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the render from a FIFO held the lock: its writer never came")
    assert run.stdout == "written\n", run.stderr
    assert (tmp_path / "out.wav").read_bytes() == (tmp_path / "plain.wav").read_bytes()


def test_outputs_kept_are_not_touched_by_renders_in_the_storage_of_freed_ones():
    # Each dropped output's storage serves a later render: none of it may be
    # storage that a kept output still holds.
    kept = []
    for i in range(60):
        y = ECHO.process(signal(2000 + 377 * (i % 9), 1 + i % 2, i), 16000)
        if i % 3 == 0:
            kept.append((y, y.copy()))
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda i: ECHO.process(signal(2000 + 377 * (i % 9), 2, i), 16000), range(60)))
    for y, copy in kept:
        assert np.array_equal(y, copy)
    x = signal(5000, 2, 99)
    first = ECHO.process(x, 16000).copy()
    for _ in range(4):
        assert np.array_equal(ECHO.process(x, 16000), first)
