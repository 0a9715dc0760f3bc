// The two classes of the module. Each type object is made on its first request, once per
// process, and lives until the process ends; the functions return a borrowed reference, or
// null with the error set.
#pragma once

#include "fluxweave/python/py_ref.hpp"

#include <string>
#include <variant>
#include <vector>

#include "fluxweave/model/run_batch.hpp"

namespace fluxweave::python {

PyObject* power_flow_model_type();
PyObject* batch_result_type();

// One batch scenario's outcome, as a BatchResult object carries it.
using BatchResultRecord = batch::BatchResultRecord;

// A new BatchResult object owning `record` (the class has no constructor of its own).
PyObject* make_batch_result(BatchResultRecord&& record);

// The value of a batch method: a new list of new BatchResult objects in scenario order (each
// taking its record over), or the batch's error: a stopped batch returns null with the
// exception of the signal handler that stopped it, every other error raises RuntimeError with
// its text.
PyObject* batch_result_list(batch::BatchSolver::Results&& outcome);

} // namespace fluxweave::python
