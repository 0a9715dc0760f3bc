"""Batch solver throughput: load-scaling scenarios (solve_batch_scaled) by thread count.

For a 1,000-bus radial network and a 10,000-bus meshed one (10.5 kV feeders of 100 buses hung
from one source, constant-power loads of 15-75 kW at power factor 0.95; the meshed one closes a
loop from every fifth bus to its great-grandparent), and for the shared benchmark networks
radial1000.json and radial10000.json, the time per scenario of a batch of load scales on 1, 2, 4
and 8 threads, the speed-up over one thread, and a cached single solve() for comparison.
Targets, printed beside the figures: speed-up >= 0.8 t on t threads (a count beyond the cores
this process may use is marked); on one thread a scenario of the loaded problem costs at most
1.1 times a cached solve(). benchmarks/bench_batch_memory.py measures a long batch's memory.

Each batch is run once at its thread count before it is timed, so the pool is built and warm;
the timed call reuses it. Figures on a machine shared with other work are noisy: compare the
best of --repeat runs.

Optional yardstick: with --pgm, power-grid-model (installed in the benchmark's own environment,
never a dependency of fluxweave) solves the same scenarios on the same radial network as a
batch of sym_load updates.

The shared networks are looked up in --networks (default: shared/networks beside the
checkout); a file that is not there is named as skipped.

Usage: .venv/bin/python benchmarks/bench_batch.py [--networks DIR] [--scenarios N] [--repeat R]
           [--pgm] [--only radial|meshed] [--backend NAME]
"""

import argparse
import json
import math
import os
import random
import statistics
import sys
import tempfile
import time

from fluxweave import PowerFlowModel

S_BASE = 1e7


def generate(n_buses, meshed, seed):
    rng = random.Random(seed)
    nodes = [{"id": 1, "u_rated": 10.5e3}]
    lines, loads = [], []
    next_id = [n_buses + 1]

    def new_id():
        next_id[0] += 1
        return next_id[0]

    def cable(a, b):
        km = rng.uniform(0.05, 0.4)
        lines.append({"id": new_id(), "from_node": a, "to_node": b, "from_status": 1,
                      "to_status": 1, "r1": 0.206 * km, "x1": 0.08 * km, "c1": 0.28e-6 * km,
                      "tan1": 0.0, "r0": 0.8 * km, "x0": 0.3 * km, "c0": 0.2e-6 * km,
                      "tan0": 0.0, "i_n": 400.0})

    node = 1
    feeder_size = 100
    while node < n_buses:
        size = min(feeder_size, n_buses - node)
        ids = list(range(node + 1, node + 1 + size))
        parent = {}
        for k, i in enumerate(ids):
            parent[i] = 1 if k == 0 else ids[rng.randrange(0, k)]
        for k, i in enumerate(ids):
            nodes.append({"id": i, "u_rated": 10.5e3})
            cable(parent[i], i)
            p = rng.uniform(15e3, 75e3)
            loads.append({"id": new_id(), "node": i, "status": 1, "type": 0,
                          "p_specified": p, "q_specified": p * math.tan(math.acos(0.95))})
            if meshed and k % 5 == 4:
                ggp = parent.get(parent.get(parent[i], 1), 1)
                if ggp != parent[i] and ggp != i:
                    cable(ggp, i)
        node += size
    source = [{"id": new_id(), "node": 1, "status": 1, "u_ref": 1.0, "sk": 1e10,
               "rx_ratio": 0.1}]
    return {"version": "1.0", "type": "input", "is_batch": False, "attributes": {},
            "data": {"node": nodes, "line": lines, "sym_load": loads, "source": source}}


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


THREAD_COUNTS = (1, 2, 4, 8)


def bench_fluxweave(name, path, scales, repeat, backend):
    model = PowerFlowModel.from_pgm_json(path, s_base_va=S_BASE, backend=backend)
    model.solve()
    # The mean of a run of solves, like the batch's mean per scenario; the best of the repeats.
    solves = max(5, min(200, int(1.0 / max(best_of(1, model.solve), 1e-6))))

    def run_solves():
        for _ in range(solves):
            model.solve()

    solve_s = best_of(repeat, run_solves) / solves
    print(f"\n{name}: {model.n_nodes} buses, {len(scales)} scenarios, backend {backend!r}")
    print(f"  cached solve(): {solve_s * 1e3:.3f} ms")
    print(f"  {'threads':>7} {'ms/scenario':>12} {'speed-up':>9} {'target':>8}  status")
    per_scenario = {}
    cores = PowerFlowModel.default_threads()
    for t in THREAD_COUNTS:
        model.solve_batch_scaled(scales[:t], threads=t)  # builds and warms the pool for t
        results = []
        elapsed = best_of(repeat, lambda: results.append(model.solve_batch_scaled(scales,
                                                                                 threads=t)))
        assert all(r.converged for r in results[-1]), "a scenario did not converge"
        results.clear()
        per_scenario[t] = elapsed / len(scales)
        speedup = per_scenario[1] / per_scenario[t]
        target = 0.8 * t
        ok = speedup >= target
        beyond = "" if t <= cores else f" (only {cores} cores usable)"
        print(f"  {t:>7} {per_scenario[t] * 1e3:>12.3f} {speedup:>9.2f} {'>= ' + format(target, '.1f'):>8}"
              f"  {'ok' if ok else 'BELOW TARGET'}{beyond}")
    # The one-thread target compares like with like: a batch of the loaded problem itself (scale
    # 1.0, the iterations of solve()) against solve(); the varied scales above may need an
    # iteration more or less than the loaded case.
    same = [1.0] * len(scales)
    model.solve_batch_scaled(same[:1], threads=1)
    same_results = []
    same_s = best_of(repeat, lambda: same_results.append(model.solve_batch_scaled(same, threads=1)))
    same_s /= len(same)
    iters_varied = statistics.mean(r.iterations for r in model.solve_batch_scaled(scales[:50], 1))
    iters_same = same_results[-1][0].iterations
    same_results.clear()
    ok = same_s <= 1.1 * solve_s
    print(f"  one thread, scale 1.0 ({iters_same} iterations, as solve()): {same_s * 1e3:.3f} ms per "
          f"scenario, {same_s / solve_s:.2f} x cached solve() {solve_s * 1e3:.3f} ms "
          f"(target <= 1.1 x): {'ok' if ok else 'ABOVE TARGET'}")
    print(f"  (the varied scales average {iters_varied:.2f} iterations)")
    return per_scenario


def bench_pgm(path, scales, repeat):
    try:
        import numpy as np
        from power_grid_model import CalculationMethod, ComponentType, DatasetType, PowerGridModel
        from power_grid_model import initialize_array
        from power_grid_model.utils import json_deserialize
    except ImportError as e:
        print(f"  power-grid-model not importable here ({e}); skipped")
        return
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    # Empty sections of components that older releases do not know are dropped.
    document["data"] = {k: v for k, v in document["data"].items() if v}
    data = json_deserialize(json.dumps(document))
    model = PowerGridModel(data, system_frequency=50.0)
    loads = data[ComponentType.sym_load]
    update = initialize_array(DatasetType.update, ComponentType.sym_load,
                              (len(scales), len(loads)))
    update["id"] = loads["id"]
    factors = np.asarray(scales)[:, None]
    update["p_specified"] = loads["p_specified"][None, :] * factors
    update["q_specified"] = loads["q_specified"][None, :] * factors
    for t in THREAD_COUNTS:
        def run():
            model.calculate_power_flow(update_data={ComponentType.sym_load: update},
                                       calculation_method=CalculationMethod.newton_raphson,
                                       error_tolerance=1e-6, threading=t)
        run()
        elapsed = best_of(repeat, run)
        print(f"  power-grid-model, {t} threads: {elapsed / len(scales) * 1e3:.3f} ms/scenario")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenarios", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--pgm", action="store_true", help="run power-grid-model as a yardstick")
    parser.add_argument("--only", choices=["radial", "meshed"])
    parser.add_argument("--backend", default="scalar")
    parser.add_argument("--networks", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                           "shared", "networks"))
    args = parser.parse_args()
    rng = random.Random(12)
    scales = [rng.uniform(0.6, 1.3) for _ in range(args.scenarios)]
    print(f"fluxweave batch benchmark: {PowerFlowModel.default_threads()} usable cores")
    with tempfile.TemporaryDirectory() as tmp:
        for name, n, meshed in (("radial", 1001, False), ("meshed", 10001, True)):
            if args.only and args.only != name:
                continue
            path = os.path.join(tmp, f"{name}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(generate(n, meshed, seed=n), f)
            bench_fluxweave(f"{name} {n - 1} buses (+ source bus)", path, scales, args.repeat,
                            args.backend)
            if args.pgm and name == "radial":
                bench_pgm(path, scales, args.repeat)
    for name in ("radial1000.json", "radial10000.json"):
        if args.only not in (None, "radial"):
            break
        path = os.path.join(args.networks, name)
        if not os.path.exists(path):
            print(f"\n{name}: not found in {args.networks}, skipped")
            continue
        bench_fluxweave(f"{name} (shared benchmark network)", path, scales, args.repeat,
                        args.backend)
        if name == "radial1000.json":
            print("  power-grid-model 1.13 as quoted in the networks' README for this file: "
                  "0.86-0.93 ms/scenario on 1 thread, 0.13 ms/scenario on 8 threads")
            if args.pgm:
                bench_pgm(path, scales, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
