// The module fluxweave._fluxweave: multi-phase initialisation with one execution step that
// registers the two classes. No module-level functions, constants or exception types.
#include "fluxweave/python/classes.hpp"

namespace fluxweave::python {

namespace {

// Appends `name` to the module's __all__ (made when missing) and sets the attribute.
int register_class(PyObject* module, const char* name, PyObject* type) {
    if (type == nullptr) {
        return -1;
    }
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return -1;
        }
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, name, type);
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    if (register_class(module, "PowerFlowModel", power_flow_model_type()) < 0) {
        return -1;
    }
    if (register_class(module, "BatchResult", batch_result_type()) < 0) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_fluxweave",
    "Native core of the fluxweave package.\n\n"
    "Its initialisation function, PyInit__fluxweave, is named after the last dotted part of\n"
    "the module name fluxweave._fluxweave that the package build declares. The package's\n"
    "__init__ imports PowerFlowModel (and BatchResult) from here; import them from fluxweave,\n"
    "not from this module.",
    0,       // no per-module state
    nullptr, // no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace fluxweave::python

PyMODINIT_FUNC PyInit__fluxweave() {
    return PyModuleDef_Init(&fluxweave::python::module_def);
}
