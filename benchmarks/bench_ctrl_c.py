"""How soon Ctrl-C ends a call that would never end by itself.

A child interpreter loads a network with tol 0 (no Newton run converges) and a max_iter out of
reach, says that the call starts, and runs it: solve(), or solve_batch_scaled with two scenarios
per thread, every one of them endless. The parent waits --delay seconds after that word, sends
SIGINT and takes the time from the signal to the child's KeyboardInterrupt (both read the
machine's monotonic clock). Printed per network, backend and call: the median and the largest of
--repeat runs, beside the target of about 1 s.

What bounds the figure: signals are acted on between Newton iterations, so one iteration of the
call (of the slowest worker's scenario in a batch), plus, when the signal lands before the first
check, the rest of what runs before it: the linear initial guess of the solve or scenario, and on
a model's first solve (and on each worker's first scenario of every batch) the analysis of the
initial guess and of the Newton steps (pattern, orderings, symbolic factorisation). A batch adds
up to its wait slice (50 ms). A --delay of 0 lands the signal in a first solve's analysis; the
default of 1 s lands it in the Newton loop on networks whose analysis takes less.

The shared networks are looked up in --networks. --network FILE (repeatable) measures that file
instead, loaded with the base power --s-base (default 1e7 VA, that of the radial networks and of
benchmarks/bench_batch.py's generated ones). --write-grid BUSES PATH writes bench_batch.py's
meshed grid of BUSES buses (10.5 kV feeders of 100 buses hung from node 1, a loop from every fifth
bus, seeded with BUSES) to PATH and measures nothing: the meshed networks of the README's table.

Usage: .venv/bin/python benchmarks/bench_ctrl_c.py [--networks DIR] [--network FILE]
           [--s-base VA] [--backend NAME|all] [--repeat R] [--threads T] [--delay SECONDS]
       .venv/bin/python benchmarks/bench_ctrl_c.py --write-grid BUSES PATH
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

BACKENDS = ("scalar", "block", "klu_native")
TARGET = 1.0  # seconds
# The networks' base powers (their README).
NETWORKS = (("case1354pegase.json", 1e8), ("case9241pegase.json", 1e8),
            ("radial10000.json", 1e7))

# The child installs Python's own SIGINT handler itself: started from a script as a background
# job (`... &`), this program and its children begin with SIGINT ignored, and Python then
# installs no handler, so the signal would never interrupt the call.
CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from fluxweave import PowerFlowModel
path, s_base, backend, call, threads = sys.argv[1:6]
model = PowerFlowModel.from_pgm_json(path, s_base_va=float(s_base), backend=backend, tol=0.0,
                                     max_iter=10**15)
threads = int(threads)
try:
    print("calling", flush=True)  # inside: a signal sent at once is still the call's
    if call == "solve":
        model.solve()
    else:
        model.solve_batch_scaled([1.0] * (2 * threads), threads=threads)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def latency(path, s_base, backend, call, threads, delay):
    """Seconds from SIGINT to the child's KeyboardInterrupt."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, str(s_base), backend, call, str(threads)],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        if child.stdout.readline().strip() != "calling":
            raise RuntimeError("the child did not start its call")
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    word, at = out.split()[:2]
    if word != "interrupted":
        raise RuntimeError(f"the call ended with {word!r}")
    return float(at) - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--networks", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                           "shared", "networks"))
    parser.add_argument("--network", action="append", default=[],
                        help="measure this file (repeatable) instead of the shared networks")
    parser.add_argument("--s-base", type=float, default=1e7)
    parser.add_argument("--backend", default="all")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--delay", type=float, default=1.0)
    parser.add_argument("--write-grid", nargs=2, metavar=("BUSES", "PATH"),
                        help="write bench_batch.py's meshed grid of BUSES buses to PATH and stop")
    args = parser.parse_args()
    if args.write_grid:
        from bench_batch import generate

        buses = int(args.write_grid[0])
        with open(args.write_grid[1], "w", encoding="utf-8") as f:
            json.dump(generate(buses, True, seed=buses), f)
        return
    backends = BACKENDS if args.backend == "all" else (args.backend,)
    print(f"Ctrl-C latency, {args.repeat} runs each, signal {args.delay} s after the call starts; "
          f"target about {TARGET:.0f} s")
    files = ([(path, args.s_base) for path in args.network] or
             [(os.path.join(args.networks, name), s_base) for name, s_base in NETWORKS])
    for path, s_base in files:
        name = os.path.basename(path)
        if not os.path.exists(path):
            print(f"{name}: not found in {os.path.dirname(path)}, skipped")
            continue
        for backend in backends:
            for call in ("solve", "batch"):
                got = [latency(path, s_base, backend, call, args.threads, args.delay)
                       for _ in range(args.repeat)]
                label = call if call == "solve" else f"batch on {args.threads} threads"
                median = statistics.median(got) * 1e3
                print(f"{name:22} {backend:11} {label:18} median {median:7.1f} ms"
                      f"  max {max(got) * 1e3:7.1f} ms  target {TARGET * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
