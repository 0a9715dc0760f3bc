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


def bus_names(path: str) -> list[str]:
    """Bus order is the nodes by ascending id, then one bus per in-service source."""
    data = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))["data"]
    names = [f"node {node['id']}" for node in sorted(data["node"], key=lambda n: n["id"])]
    names += [f"source {s['id']}" for s in data["source"] if s["status"] != 0]
    return names


def main() -> None:
    default = pathlib.Path(__file__).resolve().parent / "network.json"
    path = sys.argv[1] if len(sys.argv) > 1 else str(default)

    model = PowerFlowModel.from_pgm_json(path)
    model.solve()

    names = bus_names(path)
    types = model.bus_spec()[0]
    print(f"{model.n_nodes} buses")
    print(f"{'bus':<12} {'type':<6} {'V [pu]':>8} {'angle [deg]':>12} {'V [kV]':>9}")
    for name, kind, pu, rad, kv in zip(names, types, model.voltage_mag(), model.voltage_ang(),
                                       model.voltage_kv()):
        print(f"{name:<12} {BUS_TYPES[kind]:<6} {pu:8.4f} {math.degrees(rad):12.3f} {kv:9.3f}")


if __name__ == "__main__":
    main()
