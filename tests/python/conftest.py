"""Shared fixtures: paths of the networks in tests/data and models loaded from them."""

import json
import pathlib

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
