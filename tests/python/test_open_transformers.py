"""Open transformers and windings join nothing: the nodes that only they reach are an island
without a source, held at 0 V and left out of the initial guess, and the rest of the network
solves as the same network without the cut-off part.

tests/data/open_transformers: node 1 (10 kV) with the source, node 2 (10 kV) loaded; transformer
20 from node 2 to node 3 (0.4 kV, line to node 4); transformer 21 from node 5 (0.4 kV) to node 2;
three-winding transformer 30 with winding 1 on node 2, winding 2 on node 6 (3 kV), winding 3 on
node 7 (0.4 kV). Every node carries a load. The file holds some of them open; each case below
closes all and opens one.

References, built from the file by removing records:
- the fed side open (or both): the fed part sees nothing of the transformer, so the reference is
  the network without the transformer and the nodes behind it. Its Y-bus rows, bus types and
  injections are those of the fed part, in the same relative order, so every solve step works
  on the same numbers: the fed buses must come out equal bit for bit.
- the fed side closed, the far side open: the fed side keeps the magnetising admittance that the
  open far side leaves it. The reference closes the transformer into its far node with nothing
  else attached there: no current flows into a bare node, so the fed side sees the same
  admittance. That reference has one more unknown (the bare node), so its Newton steps differ;
  both runs stop below tol 1e-12, and the fed voltages agree to 1e-10.
"""

import copy
import json
import pathlib

import numpy as np
import pytest

from fluxweave import PowerFlowModel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
LOAD_TYPES = [("constant_power", 0), ("constant_impedance", 1), ("constant_current", 2)]
TOL = 1e-12


def fixture_data():
    return json.loads((DATA / "open_transformers" / "input.json").read_text("utf-8"))["data"]


def all_closed(data):
    for t in data["transformer"]:
        t["from_status"] = t["to_status"] = 1
    for t in data["three_winding_transformer"]:
        t["status_1"] = t["status_2"] = t["status_3"] = 1
    return data


def with_status(data, section, record_id, **statuses):
    for rec in data[section]:
        if rec["id"] == record_id:
            rec.update(statuses)
    return data


def without(data, nodes=(), loads_on=(), transformers=(), three_winding=()):
    """data less the given nodes (with every line and load on them), the loads on loads_on and
    the given transformer records."""
    out = copy.deepcopy(data)
    out["node"] = [n for n in out["node"] if n["id"] not in nodes]
    out["line"] = [l for l in out["line"] if l["from_node"] not in nodes
                   and l["to_node"] not in nodes]
    out["sym_load"] = [s for s in out["sym_load"] if s["node"] not in nodes
                       and s["node"] not in loads_on]
    out["transformer"] = [t for t in out["transformer"] if t["id"] not in transformers]
    out["three_winding_transformer"] = [t for t in out["three_winding_transformer"]
                                        if t["id"] not in three_winding]
    return out


def bus_keys(data):
    """Bus index -> what the bus is, in the loader's order: nodes by ascending id, the star bus
    of each three-winding record, the bus of each in-service source."""
    keys = [("node", i) for i in sorted(n["id"] for n in data["node"])]
    keys += [("star", t["id"]) for t in data["three_winding_transformer"]]
    keys += [("source", s["id"]) for s in data["source"] if s["status"] == 1]
    return keys


# (id, the open statuses, the reference's removals, the cut-off buses, the bare reference node)
CASES = [
    ("t20_to_open", ("transformer", 20, {"to_status": 0}),
     {"nodes": (4,), "loads_on": (3,)}, [("node", 3), ("node", 4)], ("node", 3)),
    ("t20_from_open", ("transformer", 20, {"from_status": 0}),
     {"nodes": (3, 4), "transformers": (20,)}, [("node", 3), ("node", 4)], None),
    ("t20_both_open", ("transformer", 20, {"from_status": 0, "to_status": 0}),
     {"nodes": (3, 4), "transformers": (20,)}, [("node", 3), ("node", 4)], None),
    ("t21_from_open", ("transformer", 21, {"from_status": 0}),
     {"loads_on": (5,)}, [("node", 5)], ("node", 5)),
    ("t21_to_open", ("transformer", 21, {"to_status": 0}),
     {"nodes": (5,), "transformers": (21,)}, [("node", 5)], None),
    ("t21_both_open", ("transformer", 21, {"from_status": 0, "to_status": 0}),
     {"nodes": (5,), "transformers": (21,)}, [("node", 5)], None),
    ("winding_1_open", ("three_winding_transformer", 30, {"status_1": 0}),
     {"nodes": (6, 7), "three_winding": (30,)}, [("node", 6), ("node", 7), ("star", 30)], None),
    ("winding_2_open", ("three_winding_transformer", 30, {"status_2": 0}),
     {"loads_on": (6,)}, [("node", 6)], ("node", 6)),
    ("winding_3_open", ("three_winding_transformer", 30, {"status_3": 0}),
     {"loads_on": (7,)}, [("node", 7)], ("node", 7)),
]


def case_networks(case, load_type):
    """(data with the one element open, reference data, cut-off keys, bare key)"""
    _, (section, record_id, statuses), removals, cut, bare = case
    closed = all_closed(fixture_data())
    for load in closed["sym_load"]:
        load["type"] = load_type
    opened = with_status(copy.deepcopy(closed), section, record_id, **statuses)
    return opened, without(closed, **removals), cut, bare


# `backend` (conftest.py) runs each test once per solving backend.
@pytest.fixture(params=[t[1] for t in LOAD_TYPES], ids=[t[0] for t in LOAD_TYPES])
def load_type(request):
    return request.param


def shared_indices(data, ref, skip):
    """Pairs (index in data's model, index in ref's model) of the buses both have, less skip."""
    ref_index = {k: i for i, k in enumerate(bus_keys(ref))}
    return [(i, ref_index[k]) for i, k in enumerate(bus_keys(data))
            if k in ref_index and k not in skip]


def expect_fed_voltages(got_mag, got_ang, want_mag, want_ang, pairs, exact):
    got = [(got_mag[i], got_ang[i]) for i, _ in pairs]
    want = [(want_mag[j], want_ang[j]) for _, j in pairs]
    if exact:
        assert [(m.hex(), a.hex()) for m, a in got] == [(m.hex(), a.hex()) for m, a in want]
    else:
        np.testing.assert_allclose(np.array(got), np.array(want), rtol=0, atol=1e-10)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_cut_off_part_is_dead_and_the_rest_solves_as_without_it(write_network, backend,
                                                               load_type, case):
    opened, ref, cut, bare = case_networks(case, load_type)
    model = PowerFlowModel.from_pgm_json(write_network(opened), backend=backend, tol=TOL)
    reference = PowerFlowModel.from_pgm_json(write_network(ref), backend=backend, tol=TOL)
    keys = bus_keys(opened)
    cut_index = [keys.index(k) for k in cut]
    exact = bare is None
    pairs = shared_indices(opened, ref, skip=[bare])

    # The start: the cut-off buses are no unknowns of the guess and keep their loaded values.
    guess_mag, guess_ang = model.initial_guess()
    assert [(guess_mag[i], guess_ang[i]) for i in cut_index] == [(1.0, 0.0)] * len(cut)
    if exact:
        ref_mag, ref_ang = reference.initial_guess()
        expect_fed_voltages(guess_mag, guess_ang, ref_mag, ref_ang, pairs, exact=True)

    assert model.solve() is None
    assert reference.solve() is None
    mags, angs = model.voltage_mag(), model.voltage_ang()
    assert [(mags[i], angs[i]) for i in cut_index] == [(0.0, 0.0)] * len(cut)
    assert all(mags[i] > 0.9 for i, _ in pairs)  # the fed part is not collapsed
    expect_fed_voltages(mags, angs, reference.voltage_mag(), reference.voltage_ang(), pairs,
                        exact)


def test_ybus_has_no_entry_across_an_open_transformer(write_network):
    # Each status pair of transformer 20 (buses 1 and 2): closed, it is the only branch between
    # them; not closed on both sides, no position joins them.
    for statuses, joined in (((1, 1), True), ((1, 0), False), ((0, 1), False), ((0, 0), False)):
        data = with_status(all_closed(fixture_data()), "transformer", 20,
                           from_status=statuses[0], to_status=statuses[1])
        rows, cols, _, _ = PowerFlowModel.from_pgm_json(write_network(data)).ybus_triplets()
        across = {(r, c) for r, c in zip(rows, cols)} & {(1, 2), (2, 1)}
        assert (across == {(1, 2), (2, 1)}) == joined, statuses


def test_the_fixture_as_stored_solves(data_path, backend):
    # Transformer 20 open on its far side, 21 on its near side, winding 2 of 30 open: nodes 3,
    # 4, 5 and 6 are dead, the rest solves.
    model = PowerFlowModel.from_pgm_json(data_path("open_transformers"), backend=backend)
    assert model.solve() is None
    mags = model.voltage_mag()
    assert [mags[i] for i in (2, 3, 4, 5)] == [0.0] * 4
    assert all(mags[i] > 0.9 for i in (0, 1, 6, 7, 8))


BATCH_CASES = [c for c in CASES if c[0] in ("t20_to_open", "t21_both_open", "winding_1_open",
                                             "winding_3_open")]


@pytest.mark.parametrize("case", BATCH_CASES, ids=[c[0] for c in BATCH_CASES])
def test_batch_with_an_open_transformer_converges(write_network, backend, case):
    opened, ref, cut, bare = case_networks(case, 0)
    model = PowerFlowModel.from_pgm_json(write_network(opened), backend=backend, tol=TOL)
    reference = PowerFlowModel.from_pgm_json(write_network(ref), backend=backend, tol=TOL)
    keys = bus_keys(opened)
    cut_index = [keys.index(k) for k in cut]
    pairs = shared_indices(opened, ref, skip=[bare])
    # Scenario 2 takes a load off node 2 (bus 1 in both models).
    scenarios = [[], [(1, 0.0, 0.0)]]
    scales = [0.0, 0.5, 1.5]
    got = model.solve_batch(scenarios, threads=2) + model.solve_batch_scaled(scales, threads=2)
    want = (reference.solve_batch(scenarios, threads=2)
            + reference.solve_batch_scaled(scales, threads=2))
    assert len(got) == len(want) == 5
    for g, w in zip(got, want):
        assert g.converged and w.converged
        assert [(g.voltage_mag[i], g.voltage_ang[i]) for i in cut_index] == [(0.0, 0.0)] * len(cut)
        expect_fed_voltages(g.voltage_mag, g.voltage_ang, w.voltage_mag, w.voltage_ang, pairs,
                            exact=bare is None)
