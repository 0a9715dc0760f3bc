// BatchResult: one batch scenario's outcome. Immutable once made, bound to no thread; every
// property read takes a shared borrow and returns a new object.
#include "fluxweave/python/binding.hpp"
#include "fluxweave/python/classes.hpp"

#include <new>

namespace fluxweave::python {

namespace {

struct BatchResultState {
    BatchResultRecord record;
    BorrowFlag borrow;
};

struct BatchResultObject {
    PyObject_HEAD BatchResultState
        state; // constructed in place after tp_alloc, destroyed in dealloc
};

BatchResultState& state_of(PyObject* self) {
    return reinterpret_cast<BatchResultObject*>(self)->state;
}

void batch_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self); // instances of heap types own a reference to it
    state_of(self).~BatchResultState();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class Read> PyObject* read_property(PyObject* self, Read read) {
    BorrowGuard guard;
    if (!guard.acquire(state_of(self).borrow, Borrow::Shared)) {
        return nullptr;
    }
    return guarded([&] { return read(state_of(self).record); });
}

PyObject* get_voltage_mag(PyObject* self, void*) {
    return read_property(self,
                         [](const BatchResultRecord& r) { return float_list(r.voltage_mag); });
}
PyObject* get_voltage_ang(PyObject* self, void*) {
    return read_property(self,
                         [](const BatchResultRecord& r) { return float_list(r.voltage_ang); });
}
PyObject* get_iterations(PyObject* self, void*) {
    return read_property(
        self, [](const BatchResultRecord& r) { return PyLong_FromUnsignedLongLong(r.iterations); });
}
PyObject* get_converged(PyObject* self, void*) {
    return read_property(self,
                         [](const BatchResultRecord& r) { return PyBool_FromLong(r.converged); });
}
PyObject* get_max_mismatch(PyObject* self, void*) {
    return read_property(
        self, [](const BatchResultRecord& r) { return PyFloat_FromDouble(r.max_mismatch); });
}

PyGetSetDef batch_result_getset[] = {
    {"voltage_mag", get_voltage_mag, nullptr,
     "Per-bus voltage magnitude in per-unit, in node order.", nullptr},
    {"voltage_ang", get_voltage_ang, nullptr, "Per-bus voltage angle in radians, in node order.",
     nullptr},
    {"iterations", get_iterations, nullptr, "Newton iterations this scenario used.", nullptr},
    {"converged", get_converged, nullptr, nullptr, nullptr},
    {"max_mismatch", get_max_mismatch, nullptr, "Max |mismatch| at the final iteration.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char batch_result_doc[] =
    "The outcome of one scenario of PowerFlowModel.solve_batch: the solved voltages and the\n"
    "convergence detail (iterations, final mismatch, converged flag) of the solver's run\n"
    "statistics.";

PyType_Slot batch_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_result_dealloc)},
    {Py_tp_getset, batch_result_getset},
    {Py_tp_doc, const_cast<char*>(batch_result_doc)},
    {0, nullptr},
};

// The full name "builtins.BatchResult" puts the class in no module of ours (__module__ is
// "builtins"). Deliberately absent: Py_TPFLAGS_BASETYPE (no subclasses), tp_new (objects are
// made only by the batch methods), __dict__ and weak reference slots.
PyType_Spec batch_result_spec = {
    "builtins.BatchResult",
    static_cast<int>(sizeof(BatchResultObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    batch_result_slots,
};

} // namespace

PyObject* batch_result_type() {
    static PyObject* type = nullptr; // strong; lives until the process ends
    if (type == nullptr) {
        type = PyType_FromSpec(&batch_result_spec);
    }
    return type;
}

PyObject* make_batch_result(BatchResultRecord&& record) {
    auto* type = reinterpret_cast<PyTypeObject*>(batch_result_type()); // borrowed
    if (type == nullptr) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    new (&reinterpret_cast<BatchResultObject*>(self)->state)
        BatchResultState{std::move(record), {}};
    return self;
}

} // namespace fluxweave::python
