// The thin layer between the CPython C API and the classes of the module: argument binding with
// the interpreter's own wording, argument conversion that names the argument in a note, the
// per-object borrow flag, the creating-thread check, and the one place where C++ exceptions
// become Python errors.
//
// Every function here is called with the interpreter lock held. A function that returns false
// or nullptr has set a Python error; one that returns true has not.
#pragma once

#include "fluxweave/python/borrow_flag.hpp"
#include "fluxweave/python/py_ref.hpp"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace fluxweave::python {

// ---- argument binding ---------------------------------------------------------------------

// The parameters of one method, all positional-or-keyword; the first `required` have no default.
struct Params {
    const char* function; // "PowerFlowModel.solve_batch": the name used in binding messages
    std::span<const char* const> names;
    std::size_t required;
};

// Binds fast-call arguments (args[0..nargs) positional, then one value per name in kwnames) to
// the parameters. On success out[i] is a borrowed reference to the value of parameter i, or
// null when it was omitted. On failure raises TypeError worded as the interpreter words it for
// a Python function.
bool bind_arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);

// ---- argument conversion ------------------------------------------------------------------
// Each keeps the conversion's own exception type and message and adds the note
// "while processing '<param>'".

// A str, as UTF-8 text. The view points into the str object, which the caller keeps alive.
bool convert_str(PyObject* obj, const char* param, std::string_view& out);
// The interpreter's float conversion.
bool convert_f64(PyObject* obj, const char* param, double& out);
// An int or an object with __index__, 0 to 2^64 - 1 (floats refused).
bool convert_u64(PyObject* obj, const char* param, std::uint64_t& out);

// Adds the note "while processing '<param>'" to the error being raised (which must be set).
void add_argument_note(const char* param) noexcept;

// ---- borrow flag --------------------------------------------------------------------------

enum class Borrow { Shared, Exclusive };

// Holds one borrow for the length of a method body.
class BorrowGuard {
public:
    BorrowGuard() = default;
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    ~BorrowGuard();

    // Takes the borrow, or raises RuntimeError "Already mutably borrowed" (shared refused) or
    // "Already borrowed" (exclusive refused) and returns false.
    bool acquire(BorrowFlag& flag, Borrow kind);

private:
    BorrowFlag* flag_ = nullptr; // borrowed: the flag lives in the object the method runs on
    Borrow kind_ = Borrow::Shared;
};

// ---- creating-thread rule -----------------------------------------------------------------

// The calling thread must be `owner`; otherwise raises the internal fault
// "<type_path> is unsendable, but sent to another thread" with both thread identities.
bool check_owner_thread(std::thread::id owner, const char* type_path);

// ---- faults -------------------------------------------------------------------------------

// The one exception class for internal faults, derived directly from BaseException so that
// `except Exception` does not swallow a broken invariant. Made on first use, once per process;
// returns a borrowed reference, or null with MemoryError (or similar) set.
PyObject* internal_fault_class();

// Raises the internal-fault class with `message` (a generic text when it is null or empty).
void raise_internal_fault(const char* message) noexcept;

// The only translation of C++ exceptions into Python errors; call it inside a catch block.
// InternalFault (and any other std::exception) -> the internal-fault class with its message,
// std::bad_alloc -> MemoryError.
void set_error_from_current_exception() noexcept;

// Runs body() and turns anything it throws into a Python error (returning null).
template <class Body> PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// ---- results ------------------------------------------------------------------------------

// New lists, sized exactly, in the given order.
PyObject* float_list(std::span<const double> values);
template <class Get, class Range> PyObject* float_list_of(const Range& range, Get get) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(range))));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const auto& item : range) {
        PyObject* value = PyFloat_FromDouble(get(item));
        if (value == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), i++, value); // steals value
    }
    return list.release();
}
template <class Get, class Range> PyObject* int_list_of(const Range& range, Get get) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(range))));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const auto& item : range) {
        PyObject* value = PyLong_FromUnsignedLongLong(get(item));
        if (value == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), i++, value); // steals value
    }
    return list.release();
}

} // namespace fluxweave::python
