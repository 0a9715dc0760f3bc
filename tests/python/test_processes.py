"""A model in other people's processes: forked children and Ctrl-C.

Each case runs in a child interpreter with a timeout, so that a hang fails the test instead of
the suite.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

TIMEOUT = 120


def run_script(script: str) -> subprocess.CompletedProcess:
    """Runs the script in a child interpreter, in a session of its own: should it outlive TIMEOUT,
    its whole process group is killed, the processes that it forked (and that hold its output
    pipes) included, and the test fails."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)  # the leader is not reaped yet: the group is ours
        out, err = child.communicate()
        pytest.fail(f"timed out after {TIMEOUT} s\nstdout:\n{out}\nstderr:\n{err}")
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def expect_child_and_parent_ok(script: str) -> subprocess.CompletedProcess:
    """Runs a script that forks and prints "child <exit status>", then "parent <check>"."""
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["child 0", "parent True"], done.stderr
    return done


# ---- forked children ----------------------------------------------------------------------------

# What a child made by fork() does with a model whose batch pool the parent made and used: the
# parent's workers do not exist there, so the child must neither wait for them nor join them.
CHILD_BODIES = {
    # The next batch, at the cached count and at another, builds a fresh pool.
    "batch_then_exit": """
        again = model.solve_batch([[]], threads=2)
        other = model.solve_batch([[]], threads=3)
        same = [r.voltage_mag for r in again + other] == [r.voltage_mag for r in before] * 2
        sys.exit(0 if same else 3)
    """,
    # A plain exit: the interpreter's teardown drops the model and its pool.
    "plain_exit": """
        sys.exit(0)
    """,
    # Dropping the model by hand, then a new model's batch.
    "drop_then_new_model": """
        del model
        gc.collect()
        fresh = PowerFlowModel.from_pgm_json(PATH)
        sys.exit(0 if fresh.solve_batch([[]], threads=2)[0].converged else 3)
    """,
}


@pytest.mark.parametrize("body", CHILD_BODIES.values(), ids=CHILD_BODIES.keys())
def test_forked_child_finishes(data_path, body):
    script = f"""
import gc, os, sys
from fluxweave import PowerFlowModel
PATH = {data_path("mixed")!r}
model = PowerFlowModel.from_pgm_json(PATH)
before = model.solve_batch([[]], threads=2)
pid = os.fork()
if pid == 0:
    try:
{textwrap.indent(textwrap.dedent(body), "        ")}
    except SystemExit:
        raise
    except BaseException:
        import traceback
        traceback.print_exc()
        os._exit(4)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
# The parent's pool is untouched by the child.
after = model.solve_batch([[]], threads=2)
print("parent", [r.voltage_mag for r in after] == [r.voltage_mag for r in before])
"""
    expect_child_and_parent_ok(script)


# multiprocessing's default start method on Linux forks: workers inherit a model that has run a
# batch and run batches of their own.
def test_multiprocessing_fork_workers_run_batches(data_path):
    script = f"""
import multiprocessing
from fluxweave import PowerFlowModel
model = PowerFlowModel.from_pgm_json({data_path("mixed")!r})
reference = model.solve_batch_scaled([0.5, 1.0], threads=2)

def work(scale):
    return [r.voltage_mag for r in model.solve_batch_scaled([scale], threads=2)][0]

if __name__ == "__main__":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map(work, [0.5, 1.0])
    print(got == [r.voltage_mag for r in reference])
"""
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"


# ---- Ctrl-C ------------------------------------------------------------------------------------

# Models whose calls run for minutes unless interrupted. With tol 0 no Newton run converges. On
# the endless model max_iter is out of reach, so a solve and every scenario of a batch iterate
# until they are stopped. On the bounded model every run ends after 1000 iterations (a few
# milliseconds), so only a batch of very many scenarios runs long.
ENDLESS = "tol=0.0, max_iter=10**15"
BOUNDED = "tol=0.0, max_iter=1000"

# After the interruption the same model, not reset, must answer as a fresh one does.
# - Bounded: the solve (which runs out of iterations) and a batch on the cached pool give a fresh
#   model's voltages and records, bit for bit.
# - Endless: nothing ends by itself, so the child stops the next solve with an alarm of its own
#   once it has long settled; its voltages must be a converged solve's, to rounding.
AFTER = {
    BOUNDED: """
        def answers(m):
            try:
                m.solve()
            except RuntimeError as e:
                assert "did not converge within 1000 iterations" in str(e), e
            batch = m.solve_batch_scaled([0.5, 1.0], threads=2)
            return (m.voltage_mag(), m.voltage_ang(),
                    [(r.voltage_mag, r.voltage_ang, r.iterations, r.max_mismatch) for r in batch])
        same = answers(model) == answers(PowerFlowModel.from_pgm_json(PATH, **LOAD))
    """,
    ENDLESS: """
        class Alarm(Exception):
            pass
        def alarm(signum, frame):
            raise Alarm
        signal.signal(signal.SIGALRM, alarm)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            model.solve()
        except Alarm:
            pass
        reference = PowerFlowModel.from_pgm_json(PATH, tol=1e-12, max_iter=50)
        reference.solve()
        same = all(
            abs(a - b) < 1e-9
            for got, want in [(model.voltage_mag(), reference.voltage_mag()),
                              (model.voltage_ang(), reference.voltage_ang())]
            for a, b in zip(got, want, strict=True)
        )
    """,
}

LONG_CALLS = {
    "batch_of_endless_scenarios": (
        ENDLESS,
        "model.solve_batch_scaled([1.0, 0.5, 1.5, 0.8, 1.2], threads=2)",
    ),
    "endless_solve": (ENDLESS, "model.solve()"),
    "batch_of_many_scenarios": (BOUNDED, "model.solve_batch_scaled([1.0] * 100000, threads=2)"),
}

# The parent sends SIGINT this long after the child says that the call starts; the call must
# have run at least MIN_RUN when it is interrupted, which a signal that landed before the call
# began (and so was raised at once) cannot give.
DELAY = 0.5
MIN_RUN = 0.4


@pytest.mark.parametrize("load, call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_interrupts_the_running_call_and_the_model_answers_as_before(
    data_path, load, call
):
    script = f"""
import signal, sys, time
from fluxweave import PowerFlowModel
PATH = {data_path("mixed")!r}
LOAD = dict({load})
model = PowerFlowModel.from_pgm_json(PATH, **LOAD)
print("calling", flush=True)
start = time.monotonic()
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    now = time.monotonic()
    print("interrupted", now, now - start, flush=True)
{textwrap.dedent(AFTER[load])}
print("same", same, flush=True)
"""
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    watchdog = threading.Timer(TIMEOUT, child.kill)  # also ends a child that never gets going
    watchdog.start()
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(DELAY)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.split("\n")
    assert child.returncode == 0, err
    word, at, ran = lines[0].split()
    assert word == "interrupted", err
    assert float(ran) >= MIN_RUN
    # The call would run for minutes; the signal is acted on within a wait slice of the batch
    # and one Newton iteration (monotonic clocks are shared by the processes of one machine).
    latency = float(at) - sent
    print(f"Ctrl-C latency {latency * 1e3:.1f} ms")
    assert latency < 10.0
    assert lines[1] == "same True", err


# ---- whose model it is in a forked child -------------------------------------------------------

SENT = "fluxweave::python::PowerFlowModel is unsendable, but sent to another thread"
LOST = (
    "fluxweave::python::PowerFlowModel was in use by another thread when this process was "
    "forked, and that call cannot end here: load the model again in this process"
)

# A child made by fork() holds only the thread that forked, on which the caller's code goes on:
# the model belongs to that thread there, whichever thread of the parent made it and whichever
# thread of the child touches it first. Each body runs in the child, on the forking thread, and
# gives the child's exit status; `helper(fn)` runs fn on a new thread of the child and returns
# what it raised (or None).
IN_THE_CHILD = {
    # A helper thread that reads the model first takes nothing; the forking thread then solves and
    # runs a batch with the parent's answers; the helper is still refused; dropping the model on
    # the forking thread reports nothing.
    "helper_first_then_use": """
        first = helper(lambda: model.n_nodes)
        if not (isinstance(first, RuntimeError) and str(first).startswith(SENT)):
            return 2
        model.solve()
        if model.voltage_mag() != solved:
            return 3
        if [r.voltage_mag for r in model.solve_batch([[]], threads=2)] != batch:
            return 4
        if not isinstance(helper(lambda: model.solve()), RuntimeError):
            return 5
        del model
        gc.collect()
        return 6 if reported else 0
    """,
    # Dropped without a call, on the forking thread.
    "drop_unused": """
        del model
        gc.collect()
        return 6 if reported else 0
    """,
    # Dropped on a helper thread of the child: quiet too.
    "drop_on_a_helper": """
        holder = [model]
        del model
        helper(holder.clear)
        return 6 if reported else 0
    """,
}

# The thread of the parent that forks: the model's creator (the main thread) or another one. The
# wrong-thread message says "created on" while the owner is the creator, "owned by" otherwise.
FORKING_THREADS = {
    "forked_by_the_creator": ("fork_here()", "created on thread"),
    "forked_by_another_thread": (
        "t = threading.Thread(target=fork_here); t.start(); t.join()",
        "owned by thread",
    ),
}


@pytest.mark.parametrize("fork, owner_word", FORKING_THREADS.values(), ids=FORKING_THREADS.keys())
@pytest.mark.parametrize("body", IN_THE_CHILD.values(), ids=IN_THE_CHILD.keys())
def test_forked_child_model_belongs_to_the_forking_thread(data_path, body, fork, owner_word):
    script = f"""
import gc, os, sys, threading, traceback
from fluxweave import PowerFlowModel
SENT = {SENT!r}
model = PowerFlowModel.from_pgm_json({data_path("mixed")!r})
model.solve()
solved = model.voltage_mag()
batch = [r.voltage_mag for r in model.solve_batch([[]], threads=2)]
reported = []

def helper(fn):
    raised = []
    def run():
        try:
            fn()
        except Exception as e:
            raised.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if raised and not str(raised[0]).startswith(SENT + " ({owner_word} "):
        print("wrong message:", raised[0], file=sys.stderr)
    return raised[0] if raised else None

def child():
    global model
{textwrap.indent(textwrap.dedent(body), "    ")}

def fork_here():
    pid = os.fork()
    if pid == 0:
        sys.unraisablehook = lambda info: reported.append(info.exc_value)
        try:
            status = child()
        except BaseException:
            traceback.print_exc()
            status = 7
        sys.stderr.flush()
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))

{fork}
# The parent's model still belongs to its creator.
print("parent", model.n_nodes > 0)
"""
    done = expect_child_and_parent_ok(script)
    assert "wrong message" not in done.stderr, done.stderr


# In a forked child too, a model made on a thread of the child that has ended refuses every later
# thread of the child, which may carry the ended thread's id or a parent thread's.
def test_forked_child_model_whose_creator_ended_refuses_every_thread(data_path):
    script = f"""
import os, threading
from fluxweave import PowerFlowModel
SENT = {SENT!r}

def on_new_thread(fn):
    out = []
    def run():
        try:
            out.append(fn())
        except RuntimeError as e:
            out.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]

busy = threading.Event()
parent_thread = threading.Thread(target=busy.wait)  # alive at the fork, gone in the child
parent_thread.start()
pid = os.fork()
if pid == 0:
    model = on_new_thread(lambda: PowerFlowModel.from_pgm_json({data_path("two_bus")!r}))
    refused = [on_new_thread(lambda: model.n_nodes) for _ in range(100)]
    ok = all(isinstance(e, RuntimeError) and str(e).startswith(SENT) for e in refused)
    os._exit(0 if ok else 3)
busy.set()
parent_thread.join()
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
print("parent", True)
"""
    expect_child_and_parent_ok(script)


# A fork while a call on the model is in progress. The call runs Python code (a scenario list's
# iteration) with the model's borrow held.
# - Another thread forks: that call does not go on in the child, so the model is lost there, for
#   every call and thread, with a message that says to load it again; a new model works.
# - The caller itself forks, inside its call: the call goes on in both processes and gives the
#   parent's answers; a call nested in it meets the call's borrow in both; and the model is usable
#   afterwards in both.
def test_fork_during_another_threads_call_loses_the_model_in_the_child(data_path):
    script = f"""
import os, sys, threading
from fluxweave import PowerFlowModel
PATH = {data_path("mixed")!r}
LOST = {LOST!r}
model = PowerFlowModel.from_pgm_json(PATH)
inside, forked = threading.Event(), threading.Event()

class Scenarios:
    def __getitem__(self, i):
        return [[]][i]

    def __iter__(self):
        inside.set()
        forked.wait()  # releases the interpreter lock: the other thread forks meanwhile
        return iter([[]])

def fork_during_the_call():
    inside.wait()
    pid = os.fork()
    if pid == 0:
        messages = set()
        for call in (lambda: model.n_nodes, model.solve, lambda: model.solve_batch([[]])):
            try:
                call()
            except RuntimeError as e:
                messages.add(str(e))
        fresh = PowerFlowModel.from_pgm_json(PATH)
        fresh.solve()
        os._exit(0 if messages == {{LOST}} else 3)
    forked.set()
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))

t = threading.Thread(target=fork_during_the_call, daemon=True)
t.start()
results = model.solve_batch(Scenarios(), threads=2)
t.join()
model.solve()
print("parent", results[0].converged)
"""
    expect_child_and_parent_ok(script)


def test_fork_inside_the_owners_own_call_goes_on_in_the_child(data_path):
    script = f"""
import os, sys
from fluxweave import PowerFlowModel
model = PowerFlowModel.from_pgm_json({data_path("mixed")!r})
expected = [r.voltage_mag for r in model.solve_batch([[]], threads=2)]
pid = None

inner = None

class Scenarios:
    def __getitem__(self, i):
        return [[]][i]

    def __iter__(self):
        global pid, inner
        pid = os.fork()
        # The batch is still running here, in both processes: the model answers as it does to
        # any call nested in one of its own, not as a model lost at the fork.
        try:
            model.n_nodes
        except RuntimeError as e:
            inner = str(e)
        return iter([[]])

got = [r.voltage_mag for r in model.solve_batch(Scenarios(), threads=2)]
model.solve()  # the borrow was released in both processes
ok = got == expected and model.n_nodes > 0 and inner == "Already mutably borrowed"
if pid == 0:
    os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
print("parent", ok)
"""
    expect_child_and_parent_ok(script)


# A signal handler that forks while a batch waits for its workers: the workers stay in the parent,
# so the child's call must end at once, with an error that says so, and not wait for them. The
# model is usable in the child (its next batch starts new workers) and the parent's batch gives
# its results as if nothing happened. The handler forks only inside the call, once it has
# converted its arguments (the first factor's __float__ marks that), so that the fork lands in
# the wait; a child whose call returned all the same (the batch ended before the handler ran)
# says so, and the parent tries again. Timers do not pass across fork, so the child sets an alarm
# of its own whose default action ends it: a child that waited for the parent's workers would
# otherwise hang for ever, and the parent with it.
WORKERS_LEFT = "the batch's workers did not survive the fork"


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("backend", ["scalar", "block", "klu_native"])
def test_fork_while_a_batch_waits_ends_the_childs_call(data_path, backend, threads):
    script = f"""
import os, signal, sys
from fluxweave import PowerFlowModel
model = PowerFlowModel.from_pgm_json(
    {data_path("mixed")!r}, backend={backend!r}, tol=0.0, max_iter=1000)
THREADS = {threads}
MISSED = 9

def record(r):
    return r.voltage_mag, r.voltage_ang, r.iterations, r.max_mismatch

expected = record(model.solve_batch_scaled([1.0], threads=THREADS)[0])
main_code = sys._getframe().f_code
calling, started, forked = [], [], []

class First:
    def __float__(self):
        started.append(True)
        return 1.0

def on_alarm(signum, frame):
    if calling and started and not forked and frame.f_code is main_code:
        forked.append(os.fork())
        if forked == [0]:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm({TIMEOUT // 2})

signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
while True:
    started.clear()
    calling.append(True)
    try:
        results = model.solve_batch_scaled([First()] + [1.0] * 299, threads=THREADS)
    except RuntimeError as e:
        if forked != [0]:
            raise
        # The child: the call ended without the parent's workers; the model still works here.
        again = model.solve_batch_scaled([1.0, 1.0], threads=THREADS)
        ok = WORKERS in str(e) and [record(r) for r in again] == [expected] * 2
        os._exit(0 if ok and model.n_nodes > 0 else 3)
    calling.clear()
    if forked == [0]:
        os._exit(MISSED)
    if forked:
        _, status = os.waitpid(forked[0], 0)
        if os.waitstatus_to_exitcode(status) != MISSED:
            break
        forked.clear()
signal.setitimer(signal.ITIMER_REAL, 0)
print("child", os.waitstatus_to_exitcode(status))
print("parent", [record(r) for r in results] == [expected] * 300)
""".replace("WORKERS", repr(WORKERS_LEFT))
    expect_child_and_parent_ok(script)


# multiprocessing's fork pool with maxtasksperchild forks its first worker from the main thread and
# every replacement worker from its handler thread: each of the three tasks runs in a fresh
# worker, and each uses the model that the parent loaded.
def test_fork_pool_replacement_workers_use_the_model(data_path):
    script = f"""
import multiprocessing
from fluxweave import PowerFlowModel
model = PowerFlowModel.from_pgm_json({data_path("mixed")!r})
SCALES = [0.5, 1.0, 1.5]

def work(scale):
    model.solve()
    return model.voltage_mag(), model.solve_batch_scaled([scale], threads=2)[0].voltage_mag

if __name__ == "__main__":
    model.solve()
    solved = model.voltage_mag()
    expected = [(solved, r.voltage_mag) for r in model.solve_batch_scaled(SCALES, threads=2)]
    with multiprocessing.get_context("fork").Pool(1, maxtasksperchild=1) as pool:
        got = pool.map_async(work, SCALES).get(timeout={TIMEOUT // 2})
    print(got == expected)
"""
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"
