"""A signal handler runs while a long render does on the main thread (Ctrl-C
stops it), and its exception stops the render: nothing returned, no OUTPUT."""

import signal
import time

import numpy as np
import pytest

import vaultrine
from conftest import writewav

ECHO = vaultrine.Echo(taps=["250ms:0.5", "130ms:0.3", "77ms:0.2", "333ms:0.1"], feedback=40, damp=0.5)
MINUTES = 10


class Alarm(Exception):
    pass


@pytest.fixture
def alarm():
    """SIGALRM raising Alarm, 50 ms after the test calls the fixture's start()."""

    def ring(*_):
        raise Alarm()

    before = signal.signal(signal.SIGALRM, ring)
    yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.05)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, before)


def long_input():
    return np.tile(np.arange(-3000, 3000, 7, dtype=np.int16), 44100 * 60 * MINUTES // 857 + 1)[: 44100 * 60 * MINUTES]


CALLS = ["process", "process of floats", "impulse", "render", "process_many"]


@pytest.mark.parametrize("call", CALLS)
def test_a_handlers_exception_stops_a_long_render(tmp_path, alarm, call):
    # Minutes of sound: the alarm comes while it renders. Were the handler
    # run only once the render was over, the exception would come after the
    # whole render's time, and a file render would have written OUTPUT.
    x = long_input()
    if call == "render":
        writewav(tmp_path / "long.wav", x, 44100)
    elif call == "process of floats":
        x = x / 32768.0
    clips = [x[i::8].copy() for i in range(8)] * 2

    def run(out):
        if call == "process_many":
            return ECHO.process_many(clips, 44100, threads=4)
        if call.startswith("process"):
            return ECHO.process(x, 44100)
        if call == "impulse":
            return ECHO.impulse(44100, "%ds" % (60 * MINUTES), channels=2)
        return ECHO.render(tmp_path / "long.wav", tmp_path / out)

    began = time.perf_counter()
    run("whole.wav")
    whole = time.perf_counter() - began
    alarm()
    began = time.perf_counter()
    with pytest.raises(Alarm):
        run("out.wav")
    stopped = time.perf_counter() - began
    assert stopped < whole / 2, (stopped, whole)
    assert not (tmp_path / "out.wav").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == (["long.wav", "whole.wav"] if call == "render" else [])


def test_a_render_off_the_main_thread_is_not_stopped_and_gives_its_output():
    from concurrent.futures import ThreadPoolExecutor

    x = long_input()[: 44100 * 20]
    with ThreadPoolExecutor(2) as pool:
        a, b = pool.map(lambda _: ECHO.process(x, 44100), range(2))
    assert np.array_equal(a, b) and np.array_equal(a, ECHO.process(x, 44100))
