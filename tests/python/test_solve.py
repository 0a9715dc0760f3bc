"""solve, reset and the accessors, checked against a dense Newton solve written here."""

import json
import math
import pathlib
from collections import defaultdict

import numpy as np
import pytest

from fluxweave import PowerFlowModel

OMEGA_50 = 50.0 * 6.283185307179586


# ---- independent reference ---------------------------------------------------------------

def dense_ybus(model):
    rows, cols, g, b = model.ybus_triplets()
    n = model.n_nodes
    y = np.zeros((n, n), dtype=complex)
    for r, c, gr, bi in zip(rows, cols, g, b):
        y[r, c] += complex(gr, bi)
    return y


def zip_terms_from_file(path, s_base=1e6):
    """Voltage-dependent terms per bus, read straight from the file: (p, q, exponent)."""
    data = json.loads(open(path, encoding="utf-8").read())["data"]
    index = {node_id: k for k, node_id in enumerate(sorted(n["id"] for n in data["node"]))}
    terms = defaultdict(list)
    for section, sign in (("sym_load", -1), ("sym_gen", 1), ("asym_load", -1), ("asym_gen", 1)):
        for rec in data.get(section, []):
            if rec["status"] == 0 or rec["node"] not in index or rec.get("type", 0) not in (1, 2):
                continue
            p, q = rec["p_specified"], rec["q_specified"]
            if isinstance(p, list):
                p, q = sum(p), sum(q)
            exponent = 2 if rec["type"] == 1 else 1
            terms[index[rec["node"]]].append((sign * p / s_base, sign * q / s_base, exponent))
    return terms


def reference_solve(y, types, p_spec, q_spec, v_set, terms, tol=1e-12):
    """Full Newton-Raphson on the polar power-flow equations with a finite-difference
    Jacobian; voltage-dependent terms enter the mismatch. Returns (magnitudes, angles)."""
    n = len(types)
    vm = np.array(v_set, dtype=float)
    va = np.zeros(n)
    nonslack = [i for i in range(n) if types[i] != 0]
    pq = [i for i in range(n) if types[i] == 2]
    k = len(nonslack)

    def unpack(x):
        m, a = vm.copy(), va.copy()
        a[nonslack] = x[:k]
        m[pq] = x[k:]
        return m, a

    def mismatch(x):
        m, a = unpack(x)
        v = m * np.exp(1j * a)
        s = v * np.conj(y @ v)
        p = np.array(p_spec, dtype=float)
        q = np.array(q_spec, dtype=float)
        for i, bus_terms in terms.items():
            for tp, tq, e in bus_terms:
                p[i] += tp * m[i] ** e
                q[i] += tq * m[i] ** e
        return np.concatenate([(p - s.real)[nonslack], (q - s.imag)[pq]])

    x = np.concatenate([va[nonslack], vm[pq]])
    for _ in range(60):
        f = mismatch(x)
        if np.max(np.abs(f), initial=0.0) < tol:
            return unpack(x)
        jac = np.empty((len(x), len(x)))
        for j in range(len(x)):
            h = 1e-7
            dx = x.copy()
            dx[j] += h
            jac[:, j] = (mismatch(dx) - f) / h
        x = x - np.linalg.solve(jac, f)
    raise AssertionError("reference Newton did not converge")


def reference_for(model, path, buses=None):
    """Reference voltages of `buses` (one island, or every bus) of a freshly loaded model."""
    types, p, q = model.bus_spec()
    v_set = model.voltage_mag()
    y = dense_ybus(model)
    terms = zip_terms_from_file(path)
    buses = list(range(model.n_nodes)) if buses is None else buses
    sub = np.ix_(buses, buses)
    local_terms = {buses.index(i): t for i, t in terms.items() if i in buses}
    return reference_solve(y[sub], [types[i] for i in buses], [p[i] for i in buses],
                           [q[i] for i in buses], [v_set[i] for i in buses], local_terms)


# ---- backends ----------------------------------------------------------------------------

# Every test here runs once per solving backend: models are made through `load` or `from_file`,
# which pass the run's backend unless a test names one itself.
pytestmark = pytest.mark.usefixtures("backend")


@pytest.fixture
def load(load, backend):
    def make(case, **kwargs):
        kwargs.setdefault("backend", backend)
        return load(case, **kwargs)

    return make


@pytest.fixture
def from_file(backend):
    def make(path, **kwargs):
        kwargs.setdefault("backend", backend)
        return PowerFlowModel.from_pgm_json(path, **kwargs)

    return make


# ---- solutions ---------------------------------------------------------------------------

EXAMPLE = str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "network.json")


# The example network too: what the README's example prints must be the solution.
@pytest.mark.parametrize("case", ["two_bus", "mixed", "example"])
def test_solution_matches_dense_reference(data_path, case, from_file):
    path = EXAMPLE if case == "example" else data_path(case)
    model = from_file(path, tol=1e-10)
    ref_mag, ref_ang = reference_for(model, path)
    assert model.solve() is None
    np.testing.assert_allclose(model.voltage_mag(), ref_mag, rtol=0, atol=1e-8)
    np.testing.assert_allclose(model.voltage_ang(), ref_ang, rtol=0, atol=1e-8)


def test_mixed_network_holds_its_set_points(load):
    model = load("mixed", tol=1e-10)
    types, _, _ = model.bus_spec()
    model.solve()
    mags = model.voltage_mag()
    assert mags[types.index(1)] == 1.02  # the regulated generator's bus keeps its set-point
    assert mags[types.index(0)] == 1.01  # the source's slack bus
    assert model.voltage_ang()[types.index(0)] == 0.0


def test_two_bus_ybus_by_hand(load):
    model = load("two_bus")
    z_line = complex(1.0 / 100.0, 2.0 / 100.0)  # ohm / Z_b, Z_b = (10 kV)^2 / 1 MVA
    b_line = (1e-7 * OMEGA_50) * 100.0
    z = 1e6 / 1e9
    x = z / math.sqrt(0.1 * 0.1 + 1.0)
    z_src = complex(0.1 * x, x)
    y_line, y_src = 1 / z_line, 1 / z_src
    expected = {
        (0, 0): y_line + 0.5j * b_line + y_src, (0, 1): -y_line, (0, 2): -y_src,
        (1, 0): -y_line, (1, 1): y_line + 0.5j * b_line,
        (2, 0): -y_src, (2, 2): y_src,
    }
    rows, cols, g, b = model.ybus_triplets()
    assert list(zip(rows, cols)) == sorted(expected)  # row-major, columns ascending
    for r, c, gr, bi in zip(rows, cols, g, b):
        assert complex(gr, bi) == pytest.approx(expected[(r, c)], rel=1e-12)


def test_voltage_kv_is_magnitude_times_rated_voltage(load):
    model = load("mixed")
    model.solve()
    rated = [10e3, 10e3, 10e3, 400.0, 400.0, 10e3]  # node ids 1..5, then the source's bus
    assert model.voltage_kv() == [(m * u) / 1000.0 for m, u in zip(model.voltage_mag(), rated)]


def test_before_any_solve_accessors_show_loaded_values(load):
    model = load("two_bus")
    assert model.voltage_mag() == [1.0, 1.0, 1.0]
    assert model.voltage_ang() == [0.0, 0.0, 0.0]
    assert model.voltage_kv() == [10.0, 10.0, 10.0]


def test_repeated_solves_are_identical(load):
    model = load("mixed")
    model.solve()
    first = (model.voltage_mag(), model.voltage_ang())
    model.solve()
    assert (model.voltage_mag(), model.voltage_ang()) == first
    fresh = load("mixed")
    fresh.solve()
    assert (fresh.voltage_mag(), fresh.voltage_ang()) == first


def test_reset_keeps_voltages_and_rebuilds_on_next_solve(load):
    model = load("mixed")
    threads = PowerFlowModel.default_threads()
    model.solve()
    solved = (model.voltage_mag(), model.voltage_ang())
    assert model.reset() is None
    assert (model.voltage_mag(), model.voltage_ang()) == solved
    assert PowerFlowModel.default_threads() == threads
    model.solve()
    assert (model.voltage_mag(), model.voltage_ang()) == solved
    model.reset()
    model.reset()


def test_static_views_do_not_change_with_solves(load):
    model = load("mixed")
    spec, counts, ybus = model.bus_spec(), model.zip_term_counts(), model.ybus_triplets()
    guess = model.initial_guess()
    for _ in range(2):
        model.solve()
        assert model.bus_spec() == spec
        assert model.zip_term_counts() == counts
        assert model.ybus_triplets() == ybus
        assert model.initial_guess() == guess


def test_counts_and_lengths(load):
    model = load("mixed")
    types, p, q = model.bus_spec()
    assert model.n_nodes == 6 == len(model.voltage_mag()) == len(types) == len(p) == len(q)
    # Buses: nodes 1..5 by id, then the source. Node 4 has a constant-current asym_load,
    # node 5 a constant-impedance load; node 3's load and generator are constant power.
    assert model.zip_term_counts() == [0, 0, 0, 1, 1, 0]
    assert types == [2, 2, 1, 2, 2, 0]
    assert all(type(t) is int for t in types)
    assert p[2] == pytest.approx(-0.8 + 0.5) and q[2] == pytest.approx(-0.3)


# Each accessor's result: the kinds of its lists' items (a tuple of lists when several).
ACCESSOR_RESULTS = [
    ("voltage_mag", [float]),
    ("voltage_ang", [float]),
    ("voltage_kv", [float]),
    ("zip_term_counts", [int]),
    ("bus_spec", [int, float, float]),
    ("initial_guess", [float, float]),
    ("ybus_triplets", [int, int, float, float]),
]


@pytest.mark.parametrize("name, kinds", ACCESSOR_RESULTS, ids=[c[0] for c in ACCESSOR_RESULTS])
def test_accessor_result_types(load, name, kinds):
    model = load("mixed")
    model.solve()
    first, second = getattr(model, name)(), getattr(model, name)()
    parts = [first] if len(kinds) == 1 else first
    if len(kinds) > 1:
        assert type(first) is tuple and len(first) == len(kinds)
    for part, kind in zip(parts, kinds):
        assert type(part) is list
        assert part and all(type(item) is kind for item in part)
    # A new list (and a new tuple of new lists) on every call.
    again = [second] if len(kinds) == 1 else second
    assert all(a is not b for a, b in zip(parts, again))
    assert first == second
    assert type(model.n_nodes) is int
    assert type(model.bus_index_for_mrid("_x")) is type(None)


def test_returned_lists_are_new(load):
    model = load("two_bus")
    mags = model.voltage_mag()
    mags[0] = 99.0
    assert model.voltage_mag()[0] == 1.0
    types, _, _ = model.bus_spec()
    types.append(7)
    assert len(model.bus_spec()[0]) == 3


def fed_buses(model):
    """The buses whose island (a connected part of the Y-bus structure) holds a Slack bus."""
    rows, cols, _, _ = model.ybus_triplets()
    neighbours = defaultdict(list)
    for r, c in zip(rows, cols):
        neighbours[r].append(c)
    types = model.bus_spec()[0]
    fed = {i for i, t in enumerate(types) if t == 0}
    stack = list(fed)
    while stack:
        for c in neighbours[stack.pop()]:
            if c not in fed:
                fed.add(c)
                stack.append(c)
    return fed


@pytest.mark.parametrize("case", ["two_bus", "mixed", "sourceless_island"])
def test_initial_guess_is_the_linear_guess(load, data_path, case):
    # Every PQ load of an island with a source taken as the admittance -conj(S) at the loaded
    # voltages (ZIP terms at magnitude 1): Y_qq V_q - diag(conj S) V_q = -Y_qk V_k, solved
    # densely here. The buses of a sourceless island are no unknowns and keep their loaded
    # values.
    model = load(case)
    types, p, q = model.bus_spec()
    loaded = np.array(model.voltage_mag()) * np.exp(1j * np.array(model.voltage_ang()))
    s = np.array(p) + 1j * np.array(q)
    for i, terms in zip_terms_from_file(data_path(case)).items():
        s[i] += sum(complex(tp, tq) for tp, tq, _ in terms)
    fed = fed_buses(model)
    pq = [i for i, t in enumerate(types) if t == 2 and i in fed]
    known = [i for i, t in enumerate(types) if t != 2 and i in fed]
    y = dense_ybus(model)
    a = y[np.ix_(pq, pq)] - np.diag(np.conj(s[pq]))
    x = np.linalg.solve(a, -y[np.ix_(pq, known)] @ loaded[known])
    mag, ang = model.initial_guess()
    np.testing.assert_allclose([mag[i] for i in pq], np.abs(x), rtol=0, atol=1e-12)
    np.testing.assert_allclose([ang[i] for i in pq], np.angle(x), rtol=0, atol=1e-12)
    unchanged = [i for i in range(model.n_nodes) if i not in pq]
    assert [mag[i] for i in unchanged] == [model.voltage_mag()[i] for i in unchanged]
    assert [ang[i] for i in unchanged] == [0.0] * len(unchanged)


def test_initial_guess_is_where_newton_starts(load):
    model = load("two_bus", max_iter=0)
    before = model.voltage_mag()
    guess_mag, guess_ang = model.initial_guess()
    assert model.voltage_mag() == before  # the model is left unchanged
    assert guess_mag[2] == 1.0 and guess_ang[2] == 0.0  # slack keeps its set-point
    assert guess_mag[1] < 1.0  # the load pulls the linear guess down
    with pytest.raises(RuntimeError):
        model.solve()  # no iterations allowed: the state stays at the start point
    assert model.voltage_mag() == guess_mag
    assert model.voltage_ang() == guess_ang


# ---- islands and failures ----------------------------------------------------------------

def test_sourceless_island_is_held_at_zero(load, data_path):
    model = load("sourceless_island", tol=1e-10)
    loaded_spec = model.bus_spec()
    assert model.solve() is None
    # Buses 0, 1 (nodes 1, 2) and 4 (the source) are fed; 2, 3 (nodes 3, 4) are not.
    for accessor in (model.voltage_mag, model.voltage_ang, model.voltage_kv):
        values = accessor()
        assert values[2] == 0.0 and values[3] == 0.0
    assert model.bus_spec() == loaded_spec
    assert loaded_spec[0] == [2, 2, 2, 2, 0]
    ref_mag, ref_ang = reference_for(load("sourceless_island"), data_path("sourceless_island"),
                                     buses=[0, 1, 4])
    mags, angs = model.voltage_mag(), model.voltage_ang()
    np.testing.assert_allclose([mags[i] for i in (0, 1, 4)], ref_mag, atol=1e-8)
    np.testing.assert_allclose([angs[i] for i in (0, 1, 4)], ref_ang, atol=1e-8)


# The first failing island in component order (by smallest bus) is named; max_iter is the limit
# given at load, not a count of iterations made.
SOLVE_FAILURES = [
    ("cannot_converge_20", "overloaded", {"max_iter": 20},
     "power flow did not converge within 20 iterations (component with buses [0, 1, 2])"),
    ("cannot_converge_7", "overloaded", {"max_iter": 7},
     "power flow did not converge within 7 iterations (component with buses [0, 1, 2])"),
    ("max_iter_zero_at_the_start_point", "two_bus", {"max_iter": 0},
     "power flow did not converge within 0 iterations (component with buses [0, 1, 2])"),
    ("two_failing_islands_name_the_smaller", "two_failing_islands", {"max_iter": 10},
     "power flow did not converge within 10 iterations (component with buses [0, 1, 5])"),
    ("singular_jacobian", "dead_line", {},
     "Jacobian is singular (component with buses [0, 1, 2])"),
]


@pytest.mark.parametrize("case, kwargs, message", [c[1:] for c in SOLVE_FAILURES],
                         ids=[c[0] for c in SOLVE_FAILURES])
def test_failed_island_raises(load, case, kwargs, message):
    model = load(case, **kwargs)
    with pytest.raises(RuntimeError) as info:
        model.solve()
    assert type(info.value) is RuntimeError
    assert str(info.value) == message
    # The voltages at which the run stopped stay readable.
    assert len(model.voltage_mag()) == len(model.voltage_ang()) == model.n_nodes


def test_voltages_after_the_limit_are_those_of_the_last_update(load):
    # A run stopped at k iterations and one stopped at k + 1 show different states, and the
    # stopped state is not the start point.
    states = []
    for max_iter in (6, 7):
        model = load("overloaded", max_iter=max_iter)
        with pytest.raises(RuntimeError):
            model.solve()
        states.append(model.voltage_mag())
    start = load("overloaded").initial_guess()[0]
    assert states[0] != states[1]
    assert start not in states


def test_max_iter_zero_passes_when_the_start_is_already_solved(load, write_network, from_file):
    # Nothing to solve: a source feeding one node without load. The linear guess is exact.
    path = write_network({
        "node": [{"id": 1, "u_rated": 10e3}],
        "source": [{"id": 2, "node": 1, "status": 1, "u_ref": 1.0, "sk": 1e9, "rx_ratio": 0.1}],
    })
    model = from_file(path, max_iter=0)
    assert model.solve() is None


def two_source_island(load_w):
    """Nodes 1-2-3 in a line, a source on node 1 and on node 2 (one island with two Slack
    buses), a load of load_w watts at node 3."""
    line = {"from_status": 1, "to_status": 1, "r1": 1.0, "x1": 2.0, "c1": 0.0, "r0": 1.0,
            "x0": 2.0, "c0": 0.0}
    source = {"status": 1, "u_ref": 1.0, "sk": 1e9, "rx_ratio": 0.1}
    return {
        "node": [{"id": 1, "u_rated": 10e3}, {"id": 2, "u_rated": 10e3}, {"id": 3, "u_rated": 10e3}],
        "line": [{**line, "id": 4, "from_node": 1, "to_node": 2},
                 {**line, "id": 5, "from_node": 2, "to_node": 3}],
        "source": [{**source, "id": 6, "node": 1}, {**source, "id": 7, "node": 2}],
        "sym_load": [{"id": 8, "node": 3, "status": 1, "type": 0, "p_specified": load_w,
                      "q_specified": load_w / 4}],
    }


def test_multi_slack_island_is_solved_with_the_rest(write_network, from_file):
    path = write_network(two_source_island(1e6))
    model = from_file(path, tol=1e-10)
    assert model.bus_spec()[0] == [2, 2, 2, 0, 0]
    ref_mag, ref_ang = reference_for(model, path)
    assert model.solve() is None
    np.testing.assert_allclose(model.voltage_mag(), ref_mag, rtol=0, atol=1e-8)
    np.testing.assert_allclose(model.voltage_ang(), ref_ang, rtol=0, atol=1e-8)


def overloaded_one_source_island():
    """Nodes 11-12 joined by a line, a source on node 11 and far too much load on node 12."""
    return {
        "node": [{"id": 11, "u_rated": 10e3}, {"id": 12, "u_rated": 10e3}],
        "line": [{"id": 13, "from_node": 11, "to_node": 12, "from_status": 1, "to_status": 1,
                  "r1": 1.0, "x1": 2.0, "c1": 0.0, "r0": 1.0, "x0": 2.0, "c0": 0.0}],
        "source": [{"id": 14, "node": 11, "status": 1, "u_ref": 1.0, "sk": 1e9,
                    "rx_ratio": 0.1}],
        "sym_load": [{"id": 15, "node": 12, "status": 1, "type": 0, "p_specified": 1e10,
                      "q_specified": 1e9}],
    }


def joined(*networks):
    out = defaultdict(list)
    for network in networks:
        for section, records in network.items():
            out[section] += records
    return dict(out)


# A several-slack island is not judged on its own (its report stays MultiSlack), but when the
# run did not converge and its own mismatch is not below tol its voltages mean nothing: solve()
# raises for it as for a one-slack island, in component order.
MULTI_SLACK_CASES = [
    ("2000_MW_on_two_sources", two_source_island(2e9), {},
     "power flow did not converge within 20 iterations (component with buses [0, 1, 2, 3, 4])"),
    ("not_solved_at_max_iter_zero", two_source_island(1e6), {"max_iter": 0},
     "power flow did not converge within 0 iterations (component with buses [0, 1, 2, 3, 4])"),
    # The run fails on the one-source island; the two-source island converged with it.
    ("healthy_beside_a_failing_island",
     joined(two_source_island(1e6), overloaded_one_source_island()), {},
     "power flow did not converge within 20 iterations (component with buses [3, 4, 7])"),
    ("first_in_component_order",
     joined(two_source_island(2e9), overloaded_one_source_island()), {},
     "power flow did not converge within 20 iterations (component with buses [0, 1, 2, 5, 6])"),
]


@pytest.mark.parametrize("network, kwargs, message", [c[1:] for c in MULTI_SLACK_CASES],
                         ids=[c[0] for c in MULTI_SLACK_CASES])
def test_failed_multi_slack_island_raises(write_network, from_file, network, kwargs, message):
    model = from_file(write_network(network), **kwargs)
    with pytest.raises(RuntimeError) as info:
        model.solve()
    assert str(info.value) == message
    # The same load with one source: the same text for the one-slack island.
    if kwargs == {} and len(network["source"]) == 2:
        one_source = from_file(write_network({**network, "source": network["source"][:1]}))
        with pytest.raises(RuntimeError, match=r"^power flow did not converge within 20 "):
            one_source.solve()


def test_failed_solve_repeats_exactly(load):
    model = load("overloaded")
    messages, states = [], []
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            model.solve()
        messages.append(str(info.value))
        states.append((model.voltage_mag(), model.voltage_ang()))
    assert messages[0] == messages[1]
    np.testing.assert_array_equal(states[0], states[1])


def test_model_recovers_after_a_failed_solve_of_another_model(load):
    bad = load("overloaded")
    with pytest.raises(RuntimeError):
        bad.solve()
    good = load("two_bus")
    assert good.solve() is None


# ---- Y-bus entries -----------------------------------------------------------------------

LINE_1_2 = {"id": 0, "from_node": 1, "to_node": 2, "from_status": 1, "to_status": 1,
            "r1": 0.0, "x1": 1.0, "c1": 0.0, "r0": 0.0, "x0": 0.0, "c0": 0.0}
# +j1 ohm and -j1 ohm in parallel: their admittances (-j100 and +j100 per unit) cancel exactly.
CANCELLING = [{**LINE_1_2, "id": 3}, {**LINE_1_2, "id": 4, "x1": -1.0}]
# Two 2 ohm lines in parallel: 2 * 1/(2/100) = 100 per unit, all real.
RESISTIVE = [{**LINE_1_2, "id": 5, "r1": 2.0, "x1": 0.0}, {**LINE_1_2, "id": 6, "r1": 2.0, "x1": 0.0}]


@pytest.mark.parametrize(
    "lines, g_expected",
    [(CANCELLING, [0.0, 0.0, 0.0, 0.0]), (CANCELLING + RESISTIVE, [100.0, -100.0, -100.0, 100.0])],
    ids=["cancelling_only", "cancelling_and_resistive"],
)
def test_parallel_lines_sum_and_cancelling_stamps_stay(write_network, from_file, lines,
                                                      g_expected):
    path = write_network({"node": [{"id": 1, "u_rated": 10e3}, {"id": 2, "u_rated": 10e3}],
                          "line": lines, "source": []})
    model = from_file(path)
    rows, cols, g, b = model.ybus_triplets()
    # One entry per position, listed even where the stamps sum to exactly zero.
    assert list(zip(rows, cols)) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert g == pytest.approx(g_expected, rel=1e-12, abs=0.0)
    assert b == [0.0, 0.0, 0.0, 0.0]


def test_bus_index_for_mrid_is_always_none(load):
    model = load("mixed")
    for mrid in ("_any", "", "_" + "x" * 1000):
        assert model.bus_index_for_mrid(mrid) is None
    assert model.bus_index_for_mrid(mrid="_a") is None


# ---- phase-shifting transformers ---------------------------------------------------------

def shifted_feeder(clock):
    """A 110/20 kV, 25 MVA transformer of the given clock feeding a short 20 kV feeder with a
    regulated 6 MW generator (1.03 pu) and 3 MW of load."""
    return {
        "node": [{"id": 1, "u_rated": 110e3}, {"id": 2, "u_rated": 20e3},
                 {"id": 3, "u_rated": 20e3}],
        "transformer": [{"id": 10, "from_node": 1, "to_node": 2, "from_status": 1,
                         "to_status": 1, "u1": 110e3, "u2": 20e3, "sn": 25e6, "uk": 0.12,
                         "pk": 100e3, "i0": 0.001, "p0": 20e3, "clock": clock, "tap_side": 0,
                         "tap_pos": 0, "tap_min": -5, "tap_max": 5, "tap_nom": 0,
                         "tap_size": 1000.0}],
        "line": [{"id": 11, "from_node": 2, "to_node": 3, "from_status": 1, "to_status": 1,
                  "r1": 0.2, "x1": 0.3, "c1": 1e-8, "r0": 0.0, "x0": 0.0, "c0": 0.0}],
        "source": [{"id": 12, "node": 1, "status": 1, "u_ref": 1.0, "sk": 1e10,
                    "rx_ratio": 0.1}],
        "sym_gen": [{"id": 13, "node": 3, "status": 1, "type": 0, "p_specified": 6e6,
                     "q_specified": 0.0}],
        "voltage_regulator": [{"id": 14, "regulated_object": 13, "status": 1, "u_ref": 1.03}],
        "sym_load": [{"id": 15, "node": 2, "status": 1, "type": 0, "p_specified": 2e6,
                      "q_specified": 5e5},
                     {"id": 16, "node": 3, "status": 1, "type": 0, "p_specified": 1e6,
                      "q_specified": 2e5}],
    }


@pytest.mark.parametrize("clock", [5, 1, 11, 6])
def test_pv_bus_behind_a_phase_shift_reaches_the_network_operating_point(write_network, clock):
    # A pure phase shift in a radial network only turns the angles behind it: the reference is
    # the same network with clock 0, its 20 kV angles turned by -clock * 30 degrees.
    shifted = PowerFlowModel.from_pgm_json(write_network(shifted_feeder(clock)), tol=1e-10)
    plain = PowerFlowModel.from_pgm_json(write_network(shifted_feeder(0)), tol=1e-10)
    assert shifted.solve() is None and plain.solve() is None
    np.testing.assert_allclose(shifted.voltage_mag(), plain.voltage_mag(), rtol=0, atol=1e-8)
    assert plain.voltage_mag()[1] > 1.0  # not the low-voltage root
    turn = [0.0, -clock * math.pi / 6, -clock * math.pi / 6, 0.0]
    got = np.angle(np.exp(1j * (np.array(shifted.voltage_ang()) - np.array(turn))))
    np.testing.assert_allclose(got, plain.voltage_ang(), rtol=0, atol=1e-8)


def test_initial_guess_starts_pv_buses_at_their_shifted_angle(write_network):
    model = PowerFlowModel.from_pgm_json(write_network(shifted_feeder(5)))
    types = model.bus_spec()[0]
    assert types == [2, 2, 1, 0]
    mags, angs = model.initial_guess()
    assert angs[2] == pytest.approx(-5 * math.pi / 6, abs=1e-15)
    assert mags[2] == 1.03
    # The PQ buses around it follow through the linear guess.
    assert angs[1] == pytest.approx(-5 * math.pi / 6, abs=0.2)
    # The working buses still show the flat start until the first solve.
    assert model.voltage_ang() == [0.0] * 4


def test_without_phase_shift_pv_buses_start_flat(write_network):
    # Clock 0 and clock 12: bit for bit the start a network without shifts always had.
    for clock in (0, 12):
        model = PowerFlowModel.from_pgm_json(write_network(shifted_feeder(clock)))
        angs = model.initial_guess()[1]
        assert math.copysign(1.0, angs[2]) == 1.0 and angs[2] == 0.0


# ---- voltage regulators ------------------------------------------------------------------

# A regulator acts only when its generator is in service: one of a switched-off generator gives
# the network without that regulator, bit for bit, and does not keep a later regulator of an
# in-service generator from holding the same bus. The feeder's bus 2 is node 3.
GEN_13 = shifted_feeder(0)["sym_gen"][0]
REG_14 = shifted_feeder(0)["voltage_regulator"][0]  # holds generator 13's node at 1.03
OFF_13 = {**GEN_13, "status": 0}
GEN_17 = {**GEN_13, "id": 17, "p_specified": 2e6}
REG_18 = {"id": 18, "regulated_object": 17, "status": 1, "u_ref": 1.02}
REGULATOR_CASES = [
    # (id, generators, regulators with the one under test, the same without it, bus 2's set-point)
    ("off_generator", [OFF_13], [REG_14], [], None),
    ("off_generator_then_an_in_service_one", [OFF_13, GEN_17], [REG_14, REG_18], [REG_18], 1.02),
]


def feeder_regulated_by(gens, regulators):
    return {**shifted_feeder(0), "sym_gen": gens, "voltage_regulator": regulators}


@pytest.mark.parametrize("gens, regulators, without, set_point", [c[1:] for c in REGULATOR_CASES],
                         ids=[c[0] for c in REGULATOR_CASES])
def test_regulator_of_an_out_of_service_generator_holds_nothing(write_network, from_file, gens,
                                                                regulators, without, set_point):
    a = from_file(write_network(feeder_regulated_by(gens, regulators)), tol=1e-10)
    b = from_file(write_network(feeder_regulated_by(gens, without)), tol=1e-10)
    assert a.bus_spec() == b.bus_spec()
    assert a.initial_guess() == b.initial_guess()
    assert a.solve() is None and b.solve() is None
    assert a.voltage_mag() == b.voltage_mag()
    assert a.voltage_ang() == b.voltage_ang()
    types, mags = a.bus_spec()[0], a.voltage_mag()
    if set_point is None:
        assert types[2] == 2
        assert mags[2] < REG_14["u_ref"] - 0.01  # not held: the bus sags under its load
    else:
        assert types[2] == 1
        assert mags[2] == set_point


# ---- unused busbars and a failed guess ----------------------------------------------------

def network_with_load_type(path, load_type):
    data = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))["data"]
    data["sym_load"][0]["type"] = load_type
    return data


# Buses of spare_node: nodes 1 (10 kV), 2 and 3 (0.4 kV, behind a clock-5 transformer, the load
# on node 3), 4 (0.4 kV, nothing attached), then the source's bus; spare_node_removed lacks
# node 4. The spare node is an island without a source: it must not take the start point away
# from the rest, or Newton from a flat start behind the shift lands on a collapsed root.
SHARED_BUSES, SPARE_BUS = [0, 1, 2, 4], 3
LOAD_TYPES = [("constant_power", 0), ("constant_impedance", 1), ("constant_current", 2)]


@pytest.mark.parametrize("load_type", [t[1] for t in LOAD_TYPES], ids=[t[0] for t in LOAD_TYPES])
def test_spare_node_leaves_the_network_solution_alone(data_path, write_network, from_file,
                                                      load_type):
    spare = from_file(write_network(network_with_load_type(data_path("spare_node"), load_type)),
                      tol=1e-10)
    plain = from_file(
        write_network(network_with_load_type(data_path("spare_node_removed"), load_type)),
        tol=1e-10)

    # The start point: the same linear guess at the shared buses, the spare node as loaded.
    spare_guess, plain_guess = spare.initial_guess(), plain.initial_guess()
    for got, want in zip(spare_guess, plain_guess):
        assert [got[i] for i in SHARED_BUSES] == want
    assert (spare_guess[0][SPARE_BUS], spare_guess[1][SPARE_BUS]) == (1.0, 0.0)

    def expect_plain_solution(mags, angs, want_mags, want_angs):
        np.testing.assert_allclose([mags[i] for i in SHARED_BUSES], want_mags, rtol=0, atol=1e-9)
        np.testing.assert_allclose([angs[i] for i in SHARED_BUSES], want_angs, rtol=0, atol=1e-9)
        assert mags[SPARE_BUS] == 0.0 and angs[SPARE_BUS] == 0.0

    assert plain.solve() is None
    assert plain.voltage_mag()[2] > 0.9  # the network's own operating point, not a collapsed one
    assert spare.solve() is None
    expect_plain_solution(spare.voltage_mag(), spare.voltage_ang(), plain.voltage_mag(),
                          plain.voltage_ang())

    # Batches run the same start: a scenario without overrides, and scaled loads (scale 0 leaves
    # a constant-power network without load).
    spare_runs = spare.solve_batch([[]]) + spare.solve_batch_scaled([0.0, 1.0])
    plain_runs = plain.solve_batch([[]]) + plain.solve_batch_scaled([0.0, 1.0])
    for got, want in zip(spare_runs, plain_runs):
        assert got.converged and want.converged
        expect_plain_solution(got.voltage_mag, got.voltage_ang, want.voltage_mag, want.voltage_ang)


def test_failed_guess_starts_pq_buses_at_their_shifted_angle(data_path, write_network, from_file):
    # Node 9 hangs on the load node by two lines whose reactances cancel: their zero entries put
    # it in the fed island with an empty row, so the linear guess is singular. Every PQ bus then
    # starts flat, at the phase shift of its path from the source; lines shift nothing, so node 9
    # starts where node 3 does. Node 10 hangs on node 3 by a transformer open on both sides: no
    # path, and an island of its own that keeps its start.
    data = network_with_load_type(data_path("spare_node_removed"), 1)
    data["node"] += [{"id": 9, "u_rated": 400.0}, {"id": 10, "u_rated": 400.0}]
    data["line"] += [{**data["line"][0], "id": 11, "from_node": 3, "to_node": 9, "r1": 0.0,
                      "x1": x1} for x1 in (1.0, -1.0)]
    data["line"][-1]["id"] = 12
    data["transformer"].append({**data["transformer"][0], "id": 13, "from_node": 3, "to_node": 10,
                                "from_status": 0, "to_status": 0, "u1": 400.0, "clock": 0})
    model = from_file(write_network(data))
    assert model.bus_spec()[0] == [2, 2, 2, 2, 2, 0]  # nodes 1, 2, 3, 9, 10, then the source
    mags, angs = model.initial_guess()
    assert mags == [1.0] * 6
    assert angs[0] == 0.0 and angs[4] == 0.0 and angs[5] == 0.0
    assert angs[1] == angs[2] == angs[3] == pytest.approx(-5 * math.pi / 6, abs=1e-15)
    assert model.voltage_ang() == [0.0] * 6  # the working buses show the flat start
