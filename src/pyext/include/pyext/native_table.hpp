// Native method tables and export tables.
//
// Instances of a class with native methods start with the object header and
// a pointer to the class's table (`NativeObject`), so other extension modules
// can call the methods without going through Python objects. The table is
// published in the type's dict; module-level native functions are published
// in the module's export table. zelto/import.hpp is the consuming side.
#pragma once

#include <Python.h>

#include <zelto/import.hpp>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

// The fixed head of every instance of a class with a native method table.
template <class Table>
struct NativeObject {
    PyObject_HEAD
    const Table* native_table;
};

// Publishes `table` as the capsule "__pyx_vtable__" of a ready type.
inline void publish_native_table(PyTypeObject* type, const void* table)
{
    Ref capsule = require(PyCapsule_New(const_cast<void*>(table), nullptr, nullptr));
    require_status(PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()));
    PyType_Modified(type);
}

// Publishes `function` in the module's "__pyx_capi__" dict under `name`, in a
// capsule named with its exact signature text. An existing dict is reused.
inline void publish_function(PyObject* module, const char* name, void* function, const char* signature)
{
    PyObject* globals = PyModule_GetDict(module);
    PyObject* exports = PyDict_GetItemString(globals, "__pyx_capi__");
    Ref created;
    if (!exports) {
        created = require(PyDict_New());
        require_status(PyDict_SetItemString(globals, "__pyx_capi__", created.get()));
        exports = created.get();
    }
    Ref capsule = require(PyCapsule_New(function, signature, nullptr));
    require_status(PyDict_SetItemString(exports, name, capsule.get()));
}

// A type of another module and its native table, bound at import time.
template <class Table>
struct BoundType {
    PyTypeObject* type = nullptr;  // owned: a strong reference kept for the process
    const Table* table = nullptr;
};

template <class Table>
BoundType<Table> bind_type(const char* module_name, const char* type_name, Py_ssize_t basicsize)
{
    PyTypeObject* type = zelto::import_type(module_name, type_name, basicsize);
    if (!type)
        throw_python_error();
    const void* table = zelto::native_table_of(type);
    if (!table) {
        Py_DECREF(type);
        throw_python_error();
    }
    return {type, static_cast<const Table*>(table)};
}

}  // namespace pyext
