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
using BatchResultRecord = model::BatchResultRecord;

// A new BatchResult object owning `record` (the class has no constructor of its own).
PyObject* make_batch_result(BatchResultRecord&& record);

// The value of a batch method: a new list of new BatchResult objects in scenario order, or
// RuntimeError with the batch's error text.
PyObject* batch_result_list(std::variant<std::vector<BatchResultRecord>, std::string>&& outcome);

} // namespace fluxweave::python
