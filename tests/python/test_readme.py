"""Every Python snippet of the README runs as written, from the repository root."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README_TEXT = (ROOT / "README.md").read_text(encoding="utf-8")
SNIPPETS = re.findall(r"^```python\n(.*?)^```", README_TEXT, flags=re.M | re.S)


def test_readme_has_python_snippets():
    assert len(SNIPPETS) >= 2


DOCUMENTS = re.findall(r"^```json\n(.*?)^```", README_TEXT, flags=re.M | re.S)


# The README's example document is a complete network file: it loads and solves, and keeps the
# wrapper that other PGM tools expect.
@pytest.mark.parametrize("text", DOCUMENTS, ids=[f"document_{k}" for k in range(len(DOCUMENTS))])
def test_readme_document_loads_and_solves(tmp_path, text):
    from fluxweave import PowerFlowModel

    doc = json.loads(text)
    assert {"version", "type", "is_batch", "attributes", "data"} <= set(doc)
    assert all("tan1" in line for line in doc["data"].get("line", []))
    path = tmp_path / "network.json"
    path.write_text(text, encoding="utf-8")
    model = PowerFlowModel.from_pgm_json(str(path))
    model.solve()
    assert 0.9 < min(model.voltage_mag()) < 1.0


def test_readme_has_a_network_document():
    assert DOCUMENTS


# The README's list-form orders, one row per section group: "| `a`, `b` | `id, node [, x]` |".
LIST_FORM_ROW = r"^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \| `([a-z0-9_, \[\]]+)` \|$"
LIST_FORMS = {
    section: [key.strip(" []") for key in order.split(",")]
    for sections, order in re.findall(LIST_FORM_ROW, README_TEXT, flags=re.M)
    for section in re.findall(r"`([a-z_]+)`", sections)
}
READER_SECTIONS = ["node", "line", "source", "sym_load", "asym_load", "sym_gen", "asym_gen",
                   "shunt", "transformer", "three_winding_transformer", "voltage_regulator"]


@pytest.mark.parametrize("section", READER_SECTIONS)
def test_readme_list_form_order_is_the_readers(write_network, section):
    # A header that names no keys refuses the first list-form record and quotes the order the
    # reader takes: the README must give that order.
    from fluxweave import PowerFlowModel

    path = write_network(json.dumps({"attributes": {section: []}, "data": {section: [[]]}}))
    with pytest.raises(ValueError) as info:
        PowerFlowModel.from_pgm_json(path)
    expected = json.loads(re.search(r"expected (\[.*?\])", str(info.value)).group(1))
    assert LIST_FORMS.get(section) == expected


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet_{k}" for k in range(len(SNIPPETS))])
def test_readme_snippet_runs(code):
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout  # every snippet shows something


README = README_TEXT
# Names the README writes as calls (`solve()`, `from_pgm_json(path, ...)`) or as the model's
# batch methods, and the classes it names; builtin exceptions are not the package's.
CALLED = sorted(set(re.findall(r"`([a-z_][a-z0-9_]*)\(", README)))
METHOD_WORDS = sorted(set(re.findall(r"`(solve_[a-z_]+|n_nodes|bus_index_for_mrid)`", README)))
CLASSES = sorted({name for name in re.findall(r"`([A-Z][A-Za-z]+)`", README)
                  if not name.endswith("Error")})
# Backend names the README quotes, and those of them it says are refused.
BACKENDS = sorted(set(re.findall(r'`"([a-z_]+)"`', README)))
REFUSED_SENTENCE = re.search(r"The names ([^.]*?) are recognised and refused", README)
REFUSED = set(re.findall(r'`"([a-z_]+)"`', REFUSED_SENTENCE.group(1))) if REFUSED_SENTENCE else set()


@pytest.mark.parametrize("name", CALLED + METHOD_WORDS)
def test_readme_names_methods_the_model_has(name):
    import fluxweave

    assert name in dir(fluxweave.PowerFlowModel) or name in dir(fluxweave.BatchResult), name


@pytest.mark.parametrize("name", CLASSES)
def test_readme_names_classes_the_package_has(name):
    import fluxweave

    assert hasattr(fluxweave, name), name


@pytest.mark.parametrize("name", BACKENDS)
def test_readme_backends_load_or_are_said_to_be_refused(name):
    from fluxweave import PowerFlowModel

    path = str(ROOT / "examples" / "network.json")
    if name in REFUSED:
        with pytest.raises(ValueError):
            PowerFlowModel.from_pgm_json(path, backend=name)
    else:
        PowerFlowModel.from_pgm_json(path, backend=name).solve()
