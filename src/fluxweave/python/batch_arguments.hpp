// Conversion of the batch methods' arguments into native scenario lists, done completely before
// the batch starts so that the workers never call into Python.
//
// Every function returns false with the Python error set, the error keeping the conversion's own
// type and message and carrying the note "while processing '<param>'".
#pragma once

#include "fluxweave/python/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "fluxweave/batch/scenario.hpp"

namespace fluxweave::python {

// A sequence (not a str) of scenarios, each a sequence of (bus_index, p_spec, q_spec) tuples.
// Every entry becomes an override of both injections; no scenario lists branch outages.
bool convert_scenarios(PyObject* obj, const char* param, std::vector<batch::Scenario>& out);

// A sequence (not a str) of numbers.
bool convert_scales(PyObject* obj, const char* param, std::vector<double>& out);

// None (or omitted: null) gives nothing, else an int from 0 to 2^64 - 1.
bool convert_threads(PyObject* obj, const char* param, std::optional<std::uint64_t>& out);

} // namespace fluxweave::python
