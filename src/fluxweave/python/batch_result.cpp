// BatchResult: one batch scenario's outcome. Immutable once made, bound to no thread; every
// property read takes a shared borrow and returns a new object.
#include "fluxweave/python/binding.hpp"
#include "fluxweave/python/classes.hpp"

namespace fluxweave::python {

namespace {

// Owns the record moved in at creation; nothing writes to it afterwards, so the borrow flag here
// is only ever taken shared by the property reads below.
struct BatchResultState {
    explicit BatchResultState(BatchResultRecord&& made) : record(std::move(made)) {}

    BatchResultRecord record;
    BorrowFlag borrow; // free when the object is made
};

BatchResultState& state_of(PyObject* self) {
    return native_state<BatchResultState>(self);
}

void batch_result_dealloc(PyObject* self) {
    free_native_object<BatchResultState>(self);
}

// Takes a shared borrow for the length of one read, so a refused borrow returns null with
// RuntimeError "Already mutably borrowed" set. The guard releases the borrow when the function
// returns, and guarded turns any C++ exception thrown by `read` into a Python error.
template <class Read> PyObject* read_property(PyObject* self, Read read) {
    BorrowGuard guard;
    if (!guard.acquire(state_of(self).borrow, Borrow::Shared)) {
        return nullptr;
    }
    return guarded([&] { return read(state_of(self).record); });
}

// voltage_mag and voltage_ang: a new list on every read.
template <std::vector<double> BatchResultRecord::*List>
PyObject* get_voltages(PyObject* self, void*) {
    // One getter per list member, chosen by the member pointer; float_list copies the doubles, so
    // changing the returned list never touches the record.
    return read_property(self, [](const BatchResultRecord& r) { return float_list(r.*List); });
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

// Every setter is null, so all five properties are read-only; the all-null entry ends the table.
PyGetSetDef batch_result_getset[] = {
    {"voltage_mag", get_voltages<&BatchResultRecord::voltage_mag>, nullptr,
     "Per-bus voltage magnitude in per unit, in the model's bus order (as its voltage_mag()).",
     nullptr},
    {"voltage_ang", get_voltages<&BatchResultRecord::voltage_ang>, nullptr,
     "Per-bus voltage angle in radians, in the model's bus order (as its voltage_mag()).", nullptr},
    {"iterations", get_iterations, nullptr, "Newton iterations this scenario used.", nullptr},
    {"converged", get_converged, nullptr, nullptr, nullptr},
    {"max_mismatch", get_max_mismatch, nullptr, "Max |mismatch| at the final iteration.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char batch_result_doc[] =
    "The outcome of one scenario of PowerFlowModel.solve_batch: the solved voltages and the\n"
    "convergence detail (iterations, final mismatch, converged flag) that solver::SolveStats\n"
    "returns.\n\n"
    "It cannot be pickled or copied: to send a scenario's outcome to another process, send its\n"
    "lists and numbers.";

// The spec has no methods and properties_after_methods is 0, so create_class leaves the dictionary
// order as made and only adds the refusing `__reduce__`.
const ClassSpec batch_result_class{"fluxweave._fluxweave.BatchResult",
                                   static_cast<int>(sizeof(NativeObject<BatchResultState>)),
                                   batch_result_dealloc,
                                   nullptr,
                                   batch_result_getset,
                                   batch_result_doc,
                                   0};

} // namespace

// If create_class fails, `type` stays null and the next call tries again; new_native_object then
// returns null with the creation error still set.
PyObject* batch_result_type() {
    static PyObject* type = nullptr; // strong; lives until the process ends
    if (type == nullptr) {
        type = create_class(batch_result_class);
    }
    return type;
}

PyObject* make_batch_result(BatchResultRecord&& record) {
    return new_native_object<BatchResultState>(batch_result_type(), std::move(record));
}

// When the batch stopped and a Python error is already set, that error is kept. For example, a
// KeyboardInterrupt raised by a signal handler reaches the caller instead of being replaced. Every
// other BatchError becomes RuntimeError with its text.
PyObject* batch_result_list(batch::BatchSolver::Results&& outcome) {
    if (auto* error = std::get_if<batch::BatchError>(&outcome)) {
        const bool stopped = std::holds_alternative<batch::BatchError::Stopped>(error->kind);
        if (!(stopped && PyErr_Occurred() != nullptr)) {
            raise_with_text(PyExc_RuntimeError, error->text());
        }
        return nullptr;
    }
    std::vector<BatchResultRecord>& records = std::get<std::vector<BatchResultRecord>>(outcome);
    // The list is sized up front and filled in order. If one result fails, the PyRef drops the
    // partly filled list, whose unfilled slots are still null.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* result = make_batch_result(std::move(records[i]));
        if (result == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), result); // steals result
    }
    return list.release();
}

} // namespace fluxweave::python
