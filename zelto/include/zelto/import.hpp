// Binding to zelto's native interfaces from another extension module.
//
// Every zelto class with native methods starts its instances with the object
// header followed by a pointer to its class's method table; the class
// publishes that table as a capsule (without a capsule name) under the key
// "__pyx_vtable__" in its type dictionary. Module-level native functions are
// published in the module attribute "__pyx_capi__", a dict from function name
// to a capsule named with the function's exact signature text.
//
// All functions here need the GIL. They return null with a Python exception
// set on failure.
#pragma once

#include <Python.h>

namespace zelto {

// Imports `module_name` and returns a new reference to its type `type_name`.
// `basicsize` is the instance size the caller was compiled against: a smaller
// type is refused with ValueError (its instances lack fields the caller
// reads), a larger one only warns.
inline PyTypeObject* import_type(const char* module_name, const char* type_name, Py_ssize_t basicsize)
{
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module)
        return nullptr;
    PyObject* object = PyObject_GetAttrString(module, type_name);
    Py_DECREF(module);
    if (!object)
        return nullptr;
    if (!PyType_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        Py_DECREF(object);
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(object);
    if (type->tp_basicsize < basicsize) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, type_name, basicsize, type->tp_basicsize);
        Py_DECREF(object);
        return nullptr;
    }
    if (type->tp_basicsize > basicsize) {
        if (PyErr_WarnFormat(nullptr, 0,
                             "%.200s.%.200s size changed, may indicate binary incompatibility. "
                             "Expected %zd from C header, got %zd from PyObject",
                             module_name, type_name, basicsize, type->tp_basicsize)
            < 0) {
            Py_DECREF(object);
            return nullptr;
        }
    }
    return type;
}

// The native method table that `type` publishes.
inline const void* native_table_of(PyTypeObject* type)
{
    PyObject* capsule = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__pyx_vtable__");
    if (!capsule)
        return nullptr;
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    Py_DECREF(capsule);
    return table;
}

// The native function `name` that `module_name` exports with exactly the
// signature text `signature`.
inline void* import_function(const char* module_name, const char* name, const char* signature)
{
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module)
        return nullptr;
    PyObject* exports = PyObject_GetAttrString(module, "__pyx_capi__");
    Py_DECREF(module);
    if (!exports)
        return nullptr;
    PyObject* capsule = PyDict_Check(exports) ? PyDict_GetItemString(exports, name) : nullptr;
    void* function = nullptr;
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name, name);
    } else if (!PyCapsule_IsValid(capsule, signature)) {
        const char* found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
        PyErr_Format(PyExc_TypeError,
                     "C function %.200s.%.200s has wrong signature "
                     "(expected %.500s, got %.500s)",
                     module_name, name, signature, found ? found : "no signature");
    } else {
        function = PyCapsule_GetPointer(capsule, signature);
    }
    Py_DECREF(exports);
    return function;
}

}  // namespace zelto
