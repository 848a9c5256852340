"""Bad input: refused with a message that says what is wrong, and nothing
written or left behind."""

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import vaultrine
from conftest import signal, writewav

ECHO = vaultrine.Echo(taps="250ms:0.5")
TONE = signal(4000, 1, 1)[:, 0]


def finite_but(where, value, shape=(4000, 2)):
    x = np.full(shape, 0.25, np.float32)
    x[where] = value
    return x


ARRAYS = [
    ("3 channels", np.zeros((4000, 3), np.int16), "the input has 3 channels; vaultrine takes mono or stereo"),
    ("frames on the second axis", np.zeros((2, 44100), np.int16),
     "samples of shape (2, 44100) have their frames along the second axis: give (frames, channels), here (44100, 2) (x.T)"),
    ("mono frames on the second axis", np.zeros((1, 500), np.float32), "have their frames along the second axis"),
    ("3-D", np.zeros((10, 2, 2), np.int16), "samples are (frames,) or (frames, channels), not an array of shape (10, 2, 2)"),
    ("a scalar", np.int16(3), "samples are (frames,) or (frames, channels), not an array of shape ()"),
    ("empty", np.zeros(0, np.int16), "the samples are empty (shape (0,)): there is nothing to echo"),
    ("no channel", np.zeros((100, 0), np.float64), "the samples are empty (shape (100, 0))"),
    ("int32", TONE.astype(np.int32), "samples are int16, float32 or float64, not int32"),
    ("float16", TONE.astype(np.float16), "samples are int16, float32 or float64, not float16"),
    ("a list of ints", [1, 2, 3], "samples are int16, float32 or float64, not int64"),
    ("NaN", finite_but((1234, 1), np.nan), "samples must be finite: nan at frame 1234, channel 1"),
    ("infinity", finite_but((7, 0), np.inf, (4000, 1)).astype(np.float64), "samples must be finite: inf at frame 7, channel 0"),
    ("-infinity, mono", finite_but(3999, -np.inf, 4000), "samples must be finite: -inf at frame 3999, channel 0"),
]


@pytest.mark.parametrize("name,x,message", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_a_bad_array_is_refused_with_what_is_wrong(name, x, message):
    with pytest.raises(ValueError) as e:
        ECHO.process(x, 16000)
    assert message in str(e.value)
    assert e.value.exit_code == 2  # as the command's for such an input file


RATES = [
    (0, "the input has no sample rate"),
    (10**9, "the input has a sample rate of 1000000000 Hz; vaultrine takes at most 768000 Hz"),
    (10**12, "the input has a sample rate of 1000000000000 Hz; vaultrine takes at most 768000 Hz"),
    (-10**12, "the input has no sample rate"),
    (-5, "the input has no sample rate"),
    (16000.5, "the rate is a whole number of Hz, not 16000.5"),
    (True, "the rate is a whole number of Hz, not True"),
]


@pytest.mark.parametrize("rate,message", RATES, ids=[str(r[0]) for r in RATES])
def test_a_bad_rate_is_refused(rate, message):
    with pytest.raises(ValueError) as e:
        ECHO.process(TONE, rate)
    assert str(e.value) == message
    assert e.value.exit_code == (1 if "whole number" in message else 2)
    with pytest.raises(ValueError) as e:
        ECHO.process_many([TONE], rate)
    assert str(e.value) == message.replace("the input", "clip 0")


# Named as the caller gave it: the argument rate, its value as given.
IMPULSE_RATES = [(r, "rate takes a whole number of Hz from 1000 to 768000, not %d" % r)
                 for r in (0, 999, 768001, 10**12, -10**12)] + [
    (16000.5, "the rate is a whole number of Hz, not 16000.5"),
]


@pytest.mark.parametrize("rate,message", IMPULSE_RATES, ids=[str(r[0]) for r in IMPULSE_RATES])
def test_an_impulse_at_a_rate_the_command_refuses_is_refused(rate, message):
    with pytest.raises(ValueError) as e:
        ECHO.impulse(rate)
    assert str(e.value) == message


NETWORKS = [
    (dict(taps="250"), "'250' is a time without a unit: did you mean 250ms?", 1),
    (dict(taps=["250ms:0.5", 7]), "a tap is a text such as \"250ms:0.5\", not 7", 1),
    (dict(feedback=50.5), "--feedback takes a whole percentage from -1000 to 1000, not 50.5", 1),
    (dict(preset="nope"), "no preset 'nope' (built in: slapback, pingpong, canyon, room; or give a FILE.json)", 1),
    (dict(channels=3), "channels takes a whole number of channels from 1 to 2, not 3", 1),
    (dict(damp="a lot"), "damp is a number, not 'a lot'", 1),
    (dict(taps="250ms:0.5", ringout=False, tail="2s"), "--tail sets the ring-out and --no-ringout stops it: give one", 1),
    (dict(taps="250ms:0.5", ringout=0, tail="1/2", bpm=120), "--tail sets the ring-out and --no-ringout stops it: give one", 1),
]


@pytest.mark.parametrize("settings,message,code", NETWORKS, ids=[str(n[0]) for n in NETWORKS])
def test_a_bad_network_is_refused_with_the_commands_message(settings, message, code):
    with pytest.raises(ValueError) as e:
        vaultrine.Echo(**settings)
    assert message in str(e.value)
    assert getattr(e.value, "exit_code", None) == code


def test_a_tail_without_ring_out_is_refused_where_the_two_meet():
    # A call's settings lie over the echo's: the two refuse each other there,
    # and a call that turns the ring-out back on takes the tail.
    with pytest.raises(ValueError, match="--tail sets the ring-out and --no-ringout stops it: give one"):
        vaultrine.Echo(taps="250ms:0.5", ringout=False).process(TONE, 16000, tail="2s")
    without = vaultrine.Echo(taps="250ms:0.5", ringout=False)
    assert without.process(TONE, 16000, ringout=True, tail="100ms").shape == (len(TONE) + 1600, 1)
    assert vaultrine.Echo(taps="250ms:0.5", ringout=True, tail="100ms").process(TONE, 16000).shape == (len(TONE) + 1600, 1)


def test_a_conflict_the_network_only_shows_in_a_render_is_refused_then():
    with pytest.raises(ValueError, match="crosses channels, which needs stereo output"):
        vaultrine.Echo(taps="250ms:0.5:x").process(TONE, 16000)
    with pytest.raises(ValueError, match=r"^no taps: give --tap DELAY\[:GAIN\] or --preset NAME"):
        vaultrine.Echo(taps=[]).process(TONE, 16000)
    with pytest.raises(TypeError, match="no setting wet"):
        ECHO.process(TONE, 16000, wet=3)


def listing(d):
    return sorted(str(p.relative_to(d)) for p in pathlib.Path(d).rglob("*"))


def test_a_file_that_cannot_be_read_is_an_oserror_and_writes_nothing(tmp_path):
    writewav(tmp_path / "good.wav", TONE, 16000)
    (tmp_path / "noise.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunkjunk")
    (tmp_path / "out.wav").write_bytes(b"keep me")
    before = listing(tmp_path)
    for source, message in [("missing.wav", "cannot read"), ("noise.wav", "noise.wav")]:
        with pytest.raises(OSError) as e:
            ECHO.render(tmp_path / source, tmp_path / "out.wav")
        assert message in str(e.value) and e.value.exit_code == 2
    assert listing(tmp_path) == before
    assert (tmp_path / "out.wav").read_bytes() == b"keep me"


def test_a_damaged_input_under_strict_leaves_output_as_it_was(tmp_path):
    writewav(tmp_path / "cut.wav", signal(16000, 2, 2), 16000)
    whole = (tmp_path / "cut.wav").read_bytes()
    (tmp_path / "cut.wav").write_bytes(whole[: len(whole) // 2])  # its header promises twice what it holds
    before = listing(tmp_path)
    with pytest.raises(OSError, match="ends before its header says: it holds 500 ms of the 1.00 s it promises"):
        ECHO.render(tmp_path / "cut.wav", tmp_path / "out.wav", strict=True)
    assert listing(tmp_path) == before
    with pytest.warns(vaultrine.EchoWarning, match="ends before its header says"):
        ECHO.render(tmp_path / "cut.wav", tmp_path / "out.wav")
    with pytest.raises(OSError, match="exists"):
        ECHO.render(tmp_path / "cut.wav", tmp_path / "out.wav", noclobber=True)


RENDER_INTO_READONLY = r"""
import sys, vaultrine
try:
    vaultrine.Echo(taps="250ms:0.5").render(sys.argv[1], sys.argv[2])
except OSError as e:
    print("OSError", e.exit_code, e)
"""


def test_a_read_only_output_directory_is_an_oserror_and_stays_empty(tmp_path):
    # Root writes anywhere: the render runs as nobody then.
    top = pathlib.Path(tempfile.mkdtemp(prefix="vaultrine-py-"))
    try:
        os.chmod(top, 0o755)
        writewav(top / "in.wav", TONE, 16000)
        os.chmod(top / "in.wav", 0o644)
        (top / "locked").mkdir(mode=0o555)
        os.chmod(top / "locked", 0o555)
        user = {"user": 65534, "group": 65534, "extra_groups": []} if os.getuid() == 0 else {}
        run = subprocess.run([sys.executable, "-c", RENDER_INTO_READONLY, str(top / "in.wav"), str(top / "locked" / "out.wav")],
                             capture_output=True, text=True, env=dict(os.environ), **user)
        assert run.stdout.startswith("OSError 3 "), run.stdout + run.stderr
        assert "locked" in run.stdout
        assert listing(top / "locked") == []
    finally:
        os.chmod(top / "locked", 0o755)
        for p in sorted(top.rglob("*"), reverse=True):
            p.rmdir() if p.is_dir() else p.unlink()
        top.rmdir()


def test_a_batch_goes_on_past_a_file_that_fails_and_leaves_nothing_of_it(tmp_path):
    names = ["a.wav", "b.wav", "bad.wav", "c.wav"]
    for i, n in enumerate(names):
        writewav(tmp_path / n, signal(8000, 1, i), 16000)
    (tmp_path / "bad.wav").write_bytes((tmp_path / "bad.wav").read_bytes()[:30])
    (tmp_path / "out").mkdir()
    failed = {}
    for n in names:
        try:
            ECHO.render(tmp_path / n, tmp_path / "out" / n)
        except OSError as e:
            failed[n] = str(e)
    assert list(failed) == ["bad.wav"]
    assert listing(tmp_path / "out") == ["a.wav", "b.wav", "c.wav"]
