// The two classes of the module. Each type object is made on its first request, once per
// process, and lives until the process ends; the functions return a borrowed reference, or
// null with the error set.
#pragma once

#include "fluxweave/python/py_ref.hpp"

#include <cstdint>
#include <vector>

namespace fluxweave::python {

PyObject* power_flow_model_type();
PyObject* batch_result_type();

// One batch scenario's outcome, as a BatchResult object carries it.
struct BatchResultRecord {
    std::vector<double> voltage_mag;
    std::vector<double> voltage_ang;
    std::uint64_t iterations = 0;
    double max_mismatch = 0.0;
    bool converged = false;
};

// A new BatchResult object owning `record` (the class has no constructor of its own).
PyObject* make_batch_result(BatchResultRecord&& record);

} // namespace fluxweave::python
