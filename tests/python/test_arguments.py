"""Argument binding (the interpreter's wording) and argument conversion (type, message, note)."""

import pathlib

import pytest

from fluxweave import PowerFlowModel

F = "PowerFlowModel.from_pgm_json()"

BINDING_ERRORS = [
    ("missing_path", (), {}, f"{F} missing 1 required positional argument: 'path'"),
    ("missing_path_with_keywords", (), {"tol": 1e-3},
     f"{F} missing 1 required positional argument: 'path'"),
    ("too_many_positional", ("p", "scalar", 1e-6, 20, 1e6, 50.0, 7), {},
     f"{F} takes from 1 to 6 positional arguments but 7 were given"),
    ("given_twice", ("p",), {"path": "q"}, f"{F} got multiple values for argument 'path'"),
    ("given_twice_later", ("p", "scalar"), {"backend": "block"},
     f"{F} got multiple values for argument 'backend'"),
    ("unexpected_keyword", ("p",), {"threads": 2},
     f"{F} got an unexpected keyword argument 'threads'"),
    ("unexpected_keyword_before_missing", (), {"bogus": 1},
     f"{F} got an unexpected keyword argument 'bogus'"),
    # The interpreter looks at the keywords before it counts the positional arguments.
    ("unexpected_keyword_before_too_many", ("p", "scalar", 1e-6, 20, 1e6, 50.0, 7), {"bogus": 1},
     f"{F} got an unexpected keyword argument 'bogus'"),
    ("given_twice_before_too_many", ("p", "scalar", 1e-6, 20, 1e6, 50.0, 7), {"tol": 1.0},
     f"{F} got multiple values for argument 'tol'"),
]


def reference_from_pgm_json(path, backend="scalar", tol=1e-6, max_iter=20, s_base_va=1e6,
                            freq_hz=50.0):
    """A Python function with the same parameters: the interpreter's own binding messages."""


reference_from_pgm_json.__qualname__ = "PowerFlowModel.from_pgm_json"


def reference_bus_index_for_mrid(mrid):
    """As reference_from_pgm_json, for the instance method (self already bound)."""


reference_bus_index_for_mrid.__qualname__ = "PowerFlowModel.bus_index_for_mrid"


def interpreter_message(function, args, kwargs):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("args, kwargs, message", [c[1:] for c in BINDING_ERRORS],
                         ids=[c[0] for c in BINDING_ERRORS])
def test_from_pgm_json_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        PowerFlowModel.from_pgm_json(*args, **kwargs)
    assert str(info.value) == message
    assert interpreter_message(reference_from_pgm_json, args, kwargs) == message


MRID = "PowerFlowModel.bus_index_for_mrid()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, f"{MRID} missing 1 required positional argument: 'mrid'"),
        (("_a", "_b"), {}, f"{MRID} takes 1 positional argument but 2 were given"),
        (("_a",), {"mrid": "_b"}, f"{MRID} got multiple values for argument 'mrid'"),
        ((), {"mrid": "_a", "x": 1}, f"{MRID} got an unexpected keyword argument 'x'"),
        (("_a", "_b"), {"mrid": "_c"}, f"{MRID} got multiple values for argument 'mrid'"),
        (("_a", "_b"), {"x": 1}, f"{MRID} got an unexpected keyword argument 'x'"),
    ],
    ids=["missing", "too_many", "twice", "unexpected", "twice_before_too_many",
         "unexpected_before_too_many"],
)
def test_bus_index_for_mrid_binding_errors(load, args, kwargs, message):
    model = load("two_bus")
    with pytest.raises(TypeError) as info:
        model.bus_index_for_mrid(*args, **kwargs)
    assert str(info.value) == message
    assert interpreter_message(reference_bus_index_for_mrid, args, kwargs) == message


@pytest.mark.parametrize("name", ["solve", "reset", "voltage_mag", "bus_spec", "default_threads"])
def test_no_argument_methods_refuse_arguments(load, name):
    model = load("two_bus")
    with pytest.raises(TypeError):
        getattr(model, name)(1)


class Indexable:
    def __index__(self):
        return 3


class Floatable:
    def __float__(self):
        return 1e-4


# Conversion errors of from_pgm_json: the conversion's own type and message, plus the note.
# The path does not exist, so a call that gets past conversion would raise RuntimeError.
CONVERSION_ERRORS = [
    ("path_none", {"path": None}, TypeError, "'NoneType' object is not an instance of 'str'", "path"),
    ("path_bytes", {"path": b"net.json"}, TypeError, "'bytes' object is not an instance of 'str'", "path"),
    ("path_pathlib", {"path": pathlib.PurePosixPath("net.json")}, TypeError,
     "'PurePosixPath' object is not an instance of 'str'", "path"),
    ("path_lone_surrogate", {"path": "net\udc80.json"}, UnicodeEncodeError, None, "path"),
    ("backend_int", {"backend": 1}, TypeError, "'int' object is not an instance of 'str'", "backend"),
    ("tol_none", {"tol": None}, TypeError, "must be real number, not NoneType", "tol"),
    ("tol_str", {"tol": "1e-6"}, TypeError, "must be real number, not str", "tol"),
    ("max_iter_negative", {"max_iter": -1}, OverflowError, None, "max_iter"),
    ("max_iter_too_big", {"max_iter": 2**64}, OverflowError, None, "max_iter"),
    ("max_iter_float", {"max_iter": 20.0}, TypeError, None, "max_iter"),
    ("max_iter_none", {"max_iter": None}, TypeError, None, "max_iter"),
    ("s_base_va_list", {"s_base_va": [1e6]}, TypeError, None, "s_base_va"),
    ("freq_hz_none", {"freq_hz": None}, TypeError, None, "freq_hz"),
    # The first failing argument in parameter order is the one reported.
    ("first_failure_wins", {"tol": None, "max_iter": -1}, TypeError, None, "tol"),
]


@pytest.mark.parametrize("kwargs, exc_type, message, param",
                         [c[1:] for c in CONVERSION_ERRORS], ids=[c[0] for c in CONVERSION_ERRORS])
def test_from_pgm_json_conversion_errors(tmp_path, kwargs, exc_type, message, param):
    kwargs = {"path": str(tmp_path / "absent.json"), **kwargs}
    with pytest.raises(exc_type) as info:
        PowerFlowModel.from_pgm_json(**kwargs)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "kwargs",
    [{"tol": 1}, {"tol": Floatable()}, {"max_iter": Indexable()}, {"max_iter": True},
     {"max_iter": 2**64 - 1}, {"freq_hz": 60}],
    ids=["tol_int", "tol_float_protocol", "max_iter_index", "max_iter_bool", "max_iter_max",
         "freq_int"],
)
def test_from_pgm_json_accepts_what_the_interpreter_converts(tmp_path, kwargs):
    # Conversion succeeds, so the call reaches the file and fails there.
    with pytest.raises(RuntimeError, match="^reading "):
        PowerFlowModel.from_pgm_json(str(tmp_path / "absent.json"), **kwargs)


@pytest.mark.parametrize(
    "mrid, exc_type, message",
    [(5, TypeError, "'int' object is not an instance of 'str'"),
     (None, TypeError, "'NoneType' object is not an instance of 'str'"),
     (b"_x", TypeError, "'bytes' object is not an instance of 'str'"),
     ("\ud800", UnicodeEncodeError, None)],
    ids=["int", "none", "bytes", "surrogate"],
)
def test_bus_index_for_mrid_conversion_errors(load, mrid, exc_type, message):
    model = load("two_bus")
    with pytest.raises(exc_type) as info:
        model.bus_index_for_mrid(mrid)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'mrid'"]
    # The model is still usable.
    assert model.bus_index_for_mrid("_any") is None
