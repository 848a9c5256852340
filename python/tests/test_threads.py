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
