#include "fluxweave/python/binding.hpp"

#include <algorithm>
#include <new>
#include <sstream>

#include "fluxweave/fault.hpp"

namespace fluxweave::python {

// ---- argument binding ---------------------------------------------------------------------

namespace {

// "missing 1 required positional argument: 'a'", "missing 2 ...: 'a' and 'b'",
// "missing 3 ...: 'a', 'b', and 'c'": the interpreter's wording.
void raise_missing(const Params& params, std::span<PyObject*> out) {
    std::string names;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < params.required; ++i) {
        if (out[i] == nullptr) {
            ++missing;
        }
    }
    std::size_t seen = 0;
    for (std::size_t i = 0; i < params.required; ++i) {
        if (out[i] != nullptr) {
            continue;
        }
        ++seen;
        if (seen > 1) {
            names += missing == 2 ? " and " : (seen == missing ? ", and " : ", ");
        }
        names += '\'';
        names += params.names[i];
        names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                 params.function, missing, missing == 1 ? "" : "s", names.c_str());
}

void raise_too_many(const Params& params, Py_ssize_t given) {
    const std::size_t total = params.names.size();
    const char* verb = given == 1 ? "was" : "were";
    if (params.required == total) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                     params.function, total, total == 1 ? "" : "s", given, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zu to %zu positional arguments but %zd %s given",
                     params.function, params.required, total, given, verb);
    }
}

} // namespace

bool bind_arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
    // The interpreter's order for a Python function: positional arguments fill the parameters
    // they reach, then each keyword is matched (unknown or repeated is an error), then a surplus
    // of positional arguments is reported, then a missing required one.
    const std::size_t total = params.names.size();
    for (auto& slot : out) {
        slot = nullptr;
    }
    const std::size_t positional = std::min(static_cast<std::size_t>(nargs), total);
    for (std::size_t i = 0; i < positional; ++i) {
        out[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k); // borrowed
        std::size_t found = total;
        if (PyUnicode_Check(key)) {
            for (std::size_t i = 0; i < total; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
                    found = i;
                    break;
                }
            }
        }
        if (found == total) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         params.function, key);
            return false;
        }
        if (out[found] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         params.function, params.names[found]);
            return false;
        }
        out[found] = args[nargs + k];
    }
    if (static_cast<std::size_t>(nargs) > total) {
        raise_too_many(params, nargs);
        return false;
    }
    for (std::size_t i = 0; i < params.required; ++i) {
        if (out[i] == nullptr) {
            raise_missing(params, out);
            return false;
        }
    }
    return true;
}

// ---- argument conversion ------------------------------------------------------------------

void add_argument_note(const char* param) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException(); // owned
    if (exc == nullptr) {
        return;
    }
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
    PyRef done =
        note ? PyRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get())) : PyRef();
    if (!done) {
        PyErr_Clear(); // the original error matters more than a missing note
    }
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = nullptr; // owned, all three
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return;
    }
    // add_note is a method of the exception instance, so the error must be normalised first.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    if (value != nullptr) {
        PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
        PyRef done =
            note ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : PyRef();
        if (!done) {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, traceback);
#endif
}

bool convert_str(PyObject* obj, const char* param, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
        if (name) {
            PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", name.get());
        }
        add_argument_note(param);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size); // cached in obj
    if (text == nullptr) {
        add_argument_note(param);
        return false;
    }
    out = std::string_view(text, static_cast<std::size_t>(size));
    return true;
}

bool convert_f64(PyObject* obj, const char* param, double& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        add_argument_note(param);
        return false;
    }
    out = value;
    return true;
}

bool convert_u64(PyObject* obj, const char* param, std::uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        add_argument_note(param);
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        add_argument_note(param);
        return false;
    }
    out = value;
    return true;
}

// ---- borrow flag --------------------------------------------------------------------------

BorrowGuard::~BorrowGuard() {
    if (flag_ == nullptr) {
        return;
    }
    if (kind_ == Borrow::Exclusive) {
        flag_->release_exclusive();
    } else {
        flag_->release_shared();
    }
}

bool BorrowGuard::acquire(BorrowFlag& flag, Borrow kind) {
    const bool ok = kind == Borrow::Exclusive ? flag.try_exclusive() : flag.try_shared();
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, kind == Borrow::Exclusive ? "Already borrowed"
                                                                      : "Already mutably borrowed");
        return false;
    }
    flag_ = &flag;
    kind_ = kind;
    return true;
}

// ---- creating-thread rule -----------------------------------------------------------------

bool check_owner_thread(OwnerThread& owner, const BorrowFlag& borrow,
                        const char* type_path) noexcept {
    try {
        const OwnerThread::Access access = owner.check(borrow);
        if (access == OwnerThread::Access::Granted) [[likely]] {
            return true;
        }
        std::ostringstream text;
        if (access == OwnerThread::Access::LostAtFork) {
            text << type_path
                 << " was in use by another thread when this process was forked, and that call "
                    "cannot end here: load the model again in this process";
        } else {
            text << type_path << " is unsendable, but sent to another thread ("
                 << (owner.is_creator() ? "created on" : "owned by") << " thread "
                 << owner.owner().id;
            if (!owner.is_creator()) {
                text << ", the thread that forked this process";
            }
            if (owner.owner_ended()) {
                text << ", which has ended";
            }
            text << ", called on thread " << std::this_thread::get_id() << ')';
        }
        raise_with_text(PyExc_RuntimeError, text.str());
    } catch (...) {
        set_error_from_current_exception();
    }
    return false;
}

// ---- faults -------------------------------------------------------------------------------

PyObject* internal_fault_class() {
    // strong; lives until the process ends, shared by every import of the module
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        cls = PyErr_NewExceptionWithDoc(
            "fluxweave.InternalFault",
            "A broken invariant inside fluxweave (a bug, not bad input).\n\n"
            "Derives from BaseException so that `except Exception` does not hide it.",
            PyExc_BaseException, nullptr);
    }
    return cls;
}

void raise_internal_fault(const char* message) noexcept {
    PyObject* cls = internal_fault_class(); // borrowed
    if (cls == nullptr) {
        return; // the failure to make the class is the error now set
    }
    if (message == nullptr || *message == '\0') {
        message = "internal fault (no further detail)";
    }
    PyErr_SetString(cls, message);
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const InternalFault& fault) {
        raise_internal_fault(fault.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
    } catch (...) {
        raise_internal_fault(nullptr);
    }
}

void raise_with_text(PyObject* type, std::string_view message) noexcept {
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (text) {
        PyErr_SetObject(type, text.get());
    }
}

// ---- results ------------------------------------------------------------------------------

PyObject* float_list(std::span<const double> values) {
    return float_list_of(values, [](double v) { return v; });
}

// ---- classes ------------------------------------------------------------------------------

namespace {

// The type's dictionary holds the methods, then the properties (the order in which the type
// is made); this puts the properties at their place in the class's table.
bool put_properties_in_table_order(PyTypeObject* type, const ClassSpec& spec) {
    if (spec.methods == nullptr || spec.getset == nullptr || spec.properties_after_methods == 0) {
        return true;
    }
    PyObject* dict = type->tp_dict; // borrowed
    PyRef ordered = PyRef::steal(PyDict_New());
    if (!ordered) {
        return false;
    }
    auto move = [&](const char* name) {
        PyObject* value = PyDict_GetItemString(dict, name); // borrowed
        return value == nullptr || PyDict_SetItemString(ordered.get(), name, value) == 0;
    };
    std::size_t m = 0;
    for (; m < spec.properties_after_methods && spec.methods[m].ml_name != nullptr; ++m) {
        if (!move(spec.methods[m].ml_name)) {
            return false;
        }
    }
    for (const PyGetSetDef* g = spec.getset; g->name != nullptr; ++g) {
        if (!move(g->name)) {
            return false;
        }
    }
    // The remaining methods and the interpreter's own entries, in the order they had.
    PyObject* key = nullptr; // borrowed, both
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        const int present = PyDict_Contains(ordered.get(), key);
        if (present < 0 || (present == 0 && PyDict_SetItem(ordered.get(), key, value) < 0)) {
            return false;
        }
    }
    // `ordered` holds a reference to every value, so clearing runs no destructor.
    PyDict_Clear(dict);
    if (PyDict_Update(dict, ordered.get()) < 0) {
        return false;
    }
    PyType_Modified(type);
    return true;
}

// `__reduce__` of every class. Without it, pickle protocols 0 and 1 write an object (through
// copyreg's reconstructor) that no load can rebuild, the class having no tp_new; protocols 2 and
// above refuse at dumping for that same reason, with this text. object.__reduce_ex__ calls an
// overriding __reduce__ on every protocol, so this one method refuses pickle.dumps and
// copy.copy / copy.deepcopy alike, before anything is written.
PyObject* refuse_pickling(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyMethodDef refuse_pickling_method = {
    "__reduce__", refuse_pickling, METH_NOARGS,
    "__reduce__($self)\n--\n\n"
    "Raises TypeError: objects of this class cannot be pickled or copied."};

// Adds the `__reduce__` that refuses pickling to the type's dictionary (after the table's
// entries, so the class's table keeps its order).
bool add_pickling_refusal(PyTypeObject* type) {
    PyRef method = PyRef::steal(PyDescr_NewMethod(type, &refuse_pickling_method));
    if (!method || PyDict_SetItemString(type->tp_dict, "__reduce__", method.get()) < 0) {
        return false;
    }
    PyType_Modified(type);
    return true;
}

} // namespace

PyObject* create_class(const ClassSpec& spec) {
    PyType_Slot slots[5] = {};
    std::size_t n = 0;
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)};
    if (spec.methods != nullptr) {
        slots[n++] = {Py_tp_methods, spec.methods};
    }
    if (spec.getset != nullptr) {
        slots[n++] = {Py_tp_getset, spec.getset};
    }
    slots[n++] = {Py_tp_doc, const_cast<char*>(spec.doc)};
    slots[n] = {0, nullptr};
    // Deliberately absent: Py_TPFLAGS_BASETYPE (no subclasses), tp_new (objects come only from
    // the module's own functions), __dict__ and weak reference slots (no attributes can be
    // added). The slot array is copied by PyType_FromSpec and may live on the stack.
    PyType_Spec type_spec = {
        spec.name,
        spec.basicsize,
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyRef type = PyRef::steal(PyType_FromSpec(&type_spec));
    if (!type ||
        !put_properties_in_table_order(reinterpret_cast<PyTypeObject*>(type.get()), spec) ||
        !add_pickling_refusal(reinterpret_cast<PyTypeObject*>(type.get()))) {
        return nullptr;
    }
    return type.release();
}

} // namespace fluxweave::python
