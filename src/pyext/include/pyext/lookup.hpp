// Attribute lookups below the getattr machinery, through the public API.
//
// The interpreter's own helpers for these (_PyType_Lookup,
// _PyObject_GetDictPtr) are private, and since 3.11 most instances keep
// their attributes without a dict until one is asked for, so reading a dict
// slot directly no longer works everywhere.
#pragma once

#include <Python.h>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

// The attribute dict of a class (a new reference). Static built-in types
// keep theirs per interpreter from 3.12 on, outside tp_dict.
inline Ref type_dict(PyTypeObject* type)
{
#if PY_VERSION_HEX >= 0x030C0000
    return require(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

// What `type` or the first of its bases in method resolution order defines
// as `name`, unbound: how the interpreter finds special methods. A new
// reference, or an empty Ref when no class defines it.
inline Ref lookup_in_type(PyTypeObject* type, PyObject* name)
{
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro)
        raise_message(PyExc_SystemError, "lookup in a type that is not ready");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)));
        if (PyObject* found = PyDict_GetItemWithError(dict.get(), name))
            return Ref::borrow(found);
        if (PyErr_Occurred())
            throw_python_error();
    }
    return {};
}

// The instance's own attribute dict (a new reference), made now if it was
// not made yet; an empty Ref when its class gives instances none.
inline Ref instance_dict(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    has_dict = has_dict || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
    if (!has_dict)
        return {};
    return require(PyObject_GenericGetDict(self, nullptr));
}

}  // namespace pyext
