"""Shared fixtures: paths of the networks in tests/data and the internal-fault class."""

import json
import pathlib
import threading

import pytest

from fluxweave import PowerFlowModel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


# The backends that solve a model; a test module that should run on each of them takes the
# `backend` fixture (see test_solve.py).
SOLVE_BACKENDS = ["scalar", "block", "klu_native"]


@pytest.fixture(params=SOLVE_BACKENDS)
def backend(request):
    """The backend name of the present run of a test parametrised over SOLVE_BACKENDS."""
    return request.param


@pytest.fixture
def data_path():
    """data_path("two_bus") -> str path of tests/data/two_bus/input.json."""

    def path(case: str) -> str:
        p = DATA / case / "input.json"
        assert p.is_file(), p
        return str(p)

    return path


@pytest.fixture
def load(data_path):
    """load("two_bus", tol=...) -> a PowerFlowModel of that network."""

    def make(case: str, **kwargs) -> PowerFlowModel:
        return PowerFlowModel.from_pgm_json(data_path(case), **kwargs)

    return make


@pytest.fixture
def write_network(tmp_path):
    """write_network(data_dict_or_text) -> path of a file holding it (dicts become a document)."""
    counter = iter(range(1_000_000))

    def write(content, name=None) -> str:
        p = tmp_path / (name or f"net{next(counter)}.json")
        if isinstance(content, bytes):
            p.write_bytes(content)
        elif isinstance(content, str):
            p.write_text(content, encoding="utf-8")
        else:
            p.write_text(json.dumps({"data": content}), encoding="utf-8")
        return str(p)

    return write


@pytest.fixture(scope="session")
def internal_fault():
    """The module's internal-fault class, found by provoking a fault (a model called from a
    thread other than the one that made it)."""
    model = PowerFlowModel.from_pgm_json(str(DATA / "two_bus" / "input.json"))
    outcome = []

    def call():
        try:
            model.n_nodes
        except Exception as e:  # pragma: no cover - the point is that this does not happen
            outcome.append(("exception", e.with_traceback(None)))
        except BaseException as e:  # noqa: B036
            # Without its traceback the error holds no frame that could keep the model alive
            # beyond this fixture on the other thread.
            outcome.append(("base", e.with_traceback(None)))

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    if not outcome:
        pytest.fail("a call from another thread succeeded")
    kind, error = outcome[0]
    if kind != "base":
        pytest.fail(f"a call from another thread must not raise an ordinary exception: {error!r}")
    return type(error)
