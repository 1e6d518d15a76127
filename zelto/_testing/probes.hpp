// The probe functions of each area, registered by module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelto_testing {

// The pending exception as an instance (a new reference, null for none); the
// error indicator is cleared. 3.12 deprecates the fetch-and-normalise calls.
inline PyObject* take_exception()
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// A METH_VARARGS | METH_KEYWORDS (or METH_FASTCALL) function as the
// PyCFunction a method table stores.
template <class Function>
PyCFunction as_cfunction(Function* function) noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Null-terminated tables of module-level functions.
extern PyMethodDef scribalt_probes[];
extern PyMethodDef ductwell_probes[];
extern PyMethodDef dispatcher_probes[];
extern PyMethodDef dispatch_alternatives[];
extern PyMethodDef logging_floor_probes[];
extern PyMethodDef push_timing_probes[];

}  // namespace zelto_testing
