"""The example program solves the example network and prints one line per bus."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_example_runs_and_prints_every_bus():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "solve_network.py")],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0] == "8 buses"
    rows = [line.split() for line in out[2:]]
    assert len(rows) == 8
    # node 7 is held by its generator's voltage regulator, the source at its set-point.
    by_name = {" ".join(r[:2]): r for r in rows}
    assert by_name["node 7"][2:4] == ["PV", "1.0200"]
    assert by_name["source 10"][2:5] == ["slack", "1.0000", "0.000"]
    for r in rows:
        assert 0.95 < float(r[3]) < 1.05
