// Setters of properties (the `set` of a PyGetSetDef), which are called with
// a null value for `del obj.name`.
//
//     int set_level(PyObject* self, PyObject* value, void*)
//     {
//         return pyext::set_property(value, {PyExc_AttributeError, "level cannot be deleted"},
//                                    [&](PyObject* v) { ... convert and store v ... });
//     }
#pragma once

#include <Python.h>

#include "error.hpp"

namespace pyext {

// What a property that cannot be deleted raises for `del obj.name`.
struct DeletionRefusal {
    PyObject* type;  // the exception class
    const char* message;
};

// The common shape of a setter: a deletion is refused as `refusal` says;
// any other value goes to `assign`, at an interpreter boundary.
template <class Assign>
int set_property(PyObject* value, const DeletionRefusal& refusal, Assign&& assign)
{
    if (!value) {
        PyErr_SetString(refusal.type, refusal.message);
        return -1;
    }
    return guarded_status([&] { assign(value); });
}

}  // namespace pyext
