// The thin layer between the CPython C API and the classes of the module: argument binding with
// the interpreter's own wording, argument conversion that names the argument in a note, the
// per-object borrow flag, the creating-thread check, and the one place where C++ exceptions
// become Python errors.
//
// Every function here is called with the interpreter lock held. A function that returns false
// or nullptr has set a Python error; one that returns true has not.
#pragma once

#include "fluxweave/python/borrow_flag.hpp"
#include "fluxweave/python/owner_thread.hpp"
#include "fluxweave/python/py_ref.hpp"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// The calling thread must own the object (OwnerThread::check). Otherwise raises RuntimeError
// "<type_path> is unsendable, but sent to another thread" with the owner's and the caller's
// thread ids and whether the owner has ended (a caller's mistake, not a broken invariant), or,
// for an object another thread was using when this process was forked, a RuntimeError that says
// to load it again; MemoryError when memory runs out on the way. Returns whether it granted.
bool check_owner_thread(OwnerThread& owner, const BorrowFlag& borrow,
                        const char* type_path) noexcept;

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

// ---- signals ------------------------------------------------------------------------------

// The stop check of a long engine call made on the thread that holds the interpreter lock: runs
// the interpreter's pending signal handlers (on the main thread; elsewhere it does nothing) and
// answers true when one raised, its exception (KeyboardInterrupt for Ctrl-C) being then set.
inline bool signal_handler_raised() noexcept {
    return PyErr_CheckSignals() != 0;
}

// Runs body() and turns anything it throws into a Python error (returning null).
template <class Body> PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Raises `type` with `message` taken whole: a NUL byte inside it (from a path or a backend name
// as the caller passed it) stays part of the text instead of ending it.
void raise_with_text(PyObject* type, std::string_view message) noexcept;

// ---- results ------------------------------------------------------------------------------

// A new list, sized exactly, of make(item) for every item of range in order; make returns a new
// reference or null with the error set.
template <class Range, class Make> PyObject* list_of(const Range& range, Make make) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(range))));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const auto& item : range) {
        PyObject* value = make(item);
        if (value == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), i++, value); // steals value
    }
    return list.release();
}
template <class Range, class Get> PyObject* float_list_of(const Range& range, Get get) {
    return list_of(range, [&](const auto& item) { return PyFloat_FromDouble(get(item)); });
}
template <class Range, class Get> PyObject* int_list_of(const Range& range, Get get) {
    return list_of(range, [&](const auto& item) { return PyLong_FromUnsignedLongLong(get(item)); });
}
PyObject* float_list(std::span<const double> values);

// A new tuple of make() for each of `make` in order (each a new reference, or null with the
// error set); null as soon as one fails, the later ones not called.
template <class... Make> PyObject* tuple_of(Make&&... make) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Make))));
    if (!tuple) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    auto put = [&](auto& part) {
        PyObject* item = part();
        if (item == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(tuple.get(), i++, item); // steals item
        return true;
    };
    return (put(make) && ...) ? tuple.release() : nullptr;
}

// ---- classes ------------------------------------------------------------------------------

// A Python object whose native state is constructed in place after allocation.
template <class State> struct NativeObject { PyObject_HEAD State state; };

template <class State> State& native_state(PyObject* self) {
    return reinterpret_cast<NativeObject<State>*>(self)->state;
}

// A new object of `type` (borrowed; its instances are NativeObject<State>) whose state is
// State{fields...}. What State's constructor throws propagates, and no object is left behind.
template <class State, class... Fields>
PyObject* new_native_object(PyObject* type, Fields&&... fields) {
    if (type == nullptr) {
        return nullptr;
    }
    auto* heap_type = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = heap_type->tp_alloc(heap_type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    try {
        new (&native_state<State>(self)) State{std::forward<Fields>(fields)...};
    } catch (...) {
        // No state to destroy: free the memory and the type reference that tp_alloc took.
        heap_type->tp_free(self);
        Py_DECREF(type);
        throw;
    }
    return self;
}

// The end of a dealloc: destroys the state, frees the memory and drops the reference that every
// instance of a heap type holds to its type.
template <class State> void free_native_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    native_state<State>(self).~State();
    type->tp_free(self);
    Py_DECREF(type);
}

// One class of the module. Every class is made the same way: a heap type with no constructor
// (calling it raises "cannot create '{}.{}' instances"), not usable as a base class, immutable,
// without instance dictionary or weak references, and not picklable: its `__reduce__` raises
// TypeError "cannot pickle '{}.{}' object" on every protocol, and so copy.copy and
// copy.deepcopy raise it too. Its name's dotted prefix becomes its `__module__`, which its
// objects' repr and those messages show.
struct ClassSpec {
    const char* name; // "fluxweave._fluxweave.BatchResult"
    int basicsize;    // sizeof(NativeObject<State>)
    destructor dealloc;
    PyMethodDef* methods; // null-terminated, or null
    PyGetSetDef* getset;  // null-terminated, or null
    const char* doc;
    // The class's table puts its properties after this many methods; the class dictionary
    // shows the table in that order.
    std::size_t properties_after_methods;
};

// The type object, made from `spec`: a new reference, or null with the error set.
PyObject* create_class(const ClassSpec& spec);

} // namespace fluxweave::python
