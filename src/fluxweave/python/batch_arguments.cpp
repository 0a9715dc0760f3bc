#include "fluxweave/python/batch_arguments.hpp"

#include "fluxweave/python/binding.hpp"

#include <algorithm>

namespace fluxweave::python {

namespace {

// The length of a sequence only reserves room, and never more than this many items up front: a
// sequence that reports a huge length must not make the conversion allocate for it.
constexpr Py_ssize_t reserve_limit = 1 << 16;

void raise_not_instance(PyObject* obj, const char* expected) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (name) {
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(),
                     expected);
    }
}

// A str is refused (it would otherwise be taken character by character); anything that passes
// the interpreter's sequence check or is a collections.abc.Sequence is accepted.
bool check_sequence(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of items");
        return false;
    }
    if (PySequence_Check(obj)) {
        return true;
    }
    PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
    PyRef sequence = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : PyRef();
    if (!sequence) {
        return false;
    }
    const int is = PyObject_IsInstance(obj, sequence.get());
    if (is < 0) {
        return false;
    }
    if (is == 0) {
        raise_not_instance(obj, "Sequence");
        return false;
    }
    return true;
}

// Whether obj's type has a length at all (a sequence may be iterable only).
bool has_length(PyObject* obj) {
    const PyTypeObject* type = Py_TYPE(obj);
    return (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr) ||
           (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_length != nullptr);
}

// Checks obj as a sequence, reserves room in `out` from its length when it has one, then calls
// convert(item) for every item in iteration order; stops at the first failure.
template <class T, class Convert>
bool convert_sequence(PyObject* obj, std::vector<T>& out, Convert convert) {
    if (!check_sequence(obj)) {
        return false;
    }
    if (has_length(obj)) {
        // A __len__ that raises is Python code of the conversion failing: its error ends the
        // call (a re-entrant call refused there included), it is not taken as "no length".
        const Py_ssize_t length = PyObject_Size(obj);
        if (length < 0) {
            return false;
        }
        out.reserve(static_cast<std::size_t>(std::min(length, reserve_limit)));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator) {
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!convert(item.get())) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

bool to_f64(PyObject* obj, double& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

// (bus_index, p_spec, q_spec): a tuple (or a subclass) of exactly three items.
bool to_override(PyObject* entry, batch::BusOverride& out) {
    if (!PyTuple_Check(entry)) {
        raise_not_instance(entry, "tuple");
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(entry);
    if (size != 3) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd",
                     size);
        return false;
    }
    double p = 0.0;
    double q = 0.0;
    if (!to_u64(PyTuple_GET_ITEM(entry, 0), out.bus_index) ||
        !to_f64(PyTuple_GET_ITEM(entry, 1), p) || !to_f64(PyTuple_GET_ITEM(entry, 2), q)) {
        return false;
    }
    out.p_spec = p;
    out.q_spec = q;
    out.voltage_mag = std::nullopt;
    return true;
}

bool to_scenario(PyObject* obj, batch::Scenario& out) {
    return convert_sequence(obj, out.overrides, [&](PyObject* entry) {
        batch::BusOverride o;
        if (!to_override(entry, o)) {
            return false;
        }
        out.overrides.push_back(o);
        return true;
    });
}

} // namespace

bool convert_scenarios(PyObject* obj, const char* param, std::vector<batch::Scenario>& out) {
    const bool ok = convert_sequence(obj, out, [&](PyObject* item) {
        batch::Scenario scenario;
        if (!to_scenario(item, scenario)) {
            return false;
        }
        out.push_back(std::move(scenario));
        return true;
    });
    if (!ok) {
        add_argument_note(param);
    }
    return ok;
}

bool convert_scales(PyObject* obj, const char* param, std::vector<double>& out) {
    const bool ok = convert_sequence(obj, out, [&](PyObject* item) {
        double f = 0.0;
        if (!to_f64(item, f)) {
            return false;
        }
        out.push_back(f);
        return true;
    });
    if (!ok) {
        add_argument_note(param);
    }
    return ok;
}

bool convert_threads(PyObject* obj, const char* param, std::optional<std::uint64_t>& out) {
    if (obj == nullptr || obj == Py_None) {
        out = std::nullopt;
        return true;
    }
    std::uint64_t t = 0;
    if (!to_u64(obj, t)) {
        add_argument_note(param);
        return false;
    }
    out = t;
    return true;
}

} // namespace fluxweave::python
