"""A long batch's memory.

The peak growth of resident memory while solve_batch_scaled solves SCENARIOS (default
1,000) load-scaling scenarios of radial10000.json on 4 threads, against its target: at most twice
the size of the voltages it returns (two doubles per bus and scenario) plus the working sets of
the 4 workers (the growth of a batch of 4 scenarios on 4 threads, one scenario per worker). Each
measurement runs in a fresh interpreter, with the kernel's peak-RSS mark reset (clear_refs) just
before the batch, so that neither loading nor an earlier measurement counts.

The time per scenario by thread count is benchmarks/bench_batch.py's.

Usage: .venv/bin/python benchmarks/bench_batch_memory.py [--networks DIR] [--backend NAME|all]
           [--scenarios N] [--threads T]
"""

import argparse
import gc
import json
import os
import subprocess
import sys

from fluxweave import PowerFlowModel

S_BASE = 1e7  # the radial networks' base power (their README)
BACKENDS = ("scalar", "block", "klu_native")


def status_kib(field):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def measure_memory(path, backend, scenarios, threads):
    """In this (fresh) process: the peak RSS growth of one batch, in bytes, and the bus count."""
    model = PowerFlowModel.from_pgm_json(path, s_base_va=S_BASE, backend=backend)
    model.solve()
    model.solve_batch_scaled([1.0], threads=threads)  # the pool, built and warm
    gc.collect()
    reset_peak()
    before = status_kib("VmRSS")
    results = model.solve_batch_scaled([1.0] * scenarios, threads=threads)
    peak = status_kib("VmHWM")
    assert len(results) == scenarios and all(r.converged for r in results)
    return {"growth": (peak - before) * 1024, "buses": model.n_nodes}


def memory_in_child(path, backend, scenarios, threads):
    out = subprocess.run(
        [sys.executable, __file__, "--measure-memory", path, backend, str(scenarios), str(threads)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def report_memory(path, backend, scenarios, threads):
    batch = memory_in_child(path, backend, scenarios, threads)
    workers = memory_in_child(path, backend, threads, threads)
    voltages = scenarios * batch["buses"] * 2 * 8
    target = 2 * voltages + workers["growth"]
    mb = 1e-6
    print(f"\n{os.path.basename(path)}: {scenarios} scenarios on {threads} threads, backend "
          f"{backend!r}, {batch['buses']} buses")
    print(f"  voltages returned            {voltages * mb:9.1f} MB")
    print(f"  workers' working sets        {workers['growth'] * mb:9.1f} MB "
          f"({threads} scenarios on {threads} threads)")
    print(f"  peak growth of the batch     {batch['growth'] * mb:9.1f} MB   target <= "
          f"{target * mb:.1f} MB (2 x voltages + working sets): "
          f"{'ok' if batch['growth'] <= target else 'ABOVE TARGET'}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure-memory":
        path, backend, scenarios, threads = sys.argv[2:6]
        print(json.dumps(measure_memory(path, backend, int(scenarios), int(threads))))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--networks", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                           "shared", "networks"))
    parser.add_argument("--backend", default="all", choices=BACKENDS + ("all",))
    parser.add_argument("--scenarios", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    backends = BACKENDS if args.backend == "all" else (args.backend,)
    path = os.path.join(args.networks, "radial10000.json")
    if not os.path.exists(path):
        print(f"radial10000.json: not found in {args.networks}, skipped")
        return 0
    for backend in backends:
        report_memory(path, backend, args.scenarios, args.threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
