// Virtual entries of native method tables: an entry that is also a Python
// method runs a Python subclass's override instead of its own body when it
// is called natively.
//
//     int setup_entry(PyObject* self, int skip_override, ...)
//     {
//         if (!skip_override) {
//             if (pyext::Ref override = pyext::find_override(self, "setup", pyext::as_cfunction(setup_method)))
//                 ... call it and return ...
//         }
//         ... the class's own body ...
//     }
//
// For entries that run now and then (set-up, close). Entries on hot paths
// want a cache keyed by the type's version tag on top of this.
#pragma once

#include <Python.h>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

// Only classes defined in Python, or whose instances carry a dict, can
// replace a method.
inline bool may_override(PyTypeObject* type) noexcept
{
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_dictoffset != 0;
}

// What `self.name` finds when it is not the class's own native method
// `native` (the C function of its PyMethodDef): the bound override, or null
// when the native method would run anyway.
inline Ref find_override(PyObject* self, const char* name, PyCFunction native)
{
    if (!may_override(Py_TYPE(self)))
        return {};
    Ref method = require(PyObject_GetAttrString(self, name));
    if (PyCFunction_Check(method.get()) && PyCFunction_GET_FUNCTION(method.get()) == native
        && PyCFunction_GET_SELF(method.get()) == self)
        return {};
    return method;
}

}  // namespace pyext
