"""The example program solves the example network and prints one line per bus."""

import json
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


def test_example_transformers_are_rated_at_their_nodes_voltages():
    # fluxweave takes a two-winding transformer's ratio from its nodes' rated voltages, not from
    # its nameplate u1/u2 (README, "Conventions"): the example must not show numbers that a
    # tool using the nameplate ratio would not give.
    data = json.loads((ROOT / "examples" / "network.json").read_text(encoding="utf-8"))["data"]
    u_rated = {node["id"]: node["u_rated"] for node in data["node"]}
    assert data["transformer"]
    for t in data["transformer"]:
        assert (t["u1"], t["u2"]) == (u_rated[t["from_node"]], u_rated[t["to_node"]]), t["id"]


def test_example_labels_rows_in_the_model_bus_order(tmp_path):
    # A three-winding transformer adds a star bus between the nodes and the source's slack
    # bus: each row must still carry its own bus's label.
    trafo = {"id": 40, "node_1": 1, "node_2": 2, "node_3": 3, "status_1": 1, "status_2": 1,
             "status_3": 1, "u1": 110e3, "u2": 20e3, "u3": 10e3, "sn_1": 40e6, "sn_2": 25e6,
             "sn_3": 15e6, "uk_12": 0.1, "uk_13": 0.11, "uk_23": 0.12, "pk_12": 1e5,
             "pk_13": 1e5, "pk_23": 1e5, "i0": 0.0, "p0": 0.0, "clock_12": 0, "clock_13": 0,
             "tap_side": 0, "tap_pos": 0, "tap_min": 0, "tap_max": 0, "tap_nom": 0,
             "tap_size": 0.0}
    doc = {"data": {
        "node": [{"id": 3, "u_rated": 10e3}, {"id": 1, "u_rated": 110e3},
                 {"id": 2, "u_rated": 20e3}],
        "three_winding_transformer": [trafo],
        "source": [{"id": 9, "node": 1, "status": 1, "u_ref": 1.03, "sk": 1e10,
                    "rx_ratio": 0.1}],
        "sym_load": [{"id": 11, "node": 2, "status": 1, "type": 0, "p_specified": 5e6,
                      "q_specified": 1e6},
                     {"id": 12, "node": 3, "status": 1, "type": 0, "p_specified": 2e6,
                      "q_specified": 5e5}],
    }}
    path = tmp_path / "three_winding.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "solve_network.py"), str(path)],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0] == "5 buses"
    rows = [line.split() for line in out[2:]]
    assert [" ".join(r[:2]) for r in rows] == ["node 1", "node 2", "node 3", "star 40",
                                               "source 9"]
    assert rows[4][2:5] == ["slack", "1.0300", "0.000"]
    assert rows[3][2] == "PQ"
    # The star bus is based on winding 1's node: 110 kV.
    assert 100.0 < float(rows[3][5]) < 115.0
