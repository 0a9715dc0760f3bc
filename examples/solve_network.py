"""Load the example network, solve its power flow and print the voltage of every bus.

The network (network.json beside this script): a 110 kV grid connection (the source) feeding a
110/20 kV transformer; three 20 kV feeders leave the busbar with a constant-power, a
constant-impedance (with a capacitor bank), a constant-current and an unbalanced load, and a
3 MW generator whose voltage regulator holds its bus at 1.02 pu.

Run it with:  python3 examples/solve_network.py [path/to/network.json]
"""

import json
import math
import pathlib
import sys

from fluxweave import PowerFlowModel

BUS_TYPES = {0: "slack", 1: "PV", 2: "PQ"}


def bus_labels(path: str, model: PowerFlowModel) -> list[str]:
    """One label per bus, in the model's bus order.

    The model numbers its buses: the nodes by ascending id, then one internal star bus per
    three-winding transformer (file order), then one virtual slack bus per in-service source
    (file order). The model holds no ids, so they are read from the file and put in that order.
    """
    data = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))["data"]
    labels = [f"node {node['id']}" for node in sorted(data["node"], key=lambda n: n["id"])]
    labels += [f"star {t['id']}" for t in data.get("three_winding_transformer", [])]
    labels += [f"source {s['id']}" for s in data["source"] if s["status"] != 0]
    # The count and the place of the slack buses must agree with the model itself.
    types = model.bus_spec()[0]
    slack_rows = [i for i, kind in enumerate(types) if kind == 0]
    source_rows = [i for i, label in enumerate(labels) if label.startswith("source ")]
    if len(labels) != model.n_nodes or slack_rows != source_rows:
        raise RuntimeError(f"{path}: the bus labels do not match the model's bus order")
    return labels


def main() -> None:
    default = pathlib.Path(__file__).resolve().parent / "network.json"
    path = sys.argv[1] if len(sys.argv) > 1 else str(default)

    model = PowerFlowModel.from_pgm_json(path)
    model.solve()

    labels = bus_labels(path, model)
    types = model.bus_spec()[0]
    print(f"{model.n_nodes} buses")
    print(f"{'bus':<12} {'type':<6} {'V [pu]':>8} {'angle [deg]':>12} {'V [kV]':>9}")
    for label, kind, pu, rad, kv in zip(labels, types, model.voltage_mag(), model.voltage_ang(),
                                        model.voltage_kv(), strict=True):
        print(f"{label:<12} {BUS_TYPES[kind]:<6} {pu:8.4f} {math.degrees(rad):12.3f} {kv:9.3f}")


if __name__ == "__main__":
    main()
