"""The creating-thread rule: calls from another thread, and models dropped on another thread."""

import ctypes
import gc
import re
import sys
import threading
import time
import weakref

import pytest

from fluxweave import PowerFlowModel

SENT = "fluxweave::python::PowerFlowModel is unsendable, but sent to another thread"

CALLS = [
    ("solve", lambda m: m.solve()),
    ("reset", lambda m: m.reset()),
    ("n_nodes", lambda m: m.n_nodes),
    ("voltage_mag", lambda m: m.voltage_mag()),
    ("voltage_ang", lambda m: m.voltage_ang()),
    ("voltage_kv", lambda m: m.voltage_kv()),
    ("bus_spec", lambda m: m.bus_spec()),
    ("ybus_triplets", lambda m: m.ybus_triplets()),
    ("initial_guess", lambda m: m.initial_guess()),
    ("zip_term_counts", lambda m: m.zip_term_counts()),
    ("bus_index_for_mrid", lambda m: m.bus_index_for_mrid("_x")),
    ("solve_batch", lambda m: m.solve_batch([[]])),
    ("solve_batch_scaled", lambda m: m.solve_batch_scaled([1.0])),
]


def run_in_thread(fn):
    """Runs fn() on a new thread; returns ('ok', value), ('exception', e) or ('base', e)."""
    outcome = []

    def body():
        # Without its traceback the error holds no frame, so no model outlives the call in a
        # reference cycle that a later collection on some other thread would break.
        try:
            try:
                outcome.append(("ok", fn()))
            except Exception as e:
                outcome.append(("exception", e.with_traceback(None)))
        except BaseException as e:  # noqa: B036 - the point of the test
            outcome.append(("base", e.with_traceback(None)))

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return outcome[0]


# Calling from the wrong thread is the caller's mistake, not a broken invariant: an ordinary
# exception that `except Exception` catches, naming both threads.
@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_call_from_another_thread_raises_runtime_error(load, call):
    model = load("two_bus")
    kind, error = run_in_thread(lambda: call(model))
    assert kind == "exception"
    assert type(error) is RuntimeError
    assert re.fullmatch(re.escape(SENT) + r" \(created on thread \d+, called on thread \d+\)",
                        str(error))
    # The model is untouched and still works on its own thread.
    assert model.solve() is None


def test_binding_comes_before_the_thread_check(load):
    model = load("two_bus")
    kind, error = run_in_thread(lambda: model.bus_index_for_mrid())
    assert kind == "exception" and isinstance(error, TypeError)
    assert "missing 1 required positional argument: 'mrid'" in str(error)


def test_thread_check_comes_before_conversion(load):
    # The argument would fail to convert, but the wrong thread is reported first.
    model = load("two_bus")
    kind, error = run_in_thread(lambda: model.bus_index_for_mrid(5))
    assert kind == "exception" and type(error) is RuntimeError
    assert str(error).startswith(SENT)


# A model whose creating thread has ended belongs to no thread any more: every later thread is
# refused, every time, although the system hands the ended thread's id to later threads; and the
# message says that the owner has ended (once its end has run to completion: a joined Python
# thread may still be ending).
def test_model_whose_creator_ended_refuses_every_thread(data_path):
    kind, model = run_in_thread(lambda: PowerFlowModel.from_pgm_json(data_path("two_bus")))
    assert kind == "ok"
    for attempt in range(100):
        kind, error = run_in_thread(lambda: model.n_nodes)
        assert kind == "exception" and str(error).startswith(SENT), (attempt, error)
    with pytest.raises(RuntimeError, match=re.escape(SENT)):
        model.solve()
    ended = re.escape(SENT) + r" \(created on thread \d+, which has ended, called on thread \d+\)"
    deadline = time.monotonic() + 10
    while True:
        kind, error = run_in_thread(lambda: model.n_nodes)
        if re.fullmatch(ended, str(error)) or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert re.fullmatch(ended, str(error)), str(error)


def test_static_methods_work_from_any_thread(data_path):
    kind, value = run_in_thread(PowerFlowModel.default_threads)
    assert (kind, value) == ("ok", PowerFlowModel.default_threads())

    # A model made on another thread belongs to that thread.
    def make_and_use():
        model = PowerFlowModel.from_pgm_json(data_path("two_bus"))
        model.solve()
        return model.voltage_mag()

    kind, mags = run_in_thread(make_and_use)
    assert kind == "ok" and len(mags) == 3


def test_model_dropped_on_its_own_thread_is_silent(load, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    model = load("mixed")
    model.solve()
    del model
    gc.collect()
    assert seen == []


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def native_bytes_in_use():
    """Bytes the C allocator has handed out and not got back, over all arenas."""
    gc.collect()
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def feeder(n):
    """A radial feeder of n nodes with a load on each: a model of a few megabytes."""
    nodes = [{"id": i, "u_rated": 10e3} for i in range(1, n + 1)]
    lines = [{"id": n + i, "from_node": i, "to_node": i + 1, "from_status": 1, "to_status": 1,
              "r1": 0.01, "x1": 0.02, "c1": 0.0, "r0": 0.0, "x0": 0.0, "c0": 0.0}
             for i in range(1, n)]
    loads = [{"id": 2 * n + i, "node": i, "status": 1, "type": 0, "p_specified": 1e3,
              "q_specified": 1e2} for i in range(1, n + 1)]
    source = [{"id": 3 * n + 1, "node": 1, "status": 1, "u_ref": 1.0, "sk": 1e9,
               "rx_ratio": 0.1}]
    return {"node": nodes, "line": lines, "sym_load": loads, "source": source}


class Marker:
    """Dropped with the model: a weak reference to it tells when that happened."""


def last_reference_there(holder):
    return holder.clear


def cycle_collected_there(holder):
    # Only a reference cycle made here holds the model; the collector breaks it on the other
    # thread, where the user sent nothing.
    cycle = holder[:]
    holder.clear()
    cycle.append(cycle)
    del cycle
    return gc.collect


# Dropping a model on another thread is safe, so it is quiet, and the model is freed whole.
@pytest.mark.parametrize("drop", [last_reference_there, cycle_collected_there],
                         ids=["last_reference", "collected_cycle"])
def test_model_dropped_on_another_thread_is_freed_quietly(write_network, monkeypatch, drop):
    gc.collect()  # nothing of earlier tests is left to be collected on the other thread
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    path = write_network(feeder(20_000))
    before = native_bytes_in_use()
    holder = [PowerFlowModel.from_pgm_json(path), Marker()]
    dropped = weakref.ref(holder[1])
    held = native_bytes_in_use() - before
    assert held > 2_000_000

    gc.disable()  # no automatic collection on this thread; gc.collect() still runs there
    try:
        t = threading.Thread(target=drop(holder))
        t.start()
        t.join()
    finally:
        gc.enable()
    assert dropped() is None  # the model went on the other thread
    assert seen == []
    assert native_bytes_in_use() - before < held // 10
    # The process lives on, and other models work.
    other = PowerFlowModel.from_pgm_json(path)
    assert other.n_nodes == 20_001
