// The probe functions of each area, registered by module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelto_testing {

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
