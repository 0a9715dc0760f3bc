"""solve_batch, solve_batch_scaled and BatchResult.

Batch results are checked against what solve() gives on a model loaded from a file that holds
the scenario's injections, so the batch road (scenarios, workers, pools, conversion) is compared
with the loading road and the model's own solve, bit for bit on the same backend.
"""

import collections
import collections.abc
import gc
import os
import time

import pytest

from fluxweave import BatchResult, PowerFlowModel

BACKENDS = ["scalar", "block", "klu_native"]
# A refactorisation that keeps the pivot order chosen at a worker's first matrix may round a
# later scenario differently from a fresh model's solve: compare those to a tolerance.
PIVOT_HISTORY = {"klu_native"}


def available(backend, path):
    try:
        PowerFlowModel.from_pgm_json(path, backend=backend)
    except ValueError:
        return False
    return True


@pytest.fixture(params=BACKENDS)
def backend(request, data_path):
    if not available(request.param, data_path("two_bus")):
        pytest.skip(f"backend {request.param!r} is not in this build")
    return request.param


# ---- a network whose injections a test can set -------------------------------------------

# Node ids 1..6 are buses 0..5 (ascending id); the source adds the slack bus 6 at node 1.
# Loads: one constant-power record per bus, so a bus's p_spec is exactly (p * -1) / s_base.
LOADS = {2: (300e3, 100e3), 3: (500e3, 200e3), 4: (250e3, -50e3), 6: (400e3, 125e3)}
GEN = {5: (200e3, 50e3)}
ZIP_NODE = 4  # an extra constant-impedance load: a voltage-dependent term, never scaled


def network(loads=LOADS, gens=GEN, with_zip=True):
    ids = iter(range(100, 1000))
    nodes = [{"id": i, "u_rated": 10e3} for i in range(1, 7)]
    pairs = [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 1), (2, 5)]
    lines = [
        {"id": next(ids), "from_node": a, "to_node": b, "from_status": 1, "to_status": 1,
         "r1": 0.3 + 0.1 * k, "x1": 0.6 + 0.05 * k, "c1": 1e-7, "tan1": 0.0,
         "r0": 0.9, "x0": 1.8, "c0": 0.0, "tan0": 0.0}
        for k, (a, b) in enumerate(pairs)
    ]
    sym_load = [
        {"id": next(ids), "node": n, "status": 1, "type": 0, "p_specified": p, "q_specified": q}
        for n, (p, q) in sorted(loads.items())
    ]
    if with_zip:
        sym_load.append({"id": next(ids), "node": ZIP_NODE, "status": 1, "type": 1,
                         "p_specified": 100e3, "q_specified": 20e3})
    sym_gen = [
        {"id": next(ids), "node": n, "status": 1, "type": 0, "p_specified": p, "q_specified": q}
        for n, (p, q) in sorted(gens.items())
    ]
    source = [{"id": next(ids), "node": 1, "status": 1, "u_ref": 1.02, "sk": 1e10,
               "rx_ratio": 0.1}]
    return {"node": nodes, "line": lines, "sym_load": sym_load, "sym_gen": sym_gen,
            "source": source}


def bus_of(node):
    return node - 1


def load_network(write_network, backend="scalar", **kwargs):
    def make(**net):
        return PowerFlowModel.from_pgm_json(write_network(network(**net)), backend=backend,
                                            **kwargs)
    return make


def solved(model):
    model.solve()
    return model.voltage_mag(), model.voltage_ang()


def assert_result_equals(result, mag, ang, backend):
    assert result.converged
    if backend in PIVOT_HISTORY:
        assert result.voltage_mag == pytest.approx(mag, rel=0, abs=1e-10)
        assert result.voltage_ang == pytest.approx(ang, rel=0, abs=1e-10)
    else:
        assert result.voltage_mag == mag
        assert result.voltage_ang == ang


# ---- results equal single solves ----------------------------------------------------------

# Per scenario: {node: (p load in W, q load in var)} replacing LOADS entries.
SCENARIOS = [
    {},
    {2: (600e3, 150e3)},
    {3: (125e3, 25e3), 6: (800e3, 300e3)},
    {2: (0.0, 0.0), 3: (0.0, 0.0), 4: (0.0, 0.0), 6: (0.0, 0.0)},
    {4: (1e6, 250e3)},
    {2: (350e3, 50e3), 3: (550e3, 250e3), 6: (450e3, 150e3)},
]


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_solve_batch_equals_solve_of_a_model_with_those_injections(write_network, backend,
                                                                     threads):
    make = load_network(write_network, backend)
    model = make()
    scenarios = [
        [(bus_of(n), (p * -1.0) / 1e6, (q * -1.0) / 1e6) for n, (p, q) in sorted(s.items())]
        for s in SCENARIOS
    ] * 3  # more scenarios than threads, each worker reusing its caches
    results = model.solve_batch(scenarios, threads=threads)
    assert len(results) == len(scenarios)
    for k, result in enumerate(results):
        expected = solved(make(loads={**LOADS, **SCENARIOS[k % len(SCENARIOS)]}))
        assert_result_equals(result, *expected, backend)


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_solve_batch_scaled_equals_solve_of_a_model_with_scaled_loads(write_network, backend,
                                                                       threads):
    # Powers of two scale exactly, so the file's loads times f give the same per-unit values
    # as the template's injections times f. The voltage-dependent load is not scaled.
    make = load_network(write_network, backend)
    model = make()
    scales = [1.0, 0.5, 2.0, 0.25, 4.0, 0.0]
    results = model.solve_batch_scaled(scales, threads=threads)
    assert len(results) == len(scales)
    for f, result in zip(scales, results):
        loads = {n: (p * f, q * f) for n, (p, q) in LOADS.items()}
        gens = {n: (p * f, q * f) for n, (p, q) in GEN.items()}
        assert_result_equals(result, *solved(make(loads=loads, gens=gens)), backend)


def test_scaled_by_one_is_the_unchanged_network(load, backend):
    model = load("mixed", backend=backend)
    [scaled] = model.solve_batch_scaled([1.0])
    [plain] = model.solve_batch([[]])
    model.solve()
    for r in (scaled, plain):
        assert r.voltage_mag == model.voltage_mag()
        assert r.voltage_ang == model.voltage_ang()
        assert r.iterations == plain.iterations and r.max_mismatch == plain.max_mismatch


def test_results_in_scenario_order_whatever_the_thread_count(write_network, backend):
    model = load_network(write_network, backend)()
    scenarios = [[(bus_of(2), -0.1 * k, -0.02 * k)] for k in range(40)]
    one = model.solve_batch(scenarios, threads=1)
    for threads in (2, 3, 8):
        many = model.solve_batch(scenarios, threads=threads)
        assert [r.voltage_mag for r in many] == [r.voltage_mag for r in one]
    # Heavier load at bus 1, lower voltage: the order is the scenarios' own.
    mags = [r.voltage_mag[bus_of(2)] for r in one]
    assert mags == sorted(mags, reverse=True)
    assert len(one[0].voltage_mag) == model.n_nodes


# ---- convergence detail -------------------------------------------------------------------

def test_a_diverging_scenario_is_reported_among_converging_ones(load, backend):
    model = load("two_bus", backend=backend, max_iter=7)
    results = model.solve_batch([[], [(1, -50.0, -20.0)], [(1, -0.25, -0.1)]], threads=2)
    ok0, bad, ok2 = results
    assert ok0.converged and ok2.converged
    assert not bad.converged
    assert bad.iterations == 7
    assert bad.max_mismatch > 1.0
    # Its neighbours are what they would be alone.
    assert model.solve_batch([[]])[0].voltage_mag == ok0.voltage_mag
    assert model.solve_batch([[(1, -0.25, -0.1)]])[0].voltage_mag == ok2.voltage_mag


def test_no_iterations_give_the_initial_guess(load, backend):
    model = load("sourceless_island", backend=backend, max_iter=0)
    mag, ang = model.initial_guess()
    for r in model.solve_batch([[], []], threads=2):
        assert (r.iterations, r.max_mismatch, r.converged) == (0, 0.0, False)
        for i in range(model.n_nodes):
            if r.voltage_mag[i] == 0.0:
                assert r.voltage_ang[i] == 0.0
            else:
                assert (r.voltage_mag[i], r.voltage_ang[i]) == (mag[i], ang[i])
        assert sum(v == 0.0 for v in r.voltage_mag) == 2  # the island without a source


def test_converged_at_the_first_evaluation_counts_one(load):
    model = load("two_bus", tol=100.0)
    [r] = model.solve_batch([[]])
    assert (r.converged, r.iterations) == (True, 1)
    assert r.max_mismatch < 100.0


def test_scaled_by_zero_keeps_the_voltage_dependent_terms(write_network):
    model = PowerFlowModel.from_pgm_json(write_network(network()))
    [r] = model.solve_batch_scaled([0.0])
    bare = PowerFlowModel.from_pgm_json(
        write_network(network(loads={n: (0.0, 0.0) for n in LOADS}, gens={5: (0.0, 0.0)})))
    mag, ang = solved(bare)
    assert r.voltage_mag == mag and r.voltage_ang == ang
    no_terms = PowerFlowModel.from_pgm_json(
        write_network(network(loads={}, gens={}, with_zip=False)))
    assert solved(no_terms)[0] != mag  # the term really is there


def test_a_batch_leaves_the_model_as_it_was(load):
    model = load("mixed")
    before = (model.voltage_mag(), model.bus_spec(), model.initial_guess())
    model.solve_batch([[(2, -1.0, -0.5)]])
    model.solve_batch_scaled([3.0])
    assert (model.voltage_mag(), model.bus_spec(), model.initial_guess()) == before
    model.solve()
    solved_mag = model.voltage_mag()
    model.solve_batch_scaled([0.5])
    assert model.voltage_mag() == solved_mag


# ---- BatchResult --------------------------------------------------------------------------

def test_batch_result_values_are_new_objects_and_read_only(load):
    [r] = load("two_bus").solve_batch([[]])
    assert type(r) is BatchResult
    a, b = r.voltage_mag, r.voltage_mag
    assert a == b and a is not b
    a[0] = -1.0
    assert r.voltage_mag == b
    assert isinstance(r.iterations, int) and isinstance(r.converged, bool)
    assert isinstance(r.max_mismatch, float)
    for name in ("voltage_mag", "voltage_ang", "iterations", "converged", "max_mismatch"):
        with pytest.raises(AttributeError):
            setattr(r, name, getattr(r, name))


def test_batch_results_outlive_their_model(load):
    model = load("two_bus")
    results = model.solve_batch([[], [(1, -0.1, 0.0)]])
    expected = [r.voltage_mag for r in results]
    del model
    gc.collect()
    assert [r.voltage_mag for r in results] == expected


# ---- argument conversion ------------------------------------------------------------------

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Real:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Boom:
    def __float__(self):
        raise ZeroDivisionError("no float")

    def __index__(self):
        raise ZeroDivisionError("no index")


class Triple(tuple):
    pass


class IterOnly:
    """Not a sequence to the interpreter; registered as one below."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


collections.abc.Sequence.register(IterOnly)


class GetItemOnly:
    """A sequence to the interpreter (items by index until IndexError), without a length."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

Entry = collections.namedtuple("Entry", "bus p q")


@pytest.mark.parametrize("scenarios", [
    pytest.param([[(1, -0.25, -0.1)]], id="list-of-lists"),
    pytest.param(([(1, -0.25, -0.1)],), id="tuple-outer"),
    pytest.param([((1, -0.25, -0.1),)], id="tuple-inner"),
    pytest.param([[Entry(1, -0.25, -0.1)]], id="namedtuple-entry"),
    pytest.param([[Triple((1, -0.25, -0.1))]], id="tuple-subclass"),
    pytest.param([[(Index(1), Real(-0.25), -0.1)]], id="index-and-float-objects"),
    pytest.param([[(True, -0.25, -0.1)]], id="bool-bus-index"),
    pytest.param(IterOnly([IterOnly([(1, -0.25, -0.1)])]), id="registered-sequences"),
    pytest.param(GetItemOnly([GetItemOnly([(1, -0.25, -0.1)])]), id="getitem-only-sequences"),
])
def test_accepted_scenarios(load, scenarios):
    model = load("two_bus")
    [r] = model.solve_batch(scenarios)
    [want] = model.solve_batch([[(1, -0.25, -0.1)]])
    assert r.voltage_mag == want.voltage_mag


def test_bool_and_index_objects_as_the_bus_index(load):
    model = load("two_bus")
    [a] = model.solve_batch([[(True, -0.25, 0.0)]])
    [b] = model.solve_batch([[(Index(1), -0.25, 0.0)]])
    [c] = model.solve_batch([[(1, -0.25, 0.0)]])
    assert a.voltage_mag == b.voltage_mag == c.voltage_mag


def stub_parameter(method, param):
    """The annotation of a parameter of PowerFlowModel in the shipped type stub, evaluated."""
    import pathlib
    import typing

    import fluxweave

    source = (pathlib.Path(fluxweave.__file__).parent / "_fluxweave.pyi").read_text()
    namespace = {}  # a stub is valid Python: run it, its annotations left unevaluated
    exec(compile("from __future__ import annotations\n" + source, "_fluxweave.pyi", "exec"),
         namespace)
    return typing.get_type_hints(getattr(namespace["PowerFlowModel"], method))[param]


def stub_admits(annotation, value):
    """Whether a value fits an annotation made of unions and runtime-checkable protocols."""
    import types
    import typing

    union = typing.get_origin(annotation) in (typing.Union, types.UnionType)
    parts = typing.get_args(annotation) if union else (annotation,)
    return any(isinstance(value, part) for part in parts)


# Every kind of number the conversion takes for a double (a float, an int, a bool, an object
# with __float__, one with __index__ only) is also one that the type stub admits.
@pytest.mark.parametrize("value", [0.5, 2, True, Real(0.5), Index(2)],
                         ids=["float", "int", "bool", "__float__", "__index__"])
def test_type_stub_admits_every_accepted_number(load, value):
    import typing

    model = load("two_bus")
    assert len(model.solve_batch_scaled([value])) == 1
    assert len(model.solve_batch([[(0, value, value)]])) == 1
    [scale] = typing.get_args(stub_parameter("solve_batch_scaled", "scales"))
    assert stub_admits(scale, value)
    [scenario] = typing.get_args(stub_parameter("solve_batch", "scenarios"))
    [entry] = typing.get_args(scenario)
    _, p_spec, q_spec = typing.get_args(entry)
    assert stub_admits(p_spec, value) and stub_admits(q_spec, value)


@pytest.mark.parametrize("scales", [
    pytest.param([0.5, 2], id="list"),
    pytest.param((0.5, 2), id="tuple"),
    pytest.param(range(0, 2), id="range"),
    pytest.param([Real(0.5), Index(2)], id="float-and-index-objects"),
    pytest.param(IterOnly([0.5, 2.0]), id="registered-sequence"),
    pytest.param(GetItemOnly([0.5, 2.0]), id="getitem-only"),
])
def test_accepted_scales(load, scales):
    model = load("two_bus")
    got = model.solve_batch_scaled(scales)
    expected = [0.0, 1.0] if isinstance(scales, range) else [0.5, 2.0]
    want = model.solve_batch_scaled(expected)
    assert [r.voltage_mag for r in got] == [r.voltage_mag for r in want]


def raising_iteration():
    class Broken(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise IndexError

        def __iter__(self):
            raise ZeroDivisionError("no items")

    return Broken()


def raising_length(items):
    """A list whose length raises: Python code of the conversion, not a missing length."""

    class Broken(list):
        def __len__(self):
            raise ZeroDivisionError("no length")

    return Broken(items)


STR_TEXT = "a str cannot be taken as a list of items"

CONVERSION_ERRORS = [
    # id, method, args, kwargs, exception, message (None: the interpreter's own), param
    ("str", "solve_batch", ("abc",), {}, TypeError, STR_TEXT, "scenarios"),
    ("str-scenario", "solve_batch", (["abc"],), {}, TypeError, STR_TEXT, "scenarios"),
    ("int", "solve_batch", (5,), {}, TypeError,
     "'int' object is not an instance of 'Sequence'", "scenarios"),
    ("dict", "solve_batch", ({0: []},), {}, TypeError,
     "'dict' object is not an instance of 'Sequence'", "scenarios"),
    ("generator", "solve_batch", ((s for s in [[]]),), {}, TypeError,
     "'generator' object is not an instance of 'Sequence'", "scenarios"),
    ("int-scenario", "solve_batch", ([5],), {}, TypeError,
     "'int' object is not an instance of 'Sequence'", "scenarios"),
    ("list-entry", "solve_batch", ([[[0, 1.0, 0.5]]],), {}, TypeError,
     "'list' object is not an instance of 'tuple'", "scenarios"),
    ("short-tuple", "solve_batch", ([[(0, 1.0)]],), {}, ValueError,
     "expected tuple of length 3, but got tuple of length 2", "scenarios"),
    ("long-tuple", "solve_batch", ([[(0, 1.0, 0.5, 0.0)]],), {}, ValueError,
     "expected tuple of length 3, but got tuple of length 4", "scenarios"),
    ("negative-bus", "solve_batch", ([[(-1, 0.0, 0.0)]],), {}, OverflowError, None, "scenarios"),
    ("huge-bus", "solve_batch", ([[(2**64, 0.0, 0.0)]],), {}, OverflowError, None, "scenarios"),
    ("float-bus", "solve_batch", ([[(1.0, 0.0, 0.0)]],), {}, TypeError, None, "scenarios"),
    ("str-p", "solve_batch", ([[(0, "1", 0.0)]],), {}, TypeError, None, "scenarios"),
    ("none-q", "solve_batch", ([[(0, 1.0, None)]],), {}, TypeError, None, "scenarios"),
    ("raising-iteration", "solve_batch", (raising_iteration(),), {}, ZeroDivisionError,
     "no items", "scenarios"),
    ("raising-length", "solve_batch", (raising_length([[]]),), {}, ZeroDivisionError,
     "no length", "scenarios"),
    ("raising-scenario-length", "solve_batch", ([raising_length([])],), {}, ZeroDivisionError,
     "no length", "scenarios"),
    ("raising-float", "solve_batch", ([[(0, Boom(), 0.0)]],), {}, ZeroDivisionError, "no float",
     "scenarios"),
    ("raising-index", "solve_batch", ([[(Boom(), 0.0, 0.0)]],), {}, ZeroDivisionError,
     "no index", "scenarios"),
    ("raising-threads", "solve_batch", ([],), {"threads": Boom()}, ZeroDivisionError, "no index",
     "threads"),
    ("negative-threads", "solve_batch", ([],), {"threads": -1}, OverflowError, None, "threads"),
    ("huge-threads", "solve_batch", ([],), {"threads": 2**64}, OverflowError, None, "threads"),
    ("float-threads", "solve_batch", ([],), {"threads": 2.0}, TypeError, None, "threads"),
    ("str-threads", "solve_batch", ([],), {"threads": "2"}, TypeError, None, "threads"),
    ("scenarios-before-threads", "solve_batch", ("abc",), {"threads": -1}, TypeError, STR_TEXT,
     "scenarios"),
    ("str-scales", "solve_batch_scaled", ("abc",), {}, TypeError, STR_TEXT, "scales"),
    ("int-scales", "solve_batch_scaled", (3,), {}, TypeError,
     "'int' object is not an instance of 'Sequence'", "scales"),
    ("str-scale", "solve_batch_scaled", ([1.0, "2"],), {}, TypeError, None, "scales"),
    ("raising-scales-length", "solve_batch_scaled", (raising_length([1.0]),), {},
     ZeroDivisionError, "no length", "scales"),
    ("scales-threads", "solve_batch_scaled", ([1.0],), {"threads": -2}, OverflowError, None,
     "threads"),
    ("scales-before-threads", "solve_batch_scaled", ([None],), {"threads": -2}, TypeError, None,
     "scales"),
]


@pytest.mark.parametrize("method, args, kwargs, exc_type, message, param",
                         [c[1:] for c in CONVERSION_ERRORS], ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_errors(load, method, args, kwargs, exc_type, message, param):
    model = load("two_bus")
    before = threads()
    with pytest.raises(exc_type) as info:
        getattr(model, method)(*args, **kwargs)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == [f"while processing '{param}'"]
    # Conversion comes before any batch work: no thread was started (threads of earlier tests
    # may have ended meanwhile), and the model still works.
    assert threads() <= before
    assert len(model.solve_batch([[]], threads=1)) == 1


BINDING_ERRORS = [
    ("missing", (), {},
     "PowerFlowModel.solve_batch() missing 1 required positional argument: 'scenarios'"),
    ("twice", ([],), {"threads": 1, "scenarios": []},
     "PowerFlowModel.solve_batch() got multiple values for argument 'scenarios'"),
    ("too-many", ([], 1, 2), {},
     "PowerFlowModel.solve_batch() takes from 1 to 2 positional arguments but 3 were given"),
    ("unknown", ([],), {"thread": 1},
     "PowerFlowModel.solve_batch() got an unexpected keyword argument 'thread'"),
]


@pytest.mark.parametrize("args, kwargs, message", [c[1:] for c in BINDING_ERRORS],
                         ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(load, args, kwargs, message):
    model = load("two_bus")
    with pytest.raises(TypeError) as info:
        model.solve_batch(*args, **kwargs)
    assert str(info.value) == message


def test_scaled_binding_names_its_own_parameter(load):
    with pytest.raises(TypeError, match=r"solve_batch_scaled\(\) missing .* 'scales'"):
        load("two_bus").solve_batch_scaled(threads=1)


def test_keyword_arguments(load):
    model = load("two_bus")
    [a] = model.solve_batch(scenarios=[[]], threads=1)
    [b] = model.solve_batch_scaled(scales=[1.0], threads=None)
    assert a.voltage_mag == b.voltage_mag


# ---- batch failures -----------------------------------------------------------------------

def test_bus_out_of_range_solves_nothing(load):
    model = load("sourceless_island")  # five buses
    with pytest.raises(RuntimeError) as info:
        model.solve_batch([[], [(5, 0.0, 0.0)]])
    assert str(info.value) == "scenario 1 overrides bus 5, but the template has only 5 bus(es)"
    assert len(model.solve_batch([[(4, 0.0, 0.0)]])) == 1  # the last bus is accepted


@pytest.mark.parametrize("hook", ["__iter__", "__len__"])
def test_reentrant_call_during_conversion_is_refused(load, hook):
    model = load("two_bus")

    class Calls(collections.abc.Sequence):
        def __len__(self):
            if hook == "__len__":
                model.voltage_mag()
            return 1

        def __getitem__(self, i):
            raise IndexError

        def __iter__(self):
            if hook == "__iter__":
                model.voltage_mag()
            yield []

    with pytest.raises(RuntimeError) as info:
        model.solve_batch(Calls())
    assert str(info.value) == "Already mutably borrowed"
    assert len(model.solve_batch([[]])) == 1  # the borrow was released


# ---- the pool cache (seen through this process's threads) --------------------------------
#
# Threads left by earlier tests may end at any moment, but none starts on its own: so a test
# compares the kernel's thread ids, not their number. The threads missing from a snapshot are
# exactly those started since (ids are handed out in a cycle: none comes back within a test).

def threads():
    """The ids of this process's threads, once unreachable models (and their pools) are freed."""
    gc.collect()
    return set(os.listdir("/proc/self/task"))


def threads_since(before, expect):
    """The threads started since the snapshot `before` that are still listed, read until there
    are `expect` of them or ten seconds have passed.

    A joined thread can still be listed for a moment (the kernel wakes the joiner before it
    removes the exiting thread), so a test that expects threads to be gone waits for them.
    """
    deadline = time.monotonic() + 10.0
    while True:
        started = threads() - before
        if len(started) == expect or time.monotonic() > deadline:
            return started
        time.sleep(0.005)


def test_pool_is_built_per_thread_count_and_reused(load):
    model = load("two_bus")
    base = threads()
    model.solve_batch([[]], threads=2)
    pool2 = threads() - base
    assert len(pool2) == 2
    model.solve_batch([[]], threads=4)
    pool4 = threads_since(base, 4)
    assert len(pool4) == 4 and pool4.isdisjoint(pool2)  # the pool of 2 was replaced
    model.solve_batch([[], []], threads=4)
    model.solve_batch_scaled([1.0, 0.5], threads=4)
    assert threads() - base == pool4  # reused: the same threads, no new ones
    del model
    assert threads_since(base, 0) == set()  # a dropped model shuts its pool down


@pytest.mark.parametrize("threads_arg, extra", [(None, None), (0, 1), (True, 1), (3, 3)],
                         ids=["none", "zero", "true", "three"])
def test_thread_count_rules_and_empty_batches_cache_the_pool(load, threads_arg, extra):
    if extra is None:
        extra = PowerFlowModel.default_threads()
    for call in (lambda m: m.solve_batch([], threads=threads_arg),
                 lambda m: m.solve_batch_scaled([], threads=threads_arg)):
        model = load("two_bus")
        base = threads()
        assert call(model) == []
        assert len(threads() - base) == extra
        del model


def test_invalid_batch_still_caches_the_pool(load):
    model = load("two_bus")
    base = threads()
    with pytest.raises(RuntimeError):
        model.solve_batch([[(3, 0.0, 0.0)]], threads=2)
    assert len(threads() - base) == 2


def test_unbuildable_pool_leaves_the_cached_one(load):
    model = load("two_bus")
    base = threads()
    model.solve_batch([[]], threads=2)
    pool = threads() - base
    assert len(pool) == 2
    with pytest.raises(RuntimeError) as info:
        model.solve_batch([[]], threads=2**62)
    assert str(info.value) == (
        "failed to build the batch thread pool: cannot start 4611686018427387904 threads")
    assert threads() - base == pool
    model.solve_batch([[]], threads=2)
    assert threads() - base == pool  # the cached pool of 2 is still the one in use


def test_model_dropped_on_another_thread_shuts_its_pool_down(load, monkeypatch):
    import sys
    import threading

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    holder = [load("two_bus")]
    base = threads()
    holder[0].solve_batch([[]], threads=3)
    assert len(threads() - base) == 3

    t = threading.Thread(target=holder.pop)  # the last reference goes away there
    t.start()
    t.join()
    assert seen == []  # dropping there is no misuse
    assert threads_since(base, 0) == set()  # the pool's threads and t's have ended


def test_reset_keeps_the_batch_pool(load):
    model = load("two_bus")
    base = threads()
    model.solve_batch([[]], threads=3)
    pool = threads() - base
    assert len(pool) == 3
    model.reset()
    model.solve_batch([[]], threads=3)
    assert threads() - base == pool  # the same threads: the pool was kept
