// zelto._testing: native callers of zelto's published interfaces, for tests.
// It uses only the headers in zelto/include, as a third-party module would.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "probes.hpp"

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "zelto._testing._testing", "Native callers of zelto's published interfaces, for tests.", 0, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__testing()
{
    PyObject* module = PyModule_Create(&module_definition);
    if (!module)
        return nullptr;
    for (PyMethodDef* probes : {zelto_testing::scribalt_probes, zelto_testing::ductwell_probes,
                                zelto_testing::dispatcher_probes, zelto_testing::dispatch_alternatives,
                                zelto_testing::logging_floor_probes, zelto_testing::push_timing_probes}) {
        if (PyModule_AddFunctions(module, probes) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
