"""The README's recipe for more files than one machine holds: Echo.render
mapped over files with Dask, here on worker processes of this machine."""

import pickle

import numpy as np
import pytest

import vaultrine
from conftest import runcli, signal, writewav

distributed = pytest.importorskip("dask.distributed")


def test_an_echo_travels_by_pickle_and_renders_the_same(tmp_path):
    echo = vaultrine.Echo(taps=["250ms:0.5", "375ms:0.3"], feedback=20, tail="1s", dither=False)
    copy = pickle.loads(pickle.dumps(echo))
    assert copy == echo and copy.settings == echo.settings
    x = signal(8000, 2, 3)
    assert np.array_equal(copy.process(x, 16000), echo.process(x, 16000))


def test_renders_mapped_on_a_cluster_write_the_commands_bytes(cli, tmp_path):
    settings = {"taps": ["250ms:0.5", "375ms:0.3,410ms:0.25"]}
    words = ["--tap", "250ms:0.5", "--tap", "375ms:0.3,410ms:0.25"]
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    names = ["clip%02d.wav" % i for i in range(9)]
    for i, n in enumerate(names):
        writewav(tmp_path / "in" / n, signal(8000 + 997 * i, 2, i), 16000)
    (tmp_path / "in" / "broken.wav").write_bytes(b"RIFF")
    names.insert(4, "broken.wav")

    echo = vaultrine.Echo(**settings)
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                  local_directory=str(tmp_path / "dask")) as cluster:
        with distributed.Client(cluster) as client:
            futures = client.map(echo.render, [str(tmp_path / "in" / n) for n in names],
                                 [str(tmp_path / "out" / n) for n in names], pure=False)
            distributed.wait(futures)
            workers = {w for f in futures for w in client.who_has(f).get(f.key, ())}
            failed = {n: f.exception() for n, f in zip(names, futures) if f.status == "error"}
            done = {n: f.result() for n, f in zip(names, futures) if f.status == "finished"}
    assert list(failed) == ["broken.wav"] and isinstance(failed["broken.wav"], OSError)
    assert len(workers) > 1
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(done)
    for n in done:
        runcli(*words, tmp_path / "in" / n, tmp_path / "cli.wav")
        assert (tmp_path / "out" / n).read_bytes() == (tmp_path / "cli.wav").read_bytes(), n
