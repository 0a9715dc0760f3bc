// How a C++ exception thrown under guarded() reaches Python code, seen from Python itself: the
// binding layer runs inside an interpreter embedded in this test, and Python code calls a C
// function of the test that throws. Nothing is added to the module for this.
#include "fluxweave/python/binding.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "fluxweave/fault.hpp"

namespace fluxweave::python {
namespace {

struct FaultCase {
    const char* name;
    void (*raise)(); // throws
    // What Python sees: the first of `except Exception` and `except BaseException` that
    // catches it, its class as module.qualname, and str() of the exception.
    const char* caught_by;
    const char* type;
    const char* text;
};

constexpr const char* internal_fault = "fluxweave.InternalFault";
constexpr const char* no_detail = "internal fault (no further detail)";

const FaultCase fault_cases[] = {
    {"InternalFault", [] { throw InternalFault("pivot row out of range"); }, "BaseException",
     internal_fault, "pivot row out of range"},
    {"InternalFaultWithoutText", [] { throw InternalFault(""); }, "BaseException", internal_fault,
     no_detail},
    {"OtherStdException", [] { throw std::out_of_range("vector index 7 of 3"); }, "BaseException",
     internal_fault, "vector index 7 of 3"},
    {"NotAStdException", [] { throw 7; }, "BaseException", internal_fault, no_detail},
    {"OutOfMemory", [] { throw std::bad_alloc(); }, "Exception", "builtins.MemoryError", ""},
};

// fault(i): runs fault_cases[i].raise under guarded(), as a method of the module would.
PyObject* fault(PyObject*, PyObject* index) {
    const Py_ssize_t i = PyLong_AsSsize_t(index);
    if (i == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    return guarded([i]() -> PyObject* {
        fault_cases[i].raise();
        Py_RETURN_NONE;
    });
}

PyMethodDef fault_def = {"fault", fault, METH_O, nullptr};

// catch(i) -> (the clause that caught fault(i), the exception), or ("nothing", None).
constexpr const char* catcher = R"(
def catch(i):
    try:
        try:
            fault(i)
        except Exception as e:
            return "Exception", e
    except BaseException as e:
        return "BaseException", e
    return "nothing", None

def qualified_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"
)";

std::string text_of(PyObject* str) {
    const char* utf8 = str == nullptr ? nullptr : PyUnicode_AsUTF8(str);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<no text>";
    }
    return utf8;
}

// Shows the Python error being raised, if any, on stderr, and clears it.
void print_error() {
    if (PyErr_Occurred() != nullptr) {
        PyErr_Print();
    }
}

class FaultReachesPython : public ::testing::TestWithParam<std::size_t> {
protected:
    // One interpreter for the suite: isolated from the environment and the user's site
    // packages, and told the path of the interpreter found at configure time, so that it finds
    // that installation's standard library wherever it lives. Every object comes from malloc,
    // not from the interpreter's own arenas: the address sanitizer then checks each of them,
    // and the leak checker sees every object that the finalised interpreter still points to
    // (inside the arenas, which it does not scan, such pointers would go unseen and the
    // interpreter's own tables be reported as leaks).
    static void SetUpTestSuite() {
        PyPreConfig preconfig;
        PyPreConfig_InitIsolatedConfig(&preconfig);
        preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
        PyStatus status = Py_PreInitialize(&preconfig);
        if (PyStatus_Exception(status)) {
            start_error = status.err_msg != nullptr ? status.err_msg : "unknown error";
            return;
        }
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        status = PyConfig_SetBytesString(&config, &config.program_name, FLUXWEAVE_TEST_PYTHON);
        if (!PyStatus_Exception(status)) {
            status = Py_InitializeFromConfig(&config);
        }
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            start_error = status.err_msg != nullptr ? status.err_msg : "unknown error";
            return;
        }
        globals = PyDict_New();
        PyRef function = PyRef::steal(PyCFunction_New(&fault_def, nullptr));
        if (globals == nullptr || !function ||
            PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0 ||
            PyDict_SetItemString(globals, "fault", function.get()) < 0 ||
            !PyRef::steal(PyRun_String(catcher, Py_file_input, globals, globals))) {
            print_error();
            start_error = "the test's Python code did not load";
        }
    }

    // Finalising frees what the interpreter allocated, so that a leak checker at exit reports
    // only what was lost.
    static void TearDownTestSuite() {
        Py_CLEAR(globals);
        if (Py_IsInitialized() && Py_FinalizeEx() < 0) {
            ADD_FAILURE() << "the interpreter did not finalise cleanly";
        }
    }

    void SetUp() override { ASSERT_TRUE(start_error.empty()) << start_error; }

    // Calls the test's Python function `name` with `args` (a new tuple, stolen).
    static PyRef call(const char* name, PyObject* args) {
        PyRef tuple = PyRef::steal(args);
        PyObject* function = PyDict_GetItemString(globals, name); // borrowed
        PyRef result = function == nullptr || !tuple
                           ? PyRef()
                           : PyRef::steal(PyObject_Call(function, tuple.get(), nullptr));
        if (!result) {
            print_error();
            ADD_FAILURE() << name << "() raised";
        }
        return result;
    }

    static inline PyObject* globals = nullptr; // strong: the namespace of the test's Python code
    static inline std::string start_error;
};

TEST_P(FaultReachesPython, AsItsExceptionClass) {
    const FaultCase& c = fault_cases[GetParam()];
    // Raised twice: a second fault must arrive as the very same class object.
    PyRef first = call("catch", Py_BuildValue("(n)", static_cast<Py_ssize_t>(GetParam())));
    PyRef second = call("catch", Py_BuildValue("(n)", static_cast<Py_ssize_t>(GetParam())));
    ASSERT_TRUE(first && second);
    PyObject* exc = PyTuple_GetItem(first.get(), 1); // borrowed
    EXPECT_EQ(text_of(PyTuple_GetItem(first.get(), 0)), c.caught_by);
    ASSERT_NE(exc, Py_None) << "fault() returned without raising";
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(exc)); // borrowed
    PyRef name = call("qualified_name", Py_BuildValue("(O)", cls));
    EXPECT_EQ(text_of(name.get()), c.type);
    EXPECT_EQ(text_of(PyRef::steal(PyObject_Str(exc)).get()), c.text);
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GetItem(second.get(), 1))), cls)
        << "a second fault arrived as another class object";
    if (std::string(c.type) == internal_fault) {
        EXPECT_EQ(cls, internal_fault_class()) << "not the binding's own class";
        // Directly below BaseException, so no handler of Exception or its subclasses takes it.
        PyObject* bases = reinterpret_cast<PyTypeObject*>(cls)->tp_bases; // borrowed
        ASSERT_EQ(PyTuple_Size(bases), 1);
        EXPECT_EQ(PyTuple_GetItem(bases, 0), PyExc_BaseException)
            << "not derived directly from BaseException";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultReachesPython,
                         ::testing::Range<std::size_t>(0, std::size(fault_cases)),
                         [](const auto& info) {
                             return std::string(fault_cases[info.param].name);
                         });

} // namespace
} // namespace fluxweave::python
