"""What Python sees of the module and its two classes."""

import copy
import inspect
import pickle
import weakref

import pytest

import fluxweave
from fluxweave import BatchResult, PowerFlowModel, _fluxweave

MODEL_METHODS = [
    # name, expected parameters of inspect.signature on the class (self included for methods)
    ("from_pgm_json", "(path, backend='scalar', tol=1e-06, max_iter=20, s_base_va=1000000.0, freq_hz=50.0)"),
    ("bus_index_for_mrid", "(self, /, mrid)"),
    ("solve", "(self, /)"),
    ("reset", "(self, /)"),
    ("solve_batch", "(self, /, scenarios, threads=None)"),
    ("solve_batch_scaled", "(self, /, scales, threads=None)"),
    ("default_threads", "()"),
    ("ybus_triplets", "(self, /)"),
    ("bus_spec", "(self, /)"),
    ("initial_guess", "(self, /)"),
    ("zip_term_counts", "(self, /)"),
    ("voltage_mag", "(self, /)"),
    ("voltage_ang", "(self, /)"),
    ("voltage_kv", "(self, /)"),
]


def test_module_exports_exactly_the_two_classes():
    assert _fluxweave.__all__ == ["PowerFlowModel", "BatchResult"]
    own = [name for name in vars(_fluxweave) if not name.startswith("__")]
    assert sorted(own) == ["BatchResult", "PowerFlowModel"]
    assert fluxweave.PowerFlowModel is _fluxweave.PowerFlowModel
    assert fluxweave.BatchResult is _fluxweave.BatchResult
    assert "fluxweave._fluxweave" in (_fluxweave.__doc__ or "")


# The module each class names as its own: what its objects print and its errors say.
CLASS_MODULES = [(PowerFlowModel, "fluxweave._fluxweave"), (BatchResult, "fluxweave._fluxweave")]
CLASS_IDS = [cls.__name__ for cls, _ in CLASS_MODULES]


@pytest.mark.parametrize("cls, module", CLASS_MODULES, ids=CLASS_IDS)
def test_class_names(cls, module):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,)
    assert cls.__doc__


@pytest.mark.parametrize("cls, module", CLASS_MODULES, ids=CLASS_IDS)
def test_no_constructor(cls, module):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"cannot create '{module}.{cls.__name__}' instances"


def test_objects_print_with_their_module(load):
    model = load("two_bus")
    result = model.solve_batch_scaled([1.0])[0]
    for obj, module in ((model, CLASS_MODULES[0][1]), (result, CLASS_MODULES[1][1])):
        assert repr(obj).startswith(f"<{module}.{type(obj).__name__} object at 0x"), repr(obj)


@pytest.mark.parametrize("cls", [PowerFlowModel, BatchResult], ids=lambda c: c.__name__)
@pytest.mark.parametrize("make", [lambda c: object.__new__(c), lambda c: c.__new__(c)],
                         ids=["object_new", "class_new"])
def test_no_uninitialised_instance_through_new(cls, make):
    # An object made without its native state would crash the first method that reads it.
    with pytest.raises(TypeError):
        make(cls)


# Every protocol, and the copies that use the same reduce machinery. No object of either class
# can be rebuilt (neither has a constructor), so each is refused when it is dumped, with the
# interpreter's own text: protocols 0 and 1 would otherwise write a pickle that no load reads.
REDUCERS = [(f"pickle_protocol_{p}", lambda obj, p=p: pickle.dumps(obj, p))
            for p in range(pickle.HIGHEST_PROTOCOL + 1)]
REDUCERS += [("copy", copy.copy), ("deepcopy", copy.deepcopy)]
OBJECTS = [("PowerFlowModel", lambda model: model),
           ("BatchResult", lambda model: model.solve_batch_scaled([1.0])[0])]


@pytest.mark.parametrize("make", [make for _, make in OBJECTS], ids=[name for name, _ in OBJECTS])
@pytest.mark.parametrize("reduce", [r for _, r in REDUCERS], ids=[name for name, _ in REDUCERS])
def test_objects_cannot_be_pickled_or_copied(load, make, reduce):
    obj = make(load("two_bus"))
    with pytest.raises(TypeError) as info:
        reduce(obj)
    assert str(info.value) == f"cannot pickle 'fluxweave._fluxweave.{type(obj).__name__}' object"


@pytest.mark.parametrize("cls", [PowerFlowModel, BatchResult], ids=lambda c: c.__name__)
def test_not_subclassable(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [PowerFlowModel, BatchResult], ids=lambda c: c.__name__)
def test_class_is_immutable(cls):
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("name, signature", MODEL_METHODS, ids=[m[0] for m in MODEL_METHODS])
def test_model_method_signatures(name, signature):
    assert str(inspect.signature(getattr(PowerFlowModel, name))) == signature
    assert getattr(PowerFlowModel, name).__doc__


def test_model_table_in_order_and_nothing_else():
    # The class's own attributes in table order: the property n_nodes second.
    table = [name for name, _ in MODEL_METHODS]
    table.insert(1, "n_nodes")
    own = [name for name in vars(PowerFlowModel) if not name.startswith("__")]
    assert own == table


def test_static_methods_are_static():
    assert isinstance(inspect.getattr_static(PowerFlowModel, "from_pgm_json"), staticmethod)
    assert isinstance(inspect.getattr_static(PowerFlowModel, "default_threads"), staticmethod)


def test_default_threads_doc_and_value():
    assert (
        PowerFlowModel.default_threads.__doc__
        == "Workers the next `solve_batch` call would use with `threads=None`."
    )
    import os

    assert PowerFlowModel.default_threads() == len(os.sched_getaffinity(0))


def test_voltage_mag_doc_tells_what_it_returns_before_a_solve(load):
    doc = " ".join(PowerFlowModel.voltage_mag.__doc__.split())
    assert "None" not in doc  # the method never returns None
    assert "Before the first solve() it gives the loaded values: 1.0 at PQ buses and the " \
        "set-points at PV and Slack buses." in doc
    model = load("mixed")
    types, _, _ = model.bus_spec()
    assert all(v == 1.0 for t, v in zip(types, model.voltage_mag()) if t == 2)


def test_batch_result_properties():
    props = [name for name, v in vars(BatchResult).items() if isinstance(v, property) or
             type(v).__name__ == "getset_descriptor"]
    assert props == ["voltage_mag", "voltage_ang", "iterations", "converged", "max_mismatch"]
    assert {name: getattr(BatchResult, name).__doc__ for name in props} == {
        "voltage_mag": "Per-bus voltage magnitude in per unit, in the model's bus order (as its "
                       "voltage_mag()).",
        "voltage_ang": "Per-bus voltage angle in radians, in the model's bus order (as its "
                       "voltage_mag()).",
        "iterations": "Newton iterations this scenario used.",
        "converged": None,
        "max_mismatch": "Max |mismatch| at the final iteration.",
    }


def test_instance_methods_bound_signatures(load):
    model = load("two_bus")
    assert str(inspect.signature(model.bus_index_for_mrid)) == "(mrid)"
    assert str(inspect.signature(model.solve)) == "()"
    # A static method reached through an instance is the same function.
    assert model.default_threads() == PowerFlowModel.default_threads()


def test_instances_take_no_new_attributes_and_no_weak_refs(load):
    model = load("two_bus")
    with pytest.raises(AttributeError):
        model.n_nodes = 3
    with pytest.raises(AttributeError):
        model.anything = 1
    assert not hasattr(model, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert type(model) is PowerFlowModel


def stub_signatures():
    """Parameter lists of the type stub shipped with the package, per class and name."""
    import ast
    import pathlib

    source = (pathlib.Path(fluxweave.__file__).parent / "_fluxweave.pyi").read_text()
    found = {}
    for cls in ast.parse(source).body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for fn in cls.body:
            if isinstance(fn, ast.FunctionDef):
                args = fn.args
                names = [a.arg for a in args.args]
                defaults = [ast.literal_eval(d) for d in args.defaults]
                found[(cls.name, fn.name)] = (names, defaults)
    return found


def test_type_stub_matches_the_text_signatures():
    stubs = stub_signatures()
    for name, _ in MODEL_METHODS:
        names, defaults = stubs[("PowerFlowModel", name)]
        params = list(inspect.signature(getattr(PowerFlowModel, name)).parameters.values())
        assert names == [p.name for p in params], name
        assert defaults == [p.default for p in params if p.default is not inspect.Parameter.empty]
    assert ("PowerFlowModel", "n_nodes") in stubs
    for prop in ("voltage_mag", "voltage_ang", "iterations", "converged", "max_mismatch"):
        assert ("BatchResult", prop) in stubs


def test_package_is_marked_typed():
    import pathlib

    assert (pathlib.Path(fluxweave.__file__).parent / "py.typed").is_file()
