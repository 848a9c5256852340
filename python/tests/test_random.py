"""random_echo draws the network the command draws for a file of that name,
from the same seed and ranges (the batch's manifest tells it)."""

import json

import pytest

import vaultrine
from conftest import runcli, signal, writewav

DRAWS = [
    ("taps beside fixed ones", 5, {"taps": ["80ms..400ms:0.2..0.5"]}, {"fixed_taps": ["250ms:0.5", "1s:0.1"]}),
    ("taps", 3, {"taps": ["80ms..400ms:0.2..0.5", "10ms..20ms:0.1..0.2:x"]}, {"channels": 2}),
    ("feedback alone, under given taps", 0, {"feedback": "0..50"}, {"fixed_taps": ["250ms:0.5"]}),
    ("both, in frames, one gain", 9007199254740991, {"taps": ["100f..9000f:0.4"], "feedback": "10..10"}, {}),
    ("over a preset's taps and feedback", 17, {"taps": ["1s..2s:0.1..0.9"], "feedback": "-20..20"}, {"preset": "room"}),
]


def options(ranges, settings):
    out = [a for t in ranges.get("taps", []) for a in ("--random-tap", t)]
    out += ["--random-feedback", ranges["feedback"]] if "feedback" in ranges else []
    out += [a for t in settings.get("fixed_taps", []) for a in ("--tap", t)]
    out += ["--preset", settings["preset"]] if "preset" in settings else []
    out += ["--stereo"] if settings.get("channels") == 2 else []
    return out


@pytest.mark.parametrize("name,seed,ranges,settings", DRAWS, ids=[d[0] for d in DRAWS])
def test_the_network_drawn_is_the_commands_for_each_file(cli, tmp_path, name, seed, ranges, settings):
    files = ["a.wav", "take 2.wav", "b.flac.wav"]
    (tmp_path / "in").mkdir()
    for i, f in enumerate(files):
        writewav(tmp_path / "in" / f, signal(4000, 1, i), 16000)
    runcli(*options(ranges, settings), "--seed", seed, "--manifest", tmp_path / "m.jsonl", "-o", tmp_path / "out",
           *[tmp_path / "in" / f for f in files])
    told = {json.loads(l)["input"].rsplit("/", 1)[1]: json.loads(l)["network"] for l in open(tmp_path / "m.jsonl")}
    drawn = set()
    for f in files:
        echo = vaultrine.random_echo(seed, name=str(tmp_path / "in" / f), **ranges, **settings)
        assert echo.settings["taps"] == told[f]["taps"], f
        if "feedback" in ranges:
            assert echo.settings["feedback"] == told[f]["feedback"]
        assert vaultrine.random_echo(seed, name=f, **ranges, **settings) == echo  # the name, not the path
        drawn.add(repr(echo))
    assert len(drawn) == len(files)


def test_a_drawn_echo_renders_the_commands_bytes(cli, tmp_path):
    ranges = {"taps": ["80ms..400ms:0.2..0.6", "30ms..60ms:0.1..0.3"]}
    writewav(tmp_path / "in.wav", signal(16000, 2, 1), 16000)
    runcli("--random-tap", ranges["taps"][0], "--random-tap", ranges["taps"][1], "--seed", 42, tmp_path / "in.wav",
           tmp_path / "cli.wav")
    vaultrine.random_echo(42, name="in.wav", **ranges).render(tmp_path / "in.wav", tmp_path / "py.wav")
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()
    other = vaultrine.random_echo(43, name="in.wav", **ranges)
    assert other != vaultrine.random_echo(42, name="in.wav", **ranges)


BAD = [
    ({"taps": ["400ms..80ms"]}, "--random-tap takes a range LO..HI with LO at most HI, not 400ms..80ms"),
    ({"taps": "1/4..1/2"}, "--random-tap draws times, not note values: give ms, s or f (1/4..1/2)"),
    ({"feedback": "50..10"}, "--random-feedback takes a range LO..HI with LO at most HI, not 50..10"),
    ({"feedback": "0..5000"}, "--random-feedback takes a whole percentage from -1000 to 1000, not 5000"),
    ({"feedback": "0..1", "seed": -1}, "--seed takes a whole number"),
    ({}, "random_echo draws from ranges"),
]


@pytest.mark.parametrize("given,message", BAD, ids=[str(b[0]) for b in BAD])
def test_bad_ranges_are_refused_with_the_commands_message(given, message):
    given = dict(given)
    seed = given.pop("seed", 1)
    with pytest.raises(ValueError) as e:
        vaultrine.random_echo(seed, **given)
    assert str(e.value).startswith(message)
