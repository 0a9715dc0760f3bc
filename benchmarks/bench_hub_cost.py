"""What a node of many branches costs each backend: one solve with one Newton step.

Two shapes, each loaded with tol 1e-8 and max_iter 1, so that a solve is the linear initial guess
plus one Newton step (one Jacobian factorisation and solve) whatever the loads; such a solve
raises RuntimeError (not converged), which is timed as its end:
- a pure star: one 10.5 kV node (the source's) with L leaves, each joined to it by one cable and
  carrying one load (--star L ..., default 500 2000 4000);
- the meshed grid of benchmarks/bench_batch.py at N buses, written as bench_ctrl_c.py
  --write-grid writes it (--grid N ..., default 50000 100000 200000).
Per backend and size: the first solve (every analysis included), the best and median of --repeat
cached solves and the best of their CPU times.

--batch-memory N runs one batch of --threads scenarios (one per worker, scale 1.0) on the meshed
grid of N buses with --backend and prints the process's peak resident size after loading and
after the batch; run it alone, in a process of its own, once per thread count.

Usage: .venv/bin/python benchmarks/bench_hub_cost.py [--star L ...] [--grid N ...]
           [--backend NAME|all] [--repeat R]
       .venv/bin/python benchmarks/bench_hub_cost.py --batch-memory N --threads T --backend NAME
"""

import argparse
import json
import os
import resource
import statistics
import sys
import tempfile
import time

from bench_batch import generate
from fluxweave import PowerFlowModel

BACKENDS = ("klu_native", "block", "scalar")
S_BASE = 1e7


def star(leaves):
    """One source node with `leaves` radial leaves, each with a 15-75 kW load at pf 0.95."""
    nodes = [{"id": 1, "u_rated": 10.5e3}]
    lines, loads = [], []
    next_id = leaves + 1
    for k in range(leaves):
        leaf = k + 2
        km = 0.05 + 0.35 * (k % 97) / 96
        p = 15e3 + 60e3 * (k % 61) / 60
        nodes.append({"id": leaf, "u_rated": 10.5e3})
        next_id += 1
        lines.append({"id": next_id, "from_node": 1, "to_node": leaf, "from_status": 1,
                      "to_status": 1, "r1": 0.206 * km, "x1": 0.08 * km, "c1": 0.28e-6 * km,
                      "tan1": 0.0, "r0": 0.8 * km, "x0": 0.3 * km, "c0": 0.2e-6 * km})
        next_id += 1
        loads.append({"id": next_id, "node": leaf, "status": 1, "type": 0, "p_specified": p,
                      "q_specified": p * 0.3287})
    source = [{"id": next_id + 1, "node": 1, "status": 1, "u_ref": 1.0, "sk": 1e10,
               "rx_ratio": 0.1}]
    return {"version": "1.0", "type": "input", "is_batch": False, "attributes": {},
            "data": {"node": nodes, "line": lines, "sym_load": loads, "source": source}}


def one_step(model):
    """Wall and CPU seconds of one solve() that makes one Newton step (the CPU time, the engine
    running on the calling thread, is what other work on a busy machine inflates least)."""
    t0, c0 = time.perf_counter(), time.process_time()
    try:
        model.solve()
    except RuntimeError:
        pass  # max_iter 1 ends every run that has not converged at its first evaluation
    return time.perf_counter() - t0, time.process_time() - c0


def measure(label, path, backends, repeat):
    for backend in backends:
        model = PowerFlowModel.from_pgm_json(path, backend=backend, tol=1e-8, max_iter=1,
                                             s_base_va=S_BASE)
        first, _ = one_step(model)
        wall, cpu = zip(*[one_step(model) for _ in range(repeat)])
        print(f"{label:28} {backend:11} first {first * 1e3:9.2f} ms   cached best "
              f"{min(wall) * 1e3:9.2f} median {statistics.median(wall) * 1e3:9.2f} ms, "
              f"CPU best {min(cpu) * 1e3:9.2f} ms", flush=True)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # Linux: KiB


def batch_memory(n_buses, threads, backend, tmp):
    path = os.path.join(tmp, "grid.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(generate(n_buses, True, seed=n_buses), f)
    model = PowerFlowModel.from_pgm_json(path, backend=backend, tol=1e-8, max_iter=1,
                                         s_base_va=S_BASE)
    before = peak_mb()
    t0 = time.perf_counter()
    results = model.solve_batch_scaled([1.0] * threads, threads=threads)
    elapsed = time.perf_counter() - t0
    after = peak_mb()
    print(f"meshed {n_buses} buses, {backend}, batch of {len(results)} scenarios on {threads} "
          f"threads ({elapsed:.1f} s): peak resident {before:.0f} MiB after loading, "
          f"{after:.0f} MiB after the batch (+{after - before:.0f} MiB, "
          f"{(after - before) / threads:.0f} MiB per worker)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--star", type=int, nargs="*")
    parser.add_argument("--grid", type=int, nargs="*")
    parser.add_argument("--backend", default="all")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--batch-memory", type=int)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    backends = BACKENDS if args.backend == "all" else (args.backend,)
    with tempfile.TemporaryDirectory() as tmp:
        if args.batch_memory:
            batch_memory(args.batch_memory, args.threads, backends[0], tmp)
            return 0
        stars = [500, 2000, 4000] if args.star is None and args.grid is None else args.star or []
        grids = [50000, 100000, 200000] if args.star is None and args.grid is None else \
            args.grid or []
        path = os.path.join(tmp, "network.json")
        for leaves in stars:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(star(leaves), f)
            measure(f"star of {leaves} leaves", path, backends, args.repeat)
        for n in grids:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(generate(n, True, seed=n), f)
            measure(f"meshed grid, {n} buses", path, backends, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
