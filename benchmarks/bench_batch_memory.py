"""A long batch's memory and a batch's cost per scenario by thread count, beside a cached solve().

Memory: the peak growth of resident memory while solve_batch_scaled solves SCENARIOS (default
1,000) load-scaling scenarios of radial10000.json on 4 threads, against its target: at most twice
the size of the voltages it returns (two doubles per bus and scenario) plus the working sets of
the 4 workers (the growth of a batch of 4 scenarios on 4 threads, one scenario per worker). Each
measurement runs in a fresh interpreter, with the kernel's peak-RSS mark reset (clear_refs) just
before the batch, so that neither loading nor an earlier measurement counts.

Time: per scenario on 1, 2, 4 and 8 threads (those this process may use) on radial1000.json and
radial10000.json, beside a cached solve() of the same network, with the targets: on one thread at
most 1.1x a cached solve(); speed-up over one thread at least 0.8 t. Every scenario is the loaded
problem (scale 1.0), so a scenario makes the iterations of solve(). Figures on a machine shared
with other work are noisy: compare the best of --repeat runs.

Usage: python3 benchmarks/bench_batch_memory.py [--networks DIR] [--backend NAME|all]
                                                [--scenarios N] [--repeat R] [--skip-memory]
                                                [--skip-time]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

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


def report_memory(path, backend, scenarios, threads=4):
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


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report_time(path, backend, scenarios, repeat):
    model = PowerFlowModel.from_pgm_json(path, s_base_va=S_BASE, backend=backend)
    model.solve()
    solves = max(5, min(200, int(1.0 / max(best_of(1, model.solve), 1e-6))))

    def run_solves():
        for _ in range(solves):
            model.solve()

    solve_s = best_of(repeat, run_solves) / solves
    scales = [1.0] * scenarios
    usable = PowerFlowModel.default_threads()
    print(f"\n{os.path.basename(path)}: {model.n_nodes} buses, {scenarios} scenarios, backend "
          f"{backend!r}, {usable} usable cores")
    print(f"  cached solve(): {solve_s * 1e3:.3f} ms")
    print(f"  {'threads':>7} {'ms/scenario':>12} {'x solve()':>10} {'speed-up':>9} {'target':>9}"
          f"  status")
    per_scenario = {}
    for t in (1, 2, 4, 8):
        model.solve_batch_scaled(scales[:t], threads=t)  # builds and warms the pool for t
        elapsed = best_of(repeat, lambda: model.solve_batch_scaled(scales, threads=t))
        per_scenario[t] = elapsed / scenarios
        ratio = per_scenario[t] / solve_s
        if t == 1:
            target, ok = "<= 1.1", ratio <= 1.1
            speedup = 1.0
        else:
            speedup = per_scenario[1] / per_scenario[t]
            target, ok = f">= {0.8 * t:.1f}", speedup >= 0.8 * t
        note = "" if t <= usable else f" (only {usable} cores usable)"
        print(f"  {t:>7} {per_scenario[t] * 1e3:>12.3f} {ratio:>10.2f} {speedup:>9.2f} "
              f"{target:>9}  {'ok' if ok else 'MISSED'}{note}")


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
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--skip-time", action="store_true")
    args = parser.parse_args()
    backends = BACKENDS if args.backend == "all" else (args.backend,)
    big = os.path.join(args.networks, "radial10000.json")
    small = os.path.join(args.networks, "radial1000.json")
    if not args.skip_memory:
        for backend in backends:
            report_memory(big, backend, args.scenarios)
    if not args.skip_time:
        for path in (small, big):
            for backend in backends:
                report_time(path, backend, args.scenarios, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
