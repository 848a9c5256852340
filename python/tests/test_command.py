"""The module against the command: process, render and impulse give the
command's samples, bytes and warnings for the same options."""

import subprocess
import warnings

import numpy as np
import pytest

import vaultrine
from conftest import readwav, runcli, signal, writewav


def words(settings):
    """Echo's keywords as the command's options."""
    out = []
    for key, value in settings.items():
        if key == "taps":
            for t in [value] if isinstance(value, str) else value:
                out += ["--tap", t]
        elif key == "channels":
            out.append("--mono" if value == 1 else "--stereo")
        elif key == "ringout":
            out.append("--ringout" if value else "--no-ringout")
        elif key == "dither":
            out += [] if value else ["--no-dither"]
        elif key in ("separate", "mono_to_stereo"):
            out += ["--" + key.replace("_", "-")] if value else []
        else:
            out += ["--" + key, str(value)]
    return out


FRAMES = 24000


def inputof(kind, rate):
    """(the array process takes, the file the command takes) for an input kind."""
    mono, stereo = signal(FRAMES, 1, 1), signal(FRAMES, 2, 2)
    if kind == "int16 mono":
        return mono[:, 0], dict(x=mono)
    if kind == "int16 stereo":
        return stereo, dict(x=stereo)
    if kind == "float32 mono, past full scale":
        f = (mono[:, 0] / 32768.0 * 5).astype(np.float32)
        return f, dict(x=f)
    if kind == "float64 stereo":
        f = stereo / 32768.0 * 1.7 + 1e-9  # finer than a float32 holds
        return f, dict(x=f)
    if kind in ("24-bit mono as float32", "24-bit stereo as float64"):
        c = 1 if "mono" in kind else 2
        wide = signal(FRAMES, c, 3).astype(np.int32) * 256 + np.arange(FRAMES * c).reshape(FRAMES, c) % 256 - 128
        dtype = np.float32 if "float32" in kind else np.float64
        return (wide / 2.0**23).astype(dtype), dict(x=wide, bits=24)
    raise KeyError(kind)


PLAIN = {"taps": ["250ms:0.5", "375ms:0.3,410ms:0.25"]}
TEMPO = {"taps": ["250ms:0.5:x", "1/4.:0.3"], "bpm": 96, "feedback": 30, "damp": 0.4}

CASES = [
    ("plain taps, mono", "int16 mono", PLAIN),
    ("plain taps, stereo", "int16 stereo", PLAIN),
    ("stereo to mono", "int16 stereo", dict(PLAIN, channels=1)),
    ("mono to stereo with cross", "int16 mono", dict(PLAIN, channels=2, cross=40)),
    ("mono to stereo, the worker's own layout", "int16 mono", dict(TEMPO, channels=2, mono_to_stereo=True)),
    ("tempo taps with feedback", "int16 stereo", TEMPO),
    ("separate channels", "int16 stereo", {"taps": ["250ms:0.5", "375ms:0.3:x"], "separate": True, "damp": 0.2}),
    ("a preset, ringing out", "int16 mono", {"preset": "canyon"}),
    ("a preset with a tail", "int16 stereo", {"preset": "room", "tail": "1.5s"}),
    ("no ring-out", "int16 stereo", {"preset": "pingpong", "ringout": False}),
    ("dry and dcdiv", "int16 mono", dict(PLAIN, dry=60, dcdiv=500, feedback=20)),
    ("damp without feedback", "int16 stereo", dict(PLAIN, damp=0.3)),
    ("float32, dithered and clipped", "float32 mono, past full scale", PLAIN),
    ("float32, rounded", "float32 mono, past full scale", dict(PLAIN, dither=False)),
    ("float64, dithered", "float64 stereo", TEMPO),
    ("float64, rounded", "float64 stereo", dict(TEMPO, dither=False)),
    ("float64, plain taps", "float64 stereo", PLAIN),
    ("24-bit as float32", "24-bit mono as float32", dict(TEMPO, channels=2)),
    ("24-bit as float32, plain taps", "24-bit mono as float32", PLAIN),
    ("24-bit as float64, rounded", "24-bit stereo as float64", dict(PLAIN, dither=False)),
]


@pytest.mark.parametrize("name,kind,settings", CASES, ids=[c[0] for c in CASES])
def test_process_gives_the_commands_samples_and_warnings(cli, tmp_path, name, kind, settings):
    rate = 16000
    x, file = inputof(kind, rate)
    writewav(tmp_path / "in.wav", file.pop("x"), rate, **file)
    run = runcli(*words(settings), tmp_path / "in.wav", tmp_path / "out.wav", quiet=False)
    expected, got_rate = readwav(tmp_path / "out.wav")
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        y = vaultrine.Echo(**settings).process(x, rate)
    assert got_rate == rate
    assert y.dtype == np.int16 and y.ndim == 2 and y.flags.c_contiguous
    assert y.shape == expected.shape
    assert np.array_equal(y, expected), "first difference at frame %d" % np.argwhere(y != expected)[0][0]
    said = [l[len("vaultrine: warning: "):] for l in run.stderr.splitlines() if l.startswith("vaultrine: warning: ")]
    assert [str(w.message) for w in told if w.category is vaultrine.EchoWarning] == said


def test_a_calls_keywords_change_only_that_call(tmp_path):
    x = signal(FRAMES, 1, 4)
    echo = vaultrine.Echo(taps="250ms:0.5", feedback=30)
    plain = echo.process(x, 16000)
    stereo = echo.process(x, 16000, channels=2, tail="1s")
    assert stereo.shape == (FRAMES + 16000, 2)
    assert np.array_equal(echo.process(x, 16000), plain)
    assert np.array_equal(stereo, vaultrine.Echo(taps="250ms:0.5", feedback=30, channels=2, tail="1s").process(x, 16000))


def test_an_array_in_any_layout_gives_what_its_plain_copy_gives():
    x = signal(12000, 2, 8)
    echo = vaultrine.Echo(**PLAIN)
    plain = echo.process(x, 16000)
    f = (x / 32768.0).astype(np.float32)
    for name, view in [("byte-swapped", x.astype(">i2")), ("Fortran order", np.asfortranarray(x)),
                       ("every other frame of twice as many", np.repeat(x, 2, axis=0)[::2]),
                       ("a list of lists", x.tolist() and np.asarray(x.tolist(), np.int16)),
                       ("an unaligned view", np.frombuffer(b"\0" + x.tobytes(), np.int16, offset=1).reshape(x.shape))]:
        assert np.array_equal(echo.process(view, 16000), plain), name
    assert np.array_equal(echo.process(f.astype(">f4"), 16000), echo.process(f, 16000))


RENDERS = [
    ("wav to wav", "in.wav", "out.wav", TEMPO, {}),
    ("to flac by extension", "in.wav", "out.flac", {"preset": "canyon", "tail": "2s"}, {}),
    ("float input to aiff, mono", "float.wav", "out.aiff", dict(PLAIN, channels=1), {}),
    ("by output type", "in.wav", "out.bin", PLAIN, {"output_type": "au"}),
    ("a raw input by type", "in.raw", "out.wav", PLAIN, {"input_type": "raw"}),
    ("to a stereo mp3", "in.wav", "out.mp3", TEMPO, {}),
]


@pytest.mark.parametrize("name,source,target,settings,types", RENDERS, ids=[r[0] for r in RENDERS])
def test_render_writes_the_commands_bytes(cli, tmp_path, name, source, target, settings, types):
    writewav(tmp_path / "in.wav", signal(FRAMES, 2, 5), 16000)
    writewav(tmp_path / "float.wav", (signal(FRAMES, 2, 6) / 20000.0).astype(np.float32), 16000)
    # A raw input is the command's own: 16-bit, 44.1 kHz stereo, little-endian.
    (tmp_path / "in.raw").write_bytes(signal(FRAMES, 2, 7).astype("<i2").tobytes())
    options = words(settings)
    if "output_type" in types:
        options = options + ["-t", types["output_type"]]
    source_args = ["-t", "raw", tmp_path / source] if "input_type" in types else [tmp_path / source]
    runcli(*options[: len(words(settings))], *source_args, *options[len(words(settings)) :], tmp_path / ("cli-" + target))
    done = vaultrine.Echo(**settings).render(tmp_path / source, tmp_path / target, **types)
    assert (tmp_path / target).read_bytes() == (tmp_path / ("cli-" + target)).read_bytes()
    assert done.output == str(tmp_path / target) and done.frames > FRAMES


IMPULSES = [
    ("a preset, 6 s, stereo", {"preset": "canyon"}, 44100, "6s"),
    ("taps, mono, until it dies away", dict(PLAIN, channels=1), 44100, None),
    ("tempo taps with feedback, stereo", TEMPO, 44100, None),
    ("tempo taps with feedback, 3 s", TEMPO, 44100, "3s"),
    ("taps, mono, at 16 kHz", dict(PLAIN, channels=1), 16000, None),
    ("tempo taps with feedback, at 48 kHz", TEMPO, 48000, None),
    ("tempo taps with feedback, 3 s at 48 kHz", TEMPO, 48000, "3s"),
]


@pytest.mark.parametrize("name,settings,rate,length", IMPULSES, ids=[i[0] for i in IMPULSES])
def test_impulse_is_the_commands(cli, tmp_path, name, settings, rate, length):
    extra = ["--length", length] if length else []
    runcli("--impulse", *words(settings), "-r", rate, *extra, tmp_path / "h.wav")
    expected, got_rate = readwav(tmp_path / "h.wav")
    h = vaultrine.Echo(**settings).impulse(rate, length)
    assert got_rate == rate and h.shape == expected.shape
    assert np.array_equal(h, expected)


def test_the_version_and_help_are_the_commands_and_the_modules(cli):
    first = subprocess.run([cli, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    assert first == "vaultrine " + vaultrine.__version__
    for documented in (vaultrine, vaultrine.Echo, vaultrine.Echo.process, vaultrine.Echo.process_many,
                       vaultrine.Echo.render, vaultrine.Echo.impulse, vaultrine.random_echo):
        assert documented.__doc__ and len(documented.__doc__.splitlines()) > 2, documented
