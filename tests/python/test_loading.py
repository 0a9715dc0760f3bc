"""from_pgm_json: the loading road and every error of it."""

import json
import math
import os
import signal
import subprocess
import sys
import time

import pytest

from fluxweave import PowerFlowModel

LINE = {"id": 9, "from_node": 1, "to_node": 2, "from_status": 1, "to_status": 1,
        "r1": 1.0, "x1": 2.0, "c1": 0.0, "r0": 1.0, "x0": 2.0, "c0": 0.0}
NODES = [{"id": 1, "u_rated": 10e3}, {"id": 2, "u_rated": 10e3}]
SOURCE = {"id": 5, "node": 1, "status": 1, "u_ref": 1.0, "sk": 1e9, "rx_ratio": 0.1}
GOOD = {"node": NODES, "line": [LINE], "source": [SOURCE]}


def test_missing_file_names_the_path_as_given(tmp_path):
    path = str(tmp_path / "sub" / ".." / "absent.json")
    with pytest.raises(RuntimeError) as info:
        PowerFlowModel.from_pgm_json(path)
    assert str(info.value) == f"reading {path}: No such file or directory"


def test_directory_is_unreadable(tmp_path):
    with pytest.raises(RuntimeError) as info:
        PowerFlowModel.from_pgm_json(str(tmp_path))
    assert str(info.value).startswith(f"reading {tmp_path}: ")


def test_embedded_nul_in_path_is_a_read_error(tmp_path):
    path = str(tmp_path / "a\0b.json")
    with pytest.raises(RuntimeError) as info:
        PowerFlowModel.from_pgm_json(path)
    # The whole path, NUL and all, reaches the message.
    assert str(info.value).startswith(f"reading {path}: ")


@pytest.mark.parametrize(
    "content",
    [b'{"data": {"node": [], "source": []}}\xff',
     b'{"data": {"node": [{"id": 1, "u_rated": 1e4, "x": "\xc3\x28"}], "source": []}}',
     b'{"data": {"node": [], "source": [], "x": "\xed\xa0\x80"}}',  # a surrogate
     b'{"data": {"node": [], "source": [], "x": "\xc0\xaf"}}',  # overlong '/'
     b'{"data": {"node": [], "source": [], "x": "\xe2\x82"}}'],  # cut short
    ids=["stray_byte", "bad_continuation", "surrogate", "overlong", "truncated"],
)
def test_non_utf8_file(write_network, content):
    path = write_network(content)
    with pytest.raises(RuntimeError) as info:
        PowerFlowModel.from_pgm_json(path)
    assert str(info.value) == f"reading {path}: stream did not contain valid UTF-8"


def test_valid_multibyte_utf8_is_accepted(write_network):
    text = json.dumps({"data": GOOD, "comment": "Ω – ✓ 𝄞"}, ensure_ascii=False)
    model = PowerFlowModel.from_pgm_json(write_network(text))
    assert model.n_nodes == 3


@pytest.mark.parametrize(
    "text, reason",
    [(json.dumps({"data": GOOD}) + " x", None),
     (json.dumps({"data": {"source": []}}), "missing field `node`"),
     ("", None),
     ("[1, 2", None)],
    ids=["trailing_text", "no_node_section", "empty_file", "broken_json"],
)
def test_invalid_pgm_is_a_value_error(write_network, text, reason):
    path = write_network(text)
    with pytest.raises(ValueError) as info:
        PowerFlowModel.from_pgm_json(path)
    message = str(info.value)
    assert message.startswith(f"parsing {path} as PGM JSON: ")
    assert " at line " in message and " column " in message
    if reason is not None:
        assert reason in message


# Records that name a node no node has, and repeated node ids: bad input, refused like any other
# bad file. Nodes 1 and 2 exist; the records name 77.
TRAFO = {"id": 30, "from_node": 1, "to_node": 2, "from_status": 1, "to_status": 1, "u1": 10e3,
         "u2": 10e3, "sn": 1e6, "uk": 0.1, "pk": 0.0, "i0": 0.0, "p0": 0.0, "clock": 0,
         "tap_side": 0, "tap_pos": 0, "tap_min": -2, "tap_max": 2, "tap_nom": 0, "tap_size": 100.0}
TRAFO3 = {"id": 40, "node_1": 1, "node_2": 2, "node_3": 2, "status_1": 1, "status_2": 1,
          "status_3": 1, "u1": 10e3, "u2": 10e3, "u3": 10e3, "sn_1": 1e6, "sn_2": 1e6,
          "sn_3": 1e6, "uk_12": 0.1, "uk_13": 0.1, "uk_23": 0.1, "pk_12": 0.0, "pk_13": 0.0,
          "pk_23": 0.0, "i0": 0.0, "p0": 0.0, "clock_12": 0, "clock_13": 0, "tap_side": 0,
          "tap_pos": 0, "tap_min": -2, "tap_max": 2, "tap_nom": 0, "tap_size": 100.0}
SHUNT = {"id": 3, "node": 77, "status": 1, "g1": 0.0, "b1": 0.0, "g0": 0.0, "b0": 0.0}
GEN = {"id": 8, "node": 77, "status": 1, "p_specified": 0.0, "q_specified": 0.0}
REGULATOR = {"id": 4, "regulated_object": 8, "status": 1, "u_ref": 1.0}


def names(section, record, field):
    return f"`{section}` record {record} names node 77 as `{field}`, but no node has id 77"


BAD_REFERENCES = [
    ("line_from_node", {"line": [{**LINE, "from_node": 77}]}, names("line", 9, "from_node")),
    ("line_to_node", {"line": [{**LINE, "to_node": 77}]}, names("line", 9, "to_node")),
    ("line_to_side_only", {"line": [{**LINE, "to_node": 77, "from_status": 0}]},
     names("line", 9, "to_node")),
    ("transformer_from_node", {"transformer": [{**TRAFO, "from_node": 77}]},
     names("transformer", 30, "from_node")),
    ("transformer_to_node_open", {"transformer": [{**TRAFO, "to_node": 77, "to_status": 0}]},
     names("transformer", 30, "to_node")),
    ("three_winding_node_1", {"three_winding_transformer": [{**TRAFO3, "node_1": 77}]},
     names("three_winding_transformer", 40, "node_1")),
    ("three_winding_node_2", {"three_winding_transformer": [{**TRAFO3, "node_2": 77}]},
     names("three_winding_transformer", 40, "node_2")),
    ("three_winding_node_3", {"three_winding_transformer": [{**TRAFO3, "node_3": 77}]},
     names("three_winding_transformer", 40, "node_3")),
    ("source", {"source": [{**SOURCE, "node": 77}]}, names("source", 5, "node")),
    ("shunt", {"shunt": [SHUNT]}, names("shunt", 3, "node")),
    ("regulated_generator", {"sym_gen": [GEN], "voltage_regulator": [REGULATOR]},
     "`voltage_regulator` record 4 regulates `sym_gen` record 8 on node 77, but no node has id 77"),
    ("repeated_node_id", {"node": NODES + [{"id": 2, "u_rated": 400.0}]},
     "node id 2 is given to more than one `node` record"),
]


@pytest.mark.parametrize("sections, reason", [c[1:] for c in BAD_REFERENCES],
                         ids=[c[0] for c in BAD_REFERENCES])
def test_bad_node_references_are_value_errors(write_network, sections, reason):
    path = write_network({**GOOD, **sections})
    try:
        PowerFlowModel.from_pgm_json(path)
    except Exception as error:  # an ordinary handler sees it
        assert type(error) is ValueError
        assert str(error) == f"parsing {path} as PGM JSON: {reason}"
    else:
        pytest.fail("the file loaded")


# Every status field must be 0 or 1: any other value is refused naming the section, the record,
# the field and the value, while the same record with 0 or 1 loads. Nodes 1 and 2 exist.
LOAD = {"id": 6, "node": 2, "status": 1, "p_specified": 1e5, "q_specified": 0.0}
ASYM = {"id": 7, "node": 2, "status": 1, "p_specified": [1e4] * 3, "q_specified": [0.0] * 3}
GEN_ON_2 = {**GEN, "node": 2}
BAD_STATUSES = [
    ("line", LINE, "from_status", 2, {}),
    ("line", LINE, "to_status", 255, {}),
    ("source", SOURCE, "status", 3, {}),
    ("sym_load", LOAD, "status", 2, {}),
    ("asym_load", ASYM, "status", 7, {}),
    ("sym_gen", GEN_ON_2, "status", 2, {}),
    ("asym_gen", {**ASYM, "id": 10}, "status", 128, {}),
    ("shunt", {**SHUNT, "node": 2}, "status", 2, {}),
    ("transformer", TRAFO, "from_status", 9, {}),
    ("transformer", TRAFO, "to_status", 2, {}),
    ("three_winding_transformer", TRAFO3, "status_1", 2, {}),
    ("three_winding_transformer", TRAFO3, "status_2", 5, {}),
    ("three_winding_transformer", TRAFO3, "status_3", 255, {}),
    ("voltage_regulator", REGULATOR, "status", 2, {"sym_gen": [GEN_ON_2]}),
]


@pytest.mark.parametrize("section, record, field, value, others",
                         BAD_STATUSES, ids=[f"{c[0]}-{c[2]}" for c in BAD_STATUSES])
def test_status_other_than_zero_or_one_is_a_value_error(write_network, section, record, field,
                                                        value, others):
    def network(status):
        return {**GOOD, **others, section: [{**record, field: status}]}

    path = write_network(network(value))
    with pytest.raises(ValueError) as info:
        PowerFlowModel.from_pgm_json(path)
    assert str(info.value) == (f"parsing {path} as PGM JSON: `{section}` record {record['id']} "
                               f"has `{field}` {value}, but a status must be 0 or 1")
    for status in (0, 1):
        PowerFlowModel.from_pgm_json(write_network(network(status)))


def test_accepted_oddities_load(write_network):
    # A line whose statuses read no node, a load on a node that does not exist.
    data = {"node": NODES, "line": [LINE, {**LINE, "from_node": 70, "to_node": 71,
                                           "from_status": 0, "to_status": 0}],
            "source": [SOURCE],
            "sym_load": [{"id": 8, "node": 70, "status": 1, "p_specified": 1.0,
                          "q_specified": 1.0}]}
    model = PowerFlowModel.from_pgm_json(write_network(data))
    assert model.n_nodes == 3


# ---- tap ranges written backwards -----------------------------------------------------------

# 10/0.4 kV, 400 kVA feeding 300 kW, with steps of 250 V on the 10 kV side or of 10 V on the
# 0.4 kV side: a range with tap_max below tap_min means the tap acts the other way, so the record
# is the forward one with range, position and neutral mirrored.
def tap_network(tap_side, tap_min, tap_max, tap_pos, tap_nom):
    trafo = {"id": 3, "from_node": 1, "to_node": 2, "from_status": 1, "to_status": 1,
             "u1": 10e3, "u2": 400.0, "sn": 400e3, "uk": 0.04, "pk": 4600.0, "i0": 0.003,
             "p0": 900.0, "clock": 0, "tap_side": tap_side, "tap_pos": tap_pos,
             "tap_min": tap_min, "tap_max": tap_max, "tap_nom": tap_nom,
             "tap_size": 250.0 if tap_side == 0 else 10.0}
    return {"node": [{"id": 1, "u_rated": 10e3}, {"id": 2, "u_rated": 400.0}],
            "source": [{**SOURCE, "node": 1}], "transformer": [trafo],
            "sym_load": [{"id": 4, "node": 2, "status": 1, "p_specified": 3e5,
                          "q_specified": 5e4}]}


def solved(path):
    model = PowerFlowModel.from_pgm_json(path)
    model.solve()
    return model.voltage_mag(), model.voltage_ang()


@pytest.mark.parametrize("tap_side", [0, 1], ids=["from_side", "to_side"])
@pytest.mark.parametrize("tap_min, tap_max, tap_pos, tap_nom",
                         [(2, -2, -2, 0), (5, -3, 4, 1), (2, -2, 7, 0)],
                         ids=["low_end", "offset_neutral", "clamped"])
def test_backward_tap_range_solves_as_the_mirrored_forward_range(write_network, tap_side, tap_min,
                                                                  tap_max, tap_pos, tap_nom):
    backward = solved(write_network(tap_network(tap_side, tap_min, tap_max, tap_pos, tap_nom)))
    forward = solved(write_network(tap_network(tap_side, -tap_min, -tap_max, -tap_pos, -tap_nom)))
    assert backward == forward
    # The tap is off neutral, so its direction shows at the load node (bus 1).
    neutral = solved(write_network(tap_network(tap_side, tap_min, tap_max, tap_nom, tap_nom)))
    assert backward[0][1] != neutral[0][1]


def test_backward_range_at_its_low_end_lowers_the_load_voltage(write_network):
    # From side, 2 steps of 250 V: the ratio is 10.5/10 kV, so the load node sits below its
    # voltage at the neutral position.
    backward, _ = solved(write_network(tap_network(0, 2, -2, -2, 0)))
    neutral, _ = solved(write_network(tap_network(0, 2, -2, 0, 0)))
    assert backward[1] < neutral[1] - 0.03


# ---- branch sections the model does not carry ------------------------------------------------

UNMODELLED = {
    "link": {"id": 20, "from_node": 1, "to_node": 2, "from_status": 1, "to_status": 1},
    "generic_branch": {"id": 21, "from_node": 1, "to_node": 2, "from_status": 1,
                       "to_status": 1, "r1": 1.0, "x1": 2.0},
    "asym_line": {"id": 22, "from_node": 1, "to_node": 2, "from_status": 1, "to_status": 1},
}


@pytest.mark.parametrize("form", ["object", "array"])
@pytest.mark.parametrize("section", list(UNMODELLED))
def test_unmodelled_branch_section_with_records_is_refused(write_network, section, form):
    record = UNMODELLED[section] if form == "object" else list(UNMODELLED[section].values())
    text = json.dumps({"data": {**GOOD, section: [record]}})
    path = write_network(text)
    with pytest.raises(ValueError) as info:
        PowerFlowModel.from_pgm_json(path)
    # At the record: its offset is its column on the one line of the file.
    column = text.index(f'"{section}": [') + len(f'"{section}": [')
    assert str(info.value) == (
        f"parsing {path} as PGM JSON: section `{section}` holds records, but fluxweave does not "
        f"model `{section}` elements at line 1 column {column}")


@pytest.mark.parametrize(
    "document",
    [{"data": {**GOOD, "link": [], "generic_branch": [], "asym_line": []}},
     {"data": {**GOOD, "link": {"id": 20}, "asym_line": None}},
     {"attributes": {"link": ["id", "from_node", "to_node"]}, "data": GOOD}],
    ids=["empty_lists", "not_lists", "named_in_attributes"],
)
def test_unmodelled_sections_without_records_are_skipped(write_network, document):
    plain = PowerFlowModel.from_pgm_json(write_network(json.dumps({"data": GOOD})))
    model = PowerFlowModel.from_pgm_json(write_network(json.dumps(document)))
    assert model.ybus_triplets() == plain.ybus_triplets()
    assert model.bus_spec() == plain.bus_spec()


UNKNOWN = "unknown backend '{}', expected 'scalar', 'block', 'klu', 'klu_native', or 'pardiso'"


@pytest.mark.parametrize(
    "backend, fragment",
    [("Scalar", UNKNOWN.format("Scalar")),
     (" scalar", UNKNOWN.format(" scalar")),
     ("", UNKNOWN.format("")),
     ("scalar\0", UNKNOWN.format("scalar\0")),
     ("klu", "'klu'"),
     ("pardiso", "'pardiso'")],
    ids=["capitalised", "leading_blank", "empty", "trailing_nul", "klu", "pardiso"],
)
def test_refused_backends(data_path, backend, fragment):
    with pytest.raises(ValueError) as info:
        PowerFlowModel.from_pgm_json(data_path("two_bus"), backend=backend)
    message = str(info.value)
    if fragment is not None and fragment.startswith("unknown"):
        assert message == fragment
    elif fragment is not None:
        assert fragment in message and "build" in message


# Files with more than one fault: the earliest step of the loading road reports, and the
# backend name is looked at only once the file has loaded.
MISSING_NODE = json.dumps(
    {"data": {"node": NODES, "line": [{**LINE, "from_node": 77}], "source": []}}).encode()
FIRST_ERROR_WINS = [
    ("missing_file", None, RuntimeError, "No such file or directory"),
    ("non_utf8_and_not_json", b"\xff not json", RuntimeError, "stream did not contain valid UTF-8"),
    # Also trailing text after the document, and a line to a missing node.
    ("non_utf8_and_missing_node", MISSING_NODE + b" \xff", RuntimeError,
     "stream did not contain valid UTF-8"),
    ("trailing_text_and_missing_node", MISSING_NODE + b" x", ValueError, "as PGM JSON: "),
    ("not_pgm", b"{}", ValueError, "as PGM JSON: "),
    ("missing_node", MISSING_NODE, ValueError, "as PGM JSON: `line` record 9 names node 77"),
]


@pytest.mark.parametrize("content, error, fragment", [c[1:] for c in FIRST_ERROR_WINS],
                         ids=[c[0] for c in FIRST_ERROR_WINS])
@pytest.mark.parametrize("backend", ["scalar", "Scalar", "klu"])
def test_first_failing_step_reports(tmp_path, write_network, content, error, fragment, backend):
    path = str(tmp_path / "absent.json") if content is None else write_network(content)
    with pytest.raises(BaseException) as info:
        PowerFlowModel.from_pgm_json(path, backend=backend)
    assert type(info.value) is error
    assert fragment in str(info.value)


def test_solving_backends_load(load, backend):
    assert load("two_bus", backend=backend).n_nodes == 3


def test_defaults_equal_explicit_defaults(load):
    implicit = load("mixed")
    explicit = load("mixed", backend="scalar", tol=1e-6, max_iter=20, s_base_va=1e6,
                    freq_hz=50.0)
    assert implicit.bus_spec() == explicit.bus_spec()
    assert implicit.ybus_triplets() == explicit.ybus_triplets()
    assert implicit.zip_term_counts() == explicit.zip_term_counts()


def test_loading_twice_is_identical(load):
    a, b = load("mixed"), load("mixed")
    assert a.bus_spec() == b.bus_spec()
    assert a.ybus_triplets() == b.ybus_triplets()
    assert a.voltage_mag() == b.voltage_mag()


@pytest.mark.parametrize("kwargs", [{"s_base_va": 0.0}, {"max_iter": 0}, {"tol": -1.0},
                                    {"freq_hz": math.nan}],
                         ids=["zero_base", "no_iterations", "negative_tol", "nan_frequency"])
def test_values_are_not_range_checked(load, kwargs):
    assert load("two_bus", **kwargs).n_nodes == 3


def test_fresh_model_state(load):
    model = load("mixed")
    types, p, q = model.bus_spec()
    mags = model.voltage_mag()
    assert len(types) == len(mags) == model.n_nodes
    for t, v in zip(types, mags):
        if t == 2:
            assert v == 1.0
    # The source set-point and the regulator set-point.
    assert mags[types.index(0)] == 1.01
    assert mags[types.index(1)] == 1.02
    assert model.voltage_ang() == [0.0] * model.n_nodes
    assert model.bus_index_for_mrid("_any") is None
    assert model.bus_index_for_mrid("") is None


def test_s_base_scales_the_injections(load):
    _, p1, q1 = load("two_bus").bus_spec()
    _, p2, q2 = load("two_bus", s_base_va=1e5).bus_spec()
    assert p1[1] == -0.5 and q1[1] == -0.2
    assert p2[1] == pytest.approx(-5.0) and q2[1] == pytest.approx(-2.0)


# ---- the attributes header of compact files ------------------------------------------------

LOAD_KEYS = ["id", "node", "status", "type", "p_specified", "q_specified"]


@pytest.mark.parametrize(
    "header, refused",
    [(None, False), ({}, False), ({"sym_load": LOAD_KEYS}, False),
     ({"sym_load": LOAD_KEYS[:4] + ["q_specified", "p_specified"]}, True)],
    ids=["absent", "empty", "matching", "q_before_p"],
)
def test_attributes_header_that_would_swap_values_is_refused(write_network, header, refused):
    # One load of 2 MW and 0.5 Mvar in array form: a header listing q before p would otherwise
    # silently read it as 0.5 MW and 2 Mvar.
    doc = {"data": {**GOOD, "sym_load": [[7, 2, 1, 0, 2e6, 5e5]]}}
    if header is not None:
        doc["attributes"] = header
    path = write_network(json.dumps(doc))
    if refused:
        with pytest.raises(ValueError) as info:
            PowerFlowModel.from_pgm_json(path)
        message = str(info.value)
        assert message.startswith(f"parsing {path} as PGM JSON: attributes of section `sym_load`")
        assert " at line " in message
    else:
        _, p, q = PowerFlowModel.from_pgm_json(path).bus_spec()
        assert (p[1], q[1]) == (-2.0, -0.5)


# ---- interrupting the read -----------------------------------------------------------------

# Run in a child process: the call never gives up the interpreter lock, so no thread of the
# calling process could send the signal, and a read that cannot be interrupted must not hang
# or exhaust the test process. The child reports the exception the load ended with.
CHILD = r"""
import resource, sys
limit = 2 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from fluxweave import PowerFlowModel
print("ready", flush=True)
try:
    PowerFlowModel.from_pgm_json(sys.argv[1])
    print("loaded", flush=True)
except BaseException as e:
    print(type(e).__name__, flush=True)
"""


def resident_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("source", ["fifo_without_writer", "dev_zero"])
def test_ctrl_c_interrupts_the_file_read(tmp_path, source):
    if source == "dev_zero":
        path = "/dev/zero"
    else:
        path = str(tmp_path / "pipe")
        os.mkfifo(path)
    child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdout=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        # Ctrl-C once the read is under way: /dev/zero has grown the child by 32 MB, or the
        # open of the FIFO has had time to block.
        base = resident_bytes(child.pid)
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline and resident_bytes(child.pid) < base + (32 << 20):
            time.sleep(0.001)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.strip() == "KeyboardInterrupt"
